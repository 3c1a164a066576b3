/*
 * Works out the shapes needed to drape rings and lines on a globe centred at the origin, and reads
 * the packed vertex buffers they come from. ClipRingAtHorizon sorts a ring's points by distance
 * and takes each replacement point from HorizonCrossing. BuildSegmentVolume gets its height from
 * SegmentVolumeHeight, and ObserverInsideVolume depends on the corner order it writes. Nothing is
 * shared between calls; only ShapeBuffer holds a resource.
 */
#include "render/DrapeGeometry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace drape {

V3 Unit(const V3& v) {
  const double l = v.Length();
  return l > 0 ? v * (1.0 / l) : v;
}

// Solves |w + u*r| = h for r, the distance along the segment. With s inside the sphere the larger
// root is the way out: observer at 0, h = 5, s = (3,0,0), t = (13,0,0) give k = 6, root = 10, r =
// 2, f = 0.2 and the point (5,0,0).
V3 HorizonCrossing(const V3& s, const V3& t, const V3& observer, double h) {
  const V3 w = s - observer;
  const V3 st = t - s;
  const double L = st.Length();
  if (!(L > 0)) return s;
  const V3 u = st * (1.0 / L);
  const double k = 2 * w.Dot(u);
  const double d = k * k - 4 * (w.Dot(w) - h * h);
  const double root = std::sqrt(std::max(d, 0.0));
  double f = ((root - k) * 0.5) / L;
  if (!(f >= 0 && f <= 1)) {
    f = ((-root - k) * 0.5) / L;
    f = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
  }
  return s + st * f;
}

