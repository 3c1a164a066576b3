// Feature layers over the GSHHS shapefiles, checked against OGR.
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "om_test_support.h"
#include "platform/objectmodel/Layer.h"

using nimbrel::om::Ref;

namespace {

// Checks feature layers and their feature classes against OGR reading the same coastline
// shapefile: counts, extents, fields, searches, selections and definition queries. The fixture
// opens the file both as a layer and as a separate GDAL dataset, so a filter set on one side does
// not reach the other. Tests that set a filter on the OGR layer read their expected count and then
// clear it, because later calls use that same layer. The last test uses no fixture and opens a
// shortened copy of the file instead.
constexpr const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

class FeatureLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
    omtest::Register();
    GDALAllRegister();
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kCoast, m_layer.put()), S_OK);
    m_fl = m_layer.As<IFeatureLayer>();
    ASSERT_TRUE(m_fl);
    ASSERT_EQ(m_fl->get_FeatureClass(m_fc.put()), S_OK);
    m_ds = GDALDataset::Open(kCoast, GDAL_OF_VECTOR);
    ASSERT_TRUE(m_ds);
  }
  // A skipped or failed SetUp still ends here, possibly before the dataset was opened, hence the
  // test for null.
  void TearDown() override {
    if (m_ds) GDALClose(m_ds);
  }
  // Either part may be null and is then left unset, so one helper builds attribute, spatial,
  // combined and empty filters.
  Ref<ISpatialFilter> Filter(const char16_t* where, IGeometry* g) {
    Ref<ISpatialFilter> f;
    EXPECT_EQ(PlinCreateInstance(CLSID_SpatialFilter, nullptr, CLSCTX_ALL, ISpatialFilter::kIID, f.put_void()), S_OK);
    if (where) f->put_WhereClause(omtest::Bstr(where));
    if (g) f->putref_Geometry(g);
    return f;
  }
  Ref<ILayer> m_layer;
  Ref<IFeatureLayer> m_fl;
  Ref<IFeatureClass> m_fc;
  GDALDataset* m_ds = nullptr;
};

TEST_F(FeatureLayerTest, CountsExtentShapeTypeAndFieldsMatchOgr) {
  OGRLayer* ogr = m_ds->GetLayer(0);
  LONGLONG count = 0;
  ASSERT_EQ(m_fc->FeatureCount(nullptr, &count), S_OK);
  EXPECT_EQ(count, ogr->GetFeatureCount());
  LONG type = 0;
  m_fc->get_ShapeType(&type);
  EXPECT_EQ(type, 4);
  OGREnvelope env;
  ASSERT_EQ(ogr->GetExtent(&env), OGRERR_NONE);
  Ref<IEnvelope> e;
  m_layer.As<ILayerExtentSource>()->get_Extent(e.put());
  double a, b, c, d;
  e->QueryCoords(&a, &b, &c, &d);
  EXPECT_DOUBLE_EQ(a, env.MinX); EXPECT_DOUBLE_EQ(b, env.MinY); EXPECT_DOUBLE_EQ(c, env.MaxX); EXPECT_DOUBLE_EQ(d, env.MaxY);
  Ref<IFields> fields;
  m_fc->get_Fields(fields.put());
  LONG n = 0;
  fields->get_FieldCount(&n);
  // The class adds two fields to OGR's attribute fields: the object id and the shape.
  EXPECT_EQ(n, ogr->GetLayerDefn()->GetFieldCount() + 2);
  BSTR oid = nullptr;
  m_fc->get_OIDFieldName(&oid);
  // The start value differs from the expected 0, so a lookup that writes nothing cannot pass.
  LONG index = -2;
  fields->FindField(oid, &index);
  EXPECT_EQ(index, 0);
  // The caller owns the returned string and has to free it.
  SysFreeString(oid);
}

