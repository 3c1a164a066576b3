/*
 * Builds the cache paths of tiles, creates their folders, and writes and reads the tile files. A
 * write swaps the caller's buffer to file order in place, stores it raw or through the codec, and
 * swaps it back on leaving. A read first classifies the file by its length and calls the codec
 * only for uniform and regular files, then checks the decoded size before swapping to memory
 * order. Both lend the data set to the codec for the call, so one codec must not serve two calls
 * at once.
 */
#include "tilecache/TileFile.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/windows/Files.h"
#include "datasources/WholeFile.h"

namespace {

std::u16string Ascii(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return out;
}

std::u16string WithSuffix(const char16_t* dataPath, const char* suffix) {
  std::u16string path = dataPath ? dataPath : u"";
  path += Ascii(suffix);
  // The limit counts the terminating null, so 1023 units pass and 1024 give an empty path, which
  // MakeFolder and the file functions below refuse.
  if (path.size() >= static_cast<size_t>(kMaxTilePathUnits)) return {};
  return path;
}

bool MakeFolder(const std::u16string& folder) {
  if (folder.empty()) return false;
  if (_wmkdir(folder.c_str()) == 0) return true;
  // _wmkdir also fails when the folder exists, perhaps just made by another thread, so only a
  // folder still absent counts as failure.
  return nimbrel::win::FolderExists(folder.c_str());
}

// Shifts make the byte order independent of the host: 65536 is stored as 00 00 01 00.
void PutLead(uint8_t* out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

// Restores memory order on every way out of a write.
class FileOrderScope {
 public:
  FileOrderScope(void* buffer, int size, vozDataSet& dataSet) : buffer_(buffer), size_(size), dataSet_(dataSet) {
    // The swap happens in the caller's own buffer, so nobody else may read it while this object
    // lives.
    Tile::SwapTileNL(buffer_, size_, &dataSet_);
  }
  ~FileOrderScope() { Tile::SwapTileLN(buffer_, size_, &dataSet_); }
  FileOrderScope(const FileOrderScope&) = delete;
  FileOrderScope& operator=(const FileOrderScope&) = delete;

 private:
  void* buffer_;
  int size_;
  vozDataSet& dataSet_;
};

// Hands the data set to the codec for one call (the codec then knows what
// kind of tile it holds) and gives the codec back its earlier data set.
class CodecDataSetScope {
 public:
  CodecDataSetScope(DataLibrary& codec, vozDataSet& dataSet) : codec_(codec), earlier_(codec.GetDataSet()) {
    codec_.SetDataSet(&dataSet);
  }
  ~CodecDataSetScope() { codec_.SetDataSet(earlier_); }
  CodecDataSetScope(const CodecDataSetScope&) = delete;
  CodecDataSetScope& operator=(const CodecDataSetScope&) = delete;

 private:
  DataLibrary& codec_;
  vozDataSet* earlier_;
};

// Whether a decoded regular tile has the size of one tile of the data set.
bool IsWholeTile(vozDataSet& dataSet, int size, bool to5551) {
  const int type = dataSet.GetDataType();
  if (type == 1) return size == dataSet.GetTileBytes();
  if (type == 0) {
    const int bytes = dataSet.GetTileBytes();
    // A 5-5-5-1 texture takes half the bytes: where a full tile is 262144, 131072 is accepted too,
    // but only if to5551 was asked for.
    return size == bytes || (to5551 && size == bytes / 2);
  }
  return size >= 0;  // feature tiles have the size their source gave them
}

}  // namespace

std::u16string FormatTilePath(const char16_t* dataPath, int face, int level, int row, int column) {
  char suffix[64];
  // Face 0, level 3, row 26, column 255 give "/T0/L03/R0000001a/C000000ff". The casts match %x,
  // which takes unsigned values; level 100 simply widens to "L100".
  std::snprintf(suffix, sizeof suffix, "/T%d/L%02d/R%08x/C%08x", face, level, static_cast<unsigned>(row),
                static_cast<unsigned>(column));
  return WithSuffix(dataPath, suffix);
}

std::u16string FormatFaceFolder(const char16_t* dataPath, int face) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "/T%d", face);
  return WithSuffix(dataPath, suffix);
}

std::u16string FormatLevelFolder(const char16_t* dataPath, int face, int level) {
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "/T%d/L%02d", face, level);
  return WithSuffix(dataPath, suffix);
}

std::u16string FormatRowFolder(const char16_t* dataPath, int face, int level, int row) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "/T%d/L%02d/R%08x", face, level, static_cast<unsigned>(row));
  return WithSuffix(dataPath, suffix);
}

bool MakeTileFolders(const char16_t* dataPath, int face, int level, int row, bool createFace) {
  if (createFace && !MakeFolder(FormatFaceFolder(dataPath, face))) return false;
  // Outer folder first, since _wmkdir creates only the last part of a path; the data path itself
  // must already exist.
  return MakeFolder(FormatLevelFolder(dataPath, face, level)) && MakeFolder(FormatRowFolder(dataPath, face, level, row));
}

bool TileFileHasLeadWord(int compressionType, int version) { return compressionType == kCompressionLossless && version > 4; }

TileFileKind ClassifyTileFile(int64_t length, uint8_t firstByte, int dataType, int compressionType, int version) {
  if (length < 0) return TileFileKind::kMissing;
  if (length == 0) return TileFileKind::kEmpty;
  // Tested before the data type rules, so the marker is recognised for textures, elevation and
  // features alike.
  if (length == 1) return firstByte == kServiceEmptyMarker ? TileFileKind::kServiceEmpty : TileFileKind::kEmpty;
  // Only for non-texture data; a 4-byte texture file must get through to the uniform test below.
  if (dataType >= 1 && length <= 4) return TileFileKind::kEmpty;
  // The uniform length follows the lead word rule of the writers: 8 bytes
  // with a lead word, else 4.
  if (dataType == 0 && length == (TileFileHasLeadWord(compressionType, version) ? 8 : 4)) return TileFileKind::kUniform;
  return TileFileKind::kRegular;
}

