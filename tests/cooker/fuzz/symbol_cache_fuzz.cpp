// libFuzzer target over the symbol cache file reader: any bytes as a cache
// file in the user's folder, read for reuse (the first two bytes of the
// input choose the filter text's length) and read back. Whatever is accepted
// is whole: the count the header gives, every record on its face.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cooker/LayerAnalysisFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string filter;
  if (size >= 2) {
    filter.assign(static_cast<size_t>(data[0] % 8), u'a');
    data += 2;
    size -= 2;
  }
  std::vector<cooker::SymbolCacheRecord> records;
  const bool reused = cooker::ReadReusableSymbolCache(data, size, filter, &records);
  if (reused != !records.empty()) std::abort();
  if (reused && records.size() < static_cast<size_t>(cooker::kSymbolCacheReuseCount)) std::abort();
  std::vector<cooker::SymbolCacheRecord> back;
  const bool read = cooker::ReadSymbolCacheRecords(data, size, &back);
  if (reused && (!read || back.size() != records.size())) std::abort();
  for (const auto& r : back)
    if (!cooker::IsOnCubeFace(r)) std::abort();
  if (read) {
    cooker::FaceExtents extents;
    std::vector<int32_t> big;
    cooker::ExtentsOfRecords(back, &extents, &big);
    cooker::TileTotals totals;
    // Small grids keep every run short; the search must end either way.
    cooker::ComputeTileTotals(back, extents, data != nullptr && size > 0 ? data[size - 1] % 24 - 2 : -1, 4096, &totals);
  }
  return 0;
}
