/*
 * Starts a node with both points empty and frees what nodes own: attached by delete, object by
 * Release.
 */
#include "i3s/SphereNode.h"

namespace MLT {

SphereNode::SphereNode() {
  center.SetEmpty();
  point2.SetEmpty();
}

SphereNode::~SphereNode() {
  delete attached;
  attached = nullptr;
}

SphereNodeNamed::~SphereNodeNamed() {
  if (object != nullptr) object->Release();
  object = nullptr;
}

}  // namespace MLT
