#pragma once
// Images of the scene layer library: a view of pixel rows (Image_2d), JPEG
// decoding, and the texture encoders that turn an image into the texture
// files a scene layer carries (DDS with DXT levels; Basis is not available).
#include <cstdint>
#include <memory>
#include <vector>

namespace i3slib {
namespace i3s {

// What a texture's pixels mean, for encoders that treat colour and data
// differently.
enum class Texture_semantic : int32_t { Base_color = 0, Normal_map = 1, Occlusion = 2, Emissive = 3, Linear_data = 4 };

}  // namespace i3s

namespace utl {

// A view of width x height pixels of 1 to 4 bytes, rows of row_pitch bytes
// from the top; it does not own them.
class Image_2d {
 public:
  Image_2d() = default;
  // The pixels with each row starting on a multiple of alignment bytes (a
  // power of two; 1 for packed rows). An empty image for sizes it cannot
  // take.
  static Image_2d wrap_aligned(const uint8_t* pixels, int width, int height, int channels, int alignment);
  static int64_t aligned_pitch(int width, int channels, int alignment);

  const uint8_t* data() const { return data_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  int64_t row_pitch() const { return pitch_; }
  bool empty() const { return data_ == nullptr; }

 private:
  const uint8_t* data_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int channels_ = 0;
  int64_t pitch_ = 0;
};

// Decodes a JPEG (baseline or progressive, grey or colour) into channels
// (1, 3 or 4; 4 gives alpha 255) bytes a pixel, each row padded to a
// multiple of alignment bytes. max_bytes (negative: no limit) refuses
// images whose pixels would need more. has_alpha is false for a JPEG.
// False for bytes that are not a JPEG that decodes whole.
bool decompress_jpeg(const uint8_t* data, size_t size, std::vector<uint8_t>* pixels, int* width, int* height,
                     bool* has_alpha, int channels = 4, int alignment = 16, int64_t max_bytes = -1);

// The DXT encoder behind compress_to_dds_with_mips.
class Tex_encoder_backend {
 public:
  virtual ~Tex_encoder_backend() = default;
  // Encodes width x height RGBA pixels (rows of row_pitch bytes) into DXT1
  // blocks, or DXT5 with alpha.
  virtual void encode(const uint8_t* rgba, int64_t row_pitch, int width, int height, bool alpha,
                      uint8_t* blocks) const = 0;
};

// The DXT encoder of a quality level: 0 the colour range (fast), 1 clusters
// (the default), 2 and above clusters refined iteratively (best); a
// negative level is taken as 0.
std::shared_ptr<Tex_encoder_backend> create_tex_encoder_backend_rgbcx(int level);

// A DDS file of the 4-channel image: DXT1 (DXT5 with alpha) blocks of level
// 0 and, with mip_levels 1, every smaller level down to 1 x 1 (2 x 2 box
// averages); mip_levels 0 gives level 0 only. False for an image of other
// than 4 channels or without pixels.
bool compress_to_dds_with_mips(const Tex_encoder_backend& encoder, const Image_2d& image, bool alpha,
                               std::vector<uint8_t>* out, int mip_levels);

// Basis Universal (KTX2) textures: no encoder is available, so this always
// answers false and out stays empty.
bool compress_to_basis_with_mips(const uint8_t* pixels, int width, int height, int channels,
                                 std::vector<uint8_t>* out, i3s::Texture_semantic semantic);

}  // namespace utl
}  // namespace i3slib
