#pragma once
// The decoded image of one texture slot: a GL internal format and up to 16
// mip levels held in one heap block, waiting to be uploaded.
#include <cstdint>

struct TextureLevelTable {
  static constexpr int kMaxLevels = 16;

  int32_t width = 0;   // of the first level held
  int32_t height = 0;
  int32_t channels = 0;         // 3 or 4
  uint32_t internalFormat = 0;  // GL internal format
  uint8_t* data = nullptr;      // all levels (malloc); owned by the table
  int32_t lastLevel = -1;       // levels held minus one
  int32_t levelWidth[kMaxLevels] = {};
  int32_t levelHeight[kMaxLevels] = {};
  int32_t levelSize[kMaxLevels] = {};    // bytes
  int32_t levelOffset[kMaxLevels] = {};  // into data
  int64_t dataBytes = 0;                 // length of the data block

  TextureLevelTable() = default;
  ~TextureLevelTable();
  TextureLevelTable(const TextureLevelTable&) = delete;
  TextureLevelTable& operator=(const TextureLevelTable&) = delete;

  // Bytes the table takes: the farthest end of a level (0 for an empty
  // table).
  int64_t ByteSize() const;
  // The table is consistent: data present, 1 to 16 levels, each level of a
  // positive size lying inside the data block. Checked before levels are
  // handed to OpenGL, so that no level reads past the block.
  bool LevelsFit() const;
};
