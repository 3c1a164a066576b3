// Spatial references: creation, equality, axes and the cube projections.
#include <cmath>

#include "om_test_support.h"
#include "platform/gridanth/Gridanth.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/Geometry.h"

using nimbrel::om::Ref;

namespace {

class SpatialReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override { omtest::Register(); }
};

TEST_F(SpatialReferenceTest, EnvironmentMakesReferencesFromTextCodesAndAuthorityStrings) {
  Ref<ISpatialReferenceFactory3> f;
  ASSERT_EQ(PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_ALL, ISpatialReferenceFactory3::kIID,
                               f.put_void()),
            S_OK);
  Ref<ISpatialReference> gcs;
  LONG read = 0;
  omtest::Bstr wkt(nimbrel::om::kGcsWgs1984Wkt);
  ASSERT_EQ(f->CreateESRISpatialReference(wkt, gcs.put(), &read), S_OK);
  // The third argument reports how many characters were consumed, here the whole text. It is
  // optional: the EPSG call below passes null for it.
  EXPECT_EQ(read, static_cast<LONG>(SysStringLen(wkt)));
  // Callers tell the two kinds of reference apart by the interface they answer to, so a geographic
  // one must not also offer the projected interface.
  EXPECT_TRUE(gcs.As<IGeographicCoordinateSystem>());
  EXPECT_FALSE(gcs.As<IProjectedCoordinateSystem>());

  Ref<IGeographicCoordinateSystem> byCode;
  ASSERT_EQ(f->CreateGeographicCoordinateSystem(4326, byCode.put()), S_OK);
  Ref<IProjectedCoordinateSystem> cube;
  ASSERT_EQ(f->CreateProjectedCoordinateSystem(54051, cube.put()), S_OK);
  EXPECT_EQ(nimbrel::om::CubeOption(cube.get()), 1);
  Ref<IProjectedCoordinateSystem> notProjected;
  // 4326 is a valid code, but for a geographic system. The projected creation refuses it and
  // leaves the output null instead of handing back the wrong kind.
  EXPECT_EQ(f->CreateProjectedCoordinateSystem(4326, notProjected.put()), E_INVALIDARG);
  EXPECT_FALSE(notProjected);

  Ref<ISpatialReference> epsg;
  omtest::Bstr authority(u"EPSG:3857");
  ASSERT_EQ(f->CreateESRISpatialReference(authority, epsg.put(), nullptr), S_OK);
  LONG code = 0;
  epsg->get_FactoryCode(&code);
  EXPECT_EQ(code, 3857);
  EXPECT_TRUE(epsg.As<IProjectedCoordinateSystem>());

  // Equality through the clone interface ignores names: the ESRI text and EPSG 4326.
  VARIANT_BOOL same = VARIANT_FALSE;
  ASSERT_EQ(gcs.As<IClone>()->IsEqual(byCode.As<IClone>().get(), &same), S_OK);
  EXPECT_EQ(same, VARIANT_TRUE);
  // same is still true from the comparison before, so the false result has to be written by this
  // call.
  gcs.As<IClone>()->IsEqual(epsg.As<IClone>().get(), &same);
  EXPECT_EQ(same, VARIANT_FALSE);
}

TEST_F(SpatialReferenceTest, BadTextGivesFailureAndNoReference) {
  // The texts cover an empty string, a bracket left open, plain words, an unknown code, a file
  // path and a cube with option 7, whereas the cubes used in these tests have 1, 901 or 902. All
  // give the same error and no object.
  for (const char16_t* text : {u"", u"GEOGCS[", u"not a reference", u"EPSG:999999999", u"/etc/passwd",
                               u"PROJCS[\"x\",PROJECTION[\"Cube\"],PARAMETER[\"Option\",7.0]]"}) {
    Ref<ISpatialReference> sr;
    EXPECT_EQ(nimbrel::om::CreateSpatialReferenceFromText(text, sr.put()), E_INVALIDARG) << std::string(text, text + 0);
    EXPECT_FALSE(sr);
  }
}

