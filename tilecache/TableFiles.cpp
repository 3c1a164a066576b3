/*
 * Reads and writes the files of a table folder: symbol trees, texture entries, layer settings and
 * labels. The Put and Get helpers define the integer layout, lowest byte first, and most writers
 * collect a file in memory before passing it to WriteWholeFile. WriteSymbolReply and
 * WriteTextureReply cut a service reply into such files, matching its records to the requested
 * numbers purely by order. The compression buffer, guarded by its lock, is the only state kept
 * between calls.
 */
#include "tilecache/TableFiles.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/com/ClassRegistry.h"
#include "platform/com/SafeArray.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/ByteCompressor.h"
#include "platform/objectmodel/ZipArchive.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/BString.h"
#include "platform/windows/Files.h"

namespace tables {
namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutF64(std::vector<uint8_t>& out, double v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + 8);
}
// Each byte is widened to unsigned before the shift, so a high byte of 0x80 or more cannot
// overflow a signed int. Bytes 01 02 00 00 give 513.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The process-wide compression buffer of the symbol files (callers never
// run two table saves at once; the lock only keeps a mistake harmless).
std::mutex g_bufferLock;
// Grows to the largest bound seen and is not shrunk; its contents mean something only while
// g_bufferLock is held.
std::vector<uint8_t> g_compressionBuffer;

// Windows-1252's characters of 0x80 to 0x9F (0 where the code page has none).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

String FolderOf(const String& dataPath) { return dataPath + u"\\Tables"; }

// The number always takes eight lower-case hex digits: prefix "s" and number 26 give s0000001a.
String EntryPath(const String& folder, const char* prefix, uint32_t number, const char* suffix) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%08x%s", prefix, number, suffix);
  return folder + u"\\" + String(name);
}

