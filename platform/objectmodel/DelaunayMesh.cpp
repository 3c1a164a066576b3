/*
 * Builds a Delaunay triangulation point by point inside a rectangular frame. Start lays two
 * triangles over the frame; Add finds the triangle holding the new point, splits it or the edge
 * hit, and lets Legalize flip edges until the empty-circle rule holds again. Corners run
 * counter-clockwise, and n[k] is the neighbour across the edge from v[k] to the next corner, or -1
 * at the frame. The two geometric tests use plain doubles first and exact sums when rounding could
 * change the sign.
 */
#include "platform/objectmodel/DelaunayMesh.h"

#include <cfloat>
#include <cmath>
#include <utility>

namespace nimbrel::om {
namespace {

// ---- exact arithmetic on expansions (sums of non-overlapping doubles in
// increasing magnitude) ----
using Expansion = std::vector<double>;

// Leaves the rounded sum in x and its rounding error in y, so that x + y equals a + b exactly,
// whichever is larger. For 1 and 2^-60, x is 1 and y is 2^-60. Compiler options that reorder
// floating-point arithmetic would turn y into 0 and break the exact tests.
inline void TwoSum(double a, double b, double& x, double& y) {
  x = a + b;
  const double bv = x - a;
  const double av = x - bv;
  y = (a - av) + (b - bv);
}

inline void TwoProduct(double a, double b, double& x, double& y) {
  x = a * b;
  // The fused operation rounds once, so y is the exact error of the product as long as nothing
  // overflows or underflows.
  y = std::fma(a, b, -x);
}

// e + b, zeros left out.
Expansion Grow(const Expansion& e, double b) {
  Expansion h;
  h.reserve(e.size() + 1);
  // Carries the running sum from the smallest component to the largest and keeps each rounding
  // error on the way, which preserves the increasing order. A zero total is stored as a single
  // 0.0, so the result is never empty.
  double q = b;
  for (double ei : e) {
    double sum, err;
    TwoSum(q, ei, sum, err);
    if (err != 0.0) h.push_back(err);
    q = sum;
  }
  if (q != 0.0 || h.empty()) h.push_back(q);
  return h;
}

Expansion Sum(const Expansion& e, const Expansion& f) {
  Expansion h = e;
  for (double fi : f) h = Grow(h, fi);
  return h;
}

Expansion Scale(const Expansion& e, double b) {
  Expansion h;
  h.reserve(e.size() * 2);
  Expansion acc;
  // Each component yields a product and its error, so the result can have up to twice as many
  // components; the error is added first, being the smaller.
  for (double ei : e) {
    double p, err;
    TwoProduct(ei, b, p, err);
    acc = Grow(acc, err);
    acc = Grow(acc, p);
  }
  for (double v : acc) {
    if (v != 0.0) h.push_back(v);
  }
  if (h.empty()) h.push_back(0.0);
  return h;
}

Expansion Product(const Expansion& e, const Expansion& f) {
  Expansion h{0.0};
  for (double fi : f) h = Sum(h, Scale(e, fi));
  return h;
}

Expansion Negate(Expansion e) {
  for (double& v : e) v = -v;
  return e;
}

// Holds a coordinate difference without rounding, as one component or as two with the smaller
// first.
Expansion Difference(double a, double b) {
  double x, y;
  TwoSum(a, -b, x, y);
  return y != 0.0 ? Expansion{y, x} : Expansion{x};
}

// Components do not overlap and grow in magnitude, so the last nonzero one outweighs all before it
// and decides the sign.
int Sign(const Expansion& e) {
  for (size_t i = e.size(); i-- > 0;) {
    if (e[i] > 0.0) return 1;
    if (e[i] < 0.0) return -1;
  }
  return 0;
}

// Half of DBL_EPSILON, 2^-53, is the largest relative error of one rounded operation. The two
// bounds below multiply it by the number of roundings that can build up in each determinant.
constexpr double kEps = DBL_EPSILON * 0.5;
constexpr double kOrientBound = (3.0 + 16.0 * kEps) * kEps;
constexpr double kCircleBound = (10.0 + 96.0 * kEps) * kEps;

}  // namespace

// Returns 1 when c lies to the left of the line from a to b, -1 to the right and 0 on it. For
// (0,0), (1,0), (0,1), left is 0 and right is -1, so det is 1 and the turn is counter-clockwise.
int Orient2D(const double a[2], const double b[2], const double c[2]) {
  const double left = (a[0] - c[0]) * (b[1] - c[1]);
  const double right = (a[1] - c[1]) * (b[0] - c[0]);
  const double det = left - right;
  const double bound = kOrientBound * (std::fabs(left) + std::fabs(right));
  if (det > bound) return 1;
  if (-det > bound) return -1;
  // Too close to call in doubles. The exact path starts again from the input coordinates, because
  // the differences above may already be rounded.
  const Expansion l = Product(Difference(a[0], c[0]), Difference(b[1], c[1]));
  const Expansion r = Product(Difference(a[1], c[1]), Difference(b[0], c[0]));
  return Sign(Sum(l, Negate(r)));
}

// Returns 1 when d lies strictly inside the circle through a, b, c, and 0 on it; a, b, c must run
// counter-clockwise, or the sign turns round. For (0,0), (1,0), (0,1) and d at (0.5,0.5), det is 0
// + 0.25 + 0.25, so the answer is 1.
int InCircle(const double a[2], const double b[2], const double c[2], const double d[2]) {
  const double adx = a[0] - d[0], ady = a[1] - d[1];
  const double bdx = b[0] - d[0], bdy = b[1] - d[1];
  const double cdx = c[0] - d[0], cdy = c[1] - d[1];
  const double bc = bdx * cdy - cdx * bdy;
  const double ca = cdx * ady - adx * cdy;
  const double ab = adx * bdy - bdx * ady;
  const double al = adx * adx + ady * ady;
  const double bl = bdx * bdx + bdy * bdy;
  const double cl = cdx * cdx + cdy * cdy;
  const double det = al * bc + bl * ca + cl * ab;
  // The same terms as det with their magnitudes added, so cancellation cannot hide how large the
  // rounding error may be.
  const double permanent = (std::fabs(bdx * cdy) + std::fabs(cdx * bdy)) * al +
                           (std::fabs(cdx * ady) + std::fabs(adx * cdy)) * bl +
                           (std::fabs(adx * bdy) + std::fabs(bdx * ady)) * cl;
  const double bound = kCircleBound * permanent;
  if (det > bound) return 1;
  if (-det > bound) return -1;
  const Expansion ex = Difference(a[0], d[0]), ey = Difference(a[1], d[1]);
  const Expansion fx = Difference(b[0], d[0]), fy = Difference(b[1], d[1]);
  const Expansion gx = Difference(c[0], d[0]), gy = Difference(c[1], d[1]);
  const Expansion ebc = Sum(Product(fx, gy), Negate(Product(gx, fy)));
  const Expansion eca = Sum(Product(gx, ey), Negate(Product(ex, gy)));
  const Expansion eab = Sum(Product(ex, fy), Negate(Product(fx, ey)));
  const Expansion eal = Sum(Product(ex, ex), Product(ey, ey));
  const Expansion ebl = Sum(Product(fx, fx), Product(fy, fy));
  const Expansion ecl = Sum(Product(gx, gx), Product(gy, gy));
  return Sign(Sum(Sum(Product(eal, ebc), Product(ebl, eca)), Product(ecl, eab)));
}

// ---- the mesh ----

void DelaunayMesh::Clear() {
  nodes_.clear();
  tris_.clear();
  stack_.clear();
  vertexTri_.clear();
  last_ = 0;
  lastVertex_ = -1;
}

// Must follow each rewrite of a triangle, so that vertexTri_ does not name a triangle that has
// lost the node.
void DelaunayMesh::Touch(int32_t t) {
  const Triangle& tri = tris_[static_cast<size_t>(t)];
  for (int k = 0; k < 3; ++k) vertexTri_[static_cast<size_t>(tri.v[k])] = t;
}

// The walk's start: the triangle at the nearest of the last inserted node
// and about the cube root of the node count of sampled nodes.
int32_t DelaunayMesh::StartTriangle(const double p[2]) {
  const size_t n = nodes_.size();
  // With fewer than 64 nodes a walk is short, so sampling is skipped.
  if (lastVertex_ < 0 || n < 64) return last_;
  auto dist = [&](int32_t v) {
    const double dx = nodes_[static_cast<size_t>(v)].x - p[0], dy = nodes_[static_cast<size_t>(v)].y - p[1];
    return dx * dx + dy * dy;
  };
  int32_t best = lastVertex_;
  double bestDistance = dist(best);
  const int samples = static_cast<int>(std::cbrt(static_cast<double>(n)));
  for (int i = 0; i < samples; ++i) {
    walkSeed_ = walkSeed_ * 1103515245u + 12345u;
    const uint32_t high = walkSeed_ >> 8;
    walkSeed_ = walkSeed_ * 1103515245u + 12345u;
    // Two generator steps are combined so that the index can reach beyond 16 bits. The seed lives
    // on between calls, so the same calls from the same seed repeat the same picks.
    const int32_t v = static_cast<int32_t>(((static_cast<uint64_t>(high) << 16) ^ (walkSeed_ >> 16)) % n);
    const double d = dist(v);
    if (d < bestDistance) {
      bestDistance = d;
      best = v;
    }
  }
  return best == lastVertex_ ? last_ : vertexTri_[static_cast<size_t>(best)];
}

bool DelaunayMesh::Start(double x0, double y0, double x1, double y1) {
  Clear();
  // Refuses an empty or reversed frame as well as non-finite bounds. The mesh is already cleared,
  // so a failed Start leaves it empty.
  if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1)) || !(x0 < x1) ||
      !(y0 < y1)) {
    return false;
  }
  frame_[0] = x0;
  frame_[1] = y0;
  frame_[2] = x1;
  frame_[3] = y1;
  // The frame corners are nodes 0 to 3, counter-clockwise from the lower left. Add reports indices
  // from 1, so the first point it adds is number 5.
  nodes_.push_back({x0, y0, 0.0, 0});
  nodes_.push_back({x1, y0, 0.0, 0});
  nodes_.push_back({x1, y1, 0.0, 0});
  nodes_.push_back({x0, y1, 0.0, 0});
  // Two triangles over the diagonal from the lower left to the upper right.
  tris_.push_back({{0, 1, 2}, {-1, -1, 1}});
  // Edge 2 of triangle 0 and edge 0 of triangle 1 are the shared diagonal; each names the other.
  tris_.push_back({{0, 2, 3}, {0, -1, -1}});
  vertexTri_ = {0, 0, 0, 1};
  return true;
}

