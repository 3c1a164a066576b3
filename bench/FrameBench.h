#pragma once
// What the frame benchmarks share: the outer rings of a polygon shapefile,
// a display events sink whose after-draw event runs the benchmark's
// drawing (the display set-up and the timer are in BenchView.h).
#include <gdal.h>
#include <ogr_api.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchView.h"
#include "display/Skyvane.h"
#include "framework/SkyvaneEvents.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"

namespace frame_bench {

using Ring = std::vector<double>;  // lon, lat pairs, closed

inline std::vector<Ring> ReadRings(const std::string& path) {
  std::vector<Ring> rings;
  GDALAllRegister();
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  if (!ds) return rings;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  OGR_L_ResetReading(layer);
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    if (g && wkbFlatten(OGR_G_GetGeometryType(g)) == wkbPolygon && OGR_G_GetGeometryCount(g) > 0) {
      OGRGeometryH outer = OGR_G_GetGeometryRef(g, 0);
      Ring r;
      for (int i = 0; i < OGR_G_GetPointCount(outer); ++i) {
        r.push_back(OGR_G_GetX(outer, i));
        r.push_back(OGR_G_GetY(outer, i));
      }
      rings.push_back(std::move(r));
    }
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return rings;
}

class AfterDraw final : public ISkyvaneEvents {
 public:
  std::function<void()> draw;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ISkyvaneEvents) {
      *ppv = static_cast<ISkyvaneEvents*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnActiveViewerChanged(ISceneViewer*) override { return S_OK; }
  HRESULT OnViewerAdded(ISceneViewer*) override { return S_OK; }
  HRESULT OnViewerRemoved(ISceneViewer*) override { return S_OK; }
  HRESULT OnNavigationStopped() override { return S_OK; }
  HRESULT OnLayerCachingStarted(BSTR) override { return S_OK; }
  HRESULT OnLayerCachingFinished() override { return S_OK; }
  HRESULT Event9(ISceneViewer*, VARIANT_BOOL*) override { return S_OK; }
  HRESULT Event10(ISceneViewer*) override {
    if (draw) draw();
    return S_OK;
  }
  HRESULT Event11(ILayer*) override { return S_OK; }
  HRESULT Event12(ILayer*) override { return S_OK; }
};

// A full display with one offscreen viewer of side x side whose after-draw
// event runs sink.draw; made with the engine's tiles in place.
struct BenchDisplay : BenchView {
  AfterDraw sink;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;

  BenchDisplay(int side, const char16_t* name) : BenchView(side, side, name) {
    sky->FindConnectionPoint(IID_ISkyvaneEvents, &point);
    point->Advise(&sink, &cookie);
    DrawUntilComplete(500);
  }
  ~BenchDisplay() {
    point->Unadvise(cookie);
    point->Release();
  }
  BenchDisplay(const BenchDisplay&) = delete;
  BenchDisplay& operator=(const BenchDisplay&) = delete;
  // Milliseconds per frame over n frames.
  double Frames(int n) {
    return Seconds([&] {
             for (int i = 0; i < n; ++i) {
               viewer->MakeContextCurrent();
               s->Redraw(camera);
               glFinish();
             }
           }) * 1000.0 / n;
  }
};

}  // namespace frame_bench
