/*
 * Checks how heights change between vertical systems, with the cs2cs command line tool as the
 * independent reference. One test projects single points through the object model, and others run
 * a whole cook and read the static CookValues::ratioD it leaves behind. Both compare the projected
 * height of 100 units divided by 100. Tests that need cs2cs or the coastline data are skipped when
 * these are absent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cooker/CookValues.h"
#include "platform/objectmodel/Transformations.h"
#include "tests/cooker/CookFixture.h"

namespace {

using cook_test::CookFixture;

// A reference of a code with an optional vertical system (-1: none).
ISpatialReference* Reference(LONG code, LONG vertical) {
  // The caller releases the result, which is null if the code gives no reference.
  ISpatialReferenceFactory3* factory = nullptr;
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_ALL, __uuidof(ISpatialReferenceFactory3),
                     reinterpret_cast<void**>(&factory));
  ISpatialReference* sr = nullptr;
  // Only a negative vertical skips this step; 0 is passed to the factory as well. If no vertical
  // system comes back, the reference is returned without one.
  if (factory != nullptr && SUCCEEDED(factory->CreateSpatialReference(code, &sr)) && vertical >= 0) {
    IVerticalCoordinateSystem* vcs = nullptr;
    IPCSVertical* pv = nullptr;
    sr->QueryInterface(__uuidof(IPCSVertical), reinterpret_cast<void**>(&pv));
    if (pv != nullptr && SUCCEEDED(factory->CreateVerticalCoordinateSystem(vertical, &vcs)) && vcs != nullptr) {
      pv->putref_VerticalCoordinateSystem(vcs);
      vcs->Release();
    }
    if (pv != nullptr) pv->Release();
  }
  if (factory != nullptr) factory->Release();
  return sr;
}

// PROJ's own command line answer for the height of a point.
double Cs2csHeight(const std::string& from, const std::string& to, double a, double b, double z) {
  char point[128];
  snprintf(point, sizeof(point), "%.12f %.12f %.12f", a, b, z);
  // With the network off, cs2cs uses only grids installed on this machine. Twelve decimals keep
  // its rounding well below the relative tolerance of 1e-9 used by the tests.
  const std::string command =
      "echo '" + std::string(point) + "' | PROJ_NETWORK=OFF cs2cs -d 12 " + from + " " + to + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return NAN;
  double x = 0, y = 0, h = NAN;
  // Output that is not three numbers becomes NaN, which the callers assert against, rather than a
  // height of 0 that looks valid.
  if (fscanf(p, "%lf %lf %lf", &x, &y, &h) != 3) h = NAN;
  pclose(p);
  return h;
}

bool HaveCs2cs() { return system("command -v cs2cs > /dev/null 2>&1") == 0; }

// Each case names the same pair of systems twice, as codes for the object model and as strings for
// cs2cs. The point is also given twice, because cs2cs follows the axis order of the EPSG
// definition: latitude comes first for 4326, so (-74, 40.5) becomes (40.5, -74).
struct HeightCase {
  const char* name;
  LONG fromCode, fromVertical, toCode, toVertical;
  double x, y;             // in the source reference's axis order of the OM (x east)
  const char* projFrom;    // the same systems for cs2cs
  const char* projTo;
  double a, b;             // the point in cs2cs's axis order
};

TEST(CookHeights, RatioOfProjectedHeightsMatchesPROJ) {
  if (!HaveCs2cs()) GTEST_SKIP() << "no cs2cs";
  nimbrel::om::RegisterObjectModelClasses();
  const HeightCase cases[] = {
      {"US survey feet to metres", 2263, 6360, 32618, 5703, 984000.0, 200000.0, "EPSG:2263+6360", "EPSG:32618+5703",
       984000.0, 200000.0},
      {"EGM96 to ellipsoidal heights", 4326, 5773, 4326, 0, -74.0, 40.5, "EPSG:4326+5773", "EPSG:4979", 40.5,
       -74.0},
  };
  for (const HeightCase& c : cases) {
    SCOPED_TRACE(c.name);
    ISpatialReference* from = Reference(c.fromCode, c.fromVertical);
    ISpatialReference* to = Reference(c.toCode, c.toVertical);
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    ITransformationChoice* choice = nullptr;
    PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_ALL, __uuidof(ITransformationChoice),
                       reinterpret_cast<void**>(&choice));
    ASSERT_NE(choice, nullptr);
    IUnknown* transformation = nullptr;
    ASSERT_EQ(choice->ChooseTransformation(from, to, nullptr, &transformation), S_OK);
    IPoint* point = nullptr;
    ASSERT_EQ(nimbrel::om::CreatePoint(c.x, c.y, from, &point), S_OK);
    point->put_Z(100.0);
    IPointProjection* projection = nullptr;
    point->QueryInterface(__uuidof(IPointProjection), reinterpret_cast<void**>(&projection));
    ASSERT_NE(projection, nullptr);
    ASSERT_EQ(projection->ProjectWithTransformation(to, transformation), S_OK);
    double z = 0;
    point->get_Z(&z);
    const double expected = Cs2csHeight(c.projFrom, c.projTo, c.a, c.b, 100.0);
    ASSERT_FALSE(std::isnan(expected));
    // The tolerance is relative to the ratio. For US survey feet to metres, 100 feet become about
    // 30.48 m, a ratio near 0.3048.
    EXPECT_NEAR(z / 100.0, expected / 100.0, 1e-9 * std::fabs(expected / 100.0));
    projection->Release();
    point->Release();
    transformation->Release();
    choice->Release();
    from->Release();
    to->Release();
  }
}

TEST(CookHeights, NoTransformationWithoutCodes) {
  nimbrel::om::RegisterObjectModelClasses();
  // Starts as a non-null marker that is never dereferenced, so the null check below proves that
  // the failing call clears its output.
  IUnknown* transformation = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(nimbrel::om::ChooseTransformation(nullptr, nullptr, nullptr, &transformation), E_INVALIDARG);
  EXPECT_EQ(transformation, nullptr);
  double x = 0, y = 0, z = 0;
  EXPECT_FALSE(nimbrel::om::ApplyTransformation(nullptr, &x, &y, &z));
}

TEST_F(CookFixture, RatioDIsOneWhenNoHeightsCanBeProjected) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("d.gpkg");
  ASSERT_TRUE(cook_test::WritePrisms(path, "d", 1, 3.0));
  IFeatureLayer* layer = cook_test::OpenLayer(path, "d", true);
  // ratioD is static and outlives a cook. Starting from a value other than 1 shows that BuildMLT
  // itself writes the 1.
  cooker::CookValues::ratioD = 7.0;  // left by an earlier cook
  display->verticalWkid = 5703;
  Tree()->BuildMLT(layer);
  EXPECT_EQ(cooker::CookValues::ratioD, 1.0);
  layer->Release();
}

}  // namespace

namespace {

using cook_test::CookFixture;

// Runs the full cook for layers whose reference includes a vertical system and expects ratioD to
// equal the height ratio at the centre of the layer's extent. The ratio can vary from place to
// place, as between EGM96 and ellipsoidal heights, so the test must use that same point.
TEST_F(CookFixture, RatioDOfTheLayersHeights) {
  if (!HaveCoastlines() || !HaveCs2cs()) GTEST_SKIP() << "no coastline data or cs2cs";
  struct Case {
    const char* name;
    const char* layerCrs;
    LONG sceneCode, sceneVertical;
    const char* projTo;
    bool latFirst;  // cs2cs takes the source's axis order
  } cases[] = {
      {"EGM96 against ellipsoidal heights", "EPSG:4326+5773", 4326, 0, "EPSG:4979", true},
      {"US survey feet against metres", "EPSG:2263+6360", 32618, 5703, "EPSG:32618+5703", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "heights" + std::to_string(n++);
    const std::string path = Path((name + ".gpkg").c_str());
    ASSERT_TRUE(cook_test::WritePrisms(path, name.c_str(), 2, 3.0, {}, c.layerCrs));
    IFeatureLayer* layer = cook_test::OpenLayer(path, name.c_str(), true);
    ASSERT_NE(layer, nullptr);
    // The middle of the data, as the cook entry takes it.
    IFeatureClass* fc = nullptr;
    layer->get_FeatureClass(&fc);
    ILayerExtentSource* source = nullptr;
    fc->QueryInterface(__uuidof(ILayerExtentSource), reinterpret_cast<void**>(&source));
    IEnvelope* extent = nullptr;
    source->get_Extent(&extent);
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    extent->get_XMin(&xmin);
    extent->get_YMin(&ymin);
    extent->get_XMax(&xmax);
    extent->get_YMax(&ymax);
    extent->Release();
    source->Release();
    fc->Release();
    // The scene's codes have to be in place before BuildMLT, which derives the ratio from them and
    // the layer's reference.
    display->wkid = c.sceneCode;
    display->verticalWkid = c.sceneVertical;
    cooker::CookValues::ratioD = 7.0;
    Tree()->BuildMLT(layer);
    const double x = (xmin + xmax) / 2, y = (ymin + ymax) / 2;
    const double expected =
        Cs2csHeight(c.layerCrs, c.projTo, c.latFirst ? y : x, c.latFirst ? x : y, 100.0) / 100.0;
    ASSERT_FALSE(std::isnan(expected));
    // A ratio of exactly 1 could not be told apart from the fallback value, so such a case would
    // prove nothing.
    EXPECT_NE(expected, 1.0);
    EXPECT_NEAR(cooker::CookValues::ratioD, expected, 1e-9 * expected);
    layer->Release();
  }
}

}  // namespace
