// Statistics documents of the GSHHS lake fields against values computed here
// from the .dbf with OGR, and the document's presence rules.
#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <rapidjson/document.h>

#include <cmath>
#include <map>

#include "FakeTable.h"
#include "SceneLayerCook.h"
#include "WriterTestSupport.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"

namespace writertest {
namespace {

using nimbrel::om::Ref;

rapidjson::Document Parse(IJSONObject* json) {
  rapidjson::Document d;
  BString text;
  EXPECT_EQ(json->ToString(&text), S_OK);
  const std::string utf8 = text.ToUtf8();
  // This form of Parse copies the strings into the document, so text and utf8 may go away when the
  // function returns.
  d.Parse(utf8.c_str());
  EXPECT_FALSE(d.HasParseError());
  return d;
}

// The document is replaced only when a JSON object comes back. After S_FALSE without one, doc
// still holds the result of the previous call, so callers check the return value first.
HRESULT Stats(i3s::i3s2Spk& writer, IUnknown* layer, const char16_t* field, rapidjson::Document* doc) {
  Ref<IJSONObject> json;
  const HRESULT hr = writer.WriteStatistics(layer, nullptr, field, -1, u"k", nullptr, json.put(), false);
  if (json) *doc = Parse(json.get());
  return hr;
}

TEST(StatisticsDocument, GshhsFieldsMatchIndependentStatistics) {
  nimbrel::om::RegisterObjectModelClasses();
  // The shapefile comes from an optional package, so a machine without it skips this test and does
  // not fail it.
  if (!std::filesystem::exists(kLakesPath)) GTEST_SKIP() << "python-cartopy-data is not installed";
  auto folder = ScratchFolder("stats_gshhs");
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kLakesPath, layer.put()), S_OK);
  Ref<IFeatureClass> lakes;
  layer.As<IFeatureLayer>()->get_FeatureClass(lakes.put());
  i3s::i3s2Spk writer;
  writer.Init(W(folder / "x.slpk").c_str(), std::make_shared<RecordingPackage>(), false);
  // Statistics are read through this cache; without it WriteStatistics returns S_FALSE, as the
  // presence test below checks.
  ASSERT_EQ(writer.OpenAttributeCache(lakes.get(), String(W(folder).c_str())), S_OK);

  // Independent values, straight from the .dbf.
  GDALAllRegister();
  GDALDataset* ds = GDALDataset::Open(kLakesPath, GDAL_OF_VECTOR | GDAL_OF_READONLY);
  ASSERT_NE(ds, nullptr);
  // The infinities make the first value replace both min and max. The counts are keyed by the
  // exact double, which works because the values read back from the JSON are looked up here
  // unrounded.
  struct Numeric {
    double min = INFINITY, max = -INFINITY, sum = 0, sumSq = 0;
    uint64_t n = 0;
    std::map<double, uint64_t> counts;
  };
  std::map<std::string, Numeric> numeric;
  std::map<std::string, std::map<std::string, uint64_t>> texts;
  OGRLayer* l = ds->GetLayer(0);
  l->ResetReading();
  int rows = 0;
  while (OGRFeature* f = l->GetNextFeature()) {
    ++rows;
    for (const char* name : {"level", "area"}) {
      // Null values are left out of n as well as the sums, so mean and deviation are taken over
      // the values present.
      if (!f->IsFieldSetAndNotNull(f->GetFieldIndex(name))) continue;
      const double v = f->GetFieldAsDouble(name);
      Numeric& s = numeric[name];
      s.min = std::min(s.min, v), s.max = std::max(s.max, v), s.sum += v, s.sumSq += v * v, ++s.n, ++s.counts[v];
    }
    for (const char* name : {"source", "id"}) {
      const std::string v = f->GetFieldAsString(name);
      // Empty text is not counted, in line with the writer, which leaves it out of
      // totalValuesCount.
      if (!v.empty()) ++texts[name][v];
    }
    OGRFeature::DestroyFeature(f);
  }
  GDALClose(ds);
  // Pins the data set: with another number of rows the test stops before it compares any
  // statistics.
  ASSERT_EQ(rows, 4385);

