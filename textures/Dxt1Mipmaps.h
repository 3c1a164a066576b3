#pragma once
// DXT1 mip chains (GL_COMPRESSED_RGBA_S3TC_DXT1_EXT) made on the GPU by a
// fragment-shader block encoder, or by the driver from GLU's chain. Needs an
// OpenGL context current on the calling thread.
#include <cstdint>

struct TextureLevelTable;

// What the steps hand each other: the working texture and the image's GL
// pixel format (also the internal format of every intermediate texture).
struct Dxt1TextureState {
  uint32_t texture = 0;
  uint32_t pixelFormat = 0;
};

// The process-wide GPU encoder: decided once, with the context current at
// the first call (the extensions, the entry points, both programs compiled
// and linked). The programs then live for the process; a later call with
// another context current makes them again for it.
struct GpuDxtEncoder {
  bool checked = false;
  bool ready = false;
  bool nonPowerOfTwo = false;
  uintptr_t copyProgram = 0;
  uintptr_t encoderProgram = 0;
  uintptr_t context = 0;  // the context the programs were made in
};
const GpuDxtEncoder& CheckGpuDxtEncoder();
// Tests: forget the decision (the programs are not deleted).
void ResetGpuDxtEncoderForTests();

// The fragment shaders' texts.
extern const char* const kCopyShaderSource;
extern const char* const kDxt1EncoderShaderSource;

// Fills table with the DXT1 chain of the image (pixel format, width x height,
// rows from the first row in memory). True when the GPU rendered it; false
// when the driver compressed it (the table is filled either way unless the
// driver failed, which leaves it empty).
bool CompressDxt1Mipmaps(Dxt1TextureState* state, const uint8_t* image, uint32_t pixelFormat, int width, int height,
                         TextureLevelTable* table);
