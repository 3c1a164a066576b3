// Tile codec speed: encode and decode in MB/s of decoded bytes for each
// compression type beside plain zlib and memcpy of the same bytes, and tile
// files written and read per second beside raw fwrite/fread.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/orbicon/DataLibrary.h"

namespace {

// The fixed seed gives the same pixels on every call, so each benchmark works on identical input.
// Red and green are ramps with noise of 0 to 7 added and wrap at 256: x = 255 with noise 7 gives
// 262, stored as 6.
std::vector<uint8_t> Texture(int n) {
  std::vector<uint8_t> px(size_t(n) * n * 4);
  std::mt19937 rng(1);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      uint8_t* p = &px[(size_t(y) * n + x) * 4];
      p[0] = uint8_t(x + (rng() & 7));
      p[1] = uint8_t(y + (rng() & 7));
      p[2] = uint8_t((x ^ y) & 0xFF);
      p[3] = 255;
    }
  return px;
}

// The source and the worst-case output buffer are made once before the loop, so the timing covers
// CompressTile and not allocation.
void BM_Encode(benchmark::State& state) {
  const int type = int(state.range(0));
  const std::vector<uint8_t> src = Texture(256);
  DataLibrary codec;
  std::vector<uint8_t> dst(size_t(DataLibrary::MaxCompressedSize(int(src.size()))));
  for (auto _ : state) {
    // CompressTile takes the size by pointer: the source length goes in and the packed length
    // comes out. It is set again in each pass so that no pass starts from the packed length of the
    // one before.
    int size = int(src.size());
    codec.CompressTile(src.data(), dst.data(), &size, int(dst.size()), type);
    benchmark::DoNotOptimize(size);
  }
  // Counts source bytes, 256 x 256 x 4 = 262,144 per pass, whatever the packed size, so types with
  // different ratios stay comparable.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(9)->Arg(10)->Arg(11);

void BM_Decode(benchmark::State& state) {
  const int type = int(state.range(0));
  const std::vector<uint8_t> src = Texture(256);
  DataLibrary codec;
  std::vector<uint8_t> packed(size_t(DataLibrary::MaxCompressedSize(int(src.size()))));
  int packedSize = int(src.size());
  // Packs once outside the timing. Afterwards packedSize holds the packed length, from which every
  // decode pass starts.
  codec.CompressTile(src.data(), packed.data(), &packedSize, int(packed.size()), type);
  std::vector<uint8_t> back(src.size());
  for (auto _ : state) {
    // A fresh copy for each pass, since UncompressTile gets a pointer to it and packedSize has to
    // stay intact.
    int size = packedSize;
    codec.UncompressTile(packed.data(), back.data(), &size, int(back.size()), type);
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(9)->Arg(10)->Arg(11);

void BM_PlainZlibCompress(benchmark::State& state) {
  const std::vector<uint8_t> src = Texture(256);
  std::vector<uint8_t> dst(compressBound(uLong(src.size())));
  for (auto _ : state) {
    // compress2 reads n as the room in dst and overwrites it with the compressed length, so the
    // full capacity is restored before each call.
    uLongf n = uLongf(dst.size());
    compress2(dst.data(), &n, src.data(), uLong(src.size()), 6);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_PlainZlibCompress);

void BM_PlainZlibUncompress(benchmark::State& state) {
  const std::vector<uint8_t> src = Texture(256);
  std::vector<uint8_t> dst(compressBound(uLong(src.size())));
  uLongf packed = uLongf(dst.size());
  compress2(dst.data(), &packed, src.data(), uLong(src.size()), 6);
  std::vector<uint8_t> back(src.size());
  for (auto _ : state) {
    // uncompress uses n the same way: room in the output on entry, decoded length on return.
    uLongf n = uLongf(back.size());
    uncompress(back.data(), &n, dst.data(), packed);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_PlainZlibUncompress);

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> src = Texture(256);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // A compiler barrier that makes pending memory writes count as visible, meant to keep the
    // repeated copy of unchanged bytes from being optimised away.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Memcpy);

// An existing folder is not an error for create_directories, so the file benchmarks can call this
// in whatever order or selection they run.
std::filesystem::path BenchFolder() {
  auto p = std::filesystem::temp_directory_path() / "orbicon_bench";
  std::filesystem::create_directories(p);
  return p;
}

void BM_TileFileWrite(benchmark::State& state) {
  const int type = int(state.range(0));
  const std::vector<uint8_t> src = Texture(256);
  DataLibrary codec;
  codec.PutVersion(5);
  // The path is converted once before the loop. Every pass rewrites this one file, so the number
  // of files does not grow with the iterations.
  const std::u16string path = (BenchFolder() / "tile").u16string();
  for (auto _ : state) codec.WriteTileFile(path.c_str(), src.data(), int(src.size()), type, false);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TileFileWrite)->Arg(0)->Arg(9)->Arg(10)->Arg(11);

void BM_TileFileRead(benchmark::State& state) {
  const int type = int(state.range(0));
  const std::vector<uint8_t> src = Texture(256);
  DataLibrary codec;
  codec.PutVersion(5);
  const std::u16string path = (BenchFolder() / "tile_read").u16string();
  // Writes the file with the type that the loop will read, under a name of its own so that
  // BM_TileFileWrite cannot leave another type in it.
  codec.WriteTileFile(path.c_str(), src.data(), int(src.size()), type, false);
  std::vector<uint8_t> buf(src.size());
  for (auto _ : state) {
    // ReadTileFile gets the addresses of both the pointer and the size, so each pass sets them
    // back to the caller's buffer and its full length.
    void* data = buf.data();
    int size = int(buf.size());
    codec.ReadTileFile(path.c_str(), &data, &size, type, true);
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TileFileRead)->Arg(0)->Arg(9)->Arg(10)->Arg(11);

void BM_RawFwriteFread(benchmark::State& state) {
  const std::vector<uint8_t> src = Texture(256);
  std::vector<uint8_t> back(src.size());
  const std::string path = (BenchFolder() / "raw").string();
  // One item is a write plus a read, so its time compares with one BM_TileFileWrite item and one
  // BM_TileFileRead item added together.
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(src.data(), 1, src.size(), f);
    std::fclose(f);
    f = std::fopen(path.c_str(), "rb");
    benchmark::DoNotOptimize(std::fread(back.data(), 1, back.size(), f));
    std::fclose(f);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RawFwriteFread);

}  // namespace

BENCHMARK_MAIN();