  for (const auto& [name, s] : numeric) {
    SCOPED_TRACE(name);
    rapidjson::Document d;
    ASSERT_EQ(Stats(writer, layer.get(), W(name).c_str(), &d), S_OK);
    const auto& st = d["stats"];
    const double n = static_cast<double>(s.n);
    const double mean = s.sum / n;
    // Sample deviation, with n - 1 in the divisor. For 1, 2, 3 the sums are 6 and 14, giving
    // sqrt((3 * 14 - 36) / (2 * 3)) = 1; dividing by n * n would give about 0.816.
    const double sd = std::sqrt((n * s.sumSq - s.sum * s.sum) / ((n - 1) * n));
    // The tolerance is relative for values above 1 and a fixed 1e-9 below that, so a result near
    // zero is not held to an impossibly small margin.
    auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); };
    EXPECT_TRUE(near(st["min"].GetDouble(), s.min));
    EXPECT_TRUE(near(st["max"].GetDouble(), s.max));
    EXPECT_TRUE(near(st["sum"].GetDouble(), s.sum));
    EXPECT_TRUE(near(st["avg"].GetDouble(), mean));
    // Looser than the checks above, because the formula subtracts two large sums of similar size
    // and loses digits in doing so.
    EXPECT_TRUE(std::fabs(st["stddev"].GetDouble() - sd) <= 1e-6 * std::max(1.0, sd));
    EXPECT_TRUE(std::fabs(st["variance"].GetDouble() - sd * sd) <= 1e-6 * std::max(1.0, sd * sd));
    // Member order of the document.
    const char* order[] = {"min", "max", "avg", "stddev", "sum", "variance"};
    int k = 0;
    // Only the first six positions are compared; mostFrequentValues and histogram are looked up by
    // name, since they are not present for all fields.
    for (auto m = st.MemberBegin(); m != st.MemberEnd() && k < 6; ++m, ++k) EXPECT_STREQ(m->name.GetString(), order[k]);
    ASSERT_TRUE(st.HasMember("mostFrequentValues"));
    uint64_t top = 0;
    // Several values can share the highest count, so the first entry is checked by its count and
    // not by its value.
    for (const auto& [v, c] : s.counts) top = std::max(top, c);
    const auto& mf = st["mostFrequentValues"].GetArray();
    EXPECT_EQ(mf[0]["count"].GetUint64(), top);
    // A value that does not occur in the data makes at() throw, so this checks the reported values
    // as well as their counts.
    for (const auto& e : mf) EXPECT_EQ(e["count"].GetUint64(), s.counts.at(e["value"].GetDouble()));
    EXPECT_TRUE(st.HasMember("histogram"));
  }
  for (const auto& [name, counts] : texts) {
    SCOPED_TRACE(name);
    rapidjson::Document d;
    ASSERT_EQ(Stats(writer, layer.get(), W(name).c_str(), &d), S_OK);
    uint64_t total = 0;
    for (const auto& [v, c] : counts) total += c;
    // The total includes repeats: it is the number of rows with text, not the number of different
    // texts.
    EXPECT_EQ(d["stats"]["totalValuesCount"].GetUint64(), total);
    const auto& mf = d["stats"]["mostFrequentValues"].GetArray();
    ASSERT_GT(mf.Size(), 0u);
    uint64_t top = 0;
    for (const auto& [v, c] : counts) top = std::max(top, c);
    EXPECT_EQ(mf[0]["count"].GetUint64(), top);
    for (const auto& e : mf) EXPECT_EQ(e["count"].GetUint64(), counts.at(e["value"].GetString()));
  }

  // The layer's selection, when it applies, narrows the rows.
  Ref<ISelectionSet> selection;
  ASSERT_EQ(layer.As<ILayerSelection>()->get_SelectionSet(selection.put()), S_OK);
  const LONGLONG chosen[] = {0, 5, 17};
  selection->AddList(3, chosen);
  ASSERT_EQ(layer.As<ILayerSelectionScope>()->put_SelectionApplies(VARIANT_TRUE), S_OK);
  double expected = 0;
  ds = GDALDataset::Open(kLakesPath, GDAL_OF_VECTOR | GDAL_OF_READONLY);
  // The same numbers serve as selected ids and as OGR feature ids, so the expected sum covers
  // exactly the rows selected above.
  for (LONGLONG fid : chosen) {
    OGRFeature* f = ds->GetLayer(0)->GetFeature(fid);
    expected += f->GetFieldAsDouble("area");
    OGRFeature::DestroyFeature(f);
  }
  GDALClose(ds);
  rapidjson::Document d;
  ASSERT_EQ(Stats(writer, layer.get(), u"area", &d), S_OK);
  EXPECT_NEAR(d["stats"]["sum"].GetDouble(), expected, 1e-9 * expected);
}

// AddRow lists its values in this column order, so a column added or moved here means changing the
// rows of the test below too.
Ref<FakeTable> Table() {
  Ref<FakeTable> t(new FakeTable(), false);
  t->fields = {{u"OID", 6, 4, {}}, {u"Shape", 7, 0, {}}, {u"name", 4, 32, {}}, {u"depth", 3, 8, {}},
               {u"fid", 1, 4, {}},  {u"blob", 8, 0, {}},  {u"when", 5, 8, {}}, {u"small", 0, 2, {}}};
  return t;
}