TEST_F(FeatureLayerTest, ARecomputedExtentIsTheFeaturesExtentWithoutZForFlatData) {
  // Searches leave no filter behind that the recompute would honour.
  Ref<IFeatureCursor> cursor;
  // The search is started but never read to its end, and its cursor stays alive during the update.
  // A filter left on the shared data would shrink the new extent to the first three features.
  ASSERT_EQ(m_fc->Search(Filter(u"FID < 3", nullptr).get(), VARIANT_FALSE, cursor.put()), S_OK);
  Ref<IFeatureClassExtentUpdate> update = m_fc.As<IFeatureClassExtentUpdate>();
  ASSERT_TRUE(update);
  ASSERT_EQ(update->UpdateExtent(), S_OK);
  OGREnvelope env;
  // TRUE lets OGR compute the extent if it has no cheap answer.
  ASSERT_EQ(m_ds->GetLayer(0)->GetExtent(&env, TRUE), OGRERR_NONE);
  Ref<IEnvelope> e;
  ASSERT_EQ(m_layer.As<ILayerExtentSource>()->get_Extent(e.put()), S_OK);
  // The z values start as 0, so the NaN expected below must have been written by the envelope. NaN
  // is how an envelope without z reports its range, and it needs isnan because it never compares
  // equal.
  double a, b, c, d, zmin = 0, zmax = 0;
  e->QueryCoords(&a, &b, &c, &d);
  EXPECT_DOUBLE_EQ(a, env.MinX); EXPECT_DOUBLE_EQ(b, env.MinY); EXPECT_DOUBLE_EQ(c, env.MaxX); EXPECT_DOUBLE_EQ(d, env.MaxY);
  e->get_ZMin(&zmin);
  e->get_ZMax(&zmax);
  EXPECT_TRUE(std::isnan(zmin));
  EXPECT_TRUE(std::isnan(zmax));
}

TEST_F(FeatureLayerTest, SpatialSearchFetchByIdAndSelection) {
  OGRLayer* ogr = m_ds->GetLayer(0);
  ogr->SetSpatialFilterRect(0, 40, 20, 60);  // Europe
  const GIntBig expected = ogr->GetFeatureCount();
  // The filter must go before the OGR layer is used again below, where a feature is fetched by id.
  ogr->SetSpatialFilter(nullptr);
  Ref<IEnvelope> europe;
  nimbrel::om::CreateEnvelope(0, 40, 20, 60, nullptr, europe.put());
  Ref<ISpatialFilter> f = Filter(nullptr, europe.As<IGeometry>().get());
  Ref<IFeatureCursor> cursor;
  ASSERT_EQ(m_fl->Search(f.get(), VARIANT_TRUE, cursor.put()), S_OK);
  std::vector<LONGLONG> ids;
  Ref<IFeature> feature;
  while (cursor->NextFeature(feature.put()) == S_OK) {
    LONGLONG id = -1;
    feature->get_OID(&id);
    ids.push_back(id);
    Ref<IGeometry> shape;
    ASSERT_EQ(feature->get_Shape(shape.put()), S_OK);
    ASSERT_TRUE(shape.As<IPolygon>());
  }
  EXPECT_EQ(static_cast<GIntBig>(ids.size()), expected);
  // The first id is used below for the fetch and for the selection, so an empty result has to end
  // the test here.
  ASSERT_FALSE(ids.empty());

  Ref<IFeature> one;
  ASSERT_EQ(m_fc->GetFeature(ids[0], one.put()), S_OK);
  // OGR hands over ownership of a feature fetched by id, which is why it is destroyed explicitly
  // after the comparison.
  OGRFeature* theirs = ogr->GetFeature(ids[0]);
  Ref<IGeometry> shape;
  one->get_Shape(shape.put());
  LONG points = 0;
  shape.As<IPointCollection>()->get_PointCount(&points);
  OGRPolygon* poly = theirs->GetGeometryRef()->toPolygon();
  int ogrPoints = 0;
  // OGR counts the closing point of each ring, so the layer's point count has to include it too: a
  // triangle counts as 4 points.
  for (auto* ring : *poly) ogrPoints += ring->getNumPoints();
  EXPECT_EQ(points, ogrPoints);
  OGRFeature::DestroyFeature(theirs);
  Ref<IFeature> none;
  EXPECT_EQ(m_fc->GetFeature(9999999, none.put()), E_INVALIDARG);

  Ref<ISelectionSet> sel;
  ASSERT_EQ(m_layer.As<ILayerSelection>()->get_SelectionSet(sel.put()), S_OK);
  sel->AddList(static_cast<LONG>(ids.size()), ids.data());
  // This id is already in the set, so the count must stay at the number of ids found by the
  // search.
  sel->Add(ids[0]);  // no repeats
  LONG count = 0;
  sel->get_Count(&count);
  EXPECT_EQ(count, static_cast<LONG>(ids.size()));
  Ref<IEnumIDs> e;
  sel->get_IDs(e.put());
  LONGLONG first = 0;
  EXPECT_EQ(e->Next(&first), S_OK);
  // The ids come back in the order they were added, at least for the first one.
  EXPECT_EQ(first, ids[0]);
  Ref<IFeatureCursor> selected;
  ASSERT_EQ(sel->Search(nullptr, VARIANT_TRUE, selected.put()), S_OK);
  LONG seen = 0;
  while (selected->NextFeature(feature.put()) == S_OK) ++seen;
  EXPECT_EQ(seen, count);
  // Clearing goes through the layer, but the count is read from the set obtained earlier, so both
  // must refer to the same live selection.
  m_layer.As<ILayerSelection>()->Clear();
  sel->get_Count(&count);
  EXPECT_EQ(count, 0);
}

