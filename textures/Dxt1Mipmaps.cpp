/*
 * Turns an uncompressed image into a DXT1 mip chain, either by drawing it through a block-encoding
 * fragment shader or by letting the driver compress the chain that GLU builds. CompressDxt1Mipmaps
 * chooses the path; the GPU one brings the image to the fitted size, then alternates between
 * encoding a level into a float texture and shrinking the working texture for the next level. A
 * failed GPU attempt falls back to the driver with the same source image. The programs and the
 * probe's result sit in g_encoder, which CheckGpuDxtEncoder must have filled beforehand, or the
 * driver path is taken.
 */
#include "textures/Dxt1Mipmaps.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/GlExtensions.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/TextureLimits.h"
#include "textures/MipmapFit.h"
#include "textures/TextureLevelTable.h"

// Does no filtering of its own: the resizing comes from the linear filter set on the source
// texture. When both sides are halved, a fragment centre falls on the corner shared by four
// texels, so the result is their average.
const char* const kCopyShaderSource =
    "uniform sampler2D OriginalTexture;\n"
    "void main()\n"
    "{\n"
    "  gl_FragColor = texture2D(OriginalTexture, gl_TexCoord[0].st);\n"
    "}\n";

// Each output pixel stands for one 4 x 4 block and carries its four 16-bit words as floats. A
// fragment centre lies in the middle of its block, so 1.5 texels are taken off to reach the first
// texel's centre: in a 16 texel wide image, pixel 1 is centred at position 6, and 6 - 1.5 = 4.5 is
// the centre of texel 4. The end colours come from the block's bounding box, with red or green
// swapped between the ends when it runs against blue. DXT1's four-colour mode needs color0 above
// color1, hence the later swap.
const char* const kDxt1EncoderShaderSource =
    "#version 110\n"
    "uniform sampler2D OriginalTexture;\n"
    "uniform vec2 ImageSize;\n"
    "float ColorTo565(vec3 c)\n"
    "{\n"
    "  float r = floor(clamp(c.r * 31.0, 0.0, 31.0) + 0.5);\n"
    "  float g = floor(clamp(c.g * 63.0, 0.0, 63.0) + 0.5);\n"
    "  float b = floor(clamp(c.b * 31.0, 0.0, 31.0) + 0.5);\n"
    "  return r * 2048.0 + g * 32.0 + b;\n"
    "}\n"
    "vec3 Expand565(float v)\n"
    "{\n"
    "  float r = floor(v / 2048.0);\n"
    "  float g = floor((v - r * 2048.0) / 32.0);\n"
    "  float b = v - r * 2048.0 - g * 32.0;\n"
    "  return vec3(r * 8.0 + floor(r / 4.0), g * 4.0 + floor(g / 16.0), b * 8.0 + floor(b / 4.0)) / 255.0;\n"
    "}\n"
    "void main()\n"
    "{\n"
    "  vec2 t = 1.0 / ImageSize;\n"
    "  vec2 origin = gl_TexCoord[0].st - 1.5 * t;\n"
    "  vec3 texels[16];\n"
    "  for (int y = 0; y < 4; ++y)\n"
    "    for (int x = 0; x < 4; ++x)\n"
    "      texels[y * 4 + x] = texture2D(OriginalTexture, origin + vec2(float(x), float(y)) * t).rgb;\n"
    "  vec3 maxColor = texels[0];\n"
    "  vec3 minColor = texels[0];\n"
    "  for (int i = 1; i < 16; ++i) {\n"
    "    maxColor = max(maxColor, texels[i]);\n"
    "    minColor = min(minColor, texels[i]);\n"
    "  }\n"
    "  vec3 center = (maxColor + minColor) * 0.5;\n"
    "  float rb = 0.0;\n"
    "  float gb = 0.0;\n"
    "  for (int i = 0; i < 16; ++i) {\n"
    "    vec3 d = texels[i] - center;\n"
    "    rb += d.r * d.b;\n"
    "    gb += d.g * d.b;\n"
    "  }\n"
    "  if (rb < 0.0) { float s = maxColor.r; maxColor.r = minColor.r; minColor.r = s; }\n"
    "  if (gb < 0.0) { float s = maxColor.g; maxColor.g = minColor.g; minColor.g = s; }\n"
    "  vec3 inset = (maxColor - minColor) / 16.0 - (8.0 / 255.0) / 16.0;\n"
    "  maxColor = clamp(maxColor - inset, 0.0, 1.0);\n"
    "  minColor = clamp(minColor + inset, 0.0, 1.0);\n"
    "  float color0 = ColorTo565(maxColor);\n"
    "  float color1 = ColorTo565(minColor);\n"
    "  vec3 p0 = Expand565(color0);\n"
    "  vec3 p1 = Expand565(color1);\n"
    "  if (color0 < color1) {\n"
    "    float s = color0; color0 = color1; color1 = s;\n"
    "    vec3 c = p0; p0 = p1; p1 = c;\n"
    "  }\n"
    "  vec3 p2 = mix(p0, p1, 1.0 / 3.0);\n"
    "  vec3 p3 = mix(p0, p1, 2.0 / 3.0);\n"
    "  float words[2];\n"
    "  words[0] = 0.0;\n"
    "  words[1] = 0.0;\n"
    "  for (int w = 0; w < 2; ++w) {\n"
    "    float weight = 1.0;\n"
    "    float word = 0.0;\n"
    "    for (int j = 0; j < 8; ++j) {\n"
    "      vec3 c = texels[w * 8 + j];\n"
    "      vec3 e0 = c - p0; vec3 e1 = c - p1; vec3 e2 = c - p2; vec3 e3 = c - p3;\n"
    "      float d0 = dot(e0, e0); float d1 = dot(e1, e1); float d2 = dot(e2, e2); float d3 = dot(e3, e3);\n"
    "      bool x0 = d1 > d2 && d0 > d2;\n"
    "      bool x1 = d0 > d3 && d1 > d3;\n"
    "      bool x2 = d0 > d3 && d2 > d3;\n"
    "      float index = (x2 ? 1.0 : 0.0) + 2.0 * ((x0 || x1) ? 1.0 : 0.0);\n"
    "      word += index * weight;\n"
    "      weight *= 4.0;\n"
    "    }\n"
    "    if (w == 0) words[0] = word; else words[1] = word;\n"
    "  }\n"
    "  gl_FragColor = vec4(color0 + 0.5, color1 + 0.5, words[0] + 0.5, words[1] + 0.5);\n"
    "}\n";

