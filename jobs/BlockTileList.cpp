#include "jobs/BlockTileList.h"

namespace nimbrel::jobs {

std::vector<BlockTile> BlockTileList(int64_t row, int64_t column, int fileLevel, int tileSize, int blockSize,
                                     bool hasBlock) {
  std::vector<BlockTile> list;
  const int b = tileSize > 0 ? blockSize / tileSize : 0;
  const bool block = hasBlock && fileLevel >= 0 && fileLevel < 62 && blockSize <= (int64_t{1} << fileLevel) && b >= 2 &&
                     b <= 4;
  if (block) {
    const int64_t firstRow = row - row % b;
    const int64_t firstColumn = column - column % b;
    for (int64_t r = firstRow; r < firstRow + b; ++r)
      for (int64_t c = firstColumn; c < firstColumn + b; ++c)
        if (r != row || c != column) list.push_back({r, c});
  }
  list.push_back({row, column});
  return list;
}

size_t SampleBufferBytes(int samplesPerSide, int bytesPerSample) {
  constexpr size_t kLeast = 0x100000;
  if (samplesPerSide <= 0 || bytesPerSample <= 0) return kLeast;
  const size_t bytes = static_cast<size_t>(samplesPerSide) * static_cast<size_t>(samplesPerSide) *
                       static_cast<size_t>(bytesPerSample);
  return bytes > kLeast ? bytes : kLeast;
}

}  // namespace nimbrel::jobs
