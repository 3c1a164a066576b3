/*
 * Loads a tile list in two stages: ReadTileList limits the file by type and size and reads it
 * whole, then ParseTileList checks the count and each record's ranges.
 */
#include "datasources/TileList.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace {

bool IsRegularFile(const std::string& path, off_t* size) {
  struct stat st {};
  // lstat does not follow a link, so a link fails S_ISREG even when its target is a regular file.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

}  // namespace

bool ParseTileList(const uint8_t* bytes, size_t size, int maxLevel, std::vector<TileListRecord>& records) {
  records.clear();
  if (bytes == nullptr || size < 4) return false;
  const int32_t n = Get32(bytes);
  // Checked before reserve, so that n is backed by real bytes: n = 2 passes at exactly 52 bytes,
  // since (52 - 4) / 24 = 2.
  if (n < 0 || (size - 4) % 24 != 0 || (size - 4) / 24 != static_cast<size_t>(n)) return false;
  if (maxLevel > 30) maxLevel = 30;
  records.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* p = bytes + 4 + size_t(i) * 24;
    TileListRecord r{Get32(p), Get32(p + 4), Get32(p + 8), Get32(p + 12), Get32(p + 16), Get32(p + 20)};
    // A bad record ends the parse with the earlier ones still in records, so their content counts
    // only when the result is true.
    if (r.face < 0 || r.face > 11 || r.level < 0 || r.level > maxLevel) return false;
    const int64_t side = int64_t(1) << r.level;
    if (r.row < 0 || r.row >= side || r.column < 0 || r.column >= side) return false;
    records.push_back(r);
  }
  return true;
}

bool ReadTileList(const std::string& path, int maxLevel, std::vector<TileListRecord>& records) {
  records.clear();
  off_t size = 0;
  if (!IsRegularFile(path, &size) || size < 4 || size > (off_t(1) << 30)) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return false;
  return ParseTileList(bytes.data(), bytes.size(), maxLevel, records);
}

void DeleteTileList(const std::string& path) {
  if (IsRegularFile(path, nullptr)) unlink(path.c_str());
}
