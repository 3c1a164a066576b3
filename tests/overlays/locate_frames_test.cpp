// The display's locates on Mesa: the surface point, globe and layer hits at
// a pixel of a drawn frame, the view ray against what the frame drew, the
// surface modes and the argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/PickObjects.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/Vector3D.h"
#include "tests/render/FrameTestSupport.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

constexpr char kCoasts[] = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

struct Hit {
  Ref<IUnknown> owner, object;
  double x = 0, y = 0, z = 0, distance = 0;
  bool hasPoint = false;
};

std::vector<Hit> HitsOf(IHitSet* set) {
  std::vector<Hit> out;
  Ref<IUnknown> listObject;
  if (set) set->get_HitList(listObject.put());
  Ref<IArray> list = QueryAs<IArray>(listObject.get());
  LONG n = 0;
  if (list) list->get_Count(&n);
  for (LONG i = 0; i < n; ++i) {
    Ref<IUnknown> element;
    list->get_Element(i, element.put());
    Ref<IHitRecord> record = QueryAs<IHitRecord>(element.get());
    if (!record) continue;
    Hit h;
    record->get_Owner(h.owner.put());
    record->get_Object(h.object.put());
    record->get_Distance(&h.distance);
    Ref<IPoint> p;
    record->get_Point(p.put());
    if (p) {
      h.hasPoint = true;
      p->QueryCoords(&h.x, &h.y);
      p->get_Z(&h.z);
    }
    out.push_back(std::move(h));
  }
  return out;
}

struct LocateFixture : render_test::FrameFixture {
  // The display takes its globe radius from the host's globe, as a host gives it.
  void SetUp() override {
    render_test::FrameFixture::SetUp();
    PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, globe.put_void());
    ASSERT_TRUE(globe);
    S()->putref_Globe(globe.get());
  }
  void TearDown() override {
    if (sky) S()->putref_Globe(nullptr);
    render_test::FrameFixture::TearDown();
  }
  Ref<IGlobeObject> globe;
  Ref<IPoint> NewPoint() {
    Ref<IPoint> p;
    PlinCreateInstance(CLSID_Point, nullptr, CLSCTX_ALL, IPoint::kIID, p.put_void());
    return p;
  }
  // The surface point (mode 5) under a pixel as (longitude, latitude, height km).
  HRESULT Surface(LONG x, LONG y, double out[3], LONG mode = 5) {
    Ref<IPoint> p = NewPoint();
    const HRESULT hr = sky->LocateSurface(viewer, x, y, mode, VARIANT_FALSE, p.get());
    p->QueryCoords(&out[0], &out[1]);
    p->get_Z(&out[2]);
    return hr;
  }
  Ref<ILayer> AddCoasts() {
    Ref<ILayer> layer;
    if (!std::filesystem::exists(kCoasts) || FAILED(nimbrel::om::OpenLayerFromFile(kCoasts, layer.put()))) return layer;
    Ref<ILayerGlobeProperties> properties;
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, ILayerGlobeProperties::kIID,
                       properties.put_void());
    properties->put_DataType(2);
    properties->put_Draped(VARIANT_TRUE);
    if (Ref<ILayerExtensions> extensions = QueryAs<ILayerExtensions>(layer.get()))
      extensions->AddExtension(properties.get());
    EXPECT_EQ(sky->AddLayer(layer.get()), S_OK);
    return layer;
  }
};

TEST_F(LocateFixture, TheCentreOfAViewLocatesThePointBeneathTheObserver) {
  Attach(800, 600);
  Place(45, 10, 2000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  double s[3];
  ASSERT_EQ(Surface(400, 300, s), S_OK);
  EXPECT_NEAR(s[0], 10, 0.05);
  EXPECT_NEAR(s[1], 45, 0.05);
  EXPECT_NEAR(s[2], 0, 0.5);
  Ref<IHitSet> set;
  ASSERT_EQ(sky->Locate(viewer, 400, 300, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, set.put()), S_OK);
  const std::vector<Hit> hits = HitsOf(set.get());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].owner);
  EXPECT_FALSE(hits[0].object);
  EXPECT_NEAR(hits[0].x, 10, 0.05);
  EXPECT_NEAR(hits[0].y, 45, 0.05);
  EXPECT_NEAR(hits[0].distance, 2000e3 / 6378137.0, 1e-3);
  EXPECT_EQ(sky->heartbeatSuspendCount, 0);
}

