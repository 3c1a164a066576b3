#pragma once
// Frames of 512 x 512 whose after-draw event runs a test's drawing, with
// the window position of globe points under the after-draw view.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "tests/render/cachetree/TreeDrawSupport.h"

namespace drape_test {

struct DrapeFrame : render_test::FrameFixture {
  static constexpr int kSide = 512;
  tree_draw::AfterDraw sink;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  // The after-draw view of the last frame.
  double model[16] = {}, projection[16] = {};
  GLint viewport[4] = {};

  void SetUp() override {
    FrameFixture::SetUp();
    Attach(kSide, kSide);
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
  // A frame drawing `draw` in its after-draw event (in opaque red unless
  // draw sets a colour); saved as <name>.png under tests/output when named.
  render_test::Pixels Frame(const std::function<void()>& draw, const std::string& name = "") {
    sink.draw = [&] {
      glGetDoublev(GL_MODELVIEW_MATRIX, model);
      glGetDoublev(GL_PROJECTION_MATRIX, projection);
      glGetIntegerv(GL_VIEWPORT, viewport);
      glColor4d(1, 0, 0, 1);
      if (draw) draw();
    };
    viewer->MakeContextCurrent();
    S()->Redraw(camera);
    sink.draw = nullptr;
    render_test::Pixels p = Read();
    if (!name.empty()) tree_draw::TreeFrame::Save(p, name);
    return p;
  }
  // Frames until the engine has its tiles (the first frame starts the engine).
  void Settle() {
    ASSERT_EQ(DrawUntilComplete(), S_OK);
  }
  // The pixel (column, row from the top) of a longitude and latitude on the
  // bare globe in the last frame's view.
  bool PixelOf(double lon, double lat, int* x, int* y, double height = 0) const {
    double p[3];
    sky->GlobePosition(lon, lat, height, p);
    double wx, wy, wz;
    if (gluProject(p[0], p[1], p[2], model, projection, viewport, &wx, &wy, &wz) != GL_TRUE) return false;
    *x = int(std::floor(wx));
    *y = kSide - 1 - int(std::floor(wy));
    return *x >= 0 && *x < kSide && *y >= 0 && *y < kSide;
  }
  static bool IsRed(const uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }
  static bool IsYellow(const uint8_t* p) { return p[0] > 200 && p[1] > 200 && p[2] < 60; }
  // The capability bytes the engine set, cleared or kept per form.
  void Forms(bool twoSided, bool ati, bool nvClamp, bool program) {
    if (!formsKept) {
      kept[0] = sky->hasTwoSidedStencil;
      kept[1] = sky->hasAtiSeparateStencil;
      kept[2] = sky->hasNvDepthClamp;
      kept[3] = sky->hasDepthClampProgram;
      formsKept = true;
    }
    sky->hasTwoSidedStencil = twoSided ? kept[0] : 0;
    sky->hasAtiSeparateStencil = ati ? kept[1] : 0;
    sky->hasNvDepthClamp = nvClamp ? kept[2] : 0;
    sky->hasDepthClampProgram = program ? kept[3] : 0;
  }
  bool formsKept = false;
  uint8_t kept[4] = {0, 0, 0, 0};
};

// Immediate drawing in the after-draw event: draw mode 2, a texture table,
// the camera over longitude 0, latitude 0.
struct DrawingFrame : DrapeFrame {
  void SetUp() override {
    DrapeFrame::SetUp();
    Place(0, 0, 10000);
    Settle();
    sky->drawMode = 2;
    sky->textureTableLoaded = 1;
  }
  void TearDown() override {
    sky->drawMode = 0;
    sky->textureTableLoaded = 0;
    sky->drawFlags = 0;
    DrapeFrame::TearDown();
  }
};

}  // namespace drape_test
