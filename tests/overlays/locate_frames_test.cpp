// The display's locates on Mesa: the surface point, globe and layer hits at
// a pixel of a drawn frame, the view ray against what the frame drew, the
// surface modes and the argument checks.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <utility>
#include <vector>

#include "display/SkyvaneMultiLODHandler.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/PickObjects.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Vector3D.h"
#include "platform/objectmodel/Identify.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/ViewEventCompanion.h"
#include "platform/com/ClassRegistry.h"
#include "tests/display/ViewsTestSupport.h"
#include "tests/layers/StubLayer.h"
#include "tests/render/FrameTestSupport.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

// Comes from a system package that may be absent, so the tests that need it skip themselves when
// the file is not there.
constexpr char kCoasts[] = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

// A plain copy of one hit record. The references keep owner and object alive after the hit set is
// gone. An empty owner marks the hit on the bare globe; without a point the coordinates stay 0 and
// hasPoint stays false.
struct Hit {
  Ref<IUnknown> owner, object;
  double x = 0, y = 0, z = 0, distance = 0;
  bool hasPoint = false;
};

// Unpacks a hit set in list order. A null set, or one without a list, gives an empty vector, so
// callers can pass the result of an S_FALSE locate straight in.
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
    // An element that is not a hit record is passed over, so the vector may be shorter than the
    // list.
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

struct LocateFixture : views_test::ViewsFixture {
  // The display takes its globe radius from the host's globe, as a host gives it.
  void SetUp() override {
    render_test::FrameFixture::SetUp();
    PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, globe.put_void());
    ASSERT_TRUE(globe);
    // Must happen before a test draws or locates, because distances and heights are measured
    // against this globe's radius.
    S()->putref_Globe(globe.get());
  }
  void TearDown() override {
    // The display lets go of the globe while both still exist; the fixture's own reference goes
    // later, when its members are destroyed. The check covers a set-up that ended before there was
    // a display.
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
    // The point is read back whatever the result, so callers check the returned code before they
    // use the numbers.
    const HRESULT hr = sky->LocateSurface(viewer, x, y, mode, VARIANT_FALSE, p.get());
    p->QueryCoords(&out[0], &out[1]);
    p->get_Z(&out[2]);
    return hr;
  }
  // Opens the coastline file and adds it to the display as a draped layer. An empty reference
  // means the file is absent or cannot be opened, which callers take as a reason to skip, not to
  // fail.
  Ref<ILayer> AddCoasts() {
    Ref<ILayer> layer;
    if (!std::filesystem::exists(kCoasts) || FAILED(nimbrel::om::OpenLayerFromFile(kCoasts, layer.put()))) return layer;
    Ref<ILayerGlobeProperties> properties;
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, ILayerGlobeProperties::kIID,
                       properties.put_void());
    // The globe properties are attached before AddLayer, so that they are already on the layer
    // when the display takes it in.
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
  // Place takes latitude, longitude and height in km, while the points read back hold longitude
  // first. That is why 10 is expected in s[0] and 45 in s[1].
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
  // With no layer on the globe the one hit is the globe's own, which has neither owner nor object.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].owner);
  EXPECT_FALSE(hits[0].object);
  EXPECT_NEAR(hits[0].x, 10, 0.05);
  EXPECT_NEAR(hits[0].y, 45, 0.05);
  // Distances are in globe radii: 2000 km / 6378.137 km is about 0.3136.
  EXPECT_NEAR(hits[0].distance, 2000e3 / 6378137.0, 1e-3);
  // A locate suspends the heartbeat while it works. The count must be back at 0 on each way out,
  // or the display would stop beating.
  EXPECT_EQ(sky->heartbeatSuspendCount, 0);
}

TEST_F(LocateFixture, OverTheSkyNothingIsFoundAndTheHeartbeatRunsAgain) {
  Attach(800, 600);
  Place(0, 0, 40000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  // A non-null junk pointer that is never followed. It shows that Locate clears the out itself
  // when it finds nothing.
  IHitSet* set = reinterpret_cast<IHitSet*>(0x1);
  EXPECT_EQ(sky->Locate(viewer, 5, 5, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, &set), S_FALSE);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(sky->heartbeatSuspendCount, 0);
  // Records only: the pick pass's answer, even though the sky has no surface point.
  EXPECT_EQ(sky->Locate(viewer, 5, 5, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_TRUE, &set), S_FALSE);
  EXPECT_EQ(set, nullptr);
  // Pixels far outside the window find nothing either.
  for (const auto& [x, y] : std::vector<std::pair<LONG, LONG>>{{-100000, 5}, {5, 2000000000}, {-2147483647, -2147483647}}) {
    // The coordinates lie near the limits of a 32-bit LONG: 2000000000 doubled no longer fits, so
    // pixel arithmetic on them must not wrap round to a place inside the window.
    EXPECT_EQ(sky->Locate(viewer, x, y, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, &set), S_FALSE);
    EXPECT_EQ(set, nullptr);
    double s[3];
    // Only success is asked for here. Off the globe the surface mode still answers, with a point
    // on the equator's plane, so the numbers themselves say nothing about a hit.
    EXPECT_TRUE(SUCCEEDED(Surface(x, y, s)));
  }
  EXPECT_EQ(sky->heartbeatSuspendCount, 0);
}

TEST_F(LocateFixture, MissingOutsAreRefusedBeforeAnythingIsDone) {
  Attach(100, 100);
  Place(0, 0, 10000);
  IPoint* p = nullptr;
  IUnknown* o = nullptr;
  IUnknown* ob = nullptr;
  // No frame has been drawn yet, so these answers must come from the argument checks alone. A
  // missing out gives E_POINTER, a missing viewer E_INVALIDARG.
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
  // A refusal that had already suspended the heartbeat would leave a count behind here.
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
    // Two ways to the same place: this call goes through the display and its viewer, the next one
    // meets the pixel's ray with a sphere of radius 1. If camera, matrices and drawn frame
    // disagreed, the two points would drift apart.
    ASSERT_EQ(pick->GetSurfacePoint(static_cast<ISkyvane3*>(sky), viewer, x, y, VARIANT_TRUE, &s[0], &s[1], &s[2]),
              S_OK);
    ASSERT_EQ(pick->GetSpherePoint(x, y, 1.0, &r[0], &r[1], &r[2]), S_OK);
    // One pixel at this height is about 5000 km * tan(30 deg) / 1000 px on the ground.
    const double apart = std::sqrt((s[0] - r[0]) * (s[0] - r[0]) + (s[1] - r[1]) * (s[1] - r[1]) +
                                   (s[2] - r[2]) * (s[2] - r[2])) * R;
    // The limit is about one pixel: 5000 km x 0.577 / 1000 is roughly 2.9 km.
    EXPECT_LT(apart, 3000.0) << x << "," << y;
  }
}

