#pragma once
// The texture codec of the object model: decodes GPU-compressed texture
// blocks into 4-byte pixels in the order of the image the blocks were made
// from. Only RGBA DXT5 two-dimensional textures of unsigned bytes with four
// components are known; anything else answers E_INVALIDARG.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_TextureCodec = MakeGuid("07E99BDF-8803-427D-A6DB-CBA1A3DD25BE");

// The OpenGL names the codec is asked with.
inline constexpr ULONG kTextureFormatDxt5 = 0x83F3;  // GL_COMPRESSED_RGBA_S3TC_DXT5_EXT
inline constexpr ULONG kTextureTarget2D = 0x0DE1;    // GL_TEXTURE_2D
inline constexpr ULONG kTextureUnsignedByte = 0x1401;  // GL_UNSIGNED_BYTE

struct ITextureCodec : IUnknown {
  NIMBREL_IID("14E6C31C-05D7-441B-BF38-B2E98BE1E52C")
  // Slot 3: byteCount bytes of blocks for a width x height texture into
  // width x height x components bytes of pixels. E_INVALIDARG for another
  // format, target, type or component count, a side that is not positive,
  // or a byte count other than the blocks' size.
  virtual HRESULT DecodeTexture(ULONG format, ULONG target, ULONG type, LONG components, LONG width, LONG height,
                                LONG byteCount, const BYTE* blocks, BYTE* pixels) = 0;
};

namespace nimbrel::om {

// Registers the class with PlinCreateInstance (once per process).
void RegisterTextureCodecClass();

}  // namespace nimbrel::om
