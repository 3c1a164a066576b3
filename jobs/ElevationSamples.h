#pragma once
// The sample work of elevation tiles: the stored encoding, the stitching of
// tile edges across faces, and the making of a lower level from its four
// children. An elevation tile holds n x n samples (n = tile size + 1, the
// border lines shared with the neighbours), row 0 first, of 2 bytes (data
// format 6) or 4 bytes (format 7), signed integers.
#include <cstdint>
#include <vector>

namespace nimbrel::jobs {

// Encodes the samples for storage: the no-data value (0x8080 / 0x80808080)
// becomes 0, any other v becomes 2 * trunc(v + 0.5) + 1 (bit 0 set). Samples
// that are all encoded already (each 0 or odd) are left alone. When more than
// 7 samples were no-data, interior samples that are not 0 and whose 8
// neighbours are all 0 are cleared.
void EncodeElevationSamples(void* samples, int n, int bytesPerSample);

// Copies one line of n samples from a neighbour tile into a target line.
// Modes: 1 row d from row s, from its last sample to its first; 2 row d from
// column s, sample rows 0 to n - 1; 3 row d from column s, rows n - 1 to 0;
// 4 column d from column s, rows 0 to n - 1.
void CopyEdgeLine(void* target, const void* source, int n, int bytesPerSample, int d, int s, int mode);

// One edge of a tile taken from a neighbour tile at the same file level.
struct EdgeStitch {
  int neighbourFace;
  int64_t neighbourRow, neighbourColumn;
  int targetLine;  // d
  int sourceLine;  // s
  int mode;        // as CopyEdgeLine
};
// The edges of tile (face, row, column) to stitch; last is the level's last
// tile index. Faces 4 and 5 take none.
std::vector<EdgeStitch> EdgeStitchesOf(int face, int64_t row, int64_t column, int64_t last, int n);

// Writes every second sample of every second row of a child tile into its
// quadrant (qy, qx) of the target: target[(h qy + i) n + h qx + j] =
// child[2i n + 2j] for i, j in 0..h, h = n / 2.
void DownsampleChildTile(void* target, const void* child, int n, int qy, int qx, int bytesPerSample);

}  // namespace nimbrel::jobs
