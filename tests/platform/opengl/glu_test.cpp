// Mesa's GLU through the stand-in's context: the texture upload path of the
// tile textures (BGRA data compressed to DXT3 with mipmaps) and error texts.
#include <string>

#include "tests/platform/opengl/GlTestWindow.h"

namespace nimbrel::gl::test {
namespace {

TEST(Glu, Build2DMipmapsCompressesBgraToDxt3WithEveryLevel) {
  GlWindow w(16, 16);
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.MakeCurrent());
  // 16 x 16 BGRA: left half blue, right half red, alpha 0xFF; 4 x 4 blocks
  // of one colour each survive DXT3 exactly (565-exact colours, 4-bit alpha).
  const int size = 16;
  std::vector<uint8_t> bgra(size * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      uint8_t* p = &bgra[static_cast<size_t>((y * size + x) * 4)];
      p[0] = x < size / 2 ? 255 : 0;  // blue
      p[1] = 0;
      p[2] = x < size / 2 ? 0 : 255;  // red
      p[3] = 255;
    }
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  ASSERT_EQ(gluBuild2DMipmaps(GL_TEXTURE_2D, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, size, size, GL_BGRA,
                              GL_UNSIGNED_BYTE, bgra.data()),
            0);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  GLint compressed = 0, format = 0, bytes = 0, lastWidth = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED, &compressed);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &bytes);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 4, GL_TEXTURE_WIDTH, &lastWidth);
  EXPECT_TRUE(compressed);
  EXPECT_EQ(format, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT);
  EXPECT_EQ(bytes, 16 * 16);  // 16 blocks of 16 bytes
  EXPECT_EQ(lastWidth, 1) << "levels down to 1 x 1";

  std::vector<uint8_t> rgba(size * size * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  const Rgba left{rgba[0], rgba[1], rgba[2], rgba[3]};
  const size_t right = static_cast<size_t>((size - 1) * 4);
  EXPECT_EQ(left, (Rgba{0, 0, 255, 255}));
  EXPECT_EQ((Rgba{rgba[right], rgba[right + 1], rgba[right + 2], rgba[right + 3]}), (Rgba{255, 0, 0, 255}));
  glDeleteTextures(1, &texture);
}

TEST(Glu, ErrorStringNamesGlAndGluErrors) {
  const auto text = [](GLenum code) {
    const GLubyte* s = gluErrorString(code);
    return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
  };
  EXPECT_EQ(text(GL_NO_ERROR), "no error");
  EXPECT_EQ(text(GL_INVALID_ENUM), "invalid enumerant");
  EXPECT_EQ(text(GL_OUT_OF_MEMORY), "out of memory");
  EXPECT_FALSE(text(GLU_INVALID_VALUE).empty());
  EXPECT_NE(text(GLU_INVALID_VALUE), text(GL_INVALID_ENUM));
}

}  // namespace
}  // namespace nimbrel::gl::test
