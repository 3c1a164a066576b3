// The graticule's visibility, levels, label anchor and list keeping.
#include <algorithm>

#include "GridTestSupport.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/opengl/GL.h"

namespace {

using grid_test::GridFixture;
using grid_test::Label;
using grid_test::Recording;

// A scene key whose value the test changes.
struct SceneKey final : ISpatialReferenceInfo {
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == ISpatialReferenceInfo::kIID) ? static_cast<ISpatialReferenceInfo*>(this)
                                                                        : nullptr;
  }
  LONG value = 4326;
  HRESULT get_Name(BSTR* name) override { return *name = nullptr, S_OK; }
  // The value is read afresh on each call, so one object can stand for different keys over time
  // without its pointer changing.
  HRESULT get_FactoryCode(LONG* code) override { return *code = value, S_OK; }
};

// A camera whose observer and target points are set freely (a tilted view),
// with the observer distance of its altitude.
struct TiltedCamera final : ICamera, IGlobeCamera {
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Both interfaces bring their own IUnknown, so IUnknown is answered through ICamera every
    // time; COM compares objects by that one pointer.
    if (riid == IID_IUnknown || riid == __uuidof(ICamera)) return static_cast<ICamera*>(this);
    if (riid == __uuidof(IGlobeCamera)) return static_cast<IGlobeCamera*>(this);
    return nullptr;
  }
  // The altitude is not derived from the points, which lets a test change the tilt and the
  // distance independently of each other.
  double observer[3] = {0, 0, 2}, target[3] = {0, 0, 1}, altitudeKm = 100;
  // The caller receives the reference to the new point. PutCoords carries x and y only, so z is
  // set separately.
  static HRESULT Make(const double (&v)[3], IPoint** out) {
    HRESULT hr = PlinCreateInstance(CLSID_Point, nullptr, 0x17, IPoint::kIID, reinterpret_cast<void**>(out));
    if (SUCCEEDED(hr)) (*out)->PutCoords(v[0], v[1]), (*out)->put_Z(v[2]);
    return hr;
  }
  HRESULT get_Observer(IPoint** p) override { return Make(observer, p); }
  HRESULT put_Observer(IPoint*) override { return E_NOTIMPL; }
  HRESULT get_Target(IPoint** p) override { return Make(target, p); }
  HRESULT put_Target(IPoint*) override { return E_NOTIMPL; }
  HRESULT get_ViewingDistance(double*) override { return E_NOTIMPL; }
  HRESULT put_ViewFieldAngle(double) override { return E_NOTIMPL; }
  HRESULT get_ViewFieldAngle(double*) override { return E_NOTIMPL; }
  HRESULT put_ViewValueA(double) override { return E_NOTIMPL; }
  HRESULT get_ViewValueA(double*) override { return E_NOTIMPL; }
  HRESULT put_ViewValueB(double) override { return E_NOTIMPL; }
  HRESULT get_ViewValueB(double*) override { return E_NOTIMPL; }
  HRESULT put_Viewport(LONG, LONG, LONG, LONG) override { return E_NOTIMPL; }
  HRESULT get_Viewport(LONG*, LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT Apply() override { return S_OK; }
  HRESULT GetViewDistances(LONG, double, double*, double*, double*, double*) override { return E_NOTIMPL; }
  HRESULT put_OrientationMode(LONG) override { return E_NOTIMPL; }
  HRESULT get_OrientationMode(LONG*) override { return E_NOTIMPL; }
  HRESULT GetTargetLatLonAlt(double* a, double* b, double* c) override { return *a = 0, *b = 0, *c = 0, S_OK; }
  HRESULT SetObserverLatLonAlt(double, double, double) override { return E_NOTIMPL; }
  HRESULT GetObserverLatLonAlt(double* a, double* b, double* c) override {
    return *a = 0, *b = 0, *c = altitudeKm, S_OK;
  }
  HRESULT SetOrientation(double, double, double) override { return E_NOTIMPL; }
  HRESULT GetOrientation(double*, double*, double*) override { return E_NOTIMPL; }
  HRESULT GetCameraWindow(double*, double*, double*, double*) override { return E_NOTIMPL; }
  HRESULT SetCameraWindow(double, double, double, double) override { return E_NOTIMPL; }
  HRESULT put_GlobeRadius(double) override { return E_NOTIMPL; }
  HRESULT get_GlobeRadius(double*) override { return E_NOTIMPL; }
};

