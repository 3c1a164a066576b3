#pragma once
// The triangle reduction of an interior node: pass after pass, small
// triangles are removed (mode 0, by twice-area) or short edges collapsed
// (mode 1, by shortest edge) until the node's budget is met or the passes
// stop paying off. The plain variant finds shared vertices by exact
// position within one child; the welded variant works on vertex ids of a
// point grid shared by all children and never moves a boundary vertex.
//
// A triangle is deleted by FLT_MAX in u and v of its first vertex.
#include <cstdint>
#include <functional>

#include "cooker/PointGrid.h"

namespace TriangleReduction {

constexpr float kDeleted = 3.40282347e+38f;  // FLT_MAX, bit pattern 0x7F7FFFFF
constexpr double kSliverArea = 1e-15;
constexpr double kAspectLimit = 49.9;
constexpr double kForcedAspectLimit = 999.0;
constexpr size_t kLargestStar = 1024;
constexpr uint32_t kLargestListSeen = 999;

// One child's private mesh copy: vertices of eight floats (u, v, normal x,
// y, z, position x, y, z), positions relative to the child's centre.
struct Child {
  float* vertices = nullptr;
  uint32_t triangles = 0;
  uint32_t* ids = nullptr;  // welded: three vertex ids per triangle
  double centre[3] = {};
};

struct Params {
  int64_t budget = 19999;
  int mode = 1;  // 0 by area, 1 by shortest edge, other: none
  double aspectLimit = kAspectLimit;
  double scale = 1.0;
  // The excess the caller started with (E0) and the live count it started
  // the reduction with (N0).
  int64_t startExcess = 0;
  int64_t startCount = 0;
  // Pass rules of the interior-node build (8 passes, 10 aggressive, factor
  // 0.213 aggressive) instead of those of the merge (no limit).
  bool interiorPasses = false;
  bool aggressive = false;
  // The end-of-pass removal of slivers of mode 1 (plain variant).
  bool sliverCleanup = true;
  // Untextured welded node: the first vertex's u and v are kept 0.
  bool zeroUntexturedUv = false;
  std::function<bool()> cancelled;
};

struct State {
  int64_t live = 0;     // N
  int64_t removed = 0;  // deletions since the reduction began
  int passes = 0;
  int64_t removedBeforeLastPass = 0;
  double threshold = 0;
  bool abandoned = false;  // welded variant gave up
};

inline bool IsDeleted(const float* v) { return v[0] == kDeleted; }
inline float* Vertex(const Child& c, uint32_t triangle, int corner) {
  return c.vertices + (3ull * triangle + corner) * 8;
}

// The live triangles of the children.
int64_t CountLive(const Child* children, int count);

// Plain variant: positions relative to each child's centre.
void ReducePlain(Child* children, int count, const Params& params, State* state);

// Welding of every live vertex of every child into the grid: ids stored in
// each child's index triples (when storeIds), triangles whose ids are not
// all different deleted. False when a point cannot be placed (the welded
// reduction is then not possible). The pool's box must be set first
// (SetWeldBox).
bool WeldChildren(Child* children, int count, double scale, bool storeIds, PointGrid* grid, StarTrianglePool* pool,
                  State* state);
// The box of the scaled absolute x and y of every vertex whose u is not
// FLT_MAX; false when it has no area.
bool SetWeldBox(const Child* children, int count, double scale, StarTrianglePool* pool);

// Welded variant over welded children; state->abandoned tells the caller
// to build the node by the plain path.
void ReduceWelded(Child* children, int count, const Params& params, PointGrid* grid, StarTrianglePool* pool,
                  State* state);

}  // namespace TriangleReduction
