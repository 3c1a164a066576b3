// Putting tree nodes together: a new node over one to four nodes of one
// material (with or without their merged content), the grouping of any
// number of nodes into one leaf, and the bounding sphere of a new node.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cooker/NodeBuildContext.h"
#include "cooker/skyvane/ProximityGroups.h"
#include "display/SimpleSkyvane.h"
#include "platform/arborell/MLTHandler.h"

namespace {

constexpr double kDegrees = 57.29577951308232;
constexpr double kRadians = 0.017453292519943295;

bool IsGeographicScene(const SimpleSkyvane* display) {
  return display->geocentricCentres == 0 &&
         (display->wkid == 4326 || display->wkid == 4490 || display->wkid == 42047);
}

void CoverFlags(MLT::MLT_Handler* h, int64_t id) {
  std::vector<uint8_t>& flags = h->ClusteredFlags();
  if (id >= 0 && static_cast<uint64_t>(id) >= flags.size()) flags.resize(static_cast<size_t>(id) + 1, 0);
}

// llabs keeps the id negative when a node is retired twice: 12 and -12 both become -12. The zero
// radius makes EdgeGroup pass the node over.
void Retire(MLT::SphereNode* n) {
  n->NodeId() = -std::llabs(n->NodeId());
  n->radius = 0.0f;
}

}  // namespace

// Needs k of at least 1, as the box starts out inverted and infinite. Two spheres of radius 1 at x
// = 0 and x = 10 give a box from -1 to 11 in x and from -1 to 1 in y and z: centre (5, 0, 0),
// radius sqrt(36 + 1 + 1), about 6.16.
void MltCooker::EncloseSpheres(SimpleSkyvane* display, MLT::SphereNode* const* children, size_t k,
                               MLT::SphereNode* node) {
  const bool geographic = IsGeographicScene(display);
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (size_t i = 0; i < k; ++i) {
    const MLT::SphereNode* c = children[i];
    double p[3] = {c->center.X, c->center.Y, c->center.Z};
    if (geographic) SimpleSkyvane::GeoToUnitXYZ(display, c->center.X, c->center.Y, c->center.Z, &p[0], &p[1], &p[2]);
    // In a geographic scene p is measured on a globe of radius 1, so the child radius counts in
    // globe radii there.
    const double r = c->radius;
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::fmin(lo[a], p[a] - r);
      hi[a] = std::fmax(hi[a], p[a] + r);
    }
  }
  const double m[3] = {(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5};
  if (geographic) {
    const double length = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
    // atan2(x, y) measures from the y axis; 90 minus it is the longitude from the x axis, between
    // -90 and 270. For (-1, -1) it gives 90 + 135 = 225, wrapped to -135.
    double lon = 90.0 - std::atan2(m[0], m[1]) * kDegrees;
    if (lon > 180.0) lon -= 360.0;
    node->center.X = lon;
    node->center.Y = length > 0.0 ? std::asin(m[2] / length) * kDegrees : 0.0;
    node->center.Z = (length - 1.0) * display->globeRadius;
  } else {
    node->center = WKSPointZ{m[0], m[1], m[2]};
  }
  const double ex = (hi[0] - lo[0]) * 0.5, ey = (hi[1] - lo[1]) * 0.5, ez = (hi[2] - lo[2]) * 0.5;
  node->radius = static_cast<float>(std::sqrt(ex * ex + ey * ey + ez * ez));
}

void SimpleSkyvane::GeoToUnitXYZ(SimpleSkyvane* display, double longitude, double latitude, double height,
                                 double* x, double* y, double* z) {
  const double lon = longitude * kRadians;
  const double lat = latitude * kRadians;
  const double f = height / display->globeRadius + 1.0;
  *x = std::cos(lon) * std::cos(lat) * f;
  *y = std::sin(lon) * std::cos(lat) * f;
  *z = std::sin(lat) * f;
}

bool SimpleSkyvane::ComputeParentSphere(SimpleSkyvane* display, MLT::SphereNode* const* children,
                                        MLT::SphereNode* node) {
  node->radius = 0.0f;
  const int k = node->childCount;
  if (k < 1 || k > 4) return false;
  // A single child passes on its identity and vertex count too; with two to four only the centre
  // and radius are set, and the caller fills in the rest.
  if (k == 1) {
    const MLT::SphereNode* c = children[0];
    node->FeatureId() = c->id;
    std::memcpy(node->words2, c->words2, sizeof node->words2);
    node->center = c->center;
    node->radius = c->radius;
    node->vertexCount = c->vertexCount;
    return true;
  }
  MltCooker::EncloseSpheres(display, children, static_cast<size_t>(k), node);
  return true;
}

