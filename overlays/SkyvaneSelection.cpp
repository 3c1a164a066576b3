// The display's selection inside a screen rectangle: the features of the
// globe's feature layers that lie under the rectangle (found through a
// polygon made from surface samples of the rectangle, in a projection
// matched to the view and cut at the 180-degree meridian), and the display's
// own items drawn inside it, with the other drawers' records as hit nodes.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "overlays/SelectionRecords.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/PickObjects.h"
#include "platform/objectmodel/SelectionShape.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/ConversionErrors.h"
#include "render/VectorContainers.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

constexpr LONG kCreateContext = 0x17;
constexpr HRESULT kObjectIdTooLarge = static_cast<HRESULT>(0x80040959);
// Corners closer than this on the unit globe need no finer sampling.
constexpr double kAcceptedChordSquared = 0.2 * 0.2;
constexpr LONG kSmallestQuarter = 4;
// From this observer height (km) the view is matched by a perspective.
constexpr double kPerspectiveFromKm = 10.0;

template <class I>
Ref<I> Create(REFCLSID clsid) {
  Ref<I> out;
  PlinCreateInstance(clsid, nullptr, kCreateContext, I::kIID, out.put_void());
  return out;
}

// The layer a display record's data set shows (not counted), or null.
IUnknown* LayerShownBy(gmxiDataSet* record) {
  vozDataSet* engineSet = record != nullptr ? record->GetDataSet() : nullptr;
  const auto* info = engineSet != nullptr ? static_cast<const LayerInfo*>(engineSet->GetInternalGlobeLayer()) : nullptr;
  return info != nullptr ? info->layer : nullptr;
}

double SquaredDistance(const WKSPointZ& a, const WKSPointZ& b) {
  const double dx = a.X - b.X, dy = a.Y - b.Y, dz = a.Z - b.Z;
  return dx * dx + dy * dy + dz * dz;
}

}  // namespace