namespace {

// Holds a single pair of programs, so building them for another context replaces the handles kept
// here.
GpuDxtEncoder g_encoder;

// A null string from GL counts as the extension being absent.
bool InExtensionString(const char* name) {
  const char* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  return all && std::strstr(all, name) != nullptr;
}

// The program has a fragment shader only, so vertices still go through the fixed-function
// pipeline, which supplies gl_TexCoord[0]. Returns 0 when compiling or linking fails, with the
// objects made so far deleted; otherwise the caller owns the program.
GLhandleARB BuildProgram(const char* source) {
  GLhandleARB shader = glCreateShaderObjectARB(GL_FRAGMENT_SHADER_ARB);
  if (!shader) return 0;
  glShaderSourceARB(shader, 1, &source, nullptr);
  glCompileShaderARB(shader);
  GLint compiled = 0;
  glGetObjectParameterivARB(shader, GL_OBJECT_COMPILE_STATUS_ARB, &compiled);
  if (!compiled) {
    glDeleteObjectARB(shader);
    return 0;
  }
  GLhandleARB program = glCreateProgramObjectARB();
  glAttachObjectARB(program, shader);
  glLinkProgramARB(program);
  GLint linked = 0;
  glGetObjectParameterivARB(program, GL_OBJECT_LINK_STATUS_ARB, &linked);
  glDeleteObjectARB(shader);  // stays while attached
  if (!linked) {
    glDeleteObjectARB(program);
    return 0;
  }
  return program;
}

// These names are function pointers filled at run time, so the test makes sense only after
// LoadGlExtensions has run.
bool EntryPointsLoaded() {
  return glCreateProgramObjectARB && glDeleteObjectARB && glUseProgramObjectARB && glCreateShaderObjectARB &&
         glShaderSourceARB && glCompileShaderARB && glGetObjectParameterivARB && glAttachObjectARB &&
         glGetInfoLogARB && glLinkProgramARB && glGetUniformLocationARB && glUniform4fARB && glUniform2fARB &&
         glUniform1iARB && glGetShaderSourceARB && glCompressedTexImage2DARB && glGenFramebuffersEXT &&
         glBindFramebufferEXT && glFramebufferTexture2DEXT && glDeleteFramebuffersEXT;
}

}  // namespace

