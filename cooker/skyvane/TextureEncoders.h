#pragma once
// The ETC2 path of the node texture encoders.
#include <cstdint>

#include "platform/arborell/TextureBuffers.h"

// Float RGBA pixels to a KTX file of ETC2 levels in ktx (grown as needed);
// formatIndex 0 gives RGB8, 2 RGBA8 (EAC alpha). False when nothing was
// written.
bool EncodeETC2KTX(int width, int height, const float* rgba, int formatIndex, MLT::TextureBuffer* ktx,
                   uint32_t* size);
