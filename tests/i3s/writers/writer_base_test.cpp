// The writer base: field type names, the attribute storage information, the
// attribute cache of the source, attribute and statistics resources.
#include <cmath>
#include <cstring>
#include <fstream>

#include "FakeTable.h"
#include "SceneLayerCook.h"
#include "WriterTestSupport.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/plinthos/ConversionErrors.h"

namespace writertest {
namespace {

using nimbrel::om::Ref;

// Copies by the stored length, so embedded nulls survive, and a null BSTR reads as an empty
// string. The caller still has to free b.
std::u16string Str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// The result and the name are checked separately because they can disagree: code 6 with the field
// OID returns false and still yields a name. For codes 1 and 6 the field name matters too, as FID
// is refused where OBJECTID passes.
TEST(FieldTypeNames, NamesAndCodes) {
  struct Case {
    uint32_t code;
    const char16_t* field;
    bool result;
    const char16_t* name;
  } cases[] = {
      {0, u"a", true, u"velmarFieldTypeSmallInteger"}, {1, u"OBJECTID", true, u"velmarFieldTypeInteger"},
      {1, u"FID", false, u""},                         {1, u"fid", false, u""},
      {3, u"area", true, u"velmarFieldTypeDouble"},    {4, u"name", true, u"velmarFieldTypeString"},
      {5, u"when", true, u"velmarFieldTypeDate"},      {6, u"OID", false, u"velmarFieldTypeOID"},
      {6, u"ObjectId", false, u""},                    {6, u"OBJECTID_1", false, u""},
      {7, u"Shape", false, u""},                       {8, u"b", false, u""},
      {9, u"r", false, u""},                           {10, u"g", true, u"velmarFieldTypeGUID"},
      {11, u"g", true, u"velmarFieldTypeGlobalID"},   {12, u"x", true, u"velmarFieldTypeXML"},
      {13, u"x", false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Starts as null, so a refused code that leaves it untouched compares equal to the empty name,
    // and freeing it is harmless.
    BSTR name = nullptr;
    EXPECT_EQ(i3s::FieldTypeToName(c.code, c.field, &name), c.result);
    EXPECT_EQ(Str(name), c.name);
    SysFreeString(name);
  }
  // The way back from name to code ignores case but not a trailing space; an unknown or empty name
  // gives -1.
  EXPECT_EQ(i3s::FieldTypeFromName(BString(u"VELMARFIELDTYPEDOUBLE")), 3);
  EXPECT_EQ(i3s::FieldTypeFromName(BString(u"velmarFieldTypeDate ")), -1);
  EXPECT_EQ(i3s::FieldTypeFromName(BString(u"velmarFieldTypeXML")), 12);
  EXPECT_EQ(i3s::FieldTypeFromName(BString()), -1);
  EXPECT_EQ(i3s::FieldTypeFromName(BString(u"esriFieldTypeString")), -1);
}

// The order of the columns matters to the tests below: rows list their values in it, and fields
// are addressed by it, so level is index 3 and area is index 4. Only name has an alias.
Ref<FakeTable> Table() {
  Ref<FakeTable> t(new FakeTable(), false);
  t->fields = {{u"OID", 6, 4, {}}, {u"Shape", 7, 0, {}}, {u"name", 4, 32, u"Lake name"}, {u"level", 1, 4, {}}, {u"area", 3, 8, {}}};
  return t;
}

// Uses EXPECT because googletest's ASSERT macros return without a value and cannot stand in a
// function that returns one.
Ref<IJSONObject> Json(const char16_t* text) {
  Ref<IJSONObject> j;
  PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, j.put_void());
  BString t(text);
  EXPECT_EQ(j->FromString(t), S_OK);
  return j;
}

// A null array gives an empty vector, so the tests below treat a list that was never made and a
// list without items alike. Each element is freed once copied.
std::vector<std::u16string> Items(IStringArray* a) {
  std::vector<std::u16string> out;
  LONG n = 0;
  if (a) a->get_Count(&n);
  for (LONG i = 0; i < n; ++i) {
    BSTR s = nullptr;
    a->get_Element(i, &s);
    out.push_back(Str(s));
    SysFreeString(s);
  }
  return out;
}

// Each case feeds one document and compares two lists. The names keep the document's spelling
// (NAME stays NAME although the column is name), except that OBJECTID_1 comes back as the source's
// own OID. An entry that matches no column is dropped without an error, while a key that would
// lead out of the folder fails the whole call.
TEST(AttributeStorageInfo, MatchesEntriesToTheSourceFields) {
  ScratchFolder("storage");
  struct Case {
    const char* what;
    const char16_t* doc;
    bool dataset;
    HRESULT result;
    // Parallel lists: names[i] belongs to keys[i], and a missing or non-text key holds its place
    // as an empty string.
    std::vector<std::u16string> names, keys;
  } cases[] = {
      {"by name, without case", u"{\"attributeStorageInfo\":[{\"name\":\"NAME\",\"key\":\"f_2\"},{\"name\":\"level\",\"key\":\"f_3\"}]}", false, S_OK, {u"NAME", u"level"}, {u"f_2", u"f_3"}},
      {"OBJECTID_1 against OID", u"{\"attributeStorageInfo\":[{\"name\":\"OBJECTID_1\",\"key\":\"f_0\"}]}", false, S_OK, {u"OID"}, {u"f_0"}},
      {"keyless entry keeps the lists parallel", u"{\"attributeStorageInfo\":[{\"name\":\"name\"},{\"name\":\"area\",\"key\":\"f_4\"}]}", false, S_OK, {u"name", u"area"}, {u"", u"f_4"}},
      {"bare column after the first dot", u"{\"attributeStorageInfo\":[{\"name\":\"lakes.area\",\"key\":\"k\"}]}", false, S_OK, {u"lakes.area"}, {u"k"}},
      {"after a colon without a dot", u"{\"attributeStorageInfo\":[{\"name\":\"x:level\",\"key\":\"k\"}]}", false, S_OK, {u"x:level"}, {u"k"}},
      {"SQL helper column", u"{\"attributeStorageInfo\":[{\"name\":\"db.owner.lakes.level\",\"key\":\"k\"}]}", true, S_OK, {u"db.owner.lakes.level"}, {u"k"}},
      {"no match", u"{\"attributeStorageInfo\":[{\"name\":\"depth\",\"key\":\"k\"}]}", false, S_OK, {}, {}},
      {"missing", u"{\"fields\":[]}", false, S_OK, {}, {}},
      {"not an array", u"{\"attributeStorageInfo\":{\"name\":\"name\"}}", false, S_OK, {}, {}},
      {"entries of other types", u"{\"attributeStorageInfo\":[1,\"name\",null,[],{\"name\":7,\"key\":\"k\"},{\"name\":\"\"},{\"name\":\"level\",\"key\":5}]}", false, S_OK, {u"level"}, {u""}},
      {"key leaving the folder", u"{\"attributeStorageInfo\":[{\"name\":\"level\",\"key\":\"..\\\\..\\\\x\"}]}", false, E_INVALIDARG, {}, {}},
      {"absolute key", u"{\"attributeStorageInfo\":[{\"name\":\"level\",\"key\":\"/etc\"}]}", false, E_INVALIDARG, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<FakeTable> t = Table();
    // Only the SQL case names the data set. After the first dot its entry reads owner.lakes.level,
    // which is no column, so the match has to get past the lakes part as well.
    if (c.dataset) t->datasetName = u"lakes";
    Ref<IJSONObject> doc = Json(c.doc);
    IStringArray* names = nullptr;
    IStringArray* keys = nullptr;
    EXPECT_EQ(i3s::ReadAttributeStorageInfo(static_cast<IFeatureClass*>(t.get()), doc.get(), &names, &keys), c.result);
    EXPECT_EQ(Items(names), c.names);
    EXPECT_EQ(Items(keys), c.keys);
    // A refused key may leave both pointers null, hence the guards.
    if (names) names->Release();
    if (keys) keys->Release();
  }
  Ref<FakeTable> t = Table();
  Ref<IJSONObject> doc = Json(u"{}");
  IStringArray *names = nullptr, *keys = nullptr;
  // A null source or document is an invalid argument, whereas a null output pointer has a code of
  // its own.
  EXPECT_EQ(i3s::ReadAttributeStorageInfo(nullptr, doc.get(), &names, &keys), E_INVALIDARG);
  EXPECT_EQ(i3s::ReadAttributeStorageInfo(static_cast<IFeatureClass*>(t.get()), nullptr, &names, &keys), E_INVALIDARG);
  EXPECT_EQ(i3s::ReadAttributeStorageInfo(static_cast<IFeatureClass*>(t.get()), doc.get(), nullptr, &keys),
            static_cast<HRESULT>(0x80040365));
}

TEST(AttributeStorageInfo, AHugeArrayIsWalkedWithoutTrouble) {
  ScratchFolder("storage_huge");
  std::u16string doc = u"{\"attributeStorageInfo\":[";
  // Only the first entry goes without a leading comma, which keeps the text valid JSON. The one
  // matching entry comes after 100000 others, so it is found only if the walk reaches the end.
  for (int i = 0; i < 100000; ++i) doc += i ? u",{\"name\":\"zz\"}" : u"{\"name\":\"zz\"}";
  doc += u",{\"name\":\"level\",\"key\":\"f_3\"}]}";
  Ref<FakeTable> t = Table();
  Ref<IJSONObject> j = Json(doc.c_str());
  IStringArray *names = nullptr, *keys = nullptr;
  EXPECT_EQ(i3s::ReadAttributeStorageInfo(static_cast<IFeatureClass*>(t.get()), j.get(), &names, &keys), S_OK);
  EXPECT_EQ(Items(keys), std::vector<std::u16string>{u"f_3"});
  names->Release();
  keys->Release();
}

// A writer wired to a package that records its entries in memory, with the five-column table as
// its source. The writer is handed the address of params, so tests can read there what a call has
// set. Rows are added by each test before the cache is opened.
struct CacheFixture {
  std::filesystem::path folder;
  Ref<FakeTable> table = Table();
  i3s::i3s2Spk writer;
  MLT::MLT_DataReadWriterParams params;
  std::shared_ptr<RecordingPackage> package = std::make_shared<RecordingPackage>();
  explicit CacheFixture(const std::string& name) {
    // The folder has to be made first, as the writer is initialised with a path inside it.
    folder = ScratchFolder(name);
    writer.Init(W(folder / "layer.slpk").c_str(), package, false);
    writer.SetParams(&params);
  }
  IUnknown* source() { return static_cast<IFeatureClass*>(table.get()); }
};

TEST(OpenAttributeCache, EmptyAndNullSources) {
  CacheFixture fx("cache_empty");
  // A source without rows still gets a cache. With no smallest id to report, its base id is the
  // largest signed 64-bit value.
  EXPECT_EQ(fx.writer.OpenAttributeCache(fx.source(), String(W(fx.folder).c_str())), S_OK);
  ASSERT_NE(fx.writer.GetAttributeCache(), nullptr);
  EXPECT_EQ(fx.writer.GetAttributeCache()->GetBaseId(), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(fx.writer.GetAttributeCache()->GetRowCount(), 0u);
  // A null source succeeds too, but leaves the writer without the cache it had a moment ago.
  EXPECT_EQ(fx.writer.OpenAttributeCache(nullptr, String(W(fx.folder).c_str())), S_OK);
  EXPECT_EQ(fx.writer.GetAttributeCache(), nullptr);
}

TEST(OpenAttributeCache, ValuesIdsAndCounts) {
  CacheFixture fx("cache_values");
  // 64-bit ids; a double in an integer column is converted, a text there is null.
  const LONGLONG big = 0x100000005ll;
  // The higher id is added first, so the base id has to be the smallest one, not that of the first
  // row. Both ids need 33 bits, and cutting them to 32 would give 7 and 5.
  fx.table->AddRow(big + 2, {I4(0), Null(), Text(u"Superior"), R8(12.0), R8(82100.5)});
  fx.table->AddRow(big, {I4(0), Null(), Text(u"Huron"), Text(u"2"), R8(59600.0)});
  EXPECT_EQ(fx.writer.OpenAttributeCache(fx.source(), String(W(fx.folder).c_str())), S_OK);
  i3s::AttributeCache* cache = fx.writer.GetAttributeCache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->GetBaseId(), static_cast<uint64_t>(big));
  EXPECT_EQ(cache->GetFieldCount(), 5);
  EXPECT_EQ(cache->GetSkipFlags()[1], 1);  // the shape
  EXPECT_EQ(cache->GetSkipFlags()[2], 0);
  uint8_t* p = nullptr;
  // Takes the field index and the source's id, not a row position: field 3 of big + 2 is the level
  // 12.0, stored as the integer 12.
  cache->ReadField(3, big + 2, &p);
  ASSERT_NE(p, nullptr);
  int32_t level = 0;
  std::memcpy(&level, p, 4);
  EXPECT_EQ(level, 12);
  cache->ReadField(3, big, &p);
  std::memcpy(&level, p, 4);
  // The text "2" is not parsed as a number. It becomes null, which a 32-bit integer column holds
  // as INT32_MIN.
  EXPECT_EQ(level, INT32_MIN);
  cache->ReadField(2, big, &p);
  ASSERT_NE(p, nullptr);
  // This string constructor reads up to a null, so the check also needs the stored text to be
  // terminated.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(p)), u"Huron");
}

TEST(OpenAttributeCache, FailuresOfTheSource) {
  {
    CacheFixture fx("cache_failid");
    for (int i = 0; i < 4; ++i) fx.table->AddRow(i + 1, {I4(i + 1), Null(), Text(u"x"), I4(i), R8(i)});
    // One of four rows fails, so the error comes in the middle of the reading. The call reports
    // it, yet the cache object stays, unlike after a null source.
    fx.table->failIdAtRow = 2;
    EXPECT_EQ(fx.writer.OpenAttributeCache(fx.source(), String(W(fx.folder).c_str())), E_UNEXPECTED);
    EXPECT_NE(fx.writer.GetAttributeCache(), nullptr);  // kept
  }
  {
    CacheFixture fx("cache_bigcount");
    fx.table->AddRow(1, {I4(1), Null(), Text(u"x"), I4(1), R8(1)});
    // One more than 32 unsigned bits can hold. The call still succeeds; the trouble shows only in
    // the error counter and in the absent field descriptions.
    fx.table->reportedCount = 0x100000000ll;
    // The counters outlive a single call, so they are cleared here to make the count of 1 belong
    // to this one.
    nimbrel::plinthos::ResetConversionErrors();
    EXPECT_EQ(fx.writer.OpenAttributeCache(fx.source(), String(W(fx.folder).c_str())), S_OK);
    EXPECT_EQ(nimbrel::plinthos::ConversionErrors().countErrors, 1u);
    EXPECT_EQ(fx.writer.GetAttributeCache()->GetFieldCount(), 0);  // no descriptions
  }
  {
    CacheFixture fx("cache_failcount");
    fx.table->AddRow(1, {I4(1), Null(), Text(u"x"), I4(1), R8(1)});
    fx.table->failCount = true;
    // The count call fails and leaves an oversized number behind. The expected row count is the
    // largest signed 32-bit value, not 0xFFFFFFFF, the low half of that number.
    fx.table->reportedCount = 0x1FFFFFFFFll;
    EXPECT_EQ(fx.writer.OpenAttributeCache(fx.source(), String(W(fx.folder).c_str())), S_OK);
    EXPECT_EQ(fx.writer.GetAttributeCache()->GetRowCount(), 0x7FFFFFFFu);
    EXPECT_EQ(fx.writer.GetAttributeCache()->GetFieldCount(), 0);
  }
}

// Keeps the order given, which the attribute test relies on when it asks for 11 before 10.
Ref<IOIDList> Ids(std::initializer_list<LONGLONG> ids) {
  Ref<IOIDList> l;
  PlinCreateInstance(CLSID_OIDList, nullptr, CLSCTX_INPROC_SERVER, IOIDList::kIID, l.put_void());
  for (LONGLONG id : ids) l->Add(id);
  return l;
}

// Runs the same checks with and without an open cache, since both ways must give the same bytes: a
// 32-bit count followed by the values, here 4 + 2 * 4 = 12.
TEST(WriteAttributes, BuffersWithAndWithoutTheCache) {
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached);
    CacheFixture fx("attributes");
    fx.table->AddRow(10, {I4(10), Null(), Text(u"a"), I4(7), R8(1.5)});
    fx.table->AddRow(11, {I4(11), Null(), Text(u"b"), I4(8), R8(2.5)});
    if (cached) fx.writer.OpenAttributeCache(fx.source(), String(W(fx.folder).c_str()));
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    bool oid64 = false;
    BString level(u"level");
    // The reverse of the order in which the rows were added, so a buffer in row order would show 7
    // before 8.
    Ref<IOIDList> ids = Ids({11, 10});
    // An index of -1 leaves the choice of field to the name. With the last argument false nothing
    // is written, and the caller gets a buffer it has to free.
    EXPECT_EQ(fx.writer.WriteAttributes(fx.source(), level, -1, ids.get(), u"3", u"f_3", nullptr, &buffer, &size, &oid64, false), S_OK);
    ASSERT_EQ(size, 12u);
    uint32_t v[3];
    std::memcpy(v, buffer, 12);
    EXPECT_EQ(v[0], 2u);
    // In id-list order (the order of the node's features) with and without
    // the cache, whatever order the source delivers its rows in.
    EXPECT_EQ(v[1], 8u);
    EXPECT_EQ(v[2], 7u);
    std::free(buffer);
    if (!cached) {
      // An id without a row keeps its place with the null value.
      Ref<IOIDList> gap = Ids({11, 99, 10});
      ASSERT_EQ(fx.writer.WriteAttributes(fx.source(), level, -1, gap.get(), u"3", u"f_3", nullptr, &buffer, &size,
                                          &oid64, false), S_OK);
      // Three ids give 4 + 3 * 4 bytes: the id 99 has no row but still counts.
      ASSERT_EQ(size, 16u);
      uint32_t w[4];
      std::memcpy(w, buffer, 16);
      EXPECT_EQ(w[0], 3u);
      EXPECT_EQ(w[1], 8u);
      // The bit pattern of INT32_MIN, the same null value the cache stores.
      EXPECT_EQ(w[2], 0x80000000u);
      EXPECT_EQ(w[3], 7u);
      std::free(buffer);
    }
    // Written: a node entry with the key; by index without a key.
    EXPECT_EQ(fx.writer.WriteAttributes(fx.source(), level, -1, ids.get(), u"3", u"f_3", nullptr, &buffer, &size, &oid64, true), S_OK);
    // When the call writes, the buffer handed back is the writer's own staging buffer, so it must
    // not be freed here.
    EXPECT_EQ(buffer, fx.writer.GetStagingBuffer());
    // With a null name the index picks the field, and with an empty key the index names the folder
    // too: index 4 becomes f_4.
    EXPECT_EQ(fx.writer.WriteAttributes(fx.source(), nullptr, 4, nullptr, u"3", u"", nullptr, &buffer, &size, &oid64, true), S_OK);
    EXPECT_EQ(fx.package->entries.count("\\nodes\\3\\attributes\\f_3\\0.bin.gz"), 1u);
    EXPECT_EQ(fx.package->entries.count("\\nodes\\3\\attributes\\f_4\\0.bin.gz"), 1u);
    EXPECT_EQ(fx.params.resourceFlags, 0x0019);
    EXPECT_EQ(fx.params.nodePathFlag, 1);
    // Geometry has no buffer; an unknown field is not there.
    BString shape(u"Shape"), none(u"depth");
    // S_FALSE means there is nothing to deliver for this field. Giving neither a name nor an index
    // is a caller's error and fails instead.
    EXPECT_EQ(fx.writer.WriteAttributes(fx.source(), shape, -1, nullptr, u"3", u"", nullptr, &buffer, &size, &oid64, false), S_FALSE);
    EXPECT_EQ(fx.writer.WriteAttributes(fx.source(), none, -1, nullptr, u"3", u"", nullptr, &buffer, &size, &oid64, false), S_FALSE);
    EXPECT_EQ(fx.writer.WriteAttributes(fx.source(), nullptr, -1, nullptr, u"3", u"", nullptr, &buffer, &size, &oid64, false), E_INVALIDARG);
    // By alias.
    BString alias(u"lake NAME");
    EXPECT_EQ(fx.writer.WriteAttributes(fx.source(), alias, -1, nullptr, u"3", u"", nullptr, &buffer, &size, &oid64, false), S_OK);
    std::free(buffer);
  }
}

TEST(WriteAttributes, SixtyFourBitIdsAreFlagged) {
  CacheFixture fx("oid64");
  // The table's ids are 4 bytes wide by default. Widening the column goes with a row id of 33
  // bits, whose low half alone would read as 1.
  fx.table->fields[0].width = 8;
  fx.table->AddRow(0x100000001ll, {I4(1), Null(), Text(u"a"), I4(7), R8(1.5)});
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  bool oid64 = false;
  EXPECT_EQ(fx.writer.WriteAttributes(fx.source(), nullptr, 0, nullptr, u"1", u"", nullptr, &buffer, &size, &oid64, false), S_OK);
  EXPECT_TRUE(oid64);
  std::free(buffer);
}

// Every refused key must fail both calls before anything is stored, whether the writer has a
// package or only its folder. The list mixes parent steps, an absolute path, bare dots, a control
// character and a drive prefix. It also has a\b, which would stay below the folder but is refused
// for its separator.
TEST(Keys, KeysThatLeaveTheWorkFolderWriteNothing) {
  for (bool withPackage : {true, false}) {
    SCOPED_TRACE(withPackage);
    auto root = ScratchFolder("keys");
    auto out = root / "out";
    Ref<FakeTable> table = Table();
    table->AddRow(1, {I4(1), Null(), Text(u"a"), I4(7), R8(1.5)});
    Ref<FakeLayer> layer(new FakeLayer(table.get()), false);
    i3s::i3s2Spk writer;
    auto package = std::make_shared<RecordingPackage>();
    writer.Init(W(out / "layer.slpk").c_str(), withPackage ? package : nullptr, false);
    MLT::MLT_DataReadWriterParams params;
    writer.SetParams(&params);
    writer.OpenAttributeCache(static_cast<IFeatureClass*>(table.get()), String(W(out).c_str()));
    // Taken after the cache is opened, so files made by the opening are not mistaken for output of
    // the refused writes.
    const auto before = FilesBelow(root);
    for (const char16_t* key : {u"..\\..\\x", u"../x", u"/etc", u"..", u".", u"a\x01", u"C:x", u"a\\b"}) {
      uint8_t* buffer = nullptr;
      uint32_t size = 0;
      bool oid64 = false;
      BString level(u"level");
      EXPECT_EQ(writer.WriteAttributes(static_cast<IFeatureClass*>(table.get()), level, -1, nullptr, u"1", key, nullptr,
                                       &buffer, &size, &oid64, true),
                E_INVALIDARG);
      Ref<IJSONObject> json;
      EXPECT_EQ(writer.WriteStatistics(static_cast<IFeatureLayer*>(layer.get()), nullptr, u"level", -1, key, nullptr,
                                       json.put(), true),
                E_INVALIDARG);
    }
    EXPECT_EQ(FilesBelow(root), before);
    // Says something only in the run where the writer holds the package; in the other run the file
    // list above is the evidence.
    EXPECT_TRUE(package->entries.empty());
  }
}

TEST(WriteStatistics, StoredWholeAsUtf8) {
  CacheFixture fx("stats_utf8");
  // The accented word has 3 characters but 5 bytes in UTF-8. A length counted in characters would
  // cut the end off the stored document, which the byte comparison below would show.
  fx.table->AddRow(1, {I4(1), Null(), Text(u"\u00e9t\u00e9"), I4(7), R8(1.5)});
  fx.table->AddRow(2, {I4(2), Null(), Text(u"hiver"), I4(8), R8(2.5)});
  Ref<FakeLayer> layer(new FakeLayer(fx.table.get()), false);
  fx.writer.OpenAttributeCache(fx.source(), String(W(fx.folder).c_str()));
  Ref<IJSONObject> json;
  EXPECT_EQ(fx.writer.WriteStatistics(static_cast<IFeatureLayer*>(layer.get()), nullptr, u"name", -1, u"f_2", nullptr,
                                      json.put(), true),
            S_OK);
  ASSERT_TRUE(json);
  EXPECT_EQ(fx.params.rawPathFlag, 0);
  BString text;
  json->ToString(&text);
  // at() throws when the entry is missing, so a wrong path fails the test here.
  const auto& stored = fx.package->entries.at("\\statistics\\f_2\\0.json.gz");
  const auto plain = Gunzip(stored);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text.ToUtf8());
  EXPECT_NE(text.ToUtf8().find("\xc3\xa9t\xc3\xa9"), std::string::npos);
  // Also a file below the work folder.
  EXPECT_TRUE(std::filesystem::exists(fx.folder / "spkScratch" / "statistics" / "f_2" / "0.json.gz"));
  // Without a key: by the field's index.
  EXPECT_EQ(fx.writer.WriteStatistics(static_cast<IFeatureLayer*>(layer.get()), nullptr, u"level", -1, u"", nullptr,
                                      json.put(), true),
            S_OK);
  EXPECT_EQ(fx.package->entries.count("\\statistics\\f_3\\0.json.gz"), 1u);
  // A null output has its own error code here, different from the one for a null layer on the next
  // call.
  EXPECT_EQ(fx.writer.WriteStatistics(static_cast<IFeatureLayer*>(layer.get()), nullptr, u"level", -1, u"", nullptr,
                                      nullptr, true),
            E_OUTOFMEMORY);
  EXPECT_EQ(fx.writer.WriteStatistics(nullptr, nullptr, u"level", -1, u"", nullptr, json.put(), true), E_INVALIDARG);
  // The id column has no statistics. The json variable was filled by earlier calls, so the check
  // after this one also shows that no old document is left in it.
  EXPECT_EQ(fx.writer.WriteStatistics(static_cast<IFeatureLayer*>(layer.get()), nullptr, u"OID", -1, u"", nullptr,
                                      json.put(), true),
            S_FALSE);
  EXPECT_FALSE(json);
}

