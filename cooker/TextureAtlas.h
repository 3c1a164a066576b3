#pragma once
// The texture atlas of a merged node: one place per child texture region
// (TextureSlot), packed into a power-of-two atlas on a grid of 4 x 4 pixel
// cells. An occupied cell holds, low 16 bits, the columns from it to its
// rectangle's right edge and, high 16 bits, the rows to its bottom edge
// (both inclusive), so a scan skips whole rectangles.
#include <cstdint>
#include <vector>

#include "cooker/containers/RegionKey.h"

struct TextureSlot {
  int32_t reserved0 = 0;
  int32_t sourceX = 0, sourceWidth = 0, sourceY = 0, sourceHeight = 0;
  int32_t atlasX = 0, atlasWidth = 0, atlasY = 0, atlasHeight = 0;
  int32_t bytesPerPixel = 0;
  int32_t childIndex = 0;
  int32_t regionIndex = -1;  // -1: the whole texture
  int32_t sharedSlot = -1;   // -1: the slot has its own place
  int32_t reserved1 = 0;

  static void Clear(TextureSlot* slot, int child);
  // False for a source side below 1 or bytes per pixel outside 1..4; else
  // the atlas sides (halved when halve and at least 8) and the bounds.
  static bool Init(TextureSlot* slot, int child, int region, int* smallestWidth, int* largestWidth,
                   int* smallestHeight, int* largestHeight, bool halve);
};

class TextureAtlas {
 public:
  static constexpr int kCells = 1024;
  TextureAtlas() = default;
  ~TextureAtlas() { Release(this); }
  TextureAtlas(const TextureAtlas&) = delete;
  TextureAtlas& operator=(const TextureAtlas&) = delete;

  // Limits in pixels (0: unlimited in that direction). False when the grid
  // cannot be allocated.
  static bool Reset(TextureAtlas* atlas, int widthLimit, int heightLimit);
  static bool Insert(TextureAtlas* atlas, TextureSlot* slot);
  static void Release(TextureAtlas* atlas);

  uint32_t* grid = nullptr;  // column x 1024 + row
  int heightLimit = 0;       // cells
  int widthLimit = 0;        // cells
  int64_t usedArea = 0;      // pixels
  int verticalHint = 0;      // cells
  int horizontalHint = 0;    // cells
  bool heightLimited = false;
  bool widthLimited = false;
  // The rectangles placed since the last Reset (cells of a given-up try are
  // cleared at once): a reset clears exactly these.
  struct Placed {
    int column, columns, row, rows;
  };
  std::vector<Placed> placed;

 private:
  bool InsertAlong(TextureSlot* slot, bool byColumns);
};
