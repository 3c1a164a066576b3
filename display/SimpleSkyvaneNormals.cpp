// Normals for the 3D drawers, which hand over their polygons and strips
// without any: a polygon's normal for the next primitive, a ring's normal
// with a test whether it turns one way, and per-vertex facet normals of
// triangle strips and fans. Heights are brought into the units of the globe
// positions first (except while a symbol is recorded, whose units are its
// own), so that the normals agree with the vertices drawn.
#include <cmath>

#include "display/SimpleSkyvane.h"
#include "platform/arborell/MLTHandler.h"

namespace {

void Cross(const double a[3], const double b[3], double out[3]) {
  const double x = a[1] * b[2] - a[2] * b[1];
  const double y = a[2] * b[0] - a[0] * b[2];
  const double z = a[0] * b[1] - a[1] * b[0];
  out[0] = x, out[1] = y, out[2] = z;
}

double Length(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Scales v to unit length; false (v unchanged) when it has none.
bool Normalize(double v[3]) {
  const double length = Length(v);
  if (!(length > 0)) return false;
  for (int i = 0; i < 3; ++i) v[i] /= length;
  return true;
}

void Copy(const double from[3], double to[3]) {
  for (int i = 0; i < 3; ++i) to[i] = from[i];
}

void Write(const double v[3], WKSPointZ* out) {
  out->X = v[0], out->Y = v[1], out->Z = v[2];
}

}  // namespace

double SimpleSkyvane::ToDisplayUnits(double v) const {
  // Without a globe (radius still -1) a division would flip the signs of
  // every height: heights stay as they are until the radius is known.
  if (!(globeRadius > 0)) return v;
  const MLT::MLT_Handler* h = Handler();
  if (h != nullptr && h->unitSphere) {
    const LONG code = h->outputCoordinateSystem;
    return code == 4326 || code == 4490 || code == 42047 ? v * 57.23174554621683 / globeRadius : v;
  }
  return v * 60.0 / globeRadius;
}

bool SimpleSkyvane::RingNormal(LONG count, const WKSPoint* ring, const double* z, double normal[3]) {
  normal[0] = normal[1] = normal[2] = 0;
  if (count < 1) return false;
  const bool scale = drawMode != 1;
  facetAnchor[0] = ring[0].X, facetAnchor[1] = ring[0].Y, facetAnchor[2] = z[0];
  double previous[3] = {0, 0, 0};
  bool havePrevious = false;
  int turnSign = 0;
  bool consistent = true;
  int turns = 0;
  for (LONG k = 1; k < count; ++k) {
    const double dz = z[k] - z[0];
    double d[3] = {ring[k].X - ring[0].X, ring[k].Y - ring[0].Y, scale ? ToDisplayUnits(dz) : dz};
    // A vertex on the first one (the closing vertex) adds nothing.
    if (d[0] == 0 && d[1] == 0 && dz == 0) continue;
    if (havePrevious) {
      double c[3];
      Cross(d, previous, c);
      for (int i = 0; i < 3; ++i) normal[i] += c[i];
      const double turn = d[0] * previous[1] - previous[0] * d[1];
      const int sign = turn > 0 ? 1 : turn < 0 ? -1 : 0;
      if (sign == 0 || (turnSign != 0 && sign != turnSign)) consistent = false;
      if (sign != 0) turnSign = sign;
      ++turns;
      Copy(previous, facetEdge1);
      Copy(d, facetEdge2);
    }
    Copy(d, previous);
    havePrevious = true;
  }
  Copy(normal, facetNormal);
  // A ring without a single triangle turns no way at all.
  return consistent && turns > 0;
}

HRESULT SimpleSkyvane::SetPolygonNormal(LONG count, WKSPoint* ring, double* z) {
  if (ring == nullptr && count > 0) return E_POINTER;
  double n[3] = {0, 0, 1};
  if (z != nullptr) {
    RingNormal(count, ring, z, n);
    Normalize(n);
  }
  for (int i = 0; i < 3; ++i) polygonNormal[i] = static_cast<float>(-n[i]);
  hasPolygonNormal = true;
  return S_OK;
}

HRESULT SimpleSkyvane::SetPolygonNormal2(LONG count, WKSPoint* ring, double* z) {
  return SetPolygonNormal(count, ring, z);
}

HRESULT SimpleSkyvane::ComputePolygonNormal(LONG count, WKSPoint* ring, double* z, double*, WKSPointZ* out) {
  if (out == nullptr || (ring == nullptr && count > 0)) return E_POINTER;
  if (z == nullptr) {
    out->X = 0, out->Y = 0, out->Z = 1;
    return 1;
  }
  double n[3];
  const bool consistent = RingNormal(count, ring, z, n);
  const MLT::MLT_Handler* h = Handler();
  if (h != nullptr && h->IsRecording()) {
    for (int i = 0; i < 3; ++i) n[i] = h->currentVertex.normal[i];
  }
  Write(n, out);
  return consistent ? 1 : 0;
}

HRESULT SimpleSkyvane::BeginFacetNormals(double* xy, double* z, double*, LONG kind) {
  if (optionFlagA != 0) {
    zFactorLocked = false;
    return S_OK;
  }
  if (xy == nullptr || z == nullptr) return E_POINTER;
  const bool scale = drawMode != 1;
  auto difference = [&](int to, int from, double out[3]) {
    out[0] = xy[2 * to] - xy[2 * from];
    out[1] = xy[2 * to + 1] - xy[2 * from + 1];
    out[2] = scale ? ToDisplayUnits(z[to] - z[from]) : z[to] - z[from];
  };
  int anchor = 0;
  if (kind == 1) {
    facetStrip = 0;
    difference(2, 0, facetEdge2);
  } else if (kind == 0) {
    facetStrip = 1;
    facetParity = 1;
    anchor = 2;
    difference(2, 1, facetEdge2);
  } else {
    zFactorLocked = false;
    return S_OK;
  }
  zFactorLocked = true;
  difference(1, 0, facetEdge1);
  facetAnchor[0] = xy[2 * anchor], facetAnchor[1] = xy[2 * anchor + 1], facetAnchor[2] = z[anchor];
  Cross(facetEdge2, facetEdge1, facetNormal);
  if (!Normalize(facetNormal)) {
    const MLT::MLT_Handler* h = Handler();
    const bool recording = h != nullptr && h->IsRecording();
    facetNormal[0] = facetNormal[1] = 0;
    facetNormal[2] = recording ? 0 : 1;
  }
  facetCountdown = 3;
  return S_OK;
}

HRESULT SimpleSkyvane::NextFacetNormal(double x, double y, double z, double, WKSPointZ* out) {
  if (!zFactorLocked) return S_OK;
  if (out == nullptr) return E_POINTER;
  const MLT::MLT_Handler* h = Handler();
  const bool recording = h != nullptr && h->IsRecording();
  auto answer = [&](const double v[3]) {
    if (recording) {
      out->X = h->currentVertex.normal[0], out->Y = h->currentVertex.normal[1], out->Z = h->currentVertex.normal[2];
    } else {
      Write(v, out);
    }
  };
  if (facetCountdown > 0) {
    --facetCountdown;
    answer(facetNormal);
    return S_OK;
  }
  Copy(facetEdge2, facetEdge1);
  const double dz = z - facetAnchor[2];
  facetEdge2[0] = x - facetAnchor[0];
  facetEdge2[1] = y - facetAnchor[1];
  facetEdge2[2] = drawMode != 1 ? ToDisplayUnits(dz) : dz;
  double n[3];
  if (facetStrip && facetParity) {
    Cross(facetEdge1, facetEdge2, n);
  } else {
    Cross(facetEdge2, facetEdge1, n);
  }
  if (facetStrip) facetParity = !facetParity;
  if (Length(n) > 0) Copy(n, facetNormal);
  if (Normalize(facetNormal)) answer(facetNormal);
  if (facetStrip) facetAnchor[0] = x, facetAnchor[1] = y, facetAnchor[2] = z;
  return S_OK;
}

HRESULT SimpleSkyvane::EndFacetNormals() {
  zFactorLocked = false;
  return S_OK;
}
