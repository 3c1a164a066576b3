/*
 * Draws the latitude and longitude lines from compiled OpenGL display lists and labels them around
 * the point the camera looks at. Draw goes through BeginDraw, which keeps the camera and reports
 * whether the scene key still matches; BuildLists then compiles what is missing or outdated, and
 * the observer distance picks the level list to replay. DrawLabels relies on the camera and label
 * type that an earlier Draw stored. List names belong to an OpenGL context, so drawing and
 * deleting need that context current.
 */
#include "overlays/Graticule.h"

#include <cmath>

#include "platform/com/Bstr.h"
#include "platform/opengl/GL.h"
#include "platform/plinthos/Resources.h"

namespace {

constexpr double kTropic = 23.4394411, kPolarCircle = 66.56083, kTropicLabel = 23.439441;

BSTR ResourceBstr(UINT id, const char16_t* fallback) {
  const auto text = nimbrel::plinthos::LoadStringResource(id);
  const std::u16string s = text ? std::u16string(*text) : std::u16string(fallback);
  return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

bool IsList(uint32_t list) { return list != 0 && glIsList(list) == GL_TRUE; }

// Keeps the value's sign on a magnitude snapped down to a multiple of i.
double SnapTowardZero(double v, double i) { return std::copysign(std::floor(std::fabs(v) / i) * i, v); }

}  // namespace

CGraticule::CGraticule() {
  // DrawLabels picks these by index, so names, resource ids and label positions must keep one
  // order: equator, north and south polar circle, north and south tropic, prime meridian.
  static const char16_t* const kNames[6] = {u"Equator", u"Arctic Circle", u"Antarctic Circle",
                                            u"Tropic of Cancer", u"Tropic of Capricorn", u"Prime Meridian"};
  for (int i = 0; i < 6; ++i) lineNames[i] = ResourceBstr(UINT(1430 + i), kNames[i]);
}

CGraticule::~CGraticule() {
  DeleteLists();
  for (BSTR& name : lineNames) {
    SysFreeString(name);
    name = nullptr;
  }
}

// The level names go in one call because they were reserved as one consecutive block. Zeroing
// makes a second call do nothing.
void CGraticule::DeleteLists() {
  if (levelLists[0] != 0) glDeleteLists(levelLists[0], 8);
  if (primeMeridianList != 0) glDeleteLists(primeMeridianList, 1);
  if (specialLinesList != 0) glDeleteLists(specialLinesList, 1);
  for (uint32_t& list : levelLists) list = 0;
  primeMeridianList = specialLinesList = 0;
}

void CGraticule::ReleaseLists() { DeleteLists(); }

// Thresholds fall from far to near and the first one exceeded wins: 25,000,000 is not above
// 30,000,000 but is above 20,000,000, giving level 1. A distance equal to a threshold takes the
// denser level.
int CGraticule::LevelOf(double d) const {
  for (int level = 0; level < 7; ++level)
    if (d > distanceThresholds[level]) return level;
  return 7;
}

void CGraticule::BuildLists(bool rebuildAll) {
  // This list comes first because the level lists call it by name for their meridians. It sets no
  // colour, so each meridian takes the colour current at the call.
  if (rebuildAll || !IsList(primeMeridianList)) {
    if (!IsList(primeMeridianList)) primeMeridianList = glGenLists(1);
    glNewList(primeMeridianList, GL_COMPILE);
    DrawMeridian(0, -85, 85);
    glEndList();
  }
  if (rebuildAll || !IsList(specialLinesList)) {
    if (!IsList(specialLinesList)) specialLinesList = glGenLists(1);
    glNewList(specialLinesList, GL_COMPILE);
    glLineStipple(4, 0xAAAA);
    glEnable(GL_LINE_STIPPLE);
    glColor4fv(specialColour);
    for (double a : {kTropic, -kTropic, kPolarCircle, -kPolarCircle}) DrawParallel(a, -180, 180);
    glDisable(GL_LINE_STIPPLE);
    DrawParallel(0, -180, 180);
    DrawMeridian(0, -85, 85);
    DrawMeridian(180, -85, 85);
    glEndList();
  }
  if (rebuildAll || !IsList(levelLists[0])) {
    if (!IsList(levelLists[0])) {
      const uint32_t first = glGenLists(8);
      for (int i = 0; i < 8; ++i) levelLists[i] = first != 0 ? first + uint32_t(i) : 0;
    }
    for (int level = 0; level < 8 && levelLists[0] != 0; ++level) {
      const double i = intervals[level];
      glNewList(levelLists[level], GL_COMPILE);
      if (i > 0) {
        glColor4fv(gridColour);
        // At 20 degrees this gives 0, 20, 40, 60 and 80, each mirrored to the south; zero is
        // handled apart because its mirror is the same line.
        for (int k = 0; k * i <= 85; ++k) {
          if (k == 0) {
            if (!drawSpecialLines) DrawParallel(0, -180, 180);
            continue;
          }
          DrawParallel(k * i, -180, 180);
          DrawParallel(-k * i, -180, 180);
        }
        for (int k = 0; -180 + k * i <= 180; ++k) {
          const double lon = -180 + k * i;
          // The default intervals are exact in binary, so these comparisons hold: at 20 degrees k
          // = 9 gives exactly 0. The special list already draws these meridians.
          if (drawSpecialLines && (lon == 0 || lon == 180 || lon == -180)) continue;
          glPushMatrix();
          RotateAboutZ(lon);
          glCallList(primeMeridianList);
          glPopMatrix();
        }
      }
      glEndList();
    }
  }
}

void CGraticule::Draw(IUnknown* camera, IUnknown* newSceneKey, LONG gridType) {
  bool reuse = false;
  if (!BeginDraw(camera, newSceneKey, &reuse)) return;
  BuildLists(!reuse);
  const int level = LevelOf(GetObserverDistance());
  labelType = gridType;
  GridLineState state(*this);
  if (IsList(levelLists[level])) glCallList(levelLists[level]);
  if (drawSpecialLines && IsList(specialLinesList)) glCallList(specialLinesList);
}

String CGraticule::TidyLabel(const String& in) const {
  String text(in);
  const String& deg = format.degreeMark;
  const String& min = format.minuteMark;
  const String& sec = format.secondMark;
  auto has = [&](const String& s) { return text.Find(s.c_str()) >= 0; };
  // In type 1, 30°00'00" ends as 30°, while 30°30'00" keeps its minutes: they are tried only once
  // zero seconds have been removed.
  switch (labelType) {
    case 1:
      if (text.RemoveFirst(String(u"00") + sec) > 0) text.RemoveFirst(String(u"00") + min);
      break;
    case 2:
      if (text.RemoveFirst(String(u"00.00") + sec) > 0) {
        text.RemoveFirst(String(u"00") + min);
      } else {
        const int at = text.Find((String(u"0") + sec).c_str());
        if (at >= 0) text.Delete(at, 1);
      }
      break;
    case 3:
      // The degree mark in the test keeps 30°30.000000' from losing the zero of its 30; the next
      // branch turns it into 30°30'.
      if (has(deg + u"0.000000" + min)) {
        text.RemoveFirst(String(u"0.000000") + min);
      } else if (text.RemoveFirst(u".000000") == 0) {
        text.RemoveFirst(u"00000");
      }
      break;
    case 4:
      if (has(deg)) {
        for (const char16_t* zeros : {u".000000", u"00000", u"0000", u"000"})
          if (text.RemoveFirst(zeros) > 0) break;
      }
      break;
    default:
      break;
  }
  return text;
}

void CGraticule::DrawGridLabel(double latitude, double longitude, BSTR text, const double modelview[16],
                               const double projection[16], const int viewport[4], vozBitmapFont* font) {
  // Written as negated ranges so that NaN is refused too.
  if (!(latitude >= -85 && latitude <= 85) || !(longitude >= -180 && longitude <= 180)) return;
  if (text == nullptr) return;
  const String tidy = TidyLabel(String(text, SysStringLen(text)));
  double p[3];
  if (!ToScene(longitude, latitude, labelHeight, p)) return;
  BSTR shown = SysAllocStringLen(tidy.c_str(), static_cast<UINT>(tidy.GetLength()));
  if (shown == nullptr) throw GridOutOfMemory();
  DrawLabel(p[0], p[1], p[2], shown, modelview, projection, viewport, font);
  SysFreeString(shown);
}

void CGraticule::DrawLabels(bool keepAnchor, const double modelview[16], const double projection[16],
                            const int viewport[4], vozBitmapFont* font) {
  if (!IsVisible()) return;
  GridLabelState labelState;

  // With keepAnchor the interval and anchor of the former call stay, so the labels hold their
  // places while the camera moves.
  if (!keepAnchor) {
    lastDistance = GetObserverDistance();
    labelInterval = intervals[LevelOf(lastDistance)];
    double lat = std::nan(""), lon = std::nan(""), alt = 0;
    GetTargetGeographic(&lat, &lon, &alt);
    anchorLatitude = lat, anchorLongitude = lon, anchorAltitude = alt;
  }
  // A target without a geographic position (NaN) places no labels.
  if (!(anchorLatitude >= -85 && anchorLatitude <= 85) || !(anchorLongitude >= -180 && anchorLongitude <= 180)) return;
  const double i = labelInterval;
  if (!(i > 0)) return;
  // A target at 37.3, -122.6 with interval 10 gives the anchor 30, -120, a crossing of grid lines.
  const double aLat = SnapTowardZero(anchorLatitude, i), aLon = SnapTowardZero(anchorLongitude, i);

  if (drawSpecialLines) {
    glColor4fv(specialColour);
    DrawGridLabel(0, aLon, lineNames[0], modelview, projection, viewport, font);
    DrawGridLabel(kPolarCircle, aLon, lineNames[1], modelview, projection, viewport, font);
    DrawGridLabel(-kPolarCircle, aLon, lineNames[2], modelview, projection, viewport, font);
    DrawGridLabel(kTropicLabel, aLon, lineNames[3], modelview, projection, viewport, font);
    DrawGridLabel(-kTropicLabel, aLon, lineNames[4], modelview, projection, viewport, font);
    // At latitude 0 this name could land on the equator's, so it moves up one interval.
    DrawGridLabel(aLat == 0 ? aLat + i : aLat, 0, lineNames[5], modelview, projection, viewport, font);
  }
  glColor4fv(gridColour);
  // From longitude 160 at interval 20, three steps east reach 220, shown as -140; unwrapped,
  // DrawGridLabel would drop it.
  auto wrap = [](double lon) { return lon > 180 ? lon - 360 : (lon < -180 ? lon + 360 : lon); };
  for (int k : {1, 3}) {
    for (double lat : {aLat + k * i, aLat - k * i}) {
      BSTR text = nullptr;
      FormatLatitudeText(format, lat, &text, labelType);
      if (text == nullptr) text = SysAllocString(u"");
      DrawGridLabel(lat, aLon, text, modelview, projection, viewport, font);
      SysFreeString(text);
    }
    for (double lon : {aLon + k * i, aLon - k * i}) {
      const double shown = wrap(lon);
      BSTR text = nullptr;
      FormatLongitudeText(format, shown, &text, labelType);
      if (text == nullptr) text = SysAllocString(u"");
      DrawGridLabel(aLat, shown, text, modelview, projection, viewport, font);
      SysFreeString(text);
    }
  }
}
