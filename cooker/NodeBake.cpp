// The baking of a merged node's atlas: each child texture is brought to its
// baked size and every texture slot of the child copied (or scaled) into
// its place in the atlas; the atlas then becomes the node's texture.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cooker/ImageScale.h"
#include "cooker/NodeMerge.h"
#include "platform/arborell/MLTHandler.h"

namespace NodeMerge {
namespace {

constexpr int kMaxSide = 16384;
constexpr uint64_t kMaxDecodedBytes = 256ull << 20;

int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A child's raw texture block checked against itself: false for sizes,
// channels or byte counts that disagree or run past the block.
bool RawTexture(const uint8_t* block, LONG size, int* width, int* height, int* channels, const uint8_t** pixels) {
  if (block == nullptr || size < 20) return false;
  const int32_t w = ReadI32(block), h = ReadI32(block + 4), c = ReadI32(block + 8);
  const int32_t kind = ReadI32(block + 12), byteCount = ReadI32(block + 16);
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || c < 1 || c > 4 || byteCount < 0) return false;
  const uint64_t need = static_cast<uint64_t>(w) * h * c;
  if (need > kMaxDecodedBytes) return false;
  if (static_cast<uint64_t>(byteCount) > static_cast<uint64_t>(size) - 20) return false;
  const bool raw = kind == 2 || static_cast<uint64_t>(byteCount) == need;
  if (!raw || static_cast<uint64_t>(byteCount) < need) return false;
  *width = w;
  *height = h;
  *channels = c;
  *pixels = block + 20;
  return true;
}

// Writes a w x h rectangle of c-channel pixels (row pitch pitch) into the
// atlas at (x, y), widening grey pixels to the atlas's channels.
void PutPixels(NodeBuildContext* context, const uint8_t* src, size_t pitch, int c, int x, int y, int w, int h) {
  const int ab = context->atlasBytesPerPixel;
  const int aw = context->atlasWidth, ah = context->atlasHeight;
  for (int row = 0; row < h; ++row) {
    const int ty = y + row;
    if (ty < 0 || ty >= ah) continue;
    const uint8_t* s = src + static_cast<size_t>(row) * pitch;
    uint8_t* d = context->atlasPixels + (static_cast<size_t>(ty) * aw) * ab;
    for (int col = 0; col < w; ++col) {
      const int tx = x + col;
      if (tx < 0 || tx >= aw) continue;
      const uint8_t* px = s + static_cast<size_t>(col) * c;
      uint8_t* o = d + static_cast<size_t>(tx) * ab;
      if (c == ab) {
        std::memcpy(o, px, static_cast<size_t>(c));
      } else if (c == 1 || c == 2) {
        for (int k = 0; k < std::min(ab, 3); ++k) o[k] = px[0];
        if (ab == 4) o[3] = c == 2 ? px[1] : 255;
        if (ab == 2) o[1] = c == 2 ? px[1] : 255;
      } else {
        std::memcpy(o, px, static_cast<size_t>(std::min(c, ab)));
        if (ab == 4 && c < 4) o[3] = 255;
      }
    }
  }
}

}  // namespace

