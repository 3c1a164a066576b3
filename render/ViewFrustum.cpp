// The engine scene's view from the host's camera: view parameters and scene
// matrix, matrix scale, near and far planes, the full and narrow frustums,
// the z-buffer decision, the coordinate origin and the view angles.
#include "render/ViewFrustum.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "display/Skyvane.h"
#include "framework/SettingsKey.h"
#include "platform/objectmodel/Camera.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/Scene.h"
#include "platform/windows/Registry.h"

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDefaultZBufferKm = 100.0;
// The options' near and far values before scaling.
constexpr double kNearValue = 0.1;
constexpr double kFarValue = 1.0;
// Below this the observer counts as on the reference sphere: the scale stays finite.
constexpr double kMinSphereDistance = 1e-9;

double GlobeRadiusMetres(const Skyvane* display) {
  if (display->globeRadius > 0) return display->globeRadius;
  return display->scene != nullptr ? display->scene->GetRadius() * 1000.0 : 6378137.0;
}

void GeoToGlobe(double latitude, double longitude, double heightMetres, double radiusMetres, double out[3]) {
  const double s = (radiusMetres + heightMetres) / radiusMetres;
  const double la = latitude * kPi / 180.0, lo = longitude * kPi / 180.0;
  out[0] = std::cos(la) * std::cos(lo) * s;
  out[1] = std::cos(la) * std::sin(lo) * s;
  out[2] = std::sin(la) * s;
}

// The activation height from the settings key, written back when unusable.
double ReadZBufferActivationKm() {
  double km = kDefaultZBufferKm;
  const String path = MapRegistryKeyPath(kSettingsKeyPath);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return km;
  }
  String text;
  if (velmar::ReadRegistryText(key, u"Z-Buffer: Activation Height [km]", &text, 256)) {
    km = ParseLocaleDouble(text.c_str());
  } else {
    char16_t value[16];
    const char* ascii = "100.0";
    int i = 0;
    for (; ascii[i] != 0; ++i) value[i] = static_cast<char16_t>(ascii[i]);
    value[i] = 0;
    velmar::WriteRegistryText(key, u"Z-Buffer: Activation Height [km]", value);
  }
  RegCloseKey(key);
  return km;
}

bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == nullptr || b == nullptr) return a == b;
  IUnknown* ua = nullptr;
  IUnknown* ub = nullptr;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub));
  const bool same = ua == ub;
  if (ua) ua->Release();
  if (ub) ub->Release();
  return same;
}
}  // namespace

double& LabelScale() {
  static double scale = 1.0;
  return scale;
}

double& ZBufferActivationRadius() {
  static double radius = -1.0;
  return radius;
}

