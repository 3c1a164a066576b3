// Tile selection, fetch order, engine callbacks during a frame and the
// surface queries (no GL context: the frame selects and queues only).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/orbicon/orbicon_gl_util.h"
#include "tests/platform/orbicon/orbicon_test_util.h"

namespace {

using namespace orbicon;
using orbicon::test::Engine;

constexpr double kR = 6378.137;

SimpleView At(double lat, double lon, double distanceKm) {
  SimpleView v;
  v.latitude = lat;
  v.longitude = lon;
  v.distanceKm = distanceKm;
  return v;
}

void LoadAll(Engine& e) {
  while (e.manager.LoadNextTile(WKSPointZ{0, 0, 0})) {
  }
}

TEST(ViewParameters, MatrixLooksAtTheTarget) {
  struct Case {
    double lat, lon, heading, inclination;
  } cases[] = {{0, 0, 0, 90}, {40, -75, 0, 90}, {-30, 120, 45, 60}, {89, 10, 0, 90}};
  for (const Case& c : cases) {
    const double p[6] = {c.lat, c.lon, 0, c.heading, c.inclination, 0};
    double m[16];
    Vec3 eye;
    ViewMatrixFromParameters(p, 1000.0, kR, m, &eye);
    const Vec3 target = GeoToUnit(c.lon, c.lat);
    const Vec3 inEye = TransformPoint(m, target);
    EXPECT_NEAR(inEye.x, 0, 1e-9);
    EXPECT_NEAR(inEye.y, 0, 1e-9);
    EXPECT_NEAR(-inEye.z, 1000.0 / kR, 1e-9);
    EXPECT_NEAR(Length(eye - target), 1000.0 / kR, 1e-9);
  }
  // Heading 0 looking down: north is up in the picture.
  const double p[6] = {10, 20, 0, 0, 90, 0};
  double m[16];
  ViewMatrixFromParameters(p, 1000.0, kR, m, nullptr);
  EXPECT_GT(TransformPoint(m, GeoToUnit(20, 11)).y, 0);
  EXPECT_GT(TransformPoint(m, GeoToUnit(21, 10)).x, 0);  // east to the right
}

TEST(Selection, QueuesCoarsestThenNearestAndDropsWhatIsNoLongerWanted) {
  TempFolder folder;
  Engine e;
  vozDataSet ds(&e.manager, folder.Utf16().c_str());
  ds.SetDataType(0);
  ds.SetTileSize(64);
  vozDataView dv(&ds, &e.globe);
  ApplySimpleView(&e.scene, At(20, 30, 3000));
  EXPECT_TRUE(e.scene.Draw());  // nothing loaded: incomplete
  const int queued = e.manager.CountTiles(0);
  EXPECT_GT(queued, 6);
  EXPECT_EQ(e.scene.GetDrawStats().tilesQueued, queued);
  LoadAll(e);
  ASSERT_EQ(int(e.fetched.size()), queued);
  const int s = ds.GetTileLogSize();
  for (size_t i = 1; i < e.fetched.size(); ++i) EXPECT_LE(e.fetched[i - 1][1], e.fetched[i][1]);
  // The first tile of the deepest level lies under the view's centre.
  const int deepest = e.fetched.back()[1];
  for (const auto& t : e.fetched)
    if (t[1] == deepest) {
      double x, y;
      GeographicToFrame(t[0], 30, 20, x, y);
      const FrameExtent ext = TileFrameExtent(t[0], deepest - s, t[2], t[3]);
      EXPECT_EQ(t[0], FaceOfGeographic(30, 20));
      EXPECT_TRUE(x >= ext.xMin && x <= ext.xMax && y >= ext.yMin && y <= ext.yMax);
      break;
    }
  // Finer tiles are wanted once the coarse ones are in; then the view turns
  // away and the queue keeps only what the new view needs.
  e.scene.Draw();
  ApplySimpleView(&e.scene, At(-20, -150, 3000));
  e.fetched.clear();
  e.scene.Draw();
  LoadAll(e);
  for (const auto& t : e.fetched) EXPECT_NE(t[0], 2) << "a tile of the old view's face stayed queued";
  // Level limits bound the levels asked for.
  ds.SetLevelLimits(int16_t(s), int16_t(s + 1));
  ApplySimpleView(&e.scene, At(0, 10, 500));
  e.fetched.clear();
  while (e.scene.Draw()) LoadAll(e);
  for (const auto& t : e.fetched) EXPECT_LE(t[1], s + 1);
}

TEST(Selection, TilesWithoutDataStopRefinement) {
  TempFolder folder;
  Engine e;
  vozDataSet ds(&e.manager, folder.Utf16().c_str());
  ds.SetDataType(0);
  ds.SetTileSize(64);
  vozDataView dv(&ds, &e.globe);
  e.manager.SetTileLoadingCallback([](bool, void* ctx, vozDataSet*, Tile*, void** data, int* size, int face, int level,
                                      int row, int col, bool*, bool* hasData, bool*, bool) {
    static uint32_t pixel = 0;
    static_cast<Engine*>(ctx)->fetched.push_back({face, level, row, col});
    *hasData = false;
    *data = &pixel;
    *size = 4;
    return true;
  });
  ApplySimpleView(&e.scene, At(0, 10, 500));
  EXPECT_TRUE(e.scene.Draw());
  LoadAll(e);
  // Every visible face root said "nothing here": nothing more is wanted.
  e.fetched.clear();
  EXPECT_FALSE(e.scene.Draw());
  LoadAll(e);
  EXPECT_TRUE(e.fetched.empty());
  EXPECT_EQ(e.manager.CountTiles(-1), 0);
}

struct Recorder {
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }
};

