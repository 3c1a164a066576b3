// libFuzzer target over the tile files the cache generator reads back for
// stitching and downsampling. The first two bytes choose the data set (data
// type 0 or 1 with data format, compression type 0, 9, 10 or 11, version 4
// or 5: with and without the lead word; a small tile size); the rest is the
// file. A read must either take exactly one tile or leave the samples as
// they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "jobs/TileSamplesRead.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "tests/FuzzScratchFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int kCompressions[4] = {kCompressionRaw, kCompressionLossless, kCompressionLossy, kCompressionGpu};
  const bool elevation = (data[0] & 1) != 0;
  const int format = elevation ? ((data[0] & 2) ? 6 : 7) : 1;
  const int compression = kCompressions[(data[0] >> 2) % 4];
  const int version = (data[0] & 0x10) ? 5 : 4;
  const int tileSize = 4 << (data[1] & 3);
  const std::filesystem::path& folder = FuzzScratchFolder("cache-tile-read-fuzz");
  const std::filesystem::path file = folder / "tile";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 2), static_cast<std::streamsize>(size - 2));
  }
  static vozManager manager;
  static DataLibrary codec;
  const std::u16string dataPath = nimbrel::win::Utf8ToUtf16((folder / "set").string());
  vozDataSet set(&manager, dataPath.c_str());
  set.SetDataType(elevation ? 1 : 0);
  set.SetDataFormat(format);
  set.SetTileSize(tileSize);
  set.SetCompressionType(compression);
  set.SetVersion(version);
  const int n = elevation ? tileSize + 1 : tileSize;
  const int bytes = n * n * (format == 6 ? 2 : 4);
  std::vector<uint8_t> samples(static_cast<size_t>(bytes), 0x5A);
  std::vector<uint8_t> scratch;
  const bool read = nimbrel::jobs::ReadTileSamples(codec, set, file.string(), samples.data(), bytes, &scratch);
  if (!read) {
    for (uint8_t b : samples)
      if (b != 0x5A) std::abort();  // a failed read changed the samples
  }
  return 0;
}
