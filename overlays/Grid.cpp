/*
 * Holds what the globe's grids share: the camera, the conversion from longitude and latitude to
 * scene points, the visibility rules, line and label drawing, and the OpenGL state around them.
 * BeginDraw comes first, because it stores the camera that the geometry methods read. Scene
 * coordinates are in globe radii from the centre, so the surface lies at 1, which both horizon
 * calculations count on. Two guard objects change OpenGL settings on construction and put them
 * back on destruction.
 */
#include "overlays/Grid.h"

#include <algorithm>
#include <cmath>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/CoordinateFormatter.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/Fonts.h"
#include "platform/plinthos/Resources.h"
#include "platform/windows/Utf.h"

namespace {

constexpr double kRadToDeg = 57.29577951308232;

template <class I>
I* Query(IUnknown* object) {
  I* out = nullptr;
  if (object != nullptr) object->QueryInterface(I::kIID, reinterpret_cast<void**>(&out));
  return out;
}

String Resource(UINT id, const char16_t* fallback) {
  const auto text = nimbrel::plinthos::LoadStringResource(id);
  return text ? String(std::u16string(*text).c_str()) : String(fallback);
}
String FirstCharacter(UINT id, const char16_t* fallback) {
  const String text = Resource(id, fallback);
  return text.GetLength() > 0 ? String(text.c_str(), 1) : String(fallback);
}

double Length(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Consumes the caller's reference to the point, so Observer and Target release only the camera
// interface. A null point is simply a failure.
bool PointXyz(IPoint* point, double out[3]) {
  if (point == nullptr) return false;
  double x = 0, y = 0, z = 0;
  const bool ok = SUCCEEDED(point->QueryCoords(&x, &y)) && SUCCEEDED(point->get_Z(&z));
  point->Release();
  out[0] = x, out[1] = y, out[2] = z;
  return ok && std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

}  // namespace

CGrid::CGrid() : view(new GridView) {
  view->spatialReference = CreateWgs84GeographicSR();
  IUnknown* converter = nullptr;
  PlinCreateInstance(CLSID_CoordinateFormatter, nullptr, 0x17, IID_IUnknown, reinterpret_cast<void**>(&converter));
  format.angleConverter = Query<IAngleConverter>(converter);
  if (converter != nullptr) converter->Release();
  format.degreeMark = Resource(1436, u"\u00B0");
  format.minuteMark = Resource(1437, u"'");
  format.secondMark = Resource(1438, u"\"");
  format.north = FirstCharacter(1439, u"N");
  format.south = FirstCharacter(1440, u"S");
  format.east = FirstCharacter(1441, u"E");
  format.west = FirstCharacter(1442, u"W");
}

CGrid::~CGrid() {
  if (view != nullptr) {
    if (view->camera != nullptr) view->camera->Release();
    if (view->conversion != nullptr) view->conversion->Release();
    if (view->spatialReference != nullptr) view->spatialReference->Release();
    delete view;
    view = nullptr;
  }
  if (sceneKey != nullptr) sceneKey->Release();
  sceneKey = nullptr;
  if (format.angleConverter != nullptr) format.angleConverter->Release();
  format.angleConverter = nullptr;
}

// The conversion is fetched anew even for the same camera; a null camera leaves it null, and
// ToScene then fails. The radius falls back to the WGS 84 equatorial radius in metres unless the
// camera gives a positive one.
void CGrid::KeepCamera(IUnknown* camera) {
  if (view == nullptr) return;
  if (view->camera != camera) {
    if (camera != nullptr) camera->AddRef();
    if (view->camera != nullptr) view->camera->Release();
    view->camera = camera;
  }
  if (view->conversion != nullptr) view->conversion->Release();
  view->conversion = Query<ICameraPick>(camera);
  view->radius = 6378137.0;
  if (IGlobeCamera* globe = Query<IGlobeCamera>(camera)) {
    double r = 0;
    if (SUCCEEDED(globe->get_GlobeRadius(&r)) && r > 0) view->radius = r;
    globe->Release();
  }
}

// Tells whether lists built for the former key still fit: both keys null, or both readable with
// equal codes, even in different objects. A stored code 5 and a new key reporting 5 allow reuse; a
// code that cannot be read forces a rebuild.
bool CGrid::KeepSceneKey(IUnknown* newKey) {
  auto value = [](IUnknown* key, LONG* out) {
    ISpatialReferenceInfo* info = Query<ISpatialReferenceInfo>(key);
    if (info == nullptr) return false;
    const bool ok = SUCCEEDED(info->get_FactoryCode(out));
    info->Release();
    return ok;
  };
  LONG newValue = 0;
  const bool newValued = value(newKey, &newValue);
  bool reuse = false;
  if (sceneKey == nullptr && newKey == nullptr) {
    reuse = true;
  } else if (sceneKey != nullptr && newKey != nullptr) {
    // Compared with the value the key had when the lists were built, not
    // with what the kept object says now.
    reuse = sceneKeyValued && newValued && sceneKeyValue == newValue;
  }
  if (newKey != sceneKey) {
    if (newKey != nullptr) newKey->AddRef();
    if (sceneKey != nullptr) sceneKey->Release();
    sceneKey = newKey;
  }
  sceneKeyValue = newValue;
  sceneKeyValued = newValued;
  return reuse;
}

bool CGrid::BeginDraw(IUnknown* camera, IUnknown* newKey, bool* reuse) {
  if (view == nullptr) return false;
  KeepCamera(camera);
  // The camera is stored before this test, which measures from it, and the key after it. A key
  // that changes while the grid is hidden thus still differs at the next visible draw, and the
  // lists are rebuilt.
  if (!IsVisible()) return false;
  *reuse = KeepSceneKey(newKey);
  return true;
}

bool CGrid::ToScene(double longitude, double latitude, double height, double out[3]) const {
  if (view == nullptr || view->camera == nullptr || view->conversion == nullptr) return false;
  // The conversion takes the distance from the centre in globe radii.
  const bool ok = SUCCEEDED(view->conversion->GeographicToGlobe(longitude, latitude, 1.0 + height / view->radius,
                                                                &out[0], &out[1], &out[2]));
  return ok && std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2]);
}

