#include "overlays/GvRubberbandOutline.h"

GvRubberbandOutline::GvRubberbandOutline(IUnknown* outer) : GvRubberband(outer) {}

GvRubberbandOutline::~GvRubberbandOutline() = default;

const WCHAR* GvRubberbandOutline::GetClassName() { return u"GvRubberbandOutline"; }

HRESULT GvRubberbandOutline::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GvRubberbandOutline;
  return S_OK;
}

HRESULT GvRubberbandOutline::AddPoint(double x, double y, double z) {
  if (vertices.count == 0) {
    // The first point and its closing copy.
    const HRESULT hr = AppendVertex(x, y, z);
    return FAILED(hr) ? hr : AppendVertex(x, y, z);
  }
  if (vertices.count == 1) {
    // The closing copy could not be made before: make it now.
    const WKSPointZ first = vertices.vertices[0].globe;
    return AppendVertex(first.X, first.Y, first.Z);
  }
  if (tracking) {
    tracking = false;
    MoveVertex(vertices.count - 2, x, y, z);
    return S_OK;
  }
  const WKSPointZ first = vertices.vertices[0].globe;
  const HRESULT hr = AppendVertex(first.X, first.Y, first.Z);
  if (FAILED(hr)) return hr;
  MoveVertex(vertices.count - 2, x, y, z);
  return S_OK;
}

HRESULT GvRubberbandOutline::TrackPoint(double x, double y, double z) {
  if (vertices.count == 0) return S_FALSE;
  if (vertices.count == 1) return AddPoint(x, y, z);
  if (tracking) {
    MoveVertex(vertices.count - 2, x, y, z);
    return S_OK;
  }
  const WKSPointZ first = vertices.vertices[0].globe;
  const HRESULT hr = AppendVertex(first.X, first.Y, first.Z);
  if (FAILED(hr)) return hr;
  tracking = true;
  MoveVertex(vertices.count - 2, x, y, z);
  return S_OK;
}