// Walks down one object at a time, from the projected system to its geographic system, the datum
// and the spheroid, each obtained from the one before. The axes expected are those of WGS 84, and
// the coordinate unit is the metre, hence a factor of 1.
TEST_F(SpatialReferenceTest, DatumSpheroidAxesAndGeographicSystemOfProjected) {
  Ref<ISpatialReference> merc = omtest::Code(3857);
  Ref<IGeographicCoordinateSystem> gcs;
  ASSERT_EQ(merc.As<IProjectedCoordinateSystem>()->get_GeographicCoordinateSystem(gcs.put()), S_OK);
  Ref<IDatum> datum;
  ASSERT_EQ(gcs->get_Datum(datum.put()), S_OK);
  Ref<ISpheroid> spheroid;
  ASSERT_EQ(datum->get_Spheroid(spheroid.put()), S_OK);
  double a = 0, b = 0;
  spheroid->get_SemiMajorAxis(&a);
  spheroid->get_SemiMinorAxis(&b);
  EXPECT_DOUBLE_EQ(a, 6378137.0);
  EXPECT_NEAR(b, 6356752.314245, 1e-5);
  Ref<ILinearUnit> unit;
  ASSERT_EQ(merc.As<IProjectedCoordinateSystem>()->get_CoordinateUnit(unit.put()), S_OK);
  double f = 0;
  unit->get_MetersPerUnit(&f);
  EXPECT_DOUBLE_EQ(f, 1.0);
}

struct CubeCase {
  const char* what;
  int option;  // 1, 901, 902
  double lon, lat;
  double x, y;  // expected frame units (metres / 111319.49...)
};

// Deriving from the fixture above gives every parameter case the same registration before its body
// runs.
class CubeProjection : public SpatialReferenceTest, public ::testing::WithParamInterface<CubeCase> {};

