#pragma once
// The power-of-two sizes textures are fitted to before their mip chains are
// built. Both need an OpenGL context current for the proxy-texture tests.
#include <cstdint>

// The side the mipmap builder rounds n to: halve n and double a factor until
// n is 1 or 3; 3 ends at four times the factor (a side rounds up when its two
// highest bits are set).
int MipmapBuilderSide(int n);
// The size the CPU conversion builds its mip chain at: both sides rounded as
// above, scaled into M = max(GL_MAX_TEXTURE_SIZE, 4096), then halved until a
// proxy texture of that internal format accepts them (never asked when the
// maximum is exactly 1024); when nothing fits, the rounded sides clamped to M.
void FitMipmapBuilderSize(int width, int height, uint32_t internalFormat, int* fittedWidth, int* fittedHeight);
// The size of the GPU DXT1 chain: each side 2 to its base-2 logarithm
// rounded (halves up), scaled into min(GL_MAX_TEXTURE_SIZE, 4096), then halved
// while both sides are 5 or more and a proxy texture refuses them.
void FitPowerOfTwo(int width, int height, uint32_t pixelFormat, int* fittedWidth, int* fittedHeight);
// floor(log2(larger side)) + 1.
int MipLevelCount(int width, int height);