bool FileOpens(const String& path) {
  FILE* f = _wfopen(path.c_str(), u"rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// An empty file succeeds with an empty vector. After a false result the vector may hold a partial
// read, so callers must not use it.
bool ReadWholeFile(const String& path, std::vector<uint8_t>* bytes, size_t limit) {
  FILE* f = _wfopen(path.c_str(), u"rb");
  if (f == nullptr) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long length = ok ? std::ftell(f) : -1;
  // The limit is tested before the resize, so an oversized file costs no memory.
  ok = ok && length >= 0 && size_t(length) <= limit && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    bytes->resize(size_t(length));
    ok = length == 0 || std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size();
  }
  std::fclose(f);
  return ok;
}

bool WriteWholeFile(const String& path, const uint8_t* bytes, size_t size) {
  FILE* f = _wfopen(path.c_str(), u"wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || std::fwrite(bytes, 1, size, f) == size;
  // fclose comes first in the expression so that the file is closed even after a failed write; its
  // own result counts because buffered bytes may reach the disk only here.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// Writes a 16-byte header of four words (1, compressed flag, raw length, stored length) and then
// the body. Without a compressor, or when it fails, the raw bytes are stored instead. 1000 bytes
// compressed to 300 give the words 1, 1, 1000, 300 and a file of 316 bytes.
bool WriteSymbolFile(const String& path, const uint8_t* raw, uint32_t rawLength, IByteCompressor* compressor) {
  FILE* f = _wfopen(path.c_str(), u"wb");
  if (f == nullptr) return false;
  std::vector<uint8_t> header;
  bool ok = false;
  // Held to the end of the function, since the body written below may lie in the shared buffer.
  std::lock_guard<std::mutex> lock(g_bufferLock);
  LONG bound = 0;
  LONG stored = 0;
  bool compressed = compressor != nullptr && rawLength <= 0x7FFFFFFFu &&
                    SUCCEEDED(compressor->CompressBound(LONG(rawLength), &bound));
  if (compressed) {
    if (g_compressionBuffer.size() < size_t(bound) + 128) g_compressionBuffer.resize(size_t(bound) + 128);
    // Goes in as the room available and comes back as the compressed length.
    stored = LONG(g_compressionBuffer.size());
    compressed = SUCCEEDED(compressor->Compress(LONG(rawLength), raw, g_compressionBuffer.data(), &stored));
  }
  PutU32(header, 1);
  PutU32(header, compressed ? 1 : 0);
  PutU32(header, rawLength);
  PutU32(header, compressed ? uint32_t(stored) : rawLength);
  ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  const uint8_t* body = compressed ? g_compressionBuffer.data() : raw;
  const size_t bodyLength = compressed ? size_t(stored) : rawLength;
  if (ok && bodyLength > 0) ok = std::fwrite(body, 1, bodyLength, f) == bodyLength;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// Reverses WriteSymbolFile and leaves raw empty on failure. The first header word is not examined.
bool ParseSymbolFile(const uint8_t* data, size_t size, IByteCompressor* compressor, std::vector<uint8_t>* raw) {
  raw->clear();
  if (data == nullptr || size < 16) return false;
  const uint32_t compressed = GetU32(data + 4);
  const uint32_t rawLength = GetU32(data + 8);
  const uint32_t stored = GetU32(data + 12);
  // The stored length must account for every byte after the header, and the raw length is capped
  // before it sizes an allocation below.
  if (uint64_t(stored) != uint64_t(size) - 16 || rawLength > kMaxSymbolTreeBytes) return false;
  const uint8_t* body = data + 16;
  if (compressed == 0) {
    if (stored != rawLength) return false;
    raw->assign(body, body + stored);
    return true;
  }
  if (compressor == nullptr || stored > 0x7FFFFFFFu) return false;
  raw->resize(rawLength);
  LONG out = LONG(rawLength);
  // A decompressed length other than the announced one counts as failure, so success means raw is
  // filled completely.
  if (FAILED(compressor->Decompress(LONG(stored), body, raw->data(), &out)) || uint32_t(out) != rawLength) {
    raw->clear();
    return false;
  }
  return true;
}

// Seven bytes: two 16-bit values, low byte first, then three single bytes. A first value of -2 is
// stored as FE FF and read back through uint16_t to -2.
bool WriteLayerSettingsFile(const String& path, const LayerSettings& s) {
  uint8_t b[7] = {uint8_t(s.first), uint8_t(uint16_t(s.first) >> 8), uint8_t(s.second), uint8_t(uint16_t(s.second) >> 8),
                  s.bytes[0], s.bytes[1], s.bytes[2]};
  return WriteWholeFile(path, b, sizeof b);
}

// Bytes after the seventh are ignored; s is untouched on failure.
bool ReadLayerSettingsFile(const String& path, LayerSettings* s) {
  std::vector<uint8_t> b;
  if (!ReadWholeFile(path, &b, 1 << 16) || b.size() < 7) return false;
  s->first = int16_t(uint16_t(b[0] | b[1] << 8));
  s->second = int16_t(uint16_t(b[2] | b[3] << 8));
  std::memcpy(s->bytes, b.data() + 4, 3);
  return true;
}

// Yields exactly one byte per UTF-16 unit, so a surrogate pair becomes two question marks. U+2013
// stands at index 22 of the table and becomes 0x96.
std::string ToWindows1252(const String& text) {
  std::string out;
  out.reserve(size_t(text.Length()));
  for (char16_t u : text.View()) {
    char c = '?';
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
      c = char(uint8_t(u));
    } else {
      for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] != 0 && kCp1252High[i] == u) c = char(uint8_t(0x80 + i));
    }
    out.push_back(c);
  }
  return out;
}

// After the setting and the count, each label takes 51 fixed bytes plus its three texts. One label
// with texts of 5, 0 and 0 characters makes a file of 6 + 51 + 5 = 62 bytes.
bool WriteLabelsFile(const String& path, uint16_t labelSetting, const std::vector<vozLabel*>& labels) {
  std::vector<uint8_t> out;
  PutU16(out, labelSetting);
  uint32_t count = 0;
  // Null entries are skipped below, so they must not be counted here either, or a reader would
  // expect too many records.
  for (vozLabel* l : labels) count += l != nullptr;
  PutU32(out, count);
  for (vozLabel* l : labels) {
    if (l == nullptr) continue;
    PutF64(out, l->angle);
    PutF64(out, l->minScale);
    PutF64(out, l->maxScale);
    for (const String* text : {&l->name, &l->expression, &l->whereClause}) {
      // Converted before its length is written, because the length counts the stored bytes.
      const std::string bytes = ToWindows1252(*text);
      PutU32(out, uint32_t(bytes.size()));
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    PutU32(out, uint32_t(l->symbolIndex));
    out.insert(out.end(), l->placement, l->placement + 9);
    PutU16(out, uint16_t(l->conflictDetection));
  }
  return WriteWholeFile(path, out.data(), out.size());
}

// Each record is a 4-byte length followed by its bytes, in the order of numbers. For numbers 5 and
// 9 with lengths 3 and 0, s00000005 is written and the result is 1. A truncated record ends the
// work, keeping the files already written and skipping the labels.
int WriteSymbolReply(const uint8_t* data, size_t size, const std::vector<uint32_t>& numbers, const String& folder) {
  if (data == nullptr) return 0;
  size_t at = 0;
  int written = 0;
  for (uint32_t number : numbers) {
    // at never exceeds size, so these subtractions cannot wrap; adding length to at instead could.
    if (size - at < 4) return written;
    const int32_t length = int32_t(GetU32(data + at));
    if (length < 0 || size_t(length) > size - at - 4) return written;
    at += 4;
    // An empty record delivers nothing (its number stays missing).
    if (length > 0 && WriteWholeFile(EntryPath(folder, "s", number), data + at, size_t(length))) ++written;
    at += size_t(length);
  }
  // Labels follow only when more than 8 bytes remain and the first word is 0; the second word is
  // skipped unread.
  if (size - at > 8 && GetU32(data + at) == 0) {
    at += 8;
    WriteWholeFile(folder + u"\\labels.dat", data + at, size - at);
  }
  return written;
}

// Walks the records as WriteSymbolReply does, but picks the file by the first bytes: an archive is
// unpacked into folder, a "DDT " record gets the suffix .ddt, and anything else is stored under
// the bare entry name. The delivered list holds positions in numbers, not the numbers themselves.
TextureReply WriteTextureReply(const uint8_t* data, size_t size, const std::vector<uint32_t>& numbers,
                               const String& folder) {
  TextureReply reply;
  if (data == nullptr) return reply;
  size_t at = 0;
  bool complete = true;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (size - at < 4) {
      complete = false;
      break;
    }
    const uint32_t length = GetU32(data + at);
    if (length > size - at - 4) {
      complete = false;
      break;
    }
    at += 4;
    const uint8_t* record = data + at;
    // Advanced before the record is handled, so a failed write or extraction does not disturb the
    // records after it.
    at += length;
    if (length == 0) continue;
    const String entry = EntryPath(folder, "i", numbers[i]);
    bool delivered = false;
    if (length > 4 && record[0] == 'P' && record[1] == 'K') {
      const String archive = entry + u".ddt.zip";
      if (WriteWholeFile(archive, record, length)) {
        IZipArchive* zip = nullptr;
        PlinCreateInstance(CLSID_ZipArchive, nullptr, 0x17, IZipArchive::kIID, reinterpret_cast<void**>(&zip));
        if (zip != nullptr) {
          BString archivePath(SlashForm(archive)), folderPath(SlashForm(folder));
          if (SUCCEEDED(zip->Open(archivePath))) {
            delivered = SUCCEEDED(zip->ExtractAll(folderPath));
            // Closed and released before the deletion below, as Windows may refuse to delete a
            // file that is still open.
            zip->Close();
          }
          zip->Release();
        }
        // A refused archive stays, as a failed extraction leaves it.
        if (delivered) DeleteFileW(archive.c_str());
      }
    } else if (length > 4 && std::memcmp(record, "DDT ", 4) == 0) {
      delivered = WriteWholeFile(entry + u".ddt", record, length);
    } else {
      delivered = WriteWholeFile(entry, record, length);
    }
    if (delivered) reply.delivered.push_back(int(i));
  }
  // A trailer is accepted only after every record was whole and with exactly 7 bytes left; it has
  // the layout of the layer settings file.
  if (complete && size - at == 7) {
    const uint8_t* t = data + at;
    reply.hasTrailer = true;
    reply.trailer.first = int16_t(uint16_t(t[0] | t[1] << 8));
    reply.trailer.second = int16_t(uint16_t(t[2] | t[3] << 8));
    std::memcpy(reply.trailer.bytes, t + 4, 3);
  }
  return reply;
}

}  // namespace tables