TEST_F(LocateFixture, PointsBesideTheCentreMirrorEachOtherNorthUp) {
  Attach(800, 600);
  // Over latitude 0 and longitude 0 the view is symmetric both ways, so pixels 100 to either side
  // of (400, 300) must give opposite values. From any other latitude the up and down pair would
  // not mirror.
  Place(0, 0, 8000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  double left[3], right[3], up[3], down[3];
  ASSERT_EQ(Surface(300, 300, left), S_OK);
  ASSERT_EQ(Surface(500, 300, right), S_OK);
  ASSERT_EQ(Surface(400, 200, up), S_OK);
  ASSERT_EQ(Surface(400, 400, down), S_OK);
  EXPECT_LT(left[0], 0);
  EXPECT_NEAR(left[0], -right[0], 1e-6);
  // Pixel rows count downwards from the top, so row 200 lies north of the centre. A flipped y
  // would swap the signs here.
  EXPECT_GT(up[1], 0);
  EXPECT_NEAR(up[1], -down[1], 1e-6);
}

TEST_F(LocateFixture, SurfaceModesAnswerByMode) {
  Attach(800, 600);
  Place(20, 30, 2000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  // The flag untouched says whether the point must keep the values it had before the call; modes 2
  // and 8 succeed without writing to it.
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
    // No longitude or latitude can be -999, so finding both values unchanged proves that nothing
    // was written.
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
  // Mode 6 gives x, y, z in globe radii instead of longitude and latitude, so a point on the
  // ground has length 1.
  EXPECT_NEAR(std::sqrt(x * x + y * y + z * z), 1.0, 1e-3);
}

TEST_F(LocateFixture, TheSphereModeFollowsTheRememberedRadius) {
  Attach(800, 600);
  Place(0, 0, 9000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  double s[3];
  ASSERT_EQ(Surface(400, 300, s), S_OK);
  // Set between the two calls, so that mode 7 meets this sphere and not the one mode 5 has just
  // found. The value is a squared radius in globe radii: with a radius of 6378137 m it is 1.3136
  // squared, about 1.7255.
  sky->lastLocatedSquaredRadius = std::pow(1 + 2000e3 / sky->globeRadius, 2);  // 2000 km above the sphere
  ASSERT_EQ(Surface(400, 300, s, 7), S_OK);
  // The height comes back in km above the globe, so the 2000 km put into the radius must reappear.
  EXPECT_NEAR(s[2], 2000, 1e-3);
  EXPECT_NEAR(s[0], 0, 1e-6);
  EXPECT_NEAR(s[1], 0, 1e-6);
}

TEST_F(LocateFixture, OverTheSkyTheSurfaceModeFallsBackToTheEquatorsPlane) {
  Attach(800, 600);
  Place(0, 0, 40000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  Ref<IPoint> p = NewPoint();
  // The pixel is in the top rows above the globe's disc, so its ray misses the sphere. The call
  // still succeeds and gives a substitute point, here read as x, y, z in globe radii.
  ASSERT_EQ(sky->LocateSurface(viewer, 400, 5, 5, VARIANT_TRUE, p.get()), S_OK);
  // z starts at 1 so that a call which left it alone would not pass as lying on the plane z = 0.
  double x = 0, y = 0, z = 1;
  p->QueryCoords(&x, &y);
  p->get_Z(&z);
  EXPECT_NEAR(z, 0, 1e-9);
  // A ray that misses the globe can meet the plane only outside it, further than one radius from
  // the centre.
  EXPECT_GT(std::hypot(x, y), 1.0);
}

TEST_F(LocateFixture, CoastsOwnTheHitOverAustraliaAndNoneOverTheOcean) {
  Attach(800, 600);
  Place(-25, 134, 3000);
  Ref<ILayer> coasts = AddCoasts();
  if (!coasts) GTEST_SKIP() << "python-cartopy-data is not installed";
  // The surface pass asks the layer itself: its tiles need not be drawn yet.
  ASSERT_TRUE(SUCCEEDED(S()->Redraw(camera)));
  // COM promises a stable pointer only for IUnknown. An ILayer pointer to the same object may
  // differ, so owners are compared by this identity.
  Ref<IUnknown> identity = QueryAs<IUnknown>(coasts.get());
  Ref<IHitSet> set;
  ASSERT_EQ(sky->Locate(viewer, 400, 300, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, set.put()), S_OK);
  std::vector<Hit> hits = HitsOf(set.get());
  ASSERT_FALSE(hits.empty());
  bool owned = false;
  for (const Hit& h : hits) {
    // The list may also hold the globe's own hit, so the coasts' hit is searched for instead of
    // being expected at a fixed place.
    if (h.owner.get() != identity.get()) continue;
    owned = true;
    EXPECT_NEAR(h.x, 134, 0.05);
    EXPECT_NEAR(h.y, -25, 0.05);
    EXPECT_NEAR(h.z, 0, 0.5);
  }
  EXPECT_TRUE(owned);

  // Open Pacific: the coasts are still on the globe but hold no land here, so the globe's own hit
  // is the one that remains.
  Place(0, -150, 3000);
  ASSERT_TRUE(SUCCEEDED(S()->Redraw(camera)));
  // Gives up the first set before put() hands out the slot again.
  set = Ref<IHitSet>();
  ASSERT_EQ(sky->Locate(viewer, 400, 300, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, set.put()), S_OK);
  hits = HitsOf(set.get());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].owner);
  EXPECT_FALSE(hits[0].object);
}

// A raster of 4 x 2 cells of 10 degrees over (0, 0)-(40, 20): the western
// half holds data, the eastern half the no-data value.
// A raster file as an image layer on the display's globe, its tile cache in
// the given folder; none when it cannot be added.
Ref<ILayer> AddImageLayer(Skyvane* sky, const std::filesystem::path& path, const std::filesystem::path& cache) {
  Ref<ILayer> layer;
  EXPECT_EQ(nimbrel::om::OpenLayerFromFile(path.c_str(), layer.put()), S_OK);
  if (!layer) return layer;
  const char* saved = std::getenv("NIMBREL_CACHE_DIR");
  // The value is copied because the pointer from getenv may no longer hold after the setenv below.
  const std::string savedCache = saved ? saved : "";
  setenv("NIMBREL_CACHE_DIR", cache.c_str(), 1);
  Ref<ILayerGlobeProperties> properties;
  PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, ILayerGlobeProperties::kIID,
                     properties.put_void());
  properties->put_DataType(0);
  QueryAs<ILayerExtensions>(layer.get())->AddExtension(properties.get());
  // The result is kept and checked only after the environment is restored, so that a failed add
  // cannot leave the test's cache folder set for later tests.
  const HRESULT added = sky->AddLayer(layer.get());
  if (saved) setenv("NIMBREL_CACHE_DIR", savedCache.c_str(), 1);
  else unsetenv("NIMBREL_CACHE_DIR");
  EXPECT_EQ(added, S_OK);
  return added == S_OK ? layer : Ref<ILayer>();
}

// Writes the raster into a temporary folder of its own and removes that folder on destruction,
// together with the tile cache that AddRasterLayer puts inside it.
struct RasterFile {
  std::filesystem::path folder, path;
  RasterFile() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/locate_raster_XXXXXX";
    folder = mkdtemp(pattern);
    path = folder / "half.tif";
    GDALAllRegister();
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(path.c_str(), 4, 2, 1, GDT_Byte, nullptr);
    // The origin is the north-west corner (0, 20); each column goes 10 degrees east and each row
    // 10 degrees south. Column 3 of row 1 therefore covers 30 to 40 E and 0 to 10 N.
    double gt[6] = {0, 10, 0, 20, 0, -10};
    ds->SetGeoTransform(gt);
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    ds->SetSpatialRef(&wgs84);
    GDALRasterBand* band = ds->GetRasterBand(1);
    band->SetNoDataValue(0);
    // Row by row from the north. Columns 0 and 1 hold 7 and 9; columns 2 and 3 hold 0, which was
    // declared as no data just above.
    unsigned char cells[8] = {7, 9, 0, 0, 7, 9, 0, 0};
    EXPECT_EQ(band->RasterIO(GF_Write, 0, 0, 4, 2, cells, 4, 2, GDT_Byte, 0, 0), CE_None);
    // Closing writes the data out; opening the file as a layer before this could find it
    // incomplete.
    GDALClose(ds);
  }
  ~RasterFile() { std::filesystem::remove_all(folder); }
};