bool CGrid::Observer(double out[3]) const {
  // Zeroed first because SetHorizonClipPlane ignores the result and treats a point at the centre
  // as having no direction.
  out[0] = out[1] = out[2] = 0;
  if (view == nullptr || view->camera == nullptr) return false;
  ICamera* camera = Query<ICamera>(view->camera);
  if (camera == nullptr) return false;
  IPoint* point = nullptr;
  camera->get_Observer(&point);
  camera->Release();
  return PointXyz(point, out);
}

bool CGrid::Target(double out[3]) const {
  out[0] = out[1] = out[2] = 0;
  if (view == nullptr || view->camera == nullptr) return false;
  ICamera* camera = Query<ICamera>(view->camera);
  if (camera == nullptr) return false;
  IPoint* point = nullptr;
  camera->get_Target(&point);
  camera->Release();
  return PointXyz(point, out);
}

// The camera's altitude is scaled by 1000 to the unit of the distance limits: 12,000 becomes
// 12,000,000. -1 stands for a distance that could not be read.
double CGrid::GetObserverDistance() const {
  if (view == nullptr || view->camera == nullptr) return -1.0;
  IGlobeCamera* camera = Query<IGlobeCamera>(view->camera);
  if (camera == nullptr) return -1.0;
  double a = 0, b = 0, c = 0;
  const bool ok = SUCCEEDED(camera->GetObserverLatLonAlt(&a, &b, &c));
  camera->Release();
  return ok ? c * 1000.0 : -1.0;
}

bool CGrid::GetTargetGeographic(double* latitude, double* longitude, double* altitude) const {
  if (view == nullptr || view->camera == nullptr) return false;
  IGlobeCamera* camera = Query<IGlobeCamera>(view->camera);
  if (camera == nullptr) return false;
  const bool ok = SUCCEEDED(camera->GetTargetLatLonAlt(latitude, longitude, altitude));
  camera->Release();
  return ok;
}

