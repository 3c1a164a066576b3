/*
 * Collects polygon and polyline geometries from feature files and draws them from a callback that
 * the display raises. Open fills two lists in the sink, Connect subscribes the sink to the
 * display's events, and Event10 then walks the lists. The sink is shared state: it owns the
 * geometries until it is destroyed, while the connection point and display pointer last only from
 * Connect to Disconnect.
 */
#include "host/RenderDrape.h"

#include <cstdio>
#include <filesystem>

#include "display/ISkyvane3.h"
#include "display/ISkyvanePriv.h"
#include "framework/SkyvaneEvents.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"

namespace nimbrel::host {
namespace {

// Null comes back for a null input or an unsupported interface; otherwise the caller owns a
// reference and must release it.
template <class I>
I* Query(IUnknown* p) {
  I* out = nullptr;
  if (p != nullptr) p->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out));
  return out;
}

}  // namespace

// The after-draw sink holding the geometries it drapes.
struct DrapedShapes::Sink final : ISkyvaneEvents {
  std::vector<IGeometry*> polygons, polylines;
  ISkyvanePriv* display = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;

  // Drops the references that Open moved into the lists.
  ~Sink() {
    for (IGeometry* g : polygons) g->Release();
    for (IGeometry* g : polylines) g->Release();
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ISkyvaneEvents) {
      *ppv = static_cast<ISkyvaneEvents*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The fixed counts never delete the sink: its unique_ptr alone decides its lifetime, so it must
  // be unsubscribed before it goes.
  ULONG AddRef() override { return 2; }  // lives in its DrapedShapes
  ULONG Release() override { return 1; }
  HRESULT OnActiveViewerChanged(ISceneViewer*) override { return S_OK; }
  HRESULT OnViewerAdded(ISceneViewer*) override { return S_OK; }
  HRESULT OnViewerRemoved(ISceneViewer*) override { return S_OK; }
  HRESULT OnNavigationStopped() override { return S_OK; }
  HRESULT OnLayerCachingStarted(BSTR) override { return S_OK; }
  HRESULT OnLayerCachingFinished() override { return S_OK; }
  HRESULT Event9(ISceneViewer*, VARIANT_BOOL*) override { return S_OK; }
  HRESULT Event10(ISceneViewer*) override {
    // Advise runs before the display pointer is set, so an event arriving in between draws
    // nothing.
    if (!display) return S_OK;
    display->SetGLColor(1, 0, 0, 1);
    for (IGeometry* g : polygons) display->DrawPolygonGeometry(g);
    display->SetGLColor(1, 1, 0, 1);
    display->SetGLLineWidth(2.0f);
    for (IGeometry* g : polylines) display->DrawPolylineGeometry(g, VARIANT_FALSE, VARIANT_TRUE);
    return S_OK;
  }
  HRESULT Event11(ILayer*) override { return S_OK; }
  HRESULT Event12(ILayer*) override { return S_OK; }
};

DrapedShapes::DrapedShapes() : sink_(std::make_unique<Sink>()) {}
// Disconnecting first ends the subscription while the sink still exists; the member is destroyed
// afterwards.
DrapedShapes::~DrapedShapes() { Disconnect(); }

// Repeated calls add to the same lists, while the printed counts cover the current file alone.
bool DrapedShapes::Open(const std::string& file) {
  std::error_code ec;
  const std::string path = std::filesystem::absolute(file, ec).lexically_normal().string();
  ILayer* layer = nullptr;
  IFeatureClass* features = nullptr;
  IFeatureCursor* cursor = nullptr;
  if (std::filesystem::is_regular_file(path, ec) && SUCCEEDED(nimbrel::om::OpenLayerFromFile(path.c_str(), &layer)) &&
      layer) {
    if (IFeatureLayer* featureLayer = Query<IFeatureLayer>(layer)) {
      featureLayer->get_FeatureClass(&features);
      featureLayer->Release();
    }
  }
  if (features) features->Search(nullptr, VARIANT_FALSE, &cursor);
  // Taken before the cursor is released: a file that yields a cursor but no features still counts
  // as opened, with 0 polygons and 0 polylines.
  const bool opened = cursor != nullptr;
  size_t polygons = 0, polylines = 0;
  IFeature* feature = nullptr;
  // Compares with S_OK because S_FALSE also passes SUCCEEDED.
  while (cursor && cursor->NextFeature(&feature) == S_OK && feature) {
    IGeometry* shape = nullptr;
    if (SUCCEEDED(feature->get_Shape(&shape)) && shape) {
      LONG type = 0;
      shape->get_GeometryType(&type);
      if (type == 4) {
        // The reference from get_Shape passes to the list, so the geometry outlives its feature;
        // other types are released at once and not counted.
        sink_->polygons.push_back(shape);
        ++polygons;
      } else if (type == 3) {
        sink_->polylines.push_back(shape);
        ++polylines;
      } else {
        shape->Release();
      }
    }
    feature->Release();
    feature = nullptr;
  }
  if (cursor) cursor->Release();
  if (features) features->Release();
  if (layer) layer->Release();
  if (!opened) {
    std::fprintf(stderr, "nimbrel render: %s: cannot open\n", file.c_str());
    return false;
  }
  std::printf("drape %s: %zu polygons, %zu polylines\n", file.c_str(), polygons, polylines);
  return true;
}

bool DrapedShapes::Connect(ISkyvane3* display) {
  IConnectionPointContainer* container = Query<IConnectionPointContainer>(display);
  if (!container) return false;
  container->FindConnectionPoint(IID_ISkyvaneEvents, &sink_->point);
  container->Release();
  // After a failure here the point may stay set, and Disconnect releases it.
  if (!sink_->point || FAILED(sink_->point->Advise(sink_.get(), &sink_->cookie))) return false;
  sink_->display = Query<ISkyvanePriv>(display);
  return sink_->display != nullptr;
}

// Pointers are cleared as they are released, so a second call does nothing. The geometries stay in
// the sink.
void DrapedShapes::Disconnect() {
  if (sink_->point) {
    sink_->point->Unadvise(sink_->cookie);
    sink_->point->Release();
    sink_->point = nullptr;
  }
  if (sink_->display) sink_->display->Release();
  sink_->display = nullptr;
}

}  // namespace nimbrel::host
