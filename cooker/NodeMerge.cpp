/*
 * Builds a tree node's mesh, regions and atlas out of its one to four children. MergeNodes gathers
 * the children, may reduce their triangles, bakes the atlas and writes the output;
 * PopulateInteriorNode does the same with vertices welded through a point grid and turns to
 * MergeNodes where welding does not apply or fails. The steps share the NodeBuildContext and the
 * mesh copies in MeshBuffers, which the reductions change in place. Baking has to come before
 * writing, because the output reads the slots' atlas places and reuses the context's pixel buffer
 * for its vertices.
 */
#include "cooker/NodeMerge.h"
#include "cooker/SectionLock.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "cooker/CookerSettings.h"
#include "cooker/PointGrid.h"
#include "cooker/TriangleReduction.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/arborell/NodeDataStore.h"
#include "platform/objectmodel/ProgressObjects.h"

namespace NodeMerge {
namespace {

// Copied byte by byte because the counts inside a block can lie at an address that is not aligned
// for a 32-bit load.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void WriteU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// Counts and first vertices come from outside: sums stay within 32 bits.
void AddClamped(int32_t* value, int64_t delta) {
  *value = static_cast<int32_t>(std::clamp<int64_t>(int64_t{*value} + delta, INT32_MIN, INT32_MAX));
}

// A headered block (a 32-bit count, then records) bounded by its size.
uint32_t RecordCount(const uint8_t* block, LONG size, uint32_t recordBytes) {
  // The declared count is cut to the whole records that fit behind it. With size 100 and 24-byte
  // records, (100 - 4) / 24 is 4, so a declared 10 gives 4 and a declared 3 stays 3. A missing,
  // short or non-positive block gives 0.
  if (block == nullptr || size < 4) return 0;
  const int32_t declared = ReadI32(block);
  if (declared <= 0) return 0;
  return std::min<uint32_t>(static_cast<uint32_t>(declared), static_cast<uint32_t>(size - 4) / recordBytes);
}

// The source width or height of a region: trunc(side x max) - trunc(side x
// min), in floats; a bound that is not a number gives no slot.
bool RegionSpan(int side, float lo, float hi, int* start, int* span) {
  // With side 256 and bounds 0.25 and 0.6 the products are 64 and 153.6, so start is 64 and 153 -
  // 64 = 89 goes to CeilToPowerOfTwo.
  const float a = static_cast<float>(side) * lo;
  const float b = static_cast<float>(side) * hi;
  // The limit of 1e8 keeps both float to int conversions, and the difference of the results,
  // inside 32 bits. The outputs are left untouched on false.
  if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a) > 1e8f || std::fabs(b) > 1e8f) return false;
  *start = static_cast<int>(std::trunc(a));
  *span = CeilToPowerOfTwo(static_cast<int>(std::trunc(b)) - *start);
  return true;
}

// The position of a coarser texture coordinate outside [0, 1] by at most
// 0.01 comes back to the edge.
bool IsGeographicNodeUnit(const MergeEnvironment& env) { return env.geographic && !env.unitSphere; }

// The cooker context's flags, or private clear ones for a handler without
// a cooker context.
struct CarriedFlags {
  // The references bind either to the cooker context, where a written flag carries over to later
  // nodes, or to the arrays in this object, where it ends with the call. In the second case
  // ownBytes[0] serves quarterBudgetFlag and ownBytes[1] and [2] serve the two forceFlags. The
  // atomic members keep the object from being copied, which would leave a copy's references on the
  // first object.
  explicit CarriedFlags(MLT::MLT_CookerContext* c)
      : probeFlag(c ? c->probeFlag : own[0]),
        weldIndicesFlag(c ? c->weldIndicesFlag : own[1]),
        weldPositionsFlag(c ? c->weldPositionsFlag : own[2]),
        mergeOnlyFlag(c ? c->mergeOnlyFlag : own[3]),
        quarterBudgetFlag(c ? c->quarterBudgetFlag : ownBytes[0]),
        absorbedFlag(c ? c->absorbedFlag : own[4]),
        forceFlags(c ? c->forceFlags : ownBytes + 1),
        keyCounter(c ? c->keyCounter : ownCounter) {}
  std::atomic<uint8_t> own[6] = {};
  uint8_t ownBytes[3] = {};
  int32_t ownCounter = 0;
  std::atomic<uint8_t>& probeFlag;
  std::atomic<uint8_t>& weldIndicesFlag;
  std::atomic<uint8_t>& weldPositionsFlag;
  std::atomic<uint8_t>& mergeOnlyFlag;
  uint8_t& quarterBudgetFlag;
  std::atomic<uint8_t>& absorbedFlag;
  uint8_t* forceFlags;
  int32_t& keyCounter;
};

// What Gather learns of one child. The texture sizes come from the head of its texture block,
// triangles from the vertices its mesh copy really holds, and regionCount is already bounded by
// the size of the region block.
struct ChildData {
  MLT::SphereNode* node = nullptr;
  int64_t id = 0;
  bool textured = false;
  int32_t width = 0, height = 0, bytesPerPixel = 0;
  uint32_t triangles = 0;
  uint32_t regionCount = 0;
};

// The result of Gather, handed on to the later steps. n is the sum of the children's triangles
// before reduction. The vertex pointers in meshes lead into the child copies of MeshBuffers, so
// they hold only as long as those copies are not grown again.
struct Gathered {
  ChildData children[4];
  int childCount = 0;
  bool textured = false;
  int64_t n = 0;
  int largestHeight = 0;
  TriangleReduction::Child meshes[4];
  bool anyChildHasChildren = false;
  bool anyMarkedLeaf = false;
  bool anyChildTextured = false;
};

}  // namespace

// The view points into the block and copies nothing, so the block has to outlive it. The layout is
// a vertex count and the vertices, a feature range count and its ranges, then an attribute range
// count and its ranges. Each count is cut to what the remaining bytes can hold, and an unreadable
// section is left empty.
MeshView ReadMesh(const uint8_t* block, uint32_t size) {
  MeshView view;
  if (block == nullptr || size < 4) return view;
  const int32_t declared = ReadI32(block);
  uint64_t v = declared > 0 ? static_cast<uint64_t>(declared) : 0;
  v = std::min<uint64_t>(v, (size - 4) / kVertexBytes);
  // Only whole triangles count. A declared 100 becomes 99 here, and as 99 differs from 100 the
  // ranges behind the vertices are not read either.
  v -= v % 3;
  view.vertexCount = static_cast<uint32_t>(v);
  view.vertices = block + 4;
  uint64_t at = 4 + v * kVertexBytes;
  // Ranges follow only when the block goes on after the vertices (and its
  // declared vertex count matched what it holds).
  if (declared <= 0 || static_cast<uint64_t>(declared) != v || at + 4 > size) return view;
  view.hasRanges = true;
  const uint32_t f = ReadU32(block + at);
  at += 4;
  view.featureRangeCount = static_cast<uint32_t>(std::min<uint64_t>(f, (size - at) / kFeatureRangeBytes));
  view.featureRanges = block + at;
  // A feature count that had to be cut means that the start of the attribute section is unknown,
  // so reading stops with the feature ranges that fit.
  if (view.featureRangeCount != f) return view;
  at += static_cast<uint64_t>(f) * kFeatureRangeBytes;
  if (at + 4 > size) return view;
  const uint32_t a = ReadU32(block + at);
  at += 4;
  view.attributeRangeCount = static_cast<uint32_t>(std::min<uint64_t>(a, (size - at) / kAttributeRangeBytes));
  view.attributeRanges = block + at;
  return view;
}

// Takes degrees and gives a point in the globe radius's unit: x points to longitude 0 on the
// equator, z to the north pole. Longitude 90, latitude 0 and height 0 give about (0, globeRadius,
// 0).
void GeoToXYZ(double globeRadius, double longitude, double latitude, double height, double* x, double* y, double* z) {
  const double lon = longitude * 0.017453292519943295;
  const double lat = latitude * 0.017453292519943295;
  const double r = globeRadius + height;
  *x = r * std::cos(lat) * std::cos(lon);
  *y = r * std::cos(lat) * std::sin(lon);
  *z = r * std::sin(lat);
}