int64_t Skyvane::SelectionClockNow() const {
  if (selectionClock != nullptr) return selectionClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- sampling

HRESULT Skyvane::SampleScreenRectangle(ISceneViewer* viewer, IUnknown* conversion, int64_t startClock, LONG xMin,
                                       LONG yMin, LONG xMax, LONG yMax, ScreenSampleMap* samples) {
  Ref<ICameraPick> pick = QueryAs<ICameraPick>(conversion);
  if (!pick) return E_FAIL;
  const LONG corners[4][2] = {{xMin, yMin}, {xMin, yMax}, {xMax, yMax}, {xMax, yMin}};
  WKSPointZ points[4];
  bool allOnSurface = true;
  for (int i = 0; i < 4 && allOnSurface; ++i) {
    const HRESULT hr = pick->GetSurfacePoint(static_cast<ISkyvane3*>(this), viewer, corners[i][0], corners[i][1],
                                             VARIANT_TRUE, &points[i].X, &points[i].Y, &points[i].Z);
    if (FAILED(hr)) return hr;
    if (hr != S_OK) allOnSurface = false;
  }
  if (allOnSurface) {
    bool close = true;
    for (int i = 0; i < 4; ++i)
      if (SquaredDistance(points[i], points[(i + 3) % 4]) > kAcceptedChordSquared) close = false;
    if (close) {
      for (int i = 0; i < 4; ++i) samples->emplace(ScreenSampleKey(corners[i][0], corners[i][1]), points[i]);
      return S_OK;
    }
  }
  if (SelectionClockNow() - startClock > kSamplingBudgetMs) return S_OK;
  // Midpoints in 64 bits: corners near the 32-bit limits do not overflow.
  const LONG xMid = static_cast<LONG>((int64_t(xMin) + xMax) / 2);
  const LONG yMid = static_cast<LONG>((int64_t(yMin) + yMax) / 2);
  const auto wide = [](LONG a, LONG b) { return int64_t(b) - a >= kSmallestQuarter; };
  HRESULT hr = S_OK;
  if (wide(xMin, xMid)) {
    if (wide(yMin, yMid) &&
        FAILED(hr = SampleScreenRectangle(viewer, conversion, startClock, xMin, yMin, xMid, yMid, samples)))
      return hr;
    if (wide(yMid, yMax) &&
        FAILED(hr = SampleScreenRectangle(viewer, conversion, startClock, xMin, yMid, xMid, yMax, samples)))
      return hr;
  }
  if (!wide(xMid, xMax)) return S_OK;
  if (wide(yMid, yMax) &&
      FAILED(hr = SampleScreenRectangle(viewer, conversion, startClock, xMid, yMid, xMax, yMax, samples)))
    return hr;
  if (!wide(yMin, yMid)) return S_OK;
  return SampleScreenRectangle(viewer, conversion, startClock, xMid, yMin, xMax, yMid, samples);
}

// ---------------------------------------------------------------- the shape

HRESULT Skyvane::ViewMatchedSystem(double latitude, double longitude, double altitudeKm, IUnknown* gcs,
                                   IUnknown** system) {
  *system = nullptr;
  Ref<ISpatialReference> geographic = QueryAs<ISpatialReference>(gcs);
  if (!geographic || !QueryAs<IGeographicCoordinateSystem>(gcs)) return E_FAIL;
  const bool perspective = altitudeKm >= kPerspectiveFromKm;
  Ref<ISpatialReference> made;
  const HRESULT hr = nimbrel::om::CreateViewProjection(
      perspective ? nimbrel::om::ViewProjection::kPerspective : nimbrel::om::ViewProjection::kAzimuthal, latitude,
      longitude, altitudeKm * 1000.0, geographic.get(), made.put());
  if (FAILED(hr)) return hr;
  if (!made) return E_OUTOFMEMORY;
  // The display keeps one system of each kind, matched to the last view.
  (perspective ? perspectiveSystem : azimuthalSystem) = static_cast<IUnknown*>(made.get());
  made.get()->AddRef();
  *system = made.get();
  return S_OK;
}

HRESULT Skyvane::BuildSelectionShape(ISceneViewer* viewer, IUnknown* conversion, const ScreenSampleMap& samples,
                                     IUnknown** collection) {
  *collection = nullptr;
  if (samples.empty()) return S_FALSE;
  std::vector<WKSPoint> pixels;
  pixels.reserve(samples.size());
  for (const auto& [key, point] : samples)
    pixels.push_back({double(static_cast<int32_t>(uint64_t(key) >> 32)), double(static_cast<int32_t>(key))});
  const std::vector<WKSPoint> hull = nimbrel::om::ConvexHullRing(pixels);
  if (hull.empty()) return S_FALSE;

  Ref<IGlobeScene> scene = QueryAs<IGlobeScene>(globe);
  Ref<ISpatialReference> gcs;
  if (!scene || FAILED(scene->get_SpatialReference(gcs.put())) || !gcs) return E_FAIL;
  Ref<ICamera> camera;
  viewer->get_Camera(camera.put());
  Ref<IGlobeCamera> globeCamera = QueryAs<IGlobeCamera>(camera.get());
  Ref<ICameraPick> pick = QueryAs<ICameraPick>(conversion);
  if (!globeCamera || !pick) return E_FAIL;
  double latitude = 0, longitude = 0, altitudeKm = 0;
  HRESULT hr = globeCamera->GetObserverLatLonAlt(&latitude, &longitude, &altitudeKm);
  if (FAILED(hr)) return hr;
  IUnknown* systemObject = nullptr;
  if (FAILED(hr = ViewMatchedSystem(latitude, longitude, altitudeKm, gcs.get(), &systemObject))) return hr;
  Ref<ISpatialReference> projected(QueryAs<ISpatialReference>(systemObject));
  systemObject->Release();

  // The hull rebuilt on the surface: every vertex at its pixel's sample,
  // in the projected system.
  std::vector<WKSPoint> ring;
  for (const WKSPoint& vertex : hull) {
    const auto found = samples.find(ScreenSampleKey(static_cast<LONG>(std::lround(vertex.X)),
                                                    static_cast<LONG>(std::lround(vertex.Y))));
    if (found == samples.end()) continue;  // not sampled: cannot be placed
    double lon = 0, lat = 0, heightKm = 0;
    if (FAILED(pick->GlobeToGeographic(found->second.X, found->second.Y, found->second.Z, &lon, &lat, &heightKm)))
      continue;
    double x = lon, y = lat;
    if (!nimbrel::om::ProjectPoints(gcs.get(), projected.get(), 1, &x, &y, nullptr) || !std::isfinite(x) ||
        !std::isfinite(y))
      continue;
    ring.push_back({x, y});
  }
  Ref<IGeometry> pieces;
  hr = nimbrel::om::GeographicSelectionPieces(ring, projected.get(), gcs.get(), pieces.put());
  if (FAILED(hr)) return hr;
  *collection = pieces.detach();
  return hr;
}

// ---------------------------------------------------------------- phases

HRESULT Skyvane::SelectionShapePhase(ISceneViewer* viewer, LONG x0, LONG y0, LONG x1, LONG y1, IUnknown* items) {
  // 1. The layers to search: draped feature kinds.
  Ref<IGlobeLayers> globeLayers = QueryAs<IGlobeLayers>(globe);
  Ref<IEnumLayer> all;
  if (globeLayers) globeLayers->get_Layers(nullptr, VARIANT_TRUE, all.put());
  std::vector<Ref<ILayer>> layers;
  if (all) {
    all->Reset();
    for (ILayer* layer = nullptr; all->Next(&layer) == S_OK && layer != nullptr; layer = nullptr) {
      Ref<ILayer> held(layer, false);
      // A layer without globe properties is not searched, and the layers
      // after it still are.
      Ref<ILayerGlobeProperties> properties(LayerGlobeProperties(layer), false);
      if (!properties) continue;
      LONG kind = -1;
      VARIANT_BOOL draped = VARIANT_FALSE;
      properties->get_DataType(&kind);
      properties->get_Draped(&draped);
      if ((kind == 2 || kind == 5) && draped) layers.push_back(held);
    }
  }
  if (layers.empty()) return S_OK;

  Ref<ICamera> camera;
  viewer->get_Camera(camera.put());
  Ref<ICameraPick> conversion = QueryAs<ICameraPick>(camera.get());
  if (!conversion) return E_FAIL;
  if (x1 == x0 || y1 == y0) return S_OK;

  ScreenSampleMap samples;
  HRESULT hr = SampleScreenRectangle(viewer, conversion.get(), SelectionClockNow(), std::min(x0, x1),
                                     std::min(y0, y1), std::max(x0, x1), std::max(y0, y1), &samples);
  if (FAILED(hr)) return hr;
  IUnknown* shapeObject = nullptr;
  hr = BuildSelectionShape(viewer, conversion.get(), samples, &shapeObject);
  Ref<IGeometryCollection> shape(QueryAs<IGeometryCollection>(shapeObject));
  if (shapeObject) shapeObject->Release();
  if (hr != S_OK) return hr;

  Ref<ISpatialFilter> filter = Create<ISpatialFilter>(CLSID_SpatialFilterClassic);
  if (!filter) return E_OUTOFMEMORY;
  filter->put_SpatialRelation(1);
  Ref<IArray> list = QueryAs<IArray>(items);
  LONG pieceCount = 0;
  shape->get_GeometryCount(&pieceCount);
  for (const Ref<ILayer>& layer : layers) {
    Ref<IFeatureLayer> featureLayer = QueryAs<IFeatureLayer>(layer.get());
    Ref<ILayerSymbolRenderer> search = QueryAs<ILayerSymbolRenderer>(layer.get());
    Ref<IFeatureClass> featureClass;
    if (featureLayer) featureLayer->get_FeatureClass(featureClass.put());
    if (!featureClass || !search) continue;
    BSTR shapeField = nullptr, idField = nullptr;
    featureClass->get_ShapeFieldName(&shapeField);
    featureClass->get_OIDFieldName(&idField);
    filter->put_GeometryField(shapeField);
    filter->put_SubFields(idField);
    SysFreeString(shapeField);
    SysFreeString(idField);
    for (LONG i = 0; i < pieceCount; ++i) {
      Ref<IGeometry> piece;
      shape->get_Geometry(i, piece.put());
      filter->putref_Geometry(piece.get());
      Ref<IFeatureCursor> cursor;
      if (FAILED(hr = search->SearchFeatures(filter.get(), VARIANT_TRUE, cursor.put()))) return hr;
      for (IFeature* feature = nullptr; cursor && cursor->NextFeatureAgain(&feature) == S_OK && feature != nullptr;
           feature = nullptr) {
        Ref<IFeature> held(feature, false);
        LONGLONG id = 0;
        if (FAILED(hr = feature->get_OID(&id))) return hr;
        if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
          LogOIDConversionError(id);
          return kObjectIdTooLarge;
        }
        Ref<IHitRecord> item = Create<IHitRecord>(CLSID_HitRecord);
        Ref<IHitRecordId> itemId = QueryAs<IHitRecordId>(item.get());
        if (!item || !itemId) return E_OUTOFMEMORY;
        item->putref_Owner(layer.get());
        itemId->put_ObjectId(static_cast<LONG>(id));
        list->Add(item.get());
      }
    }
  }
  return S_OK;
}