namespace {

// The programs belong to the context they were made in: a thread that
// converts with another context (one not sharing them) gets its own.
bool BuildPrograms() {
  // g_encoder is written only after both programs are built, so a failure leaves the earlier
  // handles and context in place.
  const GLhandleARB copy = BuildProgram(kCopyShaderSource);
  const GLhandleARB encoder = copy ? BuildProgram(kDxt1EncoderShaderSource) : 0;
  if (!copy || !encoder) {
    if (copy) glDeleteObjectARB(copy);
    return false;
  }
  g_encoder.copyProgram = static_cast<uintptr_t>(copy);
  g_encoder.encoderProgram = static_cast<uintptr_t>(encoder);
  g_encoder.context = reinterpret_cast<uintptr_t>(wglGetCurrentContext());
  return true;
}

}  // namespace

// The first call probes and decides; later calls return that decision, and even a failed probe is
// not repeated. Once ready, a call with a different context current rebuilds the programs. If that
// rebuild fails, ready stays off until the reset, because checked remains set.
const GpuDxtEncoder& CheckGpuDxtEncoder() {
  if (g_encoder.checked) {
    const uintptr_t current = reinterpret_cast<uintptr_t>(wglGetCurrentContext());
    if (g_encoder.ready && current != 0 && current != g_encoder.context && !BuildPrograms()) g_encoder.ready = false;
    return g_encoder;
  }
  g_encoder.checked = true;
  LoadGlExtensions();
  // Kept apart from ready: without this extension the GPU path still takes images whose sides are
  // both powers of two.
  g_encoder.nonPowerOfTwo = InExtensionString("GL_ARB_texture_non_power_of_two");
  if (!InExtensionString("GL_ARB_shading_language_100") || !InExtensionString("GL_ARB_texture_float") ||
      !InExtensionString("GL_EXT_framebuffer_object") || !IsGlExtensionSupported("GL_ARB_shader_objects") ||
      !IsGlExtensionSupported("GL_ARB_color_buffer_float") || !EntryPointsLoaded())
    return g_encoder;
  g_encoder.ready = BuildPrograms();
  return g_encoder;
}

void ResetGpuDxtEncoderForTests() { g_encoder = GpuDxtEncoder(); }

namespace {

// Empties the GL error queue, so that a later glGetError check reports just the errors raised
// since this call.
void ClearErrors() {
  while (glGetError() != GL_NO_ERROR) {
  }
}

// Applies to the texture bound at the moment. The minifying filter must be one without mipmaps,
// because the working textures have level 0 only and GL's default filter would make them
// incomplete.
void SetSourceParameters(GLenum env) {
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, static_cast<GLint>(env));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
}

// Uploads the image as a new texture; 0 on a GL error.
GLuint UploadImage(const uint8_t* image, uint32_t pixelFormat, int width, int height) {
  // An error left over from earlier calls would be taken for a failed upload by the check below.
  ClearErrors();
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  // Image rows are tightly packed: a 5 pixel wide RGB row is 15 bytes, where an alignment of 4
  // would step 16. The former value goes back before the error check, so the failure path restores
  // it too.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  SetSourceParameters(GL_REPLACE);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(pixelFormat), width, height, 0, pixelFormat, GL_UNSIGNED_BYTE,
               image);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &texture);
    return 0;
  }
  return texture;
}

