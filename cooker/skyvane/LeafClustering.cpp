// Small leaves merged into bigger ones before the index levels: parts of one
// feature by material, co-located leaves along their chains, and close
// leaves in groups of two to four along the edges of a proximity
// triangulation of their centres, cycle after cycle; then the top nodes are
// collected and the nodes renumbered.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cooker/CookerRandom.h"
#include "cooker/CookerSettings.h"
#include "cooker/containers/MeshBuffers.h"
#include "cooker/skyvane/ProximityGroups.h"
#include "display/SimpleSkyvane.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/plinthos/String.h"

using cooker::CookerSettings;
using MltCooker::Triangulation;

namespace {

// Run sets the limits, gives each material a slot and calls the passes in a fixed order; the slot
// number indexes the buckets, the id ranges and both triangulation tables. PassA merges parts of a
// feature, and PassB puts the small leaves that remain into current_. PassD then merges along the
// links in the context's chain, and PassE groups the nodes of current_, feeding next_ for the
// following cycle. PassF collects the topmost nodes. The chain, the triangulations and the
// envelope are given up when the run ends.
constexpr int64_t kChainRunVertices = 200000;

// Leaves of one slot within one feature, with their texture pixels and triangles summed, since the
// limits are tested for the bucket as a whole.
struct Bucket {
  std::vector<int64_t> ids;
  int64_t area = 0;
  int64_t triangles = 0;
};

class LeafClustering {
 public:
  explicit LeafClustering(SimpleSkyvane* display)
      : display_(display), h_(display->Handler()), ctx_(h_->GetCookerContext()) {}

  void Run();

 private:
  // A negative identifier means no material: with 3 materials the slots are 0 to 2, and such
  // leaves go to slot 3.
  int SlotOf(const MLT::SphereNode* n) const { return n->identifier >= 0 ? n->identifier : unmaterialled_; }
  bool Live(const MLT::SphereNode* n) const { return n != nullptr && n->radius > 0.0f && n->NodeId() > 0; }
  // Leaves the node without children or siblings. Both first-child marks are negative, so neither
  // can be taken for a node id; bit 0 of materialFlags picks which one is set.
  static void ResetLinks(MLT::SphereNode* n) {
    n->childCount = 0;
    n->FirstChildId() = (n->materialFlags & 1) != 0 ? -1 : -2;
    n->NextSiblingId() = -1;
  }
  bool Clustered(int64_t id) {
    const std::vector<uint8_t>& flags = h_->ClusteredFlags();
    return id >= 0 && static_cast<uint64_t>(id) < flags.size() && flags[static_cast<size_t>(id)] != 0;
  }
  // Small enough to merge: with T_ at 1000, 2997 vertices are 999 triangles and pass, while 3000
  // do not. Texture sides may equal X_. A leaf already flagged as clustered is out.
  bool Candidate(MLT::SphereNode* n) {
    int w = 0, hgt = 0;
    MltCooker::TextureSize(display_, n, &w, &hgt);
    return n->vertexCount / 3 < T_ && w <= X_ && hgt <= X_ && !Clustered(n->NodeId());
  }
  void Progress(int64_t position, int64_t maximum) {
    display_->SetProgressPosition(static_cast<LONG>(std::min<int64_t>(position, INT32_MAX)),
                                  static_cast<LONG>(std::min<int64_t>(maximum, INT32_MAX)));
  }
  bool Cancelled() const { return h_->GetCancelHolder()->IsCancelled(); }
  void Insert(int material, MLT::SphereNode* n, std::vector<Triangulation>& table) {
    Triangulation& t = table[static_cast<size_t>(material)];
    if (!t.Exists()) return;
    const WKSPointZ point = MltCooker::PlanPoint(display_, n, s_);
    LONG index = 0;
    MltCooker::InsertNodeIntoTriangulation(display_, point, n, &t.lastIndex, &colocated_, &index, point.Z,
                                           t.edit.get(), true);
  }
  bool HasRegions(MLT::SphereNode* n) {
    LONG mesh = 0, texture = 0, regions = 0, ids = 0;
    display_->GetLODNodeSizes(n->NodeId(), &mesh, &texture, &regions, &ids, nullptr);
    return texture > 0 && (n->materialFlags & 1) != 0 && regions > 0;
  }
  void FlushBuckets(bool last);
  void PassA();
  void PassB();
  void PassD();
  void PassE();
  void PassF();

