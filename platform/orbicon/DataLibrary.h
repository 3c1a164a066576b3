#pragma once
// The engine's tile codec and tile nodes.
//
// Compression types: 0 raw, 9 lossless (zlib), 10 lossy (JPEG), 11 GPU-ready
// (DXT1/DXT5 blocks).
//
// Tile buffers in memory:
//   texture    n x n pixels of 4 bytes R, G, B, A (alpha is the top byte of
//              the little-endian word; 0 transparent), rows bottom-up;
//   elevation  (n + 1) x (n + 1) samples, 32-bit signed 16.16 fixed point
//              (no data 0x80808080) or, for data format 6, 16-bit signed
//              integers (no data 0x8080);
//   features   the vector tile of gmxtManager (FeatureTile.h).
//
// Codec payload (what CompressTile writes and UncompressTile reads) for the
// types 9, 10 and 11, all numbers little-endian:
//   offset size
//   0      2    magic "OB"
//   2      1    stored method: 9 zlib, 10 JPEG, 11 DXT
//   3      1    0 (reserved)
//   4      4    decoded size in bytes
//   8      4    body size in bytes (the payload is exactly 16 + body bytes)
//   12     4    CRC-32 of the body
//   16     ...  body:
//     method 9:  a zlib stream of the decoded bytes;
//     method 10: u16 width, u16 height, u8 alpha mode (0 every alpha 255,
//                1 every alpha equal to the next byte, 2 an alpha plane),
//                u8 alpha value, u16 0, u32 JPEG length, the JPEG (R, G, B),
//                then for alpha mode 2 the zlib stream of the w x h alpha
//                bytes up to the end of the body;
//     method 11: u16 width, u16 height, u8 DXT kind (1 or 5), 3 bytes 0, the
//                blocks as libsquish writes them (8 or 16 bytes per 4 x 4).
// Lossy and GPU-ready compression apply to texture tiles only: a buffer that
// is not n x n 32-bit pixels with n even (an elevation tile has an odd side,
// n = tile size + 1), or any tile of an elevation or feature data set handed
// to the codec (SetDataSet), is stored with method 9 instead, so elevation
// and features asked for type 10 or 11 come back exactly. A payload of exactly 4 bytes (the pixel of
// a uniform texture tile) is taken raw under every type.
//
// Tile file (see ReadTileFile): for type 9 with a version above 4 a 4-byte
// lead word (the decoded size; equal to the payload length when the payload
// is raw), then the payload. A payload as long as its lead word is taken raw
// unless it is a well-formed codec payload (magic, body size and CRC hold)
// announcing that decoded size. Only for a feature data set is a payload
// whose bytes 4 to 7 spell "OVT1" after a lead word equal to the rest's
// length a feature tile (that lead word, then the feature payload, handed
// over as it is). Sample order in files is little-endian words:
// SwapTileNL (memory to file) and SwapTileLN (file to memory) reorder 16- and
// 32-bit samples on a big-endian host and leave the bytes as they are here.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/orbicon/EngineTypes.h"

enum : int {
  kCompressionRaw = 0,
  kCompressionLossless = 9,
  kCompressionLossy = 10,
  kCompressionGpu = 11,
};

// Codec status codes (GetStatus; 0 is fine).
enum : int {
  kCodecOk = 0,
  kCodecBadArgument = 1,
  kCodecTooSmall = 2,    // the target buffer cannot hold the result
  kCodecCorrupt = 3,     // a payload that does not decode
  kCodecIoError = 4,     // a file that cannot be opened, read or written
  kCodecLibraryError = 5,
};

// The output sink of the codec's tile writes (the cache generator writes the
// tiles of a block through it). Write answers false when the bytes were not
// taken.
class DataWriter {
 public:
  virtual ~DataWriter() = default;
  virtual bool Write(const char16_t* name, const void* buffer, int size) = 0;
};