// Thus -0.005 becomes 0 and 1.005 becomes 1, while 1.5 passes unchanged. A value that is not a
// number fails both tests and is returned as it is.
float ClampTextureCoordinate(float value) {
  if (value >= -0.01f && value < 0.0f) return 0.0f;
  if (value > 1.0f && value <= 1.01f) return 1.0f;
  return value;
}

// Tries several atlas shapes and keeps the one of least area. Each try bounds one side and leaves
// the other open, inserts the slots in packing order and measures the extent used. On success the
// slots hold the places of the best try and the context its size and waste. False when no slot has
// a size, the atlas cannot be reset or nothing was placed.
bool PackAtlas(NodeBuildContext* context, TextureAtlas* atlas) {
  std::vector<TextureSlot>& slots = context->slots;
  // Packing order: tallest first, widest first among equal heights.
  std::vector<int32_t> order;
  // slotOrder is sorted by rising height, so walking it backwards gives the tallest first.
  for (auto it = context->slotOrder.rbegin(); it != context->slotOrder.rend(); ++it) order.push_back(it->second);
  // Swapping neighbours of equal height alone cannot disturb the order by height, and the strict
  // comparison of widths lets the passes come to an end. With an empty order the inner test fails
  // before k is used as an index.
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (size_t k = order.size(); k-- > 1;) {
      TextureSlot& later = slots[order[k]];
      TextureSlot& earlier = slots[order[k - 1]];
      if (later.atlasHeight == earlier.atlasHeight && later.atlasWidth > earlier.atlasWidth) {
        std::swap(order[k], order[k - 1]);
        swapped = true;
      }
    }
  }
  int maxW = 0, maxH = 0, bpp = 0;
  for (const TextureSlot& s : slots) {
    maxW = std::max(maxW, s.atlasWidth);
    maxH = std::max(maxH, s.atlasHeight);
    bpp = std::max(bpp, s.bytesPerPixel);
  }
  if (maxW <= 0 || maxH <= 0) return false;
  const int64_t p = static_cast<int64_t>(maxW) * maxH;
  // The 64-bit value is limited before it is narrowed, as the product of two slot sides can exceed
  // an int.
  auto ceilPow = [](int64_t n) { return CeilToPowerOfTwo(static_cast<int>(std::min<int64_t>(n, INT32_MAX))); };
  // A 0 marks the open side of a candidate. The height-bounded shapes come first, then the
  // width-bounded ones; the tests for a positive side end the doubling should the start be 0.
  std::vector<std::pair<int, int>> candidates;  // (width limit, height limit)
  const int hMax = std::min(ceilPow(p / ceilPow(maxW)), 4096);
  for (int h = ceilPow(maxH); h > 0 && h <= hMax; h *= 2) candidates.push_back({0, h});
  const int wMax = std::min(ceilPow(p / ceilPow(maxH)), 4096);
  for (int w = ceilPow(maxW); w > 0 && w <= wMax; w *= 2) candidates.push_back({w, 0});

  int bestW = 4096, bestH = 4096;
  int64_t bestUsed = 0, bestArea = 0;
  bool haveBest = false;
  int prevA = -1, prevB = -1;
  for (auto [a, b] : candidates) {
    // prevA and prevB hold the limits tried last, grown ones included. If the try at height 128
    // had to grow to 512, the candidate of height 256 is skipped, since it could bring nothing
    // larger; a first width-bounded candidate still passes because its a exceeds 0.
    if (a <= prevA && b <= prevB) continue;
    int usedW = 0, usedH = 0;
    for (bool restart = true; restart;) {
      restart = false;
      prevA = a;
      prevB = b;
      // Growing starts again from an empty atlas, so that the tall slots placed first can use the
      // new room as well.
      if (!TextureAtlas::Reset(atlas, a, b)) return false;
      usedW = usedH = 0;
      // Places of an earlier try, -1 among them, are wiped. Shared slots are not packed; CopySlots
      // later gives them the place of the slot they share.
      for (TextureSlot& s : slots) {
        if (s.sharedSlot == -1) s.atlasX = s.atlasY = 0;
      }
      for (const int32_t index : order) {
        TextureSlot& s = slots[index];
        if (s.sharedSlot != -1 || s.atlasWidth <= 0 || s.atlasHeight <= 0) continue;
        if (TextureAtlas::Insert(atlas, &s)) {
          usedW = std::max(usedW, s.atlasX + s.atlasWidth);
          usedH = std::max(usedH, s.atlasY + s.atlasHeight);
          continue;
        }
        // More than the 4096 allowed: when the width is the open side, the overflow makes this
        // layout's area large, so that a layout in which all slots fit is preferred.
        usedW = 4097;
        int na = 0, nb = 0;
        if (atlas->horizontalHint > 0) {
          na = CeilToPowerOfTwo(a + atlas->horizontalHint);
        } else if (atlas->verticalHint > 0) {
          nb = CeilToPowerOfTwo(b + atlas->verticalHint);
        }
        // A restart needs a limit that stays within 4096 and differs from the present one. Without
        // the second condition the same packing would be repeated without end.
        if ((na > 0 || nb > 0) && na < 4097 && nb < 4097 && (na != a || nb != b)) {
          a = na;
          b = nb;
          restart = true;
          break;
        }
        // The other slots are still tried. A negative place makes CopySlots skip this slot and
        // WriteOutput leave the region's rectangle alone.
        s.atlasX = s.atlasY = -1;  // unplaced
      }
    }
    // The bounded side counts in full, the open one as far as it was used. With a = 0, b = 256 and
    // 300 columns used, the atlas is CeilToPowerOfTwo(300) wide and 256 high.
    const int width = a == 0 ? CeilToPowerOfTwo(usedW) : a;
    const int height = a == 0 ? b : CeilToPowerOfTwo(usedH);
    const int64_t area = static_cast<int64_t>(width) * height;
    if (area <= 0) continue;
    // At equal area the squarer shape wins: 512 x 512 and 1024 x 256 both have 262144 pixels, but
    // their sides differ by 0 and by 768. A best layout that placed nothing gives way to whatever
    // follows.
    const bool better = !haveBest || bestUsed <= 0 || area < bestArea ||
                        (area == bestArea && std::abs(width - height) < std::abs(bestW - bestH));
    if (better) {
      haveBest = true;
      bestW = width;
      bestH = height;
      bestArea = area;
      bestUsed = atlas->usedArea;
      // With an area of 65536 and 49152 used the waste is 16384 * 100 / 65536 = 25 percent, which
      // BakeNodeTexture turns back into a used share of 0.75.
      context->wastePercent = static_cast<double>(area - atlas->usedArea) * 100.0 / static_cast<double>(area);
      // Kept as a copy because the next candidate overwrites the places in slots; the best copy is
      // put back after the loop.
      context->savedSlots = slots;
    }
  }
  context->atlasWidth = bestW;
  context->atlasHeight = bestH;
  context->atlasBytesPerPixel = bpp;
  if (haveBest) slots = context->savedSlots;
  return haveBest && bestUsed > 0 && bestW > 0 && bestH > 0 && bestW <= 16384 && bestH <= 16384;
}

