// The package writer's throughput and the statistics document's cost, each
// beside a floor measured in the same run:
//   1. a layer of a few thousand nodes (geometry of tens of KB, a texture,
//      an attribute buffer per node) through i3s2Spk into a package, against
//      zlib gzip of the same payloads plus fwrite of the result;
//   2. BuildStatisticsJson over a 1,000,000-row attribute cache, against one
//      bare loop reading the same values from the cache.
// Usage: bench_spk_writer [nodes] [rows]
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "i3s/SpkWriter.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Registration.h"
#include "platform/windows/Utf.h"
#include "tests/i3s/writers/FakeTable.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

std::vector<uint8_t> Payload(size_t n, uint32_t seed) {
  // Vertex-like data: smooth floats compress the way real geometry does.
  std::vector<uint8_t> b(n);
  std::mt19937 rng(seed);
  float v = 0;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    v += static_cast<float>(rng() % 1000) / 1e5f;
    std::memcpy(&b[i], &v, 4);
  }
  return b;
}

size_t GzipInto(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  out.resize(compressBound(static_cast<uLong>(in.size())) + 64);
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::om::RegisterObjectModelClasses();
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const auto folder = std::filesystem::temp_directory_path() / ("bench_spk_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);

  const std::vector<uint8_t> geometry = Payload(40 * 1024, 1);
  const std::vector<uint8_t> texture = Payload(24 * 1024, 2);
  const std::vector<uint8_t> attributes = Payload(2 * 1024, 3);
  const double bytes = static_cast<double>(nodes) * (geometry.size() + texture.size() + attributes.size());

  // 1a. The floor: gzip and fwrite of the same payloads (the texture raw).
  auto t0 = Clock::now();
  {
    FILE* f = std::fopen((folder / "floor.bin").c_str(), "wb");
    std::vector<uint8_t> out;
    for (int n = 0; n < nodes; ++n) {
      std::fwrite(out.data(), 1, GzipInto(geometry, out), f);
      std::fwrite(texture.data(), 1, texture.size(), f);
      std::fwrite(out.data(), 1, GzipInto(attributes, out), f);
    }
    std::fclose(f);
  }
  const double floorSeconds = Seconds(t0);

  // 1b. The writer into a package.
  t0 = Clock::now();
  {
    const auto path = folder / "bench.slpk";
    auto package = i3slib::utl::Slpk_writer::create(path.string());
    i3s::i3s2Spk writer;
    writer.Init(nimbrel::win::Utf8ToUtf16(path.string()).c_str(), package, false);
    MLT::MLT_DataReadWriterParams params;
    writer.SetParams(&params);
    uint64_t written = 0;
    for (int n = 0; n < nodes; ++n) {
      const std::u16string id = nimbrel::win::Utf8ToUtf16(std::to_string(n));
      params.nodePathFlag = 0;
      params.resourceFlags = 0x0001;
      writer.WriteNodeResource(id.c_str(), geometry.data(), geometry.size(), nullptr, &written, false);
      params.resourceFlags = 0x0002;
      writer.WriteNodeResource(id.c_str(), texture.data(), texture.size(), nullptr, &written, false);
      params.resourceFlags = 0x0019;
      params.nodePathFlag = 1;
      const std::u16string attr = id + u"\\attributes\\f_1";
      writer.WriteNodeResource(attr.c_str(), attributes.data(), attributes.size(), nullptr, &written, false);
    }
    package->finish();
  }
  const double writerSeconds = Seconds(t0);
  std::printf("package writer: %d nodes, %.1f MB in, %.1f MB/s; gzip+fwrite floor %.1f MB/s; ratio writer/floor time %.2f\n",
              nodes, bytes / 1e6, bytes / 1e6 / writerSeconds, bytes / 1e6 / floorSeconds, writerSeconds / floorSeconds);

  // 2. Statistics over a large attribute cache.
  nimbrel::om::Ref<writertest::FakeTable> table(new writertest::FakeTable(), false);
  table->fields = {{u"OID", 6, 4, {}}, {u"depth", 3, 8, {}}};
  std::mt19937 rng(4);
  for (int i = 0; i < rows; ++i) table->AddRow(i + 1, {writertest::I4(i + 1), writertest::R8(static_cast<double>(rng() % 100000) / 10.0)});
  nimbrel::om::Ref<writertest::FakeLayer> layer(new writertest::FakeLayer(table.get()), false);
  i3s::i3s2Spk writer;
  writer.Init(nimbrel::win::Utf8ToUtf16((folder / "stats.slpk").string()).c_str(), nullptr, false);
  writer.OpenAttributeCache(static_cast<IFeatureClass*>(table.get()),
                            String(nimbrel::win::Utf8ToUtf16(folder.string()).c_str()));
  t0 = Clock::now();
  double sum = 0;
  i3s::AttributeCache* cache = writer.GetAttributeCache();
  for (int i = 0; i < rows; ++i) {
    uint8_t* p = nullptr;
    cache->ReadField(1, i + 1, &p);
    double v = 0;
    if (p) std::memcpy(&v, p, 8);
    sum += v;
  }
  const double loopSeconds = Seconds(t0);
  t0 = Clock::now();
  nimbrel::om::Ref<IJSONObject> doc;
  const HRESULT hr = writer.BuildStatisticsJson(static_cast<IFeatureLayer*>(layer.get()),
                                                StringQuad(u"depth", u"velmarFieldTypeDouble", u"depth", u""), nullptr, doc.put());
  const double statsSeconds = Seconds(t0);
  std::printf("statistics: %d rows, document %s in %.3f s; bare cache loop %.3f s (sum %.0f); ratio %.2f\n", rows,
              hr == S_OK ? "built" : "FAILED", statsSeconds, loopSeconds, sum, statsSeconds / loopSeconds);
  writer.OpenAttributeCache(nullptr, String());
  std::filesystem::remove_all(folder);
  return hr == S_OK ? 0 : 1;
}