TEST_P(CubeProjection, ForwardAndBack) {
  const CubeCase c = GetParam();
  Ref<ISpatialReference> geo = omtest::Sr(nimbrel::om::kGcsWgs1984Wkt);
  Ref<ISpatialReference> cube = omtest::Sr(c.option == 1 ? nimbrel::om::kWorldCubeWkt
                                           : c.option == 901 ? nimbrel::om::kCube901Wkt
                                                             : nimbrel::om::kCube902Wkt);
  ASSERT_EQ(nimbrel::om::CubeOption(cube.get()), c.option);
  // ProjectPoints overwrites its arguments, so x and y hold cube metres after the first call, and
  // the second call turns those same values back into degrees.
  double x = c.lon, y = c.lat;
  ASSERT_TRUE(nimbrel::om::ProjectPoints(geo.get(), cube.get(), 1, &x, &y, nullptr));
  const double k = nimbrel::om::kCubeMetresPerDegree;
  EXPECT_NEAR(x / k, c.x, 1e-9) << c.what;
  EXPECT_NEAR(y / k, c.y, 1e-9) << c.what;
  ASSERT_TRUE(nimbrel::om::ProjectPoints(cube.get(), geo.get(), 1, &x, &y, nullptr));
  EXPECT_NEAR(y, c.lat, 1e-9) << c.what;
  // At a pole every longitude names the same point, so only latitude can be expected to come back
  // there.
  if (std::fabs(c.lat) < 90) {
    // The remainder treats longitudes a full turn apart as equal: 180 returned as -180 differs by
    // -360, which leaves 0.
    EXPECT_NEAR(std::remainder(x - c.lon, 360.0), 0.0, 1e-9) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faces, CubeProjection,
    ::testing::Values(CubeCase{"face 0 centre", 1, -135, 0, -135, 0}, CubeCase{"face 1 centre", 1, -45, 0, -45, 0},
                      CubeCase{"face 2 centre", 1, 45, 10, 45, 10}, CubeCase{"face 3 centre", 1, 135, -20, 135, -20},
                      CubeCase{"face 3 right edge", 1, 180, 0, 180, 0}, CubeCase{"equator at 0", 1, 0, 0, 0, 0},
                      CubeCase{"north pole", 1, 0, 90, -135, 90}, CubeCase{"south pole", 1, 0, -90, -45, -90},
                      CubeCase{"north face near its lower edge", 1, -150, 45.5, -135 - 44.5 / 3, 45.5},
                      CubeCase{"901 pole", 901, 10, 90, -135, 90}, CubeCase{"901 ring at 60N", 901, -180, 60, -165, 60},
                      CubeCase{"901 below its face", 901, -100, 30, -135 - 60 + 80.0 * 60 / 45, 30},
                      CubeCase{"902 pole", 902, 10, -90, -45, -90}, CubeCase{"902 upper edge", 902, -60, -45, -60, -45}));

TEST_F(SpatialReferenceTest, CubePointsOutsideTheLayoutAreNaN) {
  Ref<ISpatialReference> geo = omtest::Code(4326);
  Ref<ISpatialReference> cube = omtest::Sr(nimbrel::om::kWorldCubeWkt);
  const double k = nimbrel::om::kCubeMetresPerDegree;
  // One batch mixes a point off the cube, a NaN input and a good point. The call still returns
  // true, so a caller has to test each result for NaN, and a bad point must not disturb its
  // neighbours.
  double x[3] = {100 * k, std::nan(""), -45 * k}, y[3] = {100 * k, 0, 0};
  ASSERT_TRUE(nimbrel::om::ProjectPoints(cube.get(), geo.get(), 3, x, y, nullptr));
  EXPECT_TRUE(std::isnan(x[0]) && std::isnan(y[0]));  // above face 2: outside the layout
  EXPECT_TRUE(std::isnan(x[1]));
  EXPECT_NEAR(x[2], -45, 1e-12);
  // Geographic into Mercator and back through PROJ.
  Ref<ISpatialReference> merc = omtest::Code(3857);
  double mx = 10, my = 50;
  ASSERT_TRUE(nimbrel::om::ProjectPoints(geo.get(), merc.get(), 1, &mx, &my, nullptr));
  // A longitude of 10 degrees becomes 10 * 111319.49 metres in this projection. The northing grows
  // faster than latitude and gets a wider tolerance.
  EXPECT_NEAR(mx, 1113194.9079327357, 1e-6);
  EXPECT_NEAR(my, 6446275.841017158, 1e-3);
}

TEST_F(SpatialReferenceTest, GridanthComparesIgnoringNamesAndProjectsCellSizes) {
  Ref<ISpatialReference> esri = omtest::Sr(nimbrel::om::kGcsWgs1984Wkt);
  Ref<ISpatialReference> epsg = omtest::Code(4326);
  Ref<ISpatialReference> cube = omtest::Sr(nimbrel::om::kWorldCubeWkt);
  Ref<ISpatialReference> cube2 = omtest::Code(54051);
  Ref<ISpatialReference> north = omtest::Sr(nimbrel::om::kCube901Wkt);
  // Nonzero means equal. The same system made from text and from a code must match, while another
  // cube option, a geographic system against a projected one, or a null reference must not.
  EXPECT_NE(gridanth::IsEqualLeftLongitudeNoNames(esri.get(), epsg.get()), 0);
  EXPECT_NE(gridanth::IsEqualLeftLongitudeNoNames(cube.get(), cube2.get()), 0);
  EXPECT_EQ(gridanth::IsEqualLeftLongitudeNoNames(cube.get(), north.get()), 0);
  EXPECT_EQ(gridanth::IsEqualLeftLongitudeNoNames(cube.get(), epsg.get()), 0);
  EXPECT_EQ(gridanth::IsEqualLeftLongitudeNoNames(nullptr, epsg.get()), 0);

  Ref<IEnvelope> cell;
  // A cell of 0.5 by 0.25 degrees beside the equator, in the belt where the cube keeps degrees in
  // proportion. Its projected size is therefore those two numbers times the metres per degree.
  ASSERT_EQ(nimbrel::om::CreateEnvelope(10, 0, 10.5, 0.25, epsg.get(), cell.put()), S_OK);
  double cx = 0, cy = 0;
  ASSERT_EQ(gridanth::ProjectCellSize(cell.get(), cube.get(), &cx, &cy), S_OK);
  EXPECT_NEAR(cx, 0.5 * nimbrel::om::kCubeMetresPerDegree, 1e-3);
  EXPECT_NEAR(cy, 0.25 * nimbrel::om::kCubeMetresPerDegree, 1e-3);
  double ox = 0;
  cell->get_XMin(&ox);
  EXPECT_EQ(ox, 10);  // the caller's cell is not changed
  // A missing cell is reported as E_POINTER, unlike the comparison above, where a null reference
  // simply counts as not equal.
  EXPECT_EQ(gridanth::ProjectCellSize(nullptr, cube.get(), &cx, &cy), E_POINTER);
}

}  // namespace
