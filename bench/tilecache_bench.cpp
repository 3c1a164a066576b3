// Writes and reads one level of a disk tile cache (64 x 64 texture tiles of
// 256 x 256 pixels by default) through the tile file code, and the same
// bytes with plain fwrite and fread into files of the same tree: the limit
// that the file system sets. Every timed phase starts after a sync, so that
// the write-back of an earlier phase does not slow it; writes end in the
// page cache and reads come from it.
//
//   tilecache_bench [tiles per side] [folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "tilecache/TileFile.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A texture with the structure of imagery: smooth gradients, some detail
// and a little noise, different in every tile.
void FillTile(std::vector<uint32_t>& pixels, int size, int row, int column, uint32_t& seed) {
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const uint32_t noise = (seed >> 28) & 7;
      const uint32_t r = (x + column * 7 + noise) & 0xFF;
      const uint32_t g = (y + row * 5 + ((x * y) >> 9) + noise) & 0xFF;
      const uint32_t b = ((x ^ y) >> 2) & 0xFF;
      pixels[size_t(y) * size + x] = 0xFF000000u | (b << 16) | (g << 8) | r;
    }
  }
}

struct Result {
  double seconds = 0;
  double bytes = 0;
};

void Report(const char* what, int tiles, const Result& r) {
  std::printf("  %-34s %9.0f tiles/s %9.1f MB/s\n", what, tiles / r.seconds, r.bytes / 1048576.0 / r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 64;
  if (side < 1 || side > 1024) {
    std::fprintf(stderr, "tiles per side must be 1 to 1024\n");
    return 2;
  }
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "nimbrel-tilecache-bench";
  constexpr int kTileSize = 256;
  const int tiles = side * side;
  int gridLevel = 0;
  while ((1 << gridLevel) < side) ++gridLevel;
  const int level = 8 + gridLevel;  // tile size 256: level shift 8
  std::printf("%d texture tiles of %d x %d pixels (%.0f MB raw) in %s\n", tiles, kTileSize, kTileSize,
              tiles * kTileSize * kTileSize * 4.0 / 1048576.0, base.string().c_str());

  vozManager manager;
  DataLibrary codec;
  std::vector<uint32_t> pixels(size_t(kTileSize) * kTileSize);
  const int tileBytes = kTileSize * kTileSize * 4;

  for (int compression : {0, 9}) {
    std::error_code ignored;
    fs::remove_all(base, ignored);
    const fs::path cacheFolder = base / "cache";
    const fs::path plainFolder = base / "plain";
    fs::create_directories(cacheFolder);
    const std::u16string data = nimbrel::win::Utf8ToUtf16(cacheFolder.string());
    vozDataSet set(&manager, data.c_str());
    set.SetDataType(0);
    set.SetTileSize(kTileSize);
    set.SetCompressionType(compression);
    set.SetVersion(5);
    std::printf("compression type %d\n", compression);

    // Through the tile file code: compress, lead word, whole-file write.
    std::vector<int64_t> sizes;
    sizes.reserve(size_t(tiles));
    uint32_t seed = 12345;
    Result write;
    double produce = 0;
    ::sync();
    const auto writeStart = Clock::now();
    for (int row = 0; row < side; ++row) {
      if (!MakeTileFolders(data.c_str(), 2, level, row, true)) return 1;
      for (int column = 0; column < side; ++column) {
        const auto made = Clock::now();
        FillTile(pixels, kTileSize, row, column, seed);
        produce += Seconds(made);
        const std::u16string path = FormatTilePath(data.c_str(), 2, level, row, column);
        const int64_t n = WriteTileFile(codec, set, path.c_str(), pixels.data(), tileBytes, false);
        if (n < 0) {
          std::fprintf(stderr, "write failed\n");
          return 1;
        }
        sizes.push_back(n);
        write.bytes += double(n);
      }
    }
    write.seconds = Seconds(writeStart) - produce;  // the tile contents are not the cache's work

    Result read;
    ::sync();
    const auto readStart = Clock::now();
    for (int row = 0; row < side; ++row) {
      for (int column = 0; column < side; ++column) {
        const std::u16string path = FormatTilePath(data.c_str(), 2, level, row, column);
        const TileFileRead r =
            ReadTileFile(codec, set, path.c_str(), 2, level, row, column, pixels.data(), tileBytes);
        if (r.kind != TileFileKind::kRegular || r.failed) {
          std::fprintf(stderr, "read failed\n");
          return 1;
        }
        read.bytes += double(sizes[size_t(row) * side + column]);
      }
    }
    read.seconds = Seconds(readStart);

    // The same byte counts with plain stdio into the same tree shape.
    std::vector<char> bytes(size_t(tileBytes) + 8, 'x');
    Result fwriteResult, freadResult;
    ::sync();
    const auto fwriteStart = Clock::now();
    for (int row = 0; row < side; ++row) {
      char folder[64];
      std::snprintf(folder, sizeof folder, "T2/L%02d/R%08x", level, unsigned(row));
      const fs::path rowFolder = plainFolder / folder;
      fs::create_directories(rowFolder);
      for (int column = 0; column < side; ++column) {
        char name[16];
        std::snprintf(name, sizeof name, "C%08x", unsigned(column));
        const size_t n = size_t(sizes[size_t(row) * side + column]);
        FILE* f = std::fopen((rowFolder / name).c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, n, f) != n || std::fclose(f) != 0) return 1;
        fwriteResult.bytes += double(n);
      }
    }
    fwriteResult.seconds = Seconds(fwriteStart);
    ::sync();
    const auto freadStart = Clock::now();
    for (int row = 0; row < side; ++row) {
      char folder[64];
      std::snprintf(folder, sizeof folder, "T2/L%02d/R%08x", level, unsigned(row));
      for (int column = 0; column < side; ++column) {
        char name[16];
        std::snprintf(name, sizeof name, "C%08x", unsigned(column));
        FILE* f = std::fopen((plainFolder / folder / name).c_str(), "rb");
        if (!f) return 1;
        std::fseek(f, 0, SEEK_END);
        const long n = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        if (n < 0 || std::fread(bytes.data(), 1, size_t(n), f) != size_t(n)) return 1;
        std::fclose(f);
        freadResult.bytes += double(n);
      }
    }
    freadResult.seconds = Seconds(freadStart);

    Report("write (tile files)", tiles, write);
    Report("fwrite, same bytes", tiles, fwriteResult);
    Report("read (tile files, decoded)", tiles, read);
    Report("fread, same bytes", tiles, freadResult);
    std::printf("  mean file %.1f KB\n", write.bytes / tiles / 1024.0);
    fs::remove_all(base, ignored);
  }
  return 0;
}
