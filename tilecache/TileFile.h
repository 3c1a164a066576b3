#pragma once
// Tile files of the disk cache and their paths.
//
// Every tile of a data set lives in one file under the data set's data path:
//
//   <data path>/T<face>/L<level, 2+ digits>/R<row, 8 hex>/C<column, 8 hex>
//
// ("%s/T%d/L%02d/R%08x/C%08x", lower-case hexadecimal, '/' separators
// whatever the data path uses; at most kMaxTilePathUnits - 1 UTF-16 units).
//
// File layout:
//   offset 0, 4 bytes  lead word: the tile's uncompressed size, int32 little-
//                      endian; only for compression type 9 with a data set
//                      version above 4
//   then               the payload: the raw tile (compression type 0, or a
//                      lead word equal to the payload length where the
//                      payload is not a codec payload of that size) or the
//                      codec's output for the data set's compression type
//                      (feature tiles always lossless)
// Samples are kept in the engine's file order (Tile::SwapTileNL before
// writing, Tile::SwapTileLN after reading), except the single pixel of a
// uniform texture tile, stored as it is in memory.
//
// Special files, told apart by their length:
//   0 bytes                       empty tile (feature data sets also mark the
//                                 tile virtually empty in the engine)
//   1 byte 9                      service-empty: the tile service has no tile
//   1 byte, anything else         empty
//   2 to 4 bytes, data type >= 1  empty
//   4 bytes (8 with a lead word), texture: uniform; the last 4 bytes are the
//                                 pixel that stands for every pixel
//   anything else                 a regular tile, decoded by the codec
//
// Writes are whole or nothing: a temporary file is renamed over the tile
// path only after every byte was written, so neither a reader nor a crash
// ever sees a truncated tile. Reads never trust a length: a regular texture
// or elevation tile that does not decode to exactly one tile is an error.
#include <cstdint>
#include <string>

#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"

inline constexpr int kMaxTilePathUnits = 1024;
inline constexpr uint8_t kServiceEmptyMarker = 9;

// The tile path, or an empty string when it would not fit kMaxTilePathUnits.
std::u16string FormatTilePath(const char16_t* dataPath, int face, int level, int row, int column);
// The face, level and row folders of a tile path.
std::u16string FormatFaceFolder(const char16_t* dataPath, int face);
std::u16string FormatLevelFolder(const char16_t* dataPath, int face, int level);
std::u16string FormatRowFolder(const char16_t* dataPath, int face, int level, int row);

// Creates the missing folders of a tile one level at a time (the face
// folder too when createFace is set); an existing folder is no error. False
// when a folder is missing afterwards.
bool MakeTileFolders(const char16_t* dataPath, int face, int level, int row, bool createFace);

// Whether a data set's tile files start with the lead word.
bool TileFileHasLeadWord(int compressionType, int version);

enum class TileFileKind {
  kMissing,       // no file: the tile is not cached
  kEmpty,         // an empty tile
  kServiceEmpty,  // the service-empty marker
  kUniform,       // one pixel for the whole texture tile
  kRegular,       // a tile for the codec
};

// Classification by length (and the only byte of a 1-byte file). A negative
// length means no file.
TileFileKind ClassifyTileFile(int64_t length, uint8_t firstByte, int dataType, int compressionType, int version);

// Writes a tile buffer (memory order; `size` bytes as the producer reported
// them) as the tile file at path. A uniform texture tile stores its first
// pixel alone; storeRaw stores the buffer exactly: raw where the layout can
// say so (compression type 0, or a lead word, which then equals the payload
// length), else losslessly compressed. The buffer is swapped to file order for
// the write and back afterwards, so it is unchanged on return. The codec's
// quality is set from the data set. Returns the bytes written (lead word
// included), or -1 when the file could not be written completely (nothing
// is left at the path then, or the older file stays).
int64_t WriteTileFile(DataLibrary& codec, vozDataSet& dataSet, const char16_t* path, void* buffer, int size,
                      bool uniform, bool storeRaw = false);

// The service-empty marker (the single byte 9) at path.
bool WriteServiceEmptyMarker(const char16_t* path);

struct TileFileRead {
  TileFileKind kind = TileFileKind::kMissing;
  // The decoded tile in memory order (kRegular), or the one pixel (kUniform,
  // 4 bytes): the caller's buffer, or the codec's own buffer when the
  // caller's was missing or too small (valid until the codec's next read).
  void* data = nullptr;
  int size = 0;
  // A regular or uniform file that did not decode to one whole tile: the
  // codec's status was reset and the file stays on disk.
  bool failed = false;
};

// Reads and classifies the tile file at path. For a regular or uniform file
// the codec's version is set from the data set and, for texture tiles, its
// 5-5-5-1 option from to5551; a regular texture or elevation tile must
// decode to exactly one tile of the data set. An empty file of a feature
// data set marks the tile virtually empty in the engine.
TileFileRead ReadTileFile(DataLibrary& codec, vozDataSet& dataSet, const char16_t* path, int face, int level, int row,
                          int column, void* buffer, int capacity, bool to5551 = false, bool background = false);
