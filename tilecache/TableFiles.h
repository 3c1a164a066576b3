#pragma once
// The files of a data set's "Tables" folder, as laid out byte for byte (all
// numbers little-endian):
//  - "s%08x.dat": u32 1, u32 compressed flag, u32 raw length, u32 stored
//    length N, then N bytes of the saved drawing tree (a zlib stream through
//    the object model's byte compressor when the flag is above 0);
//  - "i%08x.dat": a raw texture entry (textures/RawTextureFile.h);
//  - "l%08x.dat": the layer's drawing settings, 7 bytes (i16, i16, u8 x 3);
//  - "labels.dat": u16 label setting, u32 count, then per record three f64,
//    three texts (u32 L, L bytes of the text in Windows-1252: one byte per
//    UTF-16 unit, '?' for a unit the code page lacks), u32, 9 bytes, u16.
// And the walkers of a tile service's replies, which write the delivered
// records into the folder and nowhere else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/plinthos/String.h"

struct IByteCompressor;
struct vozLabel;

namespace tables {

// The folder: data path + "\" + "Tables".
String FolderOf(const String& dataPath);
// folder + "\" + prefix + eight lower-case hex digits + suffix (".dat").
String EntryPath(const String& folder, const char* prefix, uint32_t number, const char* suffix = ".dat");
bool FileOpens(const String& path);
// The whole file; false when it does not open or is larger than limit.
bool ReadWholeFile(const String& path, std::vector<uint8_t>* bytes, size_t limit = size_t(1) << 31);
bool WriteWholeFile(const String& path, const uint8_t* bytes, size_t size);

// ---- "s%08x.dat" ----
// The largest saved tree a symbol file may hold (raw length).
constexpr uint32_t kMaxSymbolTreeBytes = 64u << 20;
// Writes the file; compressed when a compressor is given and it succeeds
// (the process-wide compression buffer grows to bound + 128 bytes).
bool WriteSymbolFile(const String& path, const uint8_t* raw, uint32_t rawLength, IByteCompressor* compressor);
// The saved tree of a symbol file's bytes. False (nothing usable) unless the
// stored length is the file length - 16, the raw length is at most
// kMaxSymbolTreeBytes and, compressed, inflates to exactly the raw length;
// uncompressed, the two lengths must agree.
bool ParseSymbolFile(const uint8_t* data, size_t size, IByteCompressor* compressor, std::vector<uint8_t>* raw);

// ---- "l%08x.dat" ----
struct LayerSettings {
  int16_t first = 0;
  int16_t second = 0;
  uint8_t bytes[3] = {};
};
bool WriteLayerSettingsFile(const String& path, const LayerSettings& settings);
// False for a file shorter than 7 bytes.
bool ReadLayerSettingsFile(const String& path, LayerSettings* settings);

// ---- "labels.dat" ----
std::string ToWindows1252(const String& text);
bool WriteLabelsFile(const String& path, uint16_t labelSetting, const std::vector<vozLabel*>& labels);

// ---- tile service replies ----
// A symbol reply: for numbers[i] in order, an i32 length L and L bytes
// written to "s%08x.dat" (L = 0 writes nothing); after the last listed record, when more than 8
// bytes remain and the next u32 is 0, that word and the one after it are
// skipped and the rest is "labels.dat". A record that does not fit (negative
// or past the end) ends the walk. Answers the count of records written.
int WriteSymbolReply(const uint8_t* data, size_t size, const std::vector<uint32_t>& numbers, const String& folder);

struct TextureReply {
  std::vector<int> delivered;  // positions in the list, ascending
  bool hasTrailer = false;
  LayerSettings trailer;
};
// A texture reply: for numbers[i] in order, a u32 size and that many bytes:
// 0 not delivered; 1-4 bytes "i%08x.dat"; "PK" (5 or more) an archive
// "i%08x.dat.ddt.zip" extracted into the folder and deleted (an archive the
// zip object refuses counts as not delivered and stays); "DDT "
// "i%08x.dat.ddt"; any other the raw "i%08x.dat". A record that does not fit
// ends the walk. The 7-byte trailer only when exactly 7 bytes remain after
// the last listed record.
TextureReply WriteTextureReply(const uint8_t* data, size_t size, const std::vector<uint32_t>& numbers,
                               const String& folder);

}  // namespace tables

namespace tables {
// The path with every '\' turned into '/' (for callers that hand it to the
// C library directly).
String SlashForm(const String& path);
}  // namespace tables

namespace tables {
// Writes a raw texture entry ("i%08x.dat"); false when it cannot be written
// whole.
bool WriteTextureEntry(const String& path, uint32_t width, uint32_t height, uint32_t channels, int32_t type,
                       const uint8_t* pixels, uint32_t byteCount, uint32_t key);
}  // namespace tables

namespace tables {
// The checksum that keys a texture: sum of b[i] x (i + 1) in 32 bits; 1 for
// an empty block or a sum of 0.
uint32_t TextureChecksum(uint32_t count, const uint8_t* bytes);
// Whether the files of texture entry number in folder describe this texture:
// the raw entry's width, height, channels, type and byte count, or, when
// only its texture file (entry + suffix) is there, that file's width,
// height and key.
bool TextureEntryMatches(const String& folder, uint32_t number, const String& suffix, uint32_t width,
                         uint32_t height, uint32_t channels, int32_t type, uint32_t byteCount, uint32_t key);
}  // namespace tables

struct tagVARIANT;
namespace tables {
// The bytes of a VT_ARRAY | VT_UI1 value (empty for any other value).
std::vector<uint8_t> ByteArrayBytes(const tagVARIANT& value);
}  // namespace tables
