// The export of one feature's shape: GSHHS lake polygons against the .shp
// file's own record bytes, feature ids that were not entered, and the
// progress lines on standard output.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "StoreTestSupport.h"
#include "i3s/CacheWriter.h"
#include "platform/objectmodel/Feature.h"

namespace storetest {
namespace {

constexpr char kLakes[] = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

uint32_t BigEndian(const std::vector<uint8_t>& d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// The record contents of a .shp file, in record order.
std::vector<std::vector<uint8_t>> ShapeRecords(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 100; at + 8 <= d.size();) {
    const size_t length = size_t{BigEndian(d, at + 4)} * 2;
    if (at + 8 + length > d.size()) break;
    out.emplace_back(d.begin() + static_cast<long>(at + 8), d.begin() + static_cast<long>(at + 8 + length));
    at += 8 + length;
  }
  return out;
}

struct Lakes {
  Ref<IFeatureClass> table;
  std::unique_ptr<i3s::CacheWriter> writer;
  bool Open() {
    nimbrel::om::RegisterObjectModelClasses();
    if (!std::filesystem::exists(kLakes)) return false;
    EXPECT_EQ(nimbrel::om::OpenFeatureClass(kLakes, nullptr, table.put()), S_OK);
    writer = std::make_unique<i3s::CacheWriter>(nullptr, table.get(), nullptr, false);
    return static_cast<bool>(table);
  }
};

TEST(ShapeExport, APolygonExportsAsItsShapefileRecord) {
  Lakes lakes;
  if (!lakes.Open()) GTEST_SKIP() << "python-cartopy-data is not installed";
  const auto records = ShapeRecords(kLakes);
  ASSERT_GT(records.size(), 100u);
  testing::internal::CaptureStdout();
  for (uint64_t feature : {uint64_t{0}, uint64_t{7}, uint64_t{records.size() - 1}}) {
    lakes.writer->featureIds[1000 + feature] = {0, feature};
    void* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(lakes.writer->ExportFeatureShape(1000 + feature, &buffer, &size)) << feature;
    ASSERT_EQ(size, records[feature].size()) << feature;
    EXPECT_EQ(std::memcmp(buffer, records[feature].data(), size), 0) << feature;
    std::free(buffer);
  }
  testing::internal::GetCapturedStdout();
  // A feature id nobody entered exports nothing.
  void* buffer = reinterpret_cast<void*>(0x1);
  uint32_t size = 77;
  EXPECT_FALSE(lakes.writer->ExportFeatureShape(424242, &buffer, &size));
  EXPECT_EQ(size, 77u);
  // No source: nothing either.
  i3s::CacheWriter none(nullptr, nullptr, nullptr, false);
  none.featureIds[1] = {0, 1};
  EXPECT_FALSE(none.ExportFeatureShape(1, &buffer, &size));
}

TEST(ShapeExport, ProgressIsPrintedBelowAThousandAtEveryThousandthAndAtTheEnd) {
  Lakes lakes;
  if (!lakes.Open()) GTEST_SKIP() << "python-cartopy-data is not installed";
  LONGLONG count = 0;
  ASSERT_EQ(lakes.table->FeatureCount(nullptr, &count), S_OK);
  ASSERT_GT(count, 2000);
  testing::internal::CaptureStdout();
  for (LONGLONG i = 0; i < count; ++i) {
    lakes.writer->featureIds[static_cast<uint64_t>(i)] = {0, 0};  // the first lake, found at once
    void* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(lakes.writer->ExportFeatureShape(static_cast<uint64_t>(i), &buffer, &size)) << i;
    std::free(buffer);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  auto printed = [&](int n) {
    const std::string head = "PROGRESS: Exported " + std::to_string(n) + " features, out of " + std::to_string(count) + ", in ";
    const size_t at = out.find("\n" + head) != std::string::npos || out.rfind(head, 0) == 0 ? 1 : 0;
    return at == 1;
  };
  for (int n : {1, 2, 999, 1000, 2000, static_cast<int>(count)}) EXPECT_TRUE(printed(n)) << n;
  for (int n : {1001, 1999, 2001, static_cast<int>(count) - 1}) EXPECT_FALSE(printed(n)) << n;
}

}  // namespace
}  // namespace storetest
