// One frame of a display: housekeeping, viewport and engine view, sky and
// lights, the host's before-draw hooks, the engine's scene, grid, after-draw
// hooks, head-up display, grid labels and screen overlays, in that order.
#include "render/SceneDraw.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cooker/HelperProgress.h"
#include "display/EngineCallbacks.h"
#include "display/FireSkyvaneEvent.h"
#include "display/Skyvane.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/Wgl.h"
#include "platform/windows/Beep.h"
#include "platform/windows/Window.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/Scene.h"
#include "tilecache/TexturePurge.h"

namespace {
constexpr double kDegToRad = 0.0174532925194;
constexpr size_t kMemoryProbeBytes = 1048576;
constexpr LONG kDefaultMaxViewportWidth = 1024;
constexpr LONG kDefaultMaxViewportHeight = 768;

// Names and the scaled view of the frame for the display's own drawing.
void LoadDisplayView(const FrameState& f) {
  glInitNames();
  for (int i = 0; i < 3; ++i) glPushName(0xFFFFFFFFu);
  const double s = f.matrixScale;
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glFrustum(f.narrow[0] / s, f.narrow[1] / s, f.narrow[2] / s, f.narrow[3] / s, f.narrow[4] / s, f.narrow[5] / s);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glPushMatrix();
  glMultMatrixd(f.sceneMatrix);
}
}  // namespace

uint8_t& FrameIncompleteFlag() {
  static uint8_t flag = 0;
  return flag;
}
uint8_t& OutOfMemoryFlag() {
  static uint8_t flag = 0;
  return flag;
}
uint8_t& TexturePurgeFlag() {
  static uint8_t flag = 0;
  return flag;
}

int CookProgressPercent(int32_t position, int32_t range, int32_t offset) {
  // A span of one count would divide by zero: nothing to show until there are two.
  const int64_t span = int64_t(range) + int64_t(offset);
  if (span <= 1) return -1;
  return static_cast<int>((int64_t(position) * 100) / (span - 1));
}

void SkyColorForAltitude(double d, double radiusMetres, const float low[3], const float high[3],
                         const float band[2], float out[3]) {
  float t = (static_cast<float>(d) - 1.0f) * static_cast<float>(radiusMetres / 1000.0) - band[0];
  const float width = band[1] - band[0];
  t = width != 0.0f ? t / width : (t > 0 ? 1.0f : 0.0f);
  t = std::clamp(t, 0.0f, 1.0f);
  for (int i = 0; i < 3; ++i) out[i] = t * high[i] + (1.0f - t) * low[i];
}