TEST_F(FeatureLayerTest, WhereClausesAreUsedAsClausesOnly) {
  OGRLayer* ogr = m_ds->GetLayer(0);
  const char* field = "area";
  ASSERT_EQ(ogr->SetAttributeFilter("area > 1000"), OGRERR_NONE);
  const GIntBig expected = ogr->GetFeatureCount();
  ogr->SetAttributeFilter(nullptr);
  // Each char is widened to one UTF-16 unit, which is correct because the field name is plain
  // ASCII.
  const std::u16string where = std::u16string(field, field + std::strlen(field)) + u" > 1000";
  LONGLONG count = -1;
  ASSERT_EQ(m_fc->FeatureCount(Filter(where.c_str(), nullptr).get(), &count), S_OK);
  EXPECT_EQ(count, expected);
  // These two bounds show that the clause really divides the data; a filter that passed everything
  // or nothing would prove little.
  EXPECT_GT(count, 0);
  EXPECT_LT(count, ogr->GetFeatureCount());

  // The definition query narrows every search; unbalanced clauses are refused.
  EXPECT_EQ(m_fl->put_DefinitionQuery(omtest::Bstr(u"x = 'a")), E_INVALIDARG);
  ASSERT_EQ(m_fl->put_DefinitionQuery(omtest::Bstr(where.c_str())), S_OK);
  Ref<IFeatureCursor> cursor;
  // The parentheses are equal in number, but the first one closes a group the clause never opened.
  // Placed between parentheses after a definition query it would read (area > 1000) AND (1 = 1) OR
  // (1 = 1), which is true for every row.
  EXPECT_EQ(m_fl->Search(Filter(u"1 = 1) OR (1 = 1", nullptr).get(), VARIANT_TRUE, cursor.put()), E_INVALIDARG);
  EXPECT_FALSE(cursor);
  // A valid clause that matches nothing is no error: the search succeeds and the cursor reports
  // S_FALSE at once.
  ASSERT_EQ(m_fl->Search(Filter(u"1 = 0", nullptr).get(), VARIANT_TRUE, cursor.put()), S_OK);
  Ref<IFeature> f;
  EXPECT_EQ(cursor->NextFeature(f.put()), S_FALSE);
  // A clause that OGR cannot parse is a failure, not a crash.
  EXPECT_FALSE(SUCCEEDED(m_fc->FeatureCount(Filter(u"no_such_field = ", nullptr).get(), &count)));
  // A doubled quote stays inside the string, and a parenthesis within double quotes does not
  // count, so only the outer pair has to match.
  EXPECT_TRUE(nimbrel::om::IsBalancedWhereClause("name = 'O''Brien' AND (a = \"x)\")"));
  EXPECT_FALSE(nimbrel::om::IsBalancedWhereClause("a = 1)"));
}

