#include "textures/TextureLevelTable.h"

#include <cstdlib>

TextureLevelTable::~TextureLevelTable() { std::free(data); }

int64_t TextureLevelTable::ByteSize() const {
  if (lastLevel < 0 || lastLevel >= kMaxLevels) return 0;
  const int64_t size = int64_t(levelOffset[lastLevel]) + int64_t(levelSize[lastLevel]);
  return size < 0 ? 0 : size;
}

bool TextureLevelTable::LevelsFit() const {
  if (data == nullptr || lastLevel < 0 || lastLevel >= kMaxLevels || dataBytes < 0) return false;
  for (int i = 0; i <= lastLevel; ++i) {
    if (levelOffset[i] < 0 || levelSize[i] < 0 || levelWidth[i] < 1 || levelHeight[i] < 1) return false;
    if (int64_t(levelOffset[i]) + int64_t(levelSize[i]) > dataBytes) return false;
  }
  return true;
}
