// Geometries the host's renderers draw through the display's drawing
// interfaces while the display draws at once (a texture table loaded): points
// and multipoints as smoothed GL points, polylines as line strips or draped
// great-circle segments, polygons as filled rings or draped volumes, all at
// their globe positions (longitude and latitude in degrees, heights in metres).
#include <algorithm>
#include <cmath>

#include "display/SimpleSkyvane.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/com/ClassRegistry.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/Wgl.h"
#include "platform/orbicon/EngineTypes.h"
#include "platform/orbicon/Fonts.h"
#include "render/cachetree/GCacheTree.h"
#include "render/DrapeGeometry.h"
#include "render/OriginRelative.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

constexpr uint32_t kVertexBufferBytes = 0x100000;

// Every usable part of a shape buffer as one primitive of the mode at the
// vertices' globe positions (a part out of order or beyond the points is
// not drawn).
void DrawParts(const SimpleSkyvane& display, const drape::ShapeBuffer& shape, GLenum mode) {
  for (LONG k = 0; k < shape.partCount; ++k) {
    int64_t start = 0, end = 0;
    if (!shape.Part(k, &start, &end) || start == end) continue;
    glBegin(mode);
    for (int64_t i = start; i < end; ++i) {
      double p[3];
      display.GlobeVertex(shape.X(i), shape.Y(i), shape.Z(i), p);
      glVertex3d(p[0], p[1], p[2]);
    }
    glEnd();
  }
}

}  // namespace

void SimpleSkyvane::GlobeVertex(double longitude, double latitude, double height, double out[3]) const {
  GlobePosition(longitude, latitude, std::isnan(height) ? 0.0 : height, out);
  if (DrawOverlayMatrixFlag() != 0) {
    for (int i = 0; i < 3; ++i) out[i] -= frame.coordinateOrigin[i];
  }
}

HRESULT SimpleSkyvane::DrawPointAtOnce(IGeometry* geometry) {
  const Ref<IPoint> point = QueryAs<IPoint>(geometry);
  if (!point) return E_INVALIDARG;
  return DrawLonLatPoint(point.get());
}

HRESULT SimpleSkyvane::DrawMultipointAtOnce(IGeometry* geometry) {
  const Ref<IPointCollection> points = QueryAs<IPointCollection>(geometry);
  if (!points) return E_INVALIDARG;
  LONG count = 0;
  points->get_PointCount(&count);
  for (LONG i = 0; i < count; ++i) {
    IPoint* point = nullptr;
    if (FAILED(points->get_Point(i, &point)) || point == nullptr) return E_INVALIDARG;
    double x = 0, y = 0, z = 0;
    point->QueryCoords(&x, &y);
    point->get_Z(&z);
    point->Release();
    double p[3];
    GlobeVertex(x, y, z, p);
    glEnable(GL_POINT_SMOOTH);
    glHint(GL_POINT_SMOOTH_HINT, GL_NICEST);
    glBegin(GL_POINTS);
    glVertex3d(p[0], p[1], p[2]);
    glEnd();
  }
  return S_OK;
}

uint8_t* SimpleSkyvane::VertexBuffer() {
  // The buffer densifying fills too: made on first use, kept with the display.
  if (geometryExportBuffer.empty()) geometryExportBuffer.resize(kVertexBufferBytes);
  return geometryExportBuffer.data();
}

HRESULT SimpleSkyvane::DrawPolylineAtOnce(IGeometry* line) {
  const Ref<IPolyline> polyline = QueryAs<IPolyline>(line);
  const Ref<IVertexArray> view = QueryAs<IVertexArray>(line);
  if (!polyline || !view) return E_INVALIDARG;
  const drape::ShapeBuffer shape(view.get(), VertexBuffer(), kVertexBufferBytes);
  if (!shape.Usable()) return shape.result;
  if (shape.pointCount == 1) return S_FALSE;
  // Draped: the line's segments as great-circle volumes in the stencil buffer.
  if ((drawFlags & 0x80) != 0) return DrawDrapedPolyline(line, VARIANT_FALSE, VARIANT_TRUE);
  DrawParts(*this, shape, GL_LINE_STRIP);
  return S_OK;
}

HRESULT SimpleSkyvane::DrawPolygonAtOnce(IGeometry* polygon) {
  if (!QueryAs<IPolygon>(polygon)) return E_INVALIDARG;
  if ((drawFlags & 0x80) != 0) return DrawDrapedPolygon(polygon);
  const Ref<IVertexArray> view = QueryAs<IVertexArray>(polygon);
  if (!view) return E_INVALIDARG;
  const drape::ShapeBuffer shape(view.get(), VertexBuffer(), kVertexBufferBytes);
  if (!shape.Usable()) return shape.result;
  DrawParts(*this, shape, GL_POLYGON);
  return S_OK;
}

void SimpleSkyvane::DrawTreeAtOnce(GCacheTree* tree) {
  if (tree == nullptr) return;
  vozDrawCachePars pars{};
  pars.display = this;
  pars.normalPass = (drawFlags & 0x2) ? 0 : 1;  // the selection colour replaces the tree's colours
  pars.opacity = 255;
  pars.opaquePass = pars.transparentPass = 1;
  for (double& c : pars.color) c = 1.0;
  tree->Draw(&pars);
}