  SimpleSkyvane* display_;
  MLT::MLT_Handler* h_;
  MLT::MLT_CookerContext* ctx_;
  int32_t T_ = 0;
  int32_t X_ = 0;
  int materials_ = 0;
  int unmaterialled_ = 0;
  bool realMaterials_ = false;
  int64_t N0_ = 0;
  double s_ = 1.0;
  double d_ = 0.0;
  IEnvelope* envelope_ = nullptr;
  std::vector<Bucket> buckets_;
  int64_t bucketed_ = 0;
  std::vector<Triangulation> current_, next_;
  std::vector<uint8_t> regionPresence_;
  std::vector<int64_t> first_, last_;
  MeshBuffers buffers_;
  int colocated_ = 0;
};

// Merges each bucket of two or more leaves that keeps both limits, then empties them all. A bucket
// over a limit is not split: this pass leaves its nodes as they are. With T_ at 1000, 7000
// triangles still merge and 7001 do not; the pixel limit equals 4096 x 4096.
void LeafClustering::FlushBuckets(bool last) {
  const bool merge = N0_ - 1 >= 3 && bucketed_ > 0 && realMaterials_ && (!last || T_ > 0);
  for (size_t m = 0; m < buckets_.size(); ++m) {
    Bucket& b = buckets_[m];
    if (merge && b.ids.size() > 1 && b.area <= 16777216 && b.triangles <= 7 * static_cast<int64_t>(T_)) {
      SimpleSkyvane::ClusterNodeGroups(display_, static_cast<int>(m), static_cast<int>(b.ids.size()), b.ids.data(),
                                       &buffers_);
    }
    b.ids.clear();
    b.area = 0;
    b.triangles = 0;
  }
}

void LeafClustering::PassA() {
  MltCooker::ShowProgressText(display_, u"Clustering leaf nodes by FID / material type");
  const int64_t leaves = ctx_->leafCount;
  bool any = false;
  uint64_t previousFeature = 0;
  // Parts of a feature are brought together only where their ids follow one another. N0_ was read
  // before the first merge, so ids from there on are left to the later passes.
  for (int64_t id = 1; id <= leaves && id < N0_; ++id) {
    MLT::SphereNode* n = h_->GetLODNode(id);
    Progress(id, leaves);
    if (!Live(n)) continue;
    ResetLinks(n);
    // A new feature id closes the buckets before this leaf is added; otherwise parts of two
    // features would merge. The flush after the loop handles the last feature.
    if (!any || n->id != previousFeature) FlushBuckets(false);
    Bucket& b = buckets_[static_cast<size_t>(SlotOf(n))];
    b.ids.push_back(id);
    int w = 0, hgt = 0;
    MltCooker::TextureSize(display_, n, &w, &hgt);
    b.area += static_cast<int64_t>(w) * hgt;
    b.triangles += n->vertexCount / 3;
    ++bucketed_;
    previousFeature = n->id;
    any = true;
  }
  FlushBuckets(true);
}

void LeafClustering::PassB() {
  const int64_t N = h_->SkipNodes(0);
  // N + 1 and -1 leave an empty slot with lo above hi, so the walk below does not run for it.
  first_.assign(static_cast<size_t>(materials_), N + 1);
  last_.assign(static_cast<size_t>(materials_), -1);
  for (int64_t id = 1; id < N; ++id) {
    const MLT::SphereNode* n = h_->GetLODNode(id);
    if (!Live(n)) continue;
    const size_t m = static_cast<size_t>(SlotOf(n));
    first_[m] = std::min(first_[m], id);
    last_[m] = std::max(last_[m], id);
  }
  std::vector<int64_t> collected;
  for (int i = 0; i < materials_; ++i) {
    h_->currentMaterial = i;
    collected.clear();
    const int64_t lo = first_[static_cast<size_t>(i)], hi = last_[static_cast<size_t>(i)];
    for (int64_t id = lo; id <= hi; ++id) {
      MLT::SphereNode* n = h_->GetLODNode(id);
      if (!Live(n) || SlotOf(n) != i) continue;
      Progress(id, hi);
      ResetLinks(n);
      if (!current_[static_cast<size_t>(i)].Exists()) {
        MltCooker::CreateNodeTriangulation(envelope_, i, &current_, ctx_);
      }
      if (Candidate(n)) collected.push_back(id);
    }
    const size_t count = collected.size();
    // Swaps count / 2 random pairs, so insertion no longer follows the id order. The loop needs at
    // least two entries to run, which is what lets the redraw of b end.
    for (size_t k = 0; k < count / 2; ++k) {
      const auto draw = [count] {
        // The divisor just above 32767 keeps the index below count: a draw of 32767 with 10
        // entries gives 9.99999997, hence 9, where dividing by 32767 would give 10.
        return static_cast<size_t>(std::floor(cooker::Random15::Next() * static_cast<double>(count) / 32767.0001));
      };
      const size_t a = draw();
      size_t b = draw();
      while (b == a) b = draw();
      std::swap(collected[a], collected[b]);
    }
    int64_t done = 0;
    for (int64_t id : collected) {
      MLT::SphereNode* n = h_->GetLODNode(id);
      Progress(++done, static_cast<int64_t>(count));
      if (!Live(n) || SlotOf(n) != i) continue;
      if (HasRegions(n)) regionPresence_[static_cast<size_t>(i)] = 1;
      ResetLinks(n);
      if (Candidate(n)) Insert(i, n, current_);
    }
  }
}

void LeafClustering::PassD() {
  if (ctx_->chain == nullptr) return;
  bool merged = false;
  std::vector<int64_t> list, run;
  for (int i = 0; i < materials_; ++i) {
    for (int64_t head : MltCooker::FreeLeaves(current_[static_cast<size_t>(i)], ctx_->baseCount, false)) {
      // chain[head] names the next node of the chain and 0 ends it, so a head without a link has
      // nothing to merge with.
      if (head >= ctx_->chainCapacity || ctx_->chain[head] == 0) continue;
      list.clear();
      int64_t sum = 0;
      // guard stops a chain that loops back on itself and would never reach 0.
      for (int64_t at = head, guard = 0; at != 0 && guard <= ctx_->chainCapacity; ++guard) {
        MLT::SphereNode* n = h_->GetLODNode(at);
        if (n != nullptr && n->vertexCount > 0) {
          list.push_back(at);
          sum += n->vertexCount;
        }
        at = at < ctx_->chainCapacity ? ctx_->chain[at] : 0;
      }
      if (list.size() < 2) continue;
      merged = true;
      if (sum <= kChainRunVertices) {
        SimpleSkyvane::ClusterNodeGroups(display_, i, static_cast<int>(list.size()), list.data(), &buffers_);
        continue;
      }
      ctx_->mergeOnlyFlag.store(1, std::memory_order_relaxed);
      // Runs of at most 200000 vertices in chain order; a run of one node
      // stays as it is.
      run.clear();
      int64_t running = 0;
      // Merges the open run and starts a new one. It is called once more after the loop, or the
      // last run would be lost.
      auto close = [&] {
        if (run.size() > 1) {
          SimpleSkyvane::ClusterNodeGroups(display_, i, static_cast<int>(run.size()), run.data(), &buffers_);
        }
        run.clear();
        running = 0;
      };
      for (int64_t id : list) {
        const int64_t v = h_->GetLODNode(id)->vertexCount;
        // Closes before the limit is passed: 120000, 70000 and 50000 vertices give one run of the
        // first two (190000), and the third stays alone. A single node above 200000 still enters
        // an empty run.
        if (!run.empty() && running + v > kChainRunVertices) close();
        run.push_back(id);
        running += v;
      }
      close();
    }
  }
  if (merged) h_->ReorderNodes();
}

void LeafClustering::PassE() {
  std::vector<MltCooker::GroupMember> kept;
  std::vector<int64_t> ids;
  // Merged leaves that are still small come back in the next cycle, so groups can grow over at
  // most 8 cycles. The loop ends sooner when no slot has nodes left.
  for (int cycle = 0; cycle < 8; ++cycle) {
    if (cycle > 0) {
      if (Cancelled()) break;
      bool any = false;
      for (const Triangulation& t : current_) any = any || t.Nodes() > 0;
      if (!any) break;
    }
    for (int i = 0; i < materials_; ++i) {
      const size_t mi = static_cast<size_t>(i);
      Triangulation& t = current_[mi];
      if (!t.Exists() || t.Nodes() <= 0) continue;
      MltCooker::CreateNodeTriangulation(envelope_, i, &next_, ctx_);
      std::vector<MltCooker::EdgeEntry> edges = MltCooker::EdgesByLength(t.read.get());
      const size_t total = edges.size();
      std::vector<uint8_t> used(total, 0);
      // Groups of four are tried over the whole edge list before groups of three, then pairs. An
      // edge that finds no group stays unused and gets another try at the smaller size.
      for (int p : {4, 3, 2}) {
        String text;
        text.Format(u"Scanning for type %d leaf nodes that are too small %d / %d", i, p, static_cast<int>(total / 3));
        MltCooker::ShowProgressText(display_, text.c_str());
        int64_t visited = 0;
        for (size_t e = 0; e < total; ++e) {
          if (used[e] != 0) continue;
          Progress(++visited, static_cast<int64_t>(total));
          if (p == 2) {
            // Only the shortest remaining edge; the rest are dropped.
            for (size_t rest = e + 1; rest < total; ++rest) used[rest] = 1;
          }
          if (!MltCooker::EdgeGroup(display_, edges[e].edge.get(), p, d_, ctx_->baseCount,
                                    MltCooker::GroupRule::kLeaves, &kept)) {
            continue;
          }
          used[e] = 1;
          MltCooker::TakeGroup(t.edit.get(), kept, &ids);
          const int64_t made = SimpleSkyvane::ClusterNodes(display_, static_cast<int>(ids.size()), ids.data(),
                                                           &buffers_, true, true, true);
          // TakeGroup has already run for these members; when the merge makes no node, nothing of
          // this group enters the next cycle.
          if (made <= 0) continue;
          MLT::SphereNode* n = h_->GetLODNode(made);
          MltCooker::MarkAtlasCandidate(h_, n);
          if (next_[mi].Exists() && Candidate(n)) Insert(i, n, next_);
        }
      }
      String text;
      text.Format(u"Scanning for type %d leaf nodes that are too small %d / %d", i, 0, static_cast<int>(total / 3));
      MltCooker::ShowProgressText(display_, text.c_str());
      while (!edges.empty() && !Cancelled()) edges.pop_back();
      t.read->SetEmpty();
      // The triangulation filled in this cycle takes over the slot, and next_ is released so that
      // the following cycle can create its own.
      t = next_[mi];
      next_[mi].Release();
    }
  }
}

void LeafClustering::PassF() {
  const int64_t N = h_->SkipNodes(0);
  std::vector<int64_t> list{0};
  std::vector<uint8_t> listed(static_cast<size_t>(N), 0);
  for (int64_t id = 1; id < N; ++id) {
    MLT::SphereNode* n = h_->GetLODNode(id);
    if (!Live(n)) continue;
    // The top is the highest live ancestor: a node whose parent was retired
    // (a merge that failed) is a top itself and stays in the tree.
    int64_t top = id;
    for (int64_t guard = 0; guard < N; ++guard) {
      const int64_t parent = h_->GetLODNode(top)->ParentId();
      if (parent < 1 || parent >= N || !Live(h_->GetLODNode(parent))) break;
      top = parent;
    }
    // Each top is listed once, at its first descendant: if 5 and 6 were merged into 9, and 9 into
    // 12, node 5 lists 12, and 6, 9 and 12 add nothing.
    if (listed[static_cast<size_t>(top)] != 0) continue;
    listed[static_cast<size_t>(top)] = 1;
    list.push_back(top);
  }
  // Covers every node while the permutation runs, then becomes the number of nodes kept, not
  // counting node 0.
  ctx_->leafCount = static_cast<int32_t>(N - 1);
  const int64_t count = h_->PermutateNodes(list, false);
  ctx_->leafCount = static_cast<int32_t>(count - 1);
}

void LeafClustering::Run() {
  T_ = CookerSettings::maxTrianglesToCluster;
  X_ = CookerSettings::maxTextureToCluster;
  {
    String lap;
    lap.Format(u"c_maxTriangles2Cluster(%d), c_maxTextureSize2Cluster(%d) updated in:", T_, X_);
    h_->LapTimer(lap.c_str());
  }
  N0_ = h_->SkipNodes(0);
  materials_ = static_cast<int>(h_->GetMaterialTable()->records.size());
  if (materials_ > 0) ctx_->leafCount = static_cast<int32_t>(N0_ - 1);
  // An identifier beyond the material table widens the slot range, so that SlotOf stays within the
  // per-slot tables.
  for (int64_t id = 1; id < N0_; ++id) {
    const MLT::SphereNode* n = h_->GetLODNode(id);
    if (n != nullptr && n->identifier >= materials_) materials_ = n->identifier + 1;
  }
  const int32_t startLeaves = ctx_->leafCount;
  if (startLeaves < 1) return;
  // Leaves without a material are clustered among themselves in one more
  // slot after the materials.
  unmaterialled_ = materials_;
  realMaterials_ = materials_ > 0;
  ++materials_;

  // 2.
  MltCooker::CoverChain(ctx_, startLeaves);
  // 0 marks the end of a chain, so the links must start cleared.
  std::memset(ctx_->chain, 0, static_cast<size_t>(ctx_->chainCapacity) * sizeof(int64_t));
  MltCooker::ShowProgressText(display_, u"Init Scanning for leaf nodes that are too small");
  s_ = MltCooker::IsGeographicWkid(display_->wkid) ? MltCooker::kMetresPerDegree : 1.0;
  ctx_->coordinateScale = s_;
  if (ctx_->boundsMin[0] > ctx_->boundsMax[0]) {
    ctx_->boundsMin[0] = h_->extent[0];
    ctx_->boundsMin[1] = h_->extent[1];
    ctx_->boundsMax[0] = h_->extent[2];
    ctx_->boundsMax[1] = h_->extent[3];
  }
  MltCooker::CreateScaledEnvelope(&envelope_, s_, h_);
  buckets_.assign(static_cast<size_t>(materials_), Bucket());
  current_.assign(static_cast<size_t>(materials_), Triangulation());
  next_.assign(static_cast<size_t>(materials_), Triangulation());
  regionPresence_.assign(static_cast<size_t>(materials_), 0);

  // 3, 4.
  PassA();
  // 5.
  const int64_t after = h_->SkipNodes(0);
  ctx_->leafCount = static_cast<int32_t>(after == N0_ ? after - 1 : after);
  // PassA may have raised the number of nodes, so the chain is sized again before PassB inserts
  // them.
  MltCooker::CoverChain(ctx_, ctx_->leafCount);
  if (h_->scanStatistics[1] > 0 && h_->scanStatisticsCount > 0) h_->scanStatistics[1] /= h_->scanStatisticsCount;
  for (double& v : h_->scanStatistics) v = std::sqrt(std::max(v, 0.0));
  d_ = CookerSettings::maxClusteringDistanceCity * ctx_->clusteringDistanceUnit;

  // 6 to 10.
  if (T_ > 0 && N0_ - 1 >= 3) {
    // The fixed seed makes PassB shuffle the same input the same way on each run.
    cooker::Random15::Seed(12781);
    PassB();
    for (int i = 0; i < materials_; ++i) {
      if (regionPresence_[static_cast<size_t>(i)] != 0) {
        MltCooker::WriteDefaultRegions(display_, current_[static_cast<size_t>(i)], ctx_->baseCount);
      }
    }
    // PassD has to come first: it finds its chain heads in current_, which PassE empties and
    // replaces.
    PassD();
    PassE();
  }
  // 11.
  PassF();
  // 12.
  String lap;
  lap.Format(u"Leaf Nodes Clustered, with c_maxClusteringDistance(%g) from %d to %d in:", d_, startLeaves,
             ctx_->leafCount);
  h_->LapTimer(lap.c_str());
  // The context outlives this object, so pointer and capacity are reset along with the free;
  // otherwise a dangling pointer would stay in it.
  std::free(ctx_->chain);
  ctx_->chain = nullptr;
  ctx_->chainCapacity = 0;
  for (Triangulation& t : current_) t.Release();
  for (Triangulation& t : next_) t.Release();
  if (envelope_ != nullptr) envelope_->Release();
  envelope_ = nullptr;
}

}  // namespace

void SimpleSkyvane::ClusterLeafNodes(SimpleSkyvane* display) {
  if (display == nullptr || display->Handler() == nullptr || display->Handler()->GetCookerContext() == nullptr) return;
  LeafClustering(display).Run();
}
