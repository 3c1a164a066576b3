/*
 * Checks a texture block's header against its size and limits, filling the result only on success.
 */
#include "cooker/TextureBlock.h"

#include "textures/RawTextureFile.h"

bool TextureBlock::Read(const uint8_t* block, int64_t size, TextureBlock* out) {
  TextureSource s;
  if (block == nullptr || size < 20 || !ParseRawTextureFile(block, static_cast<size_t>(size), &s)) return false;
  if (s.width > kMaxSide || s.height > kMaxSide || s.byteCount <= 0) return false;
  TextureBlock t;
  t.width = s.width;
  t.height = s.height;
  t.channels = s.channels;
  t.kind = s.kind;
  t.byteCount = s.byteCount;
  t.bytes = s.pixels;
  t.raw = t.kind == 2 || t.byteCount == t.PixelBytes();
  // Only kind 2 can fail here: 4 x 4 with 4 channels needs 64 bytes, and extra bytes are accepted.
  if (t.raw && t.byteCount < t.PixelBytes()) return false;
  *out = t;
  return true;
}
