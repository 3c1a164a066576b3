#include "overlays/GvRubberband.h"

#include <cstdlib>

namespace {
constexpr int32_t kGrowth = 16;  // records added each time the container is full
}  // namespace

GvRubberband::GvRubberband(IUnknown* outer) : velmar::Unknown(outer) {}

GvRubberband::~GvRubberband() { vertices.Free(); }

const WCHAR* GvRubberband::GetClassName() { return u"GvRubberband"; }

HRESULT GvRubberband::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GvRubberband;
  return S_OK;
}

HRESULT GvRubberband::InternalQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == __uuidof(IGvRubberband)) return GiveInterface(static_cast<IGvRubberband*>(this), ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

HRESULT GvRubberband::Init(LONG kind) {
  auto* array = static_cast<GCVertex*>(std::calloc(kGrowth, sizeof(GCVertex)));
  if (array == nullptr) return E_OUTOFMEMORY;
  if (vertices.PartCount() < 1) vertices.SetPartCount(1);
  // A second Init starts again: the old array goes, and with it the count.
  std::free(vertices.vertices);
  vertices.vertices = array;
  vertices.capacity = kGrowth;
  vertices.count = 0;
  tracking = false;
  vertices.kind = kind;
  vertices.SetSubdivisionFlag(-1);
  vertices.SetColorOverride(0);
  GCPart* part = vertices.Part(0);
  if (kind == 4) {
    part->width = 1.0f;
    part->color[0] = 0.0f, part->color[1] = 0.3f, part->color[2] = 1.0f, part->color[3] = 0.2f;
  } else {
    part->width = 3.0f;
    part->color[0] = 1.0f, part->color[1] = 0.1f, part->color[2] = 0.1f, part->color[3] = 0.8f;
  }
  return S_OK;
}

HRESULT GvRubberband::AppendVertex(double x, double y, double z) {
  // Reserve records a capacity but makes no array: nothing to write into.
  if (vertices.vertices == nullptr) return E_UNEXPECTED;
  if (vertices.count + 1 > vertices.capacity) {
    if (vertices.capacity > INT32_MAX - kGrowth || !vertices.Reserve(vertices.capacity + kGrowth, 1))
      return E_OUTOFMEMORY;
  }
  vertices.vertices[vertices.count].globe = WKSPointZ{x, y, z};
  ++vertices.count;
  return S_OK;
}

void GvRubberband::MoveVertex(int32_t index, double x, double y, double z) {
  vertices.vertices[index].globe = WKSPointZ{x, y, z};
}

HRESULT GvRubberband::AddPoint(double x, double y, double z) {
  if (tracking) {
    tracking = false;
    if (vertices.count > 0) {
      MoveVertex(vertices.count - 1, x, y, z);
      return S_OK;
    }
  }
  return AppendVertex(x, y, z);
}

HRESULT GvRubberband::TrackPoint(double x, double y, double z) {
  if (tracking && vertices.count > 0) {
    MoveVertex(vertices.count - 1, x, y, z);
    return S_OK;
  }
  // Tracking starts only with the floating vertex in place.
  const HRESULT hr = AppendVertex(x, y, z);
  if (SUCCEEDED(hr)) tracking = true;
  return hr;
}

HRESULT GvRubberband::Reset() {
  vertices.count = 0;
  tracking = false;
  return S_OK;
}

HRESULT GvRubberband::get_Vertices(GCVertices** container) {
  if (container == nullptr) return E_POINTER;
  *container = &vertices;
  return S_OK;
}