void DelaunayMesh::Relink(int32_t t, int32_t from, int32_t to) {
  // A negative index is the frame's border, where no triangle needs a new link.
  if (t < 0) return;
  Triangle& tri = tris_[static_cast<size_t>(t)];
  for (int k = 0; k < 3; ++k) {
    if (tri.n[k] == from) {
      tri.n[k] = to;
      return;
    }
  }
}

int32_t DelaunayMesh::Locate(const double p[2]) {
  int32_t t = StartTriangle(p);
  if (t < 0 || t >= static_cast<int32_t>(tris_.size())) t = 0;
  // A visibility walk: cross an edge that has the point strictly on its
  // outer side; the start edge turns so that the walk cannot cycle.
  const size_t limit = tris_.size() * 4 + 16;
  for (size_t steps = 0; steps < limit; ++steps) {
    const Triangle& tri = tris_[static_cast<size_t>(t)];
    walkSeed_ = walkSeed_ * 1103515245u + 12345u;
    const int start = static_cast<int>((walkSeed_ >> 16) % 3);
    // -2 means that no edge was crossed, so the point is in this triangle or on its border; it
    // must differ from -1, the neighbour index at the frame.
    int next = -2;
    for (int i = 0; i < 3; ++i) {
      const int k = (start + i) % 3;
      if (Orient2D(P(tri.v[k]), P(tri.v[(k + 1) % 3]), p) < 0) {
        next = tri.n[k];
        break;
      }
    }
    if (next == -2) return t;
    if (next < 0) return -1;  // outside the frame
    t = next;
  }
  // Not reached on a valid mesh; a plain scan keeps the answer right.
  for (size_t i = 0; i < tris_.size(); ++i) {
    const Triangle& tri = tris_[i];
    if (Orient2D(P(tri.v[0]), P(tri.v[1]), p) >= 0 && Orient2D(P(tri.v[1]), P(tri.v[2]), p) >= 0 &&
        Orient2D(P(tri.v[2]), P(tri.v[0]), p) >= 0) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

DelaunayMesh::Insert DelaunayMesh::Add(double x, double y, double z, int32_t tag, int32_t* index) {
  if (index != nullptr) *index = 0;
  if (!Started()) return Insert::kInvalid;
  if (!std::isfinite(x) || !std::isfinite(y)) return Insert::kInvalid;
  const double p[2] = {x, y};
  const int32_t t = Locate(p);
  if (t < 0) return Insert::kOutside;
  // A copy, because the slot is overwritten and push_back may move the array.
  Triangle tri = tris_[static_cast<size_t>(t)];
  int zeros = 0;
  int onEdge = -1;
  for (int k = 0; k < 3; ++k) {
    const double* a = P(tri.v[k]);
    // Tested before the edge test of the same corner, so a point on a node is not taken for one on
    // an edge. The node found keeps its z and tag.
    if (a[0] == x && a[1] == y) {
      if (index != nullptr) *index = tri.v[k] + 1;
      last_ = t;
      return Insert::kExisting;
    }
    if (Orient2D(a, P(tri.v[(k + 1) % 3]), p) == 0) {
      ++zeros;
      onEdge = k;
    }
  }
  if (zeros > 1) return Insert::kInvalid;  // cannot happen with exact tests
  const int32_t v = static_cast<int32_t>(nodes_.size());
  // A z that is not finite is stored as 0.0 and does not stop the insertion.
  nodes_.push_back({x, y, std::isfinite(z) ? z : 0.0, tag});
  vertexTri_.push_back(t);
  if (zeros == 0) {
    // Split the triangle into three around the point.
    const int32_t t1 = static_cast<int32_t>(tris_.size());
    const int32_t t2 = t1 + 1;
    const int32_t v0 = tri.v[0], v1 = tri.v[1], v2 = tri.v[2];
    const int32_t n0 = tri.n[0], n1 = tri.n[1], n2 = tri.n[2];
    // The new node is corner 2 in all three triangles, which makes edge 0 the old outer edge that
    // Legalize has to check.
    tris_[static_cast<size_t>(t)] = {{v0, v1, v}, {n0, t1, t2}};
    tris_.push_back({{v1, v2, v}, {n1, t2, t}});
    tris_.push_back({{v2, v0, v}, {n2, t, t1}});
    // The neighbour across n0 already points to t, so only the other two need a new link.
    Relink(n1, t, t1);
    Relink(n2, t, t2);
    Touch(t);
    Touch(t1);
    Touch(t2);
    Legalize(t, 0);
    Legalize(t1, 0);
    Legalize(t2, 0);
  } else {
    // Split the edge (and the triangle beyond it, when there is one).
    const int k = onEdge;
    const int32_t a = tri.v[k], b = tri.v[(k + 1) % 3], c = tri.v[(k + 2) % 3];
    const int32_t nb = tri.n[(k + 1) % 3], na = tri.n[(k + 2) % 3];
    const int32_t u = tri.n[k];
    const int32_t t2 = static_cast<int32_t>(tris_.size());
    int32_t u1 = -1;
    int32_t d = -1, ud = -1, ua = -1;
    int j = 0;
    if (u >= 0) {
      const Triangle& ut = tris_[static_cast<size_t>(u)];
      // Finds the edge of u that leads back to t. It runs from b to a there, so the corner two
      // places on is d, the one opposite.
      for (j = 0; j < 3 && ut.n[j] != t; ++j) {
      }
      d = ut.v[(j + 2) % 3];
      ua = ut.n[(j + 1) % 3];  // a -> d
      ud = ut.n[(j + 2) % 3];  // d -> b
      u1 = t2 + 1;
    }
    // Two triangles become four around v: (a,v,c), (v,b,c), (v,a,d) and (b,v,d). At the frame u is
    // -1 and only the first two are made.
    tris_[static_cast<size_t>(t)] = {{a, v, c}, {u, t2, na}};
    tris_.push_back({{v, b, c}, {u1, nb, t}});
    Relink(nb, t, t2);
    if (u >= 0) {
      tris_[static_cast<size_t>(u)] = {{v, a, d}, {t, ua, u1}};
      tris_.push_back({{b, v, d}, {t2, u, ud}});
      Relink(ud, u, u1);
      Touch(u);
      Touch(u1);
    }
    Touch(t);
    Touch(t2);
    // The edge numbers differ because v sits at a different corner in each triangle; each number
    // names the edge opposite v.
    Legalize(t, 2);
    Legalize(t2, 1);
    if (u >= 0) {
      Legalize(u, 1);
      Legalize(u1, 2);
    }
  }
  last_ = vertexTri_[static_cast<size_t>(v)];
  lastVertex_ = v;
  if (index != nullptr) *index = v + 1;
  return Insert::kNew;
}

// Restores the empty circle across edge k of t, whose opposite corner is
// the point just inserted; flips spread from there.
void DelaunayMesh::Legalize(int32_t t0, int k0) {
  stack_.clear();
  stack_.emplace_back(t0, k0);
  while (!stack_.empty()) {
    const auto [t, k] = stack_.back();
    stack_.pop_back();
    const Triangle tri = tris_[static_cast<size_t>(t)];
    const int32_t u = tri.n[k];
    if (u < 0) continue;
    const int32_t a = tri.v[k], b = tri.v[(k + 1) % 3], p = tri.v[(k + 2) % 3];
    const Triangle ut = tris_[static_cast<size_t>(u)];
    int j = 0;
    while (j < 3 && ut.n[j] != t) ++j;
    if (j == 3) continue;
    const int32_t d = ut.v[(j + 2) % 3];
    // Points on one circle give 0 and are left alone; flipping them would let the two diagonals of
    // a square replace each other without end.
    if (InCircle(P(a), P(b), P(p), P(d)) <= 0) continue;
    const int32_t ua = ut.n[(j + 1) % 3];  // a -> d
    const int32_t ub = ut.n[(j + 2) % 3];  // d -> b
    const int32_t tb = tri.n[(k + 1) % 3];  // b -> p
    const int32_t ta = tri.n[(k + 2) % 3];  // p -> a
    // Replaces the diagonal a-b by d-p. The new point p stays corner 2 in both triangles, so edge
    // 0 is again the outer edge to test next.
    tris_[static_cast<size_t>(t)] = {{a, d, p}, {ua, u, ta}};
    tris_[static_cast<size_t>(u)] = {{d, b, p}, {ub, tb, t}};
    // Only these two outer neighbours change owner; the one at ta still borders t and the one at
    // ub still borders u.
    Relink(ua, u, t);
    Relink(tb, t, u);
    Touch(t);
    Touch(u);
    stack_.emplace_back(t, 0);
    stack_.emplace_back(u, 0);
  }
}

// Checks orientation, links in both directions and the circle across each inner edge. That local
// test is enough, since a triangulation whose edges all pass it is Delaunay as a whole.
bool DelaunayMesh::Valid() const {
  for (size_t i = 0; i < tris_.size(); ++i) {
    const Triangle& tri = tris_[i];
    if (Orient2D(P(tri.v[0]), P(tri.v[1]), P(tri.v[2])) <= 0) return false;
    for (int k = 0; k < 3; ++k) {
      const int32_t u = tri.n[k];
      if (u < 0) continue;
      const Triangle& ut = tris_[static_cast<size_t>(u)];
      int j = 0;
      while (j < 3 && ut.n[j] != static_cast<int32_t>(i)) ++j;
      if (j == 3) return false;
      // Neighbours that both run counter-clockwise pass their shared edge in opposite directions,
      // so its ends must appear swapped.
      if (ut.v[j] != tri.v[(k + 1) % 3] || ut.v[(j + 1) % 3] != tri.v[k]) return false;
      if (InCircle(P(tri.v[0]), P(tri.v[1]), P(tri.v[2]), P(ut.v[(j + 2) % 3])) > 0) return false;
    }
  }
  return true;
}

}  // namespace nimbrel::om
