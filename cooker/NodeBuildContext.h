#pragma once
// The working state of one thread that builds tree nodes, reused from node
// to node: the texture slots and the atlas choice of the node at hand, the
// channel presence and the range and region lists of its output.
#include <cstdint>
#include <map>
#include <vector>

#include "cooker/TextureAtlas.h"
#include "cooker/containers/MeshBuffers.h"
#include "cooker/containers/RegionKey.h"
#include "cooker/containers/StringHashMap.h"

namespace MLT {
class MLT_Handler;
class SphereNode;
}  // namespace MLT

class PointBlockList;
struct IImageCodec;

class NodeBuildContext {
 public:
  NodeBuildContext();
  ~NodeBuildContext();
  NodeBuildContext(const NodeBuildContext&) = delete;
  NodeBuildContext& operator=(const NodeBuildContext&) = delete;

  // Sets the presence flag of each channel whose size is positive; true
  // when any is.
  static bool SetAttributeFlags(NodeBuildContext* context, int32_t normal, int32_t occlusion, int32_t specular,
                                int32_t emissive);

  MLT::MLT_Handler* handler = nullptr;
  void* callerData = nullptr;
  MeshBuffers* buffers = nullptr;
  std::vector<TextureSlot> slots;
  std::vector<TextureSlot> savedSlots;
  std::multimap<int32_t, int32_t> slotOrder;  // atlas height -> slot index
  StringHashMap materialSlots{17};            // key text -> slot index
  MLT::SphereNode* node = nullptr;
  MLT::SphereNode* children[4] = {};
  double wastePercent = 100.0;
  int32_t slotCount = 0;
  int32_t atlasWidth = 0;
  int32_t atlasHeight = 0;
  int32_t atlasBytesPerPixel = 0;
  uint8_t hasNormal = 0;
  uint8_t hasOcclusion = 0;
  uint8_t hasEmissive = 0;
  uint8_t hasSpecular = 0;
  uint8_t interiorLOD = 0;
  // The index levels above the leaves (the tree build gives it).
  int32_t indexLevelCount = 0;

  // Per-node lists of the output, reused.
  struct FeatureRange {
    int32_t count;
    uint32_t unused;
    int64_t feature;
  };
  struct AttributeRange {
    int32_t count;
    uint32_t value;
  };
  struct Region {
    int32_t firstVertex;
    int32_t vertexCount;
    float uMin, uMax, vMin, vMax;
  };
  std::vector<FeatureRange> featureRanges;
  std::vector<AttributeRange> attributeRanges;
  std::vector<Region> regions;
  std::vector<RegionMaterialKey> regionKeys;
  // The atlas pixels while a node is baked (atlas width x height x bytes
  // per pixel); freed after the baking.
  uint8_t* atlasPixels = nullptr;
  // Baking scratch: a child's decoded and scaled pixels.
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> scaled;
  std::vector<uint8_t> staging;
  // The baking's texture decoder (made on first use, held) and the state of
  // the channel being baked: kind 2 while every texture was raw, 3 once one
  // was compressed; whether the channel's files were PNGs.
  IImageCodec* decoder = nullptr;
  int32_t textureKind = 2;
  int32_t textureChannels = 0;
  uint8_t texturePng = 0;
  // The base-colour texture size of each child: the texture slots' source
  // rectangles are in its pixels.
  int32_t childTextureWidth[4] = {};
  int32_t childTextureHeight[4] = {};
};

// Frees one point grid cell: its points' incidence lists and its blocks.
void ReleasePointBlockList(PointBlockList* cell);
