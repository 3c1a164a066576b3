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
  ISpatialReferenceFactory3* factory = nullptr;
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_ALL, __uuidof(ISpatialReferenceFactory3),
                     reinterpret_cast<void**>(&factory));
  ISpatialReference* sr = nullptr;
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
  const std::string command = "echo '" + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(z) +
                              "' | PROJ_NETWORK=OFF cs2cs -d 12 " + from + " " + to + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return NAN;
  double x = 0, y = 0, h = NAN;
  if (fscanf(p, "%lf %lf %lf", &x, &y, &h) != 3) h = NAN;
  pclose(p);
  return h;
}

bool HaveCs2cs() { return system("command -v cs2cs > /dev/null 2>&1") == 0; }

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
  cooker::CookValues::ratioD = 7.0;  // left by an earlier cook
  display->verticalWkid = 5703;
  Tree()->BuildMLT(layer);
  EXPECT_EQ(cooker::CookValues::ratioD, 1.0);
  layer->Release();
}

}  // namespace
