#include "overlays/GvVertices.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "render/graphics/GCVertices.h"

namespace {

// The display's private interface; its slot 32 draws a vertex container.
constexpr IID kSkyvanePrivIid = MakeGuid("9F91B690-F938-4308-AE4F-EBC01D428FCD");
constexpr int kDrawContainerSlot = 32;

struct P3 {
  double x, y, z;
};
P3 Of(const WKSPointZ& p) { return {p.X, p.Y, p.Z}; }
bool Finite(const P3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// n(a + b): the sum scaled to unit length; the sum itself (the origin) when
// it has none.
P3 Mid(const P3& a, const P3& b) {
  const P3 s{a.x + b.x, a.y + b.y, a.z + b.z};
  const double length = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
  if (!(length > 0)) return s;
  return {s.x / length, s.y / length, s.z / length};
}

// How many points a chord from a to b needs: 0, 1, 3 or 7 by its squared
// length. None from a position that is not a number or infinite.
int PointsFor(const P3& a, const P3& b) {
  if (!Finite(a) || !Finite(b)) return 0;
  const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  const double d2 = dx * dx + dy * dy + dz * dz;
  if (!(d2 > 1.0)) return 0;
  if (d2 <= 1.8) return 1;
  if (d2 <= 3.2) return 3;
  return 7;
}

// The points of one chord, in order from a to b.
int Subdivide(const P3& a, const P3& b, int n, P3 out[7]) {
  const P3 m = Mid(a, b);
  if (n == 1) {
    out[0] = m;
  } else if (n == 3) {
    out[0] = Mid(a, m), out[1] = m, out[2] = Mid(m, b);
  } else if (n == 7) {
    const P3 l = Mid(a, m), r = Mid(m, b);
    out[0] = Mid(a, l), out[1] = l, out[2] = Mid(l, m), out[3] = m;
    out[4] = Mid(m, r), out[5] = r, out[6] = Mid(r, b);
  }
  return n;
}

// Everything a draw changes, put back when it ends.
struct DrawState {
  GCVertices* c;
  GCVertex* vertices;
  int32_t count;
  int32_t capacity;
  int32_t kind;
  float width;
  std::vector<int32_t> firstVertices;

  explicit DrawState(GCVertices* container)
      : c(container),
        vertices(container->vertices),
        count(container->count),
        capacity(container->capacity),
        kind(container->kind),
        width(container->Part(0)->width) {}
  ~DrawState() {
    c->vertices = vertices;
    c->count = count;
    c->capacity = capacity;
    c->kind = kind;
    c->Part(0)->width = width;
    for (size_t k = 0; k < firstVertices.size(); ++k) c->Part(static_cast<int>(k))->firstVertex = firstVertices[k];
  }
};

// Replaces the container's records by a subdivided copy for the draw; the
// container stays as it is when no chord needs points or memory runs out.
// Chords are subdivided within a part only; parts keep their own records.
void SubdivideForDraw(GCVertices* c, DrawState& state, GvVertices::Scratch& scratch) {
  const int32_t n = c->count;
  const int parts = c->PartCount();
  std::vector<char> starts;
  try {
    starts.assign(static_cast<size_t>(n), 0);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (int k = 0; k < parts; ++k) {
    const int32_t first = c->Part(k)->firstVertex;
    if (first >= 0 && first < n) starts[static_cast<size_t>(first)] = 1;
  }
  // Kind 4 closes its ring from the last vertex back to the last part's first.
  const int32_t closeTo = c->Part(parts - 1)->firstVertex;
  const bool closing = c->kind == 4 && n > 2 && closeTo >= 0 && closeTo < n - 1;
  int64_t extra = 0;
  for (int32_t i = 1; i < n; ++i)
    if (!starts[static_cast<size_t>(i)]) extra += PointsFor(Of(c->vertices[i - 1].globe), Of(c->vertices[i].globe));
  const int closingPoints = closing ? PointsFor(Of(c->vertices[n - 1].globe), Of(c->vertices[closeTo].globe)) : 0;
  extra += closingPoints;
  if (extra == 0 || n + extra > INT32_MAX) return;
  const int32_t total = static_cast<int32_t>(n + extra);
  // The copy's room is kept from draw to draw: a frame draws the same
  // containers again.
  if (scratch.capacity < total) {
    auto* grown = static_cast<GCVertex*>(std::malloc(sizeof(GCVertex) * static_cast<size_t>(total)));
    if (grown == nullptr) return;
    std::free(scratch.records);
    scratch.records = grown;
    scratch.capacity = total;
  }
  GCVertex* copy = scratch.records;
  std::vector<int32_t> firsts;
  try {
    firsts.resize(static_cast<size_t>(parts));
  } catch (const std::bad_alloc&) {
    return;
  }
  int32_t out = 0;
  P3 points[7];
  auto insert = [&](const GCVertex& neighbour, const P3& a, const P3& b) {
    const int m = Subdivide(a, b, PointsFor(a, b), points);
    for (int j = 0; j < m; ++j) {
      copy[out] = neighbour;  // the other bytes of a record are its neighbour's
      copy[out].globe = WKSPointZ{points[j].x, points[j].y, points[j].z};
      ++out;
    }
  };
  std::vector<int32_t> newIndex;
  try {
    newIndex.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0 && !starts[static_cast<size_t>(i)])
      insert(c->vertices[i - 1], Of(c->vertices[i - 1].globe), Of(c->vertices[i].globe));
    newIndex[static_cast<size_t>(i)] = out;
    copy[out++] = c->vertices[i];
  }
  if (closingPoints > 0) insert(c->vertices[n - 1], Of(c->vertices[n - 1].globe), Of(c->vertices[closeTo].globe));
  for (int k = 0; k < parts; ++k) {
    const int32_t first = c->Part(k)->firstVertex;
    firsts[static_cast<size_t>(k)] = first;
    if (first >= 0 && first < n) c->Part(k)->firstVertex = newIndex[static_cast<size_t>(first)];
  }
  state.firstVertices = std::move(firsts);
  c->vertices = copy;
  c->count = total;
  c->capacity = total;
}

}  // namespace

GvVertices::GvVertices(IUnknown* outer) : velmar::Unknown(outer) {}

GvVertices::~GvVertices() { std::free(scratch.records); }

const WCHAR* GvVertices::GetClassName() { return u"GvVertices"; }

HRESULT GvVertices::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GvVertices;
  return S_OK;
}

