/*
 * Runs features from a real GeoPackage through OutputFeatureNode and checks the sphere nodes that
 * come out. Each test writes prisms to a file and opens it as a feature class; the sphere tests
 * also read the file back through OGR, so the expected extents do not come from the code being
 * tested. The display's wkid and z transform are set before InitCTX and the output, because
 * centres and radii depend on them. Node 0 is the root, so the first feature is node 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/com/Guid.h"
#include "tests/cooker/CookFixture.h"

namespace {

using cook_test::CookFixture;

// The extent gives the expected centre and the vertices the expected radius. Corners shared by
// faces occur more than once, which does no harm as only the largest distance is taken.
struct OgrPrism {
  double xmin, ymin, xmax, ymax, zmin, zmax;
  std::vector<WKSPointZ> vertices;
};

// The prisms as OGR reads them back.
std::vector<OgrPrism> ReadWithOgr(const std::string& path, const char* layerName) {
  std::vector<OgrPrism> out;
  GDALDataset* ds = static_cast<GDALDataset*>(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
  // A file that does not open gives an empty list, which a check on the size turns into a failure.
  if (ds == nullptr) return out;
  OGRLayer* layer = ds->GetLayerByName(layerName);
  for (OGRFeature* f = layer->GetNextFeature(); f != nullptr; f = layer->GetNextFeature()) {
    OgrPrism p{};
    OGREnvelope3D e;
    f->GetGeometryRef()->getEnvelope(&e);
    // OGR pairs minimum and maximum by axis, while the struct holds both x and y minima before the
    // maxima, so the order here matters.
    p = {e.MinX, e.MinY, e.MaxX, e.MaxY, e.MinZ, e.MaxZ, {}};
    const OGRPolyhedralSurface* s = f->GetGeometryRef()->toPolyhedralSurface();
    for (int i = 0; i < s->getNumGeometries(); ++i) {
      const OGRLinearRing* r = s->getGeometryRef(i)->getExteriorRing();
      for (int k = 0; k < r->getNumPoints(); ++k) p.vertices.push_back({r->getX(k), r->getY(k), r->getZ(k)});
    }
    out.push_back(std::move(p));
    // GetNextFeature hands over ownership, so each feature is destroyed here, before the dataset
    // closes. The geometry pointers above belong to the feature, which is why the points are
    // copied out.
    OGRFeature::DestroyFeature(f);
  }
  GDALClose(ds);
  return out;
}

// Places degrees and a height on a sphere, with no flattening. Longitude 90, latitude 0 and height
// 0 give (0, radius, 0).
WKSPointZ Geocentric(const WKSPointZ& p, double radius) {
  const double d = 0.017453292519943295, r = radius + p.Z;
  return {r * std::cos(p.Y * d) * std::cos(p.X * d), r * std::cos(p.Y * d) * std::sin(p.X * d), r * std::sin(p.Y * d)};
}

// Hands every feature of the class to OutputFeatureNode.
int OutputAll(IMultiLODTree* tree, IFeatureClass* fc) {
  IFeatureCursor* cursor = nullptr;
  fc->Search(nullptr, VARIANT_FALSE, &cursor);
  int n = 0;
  // The cursor returns a reference for each feature, released in the body. The result counts
  // features read, not nodes made, as the outcome of OutputFeatureNode is ignored; callers check
  // the nodes through SkipNodes.
  for (IFeature* f = nullptr; cursor != nullptr && cursor->NextFeature(&f) == S_OK && f != nullptr; ++n) {
    IGeometry* shape = nullptr;
    f->get_Shape(&shape);
    tree->OutputFeatureNode(f, shape, 0);
    if (shape != nullptr) shape->Release();
    f->Release();
  }
  if (cursor != nullptr) cursor->Release();
  return n;
}

// Gives 36 characters without braces, which with the terminator fit the 40 of the buffer. For 0
// the text is 00001000-1234-4ABC-8DEF-000000ABC000.
std::string Guid36(int i) {
  char text[40];
  snprintf(text, sizeof(text), "%08X-1234-4ABC-8DEF-%012X", 0x1000 + i, 0xABC000 + i);
  return text;
}

TEST_F(CookFixture, OutputFeatureNodeOverPrisms) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("prisms.gpkg");
  // The second id is written with braces and the others without; both forms must lead to the same
  // kind of key.
  const std::vector<std::string> ids{Guid36(0), "{" + Guid36(1) + "}", Guid36(2), Guid36(3), Guid36(4)};
  ASSERT_TRUE(cook_test::WritePrisms(path, "prisms", 5, 40.0, ids));
  const auto expected = ReadWithOgr(path, "prisms");
  ASSERT_EQ(expected.size(), 5u);
  IFeatureClass* fc = nullptr;
  ASSERT_EQ(nimbrel::om::OpenFeatureClass(path.c_str(), "prisms", &fc), S_OK);
  display->wkid = 4326;
  H()->GetCookerContext()->InitCTX();
  EXPECT_EQ(OutputAll(Tree(), fc), 5);
  // Five features and the root.
  ASSERT_EQ(H()->SkipNodes(0), 6);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto* node = dynamic_cast<MLT::SphereNodeNamed*>(H()->GetLODNode(i + 1));
    ASSERT_NE(node, nullptr);
    const OgrPrism& p = expected[static_cast<size_t>(i)];
    EXPECT_EQ(node->name.Str(), u"velmarInternalRootName");
    EXPECT_EQ(node->Level(), 16);
    EXPECT_EQ(node->NodeId(), i + 1);
    // The centre is the middle of the extent in degrees, not an average of the vertices.
    EXPECT_DOUBLE_EQ(node->center.X, (p.xmin + p.xmax) / 2);
    EXPECT_DOUBLE_EQ(node->center.Y, (p.ymin + p.ymax) / 2);
    EXPECT_DOUBLE_EQ(node->center.Z, (p.zmin + p.zmax) / 2);
    const WKSPointZ c = Geocentric(node->center, display->globeRadius);
    double largest = 0;
    // The radius reaches the farthest vertex from that centre, measured in geocentric metres, and
    // is then divided by the globe radius.
    for (const WKSPointZ& v : p.vertices) largest = std::max(largest, (Geocentric(v, display->globeRadius) - c).Length());
    EXPECT_NEAR(node->radius, largest / display->globeRadius, 1e-6 * node->radius);
    GUID key{};
    const std::string id = Guid36(i);
    // CLSIDFromString accepts only the form with braces, so they are added here whatever the file
    // holds.
    const std::u16string text = u"{" + std::u16string(id.begin(), id.end()) + u"}";
    ASSERT_EQ(CLSIDFromString(reinterpret_cast<LPCOLESTR>(text.c_str()), &key), S_OK);
    EXPECT_EQ(std::memcmp(node->FeatureKey(), &key, 16), 0);
  }
  EXPECT_EQ(H()->GetCookerContext()->leafCount, 5);
  EXPECT_EQ(H()->GetCookerContext()->sampleCount, 5);
  fc->Release();
}

TEST_F(CookFixture, ZRangeThroughTheDisplaysOffsetAndFactorAndPlanarRadius) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("z.gpkg");
  ASSERT_TRUE(cook_test::WritePrisms(path, "z", 2, 10.0));
  const auto expected = ReadWithOgr(path, "z");
  IFeatureClass* fc = nullptr;
  ASSERT_EQ(nimbrel::om::OpenFeatureClass(path.c_str(), "z", &fc), S_OK);
  display->wkid = 3857;  // planar: the radius stays in the layer's units
  display->zTransform.offset = 2.0;
  display->zTransform.factor = 3.0;
  H()->GetCookerContext()->InitCTX();
  OutputAll(Tree(), fc);
  for (int i = 0; i < 2; ++i) {
    const MLT::SphereNode* node = H()->GetLODNode(i + 1);
    ASSERT_NE(node, nullptr);
    const OgrPrism& p = expected[static_cast<size_t>(i)];
    // The offset is added before the factor is applied, to both ends of the range, and the centre
    // is the middle of the results.
    EXPECT_DOUBLE_EQ(node->center.Z, ((2 + p.zmin) * 3 + (2 + p.zmax) * 3) / 2);
    double largest = 0;
    for (const WKSPointZ& v : p.vertices) largest = std::max(largest, (v - node->center).Length());
    EXPECT_NEAR(node->radius, largest, 1e-5 * largest);
    // No GlobalID values: no key.
    const uint8_t zero[16] = {};
    // FeatureKey() has no const form, hence the cast; the key is only read.
    EXPECT_EQ(std::memcmp(const_cast<MLT::SphereNode*>(node)->FeatureKey(), zero, 16), 0);
  }
  // The top at 10 becomes (2 + 10) * 3 = 36; multiplying first would give 32.
  EXPECT_DOUBLE_EQ(H()->GetCookerContext()->boundsMax[2], (2 + 10.0) * 3);
  fc->Release();
}

TEST_F(CookFixture, GlobalIdCacheIsPerFeatureClass) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("ids.gpkg");
  // The first class's first value has 35 characters: its column is given up.
  ASSERT_TRUE(cook_test::WritePrisms(path, "bad", 2, 5.0, {Guid36(0).substr(0, 35), Guid36(1)}));
  // The second text has the right length, so it gets past a check on length alone and has to fail
  // when parsed.
  ASSERT_TRUE(cook_test::WritePrisms(path, "good", 2, 5.0, {Guid36(7), "not-a-guid-but-thirty-six-characters"}));
  display->wkid = 4326;
  H()->GetCookerContext()->InitCTX();
  const uint8_t zero[16] = {};
  // Both classes go into one tree, in this order: nodes 1 and 2 come from the first and nodes 3
  // and 4 from the second. A cache shared between classes would leave node 3 without a key.
  for (const char* name : {"bad", "good"}) {
    IFeatureClass* fc = nullptr;
    ASSERT_EQ(nimbrel::om::OpenFeatureClass(path.c_str(), name, &fc), S_OK);
    OutputAll(Tree(), fc);
    fc->Release();
  }
  ASSERT_EQ(H()->SkipNodes(0), 5);
  EXPECT_EQ(std::memcmp(H()->GetLODNode(1)->FeatureKey(), zero, 16), 0);
  // This feature's own value is a valid GUID, so the zero key can only come from the earlier
  // decision about the column.
  EXPECT_EQ(std::memcmp(H()->GetLODNode(2)->FeatureKey(), zero, 16), 0) << "the column stays given up for its class";
  EXPECT_NE(std::memcmp(H()->GetLODNode(3)->FeatureKey(), zero, 16), 0) << "another class looks again";
  EXPECT_EQ(std::memcmp(H()->GetLODNode(4)->FeatureKey(), zero, 16), 0) << "a text that is no GUID";
}

TEST_F(CookFixture, EmptyShapeGivesNoNode) {
  IGeometry* empty = nullptr;
  ASSERT_EQ(nimbrel::om::CreateGeometry(9, {}, true, nullptr, &empty), S_OK);
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("one.gpkg");
  ASSERT_TRUE(cook_test::WritePrisms(path, "one", 1, 5.0));
  IFeatureClass* fc = nullptr;
  ASSERT_EQ(nimbrel::om::OpenFeatureClass(path.c_str(), "one", &fc), S_OK);
  IFeature* f = nullptr;
  // The file has a single prism, and rows of a GeoPackage are numbered from 1.
  fc->GetFeature(1, &f);
  ASSERT_NE(f, nullptr);
  // S_FALSE counts as success for SUCCEEDED, so a caller that needs to know whether a node was
  // made has to compare the value itself. The count of 1 below is the root alone.
  EXPECT_EQ(Tree()->OutputFeatureNode(f, empty, 0), S_FALSE);
  EXPECT_EQ(H()->SkipNodes(0), 1);
  f->Release();
  fc->Release();
  empty->Release();
}

}  // namespace
