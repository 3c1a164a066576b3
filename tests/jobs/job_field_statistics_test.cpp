// The statistics documents of a cooked layer, written through the package
// writer from the GSHHS lakes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "i3s/SpkWriter.h"
#include "jobs/CacheGenerator.h"
#include "jobs/SceneJobState.h"
#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/windows/Utf.h"

using nimbrel::om::Ref;

namespace {

// Checks that the generator writes one gzipped statistics document per usable field key, equal to
// what the package writer returns for the same field when asked directly. The test computes the
// wanted texts through Expected, then publishes the writer and the lists of names and keys as
// process state, because WriteFieldStatistics takes neither as an argument. Afterwards it lists
// the scratch folder and unpacks the documents with Gunzip. The fixture clears that process state
// after the test.
constexpr char kLakes[] = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

// A document that cannot be opened gives an empty string, so a missing one fails its comparison
// and does not stop the test. A read error returns a negative count, which ends the loop like the
// end of the data.
std::string Gunzip(const std::filesystem::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return std::string();
  std::string out;
  char buffer[65536];
  int n;
  while ((n = gzread(f, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

Ref<IStringArray> List(const std::vector<const char16_t*>& items) {
  Ref<IStringArray> list;
  PlinCreateInstance(CLSID_StringArray, nullptr, CLSCTX_ALL, IStringArray::kIID, list.put_void());
  for (const char16_t* item : items) {
    BSTR b = SysAllocString(item);
    list->Add(b);
    SysFreeString(b);
  }
  return list;
}

// Owns the generator through its COM reference: the destructor releases the non-delegating unknown
// and does not call delete. It also runs when an ASSERT leaves the test early.
struct Held {
  CacheGenerator* g = new CacheGenerator();
  ~Held() { g->GetNonDelegatingUnknown()->Release(); }
};

class FieldStatisticsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }
  void SetUp() override {
    folder_ = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "job_statistics" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Leftovers of an earlier run would break the exact list of documents compared below.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // The writer is a local of the test body and is gone by now, so the process must not keep its
    // address.
    nimbrel::jobs::CurrentSceneLayerWriter() = nullptr;
    nimbrel::jobs::SetCurrentLayerFields(nullptr, nullptr);
  }
  std::u16string W(const std::filesystem::path& p) { return nimbrel::win::Utf8ToUtf16(p.string()); }
  // What the writer itself gives for a field.
  static std::string Expected(i3s::i3s2cache& writer, IUnknown* layer, const char16_t* field) {
    Ref<IJSONObject> json;
    // The documents on disk are stored under other keys than k, so the comparison also requires
    // that the key does not enter the text.
    EXPECT_EQ(writer.WriteStatistics(layer, nullptr, field, -1, u"k", nullptr, json.put(), false), S_OK);
    BString text;
    // EXPECT_EQ does not stop on failure, so the object can still be null here; the result is then
    // an empty string.
    if (json) json->ToString(&text);
    return text.ToUtf8();
  }
  std::filesystem::path folder_;
};

TEST_F(FieldStatisticsTest, DocumentsOfThePackageWriter) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kLakes, layer.put()), S_OK);
  Ref<IFeatureClass> lakes;
  layer.As<IFeatureLayer>()->get_FeatureClass(lakes.put());

  i3s::i3s2Spk writer;
  ASSERT_EQ(writer.Init(W(folder_ / "out.slpk").c_str(), nullptr, false), S_OK);
  ASSERT_EQ(writer.OpenAttributeCache(lakes.get(), String(W(folder_).c_str())), S_OK);
  MLT::MLT_DataReadWriterParams params(nullptr, layer.get(), nullptr, nullptr);
  writer.SetParams(&params);

  const std::string id = Expected(writer, layer.get(), u"id");
  const std::string level = Expected(writer, layer.get(), u"level");
  const std::string area = Expected(writer, layer.get(), u"area");
  // Gunzip gives an empty string for a missing document, so an empty expectation would match a
  // file that was not written.
  ASSERT_FALSE(id.empty());

  Held h;
  // Nothing happens without a current writer.
  nimbrel::jobs::CurrentSceneLayerWriter() = nullptr;
  // The planted entry shows both outcomes: a call without a writer leaves it, and the successful
  // call further down drops it, since six entries remain and not seven.
  params.fieldList.emplace_back(u"x", u"", u"x", u"y");
  EXPECT_EQ(h.g->WriteFieldStatistics(&params, lakes.get()), static_cast<HRESULT>(0x80040365));
  EXPECT_EQ(params.fieldList.size(), 1u);
  nimbrel::jobs::CurrentSceneLayerWriter() = &writer;
  EXPECT_EQ(h.g->WriteFieldStatistics(nullptr, lakes.get()), E_INVALIDARG);
  EXPECT_EQ(h.g->WriteFieldStatistics(&params, nullptr), E_INVALIDARG);

  // Names and keys of unequal length, a name without a key, a key without a
  // name, two fields of one key, keys that could leave the folder or would
  // not fit the path.
  const std::u16string longKey(130, u'k');
  // Names and keys pair by index: id with f_0, level with an empty key, area and then level with
  // f_dup, an empty name with f_nameless, and so on. Eight names meet nine keys, so f_surplus
  // stays without a partner.
  Ref<IStringArray> names = List({u"id", u"level", u"area", u"level", u"", u"id", u"id", u"sibling_id"});
  Ref<IStringArray> keys =
      List({u"f_0", u"", u"f_dup", u"f_dup", u"f_nameless", u"..", u"a/b", longKey.c_str(), u"f_surplus"});
  nimbrel::jobs::SetCurrentLayerFields(names.get(), keys.get());
  EXPECT_EQ(h.g->WriteFieldStatistics(&params, lakes.get()), S_OK);
  EXPECT_EQ(params.statisticsNames, (std::vector<String>{u"sum", u"count", u"min", u"max", u"stddev", u"var"}));
  ASSERT_EQ(params.fieldList.size(), 6u);  // f_0, f_dup twice, "..", "a/b", the long key

  const std::filesystem::path statistics = folder_ / "spkScratch" / "statistics";
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder_ / "spkScratch"))
    if (e.is_regular_file()) found.push_back(std::filesystem::relative(e.path(), folder_ / "spkScratch").string());
  std::sort(found.begin(), found.end());
  // Only two documents for six listed fields: both f_dup fields share one path, and the last three
  // keys get an entry in the list but nothing on disk.
  EXPECT_EQ(found, (std::vector<std::string>{"statistics/f_0/0.json.gz", "statistics/f_dup/0.json.gz"}));
  EXPECT_EQ(Gunzip(statistics / "f_0" / "0.json.gz"), id);
  // The second field of a key replaces the first.
  EXPECT_EQ(Gunzip(statistics / "f_dup" / "0.json.gz"), level);
  // If the two texts were equal, the check above could not tell which f_dup field was written
  // last.
  EXPECT_NE(level, area);
  EXPECT_EQ(id.rfind("{\"stats\":", 0), 0u) << id;
  // This is where the key \"..\" would land, one level above the statistics folder.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "spkScratch" / "0.json.gz"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "spkScratch" / "a"));
  writer.OpenAttributeCache(nullptr, String());
}

}  // namespace
