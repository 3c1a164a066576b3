#pragma once
// The merge of a tree node out of its one to four children: one mesh (the
// children's triangles, reduced to the node's budget for a coarser level of
// detail), one texture atlas holding every child texture region, the
// regions and their keys, the node's box and material.
//
// The display's part (its lock, globe, spatial reference and its own node
// setters) comes in through MergeEnvironment so that the merge can run
// under any caller.
#include <cstdint>
#include <functional>

#include "cooker/NodeBuildContext.h"
#include "platform/windows/WinTypes.h"

namespace MLT {
class MLT_Handler;
class SphereNode;
}  // namespace MLT

struct MergeEnvironment {
  CRITICAL_SECTION* lock = nullptr;  // the display's cooker lock (null: none)
  double globeRadius = 6378137.0;
  bool geographic = true;  // WKID 4326, 4490 or 42047
  bool unitSphere = false;
  // The node writes of the display (IMultiLODTree slots 31, 33 and 34);
  // the baked textures go to the handler's texture definition.
  std::function<HRESULT(int64_t, LONG, const uint8_t*)> setMesh;
  std::function<HRESULT(int64_t, LONG, const uint8_t*)> setRegions;
  std::function<HRESULT(int64_t, LONG, const uint8_t*)> setRegionIDs;
};

namespace NodeMerge {

// The record layouts of the node data blocks.
constexpr uint32_t kVertexBytes = 32;
constexpr uint32_t kFeatureRangeBytes = 16;
constexpr uint32_t kAttributeRangeBytes = 8;
constexpr uint32_t kRegionBytes = 24;
constexpr uint32_t kRegionKeyBytes = 112;
constexpr double kMetresPerDegree = 111319.49079327357;
constexpr int kMaxTreeDepth = 16;
// Children of this many mesh bytes or more are merged without welding.
constexpr uint64_t kWeldMeshBytesLimit = 8150601;
// A probing node whose corners are this share or more distinct points
// turns welding off.
constexpr double kWeldProbeRatio = 0.19;

// A mesh block read with every count bounded by the block's size.
struct MeshView {
  uint32_t vertexCount = 0;  // a multiple of 3
  const uint8_t* vertices = nullptr;
  uint32_t featureRangeCount = 0;
  const uint8_t* featureRanges = nullptr;
  uint32_t attributeRangeCount = 0;
  const uint8_t* attributeRanges = nullptr;
  bool hasRanges = false;
};
MeshView ReadMesh(const uint8_t* block, uint32_t size);

// x, y, z of a point at longitude and latitude (degrees) and height on a
// globe of radius.
void GeoToXYZ(double globeRadius, double longitude, double latitude, double height, double* x, double* y, double* z);

// u or v of an output vertex: [-0.01, 0) becomes 0, (1.0, 1.01] becomes 1.
float ClampTextureCoordinate(float value);

// Chooses the atlas size and places the context's slots in it; true when a
// size with a placed slot was found (context atlas width, height, bytes
// per pixel and waste set).
bool PackAtlas(NodeBuildContext* context, TextureAtlas* atlas);

bool MergeNodes(const MergeEnvironment& env, NodeBuildContext* context, MLT::MLT_Handler* handler,
                MLT::SphereNode* node, MeshBuffers* buffers, bool interiorLOD);

// The interior-node build: MergeNodes with the children's vertices welded
// in a point grid so that the reduction collapses edges across children
// without tearing; probing on the first nodes decides whether welding pays.
bool PopulateInteriorNode(const MergeEnvironment& env, NodeBuildContext* context, MLT::MLT_Handler* handler,
                          MLT::SphereNode* node, MeshBuffers* buffers, bool interiorLOD);

// Bakes one texture channel of the node's children (0 base colour, 4
// normal, 8 occlusion, 16 emissive, 32 specular) into the atlas and defines
// it as the node's texture of that channel; a channel that no child has, or
// that the last child with a texture lacks, gets no texture. Returns 1.
int BakeNodeTexture(const MergeEnvironment& env, NodeBuildContext* context, int channel);

// Out of memory in a node build: the process-wide flag is set and the
// cook's cancel tracker, when the handler holds one, is told to stop.
void NotifyOutOfMemory(MLT::MLT_Handler* handler);

}  // namespace NodeMerge
