#pragma once
// What the display benchmarks set up alike: a registry of the run's own and
// a full display with one offscreen viewer whose camera is placed and whose
// tiles are fetched before anything is timed.
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>

#include "display/Skyvane.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/windows/Registry.h"

namespace frame_bench {

// Points the registry at a new temporary folder (its path is returned) and
// registers the object model's classes. name goes into the folder's name.
inline std::string StartBenchRegistry(const std::string& name) {
  std::string pattern = "/tmp/nimbrel-" + name + "-bench-XXXXXX";
  const std::string registry = mkdtemp(pattern.data());
  setenv("NIMBREL_REGISTRY_DIR", registry.c_str(), 1);
  nimbrel::win::ResetRegistryForTests();
  nimbrel::om::RegisterObjectModelClasses();
  return registry;
}

// Wall-clock seconds f takes.
inline double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A full display with one offscreen viewer of width x height as its main
// viewer, and the viewer's camera; let go in the opposite order.
struct BenchView {
  Skyvane* sky = new Skyvane();
  ISkyvane3* s = static_cast<ISkyvane3*>(sky);
  ISceneViewer* viewer = nullptr;
  ICamera* camera = nullptr;

  BenchView(int width, int height, const char16_t* name) {
    nimbrel::om::CreateOffscreenViewer(width, height, 0, name, &viewer);
    s->AddViewer(viewer);
    s->putref_MainViewer(viewer);
    viewer->get_Camera(&camera);
  }
  ~BenchView() {
    camera->Release();
    s->RemoveViewer(viewer);
    sky->GetNonDelegatingUnknown()->Release();
    viewer->Release();
  }
  BenchView(const BenchView&) = delete;
  BenchView& operator=(const BenchView&) = delete;

  // The camera at latitude, longitude (degrees) and altitude (km).
  void Place(double latitude, double longitude, double altitudeKm) {
    IGlobeCamera* globeCamera = nullptr;
    camera->QueryInterface(__uuidof(IGlobeCamera), reinterpret_cast<void**>(&globeCamera));
    if (globeCamera != nullptr) {
      globeCamera->SetObserverLatLonAlt(latitude, longitude, altitudeKm);
      globeCamera->Release();
    }
    camera->Apply();
  }

  // Redraws until a frame is complete (at most maxFrames): the engine's
  // tiles are then in place. The last redraw's answer.
  HRESULT DrawUntilComplete(int maxFrames) {
    HRESULT hr = S_FALSE;
    for (int i = 0; i < maxFrames && hr == S_FALSE; ++i) {
      viewer->MakeContextCurrent();
      hr = s->Redraw(camera);
    }
    return hr;
  }
};

}  // namespace frame_bench
