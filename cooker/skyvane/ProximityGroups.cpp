/*
 * Keeps a proximity triangulation per material over the plan points of tree nodes and picks groups
 * of neighbouring nodes from it. A table is created first, then filled through
 * InsertNodeIntoTriangulation; EdgesByLength lists its edges, EdgeGroup tests the nodes around one
 * edge, and TakeGroup marks the chosen ones. The node tag carries the state between these steps:
 * it gives the leaf id while the leaf is free and turns negative once taken, so later passes skip
 * it. Nodes with an index up to baseCount are support points, not leaves. Leaves that share a
 * position may hang on a chain in the cooker context instead.
 */
#include "cooker/skyvane/ProximityGroups.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "display/SimpleSkyvane.h"
#include "platform/com/ClassRegistry.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace MltCooker {
namespace {

constexpr double kDegrees = 57.29577951308232;

LONG TagOf(ITriangulationNode* n) {
  LONG tag = 0;
  if (n == nullptr || FAILED(n->get_Tag(&tag))) return 0;
  return tag;
}

LONG IndexOf(ITriangulationNode* n) {
  LONG index = 0;
  if (n != nullptr) n->get_Index(&index);
  return index;
}

// The third corner of a triangle beside the edge from a to b: left says
// which side the triangle lies on.
Ref<ITriangulationNode> ThirdCorner(ITriangulationTriangle* t, LONG a, LONG b, bool left) {
  Ref<ITriangulationNode> first;
  if (t == nullptr || FAILED(t->get_Node(0, first.put()))) return {};
  const LONG i0 = IndexOf(first.get());
  LONG corner = 0;
  // The corners run in the order a, C, b in the left triangle and a, b, C in the right one.
  // Starting from a, C is therefore corner 1 or 2; starting from b it is 2 or 1; a start at
  // neither end is C itself.
  if (i0 == a) {
    corner = left ? 1 : 2;
  } else if (i0 == b) {
    corner = left ? 2 : 1;
  }
  if (corner == 0) return first;
  Ref<ITriangulationNode> n;
  t->get_Node(corner, n.put());
  return n;
}

double PlanDistance(const WKSPointZ& a, const WKSPointZ& b) { return std::hypot(a.X - b.X, a.Y - b.Y); }

}  // namespace

int32_t& RootLevel() {
  static int32_t level = 0;
  return level;
}

void ShowProgressText(SimpleSkyvane* display, const char16_t* text) {
  BSTR message = SysAllocString(text);
  display->SetProgressMessage(message, 0);
  SysFreeString(message);
}

bool IsGeographicWkid(LONG wkid) { return wkid == 4326 || wkid == 4490 || wkid == 42047; }

// The four frame nodes are not counted, so callers add 4 to get the highest index.
LONG Triangulation::Nodes() const {
  LONG n = 0;
  if (count) count->get_NodeCount(&n);
  return n;
}

// The caller owns the envelope. The fixed expansion comes first so that the ratio has a width to
// scale even when the bounds are a single point.
IEnvelope* CreateScaledEnvelope(IEnvelope** out, double s, MLT::MLT_Handler* handler) {
  if (out == nullptr) return nullptr;
  *out = nullptr;
  MLT::MLT_CookerContext* ctx = handler != nullptr ? handler->GetCookerContext() : nullptr;
  if (ctx == nullptr) return nullptr;
  if (FAILED(CoCreateInstance(CLSID_Envelope, nullptr, 1, IEnvelope::kIID, reinterpret_cast<void**>(out)))) {
    return nullptr;
  }
  (*out)->PutCoords(ctx->boundsMin[0] * s, ctx->boundsMin[1] * s, ctx->boundsMax[0] * s, ctx->boundsMax[1] * s);
  (*out)->Expand(10.0, 10.0, VARIANT_FALSE);
  (*out)->Expand(1.2, 1.2, VARIANT_TRUE);
  return *out;
}

