// Frame time of the globe engine on the offscreen context (Mesa llvmpipe):
// a full-globe view drawn at grid level 3 and a close view at grid level 10,
// with one image data set (256 x 256 tiles) and one elevation data set, every
// tile the views want loaded before timing. Counters: tiles drawn per frame
// and textured passes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/opengl/GL.h"
#include "platform/orbicon/Camera.h"
#include "platform/orbicon/Orbicon.h"
#include "platform/windows/Utf.h"
#include "platform/windows/Window.h"

namespace {

using namespace orbicon;

constexpr int kWidth = 800, kHeight = 600;

// Owns a window that is never shown and the GL context made current on it. It must exist before
// the first GL call and outlive everything that holds GL objects.
struct Window {
  HWND window = nullptr;
  HDC dc = nullptr;
  HGLRC context = nullptr;
  Window() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"OrbiconBench";
    // Later windows register the same class name again; that call fails harmlessly and the
    // existing class is used.
    RegisterClassW(&wc);
    window = CreateWindowExW(0, u"OrbiconBench", u"bench", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    dc = GetDC(window);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.cColorBits = 24;
    pfd.cDepthBits = 24;
    // The pixel format has to be set before a context can be made for the device context.
    SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), nullptr);
    context = wglCreateContext(dc);
    wglMakeCurrent(dc, context);
    glViewport(0, 0, kWidth, kHeight);
  }
  ~Window() {
    // A context is released from the thread before it is deleted, and the window goes last because
    // the context was made on its device context.
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(context);
    DestroyWindow(window);
  }
};

struct Sources {
  // One buffer serves all tiles, so the pointer handed out by Load holds good only until the next
  // Load.
  std::vector<uint8_t> buffer;
  static bool Load(bool, void* ctx, vozDataSet* ds, Tile*, void** data, int* size, int face, int level, int row,
                   int col, bool*, bool* hasData, bool* uniform, bool) {
    // The context is the Sources object given to SetSkyvane in DrawView.
    Sources* s = static_cast<Sources*>(ctx);
    *hasData = true;
    *uniform = false;
    if (ds->GetDataType() == 0) {
      const int n = ds->GetTileSize();
      s->buffer.resize(size_t(n) * n * 4);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          uint8_t* p = &s->buffer[(size_t(j) * n + i) * 4];
          // The colours vary with the tile and the pixel, and wrap at 256: face 5 with i = 255
          // gives 455, stored as 199.
          p[0] = uint8_t(face * 40 + i), p[1] = uint8_t(level * 20 + j), p[2] = uint8_t((row + col) * 30), p[3] = 255;
        }
    } else {
      // Elevation tiles have one sample more per side than their size: 33 x 33 for a size of 32,
      // or 4,356 bytes.
      const int n = ds->GetTileSize() + 1;
      s->buffer.resize(size_t(n) * n * 4);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          // Heights in 16.16 fixed point. The sum lies within -2..2, so the heights stay within
          // 1000 either way and the scaled value fits 32 bits. At i, j, row and col of 0 it is 500
          // x 65536 = 32,768,000.
          const int32_t v = int32_t((std::sin(i * 0.2 + col) + std::cos(j * 0.15 + row)) * 500.0 * 65536.0);
          std::memcpy(&s->buffer[(size_t(j) * n + i) * 4], &v, 4);
        }
    }
    *data = s->buffer.data();
    *size = int(s->buffer.size());
    return true;
  }
};

void DrawView(benchmark::State& state, int gridLevel, double distanceKm) {
  // Declared outside the inner block, so the context is still there when the scene and the data
  // sets are destroyed.
  Window w;
  std::random_device rd;
  const auto root = std::filesystem::temp_directory_path() / ("orbicon_bench_" + std::to_string(rd()));
  std::filesystem::create_directories(root / "image");
  std::filesystem::create_directories(root / "elevation");
  {
    // Declared before the manager, which keeps its address, and therefore destroyed after it.
    Sources sources;
    vozManager manager;
    manager.SetTileLoadingCallback(&Sources::Load);
    manager.SetSkyvane(&sources);
    manager.GetMemory()->SetMemory(0, 2048);
    gmxvScene scene(&manager);
    vozGlobe globe(&manager);
    globe.SetEnable(true);
    gmxvGlobeView view(&globe, &scene);
    view.SetLodBias(0, 10.0f);
    view.SetLodBias(1, 10.0f);
    vozDataSet image(&manager, nimbrel::win::Utf8ToUtf16((root / "image").string()).c_str());
    image.SetDataType(0);
    image.SetTileSize(256);
    const int s = image.GetTileLogSize();
    // Equal limits pin the image to one level. With a log size of 8 for 256 pixels that is 11 at
    // grid level 3 and 18 at grid level 10.
    image.SetLevelLimits(int16_t(s + gridLevel), int16_t(s + gridLevel));
    vozDataSet elevation(&manager, nimbrel::win::Utf8ToUtf16((root / "elevation").string()).c_str());
    elevation.SetDataType(1);
    elevation.SetTileSize(32);
    // Elevation may use any level from 0 up to three fewer above its log size than the image, so
    // gridLevel should be at least 3.
    elevation.SetLevelLimits(0, int16_t(elevation.GetTileLogSize() + gridLevel - 3));
    vozDataView imageView(&image, &globe), elevationView(&elevation, &globe);
    SimpleView v;
    v.width = kWidth;
    v.height = kHeight;
    v.latitude = 30;
    v.longitude = 10;
    v.distanceKm = distanceKm;
    ApplySimpleView(&scene, v);
    // A draw asks for tiles and the inner loop loads until none is waiting. New tiles can bring
    // further requests, so this repeats until Draw returns false, at most 30 times.
    for (int i = 0; i < 30 && scene.Draw(); ++i)
      while (manager.LoadNextTile(WKSPointZ{0, 0, 0})) {
      }
    for (auto _ : state) {
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      scene.Draw();
      // Makes each iteration include the finished rendering, not just the issuing of commands.
      glFinish();
    }
    // The draw figures come from the last frame; they are not sums over the iterations.
    state.counters["tiles"] = scene.GetDrawStats().tilesDrawn;
    state.counters["passes"] = scene.GetDrawStats().layerPasses;
    state.counters["level"] = scene.GetDrawStats().deepestLevel;
    state.counters["loaded"] = manager.CountLoadedTiles();
    // Must run while the context is current and before the scene goes out of scope.
    scene.ReleaseGraphics();
  }
  std::error_code ec;
  // The error code form does not throw, so a folder that can't be removed doesn't end the
  // benchmark.
  std::filesystem::remove_all(root, ec);
}

void BM_FullGlobeLevel3(benchmark::State& state) { DrawView(state, 3, 20000.0); }
// The near view takes the deep grid level, the far one above the shallow level.
void BM_CloseViewLevel10(benchmark::State& state) { DrawView(state, 10, 40.0); }

BENCHMARK(BM_FullGlobeLevel3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseViewLevel10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
