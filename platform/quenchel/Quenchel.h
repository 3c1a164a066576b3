#pragma once
// Stands in for the in-house ETC2 encoder Quenchel: float RGBA images to
// ETC2 RGB8 or RGBA8 (EAC alpha) blocks with a whole mipmap chain, written
// as a KTX 1.1 file.
#include <cstdint>

// The encoded levels of one image.
struct etc_mip_image;

// Format codes.
enum : int {
  kEtcFormatRGB8 = 2,
  kEtcFormatRGBA8 = 4,
};

// rgba: width x height pixels of four floats 0..1. effort 0..100 (percent)
// sets how many base colours and tables are searched; threads splits the
// blocks (at least 1). False (out null) for a format, size or effort it
// cannot take.
bool etc_encode_mipmaps(const float* rgba, int width, int height, int format, int errorMetric, float effort,
                        int threads, int flags, etc_mip_image** out);
// The byte size of the KTX file of image.
uint32_t etc_get_ktx_size(const etc_mip_image* image);
// Writes the KTX file; false when capacity is too small.
bool etc_write_ktx(const etc_mip_image* image, uint8_t* out, uint32_t capacity);
void etc_free_mip_image(etc_mip_image* image);
