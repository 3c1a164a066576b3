// The cost of the credits picture on llvmpipe: the frame time of a
// 1024 x 768 view of the whole globe with a service layer in view (the
// credits picture at the lower right, its texture remade at every draw, and
// the logo) beside the same frame with the layer out of view (no overlays),
// measured alternately in the same run; prints the ratio.
// Usage: bench_overlay [FRAMES] (default 40 of each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "display/Skyvane.h"
#include "overlays/GlobeOverlay.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/OverlayElements.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/windows/Bitmaps.h"
#include "platform/windows/Registry.h"
#include "tests/render/OverlayTestSupport.h"


int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  char pattern[] = "/tmp/nimbrel-overlay-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("NIMBREL_REGISTRY_DIR", folder.c_str(), 1);
  nimbrel::win::ResetRegistryForTests();
  nimbrel::om::RegisterObjectModelClasses();
  Skyvane* sky = new Skyvane();
  ISkyvane3* s = static_cast<ISkyvane3*>(sky);
  IGlobeObject* globe = nullptr;
  PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, reinterpret_cast<void**>(&globe));
  s->putref_Globe(globe);
  ISceneViewer* viewer = nullptr;
  if (FAILED(nimbrel::om::CreateOffscreenViewer(1024, 768, 0, u"overlay bench", &viewer))) return 1;
  s->AddViewer(viewer);
  s->putref_MainViewer(viewer);
  ICamera* camera = nullptr;
  viewer->get_Camera(&camera);
  auto frame = [&] {
    viewer->MakeContextCurrent();
    s->Redraw(camera);
    glFinish();
  };
  for (int i = 0; i < 200 && s->Redraw(camera) == S_FALSE; ++i) viewer->MakeContextCurrent();

  // A credited service layer on the globe's map: its area in view shows the
  // credits (the lower-right picture, remade at every draw) and the logo.
  auto* layer = new overlay_test::ServiceLayer();
  IGlobeLayers* globeLayers = nullptr;
  globe->QueryInterface(__uuidof(IGlobeLayers), reinterpret_cast<void**>(&globeLayers));
  if (globeLayers == nullptr) return 1;
  globeLayers->AddLayer(layer);
  globeLayers->Release();
  using Clock = std::chrono::steady_clock;
  // Medians of alternating frames: a loaded machine slows both alike.
  std::vector<double> withoutTimes, withTimes;
  for (int i = 0; i < frames; ++i) {
    for (const bool shown : {false, true}) {
      layer->area[0] = shown ? -10 : 200;
      layer->area[2] = shown ? 10 : 220;
      const auto t0 = Clock::now();
      frame();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (shown ? withTimes : withoutTimes).push_back(ms);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double without = median(withoutTimes), with = median(withTimes);
  std::printf("1024 x 768 frame without overlays (median): %.2f ms; with the credits and logo pictures (the credits remade per draw): "
              "%.2f ms; ratio %.3f\n",
              without, with, without > 0 ? with / without : 0.0);
  layer->Release();
  camera->Release();
  s->RemoveViewer(viewer);
  viewer->Release();
  sky->GetNonDelegatingUnknown()->Release();
  globe->Release();
  nimbrel::win::ResetRegistryForTests();
  std::filesystem::remove_all(folder);
  return 0;
}