// Puts two files beside the staged output and expects exactly those two afterwards, so both a
// leftover and a file deleted by mistake fail the comparison. Both settings of skipScratchFolder
// must end the same way.
TEST(DeleteStore, RemovesOnlyWhatWasStaged) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    auto out = ScratchFolder("delete");
    std::ofstream(out / "layer.slpk") << "package";
    std::ofstream(out / "notes.txt") << "other";
    i3s::i3s2Spk writer;
    writer.skipScratchFolder = skip;
    // No package is given, so what the two writes below produce has no recorded entries to go to
    // and DeleteStore has to clear it from the folder.
    writer.Init(W(out / "layer.slpk").c_str(), nullptr, false);
    MLT::MLT_DataReadWriterParams params;
    writer.SetParams(&params);
    params.resourceFlags = 0x000C;
    const std::string doc = "{}";
    uint64_t written = 0;
    EXPECT_EQ(writer.WriteNodeResource(u"1", reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), nullptr, &written, false), S_OK);
    BString page(u"{}");
    EXPECT_TRUE(writer.WriteNodePage("nodepages\\0.json.gz", page));
    EXPECT_TRUE(writer.DeleteStore());
    EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"layer.slpk", "notes.txt"}));
  }
}

}  // namespace
}  // namespace writertest
