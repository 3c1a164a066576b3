// Viewer attach and detach: list sharing with the first viewer's context,
// pixel formats, the full view of a new viewer's camera, and the main and
// camera viewers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "DisplayTestSupport.h"
#include "display/GLThread.h"
#include "framework/SettingsKey.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"

using namespace display_test;

namespace {

// Gives each test a new Skyvane and a way to make offscreen viewers. Each viewer's creation
// reference stays in made until TearDown, so tests release only the pointers that getters hand
// them.
struct ViewerFixture : ::testing::Test {
  ScratchRegistry registry;
  Skyvane* sky = nullptr;
  std::vector<ISceneViewer*> made;
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    sky = new Skyvane();
    Skyvane::Loader().helperLoaderThreads = 1;
  }
  void TearDown() override {
    // The display goes first, while its viewers are still alive, because its teardown may still
    // have to reach attached ones. Once it is gone no GL thread may remain.
    sky->GetNonDelegatingUnknown()->Release();
    for (ISceneViewer* v : made) v->Release();
    EXPECT_FALSE(GLThreadExists());
  }
  ISkyvane3* S() { return static_cast<ISkyvane3*>(sky); }
  // The caller gets a borrowed pointer. The format number selects the viewer's pixel format, so
  // two viewers with different numbers can be made to clash.
  ISceneViewer* Viewer(int format = 0, const char16_t* caption = u"Viewer") {
    ISceneViewer* v = nullptr;
    EXPECT_EQ(nimbrel::om::CreateOffscreenViewer(48, 32, format, caption, &v), S_OK);
    made.push_back(v);
    return v;
  }
  static HGLRC ContextOf(ISceneViewer* v) {
    HGLRC rc = nullptr;
    v->get_hGLRC(&rc);
    return rc;
  }
};

TEST_F(ViewerFixture, LaterViewersShareListsWithTheFirst) {
  ISceneViewer* a = Viewer();
  ISceneViewer* b = Viewer();
  ASSERT_EQ(S()->AddViewer(a), S_OK);
  ASSERT_EQ(S()->AddViewer(b), S_OK);
  EXPECT_EQ(sky->viewers.GetCount(), 2);
  // The first viewer's context becomes the one that later viewers share lists with.
  EXPECT_EQ(sky->firstContext, ContextOf(a));
  EXPECT_NE(sky->pixelFormat, 0);
  // Both contexts are in one share group: a texture made in one is seen in the other.
  ASSERT_EQ(a->MakeContextCurrent(), S_OK);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  ASSERT_EQ(b->MakeContextCurrent(), S_OK);
  EXPECT_TRUE(glIsTexture(texture));
  EXPECT_TRUE(wglShareLists(ContextOf(a), ContextOf(b)));
  // Leaves no context current on this thread before TearDown takes the viewers' contexts apart.
  wglMakeCurrent(nullptr, nullptr);
}

TEST_F(ViewerFixture, AnotherPixelFormatIsRefusedUntilTheLastViewerLeaves) {
  ISceneViewer* a = Viewer(1);
  ISceneViewer* other = Viewer(2);
  ASSERT_EQ(S()->AddViewer(a), S_OK);
  // The first viewer fixed the display's pixel format at its own, so a viewer with another format
  // is turned away.
  EXPECT_EQ(S()->AddViewer(other), E_FAIL);
  EXPECT_EQ(sky->viewers.GetCount(), 1) << "a refused viewer is not stored";
  EXPECT_EQ(S()->RemoveViewer(a), S_OK);
  EXPECT_EQ(sky->pixelFormat, 0);
  EXPECT_EQ(sky->firstContext, nullptr);
  EXPECT_EQ(ContextOf(a), nullptr) << "its context was deleted";
  // With the pixel format cleared the next viewer may bring any format. (Not
  // attached here: Mesa leaks the buffers of a multisampled context it
  // destroys, which the sanitizer build would report.)

}

TEST_F(ViewerFixture, RemovingTheFirstViewerHandsTheShareSourceOn) {
  ISceneViewer* a = Viewer();
  ISceneViewer* b = Viewer();
  S()->AddViewer(a);
  S()->AddViewer(b);
  // Read before the removal, so the check below compares against the context b had all along.
  const HGLRC contextB = ContextOf(b);
  EXPECT_EQ(S()->RemoveViewer(a), S_OK);
  EXPECT_EQ(sky->firstContext, contextB);
  EXPECT_EQ(S()->RemoveViewer(a), S_OK) << "an unknown viewer: nothing";
  ISceneViewer* c = Viewer();
  // The first context is gone by now, so this works only if the share source really moved on. The
  // count runs 2, then 1 after the removal, still 1 after the repeated removal, and 2 again with
  // c.
  EXPECT_EQ(S()->AddViewer(c), S_OK) << "a new viewer shares with the second one's context";
  EXPECT_EQ(sky->viewers.GetCount(), 2);
}

// A null viewer builds the scene but stores nothing and starts no GL thread.
TEST_F(ViewerFixture, NullOnlyStartsTheEngine) {
  EXPECT_EQ(S()->AddViewer(nullptr), S_OK);
  EXPECT_NE(sky->scene, nullptr);
  EXPECT_EQ(sky->viewers.GetCount(), 0);
  EXPECT_FALSE(GLThreadExists());
}

struct FullViewCase {
  const char* name;
  double fov;
  const char16_t* latitude;  // null: not in the registry
  double wantLatitude;
  double wantAltitude;
};

class FullView : public ViewerFixture, public ::testing::WithParamInterface<FullViewCase> {};

