// Picking on llvmpipe, on a 1024 x 768 view of the globe:
// (1) one pick at a pixel (LocateFeature) beside one frame draw of the same
//     view in the same run;
// (2) the record walk of the element queries over a full buffer of
//     synthetic records beside a plain loop reading the same words.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "display/Skyvane.h"
#include "overlays/SelectionRecords.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSet.h"
#include "platform/windows/Registry.h"

namespace {

double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/nimbrel-picking-bench-XXXXXX";
  const std::string registry = mkdtemp(pattern);
  setenv("NIMBREL_REGISTRY_DIR", registry.c_str(), 1);
  nimbrel::win::ResetRegistryForTests();
  nimbrel::om::RegisterObjectModelClasses();

  auto* sky = new Skyvane();
  ISkyvane3* s = static_cast<ISkyvane3*>(sky);
  ISceneViewer* viewer = nullptr;
  ICamera* camera = nullptr;
  nimbrel::om::CreateOffscreenViewer(1024, 768, 0, u"picking bench", &viewer);
  s->AddViewer(viewer);
  s->putref_MainViewer(viewer);
  viewer->get_Camera(&camera);
  IGlobeCamera* globeCamera = nullptr;
  camera->QueryInterface(__uuidof(IGlobeCamera), reinterpret_cast<void**>(&globeCamera));
  globeCamera->SetObserverLatLonAlt(20, 10, 6000);
  camera->Apply();
  HRESULT hr = S_FALSE;
  for (int i = 0; i < 500 && hr == S_FALSE; ++i) {
    viewer->MakeContextCurrent();
    hr = s->Redraw(camera);
  }

  // (1) A pick beside a frame.
  {
    const int n = 20;
    viewer->MakeContextCurrent();
    const double frame = Seconds([&] {
      for (int i = 0; i < n; ++i) {
        sky->DrawScene(camera, false);
        glFinish();
      }
    });
    IUnknown* container = nullptr;
    LONG index = 0;
    const double pick = Seconds([&] {
      for (int i = 0; i < n; ++i) {
        sky->LocateFeature(viewer, 512 + i, 384, &container, &index);
        if (container) container->Release(), container = nullptr;
      }
    });
    std::printf("pick at a pixel: %.2f ms; frame: %.2f ms\n", pick / n * 1000, frame / n * 1000);
    std::printf("pick / frame: %.2f\n", pick / frame);
  }

  // (2) The record walk over a full buffer beside a plain read of its words.
  {
    int display = 0;
    gmxiDataSet record(&display);
    const auto address = reinterpret_cast<uintptr_t>(&record);
    std::vector<uint32_t> words;
    int64_t records = 0;
    const size_t size = 16777216;
    while (words.size() + 6 <= size) {
      const bool surface = records % 16 == 0;
      words.insert(words.end(), {3u, uint32_t(records * 977u), uint32_t(records * 977u + 5),
                                 surface ? 0xFFFFFFFFu : uint32_t(address & 0xFFFFFFFFu),
                                 surface ? 0xFFFFFFFFu : uint32_t(uint64_t(address) >> 32),
                                 surface ? 0xFFFFFFFEu : uint32_t(records % 1000)});
      ++records;
    }
    const DataSetRecordLookup lookup = LiveRecordsOf(&display);
    size_t kept = 0;
    const int rounds = 5;
    const double walk = Seconds([&] {
      for (int i = 0; i < rounds; ++i) kept += WalkQueryRecords(words.data(), words.size(), records, lookup).size();
    });
    volatile uint64_t sum = 0;
    const double plain = Seconds([&] {
      for (int i = 0; i < rounds; ++i) {
        uint64_t local = 0;
        for (size_t k = 0; k < words.size(); ++k) local += words[k];
        sum = sum + local;
      }
    });
    std::printf("record walk over %lld records: %.1f ms (%zu kept); plain read: %.2f ms\n",
                static_cast<long long>(records), walk / rounds * 1000, kept / rounds, plain / rounds * 1000);
    std::printf("record walk / plain read: %.1f\n", walk / plain);
  }

  globeCamera->Release();
  camera->Release();
  s->RemoveViewer(viewer);
  sky->GetNonDelegatingUnknown()->Release();
  viewer->Release();
  return 0;
}