struct Graticule : GridFixture {};

// The tilt is the angle between the target's vertical, here the z axis, and the line from target
// to observer. The observer sits 0.1 from the target at (0.1 sin t, 0, 0.1 cos t), which makes
// that angle exactly t. The cases put the tilt limit between 0.5 and 0.6 rad and show that 30 km
// itself still counts as close.
TEST_F(Graticule, TiltedViewsHideTheGridOnlyWhileClose) {
  Recording<CGraticule> grid;
  auto* tilted = new TiltedCamera;
  struct Case {
    const char* what;
    double observer[3];
    double altitudeKm;
    bool visible;
  };
  // Target (0, 0, 1); the view from it to the observer at 0.5 and 0.6 rad.
  const double a = 0.5, b = 0.6;
  const Case cases[] = {
      {"straight down, close", {0, 0, 1.1}, 10, true},
      {"0.5 rad, close", {0.1 * std::sin(a), 0, 1 + 0.1 * std::cos(a)}, 10, true},
      {"0.6 rad at 30 km", {0.1 * std::sin(b), 0, 1 + 0.1 * std::cos(b)}, 30, false},
      {"0.6 rad above 30 km", {0.1 * std::sin(b), 0, 1 + 0.1 * std::cos(b)}, 30.001, true},
  };
  for (const Case& c : cases) {
    std::copy(c.observer, c.observer + 3, tilted->observer);
    tilted->altitudeKm = c.altitudeKm;
    // The cast chooses one of the two IUnknown bases; without it the conversion to the parameter
    // type is ambiguous.
    grid.Keep(static_cast<ICamera*>(tilted));
    EXPECT_EQ(grid.IsVisible(), c.visible) << c.what;
  }
  // Detaches the grid, which outlives this line, before the test gives up its own reference to the
  // camera.
  grid.Keep(nullptr);
  tilted->Release();
}

TEST_F(Graticule, VisibleOnlyBetweenTheDistanceLimits) {
  Recording<CGraticule> grid;
  EXPECT_FALSE(grid.IsVisible());  // no camera yet
  struct Case {
    double altitudeKm;
    bool visible;
  };
  // Both limits are exclusive: exactly 5 km and exactly 35000 km are hidden, and a metre inside
  // either of them is visible.
  for (const Case& c : {Case{5, false}, Case{5.001, true}, Case{34999.999, true}, Case{35000, false}}) {
    Place(10, 10, c.altitudeKm);
    grid.Keep(camera);
    EXPECT_EQ(grid.IsVisible(), c.visible) << c.altitudeKm;
  }
}

TEST_F(Graticule, LevelsTestTheirThresholdsStrictlyAbove) {
  CGraticule grid;
  struct Case {
    double distance;
    int level;
  };
  // A distance equal to a threshold already belongs to the next level: 30000001 is level 0 but
  // 30000000 is level 1, and 50001 is level 6 but 50000 is level 7. Level 7 also holds further
  // down, as 6000 shows.
  for (const Case& c : {Case{30000001, 0}, Case{30000000, 1}, Case{20000000, 2}, Case{3000000, 3}, Case{1750000, 4},
                        Case{500000, 5}, Case{250000, 6}, Case{50001, 6}, Case{50000, 7}, Case{6000, 7}})
    EXPECT_EQ(grid.LevelOf(c.distance), c.level) << c.distance;
}