// Angle in radians at the target between the outward vertical and the line to the observer. Target
// (1, 0, 0) with observer (3, 0, 0) gives 0, looking straight down; observer (1, 2, 0) gives pi /
// 2. The clamp keeps rounding from making acos return NaN, and the -1 of a failed reading passes
// IsVisible's tilt limit.
double CGrid::Tilt() const {
  double o[3], t[3];
  if (!Observer(o) || !Target(t)) return -1.0;
  const double ot[3] = {o[0] - t[0], o[1] - t[1], o[2] - t[2]};
  const double lt = Length(t), lot = Length(ot);
  if (!(lt > 0) || !(lot > 0)) return 0.0;
  const double dot = (t[0] * ot[0] + t[1] * ot[1] + t[2] * ot[2]) / (lt * lot);
  return std::acos(std::clamp(dot, -1.0, 1.0));
}

// Both distance limits are exclusive, and the negated tests refuse NaN. A view tilted beyond
// maxTilt stays visible only above tiltedMinDistance; a maxTilt of zero or less turns the tilt
// rule off.
bool CGrid::IsVisible() {
  if (enabled == 0) return false;
  const double d = GetObserverDistance();
  if (!(d > minDistance) || !(d < maxDistance)) return false;
  if (maxTilt > 0 && Tilt() > maxTilt && !(d > tiltedMinDistance)) return false;
  return true;
}

namespace {
// One strip along a running value at 1 / perDegree steps within each whole
// degree, ending on the end value itself.
template <class Emit>
void DrawRun(double from, double to, LONG perDegree, Emit emit) {
  // The loops stop short of the end, which is emitted once afterwards: 0 to 1.6 at two per degree
  // gives 0, 0.5, 1, 1.5, 1.6. Equal ends give a single vertex, a reversed range nothing.
  if (from > to) return;
  const int n = std::max<LONG>(perDegree, 1);
  glBegin(GL_LINE_STRIP);
  for (double s = from; s < to; s += 1.0) {
    for (int k = 0; k < n; ++k) {
      const double t = s + double(k) / n;
      if (t >= s + 1.0 || t >= to) break;
      emit(t);
    }
  }
  emit(to);
  glEnd();
}
}  // namespace

// A vertex that cannot be converted is left out and the strip joins its neighbours. From -180 to
// 180 both ends fall on the same meridian, which closes the circle.
void CGrid::DrawParallel(double latitude, double fromLongitude, double toLongitude) const {
  if (view == nullptr || view->camera == nullptr) return;
  DrawRun(fromLongitude, toLongitude, verticesPerDegree, [&](double t) {
    double p[3];
    if (ToScene(t, latitude, view->lineHeight, p)) glVertex3d(p[0], p[1], p[2]);
  });
}

void CGrid::DrawMeridian(double longitude, double fromLatitude, double toLatitude) const {
  if (view == nullptr || view->camera == nullptr) return;
  DrawRun(fromLatitude, toLatitude, verticesPerDegree, [&](double t) {
    double p[3];
    if (ToScene(longitude, t, view->lineHeight, p)) glVertex3d(p[0], p[1], p[2]);
  });
}

void CGrid::DrawLabel(double x, double y, double z, BSTR text, const double modelview[16],
                      const double projection[16], const int viewport[4], vozBitmapFont* font) const {
  if (font == nullptr || text == nullptr || view == nullptr || view->camera == nullptr) return;
  double o[3];
  if (!Observer(o)) return;
  const double p[3] = {x, y, z};
  const double lo = Length(o), lp = Length(p);
  if (!(lo > 0) || !(lp > 0)) return;
  // From lo radii out, the surface is visible up to acos(1 / lo) from the point below the
  // observer: at lo = 2 that is 60 degrees, so a label 70 degrees away is dropped.
  const double horizon = std::acos(std::clamp(1.0 / lo, -1.0, 1.0));
  const double angle =
      std::acos(std::clamp((o[0] * p[0] + o[1] * p[1] + o[2] * p[2]) / (lo * lp), -1.0, 1.0));
  if (!(horizon >= angle)) return;
  double wx = 0, wy = 0, wz = 0;
  const GLint vp[4] = {viewport[0], viewport[1], viewport[2], viewport[3]};
  if (gluProject(x, y, z, modelview, projection, vp, &wx, &wy, &wz) != GL_TRUE) return;
  if (!std::isfinite(wx) || !std::isfinite(wy) || !std::isfinite(wz)) return;
  double rect[4] = {0, 0, 0, 0};
  font->GetStringRect(text, rect);
  const double w = rect[2], h = rect[3];
  glDisable(GL_DEPTH_TEST);
  glPushMatrix();
  // wx and wy are window pixels, so the matrices current here must map window coordinates, unlike
  // the scene matrices passed in. A text of 5 by 1 font units shifts 35 left and 7 down, which
  // centres it on the point.
  glTranslated(wx - w * 14 * 0.5, wy - h * 14 * 0.5, wz);
  glScaled(14, 14, 1);
  font->PrintString(text, 0.0);
  glPopMatrix();
}