// A render target texture attached to the framebuffer; 0 when incomplete.
GLuint AttachTarget(GLuint framebuffer, GLint internalFormat, GLenum format, GLenum type, int width, int height,
                    GLint filter) {
  // On success the framebuffer stays bound, ready for DrawThrough, and the caller must unbind it;
  // on failure it is unbound here. The texture gets storage but no contents. An error still
  // pending from an earlier call also makes this fail, as the queue is not emptied first.
  GLuint target = 0;
  glGenTextures(1, &target);
  glBindTexture(GL_TEXTURE_2D, target);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
  glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, type, nullptr);
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, framebuffer);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, target, 0);
  if (glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT) != GL_FRAMEBUFFER_COMPLETE_EXT || glGetError() != GL_NO_ERROR) {
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glDeleteTextures(1, &target);
    return 0;
  }
  return target;
}

// Draws the source texture over a width x height target through a program.
void DrawThrough(GLhandleARB program, GLuint source, int width, int height, const float* imageSize) {
  // Needs the target framebuffer bound and a source other than the attached texture, since GL
  // leaves reading from the texture being drawn to undefined. The draw buffer is set before the
  // attributes are pushed, so the pop does not undo it: callers save and restore it themselves.
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glEnable(GL_TEXTURE_2D);
  glMatrixMode(GL_PROJECTION);
  // The attribute stack does not cover matrix contents, so both matrices are saved on their own
  // stacks.
  glPushMatrix();
  glLoadIdentity();
  // One unit per pixel: the quad covers the target exactly and pixel x samples s = (x + 0.5) /
  // width. A 4 pixel wide target samples 0.125, 0.375, 0.625 and 0.875.
  gluOrtho2D(0, width, 0, height);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glViewport(0, 0, width, height);
  glBindTexture(GL_TEXTURE_2D, source);
  glUseProgramObjectARB(program);
  // Uniforms can be set only while their program is in use. The 0 is the texture unit, not a
  // texture name.
  glUniform1iARB(glGetUniformLocationARB(program, "OriginalTexture"), 0);
  if (imageSize) glUniform2fARB(glGetUniformLocationARB(program, "ImageSize"), imageSize[0], imageSize[1]);
  glBegin(GL_QUADS);
  // Texture row 0 lands on target row 0, so the image rows keep their memory order from pass to
  // pass.
  glTexCoord2f(0, 0);
  glVertex2f(0, 0);
  glTexCoord2f(1, 0);
  glVertex2f(float(width), 0);
  glTexCoord2f(1, 1);
  glVertex2f(float(width), float(height));
  glTexCoord2f(0, 1);
  glVertex2f(0, float(height));
  glEnd();
  glUseProgramObjectARB(0);
  // glPopMatrix works on the selected stack, so each mode is chosen again before its pop.
  // glPopAttrib comes last and restores the matrix mode, the viewport and the texture binding.
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glPopAttrib();
}

// Renders the state's texture (or the image, uploaded first) at the target
// size; on success the result replaces the state's texture.
bool SinglePassResize(Dxt1TextureState* state, const uint8_t* image, int width, int height, int targetWidth,
                      int targetHeight) {
  // A texture already in the state is used as the source, and image, width and height are then
  // ignored; the mip steps call it that way, with a null image.
  ClearErrors();
  GLint drawBuffer = GL_BACK;
  glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
  bool uploaded = false;
  if (!state->texture) {
    state->texture = UploadImage(image, state->pixelFormat, width, height);
    if (!state->texture) return false;
    // Tells the failure path that the texture was made here and must go. One that was there on
    // entry stays in the state for the caller to delete.
    uploaded = true;
  }
  GLuint framebuffer = 0;
  glGenFramebuffersEXT(1, &framebuffer);
  const GLuint target = AttachTarget(framebuffer, static_cast<GLint>(state->pixelFormat), state->pixelFormat,
                                     GL_UNSIGNED_BYTE, targetWidth, targetHeight, GL_LINEAR);
  bool ok = target != 0;
  if (ok) {
    DrawThrough(static_cast<GLhandleARB>(CheckGpuDxtEncoder().copyProgram), state->texture, targetWidth,
                targetHeight, nullptr);
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    ok = glGetError() == GL_NO_ERROR;
  }
  // Framebuffer 0 is bound again by now on both paths. This matters because a window buffer such
  // as GL_BACK is not a valid draw buffer for a framebuffer object.
  glDrawBuffer(static_cast<GLenum>(drawBuffer));
  glDeleteFramebuffersEXT(1, &framebuffer);
  if (!ok) {
    if (target) glDeleteTextures(1, &target);
    if (uploaded) {
      glDeleteTextures(1, &state->texture);
      state->texture = 0;
    }
    return false;
  }
  glDeleteTextures(1, &state->texture);
  state->texture = target;
  return true;
}

