#pragma once
// The files and the arithmetic of a layer analysis (the measuring of a
// feature layer before its textures are cooked): the cube face of a feature
// centre, the symbol cache file (one summary record per feature, so that the
// next analysis of an unchanged large layer skips the feature scan), the
// tile level search and the tile list ("<layer file>.tls").
//
// Symbol cache file, little-endian: int32 count, int32 textLength, the
// filter text (textLength UTF-16 units) and a NUL unit, then count records
// of 64 bytes (see SymbolCacheRecord; 4 zero bytes at the end).
// Tile list: int32 count, then six int32 per entry: face (plus 6 for a tile
// with no points or more than kTilePointLimit), level, column, row, point
// total, texture kilopixel total; face by face, row by row, column by column.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cooker {

inline constexpr int32_t kSymbolCacheReuseCount = 313;  // fewer records are never kept
inline constexpr int32_t kBigFeaturePoints = 666666;    // more points: a big feature
inline constexpr int64_t kTilePointLimit = 777777;      // points a tile may hold
inline constexpr int32_t kSymbolCacheVersion = 2;
inline constexpr int32_t kFilterTextLimit = 1023;  // UTF-16 units the header holds (without the NUL)
inline constexpr size_t kSymbolCacheRecordBytes = 64;
inline constexpr int64_t kTileLevelTileLimit = 8999999;
inline constexpr int kDeepestTileLevel = 19;
inline constexpr int kShallowestUpperLevel = 13;

struct SymbolCacheRecord {
  int32_t featureId = 0;
  int32_t pointCount = 0;
  int32_t textureKilopixels = 0;
  int32_t face = 0;
  double faceX = 0, faceY = 0;      // 0..1 on the face
  double centerX = 0, centerY = 0;  // envelope centre, degrees
  double centerZ = 0;
  float radius = 0;
};

void EncodeSymbolCacheRecord(const SymbolCacheRecord& record, uint8_t out[kSymbolCacheRecordBytes]);
SymbolCacheRecord DecodeSymbolCacheRecord(const uint8_t in[kSymbolCacheRecordBytes]);
// Face 0 to 5 and both face coordinates within 0..1.
bool IsOnCubeFace(const SymbolCacheRecord& record);

// The cube face of a point in degrees and its coordinates on that face (the
// four equatorial faces from longitude -180 in steps of 90, longitude 180
// on face 3; 4 the north and 5 the south cap). A point that is not finite
// gets face -1.
void CubeFaceOf(double x, double y, int32_t* face, double* faceX, double* faceY);

// The header of a new cache file: count 0, the text's length, the text and
// its NUL.
std::vector<uint8_t> SymbolCacheHeader(std::u16string_view filterText);
// The records of a cache file's bytes when the file may be reused for this
// filter text: at least kSymbolCacheReuseCount records, all of them present
// and on a face, and the same filter text without regard to case. False
// (records empty) otherwise.
bool ReadReusableSymbolCache(const uint8_t* data, size_t size, std::u16string_view filterText,
                             std::vector<SymbolCacheRecord>* records);
// The records of a cache file's bytes as written by a scan: false when the
// header or any record is damaged (a count the file does not hold, a text
// length above the limit, a record off its face).
bool ReadSymbolCacheRecords(const uint8_t* data, size_t size, std::vector<SymbolCacheRecord>* records);

// One part of a cache file name as it may stand in a file name: folder
// separators and the characters no file name may hold become '_'.
std::u16string SymbolCacheNamePart(std::u16string_view part);
// "%s_%s_%lld_%d_%d.dat": the data set's file part with '.' -> '_' and
// "_FC" appended ("FC" for an empty one), the class name, the feature count,
// the filter text length and the format version.
std::u16string SymbolCacheFileName(std::u16string_view dataSetFile, std::u16string_view className,
                                   int64_t featureCount, int32_t filterTextLength);
// True when name (a name below folder, as the cache-name shortening may make
// it) stays inside folder: not absolute and no "." or ".." component.
bool StaysInsideFolder(std::u16string_view name);

// Per-face extents in face coordinates (smallest and largest x and y); a
// face whose largest x is below 0 holds no feature.
struct FaceExtents {
  double minX[6], maxX[6], minY[6], maxY[6];
  FaceExtents();
  void Widen(int32_t face, double x, double y);
  bool Has(int face) const { return maxX[face] >= 0; }
};

// The extents of the records within kBigFeaturePoints, and the ids of the
// others.
void ExtentsOfRecords(const std::vector<SymbolCacheRecord>& records, FaceExtents* extents,
                      std::vector<int32_t>* bigFeatures);

// The tiles of one level over each face's range, with their totals.
struct TileTotals {
  int level = 0;
  int upperLevel = kShallowestUpperLevel;
  struct Face {
    bool used = false;
    int32_t c0 = 0, c1 = -1, r0 = 0, r1 = -1;
    std::vector<int32_t> points, kilopixels;  // row-major over the range, saturating
  } faces[6];
  int64_t emptyTiles = 0, withinTiles = 0, otherTiles = 0;  // others: 0 or above the limit
  // Written only when some tile is empty or above the limit.
  bool NeedsTileList() const { return emptyTiles + otherTiles > 0; }
};

// The tile level search. The upper level is the deepest level whose tiles
// over all faces number 1 to kTileLevelTileLimit, but at least
// kShallowestUpperLevel; the search starts at the smaller of it and
// reportedLevel (when that is not negative), goes one level deeper while a
// tile passes kTilePointLimit below the upper level, and one level up when a
// level's grids (more than cellLimit tiles, or no memory) cannot be made,
// never again as deep as a level whose grids failed. False when not even
// level 0 can be made.
bool ComputeTileTotals(const std::vector<SymbolCacheRecord>& records, const FaceExtents& extents, int reportedLevel,
                       size_t cellLimit, TileTotals* totals);
inline constexpr size_t kTileGridCellLimit = size_t{1} << 24;

// Writes the tile list (every tile of every used face's range). False when
// the file cannot be written (a partial file is removed).
bool WriteTileList(const std::string& path, const TileTotals& totals);

}  // namespace cooker