void Skyvane::SetupViewFrustum(double r) {
  FrameState& f = frame;
  // 1. The current camera, and the active viewer's camera when there is one.
  if (currentCamera == nullptr) return;
  if (mainViewer != nullptr) {
    ICamera* active = nullptr;
    mainViewer->get_Camera(&active);
    const bool same = active == nullptr || SameObject(active, currentCamera);
    if (active) active->Release();
    if (!same) {
      currentCamera = nullptr;
      return;
    }
  }
  if (scene == nullptr) return;
  ICamera* camera = nullptr;
  IGlobeCamera* globeCamera = nullptr;
  currentCamera->QueryInterface(__uuidof(ICamera), reinterpret_cast<void**>(&camera));
  currentCamera->QueryInterface(__uuidof(IGlobeCamera), reinterpret_cast<void**>(&globeCamera));
  if (camera == nullptr || globeCamera == nullptr) {
    if (camera) camera->Release();
    if (globeCamera) globeCamera->Release();
    return;
  }
  const double R = GlobeRadiusMetres(this);
  // The host's camera places the observer geographically and looks at the
  // point beneath it (an orbit about that target: both mode values 0).
  double latitude = 0, longitude = 0, altitudeKm = 0;
  globeCamera->GetObserverLatLonAlt(&latitude, &longitude, &altitudeKm);
  camera->Release();
  globeCamera->Release();

  // 2.-4. Viewing distance, observer and target, modes.
  f.referenceRadius = r;
  GeoToGlobe(latitude, longitude, altitudeKm * 1000.0, R, f.observer);
  GeoToGlobe(latitude, longitude, 0.0, R, f.target);
  double dir[3] = {f.target[0] - f.observer[0], f.target[1] - f.observer[1], f.target[2] - f.observer[2]};
  const double dirLength = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
  for (int i = 0; i < 3; ++i) f.viewDirection[i] = dirLength > 0 ? dir[i] / dirLength : (i == 2 ? -1.0 : 0.0);
  f.mode1 = 0;
  f.mode2 = 0;
  double D = 1.0 + altitudeKm * 1000.0 / R;
  if (f.mode1 == 0 && f.mode2 == 0) D -= 1.0;

  // 5. Scales.
  const double d = std::sqrt(f.observer[0] * f.observer[0] + f.observer[1] * f.observer[1] +
                             f.observer[2] * f.observer[2]);
  f.observerDistance = d;
  double s = 1.0 / std::max(std::fabs(d - r), kMinSphereDistance);
  scene->SetSymbolScale(s);
  double k = 1.0;
  if ((f.mode1 == 0 || D < 0.5) && s > 400.0) {
    s = 400.0;
    k = D * 400.0;
  }
  scene->SetMatrixScale(s);
  f.matrixScale = s;

  // 6.-9. Horizon, near and far.
  double h = std::sqrt(std::fabs(d * d - r));
  if (h < 0.007) h = 0.007;
  f.horizonDistance = h;
  double farV = kFarValue, nearV = kNearValue;
  if (k < 1.0) nearV *= k;
  // An observer exactly on the surface in the orbit mode has D = 0: keep a
  // near plane that the depth buffer can resolve.
  if (!(nearV > 0)) nearV = kNearValue * 1e-6;
  farV = farV * 1.05 * s * h;
  scene->SetFarFactor(farV);
  if (farV * 2e-05 > nearV && h > 0.05) nearV = farV * 2e-05;
  if (nearV > 0.0006 && h < 0.01) nearV = 0.0006;

  // 10.-13. Frustums.
  const double width = std::max(1, f.sizeWidth), height = std::max(1, f.sizeHeight);
  const double focal = std::max(1, f.sizeFocal);
  const double fx = width * nearV / focal, fy = height * nearV / focal;
  const double full[6] = {-fx, fx, -fy, fy, nearV, farV};
  std::copy(full, full + 6, f.full);
  scene->SetFullFrustum(full[0], full[1], full[2], full[3], full[4], full[5]);
  const double* w = f.cameraWindow;
  const double hx = (w[1] - w[0]) * fx, hy = (w[3] - w[2]) * fy;
  const double cx = (w[1] + w[0] - 1) * fx, cy = (w[3] + w[2] - 1) * fy;
  const double narrow[6] = {cx - hx, cx + hx, cy - hy, cy + hy, nearV, farV};
  std::copy(narrow, narrow + 6, f.narrow);
  scene->SetNarrowFrustum(narrow[0], narrow[1], narrow[2], narrow[3], narrow[4], narrow[5]);
  if (f.selecting == 0) {
    scene->SetFrustumParameters(narrow[0], narrow[1], narrow[2], narrow[3], narrow[4], narrow[5]);
  } else {
    scene->SetFrustumParameters(full[0], full[1], full[2], full[3], full[4], full[5]);
    f.selectionNear = nearV;
    f.selectionFar = farV;
  }

  // 14.-16. Control mode, view parameters and scene matrix (orbit about the target).
  scene->SetControlMode(f.mode1 == 0 ? 1 : 0);
  f.negatedRoll = -0.0;
  const double P[6] = {latitude, longitude, 0.0, 0.0, 90.0, f.negatedRoll};
  scene->SetSurfaceInclination(kPi / 2);
  scene->SetViewParameters(P, D * R / 1000.0);
  scene->SetMatrixScale(s);
  scene->GetMatrix(f.sceneMatrix);

  // 17.-18. Z-buffer.
  double& activation = ZBufferActivationRadius();
  if (activation < 0) activation = ReadZBufferActivationKm() * 1000.0 / R;
  f.zBuffer = (std::fabs(P[4]) > 45.0) || (d > activation * terrainScale + 1.0) ? 1 : 0;

  // 19.-20. Coordinate origin rebase when the observer moved far from it.
  const double T = R * 2e-06;
  const double o3 = altitudeKm, t1 = latitude, t2 = longitude;
  const double p1 = f.originGeographic[0], p2 = f.originGeographic[1], p3 = f.originGeographic[2];
  bool rebase = false;
  if (o3 > T) {
    rebase = p3 < T;
  } else if (o3 < T) {
    const double tol = std::fabs(o3) * 0.1 + 0.01;
    double dl = std::fabs(p2 - t2);
    if (dl > 180) dl = 360 - dl;
    rebase = p3 > T || std::fabs(o3) > 10 * std::fabs(p3) || std::fabs(p3) > 10 * std::fabs(o3) || dl > tol ||
             std::fabs(p1 - t1) > tol;
  }
  if (rebase) {
    GeoToGlobe(t1, t2, o3 * 1000.0, R, f.coordinateOrigin);
    f.originGeographic[0] = t1;
    f.originGeographic[1] = t2;
    f.originGeographic[2] = o3;
  }
  // 21. The model-view matrix relative to the origin: the scene matrix with
  // the origin moved to the front.
  std::copy(f.sceneMatrix, f.sceneMatrix + 16, f.relativeModelView);
  for (int row = 0; row < 3; ++row) {
    f.relativeModelView[12 + row] += f.sceneMatrix[row] * f.coordinateOrigin[0] +
                                     f.sceneMatrix[4 + row] * f.coordinateOrigin[1] +
                                     f.sceneMatrix[8 + row] * f.coordinateOrigin[2];
  }

  // 22. What OpenGL holds now.
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  for (int i = 0; i < 4; ++i) f.viewport[i] = viewport[i];
  glGetDoublev(GL_PROJECTION_MATRIX, f.projection);

  // 23. View angles of the target seen from the observer.
  const double ex = f.target[0] - f.observer[0], ey = f.target[1] - f.observer[1], ez = f.target[2] - f.observer[2];
  f.viewAzimuth = std::atan2(ey, ex) * kRadToDeg - 90.0;
  f.viewPolarAngle = std::atan2(ez, std::sqrt(ex * ex + ey * ey)) * kRadToDeg + 90.0;

  // 24. Label scale (a viewport of no width keeps the last one).
  if (f.viewport[2] > 0) LabelScale() = 22045870.23059528 / f.viewport[2];
}

void Skyvane::ApplyEngineProjection() {
  const double* n = frame.narrow;
  const double factor = frame.referenceRadius > 1.02 ? 5.0 : 1.0;
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glFrustum(n[0], n[1], n[2], n[3], n[4], n[5] * factor);
  glMatrixMode(GL_MODELVIEW);
}

void AdjustGlobeViewProps(Skyvane* display, double r) {
  if (display == nullptr) return;
  display->SetupViewFrustum(r);
  display->ApplyEngineProjection();
}
