// The cook steps whose own work comes later: the driver calls them in their
// order already. The scan records nothing; the index levels build no level
// and hang every node under the root (the form of a tree without index
// levels), so that the tree stays whole.
#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"

HRESULT SimpleSkyvane::ScanFeatures(SimpleSkyvane*, IUnknown*) { return S_OK; }
void SimpleSkyvane::ClusterLeafNodes(SimpleSkyvane*) {}

int SimpleSkyvane::ClusterIndexLevels(SimpleSkyvane* display) {
  MLT::MLT_Handler* h = display != nullptr ? display->Handler() : nullptr;
  if (h == nullptr) return 1;
  const int64_t count = h->SkipNodes(0);
  MLT::SphereNode* root = h->GetLODNode(0);
  root->NodeId() = 0;
  root->SetLevel(-1);
  root->childCount = 0;
  root->FirstChildId() = -1;
  MLT::SphereNode* previous = nullptr;
  for (int64_t id = 1; id < count; ++id) {
    MLT::SphereNode* n = h->GetLODNode(id);
    if (n == nullptr || n->NodeId() <= 0 || !(n->radius > 0.0f)) continue;
    n->SetLevel(1);
    n->ParentId() = 0;
    n->NextSiblingId() = -3;
    if (previous == nullptr) {
      root->FirstChildId() = id;
    } else {
      previous->NextSiblingId() = id;
    }
    previous = n;
    ++root->childCount;
  }
  if (root->childCount == 1) {
    root->center = previous->center;
    root->radius = previous->radius;
  }
  return 1;
}

int SimpleSkyvane::PopulateInteriorNodes(SimpleSkyvane*) { return 0; }
