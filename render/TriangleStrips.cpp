// Whole triangle strips and fans handed to the full display with one normal
// per vertex: normals packed in the vertices' M values (or texture
// coordinates packed there), or worked out from the strip's own triangles.
// Heights are scaled like the vertices of the drawing tree (60 / R) before
// the normals are formed, so that normals and vertices agree.
#include <cmath>

#include "display/Skyvane.h"
#include "platform/objectmodel/Vector3D.h"
#include "platform/opengl/GL.h"
#include "render/cachetree/GCacheTree.h"

namespace {

struct V3 {
  double x = 0, y = 0, z = 0;
};
V3 Minus(const V3& a, const V3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 Cross(const V3& a, const V3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// Scaled to unit length unless it has none.
V3 Unit(const V3& v) {
  const double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return length > 0 ? V3{v.x / length, v.y / length, v.z / length} : v;
}

IPropertyEncoder3D* Encoder(Skyvane* display) {
  return static_cast<IPropertyEncoder3D*>(static_cast<IUnknown*>(display->propertyEncoder.GetInterfacePtr()));
}

}  // namespace

bool Skyvane::UnpackNormalToPoint(Skyvane* display, double packed, WKSPointZ* out) {
  IPropertyEncoder3D* encoder = Encoder(display);
  if (encoder == nullptr || out == nullptr) return false;
  IUnknown* vector = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_Vector3D, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&vector))) ||
      vector == nullptr)
    return false;
  VARIANT_BOOL valid = VARIANT_FALSE;
  encoder->UnpackNormal(packed, vector, &valid);
  bool ok = false;
  IVector3D* v = nullptr;
  if (valid != 0 && SUCCEEDED(vector->QueryInterface(IVector3D::kIID, reinterpret_cast<void**>(&v))) && v) {
    ok = SUCCEEDED(v->QueryComponents(&out->X, &out->Y, &out->Z));
    v->Release();
  }
  vector->Release();
  return ok;
}

HRESULT Skyvane::UnpackNormal(double packed, IUnknown* vector, VARIANT_BOOL* valid) {
  if (vector == nullptr) return E_INVALIDARG;
  WKSPointZ n{};
  const bool ok = UnpackNormalToPoint(this, packed, &n);
  if (valid) *valid = ok ? VARIANT_TRUE : VARIANT_FALSE;
  if (!ok) return S_FALSE;
  IVector3D* v = nullptr;
  if (FAILED(vector->QueryInterface(IVector3D::kIID, reinterpret_cast<void**>(&v))) || v == nullptr) {
    if (valid) *valid = VARIANT_FALSE;
    return E_INVALIDARG;
  }
  v->PutComponents(n.X, n.Y, n.Z);
  v->Release();
  return S_OK;
}

HRESULT Skyvane::UnpackTextureCoordinates(double packed, double* s, double* t, void* reserved) {
  IPropertyEncoder3D* encoder = Encoder(this);
  if (encoder == nullptr) return E_FAIL;
  return encoder->UnpackTextureCoordinates(packed, s, t, reserved);
}

HRESULT Skyvane::AddTriangleStrip(LONG first, LONG end, double* xy, double* z, double* m) {
  return AddStripOrFan(false, first, end, xy, z, m);
}

HRESULT Skyvane::AddTriangleFan(LONG first, LONG end, double* xy, double* z, double* m) {
  return AddStripOrFan(true, first, end, xy, z, m);
}

HRESULT Skyvane::AddStripOrFan(bool fan, LONG first, LONG end, double* xy, double* z, double* m) {
  if (drawMode == 0 || drawTree == nullptr) return E_FAIL;
  if (first < 0 || end < first || xy == nullptr || z == nullptr) return E_INVALIDARG;
  // Heights count unscaled while the globe radius is unknown.
  const double zScale = globeRadius > 0 ? 60.0 / globeRadius : 1.0;
  auto vertex = [&](LONG i) { return V3{xy[2 * int64_t(i)], xy[2 * int64_t(i) + 1], z[i] * zScale}; };
  const bool textured = m != nullptr && optionFlagB != 0;
  const bool unpacked = !textured && ((m != nullptr && optionFlagA != 0) || hasPolygonNormal);
  // The face normal of the call's own first triangle; fewer than three
  // vertices have none and take the up vector.
  const LONG count = end - first;
  V3 face{0, 0, 1};
  V3 anchor, edge, spoke;
  if (count >= 3) {
    const V3 v0 = vertex(first), v1 = vertex(first + 1), v2 = vertex(first + 2);
    face = Unit(fan ? Cross(Minus(v2, v0), Minus(v1, v0)) : Cross(Minus(v2, v1), Minus(v1, v0)));
    anchor = v2;
    edge = Minus(v2, v1);
    spoke = Minus(v2, v0);
  }
  drawTree->BeginPrimitive(textured ? kGCacheT2F_N3F_V3F : kGCacheN3F_V3F);
  drawTree->AddDrawRange(fan ? GL_TRIANGLE_FAN : GL_TRIANGLE_STRIP);
  if (hasPolygonNormal) {
    for (int i = 0; i < 3; ++i) drawTree->currentNormal[i] = polygonNormal[i];
    drawTree->normalValid = 1;
  }
  const V3 centre = count >= 1 ? vertex(first) : V3{};
  for (LONG i = first; i < end; ++i) {
    const V3 v = vertex(i);
    V3 n = face;
    if (unpacked) {
      WKSPointZ packedNormal{0, 0, 1};
      n = V3{0, 0, 1};
      if (m != nullptr && UnpackNormalToPoint(this, m[i], &packedNormal)) n = {packedNormal.X, packedNormal.Y, packedNormal.Z};
    } else if (i - first >= 3) {
      // The triangle this vertex closes; a strip's every other triangle
      // turns the other way, so its edges are crossed the other way round.
      if (fan) {
        const V3 s = Minus(v, centre);
        n = Unit(Cross(s, spoke));
        spoke = s;
      } else {
        const V3 e = Minus(v, anchor);
        n = Unit((i - first) % 2 != 0 ? Cross(edge, e) : Cross(e, edge));
        edge = e;
      }
      anchor = v;
    }
    double position[3] = {v.x, v.y, v.z};
    double normal[3] = {n.x, n.y, n.z};
    if (textured) {
      double st[2] = {0, 0};
      if (UnpackTextureCoordinates(m[i], &st[0], &st[1], nullptr) != S_OK) st[0] = st[1] = 0;
      AddVertices82(position, st, normal);
    } else {
      AddVertices81(position, normal);
    }
  }
  return S_OK;
}