TEST_F(Graticule, LabelsSnapToTheAnchorsGridLines) {
  Recording<CGraticule> grid;
  // The expected anchor is the position cut toward zero to a multiple of 5 degrees, not rounded:
  // 41.3 becomes 40 and -73.9 becomes -70, although -75 is nearer. Labels then stand one and three
  // steps to either side, so the latitudes are 40 ± 5 and 40 ± 15, placed along -70, and the
  // longitudes are -70 ± 5 and -70 ± 15, placed along 40.
  Place(41.3, -73.9, 5000);  // the 5-degree level
  grid.Keep(camera);
  grid.labelType = 4;
  const std::vector<Label> labels = Labels(grid);
  // Counts matches rather than looking for one, so that a label drawn twice at the same place
  // fails too. The tolerance covers the trip from degrees to a 3D position and back.
  auto at = [&](double lat, double lon) {
    return std::count_if(labels.begin(), labels.end(), [&](const Label& l) {
      return std::fabs(l.latitude - lat) < 1e-6 && std::fabs(l.longitude - lon) < 1e-6;
    });
  };
  for (double lat : {45, 35, 55, 25}) EXPECT_EQ(at(lat, -70), 1) << lat;
  for (double lon : {-65, -75, -55, -85}) EXPECT_EQ(at(40, lon), 1) << lon;
  // The special lines along -70 and the prime meridian's name along 40.
  EXPECT_EQ(at(0, -70), 1);
  EXPECT_EQ(at(40, 0), 1);
  // With label type 4 the text carries no hemisphere letter, unlike the "170°W" expected further
  // down, where the type is left alone.
  const auto named = std::find_if(labels.begin(), labels.end(), [](const Label& l) { return l.text == "45°"; });
  EXPECT_NE(named, labels.end());

  // keepAnchor: the labels stay although the camera moved.
  Place(-20, 100, 5000);
  // The grid already holds this camera, so it would see the new position; only the keepAnchor
  // argument makes it go on using the old anchor.
  const auto kept = Labels(grid, true);
  ASSERT_EQ(kept.size(), labels.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    EXPECT_EQ(kept[k].text, labels[k].text);
    EXPECT_NEAR(kept[k].latitude, labels[k].latitude, 1e-9);
    EXPECT_NEAR(kept[k].longitude, labels[k].longitude, 1e-9);
  }
  // Without it they follow the camera.
  const auto moved = Labels(grid);
  // The anchor longitude is now 100, and 105 is its first line to the east.
  EXPECT_TRUE(std::any_of(moved.begin(), moved.end(), [](const Label& l) { return std::fabs(l.longitude - 105) < 1e-6; }));
}

TEST_F(Graticule, LongitudesWrapAndHighLatitudesAreLeftOut) {
  Recording<CGraticule> grid;
  // Cut toward zero to 5 degrees, this anchor is latitude 80, longitude 175.
  Place(82, 178, 5000);
  grid.Keep(camera);
  const auto labels = Labels(grid);
  // 175 + 15 is placed at -170; 80 + 5 and 80 + 15 are above 85 or at it.
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                          [](const Label& l) { return std::fabs(l.longitude + 170) < 1e-6 && l.text == "170°W"; }));
  // A label at exactly 85 is allowed; the small margin only absorbs rounding in the recorded
  // position.
  for (const Label& l : labels) EXPECT_LE(l.latitude, 85.0 + 1e-9) << l.text;
  EXPECT_FALSE(std::any_of(labels.begin(), labels.end(), [](const Label& l) { return l.latitude > 85.5; }));
}

TEST_F(Graticule, TargetWithoutPositionPlacesNoLabels) {
  Recording<CGraticule> grid;
  // A NaN fails ordered comparisons, so it can slip past a range check that tests for values being
  // too large or too small. The label pass has to end up with nothing rather than with labels at
  // NaN positions.
  Place(std::nan(""), 10, 5000);
  grid.Keep(camera);
  EXPECT_TRUE(Labels(grid).empty());
}

