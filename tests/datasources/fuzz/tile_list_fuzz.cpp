// libFuzzer target over the texture cook's tile list: the first byte is the
// data set's maximum level, the rest the file's bytes. An accepted list
// must be exactly its records and every record within its level.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "datasources/TileList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int maxLevel = data[0] % 40;
  std::vector<TileListRecord> records;
  if (!ParseTileList(data + 1, size - 1, maxLevel, records)) return 0;
  if (4 + 24 * records.size() != size - 1) std::abort();
  for (const TileListRecord& r : records) {
    if (r.face < 0 || r.face > 11 || r.level < 0 || r.level > maxLevel || r.level > 30) std::abort();
    if (r.row < 0 || r.column < 0 || r.row >= (int64_t(1) << r.level) || r.column >= (int64_t(1) << r.level))
      std::abort();
  }
  return 0;
}
