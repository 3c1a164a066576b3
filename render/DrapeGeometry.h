#pragma once
// The geometry of draping on the globe, without OpenGL: vectors of globe
// positions, the horizon clip of a ring and the segment rules of lines.
#include <cmath>
#include <vector>

namespace drape {

struct V3 {
  double x = 0, y = 0, z = 0;
  V3 operator+(const V3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  V3 operator-(const V3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  V3 operator*(double s) const { return {x * s, y * s, z * s}; }
  double Dot(const V3& o) const { return x * o.x + y * o.y + z * o.z; }
  V3 Cross(const V3& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
  double Length() const { return std::sqrt(Dot(*this)); }
};
// The unit vector of v (v itself when it has no length).
V3 Unit(const V3& v);

// The point of the segment from the visible end s to the end t beyond the
// horizon at distance h from the observer (the root of the quadratic within
// the segment, else the other root limited to it).
V3 HorizonCrossing(const V3& s, const V3& t, const V3& observer, double h);

// The ring clipped at the horizon (points farther than h from the observer
// are beyond it; a distance equal to h or not a number is visible): each run
// of points beyond it, also one across the ring's start, is replaced by its
// two crossing points. False when every point is beyond (or the ring is empty).
bool ClipRingAtHorizon(const std::vector<V3>& ring, const V3& observer, double h, std::vector<V3>* clipped);

// Squared distance from p to the segment a-b.
double PointSegmentDistanceSquared(const V3& p, const V3& a, const V3& b);

// The pieces of a draped segment: none (equal or antipodal ends), the segment
// itself (squared chord below 0.25), or two halves split at the great-circle
// midpoint moved out to the ends' mean radius. pieces gets count + 1 points.
int GreatCircleSplit(const V3& a, const V3& b, V3 pieces[3]);

// Height of a segment's volume above the surface by its squared chord
// (before the terrain scale).
double SegmentVolumeHeight(double chord2);

// The closed volume around a segment's chord: c0-c3 below the surface, c4-c7
// above it (A + wa, B + wb, B - wb, A - wa, then B + wb, B - wb, A - wa, A + wa).
struct SegmentVolume {
  V3 corners[8];
};
// Builds it for the segment a-b seen from the observer (a and b become their
// unit vectors); false when nothing is to be drawn: equal ends, ends on one
// line through the centre, or the whole segment behind the horizon h.
bool BuildSegmentVolume(V3& a, V3& b, const V3& observer, double h, double lineWidth, double terrainScale,
                        SegmentVolume* volume);
// The observer on the inner side of all six faces.
bool ObserverInsideVolume(const SegmentVolume& volume, const V3& observer);

}  // namespace drape
