// Feature layers on a real display: the factory makes their vector source,
// and the display's drawing operations hand what the layer draws to it as
// tile features.
#include <gtest/gtest.h>

#include <ogrsf_frmts.h>

#include <filesystem>
#include <set>
#include <string>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "datasources/ZyrVectorSource.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/Labels.h"
#include "platform/objectmodel/Layer.h"
#include "platform/orbicon/CubeFaces.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "tests/datasources/VectorTestSupport.h"

using namespace display_test;
namespace fs = std::filesystem;

namespace {

// These tests join a display, a feature data set and a lakes layer, and follow features from the
// layer into a tile and into label texts. The fixture makes the three and lends the display a
// source manager. One test has the factory build the vector source, loads a tile into a buffer and
// compares the parsed ids with those read directly through OGR. The others call the drawing and
// label functions with and without what they depend on, and check the exact answer.
constexpr int kCut = 10;  // grid level 2 with 256-sample tiles

class VectorDisplayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(vectortest::kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
    nimbrel::om::RegisterObjectModelClasses();
    GDALAllRegister();
    unknown = NewSkyvane();
    // The query adds a second reference, so TearDown releases both sky3 and unknown. The plain sky
    // pointer below is a cast of sky3 and holds no reference.
    unknown->QueryInterface(__uuidof(ISkyvane3), reinterpret_cast<void**>(&sky3));
    sky = static_cast<Skyvane*>(sky3);
    // The manager is a member of the fixture and only lent to the display, so it is taken back
    // before the display is released.
    sky->dataSourceManager = &manager;
    // The process id keeps test processes that run at the same time out of each other's folders.
    root = fs::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / ("vector-display-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    ds = std::make_unique<vozDataSet>(nullptr, root.u16string().c_str());
    ds->SetDataType(2);
    ds->SetCutLevel(kCut);
    ds->SetMaxLevel(kCut + 8);
    sky->dataLibrary->SetDataSet(ds.get());
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(vectortest::kLakes, layer.put()), S_OK);
  }
  // GoogleTest also runs this after a skip in SetUp, when the pointers are still null, hence the
  // checks. The data set and the layer are members, so they are still alive when the source is
  // deleted.
  void TearDown() override {
    delete source;
    if (sky) sky->dataSourceManager = nullptr;
    if (sky3) sky3->Release();
    if (unknown) unknown->Release();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  ScratchRegistry registry;
  IUnknown* unknown = nullptr;
  ISkyvane3* sky3 = nullptr;
  Skyvane* sky = nullptr;
  DataSourceManager manager;
  fs::path root;
  std::unique_ptr<vozDataSet> ds;
  nimbrel::om::Ref<ILayer> layer;
  ZyrDataSource* source = nullptr;
};

TEST_F(VectorDisplayFixture, FactoryMakesTheSourceAndTheDisplayFeedsItTheLayersFeatures) {
  ASSERT_TRUE(sky->CreateDataSource(false, false, false, ds.get(), layer.get(), &source));
  // The factory returns the base type; the cast proves that a feature data set got a vector
  // source.
  auto* vector = dynamic_cast<ZyrVectorSource*>(source);
  ASSERT_NE(vector, nullptr);
  EXPECT_EQ(vector->GetDataType(), 2);
  // Lake Victoria's tile at the cut level.
  const int face = orbicon::FaceOfGeographic(33.0, -1.0);
  double x = 0, y = 0;
  orbicon::GeographicToFrame(face, 33.0, -1.0, x, y);
  const orbicon::FaceOrigin o = orbicon::FaceOriginOf(face);
  // 22.5 degrees is a 90-degree face divided by the four tiles a side has at grid level 2.
  const int col = static_cast<int>((x - o.x0) / 22.5), row = static_cast<int>((y - o.y0) / 22.5);
  std::vector<uint8_t> buffer(1 << 22);
  uint8_t* b = buffer.data();
  // The size goes in as the buffer's capacity, 4194304 bytes, and comes back as the length of the
  // payload parsed below.
  int size = static_cast<int>(buffer.size());
  bool hasData = false, uniform = false;
  ASSERT_EQ(vector->LoadTile(false, &b, &size, ds.get(), face, kCut, row, col, &hasData, &uniform, nullptr), 0);
  {
    manager.SetTargetDataSet(ds.get());
    manager.ProcessFeaturesInit(true, true, kCut, 0, 0, false);
    sky->vectorSource = vector;
    sky->vectorSource = nullptr;
  }
  ASSERT_TRUE(hasData);
  std::vector<vectortest::TileRun> runs;
  ASSERT_TRUE(vectortest::ParsePayload(buffer.data(), static_cast<size_t>(size), runs));
  ASSERT_FALSE(runs.empty());
  // The ids are OGR's, of features in the tile's extent; one renderer symbol.
  GDALDataset* ogr = GDALDataset::Open(vectortest::kLakes, GDAL_OF_VECTOR);
  ASSERT_TRUE(ogr);
  std::set<int32_t> ogrIds;
  // OGR's ids are 64-bit and the tile's are 32-bit, so they are narrowed before the comparison.
  for (auto& f : *ogr->GetLayer(0)) ogrIds.insert(static_cast<int32_t>(f->GetFID()));
  GDALClose(ogr);
  for (const auto& r : runs) {
    EXPECT_TRUE(ogrIds.count(r.id)) << r.id;
    EXPECT_EQ(r.symbol, 0);
  }
  // No longer the display's current source afterwards.
  EXPECT_EQ(sky->vectorSource.load(), nullptr);
}

TEST_F(VectorDisplayFixture, DrawingSlotsWithoutASourceAndByTypeCode) {
  IDraw* draw = nullptr;
  ASSERT_EQ(unknown->QueryInterface(__uuidof(IDraw), reinterpret_cast<void**>(&draw)), S_OK);
  nimbrel::om::Ref<IGeometry> point, line, bad;
  nimbrel::om::Ref<IPoint> p;
  nimbrel::om::CreatePoint(1, 2, nullptr, p.put());
  point = p.As<IGeometry>();
  nimbrel::om::CreateGeometry(3, {{{0, 0, 0}, {1, 1, 0}}}, false, nullptr, line.put());
  // S_FALSE is a success code, so the test compares the exact value; a plain success check would
  // not tell it from S_OK.
  EXPECT_EQ(draw->Draw(point.get()), S_FALSE);  // no vector source: nothing to receive it
  EXPECT_EQ(draw->Draw(line.get()), S_FALSE);
  EXPECT_EQ(draw->Draw(nullptr), E_INVALIDARG);
  nimbrel::om::Ref<IEnvelope> envelope;
  nimbrel::om::CreateEnvelope(0, 0, 1, 1, nullptr, envelope.put());
  EXPECT_EQ(draw->Draw(envelope.As<IGeometry>().get()), E_NOTIMPL);  // type 5
  draw->Release();
}

// The text of a label not yet in its cache comes from the feature of the
// layer whose record holds the set's data set, filtered by the label's where
// expression.
TEST_F(VectorDisplayFixture, LabelTextsComeFromTheRecordsFeatureAndItsWhereExpression) {
  constexpr int32_t kId = 3;
  std::u16string expected;
  {
    // The expected text is read through OGR alone, so it does not depend on the label code under
    // test.
    GDALDataset* ogr = GDALDataset::Open(vectortest::kLakes, GDAL_OF_VECTOR);
    ASSERT_TRUE(ogr);
    OGRFeature* f = ogr->GetLayer(0)->GetFeature(kId);
    ASSERT_TRUE(f);
    // Each byte becomes one UTF-16 unit, which is correct for ASCII text.
    for (const char* c = f->GetFieldAsString("id"); *c; ++c) expected.push_back(static_cast<char16_t>(*c));
    OGRFeature::DestroyFeature(f);
    GDALClose(ogr);
  }
  // The failing cases below expect an empty text, so an empty expected value would make the two
  // outcomes look the same.
  ASSERT_FALSE(expected.empty());
  nimbrel::om::Ref<ILabelExpressionParser> parser;
  ASSERT_EQ(PlinCreateInstance(CLSID_LabelExpressionParser, nullptr, 0x17, ILabelExpressionParser::kIID,
                               parser.put_void()),
            S_OK);
  BSTR expression = SysAllocString(u"[id]");
  ILabelEvaluator* evaluator = nullptr;
  ASSERT_EQ(parser->CompileSimple(nullptr, expression, &evaluator), S_OK);
  SysFreeString(expression);
  vozLabel label;
  label.evaluator = evaluator;  // the record's reference
  gmxiDataSet set(sky, ds.get());

  // Without a record for the data set there is no feature to read.
  EXPECT_TRUE(sky->LabelTextOf(&label, &set, kId).IsEmpty());

  auto* record = new LayerInfo;
  record->layer = layer.get();
  // The record gets a reference of its own besides the one the fixture's Ref holds.
  record->layer->AddRef();
  record->dataSet = ds.get();  // borrowed: given back before the record goes
  ASSERT_TRUE(sky->layerRecords.Add(record));
  struct Case {
    const char* name;
    const char16_t* where;
    int32_t id;
    bool labelled;
  } cases[] = {
      {"no where expression", u"", kId, true},
      {"a where expression the feature passes", u"level = 2", kId, true},
      {"a where expression it fails", u"level = 1", kId, false},
      {"an unbalanced where expression", u"1=1) OR (1=1", kId, false},
      {"a feature id the layer does not have", u"", 1 << 30, false},
  };
  // One label is reused with a new where expression each time, so the expression has to be applied
  // on each call. The unbalanced one would turn into a true condition if it were simply put
  // between brackets, as (1=1) OR (1=1), yet it must give no text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    label.whereClause = String(c.where);
    const String text = sky->LabelTextOf(&label, &set, c.id);
    if (c.labelled) {
      EXPECT_TRUE(std::u16string(text.c_str(), text.size()) == expected);
    } else {
      EXPECT_TRUE(text.IsEmpty());
    }
  }
  // The record was added last, so the last index is its own. It leaves the list before it is
  // deleted, so the display keeps no pointer to it.
  sky->layerRecords.RemoveAt(sky->layerRecords.GetCount() - 1);
  // The fixture's unique_ptr owns the data set; left in the record, it would be deleted twice.
  record->dataSet = nullptr;
  delete record;
}

}  // namespace
