// The baking of a merged node's atlas, one texture channel at a time: each
// child's texture of the channel is decoded, brought to its baked size and
// every texture slot of the child copied (or scaled) into its place in the
// atlas; the atlas then becomes the node's texture of that channel.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cooker/ImageScale.h"
#include "cooker/NodeMerge.h"
#include "cooker/SectionLock.h"
#include "cooker/TextureBlock.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/ImageCodec.h"

namespace NodeMerge {
namespace {

// A child texture whose pixels would need more than this is skipped.
constexpr uint64_t kMaxDecodedBytes = 256ull << 20;
constexpr int kRaw = 2;
constexpr int kJpeg = 3;
constexpr int kPng = 6;
// The flags of the texture definition of a marked node.
constexpr uint32_t kMarkedNodeTextureFlags = 313;

bool IsPngFile(const uint8_t* d, size_t n) { return n >= 4 && d[0] == 0x89 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G'; }

// A child's base-colour texture block into the context's pixels: raw
// blocks are copied, compressed ones decoded (the context's kind becomes
// the block's). False for blocks whose values disagree with each other or
// the block, or that do not decode.
bool ReadBaseTexture(NodeBuildContext* context, const uint8_t* block, LONG size, int* width, int* height,
                     int* channels) {
  TextureBlock t;
  if (!TextureBlock::Read(block, size, &t) || static_cast<uint64_t>(t.PixelBytes()) > kMaxDecodedBytes) return false;
  const size_t need = static_cast<size_t>(t.PixelBytes());
  if (t.raw) {
    context->pixels.assign(t.bytes, t.bytes + need);
  } else {
    if (context->decoder == nullptr) return false;
    context->pixels.resize(need);
    if (FAILED(context->decoder->Decode(kJpeg, t.width, t.height, t.channels, t.byteCount, t.bytes,
                                        context->pixels.data()))) {
      return false;
    }
    context->textureKind = t.kind;
  }
  *width = t.width;
  *height = t.height;
  *channels = t.channels;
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

// Copies child i's slots out of its baked texture (tw x th, c channels)
// into the atlas. fx and fy map the slots' source rectangles (in the
// child's base-colour pixels) onto the baked texture.
void CopySlots(NodeBuildContext* context, int i, const uint8_t* texture, int tw, int th, int c, double fx,
               double fy) {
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
      continue;
    }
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

// The file bytes of child id's texture of a channel (4, 8, 16 or 32).
HRESULT ChannelFile(MLT::MLT_Handler* handler, int64_t id, int channel, LONG* size, const uint8_t** data) {
  switch (channel) {
    case 4: return handler->GetLODNodeNormalTextureData(id, size, data);
    case 8: return handler->GetLODNodeOcclusionTextureData(id, size, data);
    case 16: return handler->GetLODNodeEmissiveTextureData(id, size, data);
    default: return handler->GetLODNodeSpecularTextureData(id, size, data);
  }
}

bool ChannelPresent(const NodeBuildContext* context, int channel) {
  switch (channel) {
    case 4: return context->hasNormal != 0;
    case 8: return context->hasOcclusion != 0;
    case 16: return context->hasEmissive != 0;
    default: return context->hasSpecular != 0;
  }
}

}  // namespace

int BakeNodeTexture(const MergeEnvironment& env, NodeBuildContext* context, int channel) {
  if ((channel != 0 && channel != 4 && channel != 8 && channel != 16 && channel != 32) ||
      context->atlasPixels == nullptr || context->handler == nullptr || context->node == nullptr ||
      context->atlasWidth < 1 || context->atlasHeight < 1 || context->atlasBytesPerPixel < 1 ||
      context->atlasBytesPerPixel > 4) {
    return 1;
  }
  MLT::MLT_Handler* handler = context->handler;
  // 1. The decoder and the channel's state.
  if (context->decoder == nullptr) {
    PlinCreateInstance(CLSID_ImageCodec, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IImageCodec),
                       reinterpret_cast<void**>(&context->decoder));
  }
  context->texturePng = 0;
  context->textureKind = kRaw;
  context->textureChannels = 0;
  const bool interior = context->interiorLOD != 0;
  const uint64_t atlasBytes = static_cast<uint64_t>(context->atlasWidth) * context->atlasHeight *
                              static_cast<uint64_t>(context->atlasBytesPerPixel);
  bool lastFailed = false;
  bool anyBaked = false;
  bool atlasCleared = channel == 0;
  for (int i = 0; i < 4 && context->children[i] != nullptr; ++i) {
    const int64_t id = context->children[i]->NodeId();
    int w = 0, h = 0, c = 0;
    {
      // 2. Sizes and channel presence; the texture's bytes are copied so
      // that the decoding runs outside the lock.
      SectionLock hold(env.lock);
      LONG textureSize = 0;
      handler->GetLODNodeSizes(id, nullptr, &textureSize, nullptr, nullptr, nullptr);
      LONG normal = 0, occlusion = 0, specular = 0, emissive = 0;
      handler->GetNodePBRTextureSizes(id, &normal, &occlusion, &specular, &emissive);
      NodeBuildContext::SetAttributeFlags(context, normal, occlusion, specular, emissive);
      if (textureSize <= 0) continue;
      if (channel != 0 && !ChannelPresent(context, channel)) continue;
      LONG size = 0;
      const uint8_t* bytes = nullptr;
      const HRESULT hr = channel == 0 ? handler->GetLODNodeTextureData(id, &size, &bytes)
                                      : ChannelFile(handler, id, channel, &size, &bytes);
      if (FAILED(hr) || bytes == nullptr || size <= 0) {
        lastFailed = true;
        continue;
      }
      context->staging.assign(bytes, bytes + size);
    }
    const uint8_t* bytes = context->staging.data();
    const LONG size = static_cast<LONG>(context->staging.size());
    if (channel == 0) {
      // 3. The base colour.
      if (!ReadBaseTexture(context, bytes, size, &w, &h, &c)) {
        lastFailed = true;
        continue;  // its slots stay unfilled
      }
    } else {
      // 4. A channel texture: its JPEG or PNG file, decoded.
      context->textureKind = kJpeg;
      context->texturePng = IsPngFile(bytes, static_cast<size_t>(size)) ? 1 : 0;
      if (!handler->UncompressPBRTexture(bytes, size, &context->pixels, kMaxDecodedBytes, &w, &h, &c)) {
        lastFailed = true;
        continue;
      }
    }
    lastFailed = false;
    if (c == 4 && channel != 0) {
      // Channel maps keep their colour only.
      for (size_t p = 0, n = static_cast<size_t>(w) * h; p < n; ++p) {
        std::memmove(&context->pixels[p * 3], &context->pixels[p * 4], 3);
      }
      c = 3;
    }
    context->textureChannels = c;
    if (!atlasCleared) {
      // The atlas still holds the previous channel: start from the fill.
      std::memset(context->atlasPixels, 99, atlasBytes);
      atlasCleared = true;
    }
    // 5. The baked size of the child's texture.
    int tw = w, th = h;
    if (interior && tw >= 8) tw /= 2;
    if (interior && th >= 8) th /= 2;
    tw = BakedTextureSide(std::max(tw, 4));
    th = BakedTextureSide(std::max(th, 4));
    // 6. Scaled when it differs.
    const uint8_t* texture = context->pixels.data();
    if (tw != w || th != h) {
      context->scaled.resize(static_cast<size_t>(tw) * th * c);
      ScaleImage8(c, w, h, context->pixels.data(), tw, th, context->scaled.data());
      texture = context->scaled.data();
    }
    // 7. The slots; their rectangles are in the base texture's pixels.
    const int baseW = context->childTextureWidth[i] > 0 ? context->childTextureWidth[i] : w;
    const int baseH = context->childTextureHeight[i] > 0 ? context->childTextureHeight[i] : h;
    CopySlots(context, i, texture, tw, th, c, static_cast<double>(tw) / baseW, static_cast<double>(th) / baseH);
    anyBaked = true;
  }
  if (!anyBaked || lastFailed) return 1;

  // 8. The atlas as the node's texture of the channel.
  if (atlasBytes > INT32_MAX - 20) return 1;
  int kind = kRaw;
  const uint8_t* data = context->atlasPixels;
  LONG bytes = static_cast<LONG>(atlasBytes);
  SAFEARRAY* png = nullptr;
  BYTE* jpeg = nullptr;
  if (context->textureKind != kRaw) {
    SectionLock hold(env.lock);
    if (context->texturePng != 0) {
      if (FAILED(handler->CompressTextureToPNG(context->atlasPixels, atlasBytes, context->atlasBytesPerPixel,
                                               context->atlasWidth, context->atlasHeight, &png)) ||
          png == nullptr) {
        return 1;
      }
      data = static_cast<const uint8_t*>(png->pvData);
      bytes = static_cast<LONG>(png->rgsabound[0].cElements);
      kind = kPng;
    } else {
      LONG size = 0;
      if (context->decoder == nullptr ||
          FAILED(context->decoder->Encode(kJpeg, context->atlasWidth, context->atlasHeight,
                                          context->atlasBytesPerPixel, context->atlasPixels, &size, &jpeg)) ||
          jpeg == nullptr) {
        return 1;
      }
      data = jpeg;
      bytes = size;
      kind = kJpeg;
    }
  }
  // 9. The texture definition of the node.
  MLT::SphereNode* node = context->node;
  bool marked = false;
  {
    SectionLock hold(env.lock);
    const int64_t savedNode = handler->currentNodeId;
    const uint8_t savedLevel = handler->currentLevelByte;
    const int64_t savedBytes = handler->definedTextureBytes;
    const int32_t savedCount = handler->definedTextureCount;
    handler->currentNodeId = node->NodeId();
    handler->currentLevelByte = static_cast<uint8_t>(node->level + 8);
    handler->definedTextureBytes = 0;
    handler->definedTextureCount = 0;
    marked = handler->IsNodeMarked(node->NodeId());
    uint32_t flags = marked ? kMarkedNodeTextureFlags : 0;
    handler->DefineAndSetMaterialTexture(context->atlasWidth, context->atlasHeight, context->atlasBytesPerPixel,
                                         bytes, kind, data, &flags, channel);
    handler->definedTextureBytes = savedBytes;
    handler->definedTextureCount = savedCount;
    handler->currentNodeId = savedNode;
    handler->currentLevelByte = savedLevel;
  }
  if (png != nullptr) SafeArrayDestroy(png);
  if (jpeg != nullptr) CoTaskMemFree(jpeg);
  if (!marked) {
    node->textureField = static_cast<int32_t>((1.0 - context->wastePercent * 0.01) * context->atlasWidth *
                                              context->atlasHeight);
    node->textureCode = static_cast<uint32_t>(
        (static_cast<int64_t>(context->atlasBytesPerPixel) * 4096 + context->atlasWidth) * 4096 +
        context->atlasHeight - 4097);
  }
  return 1;
}

}  // namespace NodeMerge
