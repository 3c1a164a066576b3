// libFuzzer target over a cache folder's "voz.xml": the data set the
// generator opens from it, the check it makes before writing, and the sizes
// the tile writer derives from what it says (block list, sample buffer).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "jobs/BlockTileList.h"
#include "jobs/TileSamplesRead.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "tests/FuzzScratchFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& folder = FuzzScratchFolder("cache-voz-fuzz");
  {
    std::ofstream out(folder / "voz.xml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  static vozManager manager;
  const std::u16string path = nimbrel::win::Utf8ToUtf16(folder.string());
  vozDataSet set(&manager, path.c_str());
  if (!nimbrel::jobs::UsableCacheDataSet(set)) return 0;
  const int type = set.GetDataType();
  const int n = type == 1 ? set.GetTileSize() + 1 : set.GetTileSize();
  const size_t bytes = nimbrel::jobs::SampleBufferBytes(n, type == 1 && set.GetDataFormat() == 6 ? 2 : 4);
  if (bytes < static_cast<size_t>(n) * n * 2) std::abort();
  const int level = set.GetTileLogSize() + 2;
  if (nimbrel::jobs::BlockTileList(1, 2, level, set.GetTileSize(), 1024, true).size() > 16) std::abort();
  return 0;
}
