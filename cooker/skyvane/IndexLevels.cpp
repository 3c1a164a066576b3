// The index levels above the leaves: level by level the nodes of each
// material are grouped in threes and fours (twos and single nodes where
// nothing else fits) along the edges of a proximity triangulation, each
// group under a new parent without content, until few enough remain to
// hang under the root.
//
// A node that cannot be put into the next level's triangulation (its plan
// point stays on another node's after every nudge) goes on alone: a
// one-child parent at each further level and a child of the root at the
// end, so that no leaf falls out of the tree.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "cooker/CookerSettings.h"
#include "cooker/containers/MeshBuffers.h"
#include "cooker/skyvane/ProximityGroups.h"
#include "display/SimpleSkyvane.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/plinthos/String.h"

using cooker::CookerSettings;
using MltCooker::Triangulation;

namespace {

// Builds the levels between the leaves and the root, then links the root to what is left.
// ClusterIndexLevels puts the leaves of each material into a triangulation in current; each round
// groups those nodes under parents, which LevelState::Insert puts into next, and next then becomes
// current. A node that a triangulation refuses waits in the stranded list and goes through Promote
// a round later. Node 0 of the handler becomes the root, so the leaves must already exist with ids
// from 1.
void ShowLevel(SimpleSkyvane* display, int level) {
  String text(u"Clustering nodes for level ");
  text.AppendFormat(u"%d", level);
  MltCooker::ShowProgressText(display, text.c_str());
}

// What one round hands to the next. The object is filled by position in ClusterIndexLevels, so the
// order of the fields matters, and next and stranded must be sized to the number of materials
// before Insert or Promote index them. The envelope is only borrowed; ClusterIndexLevels releases
// it at the end.
struct LevelState {
  SimpleSkyvane* display;
  MLT::MLT_Handler* h;
  IEnvelope* envelope;
  int baseCount;
  double s;
  std::vector<Triangulation> next;
  std::vector<std::vector<int64_t>> stranded;  // per material: nodes no triangulation took
  MeshBuffers buffers;

  // Puts node into the material's next triangulation; a node it cannot take
  // is kept to go on alone.
  void Insert(int material, MLT::SphereNode* node) {
    // Made on first use, so a material that sends nothing up gets no triangulation.
    if (!next[static_cast<size_t>(material)].Exists()) {
      MltCooker::CreateNodeTriangulation(envelope, material, &next, h->GetCookerContext());
    }
    Triangulation& t = next[static_cast<size_t>(material)];
    const WKSPointZ point = MltCooker::PlanPoint(display, node, s);
    LONG index = 0;
    if (!t.Exists() || !MltCooker::InsertNodeIntoTriangulation(display, point, node, &t.lastIndex, nullptr, &index,
                                                               point.Z, t.edit.get(), false)) {
      stranded[static_cast<size_t>(material)].push_back(node->NodeId());
    }
  }
  // A one-child parent of id, put into the next triangulation.
  void Promote(int material, int64_t id) {
    const int64_t parent = SimpleSkyvane::ClusterNodes(display, 1, &id, &buffers, false, true, false);
    // Id 0 is the root, so only a positive id is a new parent. The failed node is not lost: the
    // next round takes it from the stranded list and tries again.
    if (parent <= 0) {
      // Not made: the node itself goes on.
      stranded[static_cast<size_t>(material)].push_back(id);
      return;
    }
    MLT::SphereNode* p = h->GetLODNode(parent);
    MltCooker::MarkAtlasCandidate(h, p);
    Insert(material, p);
  }
};

}  // namespace