HRESULT GvVertices::InternalQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == __uuidof(IGvVertices) || riid == __uuidof(IGvDrawable))
    return GiveInterface(static_cast<IGvVertices*>(this), ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

HRESULT GvVertices::putref_Vertices(GCVertices* container) {
  if (container == nullptr) return E_POINTER;
  vertices = container;
  return S_OK;
}

HRESULT GvVertices::get_Vertices(GCVertices** container) {
  if (container == nullptr) return E_POINTER;
  *container = vertices;
  return S_OK;
}

HRESULT GvVertices::Draw(IUnknown* context) {
  GCVertices* c = vertices;
  if (c == nullptr) return E_FAIL;
  if (c->vertices == nullptr) return c->count == 0 ? E_FAIL : E_INVALIDARG;
  if (c->count < 0 || c->count > c->capacity || c->PartCount() == 0 || c->Part(0) == nullptr) return E_INVALIDARG;
  for (int k = 0; k < c->PartCount(); ++k)
    if (c->Part(k) == nullptr) return E_INVALIDARG;
  if (context == nullptr) return E_FAIL;
  IUnknown* priv = nullptr;
  if (FAILED(context->QueryInterface(kSkyvanePrivIid, reinterpret_cast<void**>(&priv))) || priv == nullptr)
    return E_FAIL;
  HRESULT hr = S_OK;
  if (c->count >= 2) {
    DrawState state(c);
    if (c->SubdivisionFlag() != 0) SubdivideForDraw(c, state, scratch);
    if (c->kind == 4 && state.count == 2) {
      c->kind = 3;
      c->Part(0)->width = 3.0f;
    }
    using DrawFn = HRESULT (*)(IUnknown*, GCVertices*);
    hr = (*reinterpret_cast<DrawFn**>(priv))[kDrawContainerSlot](priv, c);
  }
  priv->Release();
  return hr;
}