TEST(FrameCallbacks, ComeInTheirOrderWithTheirArguments) {
  TempFolder folder;
  Engine e;
  vozDataSet ds(&e.manager, folder.Utf16().c_str());
  ds.SetDataType(6);  // the companion view of an OpenGL-drawn image set
  vozDataView companion(&ds, &e.globe);
  ds.SetDataType(0);
  ds.SetTileSize(64);
  static gmxiDataSet* expected = ds.GetInternalDataSet();
  Recorder::Log().clear();
  e.manager.SetAdjustGlobeViewPropsCallback([](void*, double r) { Recorder::Log().push_back("adjust " + std::to_string(r)); });
  e.manager.SetCustomLayerDrawCallback([](void*, gmxiDataSet* g, bool a, bool b) {
    Recorder::Log().push_back(std::string("custom ") + (g == expected ? "set" : g ? "other" : "none") +
                              (a ? " 1" : " 0") + (b ? " 1" : " 0"));
  });
  e.manager.SetDeferredDrawContainer(nullptr, [](void*, bool) { Recorder::Log().push_back("deferred"); });
  e.manager.SetUpdateCachedObjectsCallback([] { Recorder::Log().push_back("cached"); });
  e.manager.SetRemainingTileCountCallback([](LONG n, bool, bool final, void*) {
    Recorder::Log().push_back("remaining " + std::to_string(n) + (final ? " final" : ""));
    return true;
  });
  ApplySimpleView(&e.scene, At(0, 0, 12000));
  EXPECT_FALSE(e.scene.Draw());  // the companion view alone wants no tiles
  const std::vector<std::string> want = {"adjust 1.000000", "custom set 1 0", "custom none 0 0", "deferred", "cached",
                                         "remaining 0 final"};
  EXPECT_EQ(Recorder::Log(), want);
  // Detached (no display context): nothing but the cached objects callback.
  Recorder::Log().clear();
  e.manager.SetSkyvane(nullptr);
  e.scene.Draw();
  EXPECT_EQ(Recorder::Log(), std::vector<std::string>{"cached"});
}

