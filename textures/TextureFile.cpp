/*
 * Builds texture file headers and reads files made of a magic, an extended header and mip levels
 * stored smallest first. Header offsets count from after the 4-byte magic, and a field moved in
 * FillExtendedHeader has to move in ReadExtendedFile too. Reading goes from the magic to the
 * format to the level sizes, and the table is allocated only once their sum is known to fit the
 * bytes the file holds.
 */
#include "textures/TextureFile.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "textures/TextureLevelTable.h"

namespace texfile {

namespace {

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Counts 4 x 4 blocks, rounding partial ones up: 5 x 4 takes 2 blocks and 1 x 1 still takes a
// whole one.
int64_t Blocks(int width, int height) {
  return ((static_cast<int64_t>(width) + 3) / 4) * ((static_cast<int64_t>(height) + 3) / 4);
}

int Half(int side) { return side > 1 ? side / 2 : 1; }

}  // namespace

uint32_t FourCCOfFormat(uint32_t internalFormat) {
  switch (internalFormat) {
    case kDxt1Rgb:
    case kDxt1Rgba:
      return FourCC("DXT1");
    case kDxt3:
      return FourCC("DXT3");
    case kDxt5:
      return FourCC("DXT5");
    case kRgba8:
      return FourCC("RGBA");
    case kRgb5A1:
      return FourCC("5551");
    default:
      return 0;
  }
}

// FormatOfFourCC needs this field to tell the two DXT1 formats apart, as both are stored under the
// same code.
int ChannelFieldOfFormat(uint32_t internalFormat) { return internalFormat == kDxt1Rgb ? 3 : 4; }

bool FormatOfFourCC(uint32_t fourcc, uint32_t magic, int channelField, uint32_t* internalFormat, int* channels) {
  uint32_t format = 0;
  int count = 4;
  if (fourcc == FourCC("DXT1")) {
    // DXT1 has alpha only in a file with the kMagicDdt magic and a channel field of 4; otherwise
    // it is read as RGB with 3 channels.
    const bool alpha = magic == kMagicDdt && channelField == 4;
    format = alpha ? kDxt1Rgba : kDxt1Rgb;
    count = alpha ? 4 : 3;
  } else if (fourcc == FourCC("DXT3")) {
    format = kDxt3;
  } else if (fourcc == FourCC("DXT5")) {
    format = kDxt5;
  } else if (fourcc == FourCC("RGBA")) {
    format = kRgba8;
  } else if (fourcc == FourCC("5551")) {
    format = kRgb5A1;
  } else {
    return false;
  }
  if (internalFormat) *internalFormat = format;
  if (channels) *channels = count;
  return true;
}

// Bytes of one level, or -1 for an empty side or an unknown code. Computed in 64 bits, since the
// product of two large sides can exceed an int.
int64_t LevelBytes(uint32_t fourcc, int width, int height) {
  if (width <= 0 || height <= 0) return -1;
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (fourcc == FourCC("RGBA")) return pixels * 4;
  if (fourcc == FourCC("5551")) return pixels * 2;
  if (fourcc == FourCC("DXT1")) return Blocks(width, height) * 8;
  if (fourcc == FourCC("DXT3") || fourcc == FourCC("DXT5")) return Blocks(width, height) * 16;
  return -1;
}

// Fills the size field of the headers only; ReadExtendedFile does not read that field and sizes
// the levels with LevelBytes.
uint32_t LinearSize(uint32_t fourcc, int width, int height) {
  const int64_t bytes = Blocks(width, height) * (fourcc == FourCC("DXT1") ? 8 : 16);
  return static_cast<uint32_t>(bytes);
}

void FillExtendedHeader(uint8_t* header, int width, int height, uint32_t fourcc, int channelField,
                        int lastLevel, uint32_t key) {
  std::memset(header, 0, kExtendedHeaderBytes);
  Put32(header + 8, static_cast<uint32_t>(height));
  Put32(header + 12, static_cast<uint32_t>(width));
  Put32(header + 16, LinearSize(fourcc, width, height));
  Put32(header + 20, static_cast<uint32_t>(channelField));
  // This is the index of the last level, one less than the count FillStandardHeader stores at the
  // same offset.
  Put32(header + 24, static_cast<uint32_t>(lastLevel));
  Put32(header + 32, key);
  Put32(header + 88, fourcc);
}

void FillStandardHeader(uint8_t* header, int width, int height, uint32_t fourcc, int mipCount) {
  std::memset(header, 0, kStandardHeaderBytes);
  Put32(header + 0, 124);
  Put32(header + 4, 0x000A1007);
  Put32(header + 8, static_cast<uint32_t>(height));
  Put32(header + 12, static_cast<uint32_t>(width));
  Put32(header + 16, LinearSize(fourcc, width, height));
  Put32(header + 24, static_cast<uint32_t>(mipCount));
  Put32(header + 72, 32);
  Put32(header + 76, 4);
  // The code sits at 80 here, but at 88 in the extended header.
  Put32(header + 80, fourcc);
  Put32(header + 104, 0x00401008);
}

// Packs in place, 4 bytes per pixel down to 2, leaving the second half of the buffer stale. Red,
// green, blue and alpha 255, 128, 0, 200 become 31, 16, 0 and 1, which gives 0xFC01, stored low
// byte first.
void PackRgba5551(uint8_t* pixels, int64_t pixelCount) {
  for (int64_t i = 0; i < pixelCount; ++i) {
    const uint8_t* p = pixels + i * 4;
    const auto five = [](uint8_t c) { return static_cast<uint32_t>(std::floor(c * 31.0 / 255.0 + 0.5)); };
    // The value is complete before anything is stored, because the first pixel's result overwrites
    // its own red and green bytes.
    const uint32_t value = five(p[0]) << 11 | five(p[1]) << 6 | five(p[2]) << 1 | (p[3] >> 7);
    // Each 16-bit value lands at or before the pixel it came from.
    pixels[i * 2] = static_cast<uint8_t>(value);
    pixels[i * 2 + 1] = static_cast<uint8_t>(value >> 8);
  }
}

// Reads the levels from skip to the last into one block, and sets table and info only when it
// returns kRead. The file must be positioned at the magic. A maxSide outside 1 to 16383 means the
// built-in limit of 16384.
ReadResult ReadExtendedFile(FILE* file, int skip, int maxSide, TextureLevelTable** table, FileLevels* info) {
  *table = nullptr;
  uint8_t magicBytes[4];
  if (std::fread(magicBytes, 1, 4, file) != 4) return ReadResult::kWrongMagic;
  const uint32_t magic = Get32(magicBytes);
  if (magic != kMagicDdt && magic != kMagicDds) return ReadResult::kWrongMagic;
  uint8_t header[kExtendedHeaderBytes];
  if (std::fread(header, 1, sizeof header, file) != sizeof header) return ReadResult::kBadFile;
  uint32_t format = 0;
  int channels = 0;
  const uint32_t fourcc = Get32(header + 88);
  if (!FormatOfFourCC(fourcc, magic, static_cast<int>(Get32(header + 20)), &format, &channels))
    return ReadResult::kUnknownFourCC;
  const uint32_t height = Get32(header + 8);
  const uint32_t width = Get32(header + 12);
  const uint32_t storedLast = Get32(header + 24);
  // The limit also keeps the 32-bit offsets below valid: 16384 x 16384 RGBA is 1073741824 bytes,
  // and a whole chain about 4/3 of that, still under 2147483647.
  const uint32_t limit = maxSide > 0 && maxSide < 16384 ? static_cast<uint32_t>(maxSide) : 16384u;
  if (width == 0 || height == 0 || width > limit || height > limit) return ReadResult::kBadFile;
  if (storedLast > kMaxLevels - 1) return ReadResult::kBadFile;

  // The bytes that follow the header bound what the levels may claim.
  const long start = std::ftell(file);
  if (start < 0 || std::fseek(file, 0, SEEK_END) != 0) return ReadResult::kBadFile;
  const long end = std::ftell(file);
  if (end < start || std::fseek(file, start, SEEK_SET) != 0) return ReadResult::kBadFile;
  const int64_t available = static_cast<int64_t>(end) - start;

  int widths[kMaxLevels], heights[kMaxLevels];
  int64_t sizes[kMaxLevels];
  int w = static_cast<int>(width), h = static_cast<int>(height);
  // Sizes are worked out for all kMaxLevels, as the real last level is settled only after the
  // second one's size is known. Sides that reach 1 stay at 1.
  for (int level = 0; level < kMaxLevels; ++level) {
    widths[level] = w;
    heights[level] = h;
    sizes[level] = LevelBytes(fourcc, w, h);
    w = Half(w);
    h = Half(h);
  }
  // A stored 0 is one level; older writers stored 0 for two, which a file
  // long enough for the second level shows.
  int last = static_cast<int>(storedLast);
  // A 256 x 256 DXT1 file needs 32768 + 8192 bytes for two levels, so 40960 or more after the
  // header make level 1 the last.
  if (last == 0 && available >= sizes[0] + sizes[1]) last = 1;
  if (skip < 0) skip = 0;
  // At least the smallest level is kept, however many the caller wants to skip.
  if (skip > last) skip = last;
  int64_t total = 0;
  // The skipped levels are the largest and lie at the end of the file, so they are neither counted
  // nor read; a file cut short within them can still be loaded.
  for (int level = skip; level <= last; ++level) total += sizes[level];
  if (total > available) return ReadResult::kBadFile;

  auto* result = new (std::nothrow) TextureLevelTable();
  uint8_t* data = result ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total))) : nullptr;
  if (!data) {
    delete result;
    return ReadResult::kNoMemory;
  }
  result->data = data;
  result->dataBytes = total;
  result->channels = channels;
  result->internalFormat = format;
  result->lastLevel = last - skip;
  // Levels lie smallest first: the smallest held at offset 0.
  int64_t offset = 0;
  // Level numbers are shifted so that the first one kept becomes 0. In the 256 x 256 example with
  // nothing skipped, level 1 gets offset 0 and level 0 gets offset 8192.
  for (int level = last; level >= skip; --level) {
    const int held = level - skip;
    result->levelWidth[held] = widths[level];
    result->levelHeight[held] = heights[level];
    result->levelSize[held] = static_cast<int32_t>(sizes[level]);
    result->levelOffset[held] = static_cast<int32_t>(offset);
    offset += sizes[level];
  }
  result->width = widths[skip];
  result->height = heights[skip];
  // One read fills all levels, because the offsets above follow the order in the file.
  if (std::fread(data, 1, static_cast<size_t>(total), file) != static_cast<size_t>(total)) {
    delete result;
    return ReadResult::kBadFile;
  }
  info->key = Get32(header + 32);
  // info gets the full size stored in the file, while the table's width and height are those of
  // the largest level kept.
  info->width = static_cast<int>(width);
  info->height = static_cast<int>(height);
  info->channels = channels;
  info->total = total;
  *table = result;
  return ReadResult::kRead;
}

}  // namespace texfile
