// Fuzz target: tile files of any length and bytes read back through the
// tile cache's classification and the codec, for each data type, compression
// type and version chosen by the first byte; with the selector's top bit
// the rest is a helper progress line instead.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cooker/ProgressLine.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "tests/FuzzScratchFolder.h"
#include "tilecache/TileFile.h"
#include "tilecache/TilePixels.h"

namespace {

const std::string& Folder() {
  static const std::string folder = FuzzScratchFolder("nimbrel-tile-fuzz").string();
  return folder;
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  if (selector & 0x80) {
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    uint32_t done = 0, total = 0;
    ParseProgressCounts(line.c_str(), &done, &total);
    // The callback's position: no division by zero, always 0 to 100.
    const int position = ProgressPosition(done, total);
    if (position < 0 || position > 100) std::abort();
    return 0;
  }
  static const int kTypes[] = {0, 1, 2, 4};
  static const int kCompressions[] = {0, 9, 10, 11};
  const int type = kTypes[selector & 3];
  const int compression = kCompressions[(selector >> 2) & 3];
  const int version = 1 + ((selector >> 4) & 7);
  const int tileSize = type == 1 ? 32 : 64;

  const std::string path = Folder() + "/tile";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  vozDataSet dataSet(nullptr, U16(Folder()).c_str());
  dataSet.SetDataType(type);
  dataSet.SetCompressionType(compression);
  dataSet.SetVersion(version);
  dataSet.SetTileSize(tileSize);
  dataSet.SetDataFormat(type == 1 ? 7 : 1);
  DataLibrary codec;
  std::vector<uint8_t> buffer(static_cast<size_t>(tileSize + 1) * (tileSize + 1) * 4);
  const TileFileRead read = ReadTileFile(codec, dataSet, U16(path).c_str(), 0, 9, 0, 0, buffer.data(),
                                         static_cast<int>(buffer.size()), (selector & 0x40) != 0, false);
  if (read.kind == TileFileKind::kUniform && !read.failed) {
    std::memcpy(buffer.data(), read.data, 4);
    ExpandUniformTile(buffer.data(), tileSize, (selector & 0x40) != 0);
  }
  return 0;
}