// The resize of images one texture cannot hold: tile by tile through a
// staging texture, then put together in a texture of the target size.
bool TiledResize(Dxt1TextureState* state, const uint8_t* image, int width, int height, int targetWidth,
                 int targetHeight) {
  // Halves both sides until the proxy test accepts the tile, stopping before a side would come
  // down to 4 or less.
  int w = width, h = height;
  bool accepted = ProxyTextureFits(w, h, state->pixelFormat, 0);
  while (!accepted && h / 2 >= 5 && w / 2 > 4) {
    w /= 2;
    h /= 2;
    accepted = ProxyTextureFits(w, h, state->pixelFormat, 0);
  }
  // When the whole image is accepted, or no tried size is, the one-pass route is used instead of
  // tiles.
  if (!accepted || w == width) return SinglePassResize(state, image, width, height, targetWidth, targetHeight);
  // The same n splits both directions. Example: 16384 x 8192 accepted at 4096 x 2048 gives n = 4,
  // hence 16 tiles; with a 2048 x 1024 target each of them is drawn at 512 x 256.
  const int n = width / w;
  const int sourceWidth = width / n, sourceHeight = height / n;
  const int tileWidth = targetWidth / n, tileHeight = targetHeight / n;
  // A target with fewer pixels than tiles along a side cannot be split.
  if (tileWidth < 1 || tileHeight < 1) return false;
  ClearErrors();
  GLint drawBuffer = GL_BACK;
  glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
  std::vector<GLuint> tiles;
  GLuint staging = 0, framebuffer = 0;
  glGenTextures(1, &staging);
  glGenFramebuffersEXT(1, &framebuffer);
  const auto resetUnpack = [] {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  };
  bool ok = true;
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  for (int r = 0; ok && r < n; ++r)
    for (int c = 0; ok && c < n; ++c) {
      const GLuint tile = AttachTarget(framebuffer, static_cast<GLint>(state->pixelFormat), state->pixelFormat,
                                       GL_UNSIGNED_BYTE, tileWidth, tileHeight, GL_LINEAR);
      if (!tile) {
        ok = false;
        break;
      }
      tiles.push_back(tile);
      glBindTexture(GL_TEXTURE_2D, staging);
      SetSourceParameters(GL_REPLACE);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      // The row length makes GL step by rows of the whole image, and the skips move to the tile's
      // corner: with 4096 x 2048 source tiles, r = 1 and c = 2 start at row 2048, pixel 8192.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, width);
      glPixelStorei(GL_UNPACK_SKIP_ROWS, r * sourceHeight);
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, c * sourceWidth);
      glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(state->pixelFormat), sourceWidth, sourceHeight, 0,
                   state->pixelFormat, GL_UNSIGNED_BYTE, image);
      // Unpack settings belong to the context, and UploadImage sets only the alignment, so a row
      // length or skip left behind would make its next upload read the wrong bytes.
      resetUnpack();
      glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
      DrawThrough(static_cast<GLhandleARB>(CheckGpuDxtEncoder().copyProgram), staging, tileWidth, tileHeight, nullptr);
      glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
      // A failure ends both loops. The tile is in the list already, so the cleanup below finds it.
      ok = glGetError() == GL_NO_ERROR;
    }
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
  glDrawBuffer(static_cast<GLenum>(drawBuffer));
  glDeleteFramebuffersEXT(1, &framebuffer);
  glDeleteTextures(1, &staging);
  resetUnpack();
  GLuint whole = 0;
  if (ok) {
    glGenTextures(1, &whole);
    glBindTexture(GL_TEXTURE_2D, whole);
    SetSourceParameters(GL_REPLACE);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(state->pixelFormat), targetWidth, targetHeight, 0,
                 state->pixelFormat, GL_UNSIGNED_BYTE, nullptr);
    const int bytesPerPixel = state->pixelFormat == GL_RGB ? 3 : 4;
    // The tiles travel through client memory, in one buffer reused for each. It has no row
    // padding: an RGB tile of 512 x 256 takes 512 x 256 x 3 = 393216 bytes.
    std::vector<uint8_t> pixels(size_t(tileWidth) * tileHeight * bytesPerPixel);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (size_t i = 0; i < tiles.size(); ++i) {
      glBindTexture(GL_TEXTURE_2D, tiles[i]);
      glGetTexImage(GL_TEXTURE_2D, 0, state->pixelFormat, GL_UNSIGNED_BYTE, pixels.data());
      glBindTexture(GL_TEXTURE_2D, whole);
      // Tiles were pushed row by row, so with n = 4, i = 6 is column 2 of row 1.
      glTexSubImage2D(GL_TEXTURE_2D, 0, int(i % n) * tileWidth, int(i / n) * tileHeight, tileWidth, tileHeight,
                      state->pixelFormat, GL_UNSIGNED_BYTE, pixels.data());
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    ok = glGetError() == GL_NO_ERROR;
  }
  for (GLuint tile : tiles) glDeleteTextures(1, &tile);
  if (!ok) {
    if (whole) glDeleteTextures(1, &whole);
    return false;
  }
  if (state->texture) glDeleteTextures(1, &state->texture);
  state->texture = whole;
  return true;
}

