// The object model's multipatch drawer (see the header).
#include "render/MultiPatchDrawer.h"

#include <cmath>
#include <memory>
#include <mutex>

#include "display/IDisplay3DPriv3.h"
#include "platform/objectmodel/MultiPatchSkin.h"
#include "platform/objectmodel/ObjectBase.h"

namespace {

using nimbrel::om::MultiPatchSkin;

// Metres a degree of latitude spans: the normals are made in a local metric
// frame so that a wall a few metres high stands upright on degrees of
// longitude and latitude.
constexpr double kMetresPerDegree = 6378137.0 * M_PI / 180.0;

struct Frame3 {
  double v[3];
};

// b - a in the local south, east, up frame at a's latitude: the frame in
// which the display's drawing trees turn normals onto the globe.
Frame3 Local(const WKSPointZ& a, const WKSPointZ& b) {
  // Degrees of longitude shrink with latitude: at 60 degrees, 0.001 degree spans about 55.7 m
  // eastward but 111.3 m northward. Without the cosine, slanted walls would get skewed normals.
  const double c = std::cos(a.Y * M_PI / 180.0);
  return {{-(b.Y - a.Y) * kMetresPerDegree, (b.X - a.X) * kMetresPerDegree * c, b.Z - a.Z}};
}

// The unit vector opposite (x, y, z): the display negates the normals it
// is given into its drawing trees, which then hold the outward normal.
Frame3 Unit(double x, double y, double z) {
  const double l = std::sqrt(x * x + y * y + z * z);
  // Degenerate triangles have length 0; the negated test also catches NaN. The fallback becomes
  // straight up once the display negates it.
  if (!(l > 0) || !std::isfinite(l)) return {{0, 0, -1}};
  return {{-x / l, -y / l, -z / l}};
}

// Cross product of the two edges from a, so vertex order decides the side. With b east and c north
// of a, the product points up and Unit returns (0, 0, -1).
Frame3 TriangleNormal(const WKSPointZ& a, const WKSPointZ& b, const WKSPointZ& c) {
  const Frame3 e1 = Local(a, b), e2 = Local(a, c);
  return Unit(e1.v[1] * e2.v[2] - e1.v[2] * e2.v[1], e1.v[2] * e2.v[0] - e1.v[0] * e2.v[2],
              e1.v[0] * e2.v[1] - e1.v[1] * e2.v[0]);
}

// Newell's normal of a ring (it holds for rings that are not convex).
Frame3 RingNormal(const std::vector<WKSPointZ>& ring) {
  double n[3] = {0, 0, 0};
  const WKSPointZ& o = ring.front();
  for (size_t i = 0; i < ring.size(); ++i) {
    // Points are taken relative to the first one, which keeps the products small, and the modulo
    // closes the ring from the last point back to the first. The ring must not be empty; DrawOne
    // passes at least three points.
    const Frame3 p = Local(o, ring[i]), q = Local(o, ring[(i + 1) % ring.size()]);
    n[0] += (p.v[1] - q.v[1]) * (p.v[2] + q.v[2]);
    n[1] += (p.v[2] - q.v[2]) * (p.v[0] + q.v[0]);
    n[2] += (p.v[0] - q.v[0]) * (p.v[1] + q.v[1]);
  }
  return Unit(n[0], n[1], n[2]);
}

// SetGeometry copies the parts and takes the display, DrawPart picks a part and pass, and DrawOne
// sends its vertices. Finish drops all of that, after which Begin, DrawPart and End return E_FAIL
// until the next successful SetGeometry.
class MultiPatchDrawer final : public IMultiPatchDrawer {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMultiPatchDrawer)) return static_cast<IMultiPatchDrawer*>(this);
    return nullptr;
  }
  ~MultiPatchDrawer() { Finish(); }

  HRESULT SetGeometry(IGeometry* multipatch, IUnknown* display) override {
    if (multipatch == nullptr || display == nullptr) return E_POINTER;
    // The old geometry goes before the new one is checked, so a rejected geometry or display
    // leaves the drawer empty, while a null argument leaves the previous state untouched.
    Finish();
    drawn_.clear();
    LONG type = 0;
    if (FAILED(multipatch->get_GeometryType(&type)) || type != 9) return E_INVALIDARG;
    std::vector<std::vector<WKSPointZ>> parts;
    if (FAILED(nimbrel::om::GetGeometryParts(multipatch, parts))) return E_INVALIDARG;
    IDisplay3DPriv3* out = nullptr;
    // This reference is kept in display_ and released by Finish. It is requested last, so no later
    // failure path has to give it back.
    if (FAILED(display->QueryInterface(__uuidof(IDisplay3DPriv3), reinterpret_cast<void**>(&out))) || out == nullptr)
      return E_NOINTERFACE;
    display_ = out;
    parts_ = std::move(parts);
    skin_ = nimbrel::om::GetMultiPatchSkin(multipatch);
    return S_OK;
  }
  HRESULT DrawerReserved4() override { return E_NOTIMPL; }
  HRESULT get_PartCount(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<LONG>(parts_.size());
    return S_OK;
  }
  HRESULT DrawerReserved6() override { return E_NOTIMPL; }
  HRESULT Begin() override { return display_ != nullptr ? S_OK : E_FAIL; }
  HRESULT DrawPart(LONG index) override {
    // Recorded before the checks, so the list also holds indices that were refused or skipped.
    drawn_.push_back(index);
    if (display_ == nullptr) return E_FAIL;
    const LONG n = static_cast<LONG>(parts_.size());
    if (n == 0) return S_FALSE;
    if (index < 0 || index >= 3 * n) return E_INVALIDARG;
    // With 4 parts, index 6 is pass 1 of part 2, drawn only if opaque; index 10 is pass 2 of the
    // same part, drawn only if translucent. Pass 0 draws either kind.
    const LONG pass = index / n, i = index % n;
    const bool translucent = Alpha(i) < 255;
    if ((pass == 1 && translucent) || (pass == 2 && !translucent)) return S_FALSE;
    return DrawOne(i);
  }
  HRESULT End() override { return display_ != nullptr ? S_OK : E_FAIL; }
  HRESULT Finish() override {
    if (display_ != nullptr) display_->Release();
    display_ = nullptr;
    parts_.clear();
    skin_.reset();
    return S_OK;
  }

  // Cleared by SetGeometry but not by Finish, so DrawnPartsOf can still read it after drawing has
  // ended.
  std::vector<LONG> drawn_;

 private:
  // Null when there is no skin or it describes fewer parts than the geometry has; callers then
  // treat the part as an opaque ring without a material.
  const nimbrel::om::MultiPatchPartSkin* SkinOf(LONG i) const {
    return skin_ && size_t(i) < skin_->parts.size() ? &skin_->parts[size_t(i)] : nullptr;
  }
  const nimbrel::om::MultiPatchMaterial* MaterialOf(LONG i) const {
    const auto* s = SkinOf(i);
    if (s == nullptr || s->material < 0 || size_t(s->material) >= skin_->materials.size()) return nullptr;
    return &skin_->materials[size_t(s->material)];
  }
  int Alpha(LONG i) const {
    // Alpha is the top byte of rgba and red the lowest, so 0x80FF0000 is blue with alpha 128,
    // hence translucent.
    const auto* m = MaterialOf(i);
    return m != nullptr ? int(m->rgba >> 24) : 255;
  }

  HRESULT DrawOne(LONG i) {
    const auto* s = SkinOf(i);
    const int type = s != nullptr ? s->type : 0;
    if (type < 0 || type > 3) return S_FALSE;
    std::vector<WKSPointZ> pts;
    for (WKSPointZ q : parts_[size_t(i)]) {
      if (!std::isfinite(q.X) || !std::isfinite(q.Y)) continue;
      if (std::isnan(q.Z)) q.Z = 0.0;
      pts.push_back(q);
    }
    if (type == 0) {
      // A closed ring repeats its first point; the tessellator wants it once.
      while (pts.size() > 1 && pts.front().X == pts.back().X && pts.front().Y == pts.back().Y &&
             pts.front().Z == pts.back().Z)
        pts.pop_back();
    }
    // Counted after unusable points and the ring's repeated end are gone: a closed ring of A, B, A
    // is left with two points and draws nothing.
    if (pts.size() < 3) return S_FALSE;
    // A part without a material sets no colour here.
    if (const auto* m = MaterialOf(i)) {
      display_->SetColor91((m->rgba & 0xFF) / 255.0, ((m->rgba >> 8) & 0xFF) / 255.0, ((m->rgba >> 16) & 0xFF) / 255.0,
                           (m->rgba >> 24) / 255.0);
    }
    if (type == 0) return DrawRing(pts);
    HRESULT hr = type == 1 ? display_->BeginTriangles()
                           : type == 2 ? display_->BeginTriangleStrip() : display_->BeginTriangleFan();
    if (FAILED(hr)) return hr;
    // A triangle list sends whole triangles only: 8 points give 6 vertices.
    const size_t count = type == 1 ? pts.size() - pts.size() % 3 : pts.size();
    hr = display_->BeginPrimitive(static_cast<LONG>(count), VARIANT_FALSE, VARIANT_TRUE);
    if (FAILED(hr)) {
      display_->EndPrimitive();
      return hr;
    }
    for (size_t k = 0; k < count; ++k) {
      // The normal of the triangle the vertex belongs to (a triangle list),
      // or completes (strips and fans; the first two take the first one's).
      Frame3 normal;
      if (type == 1) {
        const size_t t = k - k % 3;
        normal = TriangleNormal(pts[t], pts[t + 1], pts[t + 2]);
      } else {
        // Vertices 0 and 1 complete no triangle yet, so they use the one that ends at vertex 2.
        const size_t last = std::max<size_t>(k, 2);
        if (type == 3) normal = TriangleNormal(pts[0], pts[last - 1], pts[last]);
        else if (last % 2 == 0) normal = TriangleNormal(pts[last - 2], pts[last - 1], pts[last]);
        else normal = TriangleNormal(pts[last - 1], pts[last - 2], pts[last]);
      }
      double position[3] = {pts[k].X, pts[k].Y, pts[k].Z};
      if (FAILED(hr = display_->AddVertices81(position, normal.v))) break;
    }
    // Runs after a failed vertex too, so the primitive is closed on both paths; the vertex error
    // takes precedence over the closing result.
    const HRESULT end = display_->EndPrimitive();
    return FAILED(hr) ? hr : end;
  }

  HRESULT DrawRing(const std::vector<WKSPointZ>& ring) {
    Frame3 normal = RingNormal(ring);
    HRESULT hr = display_->TessBeginPolygon(0, VARIANT_FALSE, VARIANT_TRUE);
    if (FAILED(hr)) return hr;
    // A ring counts as flat: all its vertices carry the one ring normal.
    for (const WKSPointZ& q : ring) {
      double position[3] = {q.X, q.Y, q.Z};
      if (FAILED(hr = display_->TessVertexWithData2(position, normal.v))) break;
    }
    const HRESULT end = display_->TessEndPolygon();
    return FAILED(hr) ? hr : end;
  }

  // An owned reference; null means no geometry is set.
  IDisplay3DPriv3* display_ = nullptr;
  std::vector<std::vector<WKSPointZ>> parts_;
  std::shared_ptr<const MultiPatchSkin> skin_;
};

}  // namespace

namespace nimbrel::render {

void RegisterMultiPatchDrawer() {
  static std::once_flag once;
  std::call_once(once, [] { nimbrel::om::RegisterCreatable<MultiPatchDrawer>(CLSID_MultiPatchDrawer); });
}

std::vector<LONG> DrawnPartsOf(IUnknown* drawer) {
  IMultiPatchDrawer* d = nullptr;
  if (drawer == nullptr || FAILED(drawer->QueryInterface(__uuidof(IMultiPatchDrawer), reinterpret_cast<void**>(&d))) ||
      d == nullptr)
    return {};
  // Another class may implement the interface, and only this one has drawn_. The list is copied
  // before Release, which may destroy the drawer.
  auto* own = dynamic_cast<MultiPatchDrawer*>(d);
  std::vector<LONG> out = own != nullptr ? own->drawn_ : std::vector<LONG>{};
  d->Release();
  return out;
}

}  // namespace nimbrel::render
