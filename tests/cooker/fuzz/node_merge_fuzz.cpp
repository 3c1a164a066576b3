// Arbitrary bytes as the mesh, texture, region and region-key blocks of up
// to four children, then as their normal and emissive map files, merged with
// and without welding; the baking decodes what looks like JPEG or PNG.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cooker/CookerSettings.h"
#include "cooker/NodeMerge.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/ImageCodec.h"

namespace {

MLT::MLT_Handler& Handler() {
  static MLT::MLT_Handler handler(nullptr);
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  nimbrel::om::RegisterImageCodecClass();
  MLT::MLT_Handler& h = Handler();
  h.Clear(false);
  const int children = 1 + data[0] % 4;
  const uint8_t mode = data[1];
  size_t at = 2;
  MLT::SphereNode parent;
  parent.NodeId() = 1;
  parent.center = {0, 0, 0};
  parent.childCount = children;
  parent.FirstChildId() = 2;
  parent.SetLevel(mode & 7);
  h.AttachLODNode(&parent);
  // A 16-bit length and that many bytes (what is left, at most) as a block.
  auto section = [&](int64_t node, int kind) {
    if (at + 2 > size) return;
    size_t length = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    length = std::min(length, size - at);
    if (length > 0) h.SetNodeData(node, kind, static_cast<LONG>(length), data + at);
    at += length;
  };
  for (int i = 0; i < children; ++i) {
    MLT::SphereNode child;
    child.NodeId() = 2 + i;
    child.center = {static_cast<double>(i), 0, 0};
    child.NextSiblingId() = i + 1 < children ? 3 + i : -1;
    child.FirstChildId() = (mode & 8) ? -2 : -1;
    h.AttachLODNode(&child);
    // Four sections, each a 16-bit length and its bytes.
    for (const int kind : {MLT::kMeshData, MLT::kTextureData, MLT::kRegionsData, MLT::kRegionIDsData}) {
      section(2 + i, kind);
    }
  }
  // The channel files, after every child's blocks.
  for (int i = 0; i < children; ++i) {
    for (const int kind : {MLT::kNormalTexture, MLT::kEmissiveTexture}) section(2 + i, kind);
  }
  h.reductionMode = (mode >> 4) % 3;
  cooker::CookerSettings::maxTrianglesInNode = 4;
  MergeEnvironment env;
  env.geographic = (mode & 64) != 0;
  env.setMesh = [&h](int64_t id, LONG n, const uint8_t* d) { return h.SetLODNodeMeshData(id, n, d); };
  env.setRegions = [&h](int64_t id, LONG n, const uint8_t* d) { return h.SetLODNodeRegionsData(id, n, d); };
  env.setRegionIDs = [&h](int64_t id, LONG n, const uint8_t* d) { return h.SetLODNodeRegionIDsData(id, n, d); };
  NodeBuildContext context;
  MeshBuffers buffers;
  MLT::SphereNode* node = h.GetLODNode(1);
  if (mode & 128) {
    if (h.HasCookerContext()) h.GetCookerContext()->probeFlag = 1;
    h.aggressiveFlag = (mode & 32) ? 1 : 0;
    NodeMerge::PopulateInteriorNode(env, &context, &h, node, &buffers, true);
  } else {
    NodeMerge::MergeNodes(env, &context, &h, node, &buffers, (mode & 32) != 0);
  }
  return 0;
}
