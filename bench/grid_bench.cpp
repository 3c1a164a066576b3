// The coordinate grids on llvmpipe, on a 1024 x 768 view:
// (1) the first MGRS draw after a scene key change (every list compiled)
//     beside as many MGRS-to-latitude/longitude conversions made directly
//     with GeographicLib as the line tracing converts;
// (2) the frame time with each grid mode beside the frame without a grid;
// (3) the MGRS label pass with square labels (close, not navigating)
//     beside the same pass without them.
#include <GeographicLib/MGRS.hpp>
#include <GeographicLib/UTMUPS.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "display/ISkyvaneRendering3.h"
#include "bench/BenchView.h"
#include "display/Skyvane.h"
#include "overlays/MgrsGrid.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/Fonts.h"
#include "platform/windows/Registry.h"

namespace {

using frame_bench::Seconds;

struct SceneKey final : ISpatialReferenceInfo {
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == ISpatialReferenceInfo::kIID) ? static_cast<ISpatialReferenceInfo*>(this)
                                                                        : nullptr;
  }
  LONG value = 1;
  HRESULT get_Name(BSTR* name) override { return *name = nullptr, S_OK; }
  HRESULT get_FactoryCode(LONG* code) override { return *code = value, S_OK; }
};

// The corner texts the tracing converts: zone 30's bands and the irregular zones.
std::vector<std::string> TracedCorners() {
  using namespace mgrs;
  std::vector<std::pair<char, int>> cells;
  for (char b : std::string("CDEFGHJKLMNPQRSTUVWX")) cells.push_back({b, 30});
  for (auto c : std::vector<std::pair<char, int>>{{'V', 31}, {'V', 32}, {'X', 31}, {'X', 33}, {'X', 35}, {'X', 37}})
    cells.push_back(c);
  std::vector<std::string> texts;
  auto add = [&](int zone, char band, char c, char r) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d%c%c%c0000000000", zone, band, c, r);
    texts.push_back(text);
  };
  for (auto [band, zone] : cells) {
    const auto rows = BandRows(zone, band);
    for (char c = FirstColumnOfSet(zone); c <= LastColumnOfSet(zone); c = NextLetter(c)) {
      add(zone, band, c, rows.front());  // entry and closing
      add(zone, band, c, rows.back());
      for (char r : rows) add(zone, band, c, r);
    }
    for (char r : rows)
      for (char c = FirstLabelColumn(zone, band); c <= LabelColumnBound(zone, band); c = NextLetter(c))
        add(zone, band, c, r);
  }
  return texts;
}

}  // namespace

int main() {
  frame_bench::StartBenchRegistry("grid");
  frame_bench::BenchView view(1024, 768, u"grid bench");
  ISkyvane3* const s = view.s;
  ISceneViewer* const viewer = view.viewer;
  ICamera* const camera = view.camera;
  view.Place(50, 6, 800);
  view.DrawUntilComplete(500);

  // (1) The first draw after a key change beside direct conversions.
  {
    viewer->MakeContextCurrent();
    CMGRSGrid grid;
    auto* key = new SceneKey;
    grid.Draw(camera, key, 5);
    const int rounds = 3;
    const double draw = Seconds([&] {
      for (int i = 0; i < rounds; ++i) {
        ++key->value;
        grid.Draw(camera, key, 5);
        glFinish();
      }
    });
    const std::vector<std::string> corners = TracedCorners();
    const double direct = Seconds([&] {
      for (int i = 0; i < rounds; ++i) {
        for (const std::string& text : corners) {
          try {
            int zone = 0, precision = 0;
            bool north = false;
            double x = 0, y = 0, lat = 0, lon = 0;
            GeographicLib::MGRS::Reverse(text, zone, north, x, y, precision, false);
            GeographicLib::UTMUPS::Reverse(zone, north, x, y, lat, lon);
          } catch (const GeographicLib::GeographicErr&) {
          }
        }
      }
    });
    std::printf("first MGRS draw: %.1f ms; %zu direct conversions: %.2f ms\n", draw / rounds * 1000, corners.size(),
                direct / rounds * 1000);
    std::printf("first MGRS draw / direct conversions: %.1f\n", draw / direct);
    grid.ReleaseLists();
    key->Release();
  }

  // (2) Frames with each grid mode beside the frame without a grid.
  {
    ISkyvaneRendering3* rendering = nullptr;
    s->QueryInterface(__uuidof(ISkyvaneRendering3), reinterpret_cast<void**>(&rendering));
    auto frames = [&](ULONG mode, int n) {
      rendering->put_GridMode(mode);
      viewer->MakeContextCurrent();
      s->Redraw(camera);  // lists compiled outside the timing
      return Seconds([&] {
               for (int i = 0; i < n; ++i) {
                 viewer->MakeContextCurrent();
                 s->Redraw(camera);
                 glFinish();
               }
             }) / n;
    };
    const int n = 10;
    const double none = frames(0, n);
    std::printf("frame without a grid: %.2f ms\n", none * 1000);
    for (ULONG mode = 1; mode <= 6; ++mode) {
      const double t = frames(mode, n);
      std::printf("grid mode %lu: %.2f ms, ratio to no grid %.2f\n", static_cast<unsigned long>(mode), t * 1000,
                  t / none);
    }
    rendering->put_GridMode(0);
    rendering->Release();
  }

  // (3) The MGRS label pass with and without square labels.
  {
    viewer->MakeContextCurrent();
    HDC dc = nullptr;
    viewer->get_hDC(&dc);
    int slot = 0;
    vozBitmapFont font(dc, &slot, u"DejaVu Sans", 48.0, 0);
    CMGRSGrid grid;
    grid.Draw(camera, nullptr, 5);
    const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const int viewport[4] = {0, 0, 1024, 768};
    const int n = 20;
    const double with = Seconds([&] {
      for (int i = 0; i < n; ++i) grid.DrawLabels(false, identity, identity, viewport, &font);
      glFinish();
    });
    const double without = Seconds([&] {
      for (int i = 0; i < n; ++i) grid.DrawLabels(true, identity, identity, viewport, &font);
      glFinish();
    });
    std::printf("label pass with squares: %.2f ms, without: %.3f ms, ratio %.1f\n", with / n * 1000,
                without / n * 1000, with / without);
    grid.ReleaseLists();
  }

  return 0;
}