// Returns 0 when index levels were built, and 1 when there is no cooker context or too few leaves,
// in which case the leaves hang directly under the root.
int SimpleSkyvane::ClusterIndexLevels(SimpleSkyvane* display) {
  MLT::MLT_Handler* h = display != nullptr ? display->Handler() : nullptr;
  MLT::MLT_CookerContext* ctx = h != nullptr ? h->GetCookerContext() : nullptr;
  if (ctx == nullptr) return 1;
  // 1.
  const int64_t L = ctx->leafCount;
  const bool levels = L >= CookerSettings::minNodeCountForLODs;
  // E estimates all nodes of the tree if each level is a quarter of the one below, rounded up: 10
  // leaves give 10 + 3 + 1 = 14. Twice that is the end of the progress range.
  int64_t E = L;
  for (int64_t q = L; q > 1;) {
    q = (q + 3) / 4;
    E += q;
  }
  if (levels) ShowLevel(display, 0);
  // 2.
  const double s = MltCooker::IsGeographicWkid(display->wkid) ? MltCooker::kMetresPerDegree : 1.0;
  ctx->coordinateScale = s;
  IEnvelope* envelope = nullptr;
  MltCooker::CreateScaledEnvelope(&envelope, s, h);
  const bool building = ctx->buildingFlag != 0;
  const int rootLimit = building ? 1 : CookerSettings::maxRootChildren;
  const int levelLimit = building ? 11 : 8;
  double d = CookerSettings::maxClusteringDistanceCity * ctx->clusteringDistanceUnit;
  int depth = 16;
  double threshold = ctx->levelThreshold;

  int64_t N = h->SkipNodes(0);
  int materials = static_cast<int>(h->GetMaterialTable()->records.size());
  // A node may name a material beyond the table, and the vectors below are indexed by it. With 3
  // records and a node of material 5, there are 6 materials, slot 6 takes the nodes without one,
  // and 7 slots are made.
  for (int64_t id = 1; id < N; ++id) {
    const MLT::SphereNode* n = h->GetLODNode(id);
    if (n != nullptr && n->identifier >= materials) materials = n->identifier + 1;
  }
  // Leaves without a material are grouped among themselves, in one more
  // slot after the materials, rather than left out of the tree.
  const int unmaterialled = materials;
  ++materials;
  auto slotOf = [unmaterialled](const MLT::SphereNode* n) { return n->identifier >= 0 ? n->identifier : unmaterialled; };
  LevelState st{display, h, envelope, 4, s, {}, {}, {}};
  std::vector<Triangulation> current(static_cast<size_t>(materials));
  st.next.resize(static_cast<size_t>(materials));
  st.stranded.resize(static_cast<size_t>(materials));

  if (levels) {
    // 4. Material ranges.
    std::vector<int64_t> first(static_cast<size_t>(materials), N + 1), last(static_cast<size_t>(materials), -1);
    for (int64_t id = 0; id < N; ++id) {
      const MLT::SphereNode* n = h->GetLODNode(id);
      if (n == nullptr || (n->identifier < 0 && (id == 0 || n->NodeId() < 1))) continue;
      const size_t m = static_cast<size_t>(slotOf(n));
      first[m] = std::min(first[m], id);
      last[m] = std::max(last[m], id);
    }
    // 5. The first level.
    std::vector<uint8_t> regionPresence(static_cast<size_t>(materials), 0);
    int64_t inserted = 0;
    std::vector<int64_t>& p = ctx->permutation;
    for (int i = 0; i < materials; ++i) {
      h->currentMaterial = i;
      if (last[static_cast<size_t>(i)] < 0) continue;
      const int64_t lo = first[static_cast<size_t>(i)];
      const int64_t k = last[static_cast<size_t>(i)] - lo;
      const MLT::SphereNode* head = h->GetLODNode(lo);
      const int m1 = head != nullptr ? slotOf(head) : i;
      p.resize(static_cast<size_t>(k + 2));
      for (int64_t j = 0; j < k + 2; ++j) p[static_cast<size_t>(j)] = j;
      if (k + 2 > 3) {
        // Mixes the visiting order while still reaching each offset from 0 to k once. For k = 6 it
        // swaps 1 with 6 and 3 with 4, giving 0, 6, 2, 4, 3, 5, 1.
        for (int64_t a = 1, b = k; a < b; a += 2, b -= 2) std::swap(p[static_cast<size_t>(a)], p[static_cast<size_t>(b)]);
      }
      for (int64_t j = 0; j <= k; ++j) {
        const int64_t id = lo + p[static_cast<size_t>(j)];
        MLT::SphereNode* n = h->GetLODNode(id);
        if (n == nullptr || n->NodeId() < 1) continue;
        LONG mesh = 0, texture = 0, regions = 0, regionIDs = 0;
        display->GetLODNodeSizes(id, &mesh, &texture, &regions, &regionIDs, nullptr);
        const uint32_t kind = (n->textureCode >> 24) & 7;
        if (texture > 0 && (n->materialFlags & 1) != 0 && kind >= 1 && kind <= 4) {
          if (regions > 0) regionPresence[static_cast<size_t>(slotOf(n))] = 1;
          int w = 0, hgt = 0;
          MltCooker::TextureSize(display, n, &w, &hgt);
          // The product is formed in 64 bits, as 65536 by 65536 would not fit in 32. A node over
          // the limit skips the first triangulation and gets a parent of its own in the next one,
          // so it is never grouped with others.
          if (slotOf(n) == i && static_cast<int64_t>(w) * hgt > CookerSettings::maxTextureSize) {
            if (n->Level() < 16) n->SetLevel(16);
            st.Promote(i, id);
            ++inserted;
            continue;
          }
        }
        // The id range of one material can contain nodes of others; those are taken in their own
        // round.
        if (slotOf(n) != m1) continue;
        n->childCount = 0;
        n->FirstChildId() = (n->materialFlags & 1) != 0 ? -1 : -2;
        n->NextSiblingId() = -1;
        if (!current[static_cast<size_t>(i)].Exists()) {
          MltCooker::CreateNodeTriangulation(envelope, i, &current, ctx);
        }
        if (n->Level() < 16) n->SetLevel(16);
        Triangulation& t = current[static_cast<size_t>(i)];
        const WKSPointZ point = MltCooker::PlanPoint(display, n, s);
        LONG index = 0;
        if (t.Exists() && MltCooker::InsertNodeIntoTriangulation(display, point, n, &t.lastIndex, nullptr, &index,
                                                                 point.Z, t.edit.get(), false)) {
          ++inserted;
        } else {
          st.stranded[static_cast<size_t>(i)].push_back(id);
        }
      }
    }
    st.baseCount = building ? 4 : (ctx->baseCount > 0 ? ctx->baseCount : 4);
    // 6. Default regions.
    for (int i = 0; i < materials; ++i) {
      if (regionPresence[static_cast<size_t>(i)] != 0) {
        MltCooker::WriteDefaultRegions(display, current[static_cast<size_t>(i)], st.baseCount);
      }
    }
    // 7. The levels.
    int level = 0;
    int64_t progress = inserted;
    std::vector<MltCooker::GroupMember> kept;
    std::vector<int64_t> ids;
    for (;;) {
      ++level;
      ShowLevel(display, level);
      // The reach triples before use: the first level works with 3 times the starting distance,
      // the second with 9 times, the third with 27.
      d *= 3.0;
      if (depth < 16) display->SetLevelThreshold(depth, threshold);
      for (int i = 0; i < materials; ++i) {
        const size_t mi = static_cast<size_t>(i);
        Triangulation& t = current[mi];
        std::vector<int64_t> carried;
        // The list is emptied first because Promote may append to it. Nodes stranded during this
        // round then wait for the next one, and the loop over carried never runs on a vector that
        // is growing.
        carried.swap(st.stranded[mi]);
        if (t.Exists() && t.Nodes() > 0) {
          // It may exist already, since an oversized leaf's parent was put there while the first
          // level was filled.
          if (!st.next[mi].Exists()) MltCooker::CreateNodeTriangulation(envelope, i, &st.next, ctx);
          std::vector<MltCooker::EdgeEntry> edges = MltCooker::EdgesByLength(t.read.get());
          std::vector<uint8_t> used(edges.size(), 0);
          int64_t grouped = 0;
          // Larger groups are tried first over all edges, and only the last pass uses the
          // any-distance rule. An edge that has given a group is not asked again.
          for (int pass : {4, 3, 2, 1}) {
            const MltCooker::GroupRule rule =
                pass == 1 ? MltCooker::GroupRule::kAnyDistance : MltCooker::GroupRule::kIndex;
            for (size_t e = 0; e < edges.size(); ++e) {
              if (used[e] != 0) continue;
              if (!MltCooker::EdgeGroup(display, edges[e].edge.get(), pass, d, st.baseCount, rule, &kept)) continue;
              used[e] = 1;
              // Fills ids, which ClusterNodes and the fallback below both read.
              MltCooker::TakeGroup(t.edit.get(), kept, &ids);
              grouped += static_cast<int64_t>(kept.size());
              const int64_t parent = SimpleSkyvane::ClusterNodes(display, static_cast<int>(ids.size()), ids.data(),
                                                                 &st.buffers, false, true, false);
              if (parent > 0) {
                MLT::SphereNode* pn = h->GetLODNode(parent);
                MltCooker::MarkAtlasCandidate(h, pn);
                st.Insert(i, pn);
              } else {
                // The group's nodes go on alone.
                for (int64_t id : ids) st.Promote(i, id);
              }
              progress += static_cast<int64_t>(kept.size());
              display->SetProgressPosition(static_cast<LONG>(std::min<int64_t>(progress, INT32_MAX)),
                                           static_cast<LONG>(std::min<int64_t>(2 * E, INT32_MAX)));
            }
          }
          // Picks up the nodes that no edge put into a group, so that they still rise by one
          // level.
          if (grouped < t.Nodes()) {
            for (int64_t id : MltCooker::FreeLeaves(t, st.baseCount, true)) st.Promote(i, id);
          }
        }
        for (int64_t id : carried) st.Promote(i, id);
        if (t.Exists()) t.read->SetEmpty();
        t = st.next[mi];
        // Empties the slot, so that the coming round's Insert starts a new triangulation instead
        // of adding to this one.
        st.next[mi].Release();
      }
      int64_t remaining = 0;
      for (int i = 0; i < materials; ++i) {
        remaining += current[static_cast<size_t>(i)].Nodes();
        // Stranded nodes become children of the root too, so they count towards its limit.
        remaining += static_cast<int64_t>(st.stranded[static_cast<size_t>(i)].size());
      }
      --depth;
      threshold *= 0.5;
      // Tested only after a whole level, when current holds the new parents, so a cancelled run
      // still links a complete set of nodes under the root. As depth starts at 16, the difference
      // is the number of levels built.
      if (h->GetCancelHolder()->IsCancelled() || remaining <= rootLimit || 16 - depth >= levelLimit) break;
    }
    // 8.
    N = h->SkipNodes(0);
  }
  // 9.
  display->SetLevelThreshold(depth, threshold);
  MLT::SphereNode* root = h->GetLODNode(0);
  root->NodeId() = 0;
  root->SetLevel(-1);
  // 10. The root's children.
  std::vector<MLT::SphereNode*> children;
  if (N >= 2) {
    if (!levels) {
      for (int64_t id = 1; id < N; ++id) {
        MLT::SphereNode* n = h->GetLODNode(id);
        if (n == nullptr || n->NodeId() <= 0 || !(n->radius > 0.0f)) continue;
        n->SetLevel(1);
        children.push_back(n);
      }
    } else {
      for (int i = 0; i < materials; ++i) {
        for (int64_t id : MltCooker::FreeLeaves(current[static_cast<size_t>(i)], st.baseCount, false)) {
          if (MLT::SphereNode* n = h->GetLODNode(id)) children.push_back(n);
        }
        for (int64_t id : st.stranded[static_cast<size_t>(i)]) {
          if (MLT::SphereNode* n = h->GetLODNode(id)) children.push_back(n);
        }
      }
    }
  }
  root->childCount = 0;
  root->FirstChildId() = -1;
  MLT::SphereNode* previous = nullptr;
  for (MLT::SphereNode* n : children) {
    n->ParentId() = 0;
    // Marks the end of the sibling chain until another child follows. Children 5, 9 and 12 give a
    // first child of 5, then 5 to 9, 9 to 12, and -3 on 12.
    n->NextSiblingId() = -3;
    if (previous == nullptr) {
      root->FirstChildId() = n->NodeId();
    } else {
      previous->NextSiblingId() = n->NodeId();
    }
    previous = n;
    ++root->childCount;
  }
  // 11. The root's sphere.
  if (children.size() == 1) {
    root->center = children[0]->center;
    root->radius = children[0]->radius;
  } else if (children.size() > 1) {
    MltCooker::EncloseSpheres(display, children.data(), children.size(), root);
  }
  // 12.
  MltCooker::RootLevel() = children.empty() ? 0 : children[0]->Level();
  if (MltCooker::RootLevel() != 0) display->NormalizeLODNodes(MltCooker::RootLevel());
  std::free(ctx->chain);
  // Cleared with its capacity, so that later users of the context do not take the freed block for
  // a live one.
  ctx->chain = nullptr;
  ctx->chainCapacity = 0;
  for (Triangulation& t : current) t.Release();
  if (envelope != nullptr) envelope->Release();
  return levels ? 0 : 1;
}
