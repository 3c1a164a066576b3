#pragma once
// Node values of the multi-LOD tree library: a node with a bounding sphere
// (SphereNode) and one that also carries a name and a held interface
// (SphereNodeNamed). The library passes them by pointer and may take the
// attached object; it then calls ReleaseAttachedObject so that destroying
// the node does not destroy the object a second time. The first fields keep
// their neutral names and initial values; their roles in the tree:
//   id              feature id (the feature's object id)
//   words2          the 16-byte feature key (the feature's GlobalID)
//   identifiers[0]  node id (a retired node has it negated, and radius 0)
//   identifiers[1]  parent id
//   identifiers[2]  first-child id (negative: none; -2 marks a leaf without
//                   material bit 0)
//   identifiers[3]  next-sibling id (negative: last; -3 ends the root's list)
//   identifier      material id
//   level           level (read as signed: the root has -1)
//   word64          the float the per-feature callback keeps (low half)
// The fields after bytes2 are the ones the tree building adds.
#include <cstdint>

#include "platform/com/ComTypes.h"
#include "platform/plinthos/Geometry.h"
#include "platform/plinthos/String.h"

namespace MLT {

// The attached object: anything the library hangs on a node, destroyed
// through its virtual destructor.
class NodeAttachment {
 public:
  virtual ~NodeAttachment() = default;
};

class SphereNodeBase {
 protected:
  SphereNodeBase() = default;
  ~SphereNodeBase() = default;
};

class SphereNodeBase2 : public SphereNodeBase {
 public:
  virtual ~SphereNodeBase2() = default;
  // Gives up the attached object without destroying it (nothing here).
  virtual void ReleaseAttachedObject() {}
};

class SphereNode : public SphereNodeBase2 {
 public:
  SphereNode();
  ~SphereNode() override;
  SphereNode(const SphereNode&) = delete;
  SphereNode& operator=(const SphereNode&) = delete;

  void ReleaseAttachedObject() override { attached = nullptr; }

  uint64_t id = 0;  // set by the per-feature callback
  WKSPointZ center;
  WKSPointZ point2;
  uint64_t words2[2] = {0, 0};
  float radius = 0.0f;
  uint32_t word32 = 0;
  uint64_t words4[4] = {0, 0, 0, 0};
  double scale = 1.0;
  uint64_t word64 = 0;  // the callback keeps a float in its low half
  int64_t identifiers[4] = {-1, -1, -1, -1};
  uint64_t words2b[2] = {0, 0};
  int32_t identifier = -1;
  uint8_t flag = 0;
  uint8_t level = 0xFF;  // set from a process-wide value by the callback
  uint8_t byte3 = 0;
  NodeAttachment* attached = nullptr;  // owned unless released
  uint64_t words3[3] = {0, 0, 0};
  char codeA[5] = {' ', ' ', ' ', ' ', '\0'};
  char codeB[2] = {' ', '\0'};
  char codeC[6] = {' ', ' ', ' ', ' ', ' ', '\0'};
  uint8_t bytes2[2] = {0, 0};
  // Added by the tree building.
  int32_t childCount = 0;
  int32_t vertexCount = 0;
  uint32_t textureCode = 0;    // (bpp x 4096 + W) x 4096 + H - 4097
  uint16_t materialFlags = 0;
  uint8_t state = 0;           // bit 0 visited, bit 2 atlas candidate
  uint8_t contentFlags = 0;    // 2 textured, 4 has regions
  float lodValue = 0.0f;
  float box[10] = {};          // half sizes, centre offset, rotation (x, y, z, w)
  int32_t featureRangeCount = 0;
  int32_t textureField = 0;
  uint8_t codeBytes[12] = {};

  // The roles of the neutral fields.
  int64_t& NodeId() { return identifiers[0]; }
  int64_t& ParentId() { return identifiers[1]; }
  int64_t& FirstChildId() { return identifiers[2]; }
  int64_t& NextSiblingId() { return identifiers[3]; }
  int64_t NodeId() const { return identifiers[0]; }
  int64_t ParentId() const { return identifiers[1]; }
  int64_t FirstChildId() const { return identifiers[2]; }
  int64_t NextSiblingId() const { return identifiers[3]; }
  int32_t& MaterialId() { return identifier; }
  uint64_t& FeatureId() { return id; }
  uint8_t* FeatureKey() { return reinterpret_cast<uint8_t*>(words2); }
  int8_t Level() const { return static_cast<int8_t>(level); }
  void SetLevel(int value) { level = static_cast<uint8_t>(value); }
  // Copies every value field of other (not the attached object).
  void CopyValues(const SphereNode& other);
};

class SphereNodeNamed : public SphereNode {
 public:
  SphereNodeNamed() = default;
  ~SphereNodeNamed() override;

  String name;
  IUnknown* object = nullptr;  // held reference, released with the node
  uint16_t word16 = 0;
  uint64_t word64b = 0;
};

}  // namespace MLT
