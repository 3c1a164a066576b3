#pragma once
// A display with one offscreen viewer, frames drawn through ISkyvane3 and
// read back from the viewer's window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "display/GLThread.h"
#include "display/Skyvane.h"
#include "display/SkyvaneGlobeView.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/Wgl.h"
#include "platform/orbicon/Scene.h"
#include "platform/windows/Registry.h"

namespace render_test {

struct Pixels {
  std::vector<uint8_t> rgba;
  int width = 0, height = 0;
  const uint8_t* At(int x, int y) const { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

struct FrameFixture : ::testing::Test {
  std::string registryFolder;
  Skyvane* sky = nullptr;
  ISceneViewer* viewer = nullptr;
  ICamera* camera = nullptr;

  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-render-test-XXXXXX";
    registryFolder = mkdtemp(pattern);
    setenv("NIMBREL_REGISTRY_DIR", registryFolder.c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
    nimbrel::om::RegisterObjectModelClasses();
    sky = new Skyvane();
    Skyvane::Loader().helperLoaderThreads = 1;
  }
  void TearDown() override {
    if (camera) camera->Release();
    if (viewer) S()->RemoveViewer(viewer);
    sky->GetNonDelegatingUnknown()->Release();
    if (viewer) viewer->Release();
    EXPECT_FALSE(GLThreadExists());
    nimbrel::win::ResetRegistryForTests();
    std::filesystem::remove_all(registryFolder);
  }
  ISkyvane3* S() { return static_cast<ISkyvane3*>(sky); }

  // Attaches a viewer of that size; the camera keeps the full view.
  void Attach(int width, int height) {
    ASSERT_EQ(nimbrel::om::CreateOffscreenViewer(width, height, 0, u"frame test", &viewer), S_OK);
    ASSERT_EQ(S()->AddViewer(viewer), S_OK);
    S()->putref_MainViewer(viewer);
    ASSERT_EQ(viewer->get_Camera(&camera), S_OK);
  }
  void Place(double latitude, double longitude, double altitudeKm) {
    IGlobeCamera* globeCamera = nullptr;
    ASSERT_EQ(camera->QueryInterface(__uuidof(IGlobeCamera), reinterpret_cast<void**>(&globeCamera)), S_OK);
    globeCamera->SetObserverLatLonAlt(latitude, longitude, altitudeKm);
    globeCamera->Release();
    camera->Apply();
  }
  // Redraws until a frame is complete (or a generous budget is spent).
  HRESULT DrawUntilComplete() {
    HRESULT hr = S_FALSE;
    for (int i = 0; i < 500 && hr == S_FALSE; ++i) {
      viewer->MakeContextCurrent();
      hr = S()->Redraw(camera);
    }
    return hr;
  }
  // Redraws until a frame is complete, however long the fetch thread takes
  // to make the tiles the frames ask for (a frame that never completes
  // fails by the test's time-out).
  HRESULT DrawUntilWhole() {
    HRESULT hr = S_FALSE;
    while (hr == S_FALSE) {
      viewer->MakeContextCurrent();
      hr = S()->Redraw(camera);
      std::this_thread::yield();
    }
    return hr;
  }
  // One redraw into a frame first filled with a marker colour; true when
  // the redraw painted over it (the frame was drawn).
  bool RedrawPaints(HRESULT* result = nullptr) {
    viewer->MakeContextCurrent();
    glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    const HRESULT hr = S()->Redraw(camera);
    if (result) *result = hr;
    viewer->MakeContextCurrent();
    uint8_t corner[4] = {0, 0, 0, 0};
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, corner);
    return !(corner[0] == 255 && corner[1] == 0 && corner[2] == 255);
  }
  bool Visible() {
    VARIANT_BOOL visible = 0;
    EXPECT_EQ(S()->get_Visible(&visible), S_OK);
    return visible != 0;
  }
  // The projection the last frame left loaded: near and far planes.
  static void ProjectionPlanes(double* nearPlane, double* farPlane) {
    double m[16];
    glGetDoublev(GL_PROJECTION_MATRIX, m);
    *nearPlane = m[14] / (m[10] - 1.0);
    *farPlane = m[14] / (m[10] + 1.0);
  }
  // Window pixel (from the top-left) of a surface position in the last
  // frame's view: its scene matrix and narrow frustum.
  bool Project(double lon, double lat, int* x, int* y) {
    const FrameState& f = sky->frame;
    const double s = f.matrixScale != 0 ? f.matrixScale : 1.0, k = 3.141592653589793 / 180;
    double projection[16];
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glFrustum(f.narrow[0] / s, f.narrow[1] / s, f.narrow[2] / s, f.narrow[3] / s, f.narrow[4] / s, f.narrow[5] / s);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    const GLint vp[4] = {f.viewport[0], f.viewport[1], f.viewport[2], f.viewport[3]};
    double wx = 0, wy = 0, wz = 0;
    if (gluProject(std::cos(lat * k) * std::cos(lon * k), std::cos(lat * k) * std::sin(lon * k), std::sin(lat * k),
                   f.sceneMatrix, projection, vp, &wx, &wy, &wz) != GL_TRUE)
      return false;
    *x = int(wx), *y = vp[3] - 1 - int(wy);
    return *x >= 0 && *x < vp[2] && *y >= 0 && *y < vp[3];
  }
  Pixels Read() {
    Pixels p;
    HDC dc = nullptr;
    viewer->get_hDC(&dc);
    glFinish();
    SwapBuffers(dc);
    nimbrel::om::OffscreenViewerInfo info;
    EXPECT_TRUE(nimbrel::om::GetOffscreenViewerInfo(viewer, &info));
    EXPECT_TRUE(nimbrel::gl::ReadWindowPixels(info.window, p.rgba, p.width, p.height));
    return p;
  }
};

}  // namespace render_test
