#include "textures/TextureLevelTable.h"

#include <cstdlib>

TextureLevelTable::~TextureLevelTable() { std::free(data); }

int64_t TextureLevelTable::ByteSize() const {
  if (lastLevel < 0 || lastLevel >= kMaxLevels) return 0;
  // Texture files hold the smallest level first, so the last level held
  // need not end the block: the farthest end of any level does.
  int64_t size = 0;
  for (int i = 0; i <= lastLevel; ++i) {
    const int64_t end = int64_t(levelOffset[i]) + int64_t(levelSize[i]);
    if (end > size) size = end;
  }
  return size;
}

bool TextureLevelTable::LevelsFit() const {
  if (data == nullptr || lastLevel < 0 || lastLevel >= kMaxLevels || dataBytes < 0) return false;
  for (int i = 0; i <= lastLevel; ++i) {
    if (levelOffset[i] < 0 || levelSize[i] < 0 || levelWidth[i] < 1 || levelHeight[i] < 1) return false;
    if (int64_t(levelOffset[i]) + int64_t(levelSize[i]) > dataBytes) return false;
  }
  return true;
}