// The GPU path; false when anything fails (then nothing is left behind).
bool EncodeOnGpu(Dxt1TextureState* state, const uint8_t* image, int width, int height, int fw, int fh, int levels,
                 TextureLevelTable* table) {
  // The arrays below have a fixed size. When the size changes, state->texture must be 0 on entry,
  // because SinglePassResize would draw an existing texture instead of uploading the image; it is
  // 0 again on return.
  if (levels < 1 || levels > TextureLevelTable::kMaxLevels) return false;
  if (width == fw && height == fh) {
    state->texture = UploadImage(image, state->pixelFormat, width, height);
    if (!state->texture) return false;
  } else if (!TiledResize(state, image, width, height, fw, fh)) {
    return false;
  }
  std::vector<std::vector<uint8_t>> blocks(static_cast<size_t>(levels));
  int widths[TextureLevelTable::kMaxLevels], heights[TextureLevelTable::kMaxLevels];
  for (int i = 0; i < levels; ++i) {
    widths[i] = std::max(1, fw >> i);
    heights[i] = std::max(1, fh >> i);
    // A block is 8 bytes, and a side shorter than 4 still takes a whole block: 16 x 4 needs 4 x 1
    // x 8 = 32 bytes, 8 x 2 needs 16 and 4 x 1 needs 8. Sizes never grow from one level to the
    // next, which keeps the later copying into the small levels within bounds.
    blocks[size_t(i)].resize(size_t((std::max(4, heights[i]) + 3) / 4) * ((std::max(4, widths[i]) + 3) / 4) * 8);
  }
  const GLhandleARB encoder = static_cast<GLhandleARB>(CheckGpuDxtEncoder().encoderProgram);
  bool ok = true;
  int rendered = 0;
  // The working texture must hold level i when it is encoded. Each round past the first shrinks it
  // from the level before, so the levels have to be done in order.
  for (int i = 0; ok && i < levels && widths[i] >= 4 && heights[i] >= 4; ++i) {
    if (i > 0 && !SinglePassResize(state, nullptr, widths[i - 1], heights[i - 1], widths[i], heights[i])) {
      ok = false;
      break;
    }
    // One target pixel per block: a 64 x 32 level renders to 16 x 8.
    const int bw = widths[i] / 4, bh = heights[i] / 4;
    GLint drawBuffer = GL_BACK;
    glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
    GLuint framebuffer = 0;
    glGenFramebuffersEXT(1, &framebuffer);
    // A float format keeps word values up to 65535, which a normalized one would clamp to 1. No
    // filtering is wanted, since neighbouring pixels are unrelated blocks.
    const GLuint target = AttachTarget(framebuffer, GL_RGBA32F_ARB, GL_RGBA, GL_FLOAT, bw, bh, GL_NEAREST);
    if (!target) {
      glDrawBuffer(static_cast<GLenum>(drawBuffer));
      glDeleteFramebuffersEXT(1, &framebuffer);
      ok = false;
      break;
    }
    // The shader steps by single texels of the source level, so it gets that level's size and not
    // the target's.
    const float size[2] = {float(widths[i]), float(heights[i])};
    DrawThrough(encoder, state->texture, bw, bh, size);
    std::vector<float> texels(size_t(bw) * bh * 4);
    glBindTexture(GL_TEXTURE_2D, target);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, texels.data());
    glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0);
    glDrawBuffer(static_cast<GLenum>(drawBuffer));
    glDeleteFramebuffersEXT(1, &framebuffer);
    glDeleteTextures(1, &target);
    uint8_t* out = blocks[size_t(i)].data();
    for (size_t k = 0; k < size_t(bw) * bh; ++k)
      for (int v = 0; v < 4; ++v) {
        const float f = texels[k * 4 + size_t(v)];
        // The shader added 0.5, so cutting off the fraction gives the intended whole number even
        // after a small rounding error: 63488.5 becomes 63488.
        const uint32_t value = f <= 0 ? 0u : f >= 65535.0f ? 65535u : static_cast<uint32_t>(f);
        // DXT1 stores its words low byte first: 63488 is 0xF800, pure red in 5:6:5, and is written
        // as 0x00, 0xF8.
        out[k * 8 + size_t(v) * 2] = static_cast<uint8_t>(value);
        out[k * 8 + size_t(v) * 2 + 1] = static_cast<uint8_t>(value >> 8);
      }
    ok = glGetError() == GL_NO_ERROR;
    rendered = i + 1;
  }
  // The working texture goes whether or not the loop succeeded.
  if (state->texture) {
    glDeleteTextures(1, &state->texture);
    state->texture = 0;
  }
  // The table has not been touched up to here, so the caller can still hand it to the driver path.
  if (!ok || rendered == 0) return false;
  // Levels below 4 x 4 take the first bytes of the level before them.
  for (int i = rendered; i < levels; ++i)
    std::memcpy(blocks[size_t(i)].data(), blocks[size_t(i - 1)].data(), blocks[size_t(i)].size());
  int64_t total = 0;
  for (const auto& level : blocks) total += int64_t(level.size());
  uint8_t* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
  if (!data) return false;
  int64_t offset = 0;
  for (int i = 0; i < levels; ++i) {
    std::memcpy(data + offset, blocks[size_t(i)].data(), blocks[size_t(i)].size());
    table->levelWidth[i] = widths[i];
    table->levelHeight[i] = heights[i];
    table->levelSize[i] = static_cast<int32_t>(blocks[size_t(i)].size());
    table->levelOffset[i] = static_cast<int32_t>(offset);
    offset += int64_t(blocks[size_t(i)].size());
  }
  // The old chain is freed only once the new one is complete. The table owns data from here on,
  // and it must come from malloc because it is released with free.
  std::free(table->data);
  table->data = data;
  table->dataBytes = total;
  table->width = fw;
  table->height = fh;
  table->channels = 4;
  table->internalFormat = GL_COMPRESSED_RGBA_S3TC_DXT1_EXT;
  table->lastLevel = levels - 1;
  return true;
}