bool ClipRingAtHorizon(const std::vector<V3>& P, const V3& observer, double h, std::vector<V3>* clipped) {
  clipped->clear();
  const int n = int(P.size());
  if (n == 0) return false;
  std::vector<char> beyond(static_cast<size_t>(n));
  std::vector<std::vector<int>> runs;
  std::vector<int> run;
  int beyondCount = 0;
  for (int i = 0; i < n; ++i) {
    beyond[size_t(i)] = (P[size_t(i)] - observer).Length() > h;
    if (beyond[size_t(i)]) {
      ++beyondCount;
      run.push_back(i);
    } else if (!run.empty()) {
      runs.push_back(run);
      run.clear();
    }
  }
  if (!run.empty()) runs.push_back(run);
  if (beyondCount == n) return false;
  if (beyondCount == 0) {
    *clipped = P;
    return true;
  }
  // A run across the ring's start.
  if (beyond[0] && beyond[size_t(n - 1)] && runs.size() > 1) {
    runs.back().insert(runs.back().end(), runs.front().begin(), runs.front().end());
    runs.erase(runs.begin());
  }
  std::map<int, V3> entry, exit;
  std::set<int> skipped;
  for (const std::vector<int>& r : runs) {
    const int a = r.front(), b = r.back();
    // Runs are maximal and some point is visible, so p and q are visible, as HorizonCrossing
    // expects of its first argument.
    const int p = a == 0 ? n - 1 : a - 1;
    const int q = b == n - 1 ? 0 : b + 1;
    const V3 in = HorizonCrossing(P[size_t(p)], P[size_t(a)], observer, h);
    const V3 out = HorizonCrossing(P[size_t(q)], P[size_t(b)], observer, h);
    // A lone point has to yield two crossings, hence the second map; a longer run puts them in
    // place of its first and last points and drops those between.
    if (r.size() == 1) {
      entry[a] = in;
      exit[a] = out;
    } else {
      entry[a] = in;
      entry[b] = out;
      for (size_t i = 1; i + 1 < r.size(); ++i) skipped.insert(r[i]);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (skipped.count(i)) continue;
    auto e = entry.find(i);
    clipped->push_back(e != entry.end() ? e->second : P[size_t(i)]);
    auto x = exit.find(i);
    if (x != exit.end()) clipped->push_back(x->second);
  }
  return true;
}

ShapeBuffer::ShapeBuffer(IVertexArray* view, void* scratchBuffer, uint32_t scratchSize)
    : data(static_cast<BYTE*>(scratchBuffer)), scratch(scratchBuffer) {
  // A null view leaves result at E_FAIL, so Usable is false. data goes by address because the view
  // may point it at its own buffer.
  if (view) result = view->FillVertexBuffer(&flags, &partCount, &pointCount, &data, LONG(scratchSize), &reallocated);
}

ShapeBuffer::~ShapeBuffer() {
  if (reallocated && data != scratch) std::free(data);
}

double ShapeBuffer::At(size_t offset) const {
  double v = 0;
  std::memcpy(&v, data + offset, sizeof v);
  return v;
}

double ShapeBuffer::Z(int64_t i) const {
  if (!HasZ()) return 0.0;
  // The extra 16 bytes skip the z range: with 1 part and 3 points the first z is at 4 + 48 + 16 =
  // 68.
  return At(4 * size_t(partCount) + 16 * size_t(pointCount) + 16 + 8 * size_t(i));
}

bool ShapeBuffer::Part(LONG k, int64_t* start, int64_t* end) const {
  int32_t first = 0, next = 0;
  std::memcpy(&first, data + 4 * size_t(k), 4);
  // The last part has no following start index and runs to pointCount: starts 0 and 4 with 10
  // points give [0,4) and [4,10).
  if (k + 1 < partCount) std::memcpy(&next, data + 4 * size_t(k + 1), 4);
  *start = first;
  *end = k + 1 < partCount ? int64_t(next) : int64_t(pointCount);
  return *start >= 0 && *end <= pointCount && *end >= *start;
}

double PointSegmentDistanceSquared(const V3& p, const V3& a, const V3& b) {
  const V3 u = b - a;
  const double L = u.Length();
  const V3 pa = p - a;
  const double s = pa.Dot(u);
  // Also catches a zero-length segment, where s is 0, before the division by L.
  if (s <= 0) return pa.Dot(pa);
  if (s >= L * L) return (p - b).Dot(p - b);
  return pa.Dot(pa) - (s / L) * (s / L);
}

int GreatCircleSplit(const V3& a, const V3& b, V3 pieces[3]) {
  const double d2 = (b - a).Dot(b - a);
  if (d2 == 0) return 0;
  pieces[0] = a;
  if (d2 < 0.25) {
    pieces[1] = b;
    return 1;
  }
  const V3 sum = a + b;
  // Antipodal ends have no midpoint.
  if (!(sum.Length() > 0)) return 0;
  pieces[1] = Unit(sum) * ((a.Length() + b.Length()) / 2);
  pieces[2] = b;
  return 2;
}

// The globe bulges above a chord, so longer chords need taller volumes: on a unit sphere a squared
// chord of 0.25 leaves a bulge of about 0.032, under the 0.04 used.
double SegmentVolumeHeight(double chord2) {
  if (chord2 < 0.1 * 0.1) return 0.002;
  if (chord2 < 0.0625) return 0.01;
  if (chord2 < 0.25) return 0.04;
  if (chord2 < 0.5625) return 0.09;
  if (chord2 < 1.0) return 0.2;
  return 0.4;
}

bool BuildSegmentVolume(V3& a, V3& b, const V3& observer, double h, double lineWidth, double terrainScale,
                        SegmentVolume* volume) {
  const double L2 = (b - a).Dot(b - a);
  if (!(L2 > 0)) return false;
  // Distances and L2 are taken before a and b are normalised. The side offsets grow with distance
  // from the observer, which offsets perspective narrowing.
  const double da = (observer - a).Length(), db = (observer - b).Length();
  if (da > h && db > h) {
    // Both ends can be hidden while the middle is in view, so the midpoint decides.
    const V3 m = Unit(a + b) * ((a.Length() + b.Length()) / 2);
    if ((observer - m).Length() > h) return false;
  }
  const V3 across = b.Cross(a);
  // Ends on one line through the centre give no side direction.
  if (!(across.Length() > 0)) return false;
  const V3 n = Unit(across);
  const V3 wa = n * (da * 0.001 * lineWidth), wb = n * (db * 0.001 * lineWidth);
  const double up = terrainScale * SegmentVolumeHeight(L2);
  const double down = terrainScale * 0.05;
  a = Unit(a);
  b = Unit(b);
  const V3 surface[4] = {a + wa, b + wb, b - wb, a - wa};
  V3* c = volume->corners;
  const int topOrder[4] = {1, 2, 3, 0};  // c4..c7 over B + wb, B - wb, A - wa, A + wa
  for (int i = 0; i < 4; ++i) {
    const V3& s = surface[topOrder[i]];
    c[4 + i] = s + Unit(s) * up;
  }
  for (int i = 0; i < 4; ++i) c[i] = surface[i] - Unit(surface[i]) * down;
  return true;
}

bool ObserverInsideVolume(const SegmentVolume& volume, const V3& observer) {
  const V3* c = volume.corners;
  V3 centre;
  for (int i = 0; i < 8; ++i) centre = centre + c[i] * 0.125;
  static constexpr int kFaces[6][3] = {{0, 1, 2}, {4, 5, 6}, {0, 1, 4}, {2, 3, 6}, {1, 2, 5}, {3, 0, 7}};
  for (const auto& f : kFaces) {
    const V3 normal = (c[f[1]] - c[f[0]]).Cross(c[f[2]] - c[f[0]]);
    const double side = normal.Dot(observer - c[f[0]]);
    const double inner = normal.Dot(centre - c[f[0]]);
    // Comparing with the centre's side makes the winding of the faces irrelevant. An observer
    // exactly on a face gives 0 and counts as outside.
    if (!(side * inner > 0)) return false;
  }
  return true;
}

}  // namespace drape
