// The export of one feature's shape: GSHHS lake polygons against the .shp
// file's own record bytes, feature ids that were not entered, and the
// progress lines on standard output.
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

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

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The caller must make sure that
// at + 3 is still inside the data.
uint32_t BigEndian(const std::vector<uint8_t>& d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// The record contents of a .shp file, in record order.
std::vector<std::vector<uint8_t>> ShapeRecords(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> out;
  // A .shp file opens with a 100-byte header, and an 8-byte header precedes each record. Its
  // second half is the content length in 16-bit words, hence the offset of 4 and the doubling: 64
  // words at offset 100 mean 128 bytes from 108, with the next record at 236.
  for (size_t at = 100; at + 8 <= d.size();) {
    const size_t length = size_t{BigEndian(d, at + 4)} * 2;
    // A record that runs past the end of the file stops the walk, and the complete records before
    // it are kept.
    if (at + 8 + length > d.size()) break;
    out.emplace_back(d.begin() + static_cast<long>(at + 8), d.begin() + static_cast<long>(at + 8 + length));
    at += 8 + length;
  }
  return out;
}

struct Lakes {
  Ref<IFeatureClass> table;
  std::unique_ptr<i3s::CacheWriter> writer;
  // The classes have to be registered before the table is opened. False means that the data file
  // is absent or no table came back; the writer may be used only after true.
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
  // The export prints progress lines, which are captured here to keep them out of the test log.
  testing::internal::CaptureStdout();
  for (uint64_t feature : {uint64_t{0}, uint64_t{7}, uint64_t{records.size() - 1}}) {
    // The key is shifted by 1000 against the row, so an export that took the key itself for the
    // row would fetch the wrong shape. Key 1007 has to give record 7.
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
  // 77 is a marker value: a refused export must leave the caller's size as it was.
  uint32_t size = 77;
  EXPECT_FALSE(lakes.writer->ExportFeatureShape(424242, &buffer, &size));
  EXPECT_EQ(size, 77u);
  // No source: nothing either.
  i3s::CacheWriter none(nullptr, nullptr, nullptr, false);
  // The id is entered this time, so the missing table is what makes the export fail.
  none.featureIds[1] = {0, 1};
  EXPECT_FALSE(none.ExportFeatureShape(1, &buffer, &size));
}

// A shapefile of n small triangles in the scratch folder.
std::string Triangles(int n) {
  const auto folder = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "store_shapes";
  // Clearing the folder first keeps files of an earlier run from mixing with the new shapefile.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "triangles.shp").string();
  GDALAllRegister();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
  GDALDataset* ds = driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  OGRLayer* layer = ds->CreateLayer("triangles", nullptr, wkbPolygon, nullptr);
  for (int i = 0; i < n; ++i) {
    OGRFeature* f = OGRFeature::CreateFeature(layer->GetLayerDefn());
    OGRLinearRing ring;
    // The triangles stand on a grid 100 wide: i = 250 gives x = 50, y = 2 by integer division.
    // Legs of 0.5 keep neighbours from touching, and the repeated first point closes the ring.
    const double x = i % 100, y = i / 100;
    ring.addPoint(x, y);
    ring.addPoint(x, y + 0.5);
    ring.addPoint(x + 0.5, y);
    ring.addPoint(x, y);
    OGRPolygon polygon;
    // addRing and SetGeometry both copy what they are given, so the ring and the polygon may live
    // on the stack.
    polygon.addRing(&ring);
    f->SetGeometry(&polygon);
    EXPECT_EQ(layer->CreateFeature(f), OGRERR_NONE);
    OGRFeature::DestroyFeature(f);
  }
  // Closing the data set writes out what is still pending; the path may be opened by a reader only
  // after that.
  GDALClose(ds);
  return path;
}

TEST(ShapeExport, ProgressIsPrintedBelowAThousandAtEveryThousandthAndAtTheEnd) {
  nimbrel::om::RegisterObjectModelClasses();
  // 2001 is no multiple of 1000, so the line for the last feature can come only from the rule for
  // the end.
  const int count = 2001;
  Ref<IFeatureClass> table;
  ASSERT_EQ(nimbrel::om::OpenFeatureClass(Triangles(count).c_str(), nullptr, table.put()), S_OK);
  i3s::CacheWriter writer(nullptr, table.get(), nullptr, false);
  testing::internal::CaptureStdout();
  for (int i = 0; i < count; ++i) {
    writer.featureIds[static_cast<uint64_t>(i)] = {0, static_cast<uint64_t>(i)};
    void* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(writer.ExportFeatureShape(static_cast<uint64_t>(i), &buffer, &size)) << i;
    std::free(buffer);
  }
  // The added newline lets the very first line match a search that is anchored at a line start.
  // The space after the number keeps 1 from matching 1001.
  const std::string out = "\n" + testing::internal::GetCapturedStdout();
  auto printed = [&](int n) {
    return out.find("\nPROGRESS: Exported " + std::to_string(n) + " features, out of " + std::to_string(count) +
                    ", in ") != std::string::npos;
  };
  for (int n : {1, 2, 999, 1000, 2000, count}) EXPECT_TRUE(printed(n)) << n;
  for (int n : {1001, 1999}) EXPECT_FALSE(printed(n)) << n;
}

}  // namespace
}  // namespace storetest