bool CreateNodeTriangulation(IEnvelope* envelope, int material, std::vector<Triangulation>* tables,
                             MLT::MLT_CookerContext* ctx) {
  if (tables == nullptr || material < 0) return false;
  if (static_cast<size_t>(material) >= tables->size()) tables->resize(static_cast<size_t>(material) + 1);
  Triangulation& t = (*tables)[static_cast<size_t>(material)];
  // The entry is filled again only after InitNew succeeds, so Exists() is false after a failure
  // from here on.
  t.Release();
  Ref<ITriangulationEdit> edit;
  if (FAILED(CoCreateInstance(CLSID_ProximityTriangulation, nullptr, 1, ITriangulationEdit::kIID,
                              edit.put_void()))) {
    return false;
  }
  Ref<ITriangulationSetting> setting = edit.As<ITriangulationSetting>();
  if (setting) setting->put_SetUpValue(-1);
  if (envelope == nullptr || FAILED(edit->InitNew(envelope))) return false;
  t.edit = edit;
  t.read = edit.As<ITriangulationRead>();
  t.count = edit.As<ITriangulationNodeCount>();
  // The triangulation's frame: its four corner nodes come before the first
  // inserted point.
  if (ctx != nullptr) {
    // A baseCount above 4 asks for a support grid of 17 by 17 points. Counting restarts at 4 and
    // goes up by one for each new node, to 293 at most. The context keeps the count, so a result
    // above 4 gives the next table a grid too.
    if (ctx->baseCount > 4) {
      ctx->baseCount = 4;
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      envelope->QueryCoords(&x0, &y0, &x1, &y1);
      // Grid tags start in the same range as those of free leaves, so only the index test against
      // baseCount tells grid points apart.
      LONG tag = static_cast<LONG>(kFreeTag);
      for (int i = 0; i <= 16; ++i) {
        for (int j = 0; j <= 16; ++j) {
          const WKSPointZ p{x0 + (x1 - x0) * i / 16.0, y0 + (y1 - y0) * j / 16.0, 666.0};
          LONG index = 0;
          if (SUCCEEDED(edit->AddPoint(&p, tag++, &index)) && index > t.lastIndex) {
            t.lastIndex = index;
            ++ctx->baseCount;
          }
        }
      }
    } else {
      ctx->baseCount = 4;
    }
  }
  if (setting) setting->put_SetUpValue(0);
  return true;
}

bool CoverChain(MLT::MLT_CookerContext* ctx, int64_t id) {
  if (ctx == nullptr || id < 0) return false;
  if (ctx->chain != nullptr && id < ctx->chainCapacity) return true;
  // The slack saves a reallocation for each new id: id 0 already gives 16384 entries. Growth may
  // move the chain, so keep indices, not pointers into it; a failed realloc leaves the old chain
  // in place.
  const int64_t entries = id + 16384;
  if (entries > INT32_MAX) return false;
  auto* grown = static_cast<int64_t*>(std::realloc(ctx->chain, static_cast<size_t>(entries) * sizeof(int64_t)));
  if (grown == nullptr) return false;
  std::memset(grown + ctx->chainCapacity, 0, static_cast<size_t>(entries - ctx->chainCapacity) * sizeof(int64_t));
  ctx->chain = grown;
  ctx->chainCapacity = static_cast<int32_t>(entries);
  return true;
}