int BakeNodeTexture(const MergeEnvironment& env, NodeBuildContext* context, int channel) {
  // Only the base colour is baked: the channel textures need the image
  // decoders, and a node without them keeps its base texture.
  if (channel != 0 || context->atlasPixels == nullptr || context->handler == nullptr || context->node == nullptr) {
    return 1;
  }
  MLT::MLT_Handler* handler = context->handler;
  const bool interior = context->interiorLOD != 0;
  context->textureKind = 2;
  bool anyBaked = false;
  for (int i = 0; i < 4 && context->children[i] != nullptr; ++i) {
    const int64_t id = context->children[i]->NodeId();
    int w = 0, h = 0, c = 0;
    {
      LONG size = 0;
      const uint8_t* block = nullptr;
      if (env.lock != nullptr) EnterCriticalSection(env.lock);
      const bool ok = SUCCEEDED(handler->GetLODNodeTextureData(id, &size, &block));
      const uint8_t* pixels = nullptr;
      const bool raw = ok && RawTexture(block, size, &w, &h, &c, &pixels);
      if (raw) context->pixels.assign(pixels, pixels + static_cast<size_t>(w) * h * c);
      if (env.lock != nullptr) LeaveCriticalSection(env.lock);
      if (!raw) continue;  // compressed or inconsistent: its slots stay unfilled
    }
    // The baked size of the child's texture.
    int tw = w, th = h;
    if (interior && tw >= 8) tw /= 2;
    if (interior && th >= 8) th /= 2;
    tw = BakedTextureSide(std::max(tw, 4));
    th = BakedTextureSide(std::max(th, 4));
    const uint8_t* texture = context->pixels.data();
    if (tw != w || th != h) {
      context->scaled.resize(static_cast<size_t>(tw) * th * c);
      ScaleImage8(c, w, h, context->pixels.data(), tw, th, context->scaled.data());
      texture = context->scaled.data();
    }
    const double fx = static_cast<double>(tw) / w, fy = static_cast<double>(th) / h;
    const size_t pitch = static_cast<size_t>(tw) * c;
    std::vector<uint8_t> cut, fitted;
    for (TextureSlot& slot : context->slots) {
      if (slot.childIndex != i) continue;
      if (slot.sharedSlot >= 0 && slot.sharedSlot < static_cast<int32_t>(context->slots.size())) {
        const TextureSlot& shared = context->slots[slot.sharedSlot];
        slot.atlasX = shared.atlasX;
        slot.atlasY = shared.atlasY;
        slot.atlasWidth = shared.atlasWidth;
        slot.atlasHeight = shared.atlasHeight;
        continue;
      }
      if (slot.atlasWidth <= 0 || slot.atlasHeight <= 0 || slot.atlasX < 0 || slot.atlasY < 0) continue;
      // The slot's source rectangle in the baked texture, clipped to it.
      const int sx = std::clamp(static_cast<int>(std::lround(slot.sourceX * fx)), 0, tw - 1);
      const int sy = std::clamp(static_cast<int>(std::lround(slot.sourceY * fy)), 0, th - 1);
      const int sw = std::clamp(static_cast<int>(std::lround(slot.sourceWidth * fx)), 1, tw - sx);
      const int sh = std::clamp(static_cast<int>(std::lround(slot.sourceHeight * fy)), 1, th - sy);
      const uint8_t* origin = texture + static_cast<size_t>(sy) * pitch + static_cast<size_t>(sx) * c;
      if (sw == slot.atlasWidth && sh == slot.atlasHeight) {
        PutPixels(context, origin, pitch, c, slot.atlasX, slot.atlasY, sw, sh);
      } else {
        cut.resize(static_cast<size_t>(sw) * sh * c);
        for (int row = 0; row < sh; ++row) {
          std::memcpy(cut.data() + static_cast<size_t>(row) * sw * c, origin + static_cast<size_t>(row) * pitch,
                      static_cast<size_t>(sw) * c);
        }
        fitted.resize(static_cast<size_t>(slot.atlasWidth) * slot.atlasHeight * c);
        ScaleImage8(c, sw, sh, cut.data(), slot.atlasWidth, slot.atlasHeight, fitted.data());
        PutPixels(context, fitted.data(), static_cast<size_t>(slot.atlasWidth) * c, c, slot.atlasX, slot.atlasY,
                  slot.atlasWidth, slot.atlasHeight);
      }
    }
    anyBaked = true;
  }
  if (!anyBaked) return 1;
  // The atlas as the node's raw texture block.
  const uint64_t bytes = static_cast<uint64_t>(context->atlasWidth) * context->atlasHeight *
                         static_cast<uint64_t>(context->atlasBytesPerPixel);
  if (bytes + 20 > INT32_MAX) return 1;
  std::vector<uint8_t> block(20 + bytes);
  const int32_t header[5] = {context->atlasWidth, context->atlasHeight, context->atlasBytesPerPixel, 2,
                             static_cast<int32_t>(bytes)};
  std::memcpy(block.data(), header, 20);
  std::memcpy(block.data() + 20, context->atlasPixels, bytes);
  MLT::SphereNode* node = context->node;
  {
    if (env.lock != nullptr) EnterCriticalSection(env.lock);
    if (env.setTexture) env.setTexture(node->NodeId(), static_cast<LONG>(block.size()), block.data());
    if (env.lock != nullptr) LeaveCriticalSection(env.lock);
  }
  node->textureField = static_cast<int32_t>((1.0 - context->wastePercent * 0.01) * context->atlasWidth *
                                            context->atlasHeight);
  node->textureCode = static_cast<uint32_t>(
      (static_cast<int64_t>(context->atlasBytesPerPixel) * 4096 + context->atlasWidth) * 4096 +
      context->atlasHeight - 4097);
  return 1;
}

}  // namespace NodeMerge