// The file outlives the display (the fixture's members go after its tear-down).
struct RasterLocateFixture : LocateFixture {
  RasterFile file;
  // The raster as an image layer on the globe, its tile cache in the test's folder.
  Ref<ILayer> AddRasterLayer() { return AddImageLayer(sky, file.path, file.folder / "cache"); }
};

// Asks the layer directly, without a display, so a failure here lies in the raster's identify and
// not in the locate around it.
TEST_F(RasterLocateFixture, ARasterAnswersWhereACellHoldsData) {
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(file.path.c_str(), layer.put()), S_OK);
  Ref<ILayerIdentify> identify = QueryAs<ILayerIdentify>(layer.get());
  ASSERT_TRUE(identify);
  Ref<IUnknown> identity = QueryAs<IUnknown>(layer.get());
  Ref<ISpatialReference> wgs84;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(4326, wgs84.put()), S_OK);
  struct Case {
    double x0, y0, x1, y1;
    bool found;
    const char* what;
  };
  // One cell with data is enough: 15 to 25 E touches column 1, which holds 9, and the empty column
  // 2. The envelope from 25 to 38 E meets columns 2 and 3 alone and finds nothing. The limits of
  // 1e300 lie far beyond any integer cell index, so they must be cut to the grid before they
  // become one.
  for (const Case& c : {Case{5, 5, 5, 5, true, "a point over data"}, Case{35, 15, 35, 15, false, "over no data"},
                        Case{50, 5, 50, 5, false, "outside the grid"}, Case{-30, -30, -1, -1, false, "below and left"},
                        Case{25, 12, 38, 18, false, "an envelope all over no data"},
                        Case{15, 2, 25, 8, true, "an envelope reaching a cell with data"},
                        Case{-1e300, -1e300, 1e300, 1e300, true, "an envelope over everything"}}) {
    Ref<IEnvelope> envelope;
    PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, envelope.put_void());
    envelope->PutCoords(c.x0, c.y0, c.x1, c.y1);
    envelope->putref_SpatialReference(wgs84.get());
    Ref<IArray> result;
    const HRESULT hr = identify->Identify(envelope.get(), nullptr, result.put());
    EXPECT_EQ(hr, c.found ? S_OK : S_FALSE) << c.what;
    if (!c.found) {
      // S_FALSE comes with no list at all, not with an empty one.
      EXPECT_FALSE(result) << c.what;
      continue;
    }
    ASSERT_TRUE(result) << c.what;
    LONG n = 0;
    result->get_Count(&n);
    ASSERT_EQ(n, 1) << c.what;
    Ref<IUnknown> element;
    result->get_Element(0, element.put());
    Ref<IIdentifyResult> named = QueryAs<IIdentifyResult>(element.get());
    ASSERT_TRUE(named) << c.what;
    Ref<IUnknown> owner;
    named->get_Layer(owner.put());
    // The result must name the very layer that was asked; both sides are brought to IUnknown so
    // that the pointers can be compared.
    EXPECT_EQ(QueryAs<IUnknown>(owner.get()).get(), identity.get()) << c.what;
    EXPECT_FALSE(QueryAs<IIdentifyRow>(element.get())) << "a raster's element carries no row";
  }
  // A tracker that stops the search ends it.
  struct Stop final : ICancelTracker {
    HRESULT QueryInterface(REFIID, void** out) override { return *out = nullptr, E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT putref_Progressor(IUnknown*) override { return S_OK; }
    HRESULT get_Progressor(IUnknown** p) override { return *p = nullptr, S_FALSE; }
    HRESULT Continue(VARIANT_BOOL* goOn) override { return *goOn = VARIANT_FALSE, S_OK; }
    HRESULT put_ShowDialog(VARIANT_BOOL) override { return S_OK; }
    HRESULT Cancel() override { return S_OK; }
  } stop;
  Ref<IEnvelope> envelope;
  PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, envelope.put_void());
  envelope->PutCoords(4, 4, 6, 6);
  Ref<IArray> result;
  // The envelope lies over cells with data, so without the tracker there would be a result;
  // E_ABORT keeps a stopped search apart from the S_FALSE of an empty one.
  EXPECT_EQ(identify->Identify(envelope.get(), &stop, result.put()), E_ABORT);
  EXPECT_EQ(identify->Identify(nullptr, nullptr, result.put()), E_INVALIDARG);
  EXPECT_EQ(identify->Identify(envelope.get(), nullptr, nullptr), E_POINTER);
}