bool Skyvane::RedirectVectorContainerPick(gmxiDataSet*, int32_t id, gmxiDataSet** record, int32_t* featureId) {
  bool found = false;
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& list) {
    if (found || list == nullptr || list->primary == nullptr) return;
    const int64_t offset = int64_t(id) - list->idBase;
    if (offset < 0 || offset >= list->primary->PartCount()) return;
    const GCPart* part = list->primary->Part(static_cast<int>(offset));
    if (part == nullptr) return;
    *record = FindOwnDataSetRecord(static_cast<uint32_t>(part->pickOwner & 0xFFFFFFFFu),
                                   static_cast<uint32_t>(part->pickOwner >> 32));
    *featureId = part->featureId;
    found = *record != nullptr;
  });
  return found;
}

HRESULT Skyvane::SelectionPickPhase(ISceneViewer* viewer, LONG x0, LONG y0, LONG x1, LONG y1, IUnknown* items) {
  std::lock_guard<std::mutex> buffer(SelectionBufferMutex());
  if (!BindSelectionBuffer()) return E_OUTOFMEMORY;
  LONG count = 0;
  multiLODHitInPick = 0;
  const HRESULT hr = RenderPickPass(viewer, double(int64_t(x0) + x1) * 0.5, double(int64_t(y0) + y1) * 0.5,
                                    std::fabs(double(int64_t(x1) - x0)), std::fabs(double(int64_t(y1) - y0)), &count);
  multiLODHitInPick = 0;
  if (hr != S_OK) return hr;
  const PickPhaseRecords records = WalkPickPhaseRecords(
      PickBuffer(), PickBufferSize(), count,
      [this](uint32_t low, uint32_t high) { return FindOwnDataSetRecord(low, high); },
      [this](gmxiDataSet* container, int32_t id, gmxiDataSet** record, int32_t* featureId) {
        return RedirectVectorContainerPick(container, id, record, featureId);
      });
  Ref<IArray> list = QueryAs<IArray>(items);
  const double n = frame.narrow[4], f = frame.narrow[5];
  const double m = frame.matrixScale != 0 ? frame.matrixScale : 1.0;
  for (const PickedItem& picked : records.items) {
    IUnknown* layer = LayerShownBy(picked.dataSet);
    if (isSelecting) {
      Ref<IFeatureLayer> featureLayer = QueryAs<IFeatureLayer>(layer);
      VARIANT_BOOL selectable = VARIANT_FALSE;
      if (!featureLayer || FAILED(featureLayer->get_Selectable(&selectable)) || !selectable) continue;
    }
    Ref<IHitRecord> item = Create<IHitRecord>(CLSID_HitRecord);
    Ref<IHitRecordId> itemId = QueryAs<IHitRecordId>(item.get());
    if (!item || !itemId) return E_OUTOFMEMORY;
    item->putref_Owner(layer);
    itemId->put_ObjectId(picked.id);
    item->put_Distance(n * f / (f - (f - n) * picked.zmin) / m);
    item->put_Depths(picked.zmin, picked.zmax);
    list->Add(item.get());
  }
  for (const PickClassRecord& record : records.nodes) {
    Ref<IPickClassHitNode> node = Create<IPickClassHitNode>(CLSID_PickClassHitNode);
    if (!node) return E_OUTOFMEMORY;
    node->put_MinDepth(record.zmin);
    node->put_MaxDepth(record.zmax);
    node->put_PickClass(record.pickClass);
    for (int32_t name : record.names) node->AddName(name);
    hitNodes.Add(node.detach());
  }
  return S_OK;
}

HRESULT Skyvane::SelectByScreenShape(ISceneViewer* viewer, LONG x0, LONG y0, LONG x1, LONG y1, LONG, LONG,
                                     IUnknown** result) {
  if (viewer == nullptr || result == nullptr) return E_POINTER;
  *result = nullptr;
  viewer->MakeContextCurrent();
  ClearHitNodes();
  Ref<IHitSet> hitSet = Create<IHitSet>(CLSID_HitSet);
  Ref<IArray> items = Create<IArray>(CLSID_Array);
  if (!hitSet || !items) return E_OUTOFMEMORY;
  hitSet->putref_HitList(items.get());

  if (globe != nullptr) {
    const HRESULT shape = SelectionShapePhase(viewer, x0, y0, x1, y1, items.get());
    if (FAILED(shape)) return shape;
  }
  const HRESULT picked = SelectionPickPhase(viewer, x0, y0, x1, y1, items.get());
  if (FAILED(picked)) return picked;

  LONG count = 0;
  items->get_Count(&count);
  if (count == 0) return S_FALSE;
  *result = hitSet.detach();
  return S_OK;
}
