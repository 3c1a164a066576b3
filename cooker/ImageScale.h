#pragma once
// Scaling of 8-bit images of 1 to 4 interleaved channels with the filter of
// gluScaleImage: a box average over each target pixel's footprint when
// shrinking, linear interpolation when enlarging. It needs no GL context,
// so the node baking can run on any worker thread.
#include <cstdint>

// False for sizes below 1 or channels outside 1..4. Rows are tightly
// packed (width x channels bytes).
bool ScaleImage8(int channels, int width, int height, const uint8_t* in, int outWidth, int outHeight, uint8_t* out);

// The baked side of a child texture: the power of two nearest to side, at
// most 16384, where a side of at most three quarters of a power of two p
// goes down to p / 2 (600 and 768 give 512, 769 gives 1024, 5 gives 4).
int BakedTextureSide(int side);
