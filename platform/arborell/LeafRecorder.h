#pragma once
// What a feature scan records into the tree's leaves.
//
// While the handler records, the display hands it each feature's node
// (AttachLODNode of the node made for the feature) and then the feature's
// multipatches (DrawMultiPatch). The recorder turns every part into
// triangles (a ring by ear clipping in its own plane, triangles, strips and
// fans as their points say; see platform/objectmodel/MultiPatchSkin.h) and
// keeps them per material: the feature's first material goes into the
// feature's own node, each further one into a further leaf counted through
// the display (IMultiLODTree::CountLeafNode), a copy of the feature's node
// under the count it returns. Points are taken from the scan's input
// reference into its output reference (when both are known and differ),
// z becomes (z + offset) x factor (SetZProperties), and positions are kept
// relative to the leaf's centre, in the output reference's units.
//
// A leaf is written when the next feature starts (FinishPrevNodeOutput),
// when the recording ends (PostRecord) or at the first read of node data:
// - mesh block: V vertices (u, v, normal, position as floats, the face
//   normal on each vertex), one feature range (V, 0, feature id), one
//   attribute range (V, the material colour) and, for a leaf with regions,
//   its regions and region keys;
// - texture block (textured materials): width, height, channels, kind and
//   byte count, then the feature's JPEG (kind 3) or PNG (6) bytes as they
//   are, or raw pixels (2); a texture above 4096 on a side is decoded and
//   halved to raw pixels first;
// - regions (a material with `regions` set): one region per part (first
//   vertex, vertex count, the part's texture rectangle), the part's texture
//   coordinates made relative to its rectangle; region keys of 112 bytes
//   whose first key is the texture's hash and the rectangle;
// - node values: vertex count, the material id (CaptureMaterial of value 0,
//   the colour as setting, flags 1 when textured), material flags, texture
//   code ((channels x 4096 + W - 1) x 4096 + H - 1), content flags (2
//   textured, 4 regions) and the oriented box.
// Bad input never stops the scan: parts with fewer than three points,
// triangles with a non-finite or repeated corner or no area, textures whose
// header does not read and materials past 1024 per feature are skipped and
// counted (one log line per feature that lost something); a part without z
// lies at z 0; a feature with no usable triangle keeps no leaf (its node is
// retired: negated id, radius 0).
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/arborell/SphereNode.h"
#include "platform/com/ComTypes.h"

namespace nimbrel::om {
struct MultiPatchSkin;
}

namespace MLT {

class MLT_Handler;

struct RecordingStatistics {
  int64_t features = 0;          // features whose node was attached
  int64_t leaves = 0;            // leaves written
  int64_t triangles = 0;         // triangles written into leaves
  int64_t skippedParts = 0;
  int64_t skippedTriangles = 0;
  int64_t skippedTextures = 0;
  int64_t skippedMaterials = 0;
  int64_t skippedGeometries = 0;  // not multipatches of the object model
  int64_t retiredNodes = 0;       // features that gave no leaf
};

class LeafRecorder {
 public:
  explicit LeafRecorder(MLT_Handler* handler);
  ~LeafRecorder();
  LeafRecorder(const LeafRecorder&) = delete;
  LeafRecorder& operator=(const LeafRecorder&) = delete;

  // A new recording: statistics reset, nothing pending.
  void Start();
  void NodeAttached(int64_t id);
  // True when taken.
  bool Record(IUnknown* geometry);
  // Writes what is pending; false when nothing was.
  bool FinishPending();
  void ReleaseBuffers();
  RecordingStatistics Statistics() const;

  // The 19-byte key of a texture rectangle (exposed for tests).
  static void RegionKey(const uint8_t* texture, size_t size, const float rect[4], uint8_t key[112]);

 private:
  struct Leaf;
  struct Pending;
  Leaf* LeafFor(const nimbrel::om::MultiPatchSkin* skin, int material);
  void WriteLeaf(Leaf& leaf);

  MLT_Handler* h_;
  mutable std::mutex lock_;
  std::unique_ptr<Pending> pending_;
  RecordingStatistics stats_;
  bool attaching_ = false;
};

}  // namespace MLT
