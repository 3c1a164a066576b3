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
  HRESULT get_FactoryCode(LONG* code) override { return *code = value, S_OK; }
};

// A camera whose observer and target points are set freely (a tilted view),
// with the observer distance of its altitude.
struct TiltedCamera final : ICamera, IGlobeCamera {
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(ICamera)) return static_cast<ICamera*>(this);
    if (riid == __uuidof(IGlobeCamera)) return static_cast<IGlobeCamera*>(this);
    return nullptr;
  }
  double observer[3] = {0, 0, 2}, target[3] = {0, 0, 1}, altitudeKm = 100;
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
  HRESULT put_GlobeRadius(double) override { return E_NOTIMPL; }
  HRESULT get_GlobeRadius(double*) override { return E_NOTIMPL; }
};

struct Graticule : GridFixture {};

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
    grid.Keep(static_cast<ICamera*>(tilted));
    EXPECT_EQ(grid.IsVisible(), c.visible) << c.what;
  }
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
  for (const Case& c : {Case{30000001, 0}, Case{30000000, 1}, Case{20000000, 2}, Case{3000000, 3}, Case{1750000, 4},
                        Case{500000, 5}, Case{250000, 6}, Case{50001, 6}, Case{50000, 7}, Case{6000, 7}})
    EXPECT_EQ(grid.LevelOf(c.distance), c.level) << c.distance;
}

TEST_F(Graticule, LabelsSnapToTheAnchorsGridLines) {
  Recording<CGraticule> grid;
  Place(41.3, -73.9, 5000);  // the 5-degree level
  grid.Keep(camera);
  grid.labelType = 4;
  const std::vector<Label> labels = Labels(grid);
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
  const auto named = std::find_if(labels.begin(), labels.end(), [](const Label& l) { return l.text == "45°"; });
  EXPECT_NE(named, labels.end());

  // keepAnchor: the labels stay although the camera moved.
  Place(-20, 100, 5000);
  const auto kept = Labels(grid, true);
  ASSERT_EQ(kept.size(), labels.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    EXPECT_EQ(kept[k].text, labels[k].text);
    EXPECT_NEAR(kept[k].latitude, labels[k].latitude, 1e-9);
    EXPECT_NEAR(kept[k].longitude, labels[k].longitude, 1e-9);
  }
  // Without it they follow the camera.
  const auto moved = Labels(grid);
  EXPECT_TRUE(std::any_of(moved.begin(), moved.end(), [](const Label& l) { return std::fabs(l.longitude - 105) < 1e-6; }));
}

TEST_F(Graticule, LongitudesWrapAndHighLatitudesAreLeftOut) {
  Recording<CGraticule> grid;
  Place(82, 178, 5000);
  grid.Keep(camera);
  const auto labels = Labels(grid);
  // 175 + 15 is placed at -170; 80 + 5 and 80 + 15 are above 85 or at it.
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                          [](const Label& l) { return std::fabs(l.longitude + 170) < 1e-6 && l.text == "170°W"; }));
  for (const Label& l : labels) EXPECT_LE(l.latitude, 85.0 + 1e-9) << l.text;
  EXPECT_FALSE(std::any_of(labels.begin(), labels.end(), [](const Label& l) { return l.latitude > 85.5; }));
}

TEST_F(Graticule, TargetWithoutPositionPlacesNoLabels) {
  Recording<CGraticule> grid;
  Place(std::nan(""), 10, 5000);
  grid.Keep(camera);
  EXPECT_TRUE(Labels(grid).empty());
}