int64_t WriteTileFile(DataLibrary& codec, vozDataSet& dataSet, const char16_t* path, void* buffer, int size,
                      bool uniform, bool storeRaw) {
  if (!path || !*path || size < 0 || (size > 0 && !buffer)) return -1;
  const int type = dataSet.GetCompressionType();
  const bool lead = TileFileHasLeadWord(type, dataSet.GetVersion());
  uint8_t head[4];
  // The uniform flag is ignored for other data types and for buffers under 4 bytes, which take the
  // regular path.
  if (uniform && dataSet.GetDataType() == 0 && size >= 4) {
    // The pixel as it is in memory: no sample swap, never compressed.
    PutLead(head, 4);
    return WriteWholeFile(path, head, lead ? 4 : 0, buffer, 4) ? (lead ? 8 : 4) : -1;
  }
  // The lead word holds the uncompressed size even when the payload is compressed; it is written
  // only if lead is true.
  PutLead(head, size);
  // Lives until the function returns. The return expressions run before its destructor, so the
  // file is written in file order and the buffer is restored on failures as well.
  FileOrderScope fileOrder(buffer, size, dataSet);
  if (type == kCompressionRaw || (storeRaw && lead)) {
    return WriteWholeFile(path, head, lead ? 4 : 0, buffer, static_cast<size_t>(size)) ? (lead ? 4 : 0) + int64_t{size}
                                                                                       : -1;
  }
  codec.PutCompressionQuality(dataSet.GetCompressionQuality());
  const CodecDataSetScope dataSetScope(codec, dataSet);
  // One buffer per thread, reused between tiles; it keeps the capacity of the largest tile so far.
  thread_local std::vector<uint8_t> payload;
  const int capacity = DataLibrary::MaxCompressedSize(size);
  if (capacity <= 0) return -1;
  payload.resize(static_cast<size_t>(capacity));
  // Goes in as the raw size and comes back as the payload length, which is checked against
  // capacity before it is used to write.
  int n = size;
  // Without a lead word a raw payload cannot be told from a compressed one;
  // a tile to be kept exactly is then stored losslessly, which every reader
  // of a compressed data set decodes (the payload names its method).
  const int method = storeRaw ? kCompressionLossless : type;
  if (!codec.CompressTile(buffer, payload.data(), &n, capacity, method) || n < 0 || n > capacity) {
    codec.ResetStatus();
    return -1;
  }
  return WriteWholeFile(path, head, lead ? 4 : 0, payload.data(), static_cast<size_t>(n)) ? (lead ? 4 : 0) + int64_t{n}
                                                                                           : -1;
}

bool WriteServiceEmptyMarker(const char16_t* path) {
  if (!path || !*path) return false;
  const uint8_t marker = kServiceEmptyMarker;
  return WriteWholeFile(path, &marker, 1);
}

TileFileRead ReadTileFile(DataLibrary& codec, vozDataSet& dataSet, const char16_t* path, int face, int level, int row,
                          int column, void* buffer, int capacity, bool to5551, bool background) {
  TileFileRead result;
  if (!path || !*path) return result;
  int64_t length = -1;
  uint8_t first = 0;
  if (FILE* file = _wfopen(path, u"rb")) {
    if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
    // The content matters only for a 1-byte file. If that byte cannot be read, the length becomes
    // -1 and the tile counts as missing instead of empty.
    if (length == 1 && std::fseek(file, 0, SEEK_SET) == 0 && std::fread(&first, 1, 1, file) != 1) length = -1;
    std::fclose(file);
  }
  const int dataType = dataSet.GetDataType();
  result.kind = ClassifyTileFile(length, first, dataType, dataSet.GetCompressionType(), dataSet.GetVersion());
  switch (result.kind) {
    case TileFileKind::kMissing:
    case TileFileKind::kServiceEmpty:
      return result;
    case TileFileKind::kEmpty:
      // Only feature tiles are marked in the engine; an empty texture or elevation tile is just
      // reported by its kind.
      if (dataType >= 2) dataSet.SetVirtualTileAsEmpty(face, level, row, column);
      return result;
    case TileFileKind::kUniform:
    case TileFileKind::kRegular:
      break;
  }
  codec.PutVersion(dataSet.GetVersion());
  const CodecDataSetScope dataSetScope(codec, dataSet);
  // Set on every texture read, because unlike the data set this option and the version are not put
  // back afterwards.
  if (dataType == 0) codec.PutUncompressTo5551(to5551);
  // Without a usable capacity the codec gets a null pointer and size 0. It may also replace data,
  // so the result takes the pointer from here and not from buffer.
  void* data = capacity > 0 ? buffer : nullptr;
  int size = capacity > 0 ? capacity : 0;
  const bool uniform = result.kind == TileFileKind::kUniform;
  bool ok = codec.ReadTileFile(path, &data, &size, dataSet.GetCompressionType(), background) && data;
  // A uniform file must yield exactly its 4-byte pixel, whatever to5551 says.
  if (ok) ok = uniform ? size == 4 : IsWholeTile(dataSet, size, to5551);
  if (!ok) {
    codec.ResetStatus();
    result.failed = true;
    return result;
  }
  // Uniform pixels were written without a swap, so swapping them here would corrupt them. The
  // result's data and size are filled only after this point; a failed read leaves them null and 0.
  if (!uniform) Tile::SwapTileLN(data, size, &dataSet);
  result.data = data;
  result.size = size;
  return result;
}
