#pragma once
// The texture size limits of the OpenGL driver, in one place: the largest
// side (GL_MAX_TEXTURE_SIZE) and the proxy-texture test. Tests can cap the
// maximum (a software driver reports far more than the sizes worth testing).
#include <cstdint>

// GL_MAX_TEXTURE_SIZE of the current context (kept once read), lowered to
// the cap when one is set; 0 when no context was ever current.
int MaxTextureSize();
// True when the driver accepts a 2D texture of that size, internal format
// and level (the GL_PROXY_TEXTURE_2D test); sides above the cap never fit.
bool ProxyTextureFits(int width, int height, uint32_t internalFormat, int level);
// Tests: caps the maximum (0 removes the cap).
void SetMaxTextureSizeCapForTests(int cap);
