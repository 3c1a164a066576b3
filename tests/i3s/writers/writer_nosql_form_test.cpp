// The NoSQL form of the shared writer code: the statistics id list built once
// per writer and narrowed by the selection, and 32-bit ids when it lists the
// source itself.
#include <rapidjson/document.h>

#include "FakeTable.h"
#include "WriterTestSupport.h"
#include "platform/objectmodel/Json.h"
#include "platform/plinthos/ConversionErrors.h"

namespace writertest {
namespace {

using nimbrel::om::Ref;

// Reaches the shared bodies in their NoSQL form, as the NoSQL writer does.
class NoSqlForm : public i3s::i3s2cache {
 public:
  HRESULT Stats(IUnknown* layer, const char16_t* field, const char16_t* type, double* sum) {
    Ref<IJSONObject> doc;
    const HRESULT hr = BuildStatisticsJsonShared(Form::kNoSql, layer, StringQuad(field, type, field, u""), doc.put());
    if (doc) {
      BString text;
      doc->ToString(&text);
      rapidjson::Document d;
      d.Parse(text.ToUtf8().c_str());
      *sum = d["stats"]["sum"].GetDouble();
    }
    return hr;
  }
  HRESULT Attributes(IUnknown* source, int index) {
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    const HRESULT hr = WriteAttributesShared(Form::kNoSql, source, nullptr, index, nullptr, u"", u"", &buffer, &size, nullptr, false);
    std::free(buffer);
    return hr;
  }
  bool SetLogSink(ServerMsgMgr*) override { return true; }
  bool LogMessage(const char16_t*, const char16_t*, int) override { return true; }
  HRESULT BuildStatisticsJson(IUnknown*, StringQuad, const std::vector<String>*, IJSONObject**) override { return E_NOTIMPL; }
};

struct Fixture {
  std::filesystem::path folder;
  Ref<FakeTable> table{new FakeTable(), false};
  Ref<FakeLayer> layer;
  NoSqlForm writer;
  MLT::MLT_DataReadWriterParams params;
  explicit Fixture(const std::string& name) {
    folder = ScratchFolder(name);
    table->fields = {{u"OID", 6, 4, {}}, {u"v", 1, 4, {}}};
    for (int i = 1; i <= 5; ++i) table->AddRow(i, {I4(i), I4(i * 10)});
    layer = Ref<FakeLayer>(new FakeLayer(table.get()), false);
    writer.SetParams(&params);
    writer.OpenAttributeCache(static_cast<IFeatureClass*>(table.get()), String(W(folder).c_str()));
  }
  IUnknown* lyr() { return static_cast<IFeatureLayer*>(layer.get()); }
};

TEST(NoSqlForm, TheStatisticsIdsAreChosenOncePerWriter) {
  Fixture fx("nosql_ids");
  double sum = 0;
  fx.layer->selected = {2, 4};
  ASSERT_EQ(fx.writer.Stats(fx.lyr(), u"v", u"velmarFieldTypeInteger", &sum), S_OK);
  EXPECT_EQ(sum, 60.0);
  // A selection made later does not change the ids of later fields.
  fx.layer->selected = {1};
  ASSERT_EQ(fx.writer.Stats(fx.lyr(), u"v", u"velmarFieldTypeInteger", &sum), S_OK);
  EXPECT_EQ(sum, 60.0);
}

TEST(NoSqlForm, SelectionRules) {
  double sum = 0;
  {
    Fixture fx("nosql_partial");
    fx.params.partialUpdate = 1;
    fx.layer->selected = {2};
    ASSERT_EQ(fx.writer.Stats(fx.lyr(), u"v", u"velmarFieldTypeInteger", &sum), S_OK);
    EXPECT_EQ(sum, 150.0);  // never narrowed during a partial update
  }
  {
    Fixture fx("nosql_unmatched");
    fx.layer->selected = {99};
    ASSERT_EQ(fx.writer.Stats(fx.lyr(), u"v", u"velmarFieldTypeInteger", &sum), S_OK);
    EXPECT_EQ(sum, 150.0);  // none found: all rows stay
  }
  {
    Fixture fx("nosql_bigid");
    fx.layer->selected = {0x100000000ll};
    nimbrel::plinthos::ResetConversionErrors();
    EXPECT_EQ(fx.writer.Stats(fx.lyr(), u"v", u"velmarFieldTypeInteger", &sum), static_cast<HRESULT>(0x80040959));
    EXPECT_EQ(nimbrel::plinthos::ConversionErrors().oidErrors, 1u);
  }
}

TEST(NoSqlForm, IdsListedFromTheSourceMustFit32Bits) {
  Fixture fx("nosql_attr");
  EXPECT_EQ(fx.writer.Attributes(static_cast<IFeatureClass*>(fx.table.get()), 1), S_OK);
  fx.table->AddRow(0x100000000ll, {I4(0), I4(1)});
  EXPECT_EQ(fx.writer.Attributes(static_cast<IFeatureClass*>(fx.table.get()), 1), static_cast<HRESULT>(0x80040959));
}

}  // namespace
}  // namespace writertest