// The owner of tile nodes: a data set's node table. Its current stamp grows
// whenever the data set is refreshed, so a node whose stamp differs from it
// is out of date.
class TileOwner {
 public:
  virtual ~TileOwner() = default;
  uint32_t GetCurrentStamp() const { return currentStamp_; }
  void AdvanceStamp() { ++currentStamp_; }
  // The owner's per-node loading state (node kind 1).
  virtual void SetNodeQueued(Tile* node, bool queued) = 0;
  virtual void SetNodeLoaded(Tile* node, bool loaded) = 0;

 private:
  uint32_t currentStamp_ = 1;
};

// An engine tile node: the address, the data set, the owner and the node's
// own loading state (node kind 0).
class Tile {
 public:
  Tile(vozDataSet* dataSet, TileOwner* owner, int face, int level, int row, int col);
  virtual ~Tile();

  vozDataSet* GetDataSet() const { return dataSet_; }
  int GetDataType() const;
  TileOwner* GetOwner() const { return owner_; }
  uint32_t GetStamp() const { return stamp_; }
  void SetStamp(uint32_t stamp) { stamp_ = stamp; }
  // The node's stamp equals its owner's current stamp.
  bool IsCurrent() const { return owner_ && stamp_ == owner_->GetCurrentStamp(); }
  int GetFace() const { return face_; }
  int GetLevel() const { return level_; }
  int GetRow() const { return row_; }
  int GetCol() const { return col_; }

  bool IsQueued() const { return queued_; }
  bool IsLoaded() const { return loaded_; }
  void SetQueued(bool q) { queued_ = q; }
  void SetLoaded(bool l) { loaded_ = l; }

  // The tile's samples as the tile-loading callback handed them over.
  const std::vector<uint8_t>& GetData() const { return data_; }
  void SetData(const void* data, int size);
  // A number that changes whenever SetData gives the node new samples (unique
  // across nodes), so that the drawing knows when its GPU copy is stale.
  uint64_t GetContentSerial() const { return serial_; }
  void ClearData() { data_.clear(); data_.shrink_to_fit(); }
  bool HasData() const { return hasData_; }
  bool IsUniform() const { return uniform_; }
  bool IsRefreshable() const { return refreshable_; }
  void SetFlags(bool hasData, bool uniform, bool refreshable) {
    hasData_ = hasData;
    uniform_ = uniform;
    refreshable_ = refreshable;
  }
  uint64_t GetLastUse() const { return lastUse_; }
  void SetLastUse(uint64_t tick) { lastUse_ = tick; }

  // File order <-> memory order of a decoded tile buffer of the data set
  // (sample width from its data type and format). Both are identity on a
  // little-endian host; the size must be a whole number of samples.
  static void SwapTileNL(void* buffer, int size, vozDataSet* dataSet);
  static void SwapTileLN(void* buffer, int size, vozDataSet* dataSet);
  // The sample width the data set's tiles use: 4, or 2 for 16-bit elevation
  // and 5-5-5-1 textures, 1 for feature tiles (no reordering).
  static int SampleWidth(vozDataSet* dataSet);
  // Whether the data set's tiles are feature tiles (data types 2 to 5).
  static bool HoldsFeatures(vozDataSet* dataSet);

 private:
  vozDataSet* dataSet_;
  TileOwner* owner_;
  int face_, level_, row_, col_;
  uint32_t stamp_ = 0;
  bool queued_ = false;
  bool loaded_ = false;
  bool hasData_ = false;
  bool uniform_ = false;
  bool refreshable_ = false;
  uint64_t lastUse_ = 0;
  uint64_t serial_ = 0;
  std::vector<uint8_t> data_;
};

class DataLibrary {
 public:
  DataLibrary();
  virtual ~DataLibrary();
  DataLibrary(const DataLibrary&) = delete;
  DataLibrary& operator=(const DataLibrary&) = delete;

