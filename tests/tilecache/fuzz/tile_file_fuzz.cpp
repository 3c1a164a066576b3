// libFuzzer target over tile files and the tile codec. The first four bytes
// choose the data set (data type, compression type, version, tile size, the
// 5-5-5-1 option); the rest is the tile file. The codec reads it alone and
// through the cache's reader; a regular tile that reads is written back and
// must read again as the same tile (exactly, where it is stored lossless).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "tests/FuzzScratchFolder.h"
#include "tilecache/TileFile.h"

namespace {

std::u16string U16(const std::filesystem::path& p) { return nimbrel::win::Utf8ToUtf16(p.string()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const int kCompressions[4] = {kCompressionRaw, kCompressionLossless, kCompressionLossy, kCompressionGpu};
  const int dataType = data[0] % 7;
  const int compression = kCompressions[data[1] % 4];
  const int version = (data[2] & 1) ? 5 : 4;
  const int tileSize = 4 << (data[3] & 3);
  const bool to5551 = (data[3] & 0x80) != 0;
  const std::filesystem::path& folder = FuzzScratchFolder("tile-file-fuzz");
  const std::u16string path = U16(folder / "tile");
  {
    std::ofstream out(folder / "tile", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 4), static_cast<std::streamsize>(size - 4));
  }
  static vozManager manager;
  const std::u16string dataPath = U16(folder / "set");
  vozDataSet set(&manager, dataPath.c_str());
  set.SetDataType(dataType);
  set.SetTileSize(tileSize);
  set.SetCompressionType(compression);
  set.SetVersion(version);

  // The codec by itself, without and with the data set.
  {
    DataLibrary codec;
    codec.PutVersion(version);
    codec.PutUncompressTo5551(to5551);
    void* out = nullptr;
    int outSize = 0;
    codec.ReadTileFile(path.c_str(), &out, &outSize, compression, false);
    codec.SetDataSet(&set);
    out = nullptr;
    codec.ReadTileFile(path.c_str(), &out, &outSize, compression, false);
  }

  DataLibrary codec;
  const TileFileRead read = ReadTileFile(codec, set, path.c_str(), 0, 3, 0, 0, nullptr, 0, to5551, false);
  if (read.kind != TileFileKind::kRegular || read.failed || to5551) return 0;
  // Files of up to 4 bytes mean an empty or uniform tile: such a tile has no
  // regular file of its own.
  if (read.size <= 4) return 0;
  std::vector<uint8_t> tile(static_cast<const uint8_t*>(read.data), static_cast<const uint8_t*>(read.data) + read.size);
  const std::u16string again = U16(folder / "again");
  std::vector<uint8_t> buffer = tile;
  if (WriteTileFile(codec, set, again.c_str(), buffer.data(), static_cast<int>(buffer.size()), false) < 0)
    std::abort();
  if (buffer != tile) std::abort();  // handed back in memory order
  const TileFileRead back = ReadTileFile(codec, set, again.c_str(), 0, 3, 0, 0, nullptr, 0, false, false);
  if (back.kind != TileFileKind::kRegular || back.failed || back.size != read.size) std::abort();
  const bool lossy = (dataType == 0 || dataType == 6) && (compression == kCompressionLossy || compression == kCompressionGpu);
  if (!lossy && std::memcmp(back.data, tile.data(), tile.size()) != 0) std::abort();
  return 0;
}