bool InsertNodeIntoTriangulation(SimpleSkyvane* display, WKSPointZ point, MLT::SphereNode* node, LONG* lastIndex,
                                 int* colocated, LONG* newIndex, double planRadius, ITriangulationEdit* edit,
                                 bool chain) {
  if (display == nullptr || node == nullptr || edit == nullptr || lastIndex == nullptr) return false;
  const int64_t id = node->NodeId();
  const LONG tag = static_cast<LONG>(id + kFreeTag);
  LONG index = 0;
  if (FAILED(edit->AddPoint(&point, tag, &index))) return false;
  if (index > *lastIndex) {
    *lastIndex = index;
    if (newIndex != nullptr) *newIndex = index;
    return true;
  }
  // The point fell on an existing node.
  Ref<ITriangulationNodeCount> count = QueryAs<ITriangulationNodeCount>(edit);
  Ref<ITriangulationRead> read = QueryAs<ITriangulationRead>(edit);
  LONG nodes = 0;
  if (count) count->get_NodeCount(&nodes);
  *lastIndex = nodes + 4;
  Ref<ITriangulationNode> existing;
  if (!read || FAILED(read->GetNode(index, existing.put()))) return false;
  const LONG existingTag = TagOf(existing.get());
  if (existingTag <= 16777216) return false;
  if (!chain) {
    // Each try moves the point in x by 0.3 % of the plan radius: with a radius of 100 that is 0.3,
    // or 166.5 after all 555 tries. A radius of 0 fails at the first try.
    for (int attempt = 0; attempt < 555; ++attempt) {
      const double before = point.X;
      point.X += planRadius * 0.003;
      // A nudge below the coordinate's precision leaves the point where it
      // was: every further try would land on the same node again.
      if (point.X == before) return false;
      LONG again = 0;
      if (SUCCEEDED(edit->AddPoint(&point, tag, &again)) && again > *lastIndex) {
        *lastIndex = again;
        if (newIndex != nullptr) *newIndex = again;
        return true;
      }
    }
    return false;
  }
  // chain[a] holds the id that follows a, and 0 ends the chain. If 9 and then 12 fall on leaf 7,
  // chain[7] = 9 and chain[9] = 12, while only 7 has a triangulation node.
  MLT::MLT_CookerContext* ctx = display->Handler()->GetCookerContext();
  int64_t at = existingTag - kFreeTag;
  if (!CoverChain(ctx, std::max(at, id))) return false;
  // Follow the chain to its last member (a chain never holds a node twice;
  // the bound keeps a damaged one from looping).
  for (int64_t steps = 0; ctx->chain[at] != 0 && steps < ctx->chainCapacity; ++steps) {
    at = ctx->chain[at];
    if (!CoverChain(ctx, at)) return false;
  }
  // Linking the last member to itself would close a loop.
  if (at == id) return true;
  ctx->chain[at] = id;
  if (colocated != nullptr) ++*colocated;
  return true;
}

WKSPointZ PlanPoint(SimpleSkyvane* display, const MLT::SphereNode* node, double s) {
  double x = node->center.X, y = node->center.Y;
  if (display->geocentricCentres != 0) {
    const double cx = node->center.X, cy = node->center.Y, cz = node->center.Z;
    const double length = std::sqrt(cx * cx + cy * cy + cz * cz);
    x = 90.0 - std::atan2(cx, cy) * kDegrees;
    if (x > 180.0) x -= 360.0;
    y = length > 0.0 ? std::asin(cz / length) * kDegrees : 0.0;
  }
  // In these systems the radius counts in globe radii and becomes a length through globeRadius. It
  // travels in z and, unlike x and y, is not multiplied by s.
  const double radius = IsGeographicWkid(display->wkid)
                            ? static_cast<double>(static_cast<float>(node->radius * display->globeRadius))
                            : node->radius;
  return WKSPointZ{x * s, y * s, radius};
}

void TextureSize(SimpleSkyvane* display, MLT::SphereNode* node, int* width, int* height) {
  *width = 0;
  *height = 0;
  LONG mesh = 0, texture = 0, regions = 0, ids = 0;
  if (FAILED(display->GetLODNodeSizes(node->NodeId(), &mesh, &texture, &regions, &ids, nullptr))) return;
  // Both fields hold the size less one in 12 bits: 0x1FF0FF means 511 + 1 = 512 wide and 255 + 1 =
  // 256 high. Without texture bytes the code is not read, as a code of 0 would come out as 1 x 1.
  if (texture < 1) return;
  *width = static_cast<int>((node->textureCode >> 12) & 0xFFF) + 1;
  *height = static_cast<int>(node->textureCode & 0xFFF) + 1;
}

void MarkAtlasCandidate(MLT::MLT_Handler* h, MLT::SphereNode* node) {
  if ((node->materialFlags & 1) == 0 && (h->materialMask & node->materialFlags) != 0) node->state |= 4;
}