TEST_F(RasterLocateFixture, TheLocateHitsARasterOnlyOverItsCellsWithData) {
  Attach(400, 300);
  Ref<ILayer> layer = AddRasterLayer();
  ASSERT_TRUE(layer);
  Ref<IUnknown> identity = QueryAs<IUnknown>(layer.get());
  struct Case {
    double lon, lat;
    bool owned;
    const char* what;
  };
  // Outside the data the locate still returns S_OK, because the globe's own hit is asked for too.
  // What changes is whether the raster owns one of the hits.
  for (const Case& c : {Case{5, 5, true, "over data"}, Case{35, 5, false, "over no data"},
                        Case{60, 5, false, "beside the raster"}}) {
    Place(c.lat, c.lon, 500);
    // A single redraw sets the view; the hit is decided by the raster's cells, not by its drawn
    // tiles.
    ASSERT_TRUE(SUCCEEDED(S()->Redraw(camera))) << c.what;
    Ref<IHitSet> set;
    ASSERT_EQ(sky->Locate(viewer, 200, 150, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, set.put()), S_OK)
        << c.what;
    bool owned = false;
    for (const Hit& h : HitsOf(set.get())) owned = owned || h.owner.get() == identity.get();
    EXPECT_EQ(owned, c.owned) << c.what;
  }
  EXPECT_EQ(sky->RemoveLayer(layer.get()), S_OK);
}

// Four 10-degree cells of distinct colours over (0..20 E, 0..20 N), drawn as
// an image layer: the place a pixel locates, looked up in the image, has the
// colour the frame shows at that pixel (the located point and the drawing
// agree, row order included).
TEST_F(LocateFixture, ThePointAPixelLocatesHasTheColourTheFrameShowsThere) {
  char pattern[] = "/tmp/locate_colours_XXXXXX";
  // Holds both the image and its tile cache, so the one removal at the end clears everything.
  const std::filesystem::path folder = mkdtemp(pattern);
  const std::filesystem::path path = folder / "quarters.tif";
  const uint8_t colours[2][2][3] = {{{220, 30, 30}, {30, 200, 40}}, {{40, 40, 220}, {230, 220, 40}}};  // [row][col]
  {
    GDALAllRegister();
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(path.c_str(), 2, 2, 3, GDT_Byte, nullptr);
    ASSERT_NE(ds, nullptr);
    double gt[6] = {0, 10, 0, 20, 0, -10};
    ds->SetGeoTransform(gt);
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    ds->SetSpatialRef(&wgs84);
    for (int b = 0; b < 3; ++b) {
      uint8_t cells[4];
      // Cell i sits in row i / 2 and column i % 2, so i = 2 is the south-west cell. For band 0 the
      // four cells become 220, 30, 40, 230.
      for (int i = 0; i < 4; ++i) cells[i] = colours[i / 2][i % 2][b];
      EXPECT_EQ(ds->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, 2, 2, cells, 2, 2, GDT_Byte, 0, 0), CE_None);
    }
    GDALClose(ds);
  }
  Attach(400, 300);
  Ref<ILayer> layer = AddImageLayer(sky, path, folder / "cache");
  ASSERT_TRUE(layer);
  // The observer stands over the corner the four cells share, so the four pixels below fall into
  // one cell each.
  Place(10, 10, 1500);
  // The colours are compared, so the image itself has to be on the frame; one plain redraw would
  // not do.
  ASSERT_EQ(DrawUntilWhole(), S_OK);
  // Read before the first locate, so that nothing a locate may draw can reach the compared pixels.
  const render_test::Pixels frame = Read();
  for (const auto& [x, y] : {std::pair{100, 75}, std::pair{300, 75}, std::pair{100, 225}, std::pair{300, 225}}) {
    Ref<IHitSet> set;
    ASSERT_EQ(sky->Locate(viewer, x, y, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, set.put()), S_OK);
    const std::vector<Hit> hits = HitsOf(set.get());
    ASSERT_FALSE(hits.empty()) << x << "," << y;
    const double lon = hits[0].x, lat = hits[0].y;
    ASSERT_TRUE(lon > 0 && lon < 20 && lat > 0 && lat < 20) << lon << " " << lat;
    // Clear of the cells' borders, where the drawing blends neighbours.
    ASSERT_GT(std::fabs(lon - 10), 1.0);
    ASSERT_GT(std::fabs(lat - 10), 1.0);
    // Row 0 is the northern one. Pixel (100, 75) is up and to the left of the centre, so lat > 10
    // and lon < 10 select colours[0][0], which is 220, 30, 30.
    const uint8_t* expected = colours[lat > 10 ? 0 : 1][lon > 10 ? 1 : 0];
    const uint8_t* shown = frame.At(x, y);
    // Any two of the four colours differ by at least 180 in some channel, so a tolerance of 40
    // allows for shading but cannot confuse two cells.
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(int(shown[c]), int(expected[c]), 40) << "pixel " << x << "," << y << " channel " << c;
  }
  EXPECT_EQ(sky->RemoveLayer(layer.get()), S_OK);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// A host layer that answers the second identify form: it keeps the