namespace tables {
String SlashForm(const String& path) {
  std::u16string text(path.View());
  for (char16_t& c : text)
    if (c == u'\\') c = u'/';
  return String(text);
}
}  // namespace tables

namespace tables {
// Five header words, the pixels, then the key, 24 bytes more than the pixels: a 2 x 2 texture with
// 16 bytes of pixels makes 40. TextureEntryMatches reads the header back by these offsets.
bool WriteTextureEntry(const String& path, uint32_t width, uint32_t height, uint32_t channels, int32_t type,
                       const uint8_t* pixels, uint32_t byteCount, uint32_t key) {
  std::vector<uint8_t> out;
  out.reserve(size_t(byteCount) + 24);
  PutU32(out, width);
  PutU32(out, height);
  PutU32(out, channels);
  PutU32(out, uint32_t(type));
  PutU32(out, byteCount);
  if (byteCount > 0) out.insert(out.end(), pixels, pixels + byteCount);
  PutU32(out, key);
  return WriteWholeFile(path, out.data(), out.size());
}
}  // namespace tables

namespace tables {
// Weighting each byte by its position makes order count: 3, 5 gives 3 + 10 = 13, while 5, 3 gives
// 11. The sum wraps at 32 bits, and 0 is replaced by 1, so the result is never 0; null or empty
// input also gives 1.
uint32_t TextureChecksum(uint32_t count, const uint8_t* bytes) {
  uint32_t sum = 0;
  for (uint32_t i = 0; bytes != nullptr && i < count; ++i) sum += uint32_t(bytes[i]) * (i + 1);
  return sum == 0 ? 1 : sum;
}

// A bare entry, if it opens, decides alone by its five header words; the file with the suffix is
// consulted only when there is none, and is compared by size and key.
bool TextureEntryMatches(const String& folder, uint32_t number, const String& suffix, uint32_t width,
                         uint32_t height, uint32_t channels, int32_t type, uint32_t byteCount, uint32_t key) {
  const String entry = EntryPath(folder, "i", number);
  uint8_t header[140];
  if (FILE* f = _wfopen(entry.c_str(), u"rb")) {
    const size_t got = std::fread(header, 1, 20, f);
    std::fclose(f);
    return got == 20 && GetU32(header) == width && GetU32(header + 4) == height && GetU32(header + 8) == channels &&
           int32_t(GetU32(header + 12)) == type && GetU32(header + 16) == byteCount;
  }
  FILE* f = _wfopen((entry + suffix).c_str(), u"rb");
  if (f == nullptr) return false;
  const size_t got = std::fread(header, 1, sizeof header, f);
  std::fclose(f);
  // The texture file: the 4-byte magic, then the header with the height at
  // 8, the width at 12 and the key at 32.
  return got == sizeof header && GetU32(header + 12) == height && GetU32(header + 16) == width &&
         GetU32(header + 36) == key;
}
}  // namespace tables

namespace tables {
// Accepts only a plain byte array; other variant types give an empty vector. Both bounds are
// inclusive, so 0 to 9 means 10 bytes, and the starting values 0 and -1 describe an empty array.
std::vector<uint8_t> ByteArrayBytes(const tagVARIANT& value) {
  std::vector<uint8_t> bytes;
  if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr) return bytes;
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(value.parray, 1, &lower);
  SafeArrayGetUBound(value.parray, 1, &upper);
  void* p = nullptr;
  if (upper >= lower && SUCCEEDED(SafeArrayAccessData(value.parray, &p)) && p != nullptr) {
    // Copied while access is held, as the pointer is good only until SafeArrayUnaccessData. The
    // length is computed in 64 bits because the bounds may span more than a LONG.
    bytes.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + (int64_t(upper) - lower + 1));
    SafeArrayUnaccessData(value.parray);
  }
  return bytes;
}
}  // namespace tables