std::vector<EdgeEntry> EdgesByLength(ITriangulationRead* read) {
  std::vector<EdgeEntry> edges;
  if (read == nullptr) return edges;
  Ref<IEnvelope> extent;
  if (FAILED(read->get_Extent(extent.put())) || !extent) return edges;
  extent->Expand(100.0, 100.0, VARIANT_FALSE);
  Ref<ITriangulationEdgeEnumerator> en;
  if (FAILED(read->MakeEdgeEnumerator(extent.get(), 9, nullptr, en.put())) || !en) return edges;
  LONG previous = 0;
  for (;;) {
    Ref<ITriangulationEdge> e;
    if (en->Next(e.put()) != S_OK || !e) break;
    LONG index = 0;
    e->get_Index(&index);
    // A repeated index ends the list, so an enumerator stuck on one edge cannot loop forever.
    if (index == previous) break;
    previous = index;
    WKSPointZ a{}, b{};
    e->QueryFromPoint(&a);
    e->QueryToPoint(&b);
    edges.push_back({e, PlanDistance(a, b)});
  }
  std::stable_sort(edges.begin(), edges.end(),
                   [](const EdgeEntry& x, const EdgeEntry& y) { return x.length < y.length; });
  return edges;
}

// p is the least number of members the group may have. kept is emptied first and filled only at
// the end, so it is empty whenever the result is false.
bool EdgeGroup(SimpleSkyvane* display, ITriangulationEdge* edge, int p, double d, int baseCount, GroupRule rule,
               std::vector<GroupMember>* kept) {
  kept->clear();
  if (edge == nullptr) return false;
  MLT::MLT_Handler* h = display->Handler();
  Ref<ITriangulationNode> nodes[4];
  edge->get_FromNode(nodes[0].put());
  edge->get_ToNode(nodes[1].put());
  const LONG a = IndexOf(nodes[0].get()), b = IndexOf(nodes[1].get());
  Ref<ITriangulationTriangle> left, right;
  const bool hasLeft = edge->get_LeftTriangle(left.put()) == S_OK && left;
  const bool hasRight = edge->get_RightTriangle(right.put()) == S_OK && right;
  if (hasLeft) nodes[2] = ThirdCorner(left.get(), a, b, true);
  if (hasRight) nodes[3] = ThirdCorner(right.get(), a, b, false);

  GroupMember m[4];
  bool present[4] = {false, false, false, false};
  auto usable = [&](int k) {
    if (!nodes[k]) return false;
    const LONG tag = TagOf(nodes[k].get());
    const LONG index = IndexOf(nodes[k].get());
    // A taken leaf has a negative tag and an unreadable tag counts as 0; frame and grid points lie
    // at or below baseCount. A retired node fails the radius test below.
    if (tag < 1 || index <= baseCount) return false;
    const int64_t leaf = static_cast<int64_t>(tag) - kFreeTag;
    const MLT::SphereNode* n = leaf >= 0 ? h->GetLODNode(leaf) : nullptr;
    if (n == nullptr || !(n->radius > 0.0f)) return false;
    m[k].index = index;
    m[k].leaf = leaf;
    nodes[k]->QueryPoint(&m[k].point);
    m[k].point.Z = 0.0;
    return true;
  };
  // g counts the members still standing, so the search stops as soon as fewer than p can remain.
  int g = 4;
  present[0] = usable(0);
  if (!present[0]) {
    if (p > 3) return false;
    g = 3;
  }
  for (int k = 1; k < 4; ++k) {
    present[k] = usable(k);
    if (!present[k]) {
      --g;
      if (g < p) return false;
    }
  }
  // A and B are required; only C and E can be dropped. With p = 3, d = 10 and A (0, 0), B (8, 0),
  // C (4, 5), E (4, -9.5), E lies about 10.3 from A and is dropped, g falls to 3 and A, B, C
  // remain. With p = 4 the same edge gives no group.
  if (rule != GroupRule::kAnyDistance) {
    if (!present[0] || !present[1]) return false;
    if (PlanDistance(m[0].point, m[1].point) > d) return false;
    if (p == 2) present[2] = present[3] = false;
    auto drop = [&](int k) {
      present[k] = false;
      --g;
      return g >= p;
    };
    if (present[2] && PlanDistance(m[2].point, m[0].point) > d && !drop(2)) return false;
    if (present[3] && PlanDistance(m[3].point, m[0].point) > d && !drop(3)) return false;
    if (present[1] && present[2] && PlanDistance(m[2].point, m[1].point) > d && !drop(2)) return false;
    if (present[1] && present[3] && PlanDistance(m[3].point, m[1].point) > d && !drop(3)) return false;
    // Both are close enough to A and B by now, so the one farther from A goes, E on a tie.
    if (present[2] && present[3] && PlanDistance(m[2].point, m[3].point) > d) {
      if (g - 1 < p) return false;
      const double c = PlanDistance(m[2].point, m[0].point), e = PlanDistance(m[3].point, m[0].point);
      drop(c > e ? 2 : 3);
    }
  }
  for (int k = 0; k < 4; ++k) {
    if (present[k]) kept->push_back(m[k]);
  }
  return !kept->empty();
}

