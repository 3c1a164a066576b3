/*
 * Thins the triangles of several child meshes in place, by cutting out small triangles or
 * collapsing short edges to their midpoint. Run repeats Pass, which clears degenerate triangles,
 * derives a threshold from the measures of the rest, then sweeps the triangles at or below it.
 * Deleted triangles stay in their buffers, only marked, and the State counters steer the loop, so
 * live must be set beforehand. The welded form needs its calls in order: SetWeldBox, WeldChildren
 * with ids stored, then ReduceWelded.
 */
#include "cooker/TriangleReduction.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "cooker/containers/PointMap.h"

namespace TriangleReduction {
namespace {

struct Pos {
  float x, y, z;
  bool operator==(const Pos& o) const { return x == o.x && y == o.y && z == o.z; }
};

// Exact float positions as a hash key: +0 and -0 are one key, as they are
// equal; a position with NaN equals nothing and gets no key.
struct PosKey {
  uint32_t x, y, z;
  bool operator==(const PosKey& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct PosKeyHash {
  size_t operator()(const PosKey& k) const {
    uint64_t h = k.x * 0x9E3779B97F4A7C15ull;
    h ^= (k.y + 0x7F4A7C15ull + (h << 6) + (h >> 2));
    h ^= (k.z * 0xC2B2AE3D27D4EB4Full) + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};
uint32_t KeyBits(float f) {
  if (f == 0.0f) f = 0.0f;
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}
bool MakeKey(const Pos& p, PosKey* key) {
  if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) return false;
  *key = {KeyBits(p.x), KeyBits(p.y), KeyBits(p.z)};
  return true;
}
using PositionIndex = std::unordered_map<PosKey, std::vector<uint32_t>, PosKeyHash>;

Pos GetPos(const float* v) { return {v[5], v[6], v[7]}; }
void SetPos(float* v, const Pos& p) {
  v[5] = p.x;
  v[6] = p.y;
  v[7] = p.z;
}

struct Reducer {
  Child* children;
  int count;
  const Params& params;
  State* state;
  bool welded;
  PointGrid* grid = nullptr;
  StarTrianglePool* pool = nullptr;
  int64_t startCount = 0;

  // Welded points must be absolute, since vertices of different children share one grid. Plain
  // ones stay relative to the centre, which does not matter to edge lengths and areas. z is left
  // unscaled in both.
  WKSPointZ Scaled(const Child& c, const float* v) const {
    if (welded) {
      return {(v[5] + c.centre[0]) * params.scale, (v[6] + c.centre[1]) * params.scale, v[7] + c.centre[2]};
    }
    return {v[5] * params.scale, v[6] * params.scale, static_cast<double>(v[7])};
  }
  void Corners(const Child& c, uint32_t t, WKSPointZ p[3]) const {
    for (int k = 0; k < 3; ++k) p[k] = Scaled(c, Vertex(c, t, k));
  }
  // Edge k runs from corner k to corner (k + 1) % 3. Both collapse methods rely on this numbering
  // to find the ends of the shortest edge.
  static void Edges(const WKSPointZ p[3], double e[3]) {
    e[0] = (p[1] - p[0]).Norm(2);
    e[1] = (p[2] - p[1]).Norm(2);
    e[2] = (p[0] - p[2]).Norm(2);
  }
  static double TwiceArea(const WKSPointZ p[3]) { return ((p[1] - p[0]) % (p[2] - p[0])).Norm(2); }
  double Measure(const Child& c, uint32_t t) const {
    WKSPointZ p[3];
    Corners(c, t, p);
    if (params.mode == 1) {
      double e[3];
      Edges(p, e);
      return std::min(e[0], std::min(e[1], e[2]));
    }
    return TwiceArea(p);
  }
  bool IdsRepeat(const Child& c, uint32_t t) const {
    const uint32_t* ids = c.ids + 3ull * t;
    return ids[0] == ids[1] || ids[1] == ids[2] || ids[0] == ids[2];
  }
  // For a live triangle only, as a second call would lower live and raise removed again.
  void Delete(Child& c, uint32_t t) {
    float* v = Vertex(c, t, 0);
    v[0] = v[1] = kDeleted;
    if (c.ids != nullptr) std::memset(c.ids + 3ull * t, 0, 12);
    --state->live;
    ++state->removed;
  }
  // For a live triangle only: the zeros would overwrite the deletion mark and bring the triangle
  // back.
  void ZeroUv(Child& c, uint32_t t) {
    if (!params.zeroUntexturedUv) return;
    float* v = Vertex(c, t, 0);
    v[0] = v[1] = 0;
  }

  void Run() {
    startCount = params.startCount > 0 ? params.startCount : state->live;
    const bool interior = params.interiorPasses;
    double f = params.mode == 1 ? 1.2 : 1.1;
    if (interior && params.aggressive) f = 0.213;
    const int maxPasses = interior ? (params.aggressive ? 10 : 8) : 0;
    auto cancelled = [&] { return params.cancelled && params.cancelled(); };
    if (cancelled()) return;
    for (;;) {
      const int64_t before = state->removed;
      state->removedBeforeLastPass = before;
      Pass();
      ++state->passes;
      if (state->abandoned) return;
      const int64_t excess = state->live - params.budget;
      // The factor weighs the deletions so far against startExcess, so a smaller one allows more
      // work. With startExcess 1000 and f 1.2, 833 deletions give 999 and the loop may go on; 834
      // give 1000 and it ends.
      const bool paysOff = excess >= 1 && params.startExcess > static_cast<int64_t>(std::trunc(state->removed * f));
      if (interior) {
        if (cancelled()) return;
        if (params.mode != 0 && params.mode != 1) return;
        // passes is already raised here, so the loop ends after the eighth pass, or the tenth when
        // aggressive. A pass that deletes two triangles or fewer also ends it, while the merge
        // rule below goes on until a pass deletes nothing.
        if (state->passes > maxPasses - 1 || state->removed - before <= 2 || !paysOff) return;
      } else {
        if (state->removed <= before || !paysOff || cancelled()) return;
      }
    }
  }

  void Pass() {
    std::vector<double> measures;
    const bool ordered = params.mode == 0 || params.mode == 1;
    for (int ci = 0; ci < count; ++ci) {
      Child& c = children[ci];
      for (uint32_t t = 0; t < c.triangles; ++t) {
        float* v = Vertex(c, t, 0);
        if (state->passes == 0 && v[0] == kDeleted && v[1] != kDeleted) {
          v[1] = kDeleted;
          if (c.ids != nullptr) std::memset(c.ids + 3ull * t, 0, 12);
          --state->live;
          ++state->removed;
          continue;
        }
        if (IsDeleted(v)) continue;
        if (welded && IdsRepeat(c, t)) {
          Delete(c, t);
          continue;
        }
        ZeroUv(c, t);
        const double m = Measure(c, t);
        if (m == 0) {
          Delete(c, t);
          continue;
        }
        if (ordered) measures.push_back(m);
      }
    }
    // The threshold is the excess-th smallest measure, so about as many triangles qualify as must
    // go. For measures 5, 1, 4, 2, 3 and an excess of 2, index 1 holds 2 after nth_element. With
    // no excess the earlier threshold stays.
    const int64_t excess = state->live - params.budget;
    if (excess >= 1 && !measures.empty()) {
      if (static_cast<uint64_t>(excess) >= measures.size()) {
        state->threshold = *std::max_element(measures.begin(), measures.end());
      } else {
        std::nth_element(measures.begin(), measures.begin() + (excess - 1), measures.end());
        state->threshold = measures[excess - 1];
      }
    }
    if (params.mode == 1) {
      SweepEdges();
      if (state->abandoned) return;
      EndOfPass();
    } else if (params.mode == 0) {
      SweepAreas();
    }
  }

  // While live still equals startCount, a node already within budget is swept all the same, until
  // something is deleted.
  bool SweepStops() const { return state->live <= params.budget && state->live < startCount; }

  // Cuts triangles out without moving their neighbours. One that shares an edge midpoint with a
  // triangle already cut in this sweep is kept, so that holes do not join along an edge. The set
  // lives for one sweep, so a later pass may take the kept triangle.
  void SweepAreas() {
    PointMap midpoints;
    for (int ci = 0; ci < count; ++ci) {
      Child& c = children[ci];
      for (uint32_t t = 0; t < c.triangles; ++t) {
        if (SweepStops()) return;
        if (IsDeleted(Vertex(c, t, 0))) continue;
        ZeroUv(c, t);
        WKSPointZ p[3];
        Corners(c, t, p);
        if (TwiceArea(p) > state->threshold) continue;
        // The sum is the same in either order, so neighbours that walk a shared edge in opposite
        // directions get the same midpoint.
        const WKSPointZ mids[3] = {(p[0] + p[1]) * 0.5, (p[1] + p[2]) * 0.5, (p[2] + p[0]) * 0.5};
        bool met = false;
        for (const WKSPointZ& m : mids) met = met || PointMap::Find(&midpoints, m) != midpoints.End();
        if (met) continue;
        for (const WKSPointZ& m : mids) PointMap::FindOrInsert(&midpoints, m);
        Delete(c, t);
      }
    }
  }

  void SweepEdges() {
    for (int ci = 0; ci < count; ++ci) {
      Child& c = children[ci];
      PositionIndex index;
      if (!welded) IndexPositions(c, &index);
      for (uint32_t t = 0; t < c.triangles; ++t) {
        if (SweepStops()) return;
        if (IsDeleted(Vertex(c, t, 0))) continue;
        ZeroUv(c, t);
        // Measured afresh, since collapses earlier in this sweep may have moved corners after Pass
        // took its measures.
        WKSPointZ p[3];
        Corners(c, t, p);
        double e[3];
        Edges(p, e);
        const double s = std::min(e[0], std::min(e[1], e[2]));
        const double longest = std::max(e[0], std::max(e[1], e[2]));
        if (s > state->threshold) continue;
        // Long thin triangles are passed over: at a limit of 49.9, a shortest edge of 1 with a
        // longest of 60 is skipped, but with 40 it goes on. An s of 0 goes on to be deleted below.
        if (s != 0 && params.aspectLimit * s < longest) continue;
        int k = 0;
        if (e[1] < e[0]) k = 1;
        if (e[2] < e[k]) k = 2;
        if (e[k] == 0) {
          Delete(c, t);
          continue;
        }
        if (welded) {
          CollapseWelded(ci, t, k);
          if (state->abandoned) return;
        } else {
          CollapsePlain(c, t, k, &index);
        }
      }
    }
  }

  static void IndexPositions(const Child& c, PositionIndex* index) {
    for (uint32_t t = 0; t < c.triangles; ++t) {
      if (IsDeleted(Vertex(c, t, 0))) continue;
      for (int k = 0; k < 3; ++k) {
        PosKey key;
        if (MakeKey(GetPos(Vertex(c, t, k)), &key)) (*index)[key].push_back(t);
      }
    }
  }

  // Every live triangle of the child that holds A or B, in index order (the
  // same visit as a walk over all triangles, which touches no other one).
  void CollapsePlain(Child& c, uint32_t t, int k, PositionIndex* index) {
    const Pos a = GetPos(Vertex(c, t, k));
    const Pos b = GetPos(Vertex(c, t, (k + 1) % 3));
    const Pos m = {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f, (a.z + b.z) * 0.5f};
    // t is put in by hand because a corner with NaN has no key and would not lead back to it.
    std::vector<uint32_t> visit{t};
    for (const Pos& end : {a, b}) {
      PosKey key;
      if (!MakeKey(end, &key)) continue;
      auto found = index->find(key);
      if (found != index->end()) visit.insert(visit.end(), found->second.begin(), found->second.end());
    }
    // A triangle that holds both ends comes up twice. Sorting lets unique drop the repeats and
    // fixes the visiting order.
    std::sort(visit.begin(), visit.end());
    visit.erase(std::unique(visit.begin(), visit.end()), visit.end());
    PosKey mKey;
    const bool mKeyed = MakeKey(m, &mKey);
    for (const uint32_t t2 : visit) {
      if (state->live <= 1) break;
      if (IsDeleted(Vertex(c, t2, 0))) continue;
      if (t2 == t) {
        Delete(c, t2);
        continue;
      }
      int matched = 0;
      for (int corner = 0; corner < 3; ++corner) {
        float* v = Vertex(c, t2, corner);
        const Pos p = GetPos(v);
        if (!(p == a) && !(p == b)) continue;
        if (++matched == 1) {
          SetPos(v, m);
          // Later collapses must find this triangle at its new position. Its entry under the old
          // key stays, and the corner test above filters it out.
          if (mKeyed) (*index)[mKey].push_back(t2);
          continue;
        }
        // A second match means the triangle also has the collapsed edge. It is measured with one
        // corner at the midpoint and the other not yet moved, and is deleted unless too thin: at a
        // limit of 49.9, a shortest edge of 0.5 keeps it when the longest is 30 (24.95 < 30), not
        // when it is 20.
        WKSPointZ q[3];
        Corners(c, t2, q);
        double e[3];
        Edges(q, e);
        const double s = std::min(e[0], std::min(e[1], e[2]));
        const double longest = std::max(e[0], std::max(e[1], e[2]));
        if (!(s != 0 && params.aspectLimit * s < longest)) Delete(c, t2);
        break;
      }
    }
  }

  // True means the collapse must not go on: either the star check keeps the vertex, or the
  // reduction is abandoned because the vertex has no usable list or more than 1024 incidences.
  // state->abandoned tells the two apart.
  bool StarKeeps(uint32_t id, IncidenceList** list) {
    WKSPointZ position;
    if (!PointGrid::Lookup(grid, id, &position, list) || *list == nullptr || (*list)->size() > kLargestStar) {
      state->abandoned = true;
      return true;
    }
    uint32_t* triples[4] = {};
    for (int ci = 0; ci < count && ci < 4; ++ci) triples[ci] = children[ci].ids;
    return StarTrianglePool::BuildVertexStar(pool, id, **list, triples);
  }

  void CollapseWelded(int ci, uint32_t t, int k) {
    Child& c = children[ci];
    const int ka = k, kb = (k + 1) % 3;
    const uint32_t idA = c.ids[3ull * t + ka];
    const uint32_t idB = c.ids[3ull * t + kb];
    IncidenceList* listA = nullptr;
    IncidenceList* listB = nullptr;
    if (StarKeeps(idA, &listA) || StarKeeps(idB, &listB)) return;
    WKSPointZ pa, pb;
    PointGrid::Lookup(grid, idA, &pa, nullptr);
    PointGrid::Lookup(grid, idB, &pb, nullptr);
    const WKSPointZ mid = (pa + pb) * 0.5;
    uint32_t idM = 0;
    if (!PointGrid::FindOrAddPoint(&idM, mid, ci, ka, t, 1, grid, pool) ||
        !PointGrid::FindOrAddPoint(&idM, mid, ci, kb, t, 1, grid, pool)) {
      state->abandoned = true;
      return;
    }
    WKSPointZ pm;
    IncidenceList* listM = nullptr;
    if (!PointGrid::Lookup(grid, idM, &pm, &listM) || listM == nullptr || listM->size() > kLargestStar) {
      state->abandoned = true;
      return;
    }
    // The midpoint of the collapsed edge in absolute unscaled coordinates.
    const float* va = Vertex(c, t, ka);
    const float* vb = Vertex(c, t, kb);
    // Taken before the loop, which moves these very corners. mid is in grid scale, while vertices
    // are stored unscaled and relative to their own child: an absolute x of 110 becomes 10 for a
    // centre of 100 and -10 for one of 120.
    const double absolute[3] = {(va[5] + vb[5]) * 0.5 + c.centre[0], (va[6] + vb[6]) * 0.5 + c.centre[1],
                                (va[7] + vb[7]) * 0.5 + c.centre[2]};
    for (const auto& [id, list] : {std::pair{idA, listA}, std::pair{idB, listB}}) {
      if (id == idM) continue;
      const IncidenceList items = *list;  // AddUniqueId may grow M's list, never this one's copy
      for (const Incidence item : items) {
        const int child = IncidenceChild(item);
        if (child >= count) continue;
        Child& other = children[child];
        const uint32_t tri = IncidenceTriangle(item);
        const int corner = IncidenceCorner(item);
        if (tri >= other.triangles || IsDeleted(Vertex(other, tri, 0))) continue;
        uint32_t& slot = other.ids[3ull * tri + corner];
        // An incidence can be stale: an earlier collapse may have given this corner another id,
        // and then it must not be moved.
        if (slot != id) continue;
        slot = idM;
        float* v = Vertex(other, tri, corner);
        SetPos(v, {static_cast<float>(absolute[0] - other.centre[0]), static_cast<float>(absolute[1] - other.centre[1]),
                   static_cast<float>(absolute[2] - other.centre[2])});
        MltCooker::AddUniqueId(pool, listM, item);
        // Nothing is undone on giving up: corners and ids changed so far stay changed in the
        // children.
        if (pool->largestList > kLargestListSeen || listM->size() > kLargestStar) {
          state->abandoned = true;
          return;
        }
      }
    }
  }

  // A welded collapse gives two corners of a triangle one id without deleting it, so live falls
  // here, or earlier if the sweep meets its zero edge. The plain form deletes while collapsing and
  // has just slivers left to clear.
  void EndOfPass() {
    for (int ci = 0; ci < count; ++ci) {
      Child& c = children[ci];
      for (uint32_t t = 0; t < c.triangles; ++t) {
        if (IsDeleted(Vertex(c, t, 0))) continue;
        if (welded) {
          if (IdsRepeat(c, t)) Delete(c, t);
          continue;
        }
        if (!params.sliverCleanup) continue;
        WKSPointZ p[3];
        Corners(c, t, p);
        if (TwiceArea(p) <= kSliverArea) Delete(c, t);
      }
    }
  }
};

}  // namespace

int64_t CountLive(const Child* children, int count) {
  int64_t live = 0;
  for (int ci = 0; ci < count; ++ci) {
    for (uint32_t t = 0; t < children[ci].triangles; ++t) live += IsDeleted(Vertex(children[ci], t, 0)) ? 0 : 1;
  }
  return live;
}

void ReducePlain(Child* children, int count, const Params& params, State* state) {
  Reducer reducer{children, count, params, state, false};
  reducer.Run();
}

void ReduceWelded(Child* children, int count, const Params& params, PointGrid* grid, StarTrianglePool* pool,
                  State* state) {
  for (int ci = 0; ci < count; ++ci) {
    // A child without triangles may lack an id array, as no triple of it is read.
    if (children[ci].ids == nullptr && children[ci].triangles > 0) {
      state->abandoned = true;
      return;
    }
  }
  Reducer reducer{children, count, params, state, true, grid, pool};
  reducer.Run();
}

bool SetWeldBox(const Child* children, int count, double scale, StarTrianglePool* pool) {
  for (int ci = 0; ci < count; ++ci) {
    const Child& c = children[ci];
    for (uint64_t i = 0; i < 3ull * c.triangles; ++i) {
      const float* v = c.vertices + i * 8;
      // The deletion mark sits in a triangle's first vertex, so the other two corners of a deleted
      // triangle still widen the box.
      if (v[0] == kDeleted) continue;
      const double x = (v[5] + c.centre[0]) * scale;
      const double y = (v[6] + c.centre[1]) * scale;
      if (!std::isfinite(x) || !std::isfinite(y)) continue;
      pool->boxMinX = std::min(pool->boxMinX, x);
      pool->boxMinY = std::min(pool->boxMinY, y);
      pool->boxMaxX = std::max(pool->boxMaxX, x);
      pool->boxMaxY = std::max(pool->boxMaxY, y);
    }
  }
  return pool->boxMaxX > pool->boxMinX && pool->boxMaxY > pool->boxMinY;
}

bool WeldChildren(Child* children, int count, double scale, bool storeIds, PointGrid* grid, StarTrianglePool* pool,
                  State* state) {
  for (int ci = 0; ci < count; ++ci) {
    Child& c = children[ci];
    for (uint32_t t = 0; t < c.triangles; ++t) {
      uint32_t* ids = storeIds && c.ids != nullptr ? c.ids + 3ull * t : nullptr;
      if (IsDeleted(Vertex(c, t, 0))) {
        if (ids != nullptr) std::memset(ids, 0, 12);
        continue;
      }
      for (int k = 0; k < 3; ++k) {
        const float* v = Vertex(c, t, k);
        // Must stay the same formula as the welded branch of Scaled, or the grid's points and the
        // measured ones would differ.
        const WKSPointZ p{(v[5] + c.centre[0]) * scale, (v[6] + c.centre[1]) * scale, v[7] + c.centre[2]};
        uint32_t id = 0;
        if (!PointGrid::FindOrAddPoint(&id, p, ci, k, t, 0, grid, pool)) return false;
        if (ids != nullptr) ids[k] = id;
      }
      if (ids != nullptr && (ids[0] == ids[1] || ids[1] == ids[2] || ids[0] == ids[2])) {
        float* v = Vertex(c, t, 0);
        v[0] = v[1] = kDeleted;
        std::memset(ids, 0, 12);
        // removed is left alone, so triangles lost to welding do not count against startExcess in
        // Run.
        --state->live;
      }
    }
  }
  return true;
}

}  // namespace TriangleReduction