// A few rows of a selection are tested one by one rather than scanned for:
// each filter must pass exactly the rows the whole search passes among them.
TEST_F(FeatureLayerTest, ASelectionSearchPassesWhatTheWholeSearchPassesAmongItsRows) {
  // Drains a cursor into a list of ids in reading order; a null cursor gives an empty list.
  auto Ids = [](IFeatureCursor* cursor) {
    std::vector<LONGLONG> ids;
    Ref<IFeature> f;
    while (cursor != nullptr && cursor->NextFeature(f.put()) == S_OK) {
      LONGLONG id = -1;
      f->get_OID(&id);
      ids.push_back(id);
    }
    return ids;
  };
  Ref<IFeatureCursor> all;
  ASSERT_EQ(m_fc->Search(nullptr, VARIANT_TRUE, all.put()), S_OK);
  const std::vector<LONGLONG> every = Ids(all.get());
  // With more than 40 rows the step size / 31 below is at least 1, so the rows picked are
  // distinct.
  ASSERT_GT(every.size(), 40u);
  // Rows spread over the file, given out of order and once twice, and an id
  // that no row has.
  std::vector<LONGLONG> chosen;
  // Walks backwards from the last row. With 62 rows the step is 2 and the picks run 61, 59 and so
  // on down to 3; thirty steps of a thirty-first each keep the unsigned index from passing below
  // zero.
  for (size_t k = every.size() - 1; chosen.size() < 30; k -= every.size() / 31) chosen.push_back(every[k]);
  chosen.push_back(chosen[3]);
  chosen.push_back(9999999);
  Ref<IEnvelope> europe;
  nimbrel::om::CreateEnvelope(0, 40, 20, 60, nullptr, europe.put());
  struct Case {
    const char* name;
    const char16_t* where;
    bool spatial;
  } cases[] = {
      {"no filter", nullptr, false},
      {"where clause", u"area > 1000", false},
      {"box", nullptr, true},
      {"where clause and box", u"area < 100000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<ISpatialFilter> filter = Filter(c.where, c.spatial ? europe.As<IGeometry>().get() : nullptr);
    Ref<IFeatureCursor> whole;
    ASSERT_EQ(m_fc->Search(filter.get(), VARIANT_TRUE, whole.put()), S_OK);
    std::vector<LONGLONG> expected;
    // Filtering the whole search's result keeps the file order and names each row once, so the
    // selection search must also sort its rows, drop the repeat and ignore the unknown id.
    for (LONGLONG id : Ids(whole.get())) {
      if (std::find(chosen.begin(), chosen.end(), id) != chosen.end()) expected.push_back(id);
    }
    Ref<ISelectionSet> set;
    ASSERT_EQ(m_fc->CreateSelectionSet(set.put()), S_OK);
    set->AddList(static_cast<LONG>(chosen.size()), chosen.data());
    Ref<IFeatureCursor> selected;
    ASSERT_EQ(set->Search(filter.get(), VARIANT_TRUE, selected.put()), S_OK);
    EXPECT_EQ(Ids(selected.get()), expected);
    if (c.where != nullptr || c.spatial) {
      // Thirty real rows were chosen, so fewer than 30 means that the filter rejected at least one
      // of them.
      EXPECT_LT(expected.size(), 30u);
    }
  }
  // A clause OGR cannot read fails on the few rows as on the whole class.
  Ref<ISelectionSet> set;
  ASSERT_EQ(m_fc->CreateSelectionSet(set.put()), S_OK);
  set->Add(every[0]);
  Ref<IFeatureCursor> none;
  EXPECT_FALSE(SUCCEEDED(set->Search(Filter(u"no_such_field = ", nullptr).get(), VARIANT_TRUE, none.put())));
}

TEST(FeatureFiles, TruncatedShapefileFailsCleanly) {
  if (!std::filesystem::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  omtest::Register();
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("om_shp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string base = std::string(kCoast).substr(0, std::strlen(kCoast) - 4);
  // The index and the attribute table are copied whole, so they still describe records that the
  // shortened geometry file no longer holds.
  for (const char* ext : {".shx", ".dbf"}) std::filesystem::copy_file(base + ext, dir / (std::string("cut") + ext));
  std::ifstream in(kCoast, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the layer opens it.
  std::ofstream(dir / "cut.shp", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 3));
  Ref<ILayer> layer;
  const std::string path = (dir / "cut.shp").string();
  // Refusing the file is as acceptable as opening it; only an opened layer has to survive a full
  // read.
  if (SUCCEEDED(nimbrel::om::OpenLayerFromFile(path.c_str(), layer.put()))) {
    Ref<IFeatureClass> fc;
    layer.As<IFeatureLayer>()->get_FeatureClass(fc.put());
    Ref<IFeatureCursor> cursor;
    ASSERT_EQ(fc->Search(nullptr, VARIANT_TRUE, cursor.put()), S_OK);
    Ref<IFeature> f;
    LONG n = 0;
    while (cursor->NextFeature(f.put()) == S_OK) {
      Ref<IGeometry> g;
      f->get_Shape(g.put());  // records past the cut come without a shape or not at all
      ++n;
    }
    EXPECT_GE(n, 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
