// Locating on llvmpipe, on a 1024 x 768 view of Australia with the GSHHS
// coasts (crude) as a layer on the globe, in one run:
// (1) one Locate at the window centre (pick pass, record reading, surface
//     pass) beside one frame draw of the same view;
// (2) LocateMultiple, nearest only, over ten layers beside the same call
//     over one layer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchView.h"
#include "display/Skyvane.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/PickObjects.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/windows/Registry.h"

namespace {

// Checked for existence at the start of main, then opened once for each of the ten layers.
constexpr char kCoasts[] = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

using frame_bench::Seconds;

// The layers given to LocateMultiple.
class Layers final : public IEnumLayer {
 public:
  // Borrowed pointers: the enumerator takes no reference for the list itself, so main must keep
  // the layers alive and release them.
  std::vector<ILayer*> layers;
  size_t next = 0;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = iid == IID_IUnknown || iid == IEnumLayer::kIID ? static_cast<IEnumLayer*>(this) : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  // Fixed counts, because the enumerators are locals of main; a Release must not delete them.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Hands out the layer at the cursor with a reference that the caller must release. Past the end,
  // or for an empty list, it gives null and S_FALSE, and the cursor stays there until Reset.
  HRESULT Next(ILayer** layer) override {
    *layer = next < layers.size() ? layers[next++] : nullptr;
    if (*layer) (*layer)->AddRef();
    return *layer ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next = 0;
    return S_OK;
  }
};

// Returns the layer with one reference owned by the caller, or null when the file can't be opened.
ILayer* OpenCoasts() {
  ILayer* layer = nullptr;
  if (FAILED(nimbrel::om::OpenLayerFromFile(kCoasts, &layer)) || layer == nullptr) return nullptr;
  ILayerGlobeProperties* properties = nullptr;
  PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, ILayerGlobeProperties::kIID,
                     reinterpret_cast<void**>(&properties));
  properties->put_DataType(2);
  properties->put_Draped(VARIANT_TRUE);
  ILayerExtensions* extensions = nullptr;
  layer->QueryInterface(ILayerExtensions::kIID, reinterpret_cast<void**>(&extensions));
  if (extensions) extensions->AddExtension(properties), extensions->Release();
  // Drops only the reference from the creation above; the layer's extension list must hold its own
  // for the properties to live on.
  properties->Release();
  return layer;
}

}  // namespace

int main() {
  if (!std::filesystem::exists(kCoasts)) {
    std::fprintf(stderr, "locate bench: %s is not installed\n", kCoasts);
    return 1;
  }
  frame_bench::StartBenchRegistry("locate");
  frame_bench::BenchView view(1024, 768, u"locate bench");
  Skyvane* const sky = view.sky;
  ISkyvane3* const s = view.s;
  ISceneViewer* const viewer = view.viewer;
  ICamera* const camera = view.camera;
  view.Place(-25, 134, 3000);
  // Ten layers of the same coasts; the first alone is the one-layer set.
  Layers ten, one;
  for (int i = 0; i < 10; ++i) {
    ILayer* layer = OpenCoasts();
    if (layer == nullptr || FAILED(sky->AddLayer(layer))) {
      std::fprintf(stderr, "locate bench: cannot add the coasts\n");
      return 1;
    }
    // The list now carries the reference from OpenCoasts, given back in the last loop.
    ten.layers.push_back(layer);
  }
  // The same pointer as in ten, without a further reference, so it must not be released a second
  // time.
  one.layers.push_back(ten.layers[0]);
  // Draws ahead of the clocks, so that first-time work stays out of the measured frames.
  view.DrawUntilComplete(2000);

  const int n = 10;
  viewer->MakeContextCurrent();
  const double frame = Seconds([&] {
    for (int i = 0; i < n; ++i) {
      sky->DrawScene(camera, false);
      // Waits until the drawing is done; otherwise the clock could stop with commands still
      // queued.
      glFinish();
    }
  });
  size_t hits = 0;
  const double locate = Seconds([&] {
    for (int i = 0; i < n; ++i) {
      IHitSet* set = nullptr;
      // Half of 1024 and of 768. Only S_OK counts as found, so the printed count shows whether the
      // timed calls really hit something.
      if (s->Locate(viewer, 512, 384, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, &set) == S_OK) ++hits;
      if (set) set->Release();
    }
  });
  std::printf("locate at the centre: %.2f ms (%zu of %d found); frame: %.2f ms\n", locate / n * 1000, hits, n,
              frame / n * 1000);
  // Both totals cover n runs, so n cancels out.
  std::printf("locate / frame: %.2f\n", locate / frame);

  auto multiple = [&](Layers& set) {
    return Seconds([&] {
      for (int i = 0; i < n; ++i) {
        IHitSet* found = nullptr;
        s->LocateMultiple(viewer, 512, 384, 3, &set, VARIANT_TRUE, VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE,
                          VARIANT_TRUE, &found, nullptr);
        if (found) found->Release();
      }
    });
  };
  // The one-layer runs finish before the ten-layer runs start.
  const double overOne = multiple(one), overTen = multiple(ten);
  std::printf("nearest-only locate over 1 layer: %.2f ms; over 10: %.2f ms\n", overOne / n * 1000,
              overTen / n * 1000);
  // Near 1 means further layers cost almost nothing; near 10 means the cost grows with their
  // number.
  std::printf("ten layers / one layer: %.2f\n", overTen / overOne);

  for (ILayer* layer : ten.layers) {
    sky->RemoveLayer(layer);
    layer->Release();
  }
  return 0;
}
