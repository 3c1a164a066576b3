#pragma once
// What the recording tests share: colours and the nodes of a tree by kind.
#include <vector>

#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Symbols.h"
#include "render/cachetree/GCacheTree.h"

namespace recording_test {

inline nimbrel::om::Ref<IColor> Color(LONG rgb, BYTE transparency = 255) {
  nimbrel::om::Ref<IColor> c;
  nimbrel::om::CreateRgbColor(rgb, c.put());
  c->put_Transparency(transparency);
  return c;
}

// The nodes of a tree by kind, in index order.
inline std::vector<GCacheNode*> NodesOf(const GCacheTree& tree, uint16_t kind) {
  std::vector<GCacheNode*> nodes;
  for (int i = 0; i < tree.NodeCapacity(); ++i)
    if (GCacheNode* n = tree.Node(i); n && n->kind == kind) nodes.push_back(n);
  return nodes;
}

}  // namespace recording_test