TEST_F(LocateFixture, OverTheSkyNothingIsFoundAndTheHeartbeatRunsAgain) {
  Attach(800, 600);
  Place(0, 0, 40000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  IHitSet* set = reinterpret_cast<IHitSet*>(0x1);
  EXPECT_EQ(sky->Locate(viewer, 5, 5, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, &set), S_FALSE);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(sky->heartbeatSuspendCount, 0);
  // Records only: the pick pass's answer, even though the sky has no surface point.
  EXPECT_EQ(sky->Locate(viewer, 5, 5, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_TRUE, &set), S_FALSE);
  EXPECT_EQ(set, nullptr);
}

TEST_F(LocateFixture, MissingOutsAreRefusedBeforeAnythingIsDone) {
  Attach(100, 100);
  Place(0, 0, 10000);
  IPoint* p = nullptr;
  IUnknown* o = nullptr;
  IUnknown* ob = nullptr;
  EXPECT_EQ(sky->Locate(viewer, 5, 5, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, nullptr), E_POINTER);
  EXPECT_EQ(sky->LocateEx(viewer, 5, 5, VARIANT_FALSE, VARIANT_TRUE, nullptr, &o, &ob), E_POINTER);
  EXPECT_EQ(sky->LocateEx(viewer, 5, 5, VARIANT_FALSE, VARIANT_TRUE, &p, nullptr, &ob), E_POINTER);
  EXPECT_EQ(sky->LocateLayer(viewer, 5, 5, &o, nullptr), E_POINTER);
  EXPECT_EQ(sky->LocateMultiple(viewer, 5, 5, 3, nullptr, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE,
                                VARIANT_FALSE, nullptr, nullptr),
            E_POINTER);
  EXPECT_EQ(sky->LocateSurface(viewer, 5, 5, 5, VARIANT_FALSE, nullptr), E_POINTER);
  IHitSet* set = nullptr;
  EXPECT_EQ(sky->Locate(nullptr, 5, 5, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, &set), E_INVALIDARG);
  EXPECT_EQ(sky->heartbeatSuspendCount, 0);
}

TEST_F(LocateFixture, TheViewRayMeetsTheGlobeWhereTheFrameDrewIt) {
  Attach(800, 600);
  Place(30, -20, 5000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  Ref<ICameraPick> pick = QueryAs<ICameraPick>(camera);
  ASSERT_TRUE(pick);
  const double R = 6378137.0;
  for (const auto& [x, y] : std::vector<std::pair<LONG, LONG>>{{400, 300}, {100, 80}, {700, 550}, {20, 300}}) {
    double s[3], r[3];
    ASSERT_EQ(pick->GetSurfacePoint(static_cast<ISkyvane3*>(sky), viewer, x, y, VARIANT_TRUE, &s[0], &s[1], &s[2]),
              S_OK);
    ASSERT_EQ(pick->GetSpherePoint(x, y, 1.0, &r[0], &r[1], &r[2]), S_OK);
    // One pixel at this height is about 5000 km * tan(30 deg) / 1000 px on the ground.
    const double apart = std::sqrt((s[0] - r[0]) * (s[0] - r[0]) + (s[1] - r[1]) * (s[1] - r[1]) +
                                   (s[2] - r[2]) * (s[2] - r[2])) * R;
    EXPECT_LT(apart, 3000.0) << x << "," << y;
  }
}

TEST_F(LocateFixture, PointsBesideTheCentreMirrorEachOtherNorthUp) {
  Attach(800, 600);
  Place(0, 0, 8000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  double left[3], right[3], up[3], down[3];
  ASSERT_EQ(Surface(300, 300, left), S_OK);
  ASSERT_EQ(Surface(500, 300, right), S_OK);
  ASSERT_EQ(Surface(400, 200, up), S_OK);
  ASSERT_EQ(Surface(400, 400, down), S_OK);
  EXPECT_LT(left[0], 0);
  EXPECT_NEAR(left[0], -right[0], 1e-6);
  EXPECT_GT(up[1], 0);
  EXPECT_NEAR(up[1], -down[1], 1e-6);
}

TEST_F(LocateFixture, SurfaceModesAnswerByMode) {
  Attach(800, 600);
  Place(20, 30, 2000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  struct Case {
    const char* what;
    LONG x, y, mode;
    HRESULT hr;
    bool untouched;
  };
  for (const Case& c : {Case{"mode 2 does nothing", 400, 300, 2, S_OK, true},
                        Case{"mode 8 does nothing", 400, 300, 8, S_OK, true},
                        Case{"mode 5 over the globe", 400, 300, 5, S_OK, false},
                        Case{"mode 3 over the bare globe", 400, 300, 3, S_OK, false},
                        Case{"mode 6 at the viewing distance", 400, 300, 6, S_OK, false}}) {
    Ref<IPoint> p = NewPoint();
    p->PutCoords(-999, -999);
    EXPECT_EQ(sky->LocateSurface(viewer, c.x, c.y, c.mode, VARIANT_FALSE, p.get()), c.hr) << c.what;
    double x = 0, y = 0;
    p->QueryCoords(&x, &y);
    EXPECT_EQ(x == -999 && y == -999, c.untouched) << c.what;
  }
  // Mode 6: the point at the camera's distance along the centre ray is the ground beneath.
  Ref<IPoint> p = NewPoint();
  ASSERT_EQ(sky->LocateSurface(viewer, 400, 300, 6, VARIANT_FALSE, p.get()), S_OK);
  double x = 0, y = 0, z = 0;
  p->QueryCoords(&x, &y);
  p->get_Z(&z);
  EXPECT_NEAR(std::sqrt(x * x + y * y + z * z), 1.0, 1e-3);
}

TEST_F(LocateFixture, TheSphereModeFollowsTheRememberedRadius) {
  Attach(800, 600);
  Place(0, 0, 9000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  double s[3];
  ASSERT_EQ(Surface(400, 300, s), S_OK);
  sky->lastLocatedSquaredRadius = std::pow(1 + 2000e3 / sky->globeRadius, 2);  // 2000 km above the sphere
  ASSERT_EQ(Surface(400, 300, s, 7), S_OK);
  EXPECT_NEAR(s[2], 2000, 1e-3);
  EXPECT_NEAR(s[0], 0, 1e-6);
  EXPECT_NEAR(s[1], 0, 1e-6);
}

TEST_F(LocateFixture, OverTheSkyTheSurfaceModeFallsBackToTheEquatorsPlane) {
  Attach(800, 600);
  Place(0, 0, 40000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  Ref<IPoint> p = NewPoint();
  ASSERT_EQ(sky->LocateSurface(viewer, 400, 5, 5, VARIANT_TRUE, p.get()), S_OK);
  double x = 0, y = 0, z = 1;
  p->QueryCoords(&x, &y);
  p->get_Z(&z);
  EXPECT_NEAR(z, 0, 1e-9);
  EXPECT_GT(std::hypot(x, y), 1.0);
}

TEST_F(LocateFixture, CoastsOwnTheHitOverAustraliaAndNoneOverTheOcean) {
  Attach(800, 600);
  Place(-25, 134, 3000);
  Ref<ILayer> coasts = AddCoasts();
  if (!coasts) GTEST_SKIP() << "python-cartopy-data is not installed";
  // The surface pass asks the layer itself: its tiles need not be drawn yet.
  ASSERT_TRUE(SUCCEEDED(S()->Redraw(camera)));
  Ref<IUnknown> identity = QueryAs<IUnknown>(coasts.get());
  Ref<IHitSet> set;
  ASSERT_EQ(sky->Locate(viewer, 400, 300, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, set.put()), S_OK);
  std::vector<Hit> hits = HitsOf(set.get());
  ASSERT_FALSE(hits.empty());
  bool owned = false;
  for (const Hit& h : hits) {
    if (h.owner.get() != identity.get()) continue;
    owned = true;
    EXPECT_NEAR(h.x, 134, 0.05);
    EXPECT_NEAR(h.y, -25, 0.05);
    EXPECT_NEAR(h.z, 0, 0.5);
  }
  EXPECT_TRUE(owned);

  Place(0, -150, 3000);
  ASSERT_TRUE(SUCCEEDED(S()->Redraw(camera)));
  set = Ref<IHitSet>();
  ASSERT_EQ(sky->Locate(viewer, 400, 300, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, set.put()), S_OK);
  hits = HitsOf(set.get());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].owner);
  EXPECT_FALSE(hits[0].object);
}

}  // namespace