// envelope it was asked with and answers one element of itself, or nothing.
struct IdentifyLayer final : layers_test::StubLayer, ILayerIdentify2 {
  // The first reference belongs to whoever made the layer; LayerSetFixture gives it back in its
  // TearDown.
  std::atomic<ULONG> refs{1};
  int asked = 0;
  // Stays at -1 until an envelope arrives, so a width of 0 is a real answer.
  double width = -1;
  bool answers = true;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // IUnknown goes through the ILayer base. The class inherits IUnknown along two paths, and a
    // fixed choice keeps its identity the same for each query.
    if (iid == IID_IUnknown || iid == ILayer::kIID) *out = static_cast<ILayer*>(this);
    if (iid == ILayerIdentify2::kIID) *out = static_cast<ILayerIdentify2*>(this);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    // The count is copied first, because refs no longer exists once the object has deleted itself.
    const ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT get_Name(BSTR* name) override { return *name = SysAllocString(u"double"), S_OK; }
  HRESULT put_Name(BSTR) override { return S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return *v = VARIANT_TRUE, S_OK; }
  HRESULT put_Cached(VARIANT_BOOL) override { return S_OK; }
  HRESULT Identify(IGeometry* envelope, IArray** result) override {
    *result = nullptr;
    ++asked;
    if (Ref<IEnvelope> e = QueryAs<IEnvelope>(envelope)) e->get_Width(&width);
    if (!answers) return S_FALSE;
    Ref<IArray> list;
    PlinCreateInstance(CLSID_Array, nullptr, CLSCTX_ALL, IArray::kIID, list.put_void());
    Ref<IUnknown> element;
    // The element names this layer and carries no row, so the locate has to report the layer as
    // the owner.
    nimbrel::om::MakeIdentifyResult(static_cast<ILayer*>(this), nullptr, element.put());
    list->Add(element.get());
    *result = list.detach();
    return S_OK;
  }
};

// Counts how often it is asked and, by default, stops the work at the first question. It lives on
// the stack, so the reference counts are constants.
struct Tracker final : ICancelTracker {
  int asked = 0;
  VARIANT_BOOL answer = VARIANT_FALSE;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = iid == IID_IUnknown || iid == ICancelTracker::kIID ? static_cast<ICancelTracker*>(this) : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT putref_Progressor(IUnknown*) override { return S_OK; }
  HRESULT get_Progressor(IUnknown** p) override { return *p = nullptr, S_FALSE; }
  HRESULT Continue(VARIANT_BOOL* goOn) override {
    ++asked;
    *goOn = answer;
    return S_OK;
  }
  HRESULT put_ShowDialog(VARIANT_BOOL) override { return S_OK; }
  HRESULT Cancel() override { return S_OK; }
};

// The list borrows its layers: the test must keep them alive while it is in use. Once the end is
// reached, Next gives S_FALSE until Reset.
struct LayerList final : IEnumLayer {
  std::vector<ILayer*> layers;
  size_t next = 0;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = iid == IID_IUnknown || iid == IEnumLayer::kIID ? static_cast<IEnumLayer*>(this) : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Next(ILayer** layer) override {
    *layer = next < layers.size() ? layers[next++] : nullptr;
    // The caller of Next receives a reference of its own and releases it, so one is added for each
    // layer handed out.
    if (*layer) (*layer)->AddRef();
    return *layer ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next = 0;
    return S_OK;
  }
};

struct LayerSetFixture : LocateFixture {
  IdentifyLayer* layer = nullptr;
  LayerList list;
  void SetUp() override {
    LocateFixture::SetUp();
    Attach(400, 300);
    Place(10, 20, 3000);
    layer = new IdentifyLayer();
    // The same layer goes into the display and into the list, so the locate meets a layer the
    // display knows.
    AddRecord(layer, 0);
    list.layers.push_back(layer);
    ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  }
  void TearDown() override {
    LocateFixture::TearDown();
    // The fixture's reference goes last, after the base tear-down, so the layer is still there
    // while the display lets go of it.
    layer->Release();
  }
  HRESULT Multiple(LONG tolerance, bool withLayers, bool featuresOnly, bool nearestOnly, ICancelTracker* tracker,
                   std::vector<Hit>* hits) {
    Ref<IHitSet> set;
    // The list is not rewound here, although the tolerance test calls this four times and expects
    // the layer's hit each time. That holds only if LocateMultiple resets the list before it walks
    // it.
    const HRESULT hr = sky->LocateMultiple(viewer, 200, 150, tolerance, withLayers ? &list : nullptr, VARIANT_TRUE,
                                           VARIANT_FALSE, VARIANT_TRUE, featuresOnly ? VARIANT_TRUE : VARIANT_FALSE,
                                           nearestOnly ? VARIANT_TRUE : VARIANT_FALSE, set.put(), tracker);
    if (hits) *hits = HitsOf(set.get());
    return hr;
  }
};