// Returns the new node's id, -1 when the input is refused, or the negated id of the retired new
// node when building fails, so callers test for a positive result.
int64_t SimpleSkyvane::ClusterNodes(SimpleSkyvane* display, int count, const int64_t* ids, MeshBuffers* buffers,
                                    bool buildContent, bool keepChildren, bool retireChildren) {
  if (count < 1 || display == nullptr || ids == nullptr) return -1;
  MLT::MLT_Handler* h = display->Handler();
  if (h == nullptr) return -1;
  std::vector<MLT::SphereNode*> nodes(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    nodes[i] = h->GetLODNode(ids[i]);
    if (nodes[i] == nullptr) return -1;
  }
  const int32_t material = nodes[0]->MaterialId();
  CoverFlags(h, ids[0]);
  // Checked before an id is reserved and any link is written, so a group of mixed materials
  // changes no node.
  for (int i = 1; i < count; ++i) {
    if (nodes[i]->MaterialId() != material) return -1;
  }

  const int64_t id = h->SkipNodes(1) - 1;
  MLT::SphereNode* node = h->GetLODNode(id);
  if (node == nullptr) return -1;
  node->NodeId() = id;
  CoverFlags(h, id);
  std::vector<uint8_t>& flags = h->ClusteredFlags();
  node->childCount = count;
  // A parent over kept children gets the next lower level number, so children at 7 give 6; a node
  // that replaces its children takes over their level.
  node->SetLevel(keepChildren ? nodes[0]->Level() - 1 : nodes[0]->Level());
  node->FirstChildId() = ids[0];
  node->vertexCount = 0;
  if (!buildContent) {
    for (const MLT::SphereNode* n : nodes) node->vertexCount += n->vertexCount;
  }
  bool sameFeature = true;
  for (int i = 0; i < count; ++i) {
    nodes[i]->ParentId() = id;
    if (i + 1 < count) nodes[i]->NextSiblingId() = ids[i + 1];
    const int64_t nid = ids[i];
    if (nid >= 0 && static_cast<uint64_t>(nid) < flags.size() && flags[static_cast<size_t>(nid)] != 0) {
      flags[static_cast<size_t>(id)] = 1;
    }
    if (nodes[i]->id != nodes[0]->id) sameFeature = false;
  }
  node->FeatureId() = nodes[0]->id;
  if (sameFeature) std::memcpy(node->words2, nodes[0]->words2, sizeof node->words2);
  node->MaterialId() = material;

  // With content, the result of MergeNodes replaces this one. More than four nodes get no sphere
  // here, which fails the call only when no content is built.
  bool ok = ComputeParentSphere(display, nodes.data(), node);
  if (buildContent) {
    NodeBuildContext context;
    context.handler = h;
    context.node = node;
    context.buffers = buffers;
    context.interiorLOD = 0;
    context.callerData = display->sharedBuildField;
    ok = MergeNodes(display, &context, h, node, buffers, false);
  }
  if (ok) {
    // The node stays a parent only with keepChildren set and retireChildren clear. Otherwise it
    // becomes a leaf in the children's place.
    if (keepChildren && !retireChildren) return id;
    node->childCount = 0;
    node->FirstChildId() = -1;
    for (MLT::SphereNode* n : nodes) Retire(n);
    return id;
  }
  Retire(node);
  node->vertexCount = 0;
  return node->NodeId();
}

// Works in rounds: the leaves made in one round are the input of the next, until fewer than two
// come out. The result is 0 on success and on failure alike.
int SimpleSkyvane::ClusterNodeGroups(SimpleSkyvane* display, int material, int count, const int64_t* ids,
                                     MeshBuffers* buffers) {
  static const int kRow0[4] = {3, 3, 3, 4};
  static const int kRow1[4] = {3, 3, 4, 4};
  static const int kRow2[4] = {3, 4, 4, 4};
  (void)material;  // only handed on when the new leaves are grouped again
  int n = count;
  const int64_t* list = ids;
  while (n >= 1 && list != nullptr) {
    // The new leaves go to the display's scratch list: room for every group
    // (a single node makes one group, which n / 2 would not hold).
    const int groups = n <= 4 ? 1 : (n + 3) / 4;
    const uint64_t need = static_cast<uint64_t>(groups) * 8;
    if (display->groupingListBytes < need) {
      const uint32_t bytes = static_cast<uint32_t>(n / 2) * 8 + 100;
      void* grown = std::realloc(display->groupingList, bytes);
      if (grown == nullptr) return 0;
      display->groupingList = static_cast<int64_t*>(grown);
      display->groupingListBytes = bytes;
      if (list != ids) list = display->groupingList;
    }
    int64_t* out = display->groupingList;
    int written = 0;
    int pos = 0;
    // The row tables spread the remainder so that no group is left with one node. Ten nodes make
    // three groups: r = 9 % 4 = 1 gives 3, 3 and 4. Five nodes are split into 2 and 3.
    const int r = (n - 1) % 4;
    for (int g = 0; g < groups; ++g) {
      int size = 4;
      if (n <= 4) {
        size = n;
      } else if (n == 5 && g == 0) {
        size = 2;
      } else if (g == 0) {
        size = kRow0[r];
      } else if (g == 1) {
        size = kRow1[r];
      } else if (g == 2) {
        size = kRow2[r];
      }
      if (pos + size > n) size = n - pos;
      if (size < 1) break;
      const int64_t made = ClusterNodes(display, size, list + pos, buffers, true, false, true);
      pos += size;
      // From the second round on, out and list are the same memory. Each group uses up at least
      // one entry before its single result is written, so the write never reaches an unread id.
      out[written] = made;
      // The slot of a failed group is overwritten by the next result, so its nodes drop out of
      // later rounds.
      if (made > 0) {
        MLT::SphereNode* leaf = display->Handler()->GetLODNode(made);
        if (leaf != nullptr) leaf->NextSiblingId() = -1;
        ++written;
      }
    }
    if (written < 2) return 0;
    n = written;
    list = display->groupingList;
  }
  return 0;
}
