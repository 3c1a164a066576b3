#pragma once
// Node values of the multi-LOD tree library: a node with a bounding sphere
// (SphereNode) and one that also carries a name and a held interface
// (SphereNodeNamed). The library passes them by pointer and may take the
// attached object; it then calls ReleaseAttachedObject so that destroying
// the node does not destroy the object a second time. Fields that only the
// library uses keep neutral names and the initial values it expects.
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
