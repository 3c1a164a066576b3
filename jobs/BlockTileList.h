#pragma once
// The tiles one write of the tile writer makes: with block rendering, the
// b x b square of tiles (b = block size / samples per side) that holds the
// requested tile, the others row by row and the requested one last; else
// the requested tile alone. Blocks of more than 4 x 4 tiles (tiles of fewer
// than 256 samples per side) are not made: such tiles are written one at a
// time. Also the size of the writer's sample buffer for a data set.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel::jobs {

struct BlockTile {
  int64_t row, column;
};

// blockSize: samples per side of a block (1024); tileSize: samples per side
// of a tile; fileLevel: the tile's file level; hasBlock: the data source
// renders blocks.
std::vector<BlockTile> BlockTileList(int64_t row, int64_t column, int fileLevel, int tileSize, int blockSize,
                                     bool hasBlock);

// One tile's window of a rendered block (blockSamples x blockSamples samples,
// row 0 first) into a tile of n x n samples: the tile's rows tileRow x n
// onwards and columns tileColumn x n onwards, where tileRow and tileColumn
// count tiles from the block's first row and column.
void CopyBlockWindow(const uint8_t* block, int blockSamples, int n, int bytesPerSample, int tileRow, int tileColumn,
                     uint8_t* tile);

// The sample buffer of one tile: n x n samples of bytesPerSample, at least
// 1 MiB (the engine's tile read asks for up to that much).
size_t SampleBufferBytes(int samplesPerSide, int bytesPerSample);

}  // namespace nimbrel::jobs