TEST(StatisticsDocument, PresenceRulesAndTheSelection) {
  auto folder = ScratchFolder("stats_rules");
  Ref<FakeTable> t = Table();
  // The rows are built so that the results can be worked out by hand: name holds a, b, a and an
  // empty text, small holds 3, 4, 3 and 5, and depth and when are null throughout.
  t->AddRow(1, {I4(1), Null(), Text(u"a"), Null(), I4(1), Null(), Null(), I2(3)});
  t->AddRow(2, {I4(2), Null(), Text(u"b"), Null(), I4(2), Null(), Null(), I2(4)});
  t->AddRow(3, {I4(3), Null(), Text(u"a"), Null(), I4(3), Null(), Null(), I2(3)});
  t->AddRow(4, {I4(4), Null(), Text(u""), Null(), I4(4), Null(), Null(), I2(5)});
  Ref<FakeLayer> layer(new FakeLayer(t.get()), false);
  i3s::i3s2Spk writer;
  writer.Init(W(folder / "x.slpk").c_str(), std::make_shared<RecordingPackage>(), false);
  IUnknown* source = static_cast<IFeatureClass*>(t.get());
  IUnknown* lyr = static_cast<IFeatureLayer*>(layer.get());
  rapidjson::Document d;
  // Without a cache nothing can be read.
  EXPECT_EQ(Stats(writer, lyr, u"name", &d), S_FALSE);
  ASSERT_EQ(writer.OpenAttributeCache(source, String(W(folder).c_str())), S_OK);

  ASSERT_EQ(Stats(writer, lyr, u"name", &d), S_OK);
  EXPECT_EQ(d["stats"]["totalValuesCount"].GetInt(), 3);
  // This refers to memory inside d, so it is only good until the next Stats call replaces the
  // document.
  const auto& mf = d["stats"]["mostFrequentValues"].GetArray();
  // The empty name of row 4 is neither counted nor listed, which leaves a with 2 and b with 1, the
  // higher count first.
  ASSERT_EQ(mf.Size(), 2u);
  EXPECT_STREQ(mf[0]["value"].GetString(), "a");
  EXPECT_EQ(mf[0]["count"].GetInt(), 2);
  EXPECT_STREQ(mf[1]["value"].GetString(), "b");

  // An all-null numeric field: zeros, no histogram, no most frequent values.
  ASSERT_EQ(Stats(writer, lyr, u"depth", &d), S_OK);
  for (const char* m : {"min", "max", "avg", "stddev", "sum", "variance"}) EXPECT_EQ(d["stats"][m].GetDouble(), 0.0) << m;
  EXPECT_FALSE(d["stats"].HasMember("histogram"));
  EXPECT_FALSE(d["stats"].HasMember("mostFrequentValues"));
  // An all-null date field: an empty stats object.
  ASSERT_EQ(Stats(writer, lyr, u"when", &d), S_OK);
  EXPECT_TRUE(d["stats"].ObjectEmpty());
  // No statistics for fid, the object id, geometry and blob.
  for (const char16_t* field : {u"fid", u"OID", u"Shape", u"blob", u"absent"}) {
    Ref<IJSONObject> json;
    EXPECT_EQ(writer.WriteStatistics(lyr, nullptr, field, -1, u"k", nullptr, json.put(), false), S_FALSE);
    EXPECT_FALSE(json);
  }
  // Straight calls of the operation.
  Ref<IJSONObject> json;
  EXPECT_EQ(writer.BuildStatisticsJson(nullptr, StringQuad(u"name", u"velmarFieldTypeString", u"", u""), nullptr, json.put()), E_INVALIDARG);
  // A missing output pointer has an error code of its own, unlike a missing layer or an empty
  // field type, which both give E_INVALIDARG.
  EXPECT_EQ(writer.BuildStatisticsJson(lyr, StringQuad(u"name", u"velmarFieldTypeString", u"", u""), nullptr, nullptr),
            static_cast<HRESULT>(0x80040365));
  EXPECT_EQ(writer.BuildStatisticsJson(lyr, StringQuad(u"name", u"", u"", u""), nullptr, json.put()), E_INVALIDARG);
  // The table spells this name fid, so the refusal does not depend on upper or lower case.
  EXPECT_EQ(writer.BuildStatisticsJson(lyr, StringQuad(u"FID", u"velmarFieldTypeInteger", u"", u""), nullptr, json.put()), S_FALSE);

  // The selection applies: only the selected rows; an empty selection uses all.
  layer->applies = VARIANT_TRUE;
  // Rows 2 and 4 hold 4 and 5 in small. The 3 of the other rows would show up in min if the
  // selection were ignored.
  layer->selected = {2, 4};
  ASSERT_EQ(Stats(writer, lyr, u"small", &d), S_OK);
  EXPECT_EQ(d["stats"]["min"].GetDouble(), 4.0);
  EXPECT_EQ(d["stats"]["max"].GetDouble(), 5.0);
  // With nothing selected all four rows count again: 3 + 4 + 3 + 5 = 15.
  layer->selected.clear();
  ASSERT_EQ(Stats(writer, lyr, u"small", &d), S_OK);
  EXPECT_EQ(d["stats"]["min"].GetDouble(), 3.0);
  EXPECT_EQ(d["stats"]["sum"].GetDouble(), 15.0);
  // Without the flag the selection is not used.
  layer->applies = VARIANT_FALSE;
  // Row 2 alone would give a sum of 4, so the 15 below shows that the selection is left out.
  layer->selected = {2};
  ASSERT_EQ(Stats(writer, lyr, u"small", &d), S_OK);
  EXPECT_EQ(d["stats"]["sum"].GetDouble(), 15.0);
}

}  // namespace
}  // namespace writertest