// GLU scales the image to power-of-two sides where needed and builds the chain; the driver
// compresses the levels because of the internal format asked for. Nothing is returned: a failure
// shows as lastLevel -1 in the table.
void CompressWithDriver(const uint8_t* image, uint32_t pixelFormat, int width, int height, TextureLevelTable* table) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  const GLfloat border[4] = {0, 0, 0, 0};
  glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gluBuild2DMipmaps(GL_TEXTURE_2D, GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, width, height, pixelFormat, GL_UNSIGNED_BYTE,
                    image);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glFinish();
  // Read back from GL, because GLU may have chosen a size other than width x height.
  GLint w0 = 0, h0 = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w0);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h0);
  const int last = MipLevelCount(w0, h0) - 1;
  int64_t total = 0;
  // glGetCompressedTexImageARB is tested here because EntryPointsLoaded does not cover it, and
  // this path also runs when the GPU encoder is not ready.
  bool ok = w0 > 0 && h0 > 0 && last < TextureLevelTable::kMaxLevels && glGetCompressedTexImageARB;
  for (int level = 0; ok && level <= last; ++level) {
    GLint w = 0, h = 0, size = 0, compressed = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED, &compressed);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE_ARB, &size);
    // A driver may keep a level uncompressed. Its bytes would not be DXT1 blocks, so one such
    // level rejects the whole chain.
    if (w <= 0 || h <= 0 || size <= 0 || !compressed) ok = false;
    table->levelWidth[level] = w;
    table->levelHeight[level] = h;
    table->levelSize[level] = size;
    // Levels lie end to end: sizes 32, 16 and 8 give offsets 0, 32 and 48.
    table->levelOffset[level] = static_cast<int32_t>(total);
    total += size;
  }
  uint8_t* data = ok ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total))) : nullptr;
  if (data) {
    for (int level = 0; level <= last; ++level)
      glGetCompressedTexImageARB(GL_TEXTURE_2D, level, data + table->levelOffset[level]);
    std::free(table->data);
    table->data = data;
    table->dataBytes = total;
    table->width = w0;
    table->height = h0;
    table->channels = 4;
    table->internalFormat = GL_COMPRESSED_RGBA_S3TC_DXT1_EXT;
    table->lastLevel = last;
  } else {
    table->lastLevel = -1;
  }
  glDeleteTextures(1, &texture);
}

