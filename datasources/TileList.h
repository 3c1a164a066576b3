#pragma once
// The tile list file the texture cooker writes for feature tile generation:
// little-endian 32-bit signed integers, a record count N, then N records of
// face, level, column, row, weight and an unused value. Faces 0 to 5 name a
// tile to generate, faces 6 to 11 the tile (face - 6, ...) to mark empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TileListRecord {
  int32_t face, level, column, row, weight, unused;
};

// The records of a tile list's bytes; false for anything but exactly
// 4 + 24 x N bytes with N >= 0, faces 0 to 11, levels 0 to maxLevel (at
// most 30) and rows and columns within 0 .. 2^level - 1.
bool ParseTileList(const uint8_t* bytes, size_t size, int maxLevel, std::vector<TileListRecord>& records);
// The same from a file, read only when it is a regular file (never a link or
// a folder).
bool ReadTileList(const std::string& path, int maxLevel, std::vector<TileListRecord>& records);
// Deletes the file when it is a regular file (not a link or a folder).
void DeleteTileList(const std::string& path);