  // Virtual operations, in slot order after the destructor.
  virtual int GetStatus() const;                    // 1
  virtual void ResetStatus();                       // 2
  virtual void Reset();                             // 3: forget per-data-set state
  virtual void SetDataSet(vozDataSet* dataSet);     // 4: hand over a data set
  virtual void DataSetChanged(vozDataSet* dataSet); // 5: a data set's tables changed
  // 6: read a tile file and decode it. On entry *data may point to a buffer
  // of *size bytes; when it is null or too small the tile is decoded into the
  // codec's own buffer (valid until the next read on this codec, freed with
  // it) and *data points there. *size becomes the decoded size. For type 9
  // with a version above 4 the lead word is skipped. False with a non-zero
  // status for a missing, short or damaged file.
  virtual bool ReadTileFile(const char16_t* path, void** data, int* size, int compressionType, bool background);
  // 7: encode a tile and write it as a tile file (lead word as above),
  // through the data writer when one is set, else to a temporary file renamed
  // over the path. The buffer is taken in file order.
  virtual bool WriteTileFile(const char16_t* path, const void* buffer, int size, int compressionType, bool flag);
  // 8: a layer's texture table grew (the engine codec's sixth operation;
  // slot 6 of this stand-in is the tile read, so it comes here). Counted.
  virtual void TextureTableGrew(vozDataSet* dataSet);
  int GetTextureTableGrowths() const { return textureTableGrowths_; }

  // Encodes src (*size bytes in) into dst (capacity bytes); *size becomes
  // the encoded size. False (status set) when dst is too small.
  bool CompressTile(const void* src, void* dst, int* size, int capacity, int compressionType);
  // Decodes src (*size bytes in) into dst (capacity bytes); *size becomes the
  // decoded size. Type 0 copies.
  bool UncompressTile(const void* src, void* dst, int* size, int capacity, int compressionType);
  // Largest encoded size of a tile of rawSize bytes.
  static int MaxCompressedSize(int rawSize);
  // The decoded size a payload announces (-1 when it is not well formed).
  static int DecodedSizeOf(const void* payload, int size);
  // DXT blocks inside a type-11 payload, for a GPU upload (false when the
  // payload holds no blocks).
  static bool GetGpuBlocks(const void* payload, int size, int* dxtKind, int* width, int* height,
                           const uint8_t** blocks, int* blockBytes);

  void PutCompressionQuality(int quality) { quality_ = quality < 1 ? 1 : (quality > 100 ? 100 : quality); }
  int GetCompressionQuality() const { return quality_; }
  void PutVersion(int version) { version_ = version; }
  int GetVersion() const { return version_; }
  void PutUncompressTo5551(bool on) { to5551_ = on; }
  bool GetUncompressTo5551() const { return to5551_; }
  void SetDataWriter(DataWriter* writer) { writer_ = writer; }
  DataWriter* GetDataWriter() const { return writer_; }
  vozDataSet* GetDataSet() const { return dataSet_; }

  // Creates (or truncates) the file at path and leaves it empty: the mark of
  // an empty feature tile. Through the data writer when one is set.
  bool OpenOutputFile(const char16_t* path);
  // Writes bytes as they are (temporary file, then rename; every write
  // checked), or hands them to the data writer.
  bool WriteOutputFile(const char16_t* path, const void* bytes, int size);

  // RGBA pixels to 16-bit 5-5-5-1 words, in place (the size halves).
  static void ConvertTo5551(void* pixels, int pixelCount);

 private:
  bool Fail(int status);
  int status_ = kCodecOk;
  int quality_ = 75;
  int version_ = 0;
  bool to5551_ = false;
  std::atomic<int> textureTableGrowths_{0};
  DataWriter* writer_ = nullptr;
  vozDataSet* dataSet_ = nullptr;
  std::vector<uint8_t> decoded_;
  std::vector<uint8_t> fileBytes_;
};

namespace orbicon {
// UTF-16 path to the UTF-8 path the operating system takes ('\' becomes '/').
std::string PathToUtf8(const char16_t* path);
// Reads a whole file (false when missing or unreadable); at most maxBytes.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes = size_t(1) << 30);
// Writes a file through a temporary file in the same folder and a rename.
bool WriteFileAtomically(const std::string& path, const void* bytes, size_t size);
// The tile path "%s/T%d/L%02d/R%08x/C%08x".
std::u16string TilePath(const char16_t* dataPath, int face, int level, int row, int col);
// Makes the face, level and row folders of a tile path.
bool MakeTileFolders(const char16_t* dataPath, int face, int level, int row);
}  // namespace orbicon
