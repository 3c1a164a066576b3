#include "textures/Dxt1Mipmaps.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/GlExtensions.h"
#include "platform/opengl/GL.h"
#include "textures/MipmapFit.h"
#include "textures/TextureLevelTable.h"

const char* const kCopyShaderSource =
    "uniform sampler2D OriginalTexture;\n"
    "void main()\n"
    "{\n"
    "  gl_FragColor = texture2D(OriginalTexture, gl_TexCoord[0].st);\n"
    "}\n";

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

GpuDxtEncoder g_encoder;

bool InExtensionString(const char* name) {
  const char* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  return all && std::strstr(all, name) != nullptr;
}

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

bool EntryPointsLoaded() {
  return glCreateProgramObjectARB && glDeleteObjectARB && glUseProgramObjectARB && glCreateShaderObjectARB &&
         glShaderSourceARB && glCompileShaderARB && glGetObjectParameterivARB && glAttachObjectARB &&
         glGetInfoLogARB && glLinkProgramARB && glGetUniformLocationARB && glUniform4fARB && glUniform2fARB &&
         glUniform1iARB && glGetShaderSourceARB && glCompressedTexImage2DARB && glGenFramebuffersEXT &&
         glBindFramebufferEXT && glFramebufferTexture2DEXT && glDeleteFramebuffersEXT;
}

}  // namespace

const GpuDxtEncoder& CheckGpuDxtEncoder() {
  if (g_encoder.checked) return g_encoder;
  g_encoder.checked = true;
  LoadGlExtensions();
  g_encoder.nonPowerOfTwo = InExtensionString("GL_ARB_texture_non_power_of_two");
  if (!InExtensionString("GL_ARB_shading_language_100") || !InExtensionString("GL_ARB_texture_float") ||
      !InExtensionString("GL_EXT_framebuffer_object") || !IsGlExtensionSupported("GL_ARB_shader_objects") ||
      !IsGlExtensionSupported("GL_ARB_color_buffer_float") || !EntryPointsLoaded())
    return g_encoder;
  const GLhandleARB copy = BuildProgram(kCopyShaderSource);
  const GLhandleARB encoder = copy ? BuildProgram(kDxt1EncoderShaderSource) : 0;
  if (!copy || !encoder) {
    if (copy) glDeleteObjectARB(copy);
    return g_encoder;
  }
  g_encoder.copyProgram = static_cast<uintptr_t>(copy);
  g_encoder.encoderProgram = static_cast<uintptr_t>(encoder);
  g_encoder.ready = true;
  return g_encoder;
}

void ResetGpuDxtEncoderForTests() { g_encoder = GpuDxtEncoder(); }

namespace {

// The GPU path; false when anything fails (then nothing is left behind).
bool EncodeOnGpu(Dxt1TextureState*, const uint8_t*, int, int, int, int, int, TextureLevelTable*) { return false; }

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
  GLint w0 = 0, h0 = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w0);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h0);
  const int last = MipLevelCount(w0, h0) - 1;
  int64_t total = 0;
  bool ok = w0 > 0 && h0 > 0 && last < TextureLevelTable::kMaxLevels && glGetCompressedTexImageARB;
  for (int level = 0; ok && level <= last; ++level) {
    GLint w = 0, h = 0, size = 0, compressed = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED, &compressed);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE_ARB, &size);
    if (w <= 0 || h <= 0 || size <= 0 || !compressed) ok = false;
    table->levelWidth[level] = w;
    table->levelHeight[level] = h;
    table->levelSize[level] = size;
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

bool IsPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

bool CompressDxt1Mipmaps(Dxt1TextureState* state, const uint8_t* image, uint32_t pixelFormat, int width, int height,
                         TextureLevelTable* table) {
  if (!state || !image || !table || width <= 0 || height <= 0) return false;
  state->pixelFormat = pixelFormat;
  int fw = 0, fh = 0;
  FitPowerOfTwo(width, height, pixelFormat, &fw, &fh);
  const int levels = MipLevelCount(fw, fh);
  const GpuDxtEncoder& gpu = g_encoder;
  const bool gpuPath = gpu.ready && pixelFormat == GL_RGB && (width != height || width != fw || width >= 1024) &&
                       fw > 4 && fh > 4 && (gpu.nonPowerOfTwo || (IsPowerOfTwo(width) && IsPowerOfTwo(height)));
  if (gpuPath && EncodeOnGpu(state, image, width, height, fw, fh, levels, table)) return true;
  CompressWithDriver(image, pixelFormat, width, height, table);
  return false;
}
