#pragma once
// Texture files: the "DDT " form of the texture caches (and its "DDS "
// variant for cooking hosts), a 136-byte header and the levels from the
// smallest to level 0, and the standard DDS form (124-byte header, level 0
// first). Integers are little-endian 32-bit.
#include <cstdint>
#include <cstdio>

struct TextureLevelTable;

namespace texfile {

constexpr uint32_t kDxt1Rgb = 0x83F0;   // GL_COMPRESSED_RGB_S3TC_DXT1_EXT
constexpr uint32_t kDxt1Rgba = 0x83F1;  // GL_COMPRESSED_RGBA_S3TC_DXT1_EXT
constexpr uint32_t kDxt3 = 0x83F2;
constexpr uint32_t kDxt5 = 0x83F3;
constexpr uint32_t kRgba8 = 0x8058;   // GL_RGBA8
constexpr uint32_t kRgb5A1 = 0x8057;  // GL_RGB5_A1

constexpr int kExtendedHeaderBytes = 136;
constexpr int kStandardHeaderBytes = 124;
constexpr int kMaxLevels = 16;

// Four characters in file order as one little-endian value.
constexpr uint32_t FourCC(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
constexpr uint32_t kMagicDdt = FourCC("DDT ");
constexpr uint32_t kMagicDds = FourCC("DDS ");

// The FourCC of a GL internal format; 0 for a format no file holds.
uint32_t FourCCOfFormat(uint32_t internalFormat);
// The channel field written for a format: 3 for DXT1 without alpha, else 4.
int ChannelFieldOfFormat(uint32_t internalFormat);
// The GL internal format and channel count a file's FourCC reads as; false
// for an unknown FourCC. "DXT1" is the format with alpha only in a "DDT "
// file whose channel field is 4.
bool FormatOfFourCC(uint32_t fourcc, uint32_t magic, int channelField, uint32_t* internalFormat, int* channels);
// Bytes of one level of that FourCC (-1 for an unknown one), in 64 bits.
int64_t LevelBytes(uint32_t fourcc, int width, int height);
// The header's linear size: 8 (DXT1) or 16 bytes per 4 x 4 block.
uint32_t LinearSize(uint32_t fourcc, int width, int height);

// The 136-byte header of the extended forms.
void FillExtendedHeader(uint8_t* header, int width, int height, uint32_t fourcc, int channelField,
                        int lastLevel, uint32_t key);
// The 124-byte standard DDS header.
void FillStandardHeader(uint8_t* header, int width, int height, uint32_t fourcc, int mipCount);

// Converts RGBA pixels in place into 16-bit 5:5:5:1 values (red in bits
// 11-15, green 6-10, blue 1-5, alpha bit 0), halving their size.
void PackRgba5551(uint8_t* pixels, int64_t pixelCount);

// What reading an extended texture file gave.
enum class ReadResult {
  kRead,
  kWrongMagic,     // not a texture file: nothing changes
  kUnknownFourCC,  // nothing changes
  kBadFile,        // cut header, impossible levels or sides, or short data
  kNoMemory,
};

struct FileLevels {
  uint32_t key = 0;
  int width = 0;  // of the file's level 0
  int height = 0;
  int channels = 0;
  int64_t total = 0;  // bytes read into the table
};

// Reads an extended texture file from its start, leaving out the top skip
// levels (lowered to the file's last level). Sides above maxSide (when
// positive) are refused. On kRead, *table is a new level table (smallest
// levels last in its numbering: level 0 is the largest held).
ReadResult ReadExtendedFile(FILE* file, int skip, int maxSide, TextureLevelTable** table, FileLevels* info);

}  // namespace texfile