namespace {

// Steps of a merge shared with the interior-node build: the children along
// the sibling chain, their textures, slots and mesh copies.
enum GatherResult { kGathered, kGatherNoChild, kGatherNoMemory };

// Fills the context, the mesh copies and g for a node whose childCount the callers have checked to
// be 1 to 4. Data pointers obtained from the handler are used only inside the lock of the child at
// hand; what later steps need is copied out. It also rewrites the node's childCount and lodValue.
GatherResult Gather(const MergeEnvironment& env, NodeBuildContext* context, MLT::MLT_Handler* handler,
                    MLT::SphereNode* node, MeshBuffers* buffers, bool interiorLOD, CarriedFlags& flags, Gathered* g) {
  context->handler = handler;
  context->buffers = buffers;
  context->node = node;
  context->interiorLOD = interiorLOD ? 1 : 0;
  // The context still holds the previous node's lists, whose indices would be wrong for this
  // node's children.
  context->slots.clear();
  context->savedSlots.clear();
  context->slotOrder.clear();
  StringHashMap::RemoveAll(&context->materialSlots);
  context->featureRanges.clear();
  context->attributeRanges.clear();
  context->regions.clear();
  context->regionKeys.clear();
  context->hasNormal = context->hasOcclusion = context->hasEmissive = context->hasSpecular = 0;
  context->atlasWidth = context->atlasHeight = context->atlasBytesPerPixel = 0;
  for (auto& c : context->children) c = nullptr;
  // Zero means no known base texture, in which case BakeNodeTexture falls back on the decoded size
  // of the channel at hand.
  for (int i = 0; i < 4; ++i) context->childTextureWidth[i] = context->childTextureHeight[i] = 0;

  ChildData* children = g->children;
  int& childCount = g->childCount;
  bool& textured = g->textured;
  int64_t& n = g->n;
  int& largestH = g->largestHeight;
  // 2. Children along the sibling chain.
  int64_t id = node->FirstChildId();
  double lodSum = 0;
  bool nonPositiveLod = false;
  for (int k = 0; k < node->childCount; ++k) {
    MLT::SphereNode* child = id >= 0 ? handler->GetLODNode(id) : nullptr;
    // A broken chain ends the walk, and the node's childCount is lowered to the children found: of
    // four declared with the third missing, two remain.
    if (child == nullptr) break;
    children[childCount].node = child;
    children[childCount].id = id;
    context->children[childCount] = child;
    ++childCount;
    lodSum += std::fabs(child->lodValue);
    nonPositiveLod = nonPositiveLod || child->lodValue <= 0.0f;
    id = child->NextSiblingId();
  }
  node->childCount = childCount;
  if (childCount == 0) return kGatherNoChild;
  // The mean of the absolute values, negative as soon as one child's value is not positive.
  // Children of 2 and -4 give 6 / 2 = 3, then -3, and -6 for an interior level.
  double lod = lodSum / childCount;
  if (nonPositiveLod) lod = -lod;
  if (interiorLOD) lod *= 2;
  node->lodValue = static_cast<float>(lod);

  // 3. Sizes, textures, slots and mesh copies.
  int smallestW = INT32_MAX, largestW = 0, smallestH = INT32_MAX;
  for (int i = 0; i < childCount; ++i) {
    ChildData& c = children[i];
    SectionLock guard(env.lock);
    LONG meshSize = 0, textureSize = 0, regionsSize = 0, keysSize = 0;
    handler->GetLODNodeSizes(c.id, &meshSize, &textureSize, &regionsSize, &keysSize, nullptr);
    LONG normal = 0, occlusion = 0, specular = 0, emissive = 0;
    handler->GetNodePBRTextureSizes(c.id, &normal, &occlusion, &specular, &emissive);
    NodeBuildContext::SetAttributeFlags(context, normal, occlusion, specular, emissive);
    if (textureSize > 0) {
      LONG size = 0;
      const uint8_t* texture = nullptr;
      // The 12 bytes are the three integers read below: width, height and bytes per pixel.
      if (SUCCEEDED(handler->GetLODNodeTextureData(c.id, &size, &texture)) && texture != nullptr && size >= 12) {
        textured = true;
        c.textured = true;
        c.width = ReadI32(texture);
        c.height = ReadI32(texture + 4);
        c.bytesPerPixel = ReadI32(texture + 8);
        context->childTextureWidth[i] = c.width;
        context->childTextureHeight[i] = c.height;
        const uint8_t* regions = nullptr;
        const uint8_t* keys = nullptr;
        LONG rs = 0, ks = 0;
        if (regionsSize > 0) handler->GetLODNodeRegionsData(c.id, &rs, &regions);
        if (keysSize > 0) handler->GetLODNodeRegionIDsData(c.id, &ks, &keys);
        const uint32_t regionCount = RecordCount(regions, rs, kRegionBytes);
        const uint32_t keyCount = RecordCount(keys, ks, kRegionKeyBytes);
        c.regionCount = regionCount;
        // A slot that Init refuses leaves no trace. An accepted one is filed under its height for
        // packing, and if it has a key and shares nothing, under the key as well. Since sharing
        // slots are not filed by key, a shared index leads to a slot with a place of its own and
        // one step is enough to follow it.
        auto append = [&](TextureSlot& slot, int region, const uint8_t* key) {
          if (!TextureSlot::Init(&slot, i, region, &smallestW, &largestW, &smallestH, &largestH, interiorLOD)) return;
          const int32_t index = static_cast<int32_t>(context->slots.size());
          context->slots.push_back(slot);
          context->slotOrder.emplace(slot.atlasHeight, index);
          if (key != nullptr && slot.sharedSlot == -1) {
            RegionMaterialKey k;
            std::memcpy(k.bytes, key, kRegionKeyBytes);
            StringHashMap::Insert(&context->materialSlots, FormatToString(k).View(), index);
          }
        };
        // Without regions the whole texture is one slot, under region index -1, which WriteOutput
        // looks up again.
        if (regionCount == 0) {
          TextureSlot slot;
          TextureSlot::Clear(&slot, i);
          slot.sourceWidth = c.width;
          slot.sourceHeight = c.height;
          slot.bytesPerPixel = c.bytesPerPixel;
          append(slot, -1, nullptr);
        }
        for (uint32_t r = 0; r < regionCount; ++r) {
          const uint8_t* rec = regions + 4 + r * kRegionBytes;
          float rect[4];
          // The rectangle follows the two vertex integers of the record, in the order uMin, uMax,
          // vMin, vMax.
          std::memcpy(rect, rec + 8, 16);
          TextureSlot slot;
          TextureSlot::Clear(&slot, i);
          slot.bytesPerPixel = c.bytesPerPixel;
          if (!RegionSpan(c.width, rect[0], rect[1], &slot.sourceX, &slot.sourceWidth) ||
              !RegionSpan(c.height, rect[2], rect[3], &slot.sourceY, &slot.sourceHeight) || slot.sourceWidth < 1 ||
              slot.sourceHeight < 1) {
            // The region loses its slot but not its number: later slots keep their own r, and
            // WriteOutput, finding none for this r, keeps the rectangle as read.
            continue;
          }
          const uint8_t* key = nullptr;
          if (r < keyCount && !Key19IsEmpty(keys + 4 + r * kRegionKeyBytes)) {
            key = keys + 4 + r * kRegionKeyBytes;
            ++flags.keyCounter;
            RegionMaterialKey k;
            std::memcpy(k.bytes, key, kRegionKeyBytes);
            int32_t shared = -1;
            // The map covers all children of the node, so a material met in two children takes
            // atlas room once. The spans must agree as well, or the region would show a picture of
            // another size; it then gets its own place.
            if (StringHashMap::Find(&context->materialSlots, FormatToString(k).View(), &shared) && shared >= 0 &&
                shared < static_cast<int32_t>(context->slots.size()) &&
                context->slots[shared].sourceWidth == slot.sourceWidth &&
                context->slots[shared].sourceHeight == slot.sourceHeight) {
              slot.sharedSlot = shared;
            }
          }
          append(slot, static_cast<int>(r), key);
        }
      }
    }
    // The mesh copy.
    LONG size = 0;
    const uint8_t* mesh = nullptr;
    // Set to 0 first, so that a child without a readable mesh does not pass for the one an earlier
    // node left in this buffer.
    buffers->childMeshSize[i] = 0;
    if (meshSize > 0 && SUCCEEDED(handler->GetLODNodeMeshData(c.id, &size, &mesh)) && mesh != nullptr && size >= 4) {
      MeshBuffers::GrowChildMesh(buffers, i, static_cast<uint32_t>(size));
      if (buffers->childMesh[i] == nullptr) return kGatherNoMemory;
      std::memcpy(buffers->childMesh[i], mesh, static_cast<size_t>(size));
      buffers->childMeshSize[i] = static_cast<uint32_t>(size);
      const MeshView view = ReadMesh(buffers->childMesh[i], buffers->childMeshSize[i]);
      c.triangles = view.vertexCount / 3;
      n += c.triangles;
    }
  }
  context->slotCount = static_cast<int32_t>(context->slots.size());

  for (int i = 0; i < childCount; ++i) {
    // The 4 bytes skipped are the vertex count. A buffer left from an earlier node may be non-null
    // here, so it is the triangle count, 0 for a child without a mesh, that keeps it from being
    // read.
    g->meshes[i].vertices =
        buffers->childMesh[i] != nullptr ? reinterpret_cast<float*>(buffers->childMesh[i] + 4) : nullptr;
    g->meshes[i].triangles = g->meshes[i].vertices != nullptr ? children[i].triangles : 0;
    // The vertices are relative to their own child's centre, so the reduction needs the centres to
    // bring neighbouring children together.
    g->meshes[i].centre[0] = children[i].node->center.X;
    g->meshes[i].centre[1] = children[i].node->center.Y;
    g->meshes[i].centre[2] = children[i].node->center.Z;
    // An id from 0 up is a real first child, whereas -2 marks the leaf that Absorb treats
    // separately.
    g->anyChildHasChildren = g->anyChildHasChildren || children[i].node->FirstChildId() >= 0;
    g->anyMarkedLeaf = g->anyMarkedLeaf || children[i].node->FirstChildId() == -2;
    g->anyChildTextured = g->anyChildTextured || children[i].textured;
  }
  return kGathered;
}

// The atlas of the node's slots and the baking of its channels; false when
// the atlas pixels cannot be had.
bool BakeAtlas(const MergeEnvironment& env, NodeBuildContext* context, MLT::MLT_Handler* handler, const Gathered& g,
               bool flush) {
  if (!context->slots.empty() && g.largestHeight > 0) {
    // The grid (4 MiB) stays with the thread from node to node: a reset
    // clears only the cells the last packing marked, where a fresh grid
    // would be allocated and zeroed whole for every node.
    thread_local TextureAtlas atlas;
    const bool packed = PackAtlas(context, &atlas);
    if (packed) {
      const uint64_t bytes = static_cast<uint64_t>(context->atlasWidth) * context->atlasHeight *
                             static_cast<uint64_t>(context->atlasBytesPerPixel);
      std::free(context->atlasPixels);
      context->atlasPixels = bytes > 0 && bytes <= UINT32_MAX ? static_cast<uint8_t*>(std::malloc(bytes)) : nullptr;
      if (context->atlasPixels == nullptr) {
        NotifyOutOfMemory(handler);
        return false;
      }
      // Needed for the base colour, as BakeNodeTexture itself refills the atlas only for the other
      // channels.
      std::memset(context->atlasPixels, 99, bytes);
      if (flush) handler->FlushFiles();
      // Channel 0 has to be first. After another channel it would be laid over that channel's
      // pixels, which would remain visible between the slots.
      for (const int channel : {0, 4, 8, 16, 32}) BakeNodeTexture(env, context, channel);
      std::free(context->atlasPixels);
      context->atlasPixels = nullptr;
    }
  }

  return true;
}

// The defaults are those of MergeNodes; PopulateInteriorNode changes the two switches and sets the
// grid and scale when welded positions can be used.
struct OutputOptions {
  PointGrid* grid = nullptr;  // welded positions from the grid's points
  double scale = 1.0;         // of the grid's x and y
  bool negativeIdWhenEmpty = false;
  bool presetVertexCount = true;
};
// metDeleted tells Absorb that triangles were left out, and written counts vertices, three for
// each triangle kept.
struct OutputResult {
  bool metDeleted = false;
  uint32_t written = 0;
};

// The node's mesh block, regions and keys, box, material and radius out of
// the children's (reduced) triangles. False when memory ran out.
bool WriteOutput(const MergeEnvironment& env, NodeBuildContext* context, MLT::MLT_Handler* handler,
                 MLT::SphereNode* node, MeshBuffers* buffers, bool interiorLOD, Gathered& g,
                 const OutputOptions& options, OutputResult* result) {
  ChildData* children = g.children;
  const int childCount = g.childCount;
  const bool textured = g.textured;
  const int64_t n = g.n;
  TriangleReduction::Child* meshes = g.meshes;
  bool& metDeleted = result->metDeleted;
  // A triangle takes three vertices of 32 bytes, so 1000 triangles need 96004 bytes with the
  // count. The check refuses sizes near the 32-bit limit, at about 44.7 million triangles, before
  // the cast could cut them.
  const uint64_t outNeed = static_cast<uint64_t>(n) * 96 + 4;
  if (outNeed > UINT32_MAX - 8192) {
    NotifyOutOfMemory(handler);
    return false;
  }
  MeshBuffers::GrowOutput(buffers, static_cast<uint32_t>(outNeed));
  if (buffers->single[MeshBuffers::kOutput] == nullptr) {
    NotifyOutOfMemory(handler);
    return false;
  }
  // The baking is over by now and does not need its decoded pixels, so their memory serves again.
  std::vector<uint8_t>& vertexOut = context->pixels;  // reused as the vertex section
  vertexOut.clear();
  uint32_t written = 0;  // vertices output so far
  double radius = 0;
  double nodeXYZ[3];
  GeoToXYZ(env.globeRadius, node->center.X, node->center.Y, node->center.Z, &nodeXYZ[0], &nodeXYZ[1], &nodeXYZ[2]);
  for (int i = 0; i < childCount; ++i) {
    ChildData& c = children[i];
    if (c.triangles == 0 || meshes[i].vertices == nullptr) continue;
    const MeshView view = ReadMesh(buffers->childMesh[i], buffers->childMeshSize[i]);
    const size_t featureStart = context->featureRanges.size();
    const size_t attributeStart = context->attributeRanges.size();
    // Counts are lowered while triangles are dropped, but a triangle's number still refers to the
    // mesh as read, so the original ends are kept apart. Counts of 6 and 9 give ends 6 and 15; the
    // triangle that starts at vertex 6 is not below 6 but below 15 and belongs to the second
    // range.
    std::vector<int64_t> featureEnds, attributeEnds;  // cumulative counts as read
    int64_t sum = 0;
    for (uint32_t k = 0; k < view.featureRangeCount; ++k) {
      NodeBuildContext::FeatureRange r;
      std::memcpy(&r, view.featureRanges + k * kFeatureRangeBytes, kFeatureRangeBytes);
      context->featureRanges.push_back(r);
      // A negative count covers no vertex and must not move the ends backwards.
      sum += std::max(r.count, 0);
      featureEnds.push_back(sum);
    }
    sum = 0;
    for (uint32_t k = 0; k < view.attributeRangeCount; ++k) {
      NodeBuildContext::AttributeRange r;
      std::memcpy(&r, view.attributeRanges + k * kAttributeRangeBytes, kAttributeRangeBytes);
      context->attributeRanges.push_back(r);
      sum += std::max(r.count, 0);
      attributeEnds.push_back(sum);
    }
    const size_t regionStart = context->regions.size();
    std::vector<int32_t> regionFirst, regionCount;  // this child's regions as read
    if (textured) {
      // Coordinates run from the first to the last pixel, hence the division by side - 1. In an
      // atlas 256 wide, a slot at x = 64 with width 64 gets 64 / 255 = 0.251 and 127 / 255 =
      // 0.498.
      const double w1 = context->atlasWidth - 1, h1 = context->atlasHeight - 1;
      // A region's rectangle becomes its slot's place in the atlas.
      auto place = [&](const TextureSlot* slot, NodeBuildContext::Region* region) {
        if (slot != nullptr && slot->sharedSlot >= 0 && slot->sharedSlot < static_cast<int32_t>(context->slots.size())) {
          slot = &context->slots[slot->sharedSlot];
        }
        if (slot == nullptr || slot->atlasX < 0) return;
        // An atlas side of 1 has no span: both bounds 0.
        region->uMin = w1 > 0 ? static_cast<float>(slot->atlasX / w1) : 0.0f;
        region->uMax = w1 > 0 ? static_cast<float>((slot->atlasX + slot->atlasWidth - 1) / w1) : 0.0f;
        region->vMin = h1 > 0 ? static_cast<float>(slot->atlasY / h1) : 0.0f;
        region->vMax = h1 > 0 ? static_cast<float>((slot->atlasY + slot->atlasHeight - 1) / h1) : 0.0f;
      };
      auto slotOf = [&](int32_t regionIndex) -> const TextureSlot* {
        const TextureSlot* found = nullptr;
        for (const TextureSlot& s : context->slots) {
          if (s.childIndex == i && s.regionIndex == regionIndex) found = &s;
        }
        return found;
      };
      if (!c.textured || c.regionCount == 0) {
        // A child without regions had its whole texture baked into one
        // slot: its region is that slot's place, so that its pixels stay
        // reachable in this node and the next merge finds them again. An
        // untextured child keeps an empty rectangle.
        NodeBuildContext::Region region{static_cast<int32_t>(written), static_cast<int32_t>(view.vertexCount), 0, 0, 0, 0};
        if (c.textured) place(slotOf(-1), &region);
        context->regions.push_back(region);
        context->regionKeys.push_back(RegionMaterialKey());
        regionFirst.push_back(0);
        regionCount.push_back(static_cast<int32_t>(view.vertexCount));
      } else {
        // The region data is asked for again under a new lock, since the pointers Gather used were
        // not kept beyond its own.
        SectionLock guard(env.lock);
        LONG rs = 0, ks = 0;
        const uint8_t* regions = nullptr;
        const uint8_t* keys = nullptr;
        handler->GetLODNodeRegionsData(c.id, &rs, &regions);
        handler->GetLODNodeRegionIDsData(c.id, &ks, &keys);
        const uint32_t count = RecordCount(regions, rs, kRegionBytes);
        const uint32_t keyCount = RecordCount(keys, ks, kRegionKeyBytes);
        for (uint32_t r = 0; r < count; ++r) {
          NodeBuildContext::Region region;
          std::memcpy(&region, regions + 4 + r * kRegionBytes, kRegionBytes);
          // Bounds are noted before the shift, because deleted triangles are matched by the
          // child's own vertex numbers.
          regionFirst.push_back(region.firstVertex);
          regionCount.push_back(region.vertexCount);
          place(slotOf(static_cast<int32_t>(r)), &region);
          // After 300 vertices written for earlier children, a region starting at 0 in its child
          // starts at 300 in the node.
          AddClamped(&region.firstVertex, written);
          context->regions.push_back(region);
          RegionMaterialKey key;
          if (r < keyCount) std::memcpy(key.bytes, keys + 4 + r * kRegionKeyBytes, kRegionKeyBytes);
          // A key is added for each region, an empty one where the child has none, so the two
          // lists can be erased and written by the same index.
          context->regionKeys.push_back(key);
        }
      }
    }
    // Moves vertices from the child's origin to the node's. With centres at 10 and 12 the offset
    // is -2, so a vertex at 0.5 becomes -1.5, and both mean 10.5.
    const WKSPointZ offset = c.node->center - node->center;
    const float* v = meshes[i].vertices;
    for (uint32_t t = 0; t < c.triangles; ++t) {
      // A triangle is 24 floats, 8 for each vertex: the texture coordinates are floats 0 and 1 and
      // the position floats 5 to 7.
      const float* tri = v + 24ull * t;
      const int32_t first = static_cast<int32_t>(3 * t);
      // A deleted triangle is still in the buffer, marked in its first float. It is left out here,
      // and the ranges and regions that counted it are shortened by three vertices.
      if (tri[0] == TriangleReduction::kDeleted) {
        metDeleted = true;
        auto lower = [first](auto& list, size_t start, const std::vector<int64_t>& ends) {
          for (size_t k = 0; k < ends.size(); ++k) {
            if (first < ends[k]) {
              AddClamped(&list[start + k].count, -3);
              return;
            }
          }
        };
        lower(context->featureRanges, featureStart, featureEnds);
        lower(context->attributeRanges, attributeStart, attributeEnds);
        // The region that holds the triangle shrinks and those behind it move forward. For regions
        // (0, 6) and (6, 9), given as first vertex and count, dropping triangle 0 leaves (0, 3)
        // and (3, 9).
        for (size_t k = 0; k < regionFirst.size(); ++k) {
          NodeBuildContext::Region& region = context->regions[regionStart + k];
          if (first >= regionFirst[k] && first < int64_t{regionFirst[k]} + regionCount[k]) {
            AddClamped(&region.vertexCount, -3);
          } else if (first < regionFirst[k]) {
            AddClamped(&region.firstVertex, -3);
          }
        }
        continue;
      }
      for (int k = 0; k < 3; ++k) {
        float out[8];
        // Worked on as a copy, because the original position is read again below for the radius.
        std::memcpy(out, tri + 8 * k, 32);
        out[0] = ClampTextureCoordinate(out[0]);
        out[1] = ClampTextureCoordinate(out[1]);
        double ax, ay, az;
        WKSPointZ welded;
        // Corners with the same id get the same position, so welded edges meet without gaps. If
        // the grid does not know the id, the corner takes the plain offset like an unwelded one.
        if (options.grid != nullptr && meshes[i].ids != nullptr &&
            PointGrid::Lookup(options.grid, meshes[i].ids[3ull * t + k], &welded, nullptr)) {
          // The welded point, already relative to the node.
          out[5] = static_cast<float>(welded.X / options.scale - node->center.X);
          out[6] = static_cast<float>(welded.Y / options.scale - node->center.Y);
          out[7] = static_cast<float>(welded.Z - node->center.Z);
          // Taken from the rounded floats, so that the radius covers the position that is really
          // written.
          ax = node->center.X + out[5];
          ay = node->center.Y + out[6];
          az = node->center.Z + out[7];
        } else {
          out[5] = static_cast<float>(out[5] + offset.X);
          out[6] = static_cast<float>(out[6] + offset.Y);
          out[7] = static_cast<float>(out[7] + offset.Z);
          ax = c.node->center.X + tri[8 * k + 5];
          ay = c.node->center.Y + tri[8 * k + 6];
          az = c.node->center.Z + tri[8 * k + 7];
        }
        double d;
        // Longitude and latitude are degrees and height is a length, so they cannot be mixed in
        // one distance; both points become XYZ first.
        if (IsGeographicNodeUnit(env)) {
          double x, y, z;
          GeoToXYZ(env.globeRadius, ax, ay, az, &x, &y, &z);
          d = std::sqrt((x - nodeXYZ[0]) * (x - nodeXYZ[0]) + (y - nodeXYZ[1]) * (y - nodeXYZ[1]) +
                        (z - nodeXYZ[2]) * (z - nodeXYZ[2]));
        } else {
          d = std::sqrt((ax - node->center.X) * (ax - node->center.X) + (ay - node->center.Y) * (ay - node->center.Y) +
                        (az - node->center.Z) * (az - node->center.Z));
        }
        // An infinite distance would make the whole node's radius infinite. The vertex itself is
        // still written.
        if (std::isfinite(d)) radius = std::max(radius, d);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(out);
        vertexOut.insert(vertexOut.end(), bytes, bytes + 32);
      }
      written += 3;
    }
  }

  if (written > 0) {
    // Regions of no vertex go with their keys.
    for (size_t k = context->regions.size(); k-- > 0;) {
      // Going backwards keeps the indices still to be visited valid while entries are erased.
      if (context->regions[k].vertexCount < 1) {
        context->regions.erase(context->regions.begin() + static_cast<std::ptrdiff_t>(k));
        context->regionKeys.erase(context->regionKeys.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
    LONG nodeTexture = 0;
    {
      SectionLock guard(env.lock);
      // Asked of the handler, since textured speaks of the children only: packing or baking may
      // have failed, and then the regions have no atlas to refer to and are not written.
      handler->GetLODNodeSizes(node->NodeId(), nullptr, &nodeTexture, nullptr, nullptr, nullptr);
    }
    const bool hasTexture = nodeTexture > 0;
    if (hasTexture && !context->regions.empty()) {
      // Both blocks are a count followed by the records, the form RecordCount expects when this
      // node is later merged as a child.
      std::vector<uint8_t> block(4 + context->regions.size() * kRegionBytes);
      WriteU32(block.data(), static_cast<uint32_t>(context->regions.size()));
      std::memcpy(block.data() + 4, context->regions.data(), context->regions.size() * kRegionBytes);
      std::vector<uint8_t> keys(4 + context->regionKeys.size() * kRegionKeyBytes);
      WriteU32(keys.data(), static_cast<uint32_t>(context->regionKeys.size()));
      for (size_t k = 0; k < context->regionKeys.size(); ++k) {
        std::memcpy(keys.data() + 4 + k * kRegionKeyBytes, context->regionKeys[k].bytes, kRegionKeyBytes);
      }
      SectionLock guard(env.lock);
      if (env.setRegions) env.setRegions(node->NodeId(), static_cast<LONG>(block.size()), block.data());
      if (env.setRegionIDs) env.setRegionIDs(node->NodeId(), static_cast<LONG>(keys.size()), keys.data());
    }
    // Ranges.
    auto& fr = context->featureRanges;
    fr.erase(std::remove_if(fr.begin(), fr.end(), [](const auto& r) { return r.count < 1; }), fr.end());
    auto& ar = context->attributeRanges;
    ar.erase(std::remove_if(ar.begin(), ar.end(), [](const auto& r) { return r.count < 1; }), ar.end());
    std::vector<NodeBuildContext::AttributeRange> mergedAttributes;
    // Only neighbours are joined, as the ranges cover the vertices in order. Counts and values (3,
    // 7), (6, 7), (3, 9) become (9, 7), (3, 9).
    for (const auto& r : ar) {
      if (!mergedAttributes.empty() && mergedAttributes.back().value == r.value) {
        AddClamped(&mergedAttributes.back().count, r.count);
      } else {
        mergedAttributes.push_back(r);
      }
    }
    ar.swap(mergedAttributes);
    // Taken before the joining below, so the node's featureRangeCount can exceed the number of
    // ranges in its block.
    const int32_t featureRangesBeforeMerge = static_cast<int32_t>(fr.size());
    // Joined from the back into the earlier neighbour, so a run of equal features gathers in its
    // first range.
    for (size_t k = fr.size(); k-- > 1;) {
      if (fr[k].feature == fr[k - 1].feature) {
        AddClamped(&fr[k - 1].count, fr[k].count);
        fr.erase(fr.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
    // The block.
    const bool regionSections = hasTexture && !context->regions.empty();
    // Must add up the same sections as the put calls below, which write without checking bounds.
    // 3000 vertices alone take 4 + 96000 bytes.
    uint64_t total = 4 + vertexOut.size() + 4 + fr.size() * kFeatureRangeBytes + 4 + ar.size() * kAttributeRangeBytes;
    if (regionSections) {
      total += 4 + context->regions.size() * kRegionBytes + 4 + context->regionKeys.size() * kRegionKeyBytes;
    }
    // The size is also passed on as a signed LONG, hence the second, lower limit.
    if (total > UINT32_MAX - 8192 || total > INT32_MAX) {
      NotifyOutOfMemory(handler);
      return false;
    }
    // Ranges, regions and keys were not part of the first estimate. The pointer is fetched after
    // growing because the buffer may have moved.
    MeshBuffers::GrowOutput(buffers, static_cast<uint32_t>(total));
    uint8_t* out = buffers->single[MeshBuffers::kOutput];
    if (out == nullptr) {
      NotifyOutOfMemory(handler);
      return false;
    }
    uint8_t* p = out;
    auto put = [&p](const void* data, size_t bytes) {
      if (bytes > 0) std::memcpy(p, data, bytes);
      p += bytes;
    };
    auto putCount = [&p](size_t count) {
      WriteU32(p, static_cast<uint32_t>(count));
      p += 4;
    };
    // The first three sections have to keep the order in which ReadMesh walks them; the regions
    // and keys come after all it reads.
    putCount(written);
    put(vertexOut.data(), vertexOut.size());
    putCount(fr.size());
    put(fr.data(), fr.size() * kFeatureRangeBytes);
    putCount(ar.size());
    put(ar.data(), ar.size() * kAttributeRangeBytes);
    if (regionSections) {
      putCount(context->regions.size());
      put(context->regions.data(), context->regions.size() * kRegionBytes);
      putCount(context->regionKeys.size());
      for (const RegionMaterialKey& k : context->regionKeys) put(k.bytes, kRegionKeyBytes);
    }
    const uint32_t size = static_cast<uint32_t>(p - out);
    // In the plain merge the box calculation below thus meets a node whose count is no longer 0.
    // The final count is stored after it in either case.
    if (options.presetVertexCount && node->vertexCount == 0) node->vertexCount = static_cast<int32_t>(written);
    {
      SectionLock guard(env.lock);
      handler->CalculateOBB(node->NodeId(), out, size);
      if (node->box[0] == 0 && node->box[1] == 0 && node->box[2] == 0) handler->CalculateOBB(node->NodeId(), out, size);
      if (env.setMesh) env.setMesh(node->NodeId(), static_cast<LONG>(size), out);
    }
    node->vertexCount = static_cast<int32_t>(written);
    node->featureRangeCount = featureRangesBeforeMerge;
    MLT::SphereNode* first = children[0].node;
    // The first child speaks for the node's material, whatever the others have.
    node->MaterialId() = first->MaterialId();
    std::memcpy(node->codeBytes, first->codeBytes, sizeof(node->codeBytes));
    node->materialFlags = first->materialFlags;
    // Bit 2 records textured children, bit 4 that regions remain; the handler's summary collects
    // both over the nodes.
    if (textured) {
      node->contentFlags |= 2;
      handler->contentSummary |= 2;
    } else {
      node->textureField = 0;
    }
    if (!context->regions.empty() && textured) {
      node->contentFlags |= 4;
      handler->contentSummary |= 4;
      // The record is copied and captured with the atlas bit added, so the table entry the first
      // child uses is not altered here. A material id outside the table starts from a default
      // record.
      if ((node->materialFlags & handler->atlasMaterialBit) == 0) {
        MLT::MLT_MaterialTable* table = handler->GetMaterialTable();
        MLT::MLT_MaterialRecord record;
        if (node->MaterialId() >= 0 && static_cast<size_t>(node->MaterialId()) < table->records.size()) {
          record = table->records[static_cast<size_t>(node->MaterialId())];
        }
        record.flags = static_cast<uint16_t>(record.flags | handler->atlasMaterialBit);
        node->MaterialId() = handler->CaptureMaterial(record, false);
        node->materialFlags = record.flags;
      }
    }
  } else {
    node->vertexCount = 0;
    if (options.negativeIdWhenEmpty) {
      // Taking the absolute value first keeps an id that is already negative from turning
      // positive: both 17 and -17 give -17.
      node->NodeId() = -std::llabs(node->NodeId());
      node->radius = 0.0f;
      radius = 0;
    }
  }
  if (radius > 0) {
    // Outside interior levels a geographic radius is stored as an angle in radians: 6371 on a
    // globe of radius 6371000 becomes 0.001. A radius of 0 leaves the node's value untouched,
    // except where the empty case has set it.
    const bool geographicRadius = !interiorLOD && env.geographic && env.globeRadius > 0;
    node->radius = static_cast<float>(geographicRadius ? radius / env.globeRadius : radius);
  }
  result->written = written;
  return true;
}

// The children go when they were plain leaves that needed nothing, or
// marked leaves of a coarser level that lost no triangle.
void Absorb(MLT::SphereNode* node, const Gathered& g, bool interiorLOD, bool reduced, bool metDeleted,
            bool reduceAlways, CarriedFlags& flags) {
  // A single deleted triangle is enough to keep the children, as the node no longer holds all they
  // show. Setting childCount to 0 is what makes the node stand without them.
  const bool plainLeaves = !g.anyChildHasChildren && !g.anyChildTextured && !reduced && !metDeleted;
  const bool markedLeaves = interiorLOD && g.anyMarkedLeaf && !metDeleted && (g.textured || !reduceAlways);
  if (plainLeaves || markedLeaves) node->childCount = 0;
  if (markedLeaves) flags.absorbedFlag.store(1, std::memory_order_relaxed);
}

}  // namespace

// False for a null argument, a child count outside 1 to 4, no child found or no memory. It reads
// everything anew from the handler, so it can also follow an abandoned welding that has changed
// the mesh copies.
bool MergeNodes(const MergeEnvironment& env, NodeBuildContext* context, MLT::MLT_Handler* handler,
                MLT::SphereNode* node, MeshBuffers* buffers, bool interiorLOD) {
  if (context == nullptr || handler == nullptr || node == nullptr || buffers == nullptr) return false;
  if (node->childCount < 1 || node->childCount > 4) return false;
  CarriedFlags flags(handler->GetCookerContext());
  Gathered g;
  switch (Gather(env, context, handler, node, buffers, interiorLOD, flags, &g)) {
    case kGatherNoChild:
      return false;
    case kGatherNoMemory:
      NotifyOutOfMemory(handler);
      return false;
    case kGathered:
      break;
  }

  // 4. Carried flags and the budget.
  if (flags.mergeOnlyFlag.load(std::memory_order_relaxed)) {
    flags.probeFlag.store(0, std::memory_order_relaxed);
    flags.weldIndicesFlag.store(0, std::memory_order_relaxed);
    flags.weldPositionsFlag.store(0, std::memory_order_relaxed);
    handler->aggressiveFlag.store(1, std::memory_order_relaxed);
  }
  // Both force bytes are needed, and as this comes after the merge-only case, the weld flags end
  // at 1 when both cases apply.
  const bool forced = flags.forceFlags[0] != 0 && flags.forceFlags[1] != 0;
  if (forced) {
    flags.probeFlag.store(0, std::memory_order_relaxed);
    handler->aggressiveFlag.store(1, std::memory_order_relaxed);
    flags.weldIndicesFlag.store(1, std::memory_order_relaxed);
    flags.weldPositionsFlag.store(1, std::memory_order_relaxed);
  }
  const bool reduceAlways = flags.forceFlags[0] != 0;
  const int level = node->Level();
  const int levelsLeft = kMaxTreeDepth - level - context->indexLevelCount - 1;
  int64_t budget = cooker::CookerSettings::maxTrianglesInNode;
  if (flags.quarterBudgetFlag && (!interiorLOD || levelsLeft > 2)) {
    // Each child brings a quarter of the limit: with a limit of 40000, three children allow 30000
    // and four the full 40000.
    budget = static_cast<int64_t>(std::trunc(budget * 0.25 * g.childCount));
  }
  // Reduction is forced even when the children fit: 1000 triangles under a larger budget get a
  // budget of 700, which makes the excess 300 instead of negative.
  if (interiorLOD && reduceAlways && budget > g.n) budget = static_cast<int64_t>(std::trunc(g.n * 0.7));

  // 5. Plain reduction.
  bool reduced = false;
  const int64_t excess = g.n - budget;
  // From the given level on, reduction takes place only for an untextured node with the first
  // force byte set.
  if (interiorLOD && excess >= 1 && !((g.textured || !reduceAlways) && level >= kMaxTreeDepth - context->indexLevelCount - 1)) {
    TriangleReduction::Params params;
    params.budget = budget;
    params.mode = handler->reductionMode;
    params.aspectLimit = forced ? TriangleReduction::kForcedAspectLimit : TriangleReduction::kAspectLimit;
    params.scale = IsGeographicNodeUnit(env) ? kMetresPerDegree : 1.0;
    params.startExcess = excess;
    params.startCount = g.n;
    MLT::MLT_CancelHolder* cancel = handler->GetCancelHolder();
    params.cancelled = [cancel] { return cancel->IsCancelled(); };
    TriangleReduction::State state;
    state.live = g.n;
    // Works on the child copies in place and marks the dropped triangles, which WriteOutput then
    // leaves out.
    TriangleReduction::ReducePlain(g.meshes, g.childCount, params, &state);
    reduced = true;
  }

  if (!BakeAtlas(env, context, handler, g, true)) {
    NotifyOutOfMemory(handler);
    return false;
  }
  OutputResult out;
  if (!WriteOutput(env, context, handler, node, buffers, interiorLOD, g, OutputOptions(), &out)) return false;
  Absorb(node, g, interiorLOD, reduced, out.metDeleted, reduceAlways, flags);
  return true;
}

// Chooses between welding and the plain merge. Each fallback starts MergeNodes from the beginning,
// so one that comes after the baking bakes the atlas a second time. A true result from the welding
// path also stores what it learned about welding for the following nodes.
bool PopulateInteriorNode(const MergeEnvironment& env, NodeBuildContext* context, MLT::MLT_Handler* handler,
                          MLT::SphereNode* node, MeshBuffers* buffers, bool interiorLOD) {
  if (context == nullptr || handler == nullptr || node == nullptr || buffers == nullptr) return false;
  if (node->childCount < 1 || node->childCount > 4) return false;
  CarriedFlags flags(handler->GetCookerContext());
  constexpr auto relaxed = std::memory_order_relaxed;
  auto merge = [&] { return MergeNodes(env, context, handler, node, buffers, interiorLOD); };
  if (flags.mergeOnlyFlag.load(relaxed)) {
    flags.probeFlag.store(0, relaxed);
    flags.weldIndicesFlag.store(0, relaxed);
    flags.weldPositionsFlag.store(0, relaxed);
    handler->aggressiveFlag.store(1, relaxed);
    return merge();
  }
  const bool forced = flags.forceFlags[0] != 0 && flags.forceFlags[1] != 0;
  if (forced) {
    flags.probeFlag.store(0, relaxed);
    handler->aggressiveFlag.store(1, relaxed);
    flags.weldIndicesFlag.store(1, relaxed);
    flags.weldPositionsFlag.store(1, relaxed);
  }
  if (!interiorLOD) return merge();
  const bool probing = flags.probeFlag.load(relaxed) != 0 && handler->aggressiveFlag.load(relaxed) == 0;
  // Past this test either probing or the aggressive flag holds. Probing means that welding is
  // tried on this node to see whether it pays.
  if (flags.probeFlag.load(relaxed) == 0 && handler->aggressiveFlag.load(relaxed) == 0) return merge();
  // These start as true whatever the carried flags say; the probe below can lower them, and they
  // are stored at the end.
  bool weldIndices = true, weldPositions = true, probeState = probing;

  // Children too big for welding go to the plain merge.
  uint64_t meshBytes = 0;
  // Sizes alone are summed here, before Gather copies any mesh.
  int64_t id = node->FirstChildId();
  for (int k = 0; k < node->childCount && id >= 0; ++k) {
    MLT::SphereNode* child = handler->GetLODNode(id);
    if (child == nullptr) break;
    LONG size = 0;
    {
      SectionLock guard(env.lock);
      handler->GetLODNodeSizes(id, &size, nullptr, nullptr, nullptr, nullptr);
    }
    meshBytes += size > 0 ? static_cast<uint64_t>(size) : 0;
    id = child->NextSiblingId();
  }
  if (meshBytes >= kWeldMeshBytesLimit) return merge();

  Gathered g;
  switch (Gather(env, context, handler, node, buffers, interiorLOD, flags, &g)) {
    case kGatherNoChild:
      return false;
    case kGatherNoMemory:
      // Memory ran short, so the flag also sends later nodes sharing the cooker context straight
      // to the plain merge, and the retry below finds it set too.
      flags.mergeOnlyFlag.store(1, relaxed);
      return merge();
    case kGathered:
      break;
  }
  if (!BakeAtlas(env, context, handler, g, false)) {
    NotifyOutOfMemory(handler);
    return false;
  }
  const bool aggressive = handler->aggressiveFlag.load(relaxed) != 0;
  const int levelsLeft = kMaxTreeDepth - node->Level() - context->indexLevelCount - 1;
  int64_t budget = cooker::CookerSettings::maxTrianglesInNode;
  // Unlike in MergeNodes, the quarter rule applies only in aggressive mode.
  if (aggressive && flags.quarterBudgetFlag && !(levelsLeft < 3)) {
    budget = static_cast<int64_t>(std::trunc(budget * 0.25 * g.childCount));
  }
  const int64_t startExcess = g.n - budget;
  const bool reduce = startExcess >= 1 && (!g.textured || node->Level() < kMaxTreeDepth - context->indexLevelCount - 1);
  const int mode = handler->reductionMode;
  const double scale = handler->GetCookerContext() != nullptr ? handler->GetCookerContext()->coordinateScale : 1.0;

  PointGrid grid;
  StarTrianglePool pool;
  TriangleReduction::State state;
  state.live = g.n;
  bool welded = false;
  // SetWeldBox stands last so that it is reached only when the other conditions already ask for
  // welding.
  if ((probing || reduce) && mode == 1 && (weldPositions || aggressive) &&
      TriangleReduction::SetWeldBox(g.meshes, g.childCount, scale, &pool)) {
    for (int i = 0; i < g.childCount; ++i) {
      MeshBuffers::GrowIndexTriples(buffers, i, g.meshes[i].triangles);
      // A child without triangles needs no ids, so a null buffer counts as a failure only where
      // there are some.
      if (g.meshes[i].triangles > 0 && buffers->indexTriples[i] == nullptr) {
        flags.mergeOnlyFlag.store(1, relaxed);
        return merge();
      }
      g.meshes[i].ids = reinterpret_cast<uint32_t*>(buffers->indexTriples[i]);
    }
    // A cell past what a vertex id can number cannot be welded.
    if (!TriangleReduction::WeldChildren(g.meshes, g.childCount, scale, weldIndices, &grid, &pool, &state)) {
      return merge();
    }
    welded = true;
    if (probing) {
      const double lookups = static_cast<double>(pool.lookups);
      const double added = static_cast<double>(pool.pointsAdded);
      // The share of lookups that made a new point: 2700 new points in 3000 lookups give 0.9, so
      // hardly any vertex is met twice and welding gains little. Probing then ends without the
      // aggressive flag, and later nodes take the plain merge at the early test.
      if (lookups > 0 && added / lookups >= kWeldProbeRatio) {
        weldIndices = weldPositions = false;
        // With a limit of 1000 triangles, up to 1500 lookups leave the question open and
        // probeState stays true.
        probeState = false;
      } else if (pool.lookups <= static_cast<uint64_t>(std::trunc(1.5 * cooker::CookerSettings::maxTrianglesInNode))) {
        // Too few lookups to judge: probe the next node too.
      } else {
        probeState = false;
        // Enough lookups and many repeats: welding pays, and later nodes weld without probing.
        handler->aggressiveFlag.store(1, relaxed);
      }
    }
  }
  MLT::MLT_CancelHolder* cancel = handler->GetCancelHolder();
  // A cancelled cook skips the reduction, but the node is still written from the triangles it has.
  if (reduce && !cancel->IsCancelled()) {
    TriangleReduction::Params params;
    params.budget = budget;
    params.mode = mode;
    params.aspectLimit = forced ? TriangleReduction::kForcedAspectLimit : TriangleReduction::kAspectLimit;
    params.scale = scale;
    params.startExcess = startExcess;
    params.startCount = state.live;
    params.interiorPasses = true;
    params.aggressive = handler->aggressiveFlag.load(relaxed) != 0;
    params.sliverCleanup = !weldPositions && !params.aggressive;
    // Without slots there is no texture for the coordinates to address.
    params.zeroUntexturedUv = weldIndices && context->slots.empty();
    params.cancelled = [cancel] { return cancel->IsCancelled(); };
    if (weldIndices && welded) {
      TriangleReduction::ReduceWelded(g.meshes, g.childCount, params, &grid, &pool, &state);
      if (state.abandoned) return merge();
    } else {
      // The ids are dropped because the plain reduction does not keep to them, and without ids
      // WriteOutput cannot look up the grid.
      for (auto& m : g.meshes) m.ids = nullptr;
      TriangleReduction::ReducePlain(g.meshes, g.childCount, params, &state);
    }
  }
  OutputOptions options;
  options.negativeIdWhenEmpty = true;
  options.presetVertexCount = false;
  // Grid positions are used only after a welded reduction; otherwise the grid stays null and
  // vertices are moved by the centre offset.
  if (weldIndices && weldPositions && reduce && welded) {
    options.grid = &grid;
    options.scale = scale;
    // A welded point of too many triangles cannot be trusted as a position.
    for (int i = 0; i < g.childCount; ++i) {
      const TriangleReduction::Child& m = g.meshes[i];
      for (uint32_t t = 0; t < m.triangles; ++t) {
        // Deleted triangles are not written, so the stars of their corners do not matter.
        if (TriangleReduction::IsDeleted(TriangleReduction::Vertex(m, t, 0))) continue;
        for (int k = 0; k < 3; ++k) {
          IncidenceList* list = nullptr;
          if (PointGrid::Lookup(&grid, m.ids[3ull * t + k], nullptr, &list) && list != nullptr &&
              list->size() > TriangleReduction::kLargestStar) {
            return merge();
          }
        }
      }
    }
  }
  OutputResult out;
  if (!WriteOutput(env, context, handler, node, buffers, interiorLOD, g, options, &out)) return false;
  Absorb(node, g, interiorLOD, reduce, out.metDeleted, flags.forceFlags[0] != 0, flags);
  // Stored last, so a node that failed or fell back to the plain merge does not pass on its local
  // weld decisions.
  flags.weldPositionsFlag.store(weldPositions ? 1 : 0, relaxed);
  flags.weldIndicesFlag.store(weldIndices ? 1 : 0, relaxed);
  flags.probeFlag.store(probeState ? 1 : 0, relaxed);
  return true;
}

// Out of memory: the process-wide flag is set and the cook's cancel
// tracker, when the handler holds one, is told to stop, so that the cook
// ends (as out of memory) instead of building on.
void NotifyOutOfMemory(MLT::MLT_Handler* handler) {
  MLT::SetOutOfMemory();
  // A null handler is allowed; then the process-wide flag is all that is set. The reference
  // released below is the one QueryInterface added.
  IUnknown* held = handler != nullptr ? handler->GetCancelTracker() : nullptr;
  ICancelTracker* tracker = nullptr;
  if (held != nullptr && SUCCEEDED(held->QueryInterface(__uuidof(ICancelTracker), reinterpret_cast<void**>(&tracker))) &&
      tracker != nullptr) {
    tracker->Cancel();
    tracker->Release();
  }
}

}  // namespace NodeMerge
