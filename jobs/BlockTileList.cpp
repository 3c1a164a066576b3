/*
 * Works out which tiles are written together when the source renders blocks, copies one tile out
 * of such a block and sizes the sample buffer; the three functions share no state.
 */
#include "jobs/BlockTileList.h"

#include <cstring>

namespace nimbrel::jobs {

std::vector<BlockTile> BlockTileList(int64_t row, int64_t column, int fileLevel, int tileSize, int blockSize,
                                     bool hasBlock) {
  std::vector<BlockTile> list;
  const int b = tileSize > 0 ? blockSize / tileSize : 0;
  // The bound of 62 keeps the shift inside int64_t. A block of 1024 samples needs file level 10 or
  // higher, as 1 << 10 is 1024.
  const bool block = hasBlock && fileLevel >= 0 && fileLevel < 62 && blockSize <= (int64_t{1} << fileLevel) && b >= 2 &&
                     b <= 4;
  if (block) {
    // Rounds down to the block's edge: row 7 with b = 4 gives 4, so rows 4 to 7 are listed.
    const int64_t firstRow = row - row % b;
    const int64_t firstColumn = column - column % b;
    for (int64_t r = firstRow; r < firstRow + b; ++r)
      for (int64_t c = firstColumn; c < firstColumn + b; ++c)
        if (r != row || c != column) list.push_back({r, c});
  }
  list.push_back({row, column});
  return list;
}

void CopyBlockWindow(const uint8_t* block, int blockSamples, int n, int bytesPerSample, int tileRow, int tileColumn,
                     uint8_t* tile) {
  const size_t line = static_cast<size_t>(n) * bytesPerSample;
  const size_t blockLine = static_cast<size_t>(blockSamples) * bytesPerSample;
  // Block 1024, n 256, one byte per sample, tile (1, 2): 256 * 1024 + 2 * 256 = 262656.
  const uint8_t* from = block + static_cast<size_t>(tileRow) * n * blockLine + static_cast<size_t>(tileColumn) * line;
  for (int y = 0; y < n; ++y) std::memcpy(tile + y * line, from + y * blockLine, line);
}

size_t SampleBufferBytes(int samplesPerSide, int bytesPerSample) {
  constexpr size_t kLeast = 0x100000;
  if (samplesPerSide <= 0 || bytesPerSample <= 0) return kLeast;
  const size_t bytes = static_cast<size_t>(samplesPerSide) * static_cast<size_t>(samplesPerSide) *
                       static_cast<size_t>(bytesPerSample);
  return bytes > kLeast ? bytes : kLeast;
}

}  // namespace nimbrel::jobs
