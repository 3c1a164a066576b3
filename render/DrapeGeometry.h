#pragma once
// The geometry of draping on the globe, without OpenGL: vectors of globe
// positions, the horizon clip of a ring and the segment rules of lines.
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/objectmodel/Geometry.h"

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

// A geometry's shape buffer as its view fills it (part start indices, then
// the x, y pairs, then with flag bit 31 a z range and one z per point),
// read into a scratch buffer or into one the view had to make itself,
// which goes with the object.
struct ShapeBuffer {
  HRESULT result = E_FAIL;
  LONG flags = 0, partCount = 0, pointCount = 0;
  BYTE* data = nullptr;
  VARIANT_BOOL reallocated = VARIANT_FALSE;
  void* scratch = nullptr;

  ShapeBuffer(IVertexArray* view, void* scratchBuffer, uint32_t scratchSize);
  ~ShapeBuffer();
  ShapeBuffer(const ShapeBuffer&) = delete;
  ShapeBuffer& operator=(const ShapeBuffer&) = delete;
  // The view succeeded with at least one part and one point.
  bool Usable() const { return SUCCEEDED(result) && partCount >= 1 && pointCount >= 1 && data != nullptr; }
  // Point i's x, y and z (0 without z values). The doubles follow 32-bit
  // start indices, so they need not be aligned: they are copied out.
  double X(int64_t i) const { return At(4 * size_t(partCount) + 16 * size_t(i)); }
  double Y(int64_t i) const { return At(4 * size_t(partCount) + 16 * size_t(i) + 8); }
  double Z(int64_t i) const;
  bool HasZ() const { return (uint32_t(flags) & 0x80000000u) != 0; }
  // Part k's points [start, end); false for a part whose start indices are
  // out of order or beyond the points (nothing of it may be read).
  bool Part(LONG k, int64_t* start, int64_t* end) const;

 private:
  double At(size_t offset) const;
};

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
