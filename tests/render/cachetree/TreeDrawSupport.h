#pragma once
// Frames of a real display in which the tests draw trees from the display's
// after-draw event, read back and written to <build>/tests/output/.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "framework/SkyvaneEvents.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/orbicon/EngineTypes.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/render/FrameTestSupport.h"

namespace tree_draw {

// A sink whose after-draw event runs the test's drawing.
class AfterDraw final : public ISkyvaneEvents {
 public:
  std::function<void()> draw;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ISkyvaneEvents) {
      *ppv = static_cast<ISkyvaneEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives in the fixture
  HRESULT OnActiveViewerChanged(ISceneViewer*) override { return S_OK; }
  HRESULT OnViewerAdded(ISceneViewer*) override { return S_OK; }
  HRESULT OnViewerRemoved(ISceneViewer*) override { return S_OK; }
  HRESULT OnNavigationStopped() override { return S_OK; }
  HRESULT OnLayerCachingStarted(BSTR) override { return S_OK; }
  HRESULT OnLayerCachingFinished() override { return S_OK; }
  HRESULT Event9(ISceneViewer*, VARIANT_BOOL*) override { return S_OK; }
  HRESULT Event10(ISceneViewer*) override {
    if (draw) {
      glPushAttrib(GL_ALL_ATTRIB_BITS);
      glPushClientAttrib(GL_CLIENT_ALL_ATTRIB_BITS);
      // The state an engine draw callback starts from.
      const GLenum off[] = {GL_LIGHTING, GL_FOG, GL_CULL_FACE, GL_ALPHA_TEST, GL_TEXTURE_2D, GL_BLEND,
                            GL_FRAGMENT_PROGRAM_ARB, GL_COLOR_MATERIAL, GL_POLYGON_OFFSET_FILL};
      for (GLenum cap : off) glDisable(cap);
      glColor4f(1, 1, 1, 1);
      draw();
      glPopClientAttrib();
      glPopAttrib();
    }
    return S_OK;
  }
  HRESULT Event11(ILayer*) override { return S_OK; }
  HRESULT Event12(ILayer*) override { return S_OK; }
  ULONG refs = 1;
};

struct TreeFrame : render_test::FrameFixture {
  AfterDraw sink;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  static constexpr int kWidth = 160, kHeight = 120;

  void SetUp() override {
    FrameFixture::SetUp();
    Attach(kWidth, kHeight);
    Place(0.0, 0.0, 3000.0);
    ASSERT_EQ(sky->FindConnectionPoint(IID_ISkyvaneEvents, &point), S_OK);
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  }
  void TearDown() override {
    if (point) {
      point->Unadvise(cookie);
      point->Release();
    }
    FrameFixture::TearDown();
  }
  // The engine's draw state for a normal opaque pass of this display.
  vozDrawCachePars Pars(uint8_t slot = 3) {
    vozDrawCachePars p;
    std::memset(&p, 0, sizeof p);
    p.normalPass = 1;
    p.opaquePass = 1;
    p.opacity = 255;
    p.display = static_cast<SimpleSkyvane*>(sky);
    for (double& c : p.color) c = 1.0;
    p.textureSlot = slot;
    p.levelSettings[0] = 2;
    p.levelSettings[2] = 2;
    p.levelSettings[3] = 5;
    return p;
  }
  // Draws one frame and reads it back; saved as <name>.png when named.
  render_test::Pixels Frame(const std::string& name = "") {
    viewer->MakeContextCurrent();
    S()->Redraw(camera);
    render_test::Pixels p = Read();
    if (!name.empty()) Save(p, name);
    return p;
  }
  static void Save(const render_test::Pixels& p, const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "output";
    std::filesystem::create_directories(dir);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(p.width);
    image.height = png_uint_32(p.height);
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> opaque = p.rgba;
    for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    png_image_write_to_file(&image, (dir / (name + ".png")).string().c_str(), 0, opaque.data(), 0, nullptr);
  }
  // A screen-space view: pixels from the bottom-left corner.
  static void PixelView() {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, kWidth, 0, kHeight, -10, 10);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
  }
};

// A square from (x0, y0) to (x1, y1) at z as two GL_TRIANGLES, with texture
// coordinates 0..1 when the format has them.
inline void AddSquare(GCacheTree& t, uint32_t format, double x0, double y0, double x1, double y1, double z) {
  t.BeginPrimitive(format);
  t.AddDrawRange(4);
  const double corners[6][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x1, y1, 1, 1},
                                {x0, y0, 0, 0}, {x1, y1, 1, 1}, {x0, y1, 0, 1}};
  for (const auto& c : corners) {
    if (format == kGCacheT2F_V3F) {
      const double v[5] = {c[2], c[3], c[0], c[1], z};
      t.AddVertex(format, v);
    } else {
      const double v[3] = {c[0], c[1], z};
      t.AddVertex(format, v);
    }
  }
}

// The same as a grid of n x n squares (so that, converted to the globe, it
// follows the curved surface).
inline void AddGrid(GCacheTree& t, double x0, double y0, double x1, double y1, double z, int n) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double ax = x0 + (x1 - x0) * i / n, bx = x0 + (x1 - x0) * (i + 1) / n;
      const double ay = y0 + (y1 - y0) * j / n, by = y0 + (y1 - y0) * (j + 1) / n;
      AddSquare(t, kGCacheV3F, ax, ay, bx, by, z);
    }
  }
}

inline void MarkUnlit(GCacheTree& t) {
  auto* unlit = new GCacheNode;
  unlit->kind = kGCacheUnlit;
  t.LinkNode(t.AllocNode(unlit));
  t.flags |= kGCacheUnlitFlag;
}

}  // namespace tree_draw
