#pragma once
// The node texture encoders' DDS writer: a DXT1 (DXT5 for 4 channels)
// texture with its whole mipmap chain and the standard 128-byte header.
#include <cstdint>
#include <vector>

namespace dds {

constexpr uint32_t kHeaderBytes = 128;
constexpr uint32_t kHeaderFlags = 0xA1007;
constexpr uint32_t kCaps = 0x401008;

// The number of levels: halvings of min(max(w, h), 4096) until 0.
int MipmapCount(int width, int height);

// The raw pixels of a node texture block (int32 width, height, channels,
// kind, byte count, then the bytes): false for a compressed block or one
// whose values disagree with each other or with the block's size.
bool RawTexturePixels(const uint8_t* block, int64_t size, int* width, int* height, int* channels,
                      const uint8_t** pixels);

// Work buffers of one encoder call sequence.
struct Scratch {
  std::vector<uint8_t> levelA;
  std::vector<uint8_t> levelB;
};

// Encodes pixels (1 to 4 channels) into out (header and levels); false for
// sizes or channels it cannot take.
bool EncodeWithMipmaps(const uint8_t* pixels, int width, int height, int channels, Scratch* scratch,
                       std::vector<uint8_t>* out);

}  // namespace dds