TEST(SurfaceQueries, RaysAndPointsHitTheGlobe) {
  Engine e;
  ApplySimpleView(&e.scene, At(10, 20, 10000));
  WKSPointZ hit;
  ASSERT_TRUE(e.view.FindIntersection(0, 0, &hit));
  double inv[16], eye[3];
  e.view.GetInvMatrix(inv);
  WKSPointZ p;
  vozMath::TransformVertex(inv, hit, p);
  e.scene.GetObserver(eye);
  const Vec3 g{p.X + eye[0], p.Y + eye[1], p.Z + eye[2]};
  double lon = 0, lat = 0;
  UnitToGeo(g, lon, lat);
  EXPECT_NEAR(Length(g), 1.0, 1e-9);
  EXPECT_NEAR(lat, 10, 1e-6);
  EXPECT_NEAR(lon, 20, 1e-6);
  // The hit is the near side: at the target's distance from the observer.
  EXPECT_NEAR(std::sqrt(hit.X * hit.X + hit.Y * hit.Y + hit.Z * hit.Z), 10000 / kR, 1e-9);
  // A ray beside the globe misses.
  EXPECT_FALSE(e.view.FindIntersection(0.98, 0.98, &hit));
  EXPECT_TRUE(hit.IsEmpty());

  const double latLon[2] = {10, 20};
  double point[3], extra = -1;
  ASSERT_TRUE(e.view.FindSurfacePoint(latLon, 0, false, point, &extra));
  EXPECT_NEAR(Length({point[0], point[1], point[2]}), 1.0, 1e-12);
  EXPECT_EQ(extra, 0);
  ASSERT_TRUE(e.view.FindZeroSurfacePoint(latLon, 1000.0, false, point, &extra));
  EXPECT_NEAR(Length({point[0], point[1], point[2]}), 1.0 + 1000.0 / (kR * 1000), 1e-12);
  const double bad[2] = {95, 0};
  EXPECT_FALSE(e.view.FindSurfacePoint(bad, 0, false, point, &extra));
}

TEST(SurfaceQueries, FollowTheLoadedTerrain) {
  TempFolder folder;
  Engine e;
  e.view.SetTerrainScale(2.0f);
  vozDataSet ds(&e.manager, folder.Utf16().c_str());
  ds.SetDataType(1);
  ds.SetTileSize(32);
  vozDataView dv(&ds, &e.globe);
  ApplySimpleView(&e.scene, At(0, 90, 5000));
  for (int i = 0; i < 8 && e.scene.Draw(); ++i) LoadAll(e);
  const double radiusM = kR * 1000;
  const double top = 1.0 + 8000.0 * 2.0 / radiusM;
  const double peak[2] = {0, 90};
  double point[3], extra = 0;
  ASSERT_TRUE(e.view.FindSurfacePoint(peak, 0, false, point, &extra));
  EXPECT_NEAR(extra, 8000.0, 1.0);
  EXPECT_NEAR(Length({point[0], point[1], point[2]}), top, 1e-7);
  // Raised by z (exaggerated with the terrain).
  ASSERT_TRUE(e.view.FindSurfacePoint(peak, 100.0, false, point, &extra));
  EXPECT_NEAR(Length({point[0], point[1], point[2]}), 1.0 + 8100.0 * 2.0 / radiusM, 1e-7);
  DrapedVertex v{};
  const Vec3 dir = GeoToUnit(90, 0);
  v.point = WKSPointZ{dir.x, dir.y, dir.z};
  ASSERT_TRUE(e.view.FindSurfacePointExt(&v, false));
  EXPECT_TRUE(v.found);
  EXPECT_NEAR(v.height, 8000.0, 1.0);
  EXPECT_GE(v.level, ds.GetTileLogSize());
  // The view ray onto the peak stops on the raised surface.
  WKSPointZ hit;
  ASSERT_TRUE(e.view.FindIntersection(0, 0, &hit));
  double inv[16], eye[3];
  e.view.GetInvMatrix(inv);
  WKSPointZ p;
  vozMath::TransformVertex(inv, hit, p);
  e.scene.GetObserver(eye);
  EXPECT_NEAR(Length({p.X + eye[0], p.Y + eye[1], p.Z + eye[2]}), top, 2e-6);
  // Off the bump the zero surface answers.
  const double flat[2] = {0, -90};
  ASSERT_TRUE(e.view.FindSurfacePoint(flat, 0, false, point, &extra));
  EXPECT_NEAR(extra, 0.0, 1e-9);
}

}  // namespace
