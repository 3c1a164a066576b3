#include "cooker/TextureAtlas.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

void TextureSlot::Clear(TextureSlot* slot, int child) {
  *slot = TextureSlot();
  slot->childIndex = child;
}

bool TextureSlot::Init(TextureSlot* slot, int child, int region, int* smallestWidth, int* largestWidth,
                       int* smallestHeight, int* largestHeight, bool halve) {
  if (slot->sourceWidth < 1 || slot->sourceHeight < 1 || slot->bytesPerPixel < 1 || slot->bytesPerPixel > 4) {
    return false;
  }
  slot->atlasWidth = RoundToPowerOfTwo(slot->sourceWidth);
  slot->atlasHeight = RoundToPowerOfTwo(slot->sourceHeight);
  if (halve && slot->atlasWidth >= 8) slot->atlasWidth /= 2;
  if (halve && slot->atlasHeight >= 8) slot->atlasHeight /= 2;
  slot->childIndex = child;
  slot->regionIndex = region;
  *smallestWidth = std::min(*smallestWidth, slot->atlasWidth);
  *largestWidth = std::max(*largestWidth, slot->atlasWidth);
  *smallestHeight = std::min(*smallestHeight, slot->atlasHeight);
  *largestHeight = std::max(*largestHeight, slot->atlasHeight);
  return true;
}

bool TextureAtlas::Reset(TextureAtlas* atlas, int widthLimit, int heightLimit) {
  if (atlas->grid == nullptr) {
    atlas->grid = static_cast<uint32_t*>(std::calloc(size_t(kCells) * kCells, sizeof(uint32_t)));
    if (atlas->grid == nullptr) return false;
    atlas->placed.clear();
  }
  // Only the placed rectangles' cells are not zero: clearing them is enough
  // (a whole grid is 4 MiB, and a packing resets it for every size it tries).
  for (const Placed& r : atlas->placed) {
    for (int column = r.column; column < r.column + r.columns; ++column)
      std::memset(atlas->grid + static_cast<size_t>(column) * kCells + r.row, 0, sizeof(uint32_t) * r.rows);
  }
  atlas->placed.clear();
  atlas->widthLimit = std::min(widthLimit / 4, kCells);
  atlas->heightLimit = std::min(heightLimit / 4, kCells);
  atlas->usedArea = 0;
  atlas->verticalHint = atlas->horizontalHint = 0;
  atlas->heightLimited = heightLimit > 0;
  atlas->widthLimited = widthLimit > 0;
  return true;
}

void TextureAtlas::Release(TextureAtlas* atlas) {
  std::free(atlas->grid);
  atlas->grid = nullptr;
}

bool TextureAtlas::Insert(TextureAtlas* atlas, TextureSlot* slot) {
  if (atlas->grid == nullptr) return false;
  if (atlas->heightLimited) return atlas->InsertAlong(slot, true);
  if (atlas->widthLimited) return atlas->InsertAlong(slot, false);
  return false;
}

// byColumns: columns from 0 to 1024 outside, rows within the height limit
// inside (the height-limited mode); else rows outside and columns within
// the width limit inside.
bool TextureAtlas::InsertAlong(TextureSlot* slot, bool byColumns) {
  verticalHint = horizontalHint = 0;
  // Slots below one cell still take a whole one.
  const int w = std::max(1, (slot->atlasWidth + 3) / 4);
  const int h = std::max(1, (slot->atlasHeight + 3) / 4);
  // Extents along the outer (o) and the inner (i) direction.
  const int spanO = byColumns ? w : h;
  const int spanI = byColumns ? h : w;
  const int limitI = byColumns ? heightLimit : widthLimit;
  int& hint = byColumns ? verticalHint : horizontalHint;
  auto cell = [&](int o, int i) -> uint32_t& {
    return byColumns ? grid[o * kCells + i] : grid[i * kCells + o];
  };
  auto outerCount = [&](uint32_t c) { return static_cast<int>(byColumns ? (c & 0xFFFF) : (c >> 16)); };
  auto innerCount = [&](uint32_t c) { return static_cast<int>(byColumns ? (c >> 16) : (c & 0xFFFF)); };
  int o = 0;
  for (;;) {
    int next = kCells;
    int i = 0;
    while (i < limitI) {
      const uint32_t c = cell(o, i);
      if (c == 0 && o + spanO <= kCells) {
        if (i + spanI > limitI) {
          hint = i + spanI - limitI;
          break;
        }
        hint = 0;
        // Mark column by column (outer by outer); a clash clears exactly
        // the cells marked so far and gives the column up.
        int marked = 0;
        bool clash = false;
        for (int a = 0; a < spanO && !clash; ++a) {
          for (int b = 0; b < spanI; ++b) {
            uint32_t& target = cell(o + a, i + b);
            if (target != 0) {
              clash = true;
              break;
            }
            const uint32_t columns = static_cast<uint32_t>(byColumns ? spanO - a : spanI - b);
            const uint32_t rows = static_cast<uint32_t>(byColumns ? spanI - b : spanO - a);
            target = columns | (rows << 16);
            ++marked;
          }
        }
        if (clash) {
          for (int k = 0; k < marked; ++k) cell(o + k / spanI, i + k % spanI) = 0;
          break;
        }
        placed.push_back(byColumns ? Placed{o, spanO, i, spanI} : Placed{i, spanI, o, spanO});
        slot->atlasX = 4 * (byColumns ? o : i);
        slot->atlasY = 4 * (byColumns ? i : o);
        usedArea += static_cast<int64_t>(slot->atlasWidth) * slot->atlasHeight;
        return true;
      }
      if (outerCount(c) > 0) next = std::min(next, o + outerCount(c));
      if (innerCount(c) == 0) break;
      i += innerCount(c);
    }
    if (next + spanO > kCells || next >= kCells) {
      if (hint == 0) hint = spanI;
      return false;
    }
    o = next;
  }
}
