// The display's drawing operations for geometries and text: the tile
// features they become while a vector source is current, the geometry
// drawing interface (by type code, draw parameter, drawing extent).
// Immediate drawing is the frame drawing's (render/DisplayDrawing.cpp).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "datasources/ComQuery.h"
#include "display/IScreenDisplayOverlaysCallback.h"
#include "display/SimpleSkyvane.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/opengl/Wgl.h"
#include "platform/orbicon/DataSource.h"
#include "render/DrapeGeometry.h"

namespace {

template <class I>
struct Held {
  I* p = nullptr;
  Held() = default;
  explicit Held(I* q) : p(q) {}
  ~Held() {
    if (p) p->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// A copy of a geometry whose curved segments were densified (tolerance 0.1
// for the copy), or the geometry itself; null with the failure.
HRESULT Densified(IGeometry* geometry, LONG type, void* buffer, IUnknown* environmentObject, IGeometry** out) {
  *out = nullptr;
  Held<ISegmentCollection> segments(QueryFrom<ISegmentCollection>(geometry));
  VARIANT_BOOL curved = VARIANT_FALSE;
  if (segments.p) segments.p->get_HasNonLinearSegments(&curved);
  if (!curved) {
    (*out = geometry)->AddRef();
    return S_OK;
  }
  Held<IVertexArray> vertices(QueryFrom<IVertexArray>(geometry));
  if (!vertices.p) return E_FAIL;
  // The display's own environment (its table object) holds the tolerance.
  velmar::ComPtr<IGeometryEnvironment> environment;
  SimpleSkyvane::SetInterfacePtr(environment, velmar::ComPtr<IUnknown>(environmentObject));
  double tolerance = 0;
  if (environment) {
    environment->get_DensifyTolerance(&tolerance);
    environment->put_DensifyTolerance(0.1);
  }
  HRESULT hr = S_OK;
  {
    // Parts whose start indices are out of order or beyond the points are
    // left empty: nothing outside the buffer is read.
    const drape::ShapeBuffer shape(vertices.p, buffer, 0x100000);
    hr = shape.result;
    if (environment) environment->put_DensifyTolerance(tolerance);
    if (SUCCEEDED(hr) && (shape.partCount <= 0 || shape.pointCount <= 0 || shape.data == nullptr)) hr = E_FAIL;
    if (SUCCEEDED(hr)) {
      std::vector<std::vector<WKSPointZ>> parts(static_cast<size_t>(shape.partCount));
      for (LONG k = 0; k < shape.partCount; ++k) {
        int64_t from = 0, to = 0;
        if (!shape.Part(k, &from, &to)) continue;
        for (int64_t i = from; i < to; ++i) parts[size_t(k)].push_back({shape.X(i), shape.Y(i), shape.Z(i)});
      }
      hr = nimbrel::om::CreateGeometry(type, parts, shape.HasZ(), nullptr, out);
    }
  }
  return hr;
}

}  // namespace

// The symbol index tile features carry: without the flag bit, which the
// feature tiles do not read yet (-1 stays: no symbol set).
int16_t SimpleSkyvane::TileFeatureSymbol() const {
  return currentSymbolIndex == -1 ? int16_t(-1) : int16_t(currentSymbolIndex & 0x7FFF);
}

HRESULT SimpleSkyvane::AddTileFeature(IGeometry* geometry, bool placementOfLayers) {
  ZyrVectorSource* source = vectorSource.load();
  if (source == nullptr) return S_FALSE;
  // The four per-feature values: from the current drawable symbol's slots 7
  // and 3 and its placement (or, for points, that of its first layer that
  // has one).
  float values[4] = {0, 0, 0, 1.0f};
  const size_t index = static_cast<uint16_t>(currentSymbolIndex) & 0x7FFF;
  IUnknown* drawable = nullptr;
  {
    std::lock_guard<std::mutex> lock(drawableSymbolsLock);
    if (index < drawableSymbols.size() && (drawable = drawableSymbols[index]) != nullptr) drawable->AddRef();
  }
  Held<IUnknown> heldDrawable(drawable);
  if (drawable != nullptr) {
    Held<IMarkerSymbol> marker(QueryFrom<IMarkerSymbol>(drawable));
    if (marker.p) {
      double angle = 0, size = 1.0;
      marker.p->get_Angle(&angle);
      marker.p->get_Size(&size);
      values[0] = static_cast<float>(angle);
      values[3] = static_cast<float>(size);
      Held<IMarker3DPlacement> placement(QueryFrom<IMarker3DPlacement>(drawable));
      if (!placement.p && placementOfLayers) {
        Held<ILayeredSymbol> layered(QueryFrom<ILayeredSymbol>(drawable));
        LONG count = 0;
        if (layered.p) layered.p->get_LayerCount(&count);
        for (LONG i = 0; i < count && !placement.p; ++i) {
          IUnknown* layer = nullptr;
          const HRESULT hr = layered.p->get_Layer(i, &layer);
          if (FAILED(hr)) return hr;
          placement.p = QueryFrom<IMarker3DPlacement>(layer);
          if (layer) layer->Release();
        }
      }
      if (placement.p) {
        double a = 0, b = 0, c = 0;
        placement.p->QueryRotationAngles(&a, &b, &c);
        values[1] = static_cast<float>(a);
        values[2] = static_cast<float>(b);
      }
    }
  }
  source->SetStyleValues(values[0], values[1], values[2], values[3]);
  source->AddFeature(geometry, TileFeatureSymbol(), drawParameter, &zTransform);
  return S_OK;
}

HRESULT SimpleSkyvane::SymbolIndexOf(IUnknown* symbol, int* index) {
  if (index == nullptr) return E_POINTER;
  const HRESULT hr = SetSymbol(symbol);
  if (FAILED(hr)) return hr;
  *index = static_cast<uint16_t>(currentSymbolIndex) & 0x7FFF;
  return S_OK;
}

// Each draw has one of four outcomes: handed to the vector containers while
// a draw scope is open (S_FALSE), swallowed by the geometry collector (S_OK),
// drawn at once (a texture table loaded and drawMode not 0), or a feature of
// the current vector source (drawMode 0).
HRESULT SimpleSkyvane::DrawPoint(IGeometry* geometry) {
  if (geometry == nullptr) return E_INVALIDARG;
  if (IsRecording()) {
    GeometryToVectorContainers(geometry);
    return S_FALSE;
  }
  if (IsCollectingGeometry(geometry)) return S_OK;
  if (drawMode != 0) return textureTableLoaded ? DrawPointAtOnce(geometry) : E_FAIL;
  return AddTileFeature(geometry, true);
}

HRESULT SimpleSkyvane::DrawMultipoint(IGeometry* geometry) {
  if (geometry == nullptr) return E_INVALIDARG;
  if (IsCollectingGeometry(geometry)) return S_OK;
  if (drawMode != 0) return textureTableLoaded ? DrawMultipointAtOnce(geometry) : E_FAIL;
  return AddTileFeature(geometry, false);
}

HRESULT SimpleSkyvane::DrawPolyline(IGeometry* geometry) {
  if (geometry == nullptr) return E_INVALIDARG;
  if (IsCollectingGeometry(geometry)) return S_OK;
  if (drawMode != 0 && !textureTableLoaded) return E_FAIL;
  IGeometry* line = nullptr;
  HRESULT hr = Densified(geometry, 3, VertexBuffer(), tableObject.GetInterfacePtr(), &line);
  if (FAILED(hr)) return hr;
  Held<IGeometry> heldLine(line);
  if (IsRecording()) {
    GeometryToVectorContainers(geometry);
    return S_FALSE;
  }
  if (drawMode != 0) return DrawPolylineAtOnce(line);
  if (vectorSource.load() == nullptr) return S_FALSE;
  vectorSource.load()->AddFeature(line, TileFeatureSymbol(), drawParameter, &zTransform);
  return S_OK;
}

HRESULT SimpleSkyvane::DrawPolygon(IGeometry* geometry) {
  if (geometry == nullptr) return E_INVALIDARG;
  if (IsRecording()) {
    GeometryToVectorContainers(geometry);
    return S_FALSE;
  }
  if (IsCollectingGeometry(geometry)) return S_OK;
  if (drawMode != 0 && !textureTableLoaded) return E_FAIL;
  IGeometry* polygon = nullptr;
  const HRESULT hr = Densified(geometry, 4, VertexBuffer(), tableObject.GetInterfacePtr(), &polygon);
  if (FAILED(hr)) return hr;
  Held<IGeometry> heldPolygon(polygon);
  if (textureTableLoaded) return DrawPolygonAtOnce(polygon);
  if (vectorSource.load() == nullptr) return S_FALSE;
  vectorSource.load()->AddFeature(polygon, TileFeatureSymbol(), drawParameter, &zTransform);
  return S_OK;
}

HRESULT SimpleSkyvane::DrawText(IGeometry* geometry, BSTR text) {
  if (textureTableLoaded) return DrawTextAtOnce(text);
  if (drawMode != 0) return E_FAIL;
  ZyrVectorSource* source = vectorSource.load();
  if (source == nullptr) return S_FALSE;
  if (geometry == nullptr) return E_INVALIDARG;
  Held<IGlobeScene> scene(QueryFrom<IGlobeScene>(globe));
  if (!scene.p) return E_FAIL;
  ISpatialReference* reference = nullptr;
  scene.p->get_SpatialReference(&reference);
  Held<ISpatialReference> heldReference(reference);
  IEnvelope* envelope = nullptr;
  if (FAILED(geometry->get_Envelope(&envelope)) || envelope == nullptr) return E_FAIL;
  Held<IEnvelope> heldEnvelope(envelope);
  if (reference != nullptr) envelope->Project(reference);
  VARIANT_BOOL empty = VARIANT_FALSE;
  envelope->get_IsEmpty(&empty);
  if (empty) return S_OK;
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0, zmin = 0, zmax = 0;
  envelope->QueryCoords(&xmin, &ymin, &xmax, &ymax);
  if (source->UsesFeatureZ()) {
    envelope->get_ZMin(&zmin);
    envelope->get_ZMax(&zmax);
  }
  zmin = ::TransformZ(zmin, &zTransform);
  zmax = ::TransformZ(zmax, &zTransform);
  double lon = (xmin + xmax) / 2, lat = (ymin + ymax) / 2;
  if (std::isfinite(lon)) {
    while (lon > 180) lon -= 360;
    while (lon < -180) lon += 360;
  }
  if (lat >= 90) lat = 89.9999999999;
  else if (lat <= -90) lat = -89.9999999999;
  double* anchor = source->GetVertexBuffer();
  anchor[0] = lat, anchor[1] = lon, anchor[2] = (zmin + zmax) / 2;
  // The text: up to 1,023 characters whole, a longer one cut to 1,022.
  char16_t* label = source->GetLabelBlock0();
  const UINT length = text ? SysStringLen(text) : 0;
  const UINT kept = length <= 1023 ? length : 1022;
  if (kept > 0) std::memcpy(label, text, kept * sizeof(char16_t));
  label[kept] = 0;
  source->GetManager()->ProcessFeaturesAdd(1, anchor, nullptr, source->GetLabelBlocks(), TileFeatureSymbol(),
                                           drawParameter, 0, 0, 0, 1.0f);
  return S_OK;
}

HRESULT SimpleSkyvane::Draw(IGeometry* geometry) {
  if (geometry == nullptr) return E_INVALIDARG;
  if (IsCollectingGeometry(geometry)) return S_OK;
  LONG type = 0;
  const HRESULT hr = geometry->get_GeometryType(&type);
  if (FAILED(hr)) return hr;
  switch (type) {
    case 1: return DrawPoint(geometry);
    case 2: return DrawMultipoint(geometry);
    case 3: return DrawPolyline(geometry);
    case 4: return DrawPolygon(geometry);
    case 5: return E_NOTIMPL;
    case 9: return DrawMultiPatch(geometry);
    default: return E_FAIL;
  }
}

HRESULT SimpleSkyvane::get_DrawExtent(IEnvelope** extent) {
  if (extent == nullptr) return E_POINTER;
  *extent = nullptr;
  Held<IGlobeScene> scene(QueryFrom<IGlobeScene>(globe));
  if (!scene.p) return E_FAIL;
  // While a tree is recorded (or containers collect) everything is worth
  // drawing: the whole globe, in the cook's reference when that is projected.
  MLT::MLT_Handler* h = Handler();
  const bool handlerRecords = h != nullptr && h->IsRecording();
  if (handlerRecords || IsRecording()) {
    // The box is in degrees: without a reference of its own the display
    // gives it the geographic one, so that it can be projected.
    Held<ISpatialReference> own(QueryFrom<ISpatialReference>(spatialReference));
    if (own.p == nullptr) OutputSpatialReference(4326, String(), -1, &own.p);
    const HRESULT hr = nimbrel::om::CreateEnvelope(-180, -90, 180, 90, own.p, extent);
    if (FAILED(hr) || *extent == nullptr) return FAILED(hr) ? hr : E_FAIL;
    const LONG code = handlerRecords ? h->outputCoordinateSystem : wkid;
    if (code != 4326 && code != 4490 && code != 42047) {
      ISpatialReference* output = nullptr;
      OutputSpatialReference(code, handlerRecords ? h->GetOutputWKT() : String(), verticalWkid, &output);
      if (output != nullptr) {
        (*extent)->Project(output);
        output->Release();
      }
    }
    return S_OK;
  }
  return SUCCEEDED(scene.p->get_Extent(extent)) && *extent ? S_OK : E_FAIL;
}

HRESULT SimpleSkyvane::get_DrawParameter(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  value->vt = VT_I4;
  value->lVal = drawParameter;
  return S_OK;
}

HRESULT SimpleSkyvane::put_DrawParameter(VARIANT value) {
  if (value.vt != VT_I4) return E_INVALIDARG;
  drawParameter = value.lVal;
  return S_OK;
}

// The value the scene's device object reports through its device source.
HRESULT SimpleSkyvane::get_DeviceValue(LONG* value) {
  if (value == nullptr) return E_INVALIDARG;
  *value = 0;
  Held<IGlobeScene> scene(QueryFrom<IGlobeScene>(globe));
  if (!scene.p) return E_FAIL;
  Held<ISceneDeviceObject> object;
  if (FAILED(scene.p->get_DeviceObject(&object.p)) || object.p == nullptr) return E_FAIL;
  Held<IDeviceValueSource> source;
  if (FAILED(object.p->get_DeviceSource(&source.p)) || source.p == nullptr) return E_FAIL;
  LONG answer = 0;
  if (source.p->get_DeviceValue(&answer) != S_OK) return E_FAIL;
  *value = answer;
  return S_OK;
}

// The host's overlays are drawn again, all of them, into the given device
// context or, without one, the screen's for the length of the call.
HRESULT SimpleSkyvane::InvalidateRect(LONG deviceContext, LONG, RECT*) {
  HDC screen = nullptr;
  if (deviceContext == 0) {
    screen = GetDC(nullptr);
    deviceContext = static_cast<LONG>(reinterpret_cast<intptr_t>(screen));
  }
  if (overlayCallback != nullptr) {
    Held<IScreenDisplayOverlaysCallback> callback(QueryFrom<IScreenDisplayOverlaysCallback>(overlayCallback));
    if (callback.p) callback.p->DrawOverlay(-1, deviceContext);
  }
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return S_OK;
}