TEST_F(LayerSetFixture, TheToleranceScalesTheIdentifyEnvelope) {
  const double d = 3000e3 / sky->globeRadius;
  struct Case {
    LONG factor;
    double width;  // both sides grown by factor / 3 x 0.1 d
  };
  // With a radius of 6378137 m, d is about 0.470. Factor 3 grows each side by 0.1 d, a width of
  // 0.094; factor 6 doubles that to 0.188. A negative factor counts as 0 and must not turn the
  // envelope inside out.
  for (const Case& c : {Case{0, 0.0}, Case{3, 0.2 * d}, Case{6, 0.4 * d}, Case{-3, 0.0}}) {
    std::vector<Hit> hits;
    ASSERT_EQ(Multiple(c.factor, true, false, false, nullptr, &hits), S_OK) << c.factor;
    EXPECT_NEAR(layer->width, c.width, 1e-6) << c.factor;
    // The layer's hit and the globe hit of the view.
    ASSERT_EQ(hits.size(), 2u) << c.factor;
    Ref<IUnknown> identity = QueryAs<IUnknown>(static_cast<ILayer*>(layer));
    // The layers' hits come before the globe's in the list.
    EXPECT_EQ(hits[0].owner.get(), identity.get());
    EXPECT_FALSE(hits[1].owner);
  }
}

TEST_F(LayerSetFixture, FeaturesOnlyAsksNoLayerButGivesTheGlobeHit) {
  std::vector<Hit> hits;
  Tracker tracker;
  ASSERT_EQ(Multiple(3, true, true, false, &tracker, &hits), S_OK);
  EXPECT_EQ(layer->asked, 0);
  // The whole walk over the layers is left out, so the tracker that guards it has nothing to be
  // asked about.
  EXPECT_EQ(tracker.asked, 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].owner);
}

TEST_F(LayerSetFixture, ATrackerThatStopsAtTheFirstLayerEndsWithNothing) {
  Tracker tracker;
  IHitSet* set = reinterpret_cast<IHitSet*>(0x1);
  // The globe hit is asked for as well, yet a stop throws away everything: the answer is S_FALSE
  // with a null set, not a partial result.
  EXPECT_EQ(sky->LocateMultiple(viewer, 200, 150, 3, &list, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE,
                                VARIANT_FALSE, &set, &tracker),
            S_FALSE);
  EXPECT_EQ(set, nullptr);
  // The tracker is asked before the layer, which is why the layer's own count stays at 0.
  EXPECT_EQ(tracker.asked, 1);
  EXPECT_EQ(layer->asked, 0);
  // Without layers the tracker is never asked.
  Tracker unused;
  std::vector<Hit> hits;
  EXPECT_EQ(Multiple(3, false, false, false, &unused, &hits), S_OK);
  EXPECT_EQ(unused.asked, 0);
  EXPECT_EQ(sky->heartbeatSuspendCount, 0);
}

TEST_F(LayerSetFixture, NearestOnlyKeepsOneHit) {
  // The layer's hit and the globe hit lie at one distance: the last (the globe's) stays.
  std::vector<Hit> hits;
  ASSERT_EQ(Multiple(3, true, false, true, nullptr, &hits), S_OK);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].owner);
  // Without the globe hit, the layer's.
  Ref<IHitSet> set;
  // The third of the flags after the layer list asks for the globe hit. It is off here, so the
  // layer's hit has no rival.
  ASSERT_EQ(sky->LocateMultiple(viewer, 200, 150, 3, &list, VARIANT_TRUE, VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE,
                                VARIANT_TRUE, set.put(), nullptr),
            S_OK);
  hits = HitsOf(set.get());
  ASSERT_EQ(hits.size(), 1u);
  Ref<IUnknown> identity = QueryAs<IUnknown>(static_cast<ILayer*>(layer));
  EXPECT_EQ(hits[0].owner.get(), identity.get());
  // A layer with nothing there and no globe hit: nothing.
  layer->answers = false;
  set = Ref<IHitSet>();
  EXPECT_EQ(sky->LocateMultiple(viewer, 200, 150, 3, &list, VARIANT_TRUE, VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE,
                                VARIANT_TRUE, set.put(), nullptr),
            S_FALSE);
}

// A class whose creation fails while it lives; the class's own factory comes back after.
struct FailingClass {
  // The constructor stores the current factory before it replaces it, and the destructor puts it
  // back. Since that runs at the end of the scope, the class is restored even if an assertion
  // leaves the test early.
  CLSID clsid;
  Ref<IClassFactory> saved;
  explicit FailingClass(REFCLSID id) : clsid(id) {
    CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IID_IClassFactory, saved.put_void());
    nimbrel::com::RegisterClassCreator(clsid, [](IUnknown*, REFIID, void** ppv) {
      *ppv = nullptr;
      return E_OUTOFMEMORY;
    });
  }
  ~FailingClass() {
    if (saved) nimbrel::com::RegisterClassFactory(clsid, saved.get());
    else nimbrel::com::UnregisterClassFactory(clsid);
  }
};