// Subtracting 1 flips the lowest set bit and those below it: 8 & 7 is 0, but 12 & 11 is 8. The
// first test keeps out 0, which would pass the second.
bool IsPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

// False covers both rejected arguments, where the table stays as it was, and a run through the
// driver, so by itself it does not mean failure.
bool CompressDxt1Mipmaps(Dxt1TextureState* state, const uint8_t* image, uint32_t pixelFormat, int width, int height,
                         TextureLevelTable* table) {
  if (!state || !image || !table || width <= 0 || height <= 0) return false;
  state->pixelFormat = pixelFormat;
  int fw = 0, fh = 0;
  FitPowerOfTwo(width, height, pixelFormat, &fw, &fh);
  const int levels = MipLevelCount(fw, fh);
  const GpuDxtEncoder& gpu = g_encoder;
  // The GPU takes RGB only. A square image that already has its fitted width goes to the driver
  // below 1024: if they fit unchanged, 512 x 512 does, while 1024 x 1024 and 512 x 256 do not.
  // Fitted sides above 4 ensure at least one level the encoder can render. The source is uploaded
  // at its own size or in tiles of it, so sides that are not powers of two need the extension.
  const bool gpuPath = gpu.ready && pixelFormat == GL_RGB && (width != height || width != fw || width >= 1024) &&
                       fw > 4 && fh > 4 && (gpu.nonPowerOfTwo || (IsPowerOfTwo(width) && IsPowerOfTwo(height)));
  if (gpuPath && EncodeOnGpu(state, image, width, height, fw, fh, levels, table)) return true;
  CompressWithDriver(image, pixelFormat, width, height, table);
  return false;
}
