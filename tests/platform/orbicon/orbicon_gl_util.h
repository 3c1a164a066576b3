#pragma once
// An offscreen GL window, PNG output of frames and a small synthetic engine
// (manager, scene, globe, view and data sets fed by test tile callbacks) for
// the drawing tests.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/opengl/GL.h"
#include "platform/orbicon/Camera.h"
#include "platform/orbicon/Orbicon.h"
#include "platform/windows/Window.h"

namespace orbicon::test {

inline HWND MakeTestWindow(int width, int height) {
  static const ATOM registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"OrbiconTestWindow";
    return RegisterClassW(&wc);
  }();
  if (registered == 0) return nullptr;
  return CreateWindowExW(0, u"OrbiconTestWindow", u"orbicon test", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

struct GlWindow {
  HWND window = nullptr;
  HDC dc = nullptr;
  HGLRC context = nullptr;
  int width, height;
  GlWindow(int w, int h) : width(w), height(h) {
    window = MakeTestWindow(w, h);
    if (!window) return;
    dc = GetDC(window);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    pfd.cDepthBits = 24;
    if (!SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), nullptr)) return;
    context = wglCreateContext(dc);
    if (context) wglMakeCurrent(dc, context);
    glViewport(0, 0, w, h);
  }
  ~GlWindow() {
    if (context) {
      wglMakeCurrent(nullptr, nullptr);
      wglDeleteContext(context);
    }
    if (window) DestroyWindow(window);
  }
  GlWindow(const GlWindow&) = delete;
  GlWindow& operator=(const GlWindow&) = delete;
  bool Ready() const { return context != nullptr; }
};

using Rgb = std::array<int, 3>;

struct Frame {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  // x from the left, y from the top.
  Rgb At(int x, int y) const {
    const size_t at = (size_t(y) * size_t(width) + size_t(x)) * 4;
    return {pixels[at], pixels[at + 1], pixels[at + 2]};
  }
};

inline bool Near(const Rgb& a, const Rgb& b, int tolerance = 6) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

// Swaps and reads the frame back, and writes it as <build>/tests/output/<name>.png.
inline Frame Capture(GlWindow& w, const std::string& name) {
  Frame f;
  glFinish();
  SwapBuffers(w.dc);
  nimbrel::gl::ReadWindowPixels(w.window, f.pixels, f.width, f.height);
  const std::filesystem::path dir = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "output";
  std::filesystem::create_directories(dir);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(f.width);
  image.height = png_uint_32(f.height);
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> opaque = f.pixels;
  for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  png_image_write_to_file(&image, (dir / (name + ".png")).string().c_str(), 0, opaque.data(), 0, nullptr);
  return f;
}

// The colour the synthetic image set paints at a place (bands of 30 degrees
// of longitude in red and of latitude in green, the face in blue).
inline Rgb PlaceColour(int face, double lon, double lat) {
  const int band = std::min(11, int(std::floor((lon + 180.0) / 30.0)));
  const int zone = std::min(5, int(std::floor((lat + 90.0) / 30.0)));
  return {40 + 15 * band, 40 + 30 * zone, 30 + 40 * face};
}

// A raised area: a cone of the given height (metres) and radius (degrees).
struct Bump {
  double lon = 90, lat = 0, radiusDeg = 12, metres = 8000;
  double At(double lo, double la) const {
    const Vec3 a = GeoToUnit(lo, la), b = GeoToUnit(lon, lat);
    const double angle = std::acos(std::clamp(Dot(a, b), -1.0, 1.0)) / kDeg;
    return angle >= radiusDeg ? 0.0 : metres * (1.0 - angle / radiusDeg);
  }
};

// The engine of one display with a main view, and the tile sources.
struct Engine {
  vozManager manager;
  gmxvScene scene{&manager};
  vozGlobe globe{&manager};
  gmxvGlobeView view{&globe, &scene};
  Bump bump;
  std::vector<std::array<int, 4>> fetched;  // face, level, row, col in fetch order
  std::vector<uint8_t> buffer;

  Engine() {
    globe.SetEnable(true);
    globe.SetRadius(6378.137);
    manager.SetTileLoadingCallback(&Engine::LoadTile);
    manager.SetSkyvane(this);
  }
  static bool LoadTile(bool, void* context, vozDataSet* ds, Tile*, void** data, int* size, int face, int level,
                       int row, int col, bool*, bool* hasData, bool* uniform, bool) {
    Engine* e = static_cast<Engine*>(context);
    e->fetched.push_back({face, level, row, col});
    const int grid = level - ds->GetTileLogSize();
    const FrameExtent x = TileFrameExtent(face, grid, row, col);
    const double span = x.xMax - x.xMin;
    *uniform = false;
    *hasData = true;
    if (ds->GetDataType() == 0) {
      const int n = ds->GetTileSize();
      e->buffer.assign(size_t(n) * n * 4, 0);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          double lon = 0, lat = 0;
          FrameToGeographic(face, x.xMin + span * (i + 0.5) / n, x.yMin + span * (j + 0.5) / n, lon, lat);
          const Rgb c = PlaceColour(face, lon, lat);
          uint8_t* p = &e->buffer[(size_t(j) * n + i) * 4];
          p[0] = uint8_t(c[0]), p[1] = uint8_t(c[1]), p[2] = uint8_t(c[2]), p[3] = 255;
        }
    } else {
      const int n = ds->GetTileSize() + 1;
      e->buffer.assign(size_t(n) * n * 4, 0x80);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          double lon = 0, lat = 0;
          FrameToGeographic(face, x.xMin + span * i / (n - 1), x.yMin + span * j / (n - 1), lon, lat);
          const int32_t v = int32_t(std::lround(e->bump.At(lon, lat) * 65536.0));
          std::memcpy(&e->buffer[(size_t(j) * n + i) * 4], &v, 4);
        }
    }
    *data = e->buffer.data();
    *size = int(e->buffer.size());
    return true;
  }
  // Draws until the view has every tile it wants (at most rounds frames).
  bool DrawComplete(int rounds = 12) {
    for (int r = 0; r < rounds; ++r) {
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      if (!scene.Draw()) return true;
      double eye[3];
      scene.GetObserver(eye);
      while (manager.LoadNextTile(WKSPointZ{eye[0], eye[1], eye[2]})) {
      }
    }
    return false;
  }
  // The window pixel (x from the left, y from the top) of a globe point.
  bool Project(int width, int height, Vec3 p, double* px, double* py) {
    double m[16], l, r, b, t, n, f;
    scene.GetMatrix(m);
    scene.GetNarrowFrustum(&l, &r, &b, &t, &n, &f);
    const double s = scene.GetMatrixScale();
    const Vec3 e = TransformPoint(m, p) * s;
    if (e.z >= 0) return false;
    const double xn = (2 * n / (r - l) * e.x + (r + l) / (r - l) * e.z) / -e.z;
    const double yn = (2 * n / (t - b) * e.y + (t + b) / (t - b) * e.z) / -e.z;
    *px = (xn + 1) / 2 * width;
    *py = (1 - (yn + 1) / 2) * height;
    return true;
  }
};

}  // namespace orbicon::test