TEST_F(Graticule, HorizonPlaneKeepsWhatTheObserverSees) {
  Recording<CGraticule> grid;
  struct Case {
    double latitude, longitude, altitudeKm;
  };
  // The cases cover the equator, a western, a southern and a nearly polar observer, from 300 km to
  // 20000 km up.
  for (const Case& c : {Case{0, 0, 20000}, Case{41.3, -73.9, 5000}, Case{-60, 120, 800}, Case{89.9, 10, 300}}) {
    Place(c.latitude, c.longitude, c.altitudeKm);
    grid.Keep(camera);
    // OpenGL transforms a clip plane by the inverse modelview matrix when it is set and returns it
    // in eye coordinates. With the identity loaded, the values read back are the ones the grid
    // passed in.
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    grid.SetHorizonClipPlane();
    EXPECT_EQ(glIsEnabled(GL_CLIP_PLANE1), GL_TRUE);
    GLdouble plane[4];
    glGetClipPlane(GL_CLIP_PLANE1, plane);
    // The grid leaves the plane enabled, so it is switched off here to keep each round's check of
    // the enabled state meaningful.
    glDisable(GL_CLIP_PLANE1);
    // The plane's normal points at the observer and it lies 1 / r from the
    // centre: the part of the unit sphere the observer sees.
    const double r = 1 + c.altitudeKm * 1000 / 6378137.0, k = 3.141592653589793 / 180;
    const double u[3] = {std::cos(c.latitude * k) * std::cos(c.longitude * k),
                         std::cos(c.latitude * k) * std::sin(c.longitude * k), std::sin(c.latitude * k)};
    // A plane equation may have any scale, so normal and offset are divided by the normal's length
    // before comparing. For the 20000 km case r is about 4.136, which puts the plane about 0.242
    // from the centre.
    const double n = std::sqrt(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(plane[i] / n, u[i], 1e-5) << c.latitude << " " << c.longitude;
    EXPECT_NEAR(plane[3] / n, -1 / r, 1e-6);
  }
}

// Counts the line drawing calls, which only compiling a list makes.
struct CountingGraticule : CGraticule {
  // Mutable because the overridden methods are const. Both pass the call on to the base class, so
  // the lists are compiled with their real content.
  mutable int lines = 0;
  void DrawParallel(double a, double from, double to) const override {
    ++lines;
    CGraticule::DrawParallel(a, from, to);
  }
  void DrawMeridian(double a, double from, double to) const override {
    ++lines;
    CGraticule::DrawMeridian(a, from, to);
  }
};

TEST_F(Graticule, ListsAreKeptWhileTheSceneKeyValueStays) {
  CountingGraticule grid;
  Place(10, 10, 5000);
  grid.ReleaseLists();  // before any draw: nothing to delete
  auto* key = new SceneKey;
  grid.Draw(camera, key, 1);
  EXPECT_GT(grid.lines, 100);
  struct Step {
    const char* what;
    LONG value;
    bool keyPresent;
    bool rebuilt;
  };
  // Each step is judged against the draw before it, so the order matters. The same key object is
  // used throughout and only its value changes, so a comparison of pointers would miss the second
  // step. A missing key counts as a state of its own: losing the key rebuilds the lists although
  // its value is still 3857, and so does getting it back.
  const Step steps[] = {
      {"same value: kept", 4326, true, false},  {"new value: rebuilt", 3857, true, true},
      {"same again: kept", 3857, true, false},  {"key gone: rebuilt", 3857, false, true},
      {"still none: kept", 3857, false, false}, {"key back: rebuilt", 3857, true, true},
  };
  for (const Step& step : steps) {
    key->value = step.value;
    // Reset before each draw, so that the count tells whether this draw alone compiled anything.
    grid.lines = 0;
    grid.Draw(camera, step.keyPresent ? key : nullptr, 1);
    EXPECT_EQ(grid.lines > 0, step.rebuilt) << step.what;
  }
  // Released lists are built again by the next draw, under valid names.
  grid.ReleaseLists();
  EXPECT_EQ(grid.primeMeridianList, 0u);
  EXPECT_EQ(grid.levelLists[0], 0u);
  grid.lines = 0;
  // The key value is the one last drawn with, so this rebuild can only come from the lists having
  // been released.
  grid.Draw(camera, key, 1);
  EXPECT_GT(grid.lines, 100);
  // The eight levels use consecutive names, as one glGenLists call hands them out, so level i is
  // the first name plus i.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(grid.levelLists[i], grid.levelLists[0] + i);
  EXPECT_EQ(glIsList(grid.levelLists[7]), GL_TRUE);
  EXPECT_EQ(glIsList(grid.specialLinesList), GL_TRUE);
  EXPECT_EQ(glIsList(grid.primeMeridianList), GL_TRUE);
  key->Release();
}

}  // namespace
