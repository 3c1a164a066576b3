/*
 * Builds, copies and destroys tree nodes, keeping what a node owns apart from its plain values:
 * the values can be duplicated freely, while the attachment and the held interface each stay with
 * one node.
 */
#include "platform/arborell/SphereNode.h"

#include <algorithm>
#include <iterator>

namespace MLT {

SphereNode::SphereNode() {
  center.SetEmpty();
  point2.SetEmpty();
}

// After ReleaseAttachedObject the pointer is null, so the delete does nothing.
SphereNode::~SphereNode() {
  delete attached;
  attached = nullptr;
}

// Leaves out attached because two nodes holding the same pointer would both delete it. Tree links
// are copied as ids, so the copy names the same parent, child and sibling. A field added to the
// class must be added here too.
void SphereNode::CopyValues(const SphereNode& o) {
  id = o.id;
  center = o.center;
  point2 = o.point2;
  std::copy(std::begin(o.words2), std::end(o.words2), words2);
  radius = o.radius;
  word32 = o.word32;
  std::copy(std::begin(o.words4), std::end(o.words4), words4);
  scale = o.scale;
  word64 = o.word64;
  std::copy(std::begin(o.identifiers), std::end(o.identifiers), identifiers);
  std::copy(std::begin(o.words2b), std::end(o.words2b), words2b);
  identifier = o.identifier;
  flag = o.flag;
  level = o.level;
  byte3 = o.byte3;
  std::copy(std::begin(o.words3), std::end(o.words3), words3);
  std::copy(std::begin(o.codeA), std::end(o.codeA), codeA);
  std::copy(std::begin(o.codeB), std::end(o.codeB), codeB);
  std::copy(std::begin(o.codeC), std::end(o.codeC), codeC);
  std::copy(std::begin(o.bytes2), std::end(o.bytes2), bytes2);
  childCount = o.childCount;
  vertexCount = o.vertexCount;
  textureCode = o.textureCode;
  materialFlags = o.materialFlags;
  state = o.state;
  contentFlags = o.contentFlags;
  lodValue = o.lodValue;
  std::copy(std::begin(o.box), std::end(o.box), box);
  featureRangeCount = o.featureRangeCount;
  textureField = o.textureField;
  std::copy(std::begin(o.codeBytes), std::end(o.codeBytes), codeBytes);
}

// Runs before the base destructor, so the interface reference is dropped before the attachment is
// deleted.
SphereNodeNamed::~SphereNodeNamed() {
  if (object != nullptr) object->Release();
  object = nullptr;
}

}  // namespace MLT