void CGrid::SetHorizonClipPlane() const {
  glPushMatrix();
  double o[3];
  Observer(o);
  const double r = Length(o);
  const double u[3] = {r > 0 ? o[0] / r : 0, r > 0 ? o[1] / r : 0, r > 0 ? o[2] / r : 1};
  const double lv = std::sqrt(u[0] * u[0] + u[2] * u[2]);
  const double v[3] = {lv > 0 ? u[0] / lv : 0, 0, lv > 0 ? u[2] / lv : 1};
  if (v[2] > -0.99999999999999 && v[2] < 0.99999999999999) {
    const float a = static_cast<float>(std::acos(v[2]) * kRadToDeg);
    glRotatef(u[0] > 0 ? a : -a, 0, 1, 0);
  }
  const double w = u[0] * v[0] + u[2] * v[2];
  if (w > -0.99999999999999 && w < 0.99999999999999) {
    const float a = static_cast<float>(std::acos(w) * kRadToDeg);
    glRotatef(u[1] < 0 ? a : -a, 1, 0, 0);
  }
  const GLdouble plane[4] = {0, 0, 1, r > 0 ? -1.0 / r : 0.0};
  glClipPlane(GL_CLIP_PLANE1, plane);
  glEnable(GL_CLIP_PLANE1);
  glPopMatrix();
}

GridLineState::GridLineState(const CGrid& grid) {
  depth_ = glIsEnabled(GL_DEPTH_TEST) != GL_FALSE;
  // With depth testing off the globe no longer hides the lines behind it; the horizon clip plane
  // does that instead.
  glDisable(GL_DEPTH_TEST);
  grid.SetHorizonClipPlane();
  smooth_ = glIsEnabled(GL_LINE_SMOOTH) != GL_FALSE;
  texture_ = glIsEnabled(GL_TEXTURE_2D) != GL_FALSE;
  blend_ = glIsEnabled(GL_BLEND) != GL_FALSE;
  GLint hint = GL_DONT_CARE;
  glGetIntegerv(GL_LINE_SMOOTH_HINT, &hint);
  hint_ = hint;
  glGetFloatv(GL_LINE_WIDTH, &width_);
  if (grid.smoothLines) {
    glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
    glEnable(GL_LINE_SMOOTH);
  }
  glDisable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  glLineWidth(0.1f);
}

GridLineState::~GridLineState() {
  glHint(GL_LINE_SMOOTH_HINT, static_cast<GLenum>(hint_));
  if (smooth_) glEnable(GL_LINE_SMOOTH); else glDisable(GL_LINE_SMOOTH);
  if (texture_) glEnable(GL_TEXTURE_2D); else glDisable(GL_TEXTURE_2D);
  if (blend_) glEnable(GL_BLEND); else glDisable(GL_BLEND);
  if (depth_) glEnable(GL_DEPTH_TEST); else glDisable(GL_DEPTH_TEST);
  glLineWidth(width_);
  glDisable(GL_CLIP_PLANE1);
}

// Both settings are enabled on entry, so the destructor only has to switch off what was off
// before.
GridLabelState::GridLabelState() {
  texture_ = glIsEnabled(GL_TEXTURE_2D) != GL_FALSE;
  blend_ = glIsEnabled(GL_BLEND) != GL_FALSE;
  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
}

GridLabelState::~GridLabelState() {
  if (!texture_) glDisable(GL_TEXTURE_2D);
  if (!blend_) glDisable(GL_BLEND);
}

void RotateAboutZ(double degrees) { glRotated(degrees, 0, 0, 1); }

// Decodes the bytes as UTF-8, despite the name. The caller frees the result; null gives null.
BSTR AnsiToBSTR(const char* text) {
  if (text == nullptr) return nullptr;
  const std::u16string wide = nimbrel::win::Utf8ToUtf16(text);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}
