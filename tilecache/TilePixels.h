#pragma once
// Pixel work of the tile callbacks: uniform tiles spread over a whole tile,
// and colour bled into the transparent pixels of a texture tile.
#include <cstdint>

// Spreads the first pixel of the buffer over tileSize x tileSize pixels:
// 32-bit slots, or with as5551 the pixel as one 5-5-5-1 word in 16-bit
// slots. True when the pixel (or word) is not zero. The buffer holds at
// least tileSize x tileSize x 4 bytes.
bool ExpandUniformTile(void* pixels, int tileSize, bool as5551);

// Gives every transparent pixel of a tileSize x tileSize texture (rows of
// rowPixels pixels, red in byte 0, alpha in byte 3) the mean colour of its
// opaque neighbours in the window dx, dy from -2 to +1, and the alpha of
// the first opaque one of (-1, -1), (0, -1), (-1, 0). Every decision reads
// the pixels as they were; scratch (the same size as the tile) holds the
// changed copy. True when a pixel changed.
bool BleedColour(uint8_t* tile, int tileSize, int rowPixels, uint8_t* scratch);
