#pragma once
// Shared pieces of the texture file tests: a display with a current OpenGL
// context, scratch folders, the real image, and small file helpers.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "display/SimpleSkyvane.h"
#include "platform/objectmodel/GraphicsSettings.h"
#include "platform/objectmodel/Registration.h"
#include "platform/opengl/GL.h"
#include "tests/tilecache/TempFolder.h"
#include "textures/GCTexture.h"

namespace texture_test {

inline constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";

struct Image {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;
};

// The JPEG as libjpeg decodes it (rows from the top); empty when missing.
inline Image DecodeJpeg(const char* path) {
  Image image;
  FILE* f = std::fopen(path, "rb");
  if (!f) return image;
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  image.width = static_cast<int>(info.output_width);
  image.height = static_cast<int>(info.output_height);
  image.channels = info.output_components;
  image.pixels.resize(size_t(image.width) * image.height * image.channels);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.pixels.data() + size_t(info.output_scanline) * image.width * image.channels;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(f);
  return image;
}

inline Image Crop(const Image& source, int x, int y, int width, int height) {
  Image out{width, height, source.channels, {}};
  out.pixels.resize(size_t(width) * height * source.channels);
  for (int row = 0; row < height; ++row)
    std::memcpy(&out.pixels[size_t(row) * width * source.channels],
                &source.pixels[(size_t(y + row) * source.width + x) * source.channels], size_t(width) * source.channels);
  return out;
}

// PSNR of two images of the same size over their first three channels.
inline double Psnr(const uint8_t* a, int aChannels, const uint8_t* b, int bChannels, int pixels) {
  double sum = 0;
  for (int i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) {
      const double d = double(a[i * aChannels + c]) - double(b[i * bChannels + c]);
      sum += d * d;
    }
  const double mse = sum / (pixels * 3.0);
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

inline uint32_t Le32(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// A display with its own context current on this thread, the object model
// registered, and compressed textures in use (the default).
class TextureFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    nimbrel::om::SetGraphicsSettingsForTests(true, 1);
    display = new SimpleSkyvane();
    ASSERT_TRUE(display->serverGLContext.EnsureCurrent());
  }
  void TearDown() override {
    nimbrel::om::SetGraphicsSettingsForTests(true, 1);
    wglMakeCurrent(nullptr, nullptr);
    display->serverGLContext.Release();
    display->GetNonDelegatingUnknown()->Release();
  }
  // A texture of that internal format with a full mip chain built from the
  // RGBA pixels, bound to GL_TEXTURE_2D.
  GLuint MakeTexture(GLint internalFormat, int width, int height, const std::vector<uint8_t>& rgba) {
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gluBuild2DMipmaps(GL_TEXTURE_2D, internalFormat, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return name;
  }
  SimpleSkyvane* display = nullptr;
  TempFolder folder;
};

// DXT1 blocks (rows of blocks from the first image row) decoded to RGBA.
inline std::vector<uint8_t> DecodeDxt1(const uint8_t* blocks, int width, int height) {
  std::vector<uint8_t> out(size_t(width) * height * 4);
  const auto expand = [](uint16_t v, uint8_t* c) {
    const int r = v >> 11, g = (v >> 5) & 63, b = v & 31;
    c[0] = uint8_t(r * 8 + r / 4);
    c[1] = uint8_t(g * 4 + g / 16);
    c[2] = uint8_t(b * 8 + b / 4);
    c[3] = 255;
  };
  for (int by = 0; by < height / 4; ++by)
    for (int bx = 0; bx < width / 4; ++bx) {
      const uint8_t* b = blocks + (size_t(by) * (width / 4) + bx) * 8;
      const uint16_t c0 = uint16_t(b[0] | b[1] << 8), c1 = uint16_t(b[2] | b[3] << 8);
      uint8_t p[4][4];
      expand(c0, p[0]);
      expand(c1, p[1]);
      for (int k = 0; k < 3; ++k) {
        if (c0 > c1) {
          p[2][k] = uint8_t((2 * p[0][k] + p[1][k]) / 3);
          p[3][k] = uint8_t((p[0][k] + 2 * p[1][k]) / 3);
        } else {
          p[2][k] = uint8_t((p[0][k] + p[1][k]) / 2);
          p[3][k] = 0;
        }
      }
      const uint32_t bits = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
      for (int i = 0; i < 16; ++i) {
        const int index = (bits >> (2 * i)) & 3;
        uint8_t* px = &out[((size_t(by) * 4 + i / 4) * width + bx * 4 + i % 4) * 4];
        std::memcpy(px, p[index], 3);
        px[3] = 255;
      }
    }
  return out;
}

// A noisy RGBA test pattern.
inline std::vector<uint8_t> Pattern(int width, int height) {
  std::vector<uint8_t> p(size_t(width) * height * 4);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  return p;
}

}  // namespace texture_test
