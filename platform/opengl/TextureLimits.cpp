/*
 * Answers texture size questions from two atomics, the driver's maximum and a test cap, and asks
 * GL only while the calling thread has a current context.
 */
#include "platform/opengl/TextureLimits.h"

#include <atomic>

#include "platform/opengl/GL.h"

namespace {

std::atomic<int> g_driverMax{0};
std::atomic<int> g_cap{0};

}  // namespace

int MaxTextureSize() {
  if (g_driverMax == 0 && wglGetCurrentContext()) {
    GLint value = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
    // A query that yields nothing leaves value at 0, so nothing is kept and a later call asks
    // again.
    if (value > 0) g_driverMax = value;
  }
  const int cap = g_cap;
  const int driver = g_driverMax;
  // With a driver maximum of 16384, a cap of 4096 gives 4096 and a cap of 32768 gives 16384.
  return cap > 0 && (driver == 0 || cap < driver) ? cap : driver;
}

bool ProxyTextureFits(int width, int height, uint32_t internalFormat, int level) {
  const int cap = g_cap;
  if (width <= 0 || height <= 0) return false;
  if (cap > 0 && (width > cap || height > cap)) return false;
  if (!wglGetCurrentContext()) return false;
  glTexImage2D(GL_PROXY_TEXTURE_2D, level, static_cast<GLint>(internalFormat), width, height, 0, GL_RGBA,
               GL_UNSIGNED_BYTE, nullptr);
  GLint got = 0;
  glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &got);
  return got != 0;
}

void SetMaxTextureSizeCapForTests(int cap) { g_cap = cap; }