TEST_F(LocateFixture, AHitSetOrListThatCannotBeMadeFailsTheLocateAndTheHeartbeatRunsAgain) {
  Attach(400, 300);
  Place(10, 20, 3000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  // Read before anything fails, as the yardstick for the check inside the loop.
  const UINT_PTR timer = sky->heartbeatTimerId;
  for (const CLSID& clsid : {CLSID_HitSet, CLSID_Array}) {
    // Made inside the loop, so each pass breaks one class and mends it before the next. The set
    // and its list are made separately, and either failure must clear the out and release the
    // heartbeat.
    FailingClass failing(clsid);
    IHitSet* set = reinterpret_cast<IHitSet*>(0x1);
    EXPECT_EQ(sky->Locate(viewer, 200, 150, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, &set),
              E_OUTOFMEMORY);
    EXPECT_EQ(set, nullptr);
    set = reinterpret_cast<IHitSet*>(0x1);
    EXPECT_EQ(sky->LocateMultiple(viewer, 200, 150, 3, nullptr, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE,
                                  VARIANT_FALSE, VARIANT_FALSE, &set, nullptr),
              E_OUTOFMEMORY);
    EXPECT_EQ(set, nullptr);
    IPoint* point = reinterpret_cast<IPoint*>(0x1);
    IUnknown* owner = nullptr;
    IUnknown* object = nullptr;
    EXPECT_EQ(sky->LocateEx(viewer, 200, 150, VARIANT_FALSE, VARIANT_TRUE, &point, &owner, &object), E_OUTOFMEMORY);
    EXPECT_EQ(point, nullptr);
    EXPECT_EQ(sky->heartbeatSuspendCount, 0);
    // Compares whether a timer runs and not its id, because a restarted timer may get a new one.
    EXPECT_EQ(sky->heartbeatTimerId != 0, timer != 0) << "the heartbeat timer runs again";
  }
  // Made again, the classes serve the next locate.
  Ref<IHitSet> set;
  EXPECT_EQ(sky->Locate(viewer, 200, 150, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, set.put()), S_OK);
}

// A host layer that only marks the layer set as one whose hits the companion redirects.
struct RedirectMark final : layers_test::StubLayer {
  std::atomic<ULONG> refs{1};
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // The answer to the third id is the whole mark. The layer offers no identify interface, so it
    // adds no hit of its own to the counts in the tests.
    if (iid == IID_IUnknown || iid == ILayer::kIID || iid == MakeGuid("AE6CEDEC-E20F-4DFE-96C7-3109E524903B"))
      *out = static_cast<ILayer*>(this);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    const ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT get_Name(BSTR* name) override { return *name = SysAllocString(u"mark"), S_OK; }
  HRESULT put_Name(BSTR) override { return S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return *v = VARIANT_TRUE, S_OK; }
  HRESULT put_Cached(VARIANT_BOOL) override { return S_OK; }
};

// A companion that reports every identify hit under its own owner and object.
struct Redirecting final : IViewEventCompanion {
  std::atomic<ULONG> refs{1};
  int asked = 0;
  Ref<IUnknown> owner, object;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = iid == IID_IUnknown || iid == IViewEventCompanion::kIID ? static_cast<IViewEventCompanion*>(this) : nullptr;
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives in the fixture
  HRESULT OnFrameDrawn(IUnknown*) override { return S_OK; }
  // Hands out whatever the test has put into owner and object and counts the call. An empty owner
  // is a valid answer and leaves the hit as it was found.
  HRESULT ResolveIdentifyHit(IUnknown*, IUnknown*, LONG, IUnknown** o, IUnknown** ob) override {
    ++asked;
    owner.CopyTo(o);
    object.CopyTo(ob);
    return S_OK;
  }
};

// A raster layer of the display located through a layer set, beside the redirect mark.
struct LayerSetRasterFixture : RasterLocateFixture {
  Ref<ILayer> raster;
  // Made with one reference, which the fixture holds until TearDown because the list does not
  // count its layers.
  RedirectMark* mark = new RedirectMark();
  LayerList list;
  void AddRaster() {
    Attach(400, 300);
    raster = AddRasterLayer();
    ASSERT_TRUE(raster);
    Place(5, 5, 500);
    ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
    list.layers = {raster.get(), mark};
  }
  void TearDown() override {
    // The layer leaves the display first, while the display still exists. The mark goes after the
    // base tear-down.
    if (raster && sky) sky->RemoveLayer(raster.get());
    RasterLocateFixture::TearDown();
    mark->Release();
  }
  std::vector<Hit> Located() {
    Ref<IHitSet> set;
    // The list is used again within a test, so it starts from its first layer each time.
    list.Reset();
    // The globe hit is switched off, so the number of hits is that of the layers alone.
    EXPECT_EQ(sky->LocateMultiple(viewer, 200, 150, 3, &list, VARIANT_TRUE, VARIANT_FALSE, VARIANT_FALSE,
                                  VARIANT_FALSE, VARIANT_FALSE, set.put(), nullptr),
              S_OK);
    return HitsOf(set.get());
  }
};

TEST_F(LayerSetRasterFixture, TheDisplaysOwnCompanionRedirectsNothing) {
  ASSERT_TRUE(sky->viewEventObject) << "the display makes its companion at construction";
  AddRaster();
  const std::vector<Hit> hits = Located();
  ASSERT_EQ(hits.size(), 1u);
  // The mark is in the list, so the companion has its chance; the display's own one must leave the
  // raster as the owner.
  EXPECT_EQ(hits[0].owner.get(), QueryAs<IUnknown>(raster.get()).get());
}

struct RedirectingFixture : LayerSetRasterFixture {
  Redirecting companion;
  Ref<IClassFactory> least;
  void SetUp() override {
    // The classes must be registered before the next line, which fetches the factory that TearDown
    // puts back.
    nimbrel::om::RegisterObjectModelClasses();
    CoGetClassObject(CLSID_ViewEventCompanion, CLSCTX_ALL, nullptr, IID_IClassFactory, least.put_void());
    // The creator is replaced before the base set-up because the display makes its companion at
    // construction. It hands out the fixture's own member instead of a new object.
    nimbrel::com::RegisterClassCreator(CLSID_ViewEventCompanion, [this](IUnknown*, REFIID iid, void** ppv) {
      return companion.QueryInterface(iid, ppv);
    });
    LayerSetRasterFixture::SetUp();
  }
  void TearDown() override {
    // The display has to be gone before the count is checked. The original factory also comes back
    // before the fixture dies, since the creator holds a pointer to it.
    LayerSetRasterFixture::TearDown();
    if (least) nimbrel::com::RegisterClassFactory(CLSID_ViewEventCompanion, least.get());
    EXPECT_EQ(companion.refs.load(), 1u) << "the display released its companion";
  }
};

TEST_F(RedirectingFixture, AHostsCompanionReportsRasterHitsUnderItsOwnerWhenALayerAsksForIt) {
  AddRaster();
  // RedirectMark serves here only as a source of two objects with identities of their own; neither
  // is put into the layer list.
  Ref<IUnknown> hostOwner(new RedirectMark(), false), hostObject(new RedirectMark(), false);
  companion.owner = QueryAs<IUnknown>(hostOwner.get());
  companion.object = QueryAs<IUnknown>(hostObject.get());
  std::vector<Hit> hits = Located();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].owner.get(), companion.owner.get());
  EXPECT_EQ(hits[0].object.get(), companion.object.get());
  EXPECT_EQ(companion.asked, 1);
  // Without a layer that asks for it, the hit stays the raster's.
  list.layers = {raster.get()};
  hits = Located();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].owner.get(), QueryAs<IUnknown>(raster.get()).get());
  // The count has not moved since the first locate, so without the mark the companion is not even
  // asked.
  EXPECT_EQ(companion.asked, 1);
  // An owner of none keeps the hit as found.
  list.layers = {raster.get(), mark};
  // The object is still set, so it is the empty owner alone that makes the display keep the
  // raster's hit.
  companion.owner = Ref<IUnknown>();
  hits = Located();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].owner.get(), QueryAs<IUnknown>(raster.get()).get());
}