HRESULT SimpleSkyvane::DrawTextAtOnce(BSTR text) {
  GCacheTree* tree = drawTree;
  if (tree == nullptr) return E_FAIL;
  DrawTreeAtOnce(tree);
  GCacheFontRecord* font = tree->fontRecord;
  if (font == nullptr) return E_FAIL;
  const UINT length = text ? SysStringLen(text) : 0;
  if (length == 0) return S_FALSE;
  // The character pages (character >> 8) the font must cover.
  int low = 65000, high = -1;
  for (UINT i = 0; i < length; ++i) {
    if (text[i] == u' ') continue;
    const int page = int(uint16_t(text[i]) >> 8);
    if (page < low) low = page;
    if (page > high) high = page;
  }
  if (fontManager == nullptr) return S_OK;
  fontManager->SetFont(wglGetCurrentDC(), low, high, font->name.c_str(), font->size, int(font->style),
                       font->recorded != 0);
  font->recorded = 0;
  vozBitmapFont* bitmapFont = fontManager->CurrentFont();
  if (bitmapFont == nullptr) return S_OK;
  // The label's screen cell: its rectangle at the current origin in window
  // coordinates.
  double rect[4] = {0, 0, 0, 0};
  bitmapFont->GetStringRect(text, rect);
  double model[16], projection[16];
  GLint viewport[4];
  glGetDoublev(GL_MODELVIEW_MATRIX, model);
  glGetDoublev(GL_PROJECTION_MATRIX, projection);
  glGetIntegerv(GL_VIEWPORT, viewport);
  double w[2][3] = {{0, 0, 0}, {0, 0, 0}};
  for (int k = 0; k < 2; ++k)
    gluProject(rect[2 * k] + model[12], rect[2 * k + 1] + model[13], model[14], model, projection, viewport, &w[k][0],
               &w[k][1], &w[k][2]);
  if (!std::isfinite(w[0][0]) || !std::isfinite(w[0][1]) || !std::isfinite(w[1][0]) || !std::isfinite(w[1][1]))
    return S_OK;
  auto pixel = [](double v) { return LONG(std::clamp(v, -1e9, 1e9)); };
  RECT cell{pixel(w[0][0]), pixel(std::min(w[0][1], w[1][1])), pixel(w[1][0]), pixel(std::max(w[0][1], w[1][1]))};
  if (bitmapFont->AddRectangleToGrid(cell)) bitmapFont->PrintString(text, 0.0);
  return S_OK;
}

HRESULT SimpleSkyvane::OutputSpatialReference(LONG code, const String& text, LONG verticalCode,
                                              ISpatialReference** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  Ref<ISpatialReferenceFactory3> factory;
  HRESULT hr = PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_ALL,
                                  ISpatialReferenceFactory3::kIID, factory.put_void());
  if (FAILED(hr) || !factory) return FAILED(hr) ? hr : E_FAIL;
  if (!text.IsEmpty()) {
    BSTR wkt = SysAllocString(text.c_str());
    hr = factory->CreateESRISpatialReference(wkt, out, nullptr);
    SysFreeString(wkt);
    return hr;
  }
  hr = factory->CreateSpatialReference(code, out);
  if (FAILED(hr) || *out == nullptr) return FAILED(hr) ? hr : E_FAIL;
  const Ref<IPCSVertical> withVertical = QueryAs<IPCSVertical>(*out);
  IVerticalCoordinateSystem* vertical = nullptr;
  if (withVertical && verticalCode >= 0 &&
      SUCCEEDED(factory->CreateVerticalCoordinateSystem(verticalCode, &vertical)) && vertical != nullptr) {
    withVertical->putref_VerticalCoordinateSystem(vertical);
    vertical->Release();
  }
  return S_OK;
}

// ---- the display interfaces' slots around the drawing ----

HRESULT SimpleSkyvane::get_Transform(IUnknown** transform) {
  if (transform == nullptr) return E_POINTER;
  *transform = displayTransformation.GetInterfacePtr();
  if (*transform) (*transform)->AddRef();
  return S_OK;
}

// The object model's display transformation offers no spatial reference of
// its own, so the display's spatial reference stays as it was set.
HRESULT SimpleSkyvane::putref_Transform(IUnknown* transform) {
  if (transform == nullptr) return E_INVALIDARG;
  displayTransformation = transform;
  return S_OK;
}

HRESULT SimpleSkyvane::GetSiblingInterface(IUnknown** display) {
  if (display == nullptr) return E_POINTER;
  return QueryInterface(__uuidof(IScreenDisplay), reinterpret_cast<void**>(display));
}

HRESULT SimpleSkyvane::GetSiblingInterface2(IUnknown** display) { return GetSiblingInterface(display); }

HRESULT SimpleSkyvane::GetSiblingInterface3(LONG, IUnknown** display) { return GetSiblingInterface(display); }

HRESULT SimpleSkyvane::get_One(LONG* one) {
  if (one == nullptr) return E_POINTER;
  *one = 1;
  return S_OK;
}

HRESULT SimpleSkyvane::get_OverlaysEnabled(VARIANT_BOOL* enabled) {
  if (enabled) *enabled = VARIANT_TRUE;
  return S_OK;
}

HRESULT SimpleSkyvane::putref_OverlayCallback(IUnknown* callback) {
  overlayCallback = callback;
  return S_OK;
}