// The line segments a list draws, read back through GL feedback mode.
int Segments(uint32_t list) {
  std::vector<GLfloat> buffer(1 << 22);
  glFeedbackBuffer(GLsizei(buffer.size()), GL_3D, buffer.data());
  glRenderMode(GL_FEEDBACK);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(-2, 2, -2, 2, -2, 2);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glCallList(list);
  const GLint n = glRenderMode(GL_RENDER);
  int segments = 0;
  for (GLint i = 0; i < n;) {
    const GLfloat token = buffer[size_t(i)];
    if (token == GL_LINE_TOKEN || token == GL_LINE_RESET_TOKEN) {
      ++segments;
      i += 7;
    } else if (token == GL_POINT_TOKEN) {
      i += 4;
    } else if (token == GL_PASS_THROUGH_TOKEN) {
      i += 2;
    } else {
      ADD_FAILURE() << "unexpected feedback token " << token;
      break;
    }
  }
  return segments;
}

TEST_F(Graticule, HorizonPlaneCutsTheFarSide) {
  CGraticule grid;
  Place(0, 0, 20000);  // the observer on the +x axis
  const double r = 1 + 20000e3 / 6378137.0;
  grid.Draw(camera, nullptr, 1);  // compiles outside the feedback pass
  std::vector<GLfloat> buffer(1 << 22);
  glFeedbackBuffer(GLsizei(buffer.size()), GL_3D, buffer.data());
  glRenderMode(GL_FEEDBACK);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(-2, 2, -2, 2, -2, 2);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  grid.Draw(camera, nullptr, 1);
  const GLint n = glRenderMode(GL_RENDER);
  EXPECT_EQ(glIsEnabled(GL_CLIP_PLANE1), GL_FALSE);
  GLint vp[4];
  glGetIntegerv(GL_VIEWPORT, vp);
  int vertices = 0;
  for (GLint i = 0; i + 6 < n; i += 7) {
    ASSERT_TRUE(buffer[size_t(i)] == GL_LINE_TOKEN || buffer[size_t(i)] == GL_LINE_RESET_TOKEN);
    for (int k = 0; k < 2; ++k) {
      // Window x back to the scene's x (the ortho view maps -2..2 onto the viewport).
      const double x = (buffer[size_t(i + 1 + 3 * k)] - vp[0]) / vp[2] * 4.0 - 2.0;
      EXPECT_GE(x, 1.0 / r - 0.07) << "a vertex beyond the horizon";
      ++vertices;
    }
  }
  EXPECT_GT(vertices, 1000);
}

TEST_F(Graticule, ListsAreKeptWhileTheSceneKeyValueStays) {
  CGraticule grid;
  Place(10, 10, 5000);
  grid.ReleaseLists();  // before any draw: nothing to delete
  auto* key = new SceneKey;
  grid.Draw(camera, key, 1);
  ASSERT_EQ(glIsList(grid.primeMeridianList), GL_TRUE);
  EXPECT_EQ(Segments(grid.primeMeridianList), 170 * 5);
  // The vertex density changes: kept lists keep their old lines, rebuilt
  // ones show the new density.
  struct Step {
    const char* what;
    LONG value;
    bool keyPresent;
    LONG perDegree;
    int segments;
  };
  const Step steps[] = {
      {"same value: kept", 4326, true, 1, 170 * 5},
      {"new value: rebuilt", 3857, true, 1, 170},
      {"same again: kept", 3857, true, 2, 170},
      {"key gone: rebuilt", 3857, false, 2, 340},
      {"still none: kept", 3857, false, 3, 340},
      {"key back: rebuilt", 3857, true, 3, 510},
  };
  for (const Step& step : steps) {
    key->value = step.value;
    grid.verticesPerDegree = step.perDegree;
    grid.Draw(camera, step.keyPresent ? key : nullptr, 1);
    EXPECT_EQ(Segments(grid.primeMeridianList), step.segments) << step.what;
  }
  // Released lists are built again by the next draw.
  grid.ReleaseLists();
  EXPECT_EQ(grid.primeMeridianList, 0u);
  EXPECT_EQ(grid.levelLists[0], 0u);
  grid.Draw(camera, key, 1);
  EXPECT_EQ(glIsList(grid.levelLists[7]), GL_TRUE);
  EXPECT_EQ(glIsList(grid.specialLinesList), GL_TRUE);
  EXPECT_EQ(Segments(grid.primeMeridianList), 510);
  key->Release();
}

}  // namespace