TEST_F(LocateFixture, ADisplayWhoseCompanionCannotBeMadeIsMadeWithout) {
  FailingClass failing(CLSID_ViewEventCompanion);
  // Constructed while the companion's class fails. The missing companion must leave the display
  // usable and not fail its construction.
  Skyvane* second = new Skyvane();
  EXPECT_FALSE(second->viewEventObject);
  second->GetNonDelegatingUnknown()->Release();
}

TEST_F(LocateFixture, AScriptedMultiLODHitBecomesAHitOfTheLayersFeatureAndLeavesTheListEmpty) {
  Ref<ILayer> coasts;
  // The layer is opened but not added to the display, so a hit that names it can come only from
  // the scripted pick.
  if (!std::filesystem::exists(kCoasts) || FAILED(nimbrel::om::OpenLayerFromFile(kCoasts, coasts.put())))
    GTEST_SKIP() << "python-cartopy-data is not installed";
  Attach(200, 150);
  Place(0, 0, 10000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  S()->putref_CameraViewer(viewer);  // the frames draw the multi-LOD trees for this viewer
  // Makes the multi-LOD handler report feature 7 of this layer at 134 E, 25 S, wherever the pixel
  // is. The view is over (0, 0), so the point cannot come from the frame.
  sky->multiLODHandler->ScriptPickForTesting(coasts.get(), 7, WKSPointZ{134, -25, 0});
  Ref<IHitSet> set;
  // Over the sky: the tree's hit alone makes the result.
  ASSERT_EQ(sky->Locate(viewer, 2, 2, VARIANT_TRUE, VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE, set.put()), S_OK);
  // The script is taken back before the first check, so a failing assertion cannot leave it
  // behind.
  sky->multiLODHandler->ScriptPickForTesting(nullptr, 0, WKSPointZ{});
  const std::vector<Hit> hits = HitsOf(set.get());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].owner.get(), QueryAs<IUnknown>(coasts.get()).get());
  Ref<IFeature> feature = QueryAs<IFeature>(hits[0].object.get());
  ASSERT_TRUE(feature) << "the layer's feature of that id";
  LONGLONG id = 0;
  feature->get_OID(&id);
  EXPECT_EQ(id, 7);
  // Exact equality is meant: the scripted coordinates must pass into the hit without any
  // conversion.
  EXPECT_EQ(hits[0].x, 134);
  EXPECT_EQ(hits[0].y, -25);
  // Starts at -1, so a list that cannot be reached fails the check instead of passing as empty.
  LONG left = -1;
  if (Ref<IArray> lod = QueryAs<IArray>(sky->multiLODHits)) lod->get_Count(&left);
  EXPECT_EQ(left, 0) << "the display's multi-LOD list is emptied into the result";
}

TEST_F(LocateFixture, ALocatedPointProjectedWithTheFramesMatricesLandsOnItsPixel) {
  Attach(800, 600);
  Place(40, -70, 4000);
  ASSERT_TRUE(SUCCEEDED(DrawUntilComplete()));
  // A round trip: pixel to longitude and latitude by the locate, then back to a pixel by the
  // drawing's matrices. The pixels away from the centre would reveal a wrong field of view or a
  // flipped axis, which the centre alone would hide.
  for (const auto& [px, py] : std::vector<std::pair<LONG, LONG>>{{400, 300}, {150, 120}, {650, 480}, {30, 570}}) {
    Ref<IHitSet> set;
    ASSERT_EQ(sky->Locate(viewer, px, py, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, set.put()), S_OK)
        << px << "," << py;
    const std::vector<Hit> hits = HitsOf(set.get());
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NEAR(hits[0].z, 0, 0.5) << "on the surface";
    int x = -1, y = -1;
    // Project works with this viewer's frame, so its context is made current first and not assumed
    // to be so after the locate.
    viewer->MakeContextCurrent();
    ASSERT_TRUE(Project(hits[0].x, hits[0].y, &x, &y)) << px << "," << py;
    // One pixel of slack covers the rounding to whole pixels on the way back.
    EXPECT_LE(std::abs(x - px), 1) << px << "," << py;
    EXPECT_LE(std::abs(y - py), 1) << px << "," << py;
  }
}

}  // namespace