HRESULT Skyvane::DrawScene(IUnknown* camera, bool selecting) {
  // 1. Null camera.
  if (camera == nullptr) return E_INVALIDARG;
  FrameState& f = frame;

  // 2. Helper progress.
  PollHelperCookProgress(this);

  // 3. Memory probe: drop the GPU copies of textures when memory runs short.
  bool lowMemory = OutOfMemoryFlag() != 0 || TexturePurgeFlag() != 0;
  if (!lowMemory) {
    void* probe = std::malloc(kMemoryProbeBytes);
    lowMemory = probe == nullptr;
    std::free(probe);
  }
  if (lowMemory) {
    Beep(5555, 1);
    PurgeResidentTextures(this);
    if (engineManager != nullptr) {
      engineManager->RetireBigTiles(4, 0);
      engineManager->RetireBigTiles(0, 0);
      engineManager->RetireBigTiles(1, 0);
    }
    OutOfMemoryFlag() = 0;
  }

  // 4.-6.
  redrawPending = 0;
  deferredDrawContainer.clear();

  // 7. The OpenGL viewport keeps the viewer's full size.
  int vx = 0, vy = 0, width = 0, height = 0;
  // The camera's viewport: the client area of the window being drawn.
  RECT client{};
  if (HWND window = WindowFromDC(wglGetCurrentDC()); window != nullptr && GetClientRect(window, &client)) {
    width = client.right - client.left;
    height = client.bottom - client.top;
  } else {
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    vx = viewport[0];
    vy = viewport[1];
    width = viewport[2];
    height = viewport[3];
  }
  glViewport(vx, vy, width, height);

  // 8. The engine sees at most the maximum internal viewport.
  LONG maxW = kDefaultMaxViewportWidth, maxH = kDefaultMaxViewportHeight;
  if (options) options->GetMaxInternalViewport(&maxW, &maxH);
  if (width > 0 && height > 0) {
    if (maxW < width) {
      height = static_cast<int>(static_cast<float>(maxW) * (static_cast<float>(height) / static_cast<float>(width)));
      width = maxW;
    }
    if (maxH < height) {
      width = static_cast<int>(static_cast<float>(maxH) * (static_cast<float>(width) / static_cast<float>(height)));
      height = maxH;
    }
  }

  // 9. Focal length; this camera is the frame's.
  double fov = 30.0;
  ICamera* hostCamera = nullptr;
  camera->QueryInterface(__uuidof(ICamera), reinterpret_cast<void**>(&hostCamera));
  if (hostCamera != nullptr) {
    hostCamera->get_ViewFieldAngle(&fov);
    hostCamera->Release();
  }
  f.fieldOfView = fov;
  int focal = static_cast<int>(std::sqrt(double(width) * width + double(height) * height) * 0.5 /
                               std::tan(fov * 0.017453292519943295 * 0.5));
  currentCamera = camera;

  // 10. The camera window, read from the camera at every draw (a pick pass
  // narrows it), and the size dims of the whole virtual view of which the
  // window is a part.
  {
    double cw[4] = {0, 1, 0, 1};
    IGlobeCamera* globeCamera = nullptr;
    camera->QueryInterface(__uuidof(IGlobeCamera), reinterpret_cast<void**>(&globeCamera));
    if (globeCamera != nullptr) {
      if (FAILED(globeCamera->GetCameraWindow(&cw[0], &cw[1], &cw[2], &cw[3]))) cw[0] = 0, cw[1] = 1, cw[2] = 0, cw[3] = 1;
      globeCamera->Release();
    }
    std::copy(cw, cw + 4, f.cameraWindow);
  }
  const double* w = f.cameraWindow;
  if (!selecting && w[1] - w[0] > 0 && w[3] - w[2] > 0) {
    width = static_cast<int>(width / (w[1] - w[0]));
    height = static_cast<int>(height / (w[3] - w[2]));
    focal = static_cast<int>(focal / (w[1] - w[0]));
  }
  // A window of no width or height still gives the engine a usable size.
  f.sizeWidth = std::max(width, 1);
  f.sizeHeight = std::max(height, 1);
  f.sizeFocal = std::max(focal, 1);
  if (scene != nullptr) scene->SetSizeDims(f.sizeWidth, f.sizeHeight, f.sizeFocal);

  // 11.-12.
  f.selecting = selecting ? 1 : 0;
  if (engineManager != nullptr) {
    engineManager->SetSelecting(selecting);
    engineManager->SetFlyingInSpaceMode(f.mode1 != 0 && f.mode2 == 0);
  }

  // 13. View and frustums.
  SetupViewFrustum(1.0);

  // 14.-16. Visible extent, corners on the globe, navigation in space.
  if (engineManager != nullptr) {
    engineManager->SetVisibleExtent(fov, -180.0, 180.0, -90.0, 90.0);
    for (vozScene* s = engineManager->FirstScene(); s != nullptr; s = engineManager->GetScene()) {
      s->SetNumCornersOnGlobe(0);
    }
    engineManager->SetNavigatingInSpaceMode(f.zBuffer != 0 || (f.mode1 == 0 && f.mode2 == 0));
  }

  // 17. Sky colour by altitude.
  if (!selecting) {
    if (f.backgroundMode == 0) {
      const double R = globeRadius > 0 ? globeRadius : (scene != nullptr ? scene->GetRadius() * 1000.0 : 6378137.0);
      SkyColorForAltitude(f.observerDistance, R, f.lowAltitudeColor, f.highAltitudeColor, f.altitudeBand,
                          f.backgroundColor);
      glClearColor(f.backgroundColor[0], f.backgroundColor[1], f.backgroundColor[2], 1.0f);
    } else if (f.backgroundMode == 1) {
      std::copy(f.lowAltitudeColor, f.lowAltitudeColor + 3, f.backgroundColor);
      glClearColor(f.backgroundColor[0], f.backgroundColor[1], f.backgroundColor[2], 1.0f);
    }
  }

  // 18.-21. Clear and the depth state.
  const bool depth = scene != nullptr && scene->GetModeFlag(1);
  glClear(depth ? (GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT) : GL_COLOR_BUFFER_BIT);
  glDepthFunc(GL_LEQUAL);
  glAlphaFunc(GL_GREATER, 0.05f);
  if (!selecting) {
    glEnable(GL_BLEND);
    f.texturesChanged = 0;
    // Layers switch on and off by the view distance (the focal length scales
    // it to that of a 600-pixel window).
    UpdateLayerScaleState((f.observerDistance - 1.0) * (600.0 / f.sizeFocal), f.mode2);
    for (int i = 0; i < 3; ++i) fetchObserver[i] = f.observer[i];
  }
  if (depth) {
    glEnable(GL_DEPTH_TEST);
  } else {
    glDisable(GL_DEPTH_TEST);
  }
  glCullFace(GL_BACK);

  // 22.
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();

  ISceneViewer* activeViewer = mainViewer;
  VARIANT_BOOL handled = VARIANT_FALSE;
  if (!selecting) {
    // 24. Two directional lights from the sun and from the opposite side.
    double sunLat = 0, sunLon = 0;
    get_SunPosition(&sunLat, &sunLon);
    const double a = sunLat * kDegToRad, b = (sunLon + 90.0) * kDegToRad;
    const float v[3] = {static_cast<float>(std::sin(b) * std::cos(a)), static_cast<float>(-std::cos(b) * std::cos(a)),
                        static_cast<float>(std::sin(a))};
    double m[16];
    if (scene != nullptr) {
      scene->GetMatrix(m);
    } else {
      std::copy(f.sceneMatrix, f.sceneMatrix + 16, m);
    }
    float L[4] = {0, 0, 0, 0};
    for (int row = 0; row < 3; ++row) {
      L[row] = static_cast<float>(m[row]) * v[0] + static_cast<float>(m[4 + row]) * v[1] +
               static_cast<float>(m[8 + row]) * v[2];
    }
    const float minusL[4] = {-L[0], -L[1], -L[2], 0};
    glLightfv(GL_LIGHT0, GL_POSITION, L);
    glLightfv(GL_LIGHT1, GL_POSITION, minusL);

    // 26.-29. The display's view, the star field and the before-draw hooks.
    if (activeViewer != nullptr) {
      LoadDisplayView(f);
      if (f.showStars != 0) {
        glPushAttrib(0xFFFFF);
        if (f.starList == 0) BuildStarList();
        // The sky sphere around the observer, between the camera's nearest
        // and farthest distances so that the view's planes keep it.
        double a = 0, b = 0, c = 0;
        ICamera* skyCamera = nullptr;
        camera->QueryInterface(__uuidof(ICamera), reinterpret_cast<void**>(&skyCamera));
        const bool haveSky = skyCamera != nullptr && SUCCEEDED(skyCamera->GetViewDistances(0, 1.0, &a, &b, &c, &c));
        if (skyCamera) skyCamera->Release();
        const double r = (a + b) / 2;
        if (f.starList != 0 && f.observerDistance >= 1.03 && haveSky && std::isfinite(r) && r > 0) {
          glPushMatrix();
          glTranslated(f.observer[0], f.observer[1], f.observer[2]);
          glScaled(r, r, r);
          glCallList(f.starList);
          glPopMatrix();
        }
        glPopAttrib();
      }
      FireSkyvaneEvent(this, [&](ISkyvaneEvents* sink) { sink->Event9(activeViewer, &handled); });
      glMatrixMode(GL_MODELVIEW);
      glPopMatrix();
      DrawVectorContainerCallback(this, u"/BeforeDraw");
    }
  }

  // 30. The engine's scene.
  if (handled == VARIANT_FALSE && f.cooking == 0 && scene != nullptr) {
    ApplyEngineProjection();
    if (!selecting) StopTextureThreads(this, false, false);
    if (scene->Draw()) FrameIncompleteFlag() = 1;
  }

  HRESULT gridResult = S_OK;
  if (!selecting) {
    if (activeViewer != nullptr) {
      // 32.-34. After-draw view, the grid, hooks and the "/AfterDraw" graphics.
      LoadDisplayView(f);
      DrawGrid(camera);
      FireSkyvaneEvent(this, [&](ISkyvaneEvents* sink) { sink->Event10(activeViewer); });
      glMatrixMode(GL_MODELVIEW);
      glPopMatrix();
      DrawVectorContainerCallback(this, u"/AfterDraw");
    }
    // 35.-37. Head-up display, grid labels, screen overlays.
    DrawHud(camera);
    gridResult = DrawGridLabels(camera);
    DrawScreenOverlays();
  }

  // 38.
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  redrawPending |= FrameIncompleteFlag();
  const bool incomplete = FrameIncompleteFlag() != 0;
  FrameIncompleteFlag() = 0;
  if (FAILED(gridResult)) return gridResult;
  return incomplete ? S_FALSE : S_OK;
}

void Skyvane::DrawScreenOverlays() {
  UpdateCreditsOverlay();
  // What the screen display's redraw asks of the overlay callback: every entry.
  DrawOverlay(-1, 0);
}

void Skyvane::RotateToNormal(const double n[3]) {
  const double cz = n[2];
  if (cz >= 0.99999999999999) return;
  if (cz <= -0.99999999999999) {
    glRotated(180, 1, 0, 0);
    return;
  }
  glRotated(std::acos(cz) * 57.29577951308232, -n[1], n[0], 0);
}
