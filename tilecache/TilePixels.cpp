/*
 * Works on tile pixels in place: one routine spreads the first pixel over a whole tile, the other
 * fills transparent pixels with colour from their neighbours. Neither allocates memory, so the
 * caller supplies buffers large enough for the full tile. Both return a flag that tells the caller
 * whether there is something to show or something changed. The fill keeps its input intact by
 * writing to a scratch copy, which replaces the tile only at the end.
 */
#include "tilecache/TilePixels.h"

#include <cstring>

#include "platform/orbicon/DataLibrary.h"

bool ExpandUniformTile(void* pixels, int tileSize, bool as5551) {
  if (pixels == nullptr || tileSize <= 0) return false;
  const size_t count = static_cast<size_t>(tileSize) * static_cast<size_t>(tileSize);
  uint8_t* p = static_cast<uint8_t*>(pixels);
  if (!as5551) {
    uint32_t pixel = 0;
    std::memcpy(&pixel, p, 4);
    for (size_t i = 1; i < count; ++i) std::memcpy(p + 4 * i, &pixel, 4);
    return pixel != 0;
  }
  DataLibrary::ConvertTo5551(p, 1);
  uint16_t word = 0;
  std::memcpy(&word, p, 2);
  // Slot 0 already holds the word, so copying starts at 1. A 256-pixel tile has 65536 slots and
  // takes 131072 bytes here.
  for (size_t i = 1; i < count; ++i) std::memcpy(p + 2 * i, &word, 2);
  return word != 0;
}

bool BleedColour(uint8_t* tile, int tileSize, int rowPixels, uint8_t* scratch) {
  if (tile == nullptr || scratch == nullptr || tileSize <= 0 || rowPixels < tileSize) return false;
  auto at = [&](int x, int y) { return tile + 4 * (static_cast<size_t>(y) * rowPixels + x); };
  bool copied = false;
  for (int y = 0; y < tileSize; ++y) {
    for (int x = 0; x < tileSize; ++x) {
      if (at(x, y)[3] != 0) continue;
      unsigned sum[3] = {0, 0, 0}, count = 0;
      for (int dy = -2; dy <= 1; ++dy) {
        for (int dx = -2; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= tileSize || ny >= tileSize) continue;
          const uint8_t* n = at(nx, ny);
          if (n[3] == 0) continue;
          sum[0] += n[0], sum[1] += n[1], sum[2] += n[2];
          ++count;
        }
      }
      // Without a non-transparent neighbour the pixel keeps its bytes.
      if (count == 0) continue;
      // Stays 0 when only other neighbours in the window have alpha: the pixel then gains colour
      // but remains transparent.
      uint8_t alpha = 0;
      const int first[3][2] = {{-1, -1}, {0, -1}, {-1, 0}};
      for (const auto& d : first) {
        const int nx = x + d[0], ny = y + d[1];
        if (nx < 0 || ny < 0) continue;
        if (at(nx, ny)[3] != 0) {
          alpha = at(nx, ny)[3];
          break;
        }
      }
      if (!copied) {
        std::memcpy(scratch, tile, 4 * static_cast<size_t>(rowPixels) * tileSize);
        copied = true;
      }
      uint8_t* out = scratch + 4 * (static_cast<size_t>(y) * rowPixels + x);
      // Integer division rounds down: reds of 200, 100 and 50 give 350 / 3 = 116.
      out[0] = static_cast<uint8_t>(sum[0] / count);
      out[1] = static_cast<uint8_t>(sum[1] / count);
      out[2] = static_cast<uint8_t>(sum[2] / count);
      out[3] = alpha;
    }
  }
  if (copied) std::memcpy(tile, scratch, 4 * static_cast<size_t>(rowPixels) * tileSize);
  return copied;
}