void TakeGroup(ITriangulationEdit* edit, const std::vector<GroupMember>& kept, std::vector<int64_t>* ids) {
  ids->clear();
  bool listing = true;
  for (const GroupMember& member : kept) {
    // Leaf 5 goes from tag 16777222 to -16777223, the same value FreeLeaves makes with -1 - tag.
    // Members after a repeat are still re-tagged, though no longer listed.
    edit->SetNodeTag(member.index, static_cast<LONG>(kTakenTagBase - member.leaf));
    if (!listing) continue;
    if (std::find(ids->begin(), ids->end(), member.leaf) != ids->end()) {
      listing = false;
      continue;
    }
    ids->push_back(member.leaf);
  }
}

void WriteDefaultRegions(SimpleSkyvane* display, const Triangulation& t, int baseCount) {
  if (!t.Exists()) return;
  const LONG last = t.Nodes() + 4;
  uint8_t regions[28];
  uint8_t keys[116];
  for (LONG index = baseCount + 1; index <= last; ++index) {
    Ref<ITriangulationNode> n;
    if (FAILED(t.read->GetNode(index, n.put()))) continue;
    const LONG tag = TagOf(n.get());
    if (tag <= 16777216) continue;
    const int64_t leaf = static_cast<int64_t>(tag) - kFreeTag;
    LONG mesh = 0, texture = 0, regionBytes = 0, ids = 0;
    if (FAILED(display->GetLODNodeSizes(leaf, &mesh, &texture, &regionBytes, &ids, nullptr)) || regionBytes != 0) {
      continue;
    }
    LONG size = 0;
    const uint8_t* data = nullptr;
    if (FAILED(display->GetLODNodeMeshData(leaf, &size, &data)) || size < 4 || data == nullptr) continue;
    // The mesh data begins with a 32-bit count, copied out because a byte pointer need not be
    // aligned. Without a positive count there is nothing for a region to cover.
    int32_t v = 0;
    std::memcpy(&v, data, 4);
    if (v <= 0) continue;
    const int32_t head[3] = {1, 0, v};
    const float uv[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    std::memcpy(regions, head, 12);
    std::memcpy(regions + 12, uv, 16);
    std::memset(keys, 0, sizeof keys);
    keys[0] = 1;
    display->SetLODNodeRegionsData(leaf, sizeof regions, regions);
    display->SetLODNodeRegionIDsData(leaf, sizeof keys, keys);
  }
}

// Leaves that hang on another leaf's chain have no triangulation node and are not listed; they are
// reached through ctx->chain from a listed leaf. Once re-tagged, a leaf is not found by a second
// call.
std::vector<int64_t> FreeLeaves(const Triangulation& t, int baseCount, bool retag) {
  std::vector<int64_t> leaves;
  if (!t.Exists()) return leaves;
  const LONG last = t.Nodes() + 4;
  for (LONG index = baseCount + 1; index <= last; ++index) {
    Ref<ITriangulationNode> n;
    if (FAILED(t.read->GetNode(index, n.put()))) continue;
    const LONG tag = TagOf(n.get());
    if (tag <= 16777216) continue;
    leaves.push_back(static_cast<int64_t>(tag) - kFreeTag);
    if (retag) t.edit->SetNodeTag(index, -1 - tag);
  }
  return leaves;
}

}  // namespace MltCooker