TEST_P(FullView, PlacesTheCamera) {
  const FullViewCase& c = GetParam();
  // Has to be written before AddViewer, which is where the camera gets placed. Cases with a null
  // latitude leave the value out and expect 45 degrees.
  if (c.latitude != nullptr) {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    velmar::WriteRegistryText(key, u"FullViewLatitude", c.latitude);
    RegCloseKey(key);
  }
  ISceneViewer* v = Viewer();
  ICamera* camera = nullptr;
  v->get_Camera(&camera);
  ASSERT_NE(camera, nullptr);
  // Set before attaching as well, because the altitude is worked out from the view angle.
  camera->put_ViewFieldAngle(c.fov);
  ASSERT_EQ(S()->AddViewer(v), S_OK);
  IGlobeCamera* globe = nullptr;
  camera->QueryInterface(__uuidof(IGlobeCamera), reinterpret_cast<void**>(&globe));
  ASSERT_NE(globe, nullptr);
  double lat = 0, lon = 0, alt = 0;
  globe->GetObserverLatLonAlt(&lat, &lon, &alt);
  EXPECT_DOUBLE_EQ(lat, c.wantLatitude);
  EXPECT_DOUBLE_EQ(lon, -50.0);
  EXPECT_NEAR(alt, c.wantAltitude, 0.05);
  // The order of the camera calls.
  std::vector<std::string> log = nimbrel::om::CameraLog(camera);
  // Guards the next line, which steps back nine entries from the end of the log.
  ASSERT_GE(log.size(), 9u);
  // Only the last nine calls are compared, so camera calls made earlier do not matter. Entries
  // that carry computed numbers are matched by their prefix alone.
  const std::vector<std::string> tail(log.end() - 9, log.end());
  EXPECT_EQ(tail[0], "ViewValueA(-1)");
  EXPECT_EQ(tail[1].substr(0, 12), "GlobeRadius(");
  EXPECT_EQ(tail[2], "Target(0,0,0)");
  EXPECT_EQ(tail[3], "Observer(-3,0,0)");
  EXPECT_EQ(tail[4], "Apply");
  EXPECT_EQ(tail[5].substr(0, 18), "ObserverLatLonAlt(");
  EXPECT_EQ(tail[6], "ViewValueA(-1)");
  EXPECT_EQ(tail[7], "ViewValueB(0)");
  EXPECT_EQ(tail[8], "Apply");
  globe->Release();
  camera->Release();
}

// The altitudes follow the tangent of half the view angle: 19000 at 30 degrees becomes 19000 *
// tan(15) / tan(30), about 8817.9, at 60 degrees. The last two cases expect a decimal point and a
// decimal comma to read as the same 12.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullView,
    ::testing::Values(FullViewCase{"Defaults30", 30.0, nullptr, 45.0, 19000.0},
                      FullViewCase{"Defaults60", 60.0, nullptr, 45.0, 8817.9},
                      FullViewCase{"PointText", 30.0, u"12.5", 12.5, 19000.0},
                      FullViewCase{"CommaText", 30.0, u"12,5", 12.5, 19000.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewerFixture, MainCameraAndLookups) {
  ISceneViewer* a = Viewer(0, u"Left");
  ISceneViewer* b = Viewer(0, u"Right");
  S()->AddViewer(a);
  S()->AddViewer(b);
  ISceneViewer* main = nullptr;
  EXPECT_EQ(S()->get_MainViewer(nullptr), E_POINTER);
  ASSERT_EQ(S()->get_MainViewer(&main), S_OK);
  EXPECT_EQ(main, a) << "the first viewer becomes main";
  // The getter hands out a reference of its own, separate from the one the fixture keeps in made.
  main->Release();
  EXPECT_EQ(sky->mainViewer, a);
  EXPECT_EQ(S()->putref_MainViewer(b), S_OK);
  EXPECT_EQ(sky->mainViewer, b);

  ISceneViewer* found = nullptr;
  // The caption is "Right", so finding it under this spelling shows that the lookup ignores case.
  BSTR name = SysAllocString(u"rIGHT");
  ASSERT_EQ(S()->FindViewer(name, &found), S_OK);
  EXPECT_EQ(found, b);
  if (found) found->Release();
  SysFreeString(name);

  IUnknown* list = nullptr;
  ASSERT_EQ(S()->get_Viewers(&list), S_OK);
  IArray* array = nullptr;
  list->QueryInterface(__uuidof(IArray), reinterpret_cast<void**>(&array));
  LONG count = 0;
  array->get_Count(&count);
  EXPECT_EQ(count, 2);
  array->Release();
  list->Release();

  EXPECT_EQ(S()->putref_CameraViewer(a), S_OK);
  ISceneViewer* cameraViewer = nullptr;
  S()->get_CameraViewer(&cameraViewer);
  EXPECT_EQ(cameraViewer, a);
  cameraViewer->Release();

  // Removing the viewers clears main and camera viewers that were theirs.
  S()->RemoveViewer(b);
  // Viewer a is still attached at this point, yet main becomes null: the role is not handed on the
  // way the share source is.
  EXPECT_EQ(sky->mainViewer, nullptr);
  S()->RemoveViewer(a);
  EXPECT_EQ(sky->cameraViewer, nullptr);

  VARIANT_BOOL frozen = 0;
  // No viewer is attached any more, so the value read back has to come from the display itself.
  S()->put_ViewersFrozen(VARIANT_TRUE);
  S()->get_ViewersFrozen(&frozen);
  EXPECT_EQ(frozen, VARIANT_TRUE);
}

}  // namespace
