/*
 * Checks the point scene layer build piece by piece: storing documents, copying scratch files,
 * completing the layer document, converting field values, reporting progress, reading features and
 * refusing bad input. Recording writers replace the real store and package, so tests can look at
 * what arrived by path. The current scene layer writer and cache writer are process-wide, which is
 * why the fixture clears them after each test. Feature tests make their data with ogr2ogr or GDAL
 * in a folder per test, open it as a layer and pass that to the feature source or the cache
 * generator. Object model classes have to be registered before instances are created.
 */
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <tuple>

#include "i3s/CacheWriter.h"
#include "i3s/CouchWriter.h"
#include "i3s/SceneLayerWriter.h"
#include "jobs/CacheGenerator.h"
#include "jobs/PointFeatureSource.h"
#include "jobs/PointSceneLayer.h"
#include "jobs/SceneJobState.h"
#include "platform/fresk3d/geo/GeoEngine.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GPMessages.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/windows/Utf.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Polygon source from which ogr2ogr makes the small test layers. Tests that need it are skipped
// when it is not installed.
constexpr const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

// A store writer that keeps what it is given instead of sending it.
class RecordingStore : public i3s::CacheWriter {
 public:
  // The base class gets no connection at all. Both write methods are overridden here, so these
  // writes end in the maps below.
  RecordingStore() : CacheWriter(nullptr, nullptr, nullptr, false) {}
  HRESULT WriteJsonResource(OLECHAR* path, const void* data, uint32_t size, uint64_t* written, bool) override {
    const std::string p = nimbrel::win::Utf16ToUtf8(path);
    // A size of 0 means that data is zero-terminated UTF-16 text; any other size counts UTF-8
    // bytes. Both forms are kept as UTF-8, so tests compare them alike.
    std::string body = size != 0 ? std::string(static_cast<const char*>(data), size)
                                 : nimbrel::win::Utf16ToUtf8(static_cast<const char16_t*>(data));
    // Leaves before anything is recorded and before written is set, so a failed write has no
    // visible effect that a caller could count.
    if (fail) return E_FAIL;
    documents[p] = body;
    if (written) *written = body.size();
    return S_OK;
  }
  HRESULT WriteResource(OLECHAR* path, const void* data, int32_t size, uint64_t* written) override {
    if (fail) return E_FAIL;
    resources[nimbrel::win::Utf16ToUtf8(path)] = std::string(static_cast<const char*>(data), static_cast<size_t>(size));
    if (written) *written = static_cast<uint64_t>(size);
    return S_OK;
  }
  // Keyed by the path exactly as received, with neither separators nor case changed. A lookup
  // therefore also checks that the caller passed the path through as it was.
  std::map<std::string, std::string> documents, resources;
  bool fail = false;
};

// Gives each test an empty folder of its own and takes down the process-wide writers afterwards.
class PointCookTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }
  void SetUp() override {
    // Process id and test name together keep parallel runs, and tests within one run, out of each
    // other's files.
    folder_ = std::filesystem::temp_directory_path() /
              ("point_cook_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // A test may leave this pointing at a writer on its own stack, which is gone by now, for
    // instance after a fatal assertion. It has to be cleared before the next test starts.
    nimbrel::jobs::CurrentSceneLayerWriter() = nullptr;
    nimbrel::jobs::SetCurrentCacheWriter(nullptr);
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
};

// The counters are indexed by the i3s::kInput and i3s::kStored constants, kByteCounterCount in
// all.
double* Counters(i3s::i3s2cache* writer) {
  double* c = nullptr;
  writer->GetByteCounters(&c);
  return c;
}

// Sends each document through the store callback and checks three things: whether it reached the
// store, the result code, and which byte counters grew. A layer document is held back with S_OK,
// so success alone does not mean that something was written.
TEST_F(PointCookTest, StoreDocumentsByPath) {
  struct Case {
    const char* what;
    const char* path;
    std::string text;
    bool written;
    HRESULT hr;
    int counter;  // byte counter that grows (-1: none)
  };
  const Case cases[] = {
      {"layer document path, '\\'", "layers\\0\\default.json", "{}", false, S_OK, -1},
      {"layer document path, '/' and case", "Layers/0/Default.json", "{}", false, S_OK, -1},
      {"default.json alone", "DEFAULT.JSON", "{}", false, S_OK, -1},
      {"feature data document", "nodes/3/features/default.json", R"({"featureData":[{"id":1}]})", true, S_OK,
       i3s::kInputNodeIndex},
      {"default.json that is not JSON", "nodes/3/features/default.json", "{oops", false, E_INVALIDARG, -1},
      {"default.json without feature data", "nodes/3/default.json", R"({"featureData":[]})", true, S_OK,
       i3s::kInputNodeIndex},
      {"feature document with '\\'", "nodes\\3\\features\\0.json", "{}", true, S_OK, i3s::kInputFeatures},
      {"feature document with '/' counts as JSON", "nodes/3/features/0.json", "{}", true, S_OK, i3s::kInputNodeIndex},
      {"node page", "nodepages/0.json", R"({"nodes":[]})", true, S_OK, i3s::kInputNodeIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store and a new writer for each case, so neither a document nor a counter of an
    // earlier case can satisfy the checks.
    auto* store = new RecordingStore();
    nimbrel::jobs::SetCurrentCacheWriter(store);
    i3s::i3s2Couch couch(false);
    nimbrel::jobs::CurrentSceneLayerWriter() = &couch;
    EXPECT_EQ(nimbrel::jobs::StoreWriterPutFile(c.path, c.text.data(), static_cast<int>(c.text.size())), c.hr);
    EXPECT_EQ(store->documents.count(c.path), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(store->documents[c.path], c.text);
    }
    for (int k = 0; k < i3s::kByteCounterCount; ++k) {
      // Each written document raises two counters, the input one named in the case and the stored
      // one that belongs to it. With -1 no counter may move, which also covers documents held back
      // or rejected.
      const bool grows = k == c.counter || (c.counter == i3s::kInputNodeIndex && k == i3s::kStoredNodeIndex) ||
                         (c.counter == i3s::kInputFeatures && k == i3s::kStoredFeatures);
      EXPECT_EQ(Counters(&couch)[k] > 0, grows) << "counter " << k;
    }
    // couch ends with this round of the loop, so the global pointer is cleared first.
    nimbrel::jobs::CurrentSceneLayerWriter() = nullptr;
  }
  // A failed write changes no counter and fails the callback.
  auto* store = new RecordingStore();
  store->fail = true;
  nimbrel::jobs::SetCurrentCacheWriter(store);
  i3s::i3s2Couch couch(false);
  nimbrel::jobs::CurrentSceneLayerWriter() = &couch;
  // The callbacks report 1 for success and 0 for failure, the reverse of the HRESULT convention
  // where S_OK is 0.
  EXPECT_EQ(nimbrel::jobs::StoreWriterJsonCallback(nullptr, "nodepages/0.json", "{}", 2), 0);
  EXPECT_EQ(nimbrel::jobs::StoreWriterBinaryCallback(nullptr, "nodes/0/attributes/f_1/0.bin", "ab", 2), 0);
  for (int k = 0; k < i3s::kByteCounterCount; ++k) EXPECT_EQ(Counters(&couch)[k], 0.0);
  // Attribute buffers count as attribute bytes; geometry does not.
  store->fail = false;
  EXPECT_EQ(nimbrel::jobs::StoreWriterBinaryCallback(nullptr, "nodes\\0\\geometries\\0.bin", "abc", 3), 1);
  EXPECT_EQ(Counters(&couch)[i3s::kInputNodePath], 0.0);
  EXPECT_EQ(nimbrel::jobs::StoreWriterBinaryCallback(nullptr, "nodes/0/attributes/f_1/0.bin", "ab", 2), 1);
  // The two bytes of "ab" are counted once as input and once as stored. The three bytes of
  // geometry written before are in neither, although the store did receive them.
  EXPECT_EQ(Counters(&couch)[i3s::kInputNodePath], 2.0);
  EXPECT_EQ(Counters(&couch)[i3s::kStoredNodePath], 2.0);
  EXPECT_EQ(store->resources.size(), 2u);
}

// Package writer that keeps entries in memory under their archive names. With refuse set it turns
// every entry down and records nothing.
class ListingWriter : public i3slib::utl::Slpk_writer {
 public:
  ListingWriter() : Slpk_writer(std::string()) {}
  bool append(const std::string& name, const char* bytes, int size, int, int) override {
    if (refuse) return false;
    entries[name] = std::string(bytes, static_cast<size_t>(size));
    return true;
  }
  std::map<std::string, std::string> entries;
  bool refuse = false;
};

// Covers the four outcomes of the copy: no folder, a normal copy, a writer that refuses, and a
// file that cannot be packed.
TEST_F(PointCookTest, ScratchResourcesCopy) {
  const String root(nimbrel::win::Utf8ToUtf16(folder_.string()));
  ListingWriter writer;
  // No "resources" folder: nothing copied, success.
  EXPECT_TRUE(nimbrel::jobs::CopyScratchFolderToStore(root, String(u"resources"), &writer));
  EXPECT_TRUE(writer.entries.empty());
  // One file lies in a subfolder and one directly in the folder, so the copy has to descend and
  // still take the upper level.
  std::filesystem::create_directories(folder_ / "resources" / "styles");
  std::ofstream(folder_ / "resources" / "styles" / "root.json") << "{\"a\":1}";
  std::ofstream(folder_ / "resources" / "info.txt") << "x";
  EXPECT_TRUE(nimbrel::jobs::CopyScratchFolderToStore(root, String(u"resources"), &writer));
  EXPECT_EQ(writer.entries.size(), 2u);
  // Entry names begin with the copied folder's own name and use '/' throughout, relative to the
  // root passed in.
  EXPECT_EQ(writer.entries["resources/styles/root.json"], "{\"a\":1}");
  // A refused append fails the copy (the package would lack the entry).
  ListingWriter refusing;
  refusing.refuse = true;
  EXPECT_FALSE(nimbrel::jobs::CopyScratchFolderToStore(root, String(u"resources"), &refusing));
  // A zero-byte file fails it too.
  std::ofstream(folder_ / "resources" / "styles" / "empty.json");
  // Uses the writer that accepts everything, so the failure can only come from the empty file.
  EXPECT_FALSE(nimbrel::jobs::CopyScratchFolderToStore(root, String(u"resources"), &writer));
}

// The scale is the layer's linear unit divided by the target's, both in metres. From metres to US
// survey feet that is 1 / 0.3048006 = 3.2808, so a height of 10 becomes about 32.8. A reference in
// degrees has no linear unit and leaves the scale at 1.
TEST_F(PointCookTest, VerticalScale) {
  struct Case {
    const char* what;
    LONG layer, target;
    double scale;
  };
  const Case cases[] = {
      {"same code", 3857, 3857, 1.0},
      {"metres to US survey feet", 3857, 2263, 1.0 / 0.30480060960121924},
      {"US survey feet to metres", 2263, 3857, 0.30480060960121924},
      {"degrees (no linear unit) to metres", 4326, 3857, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The generator starts with one reference, which the Release at the end of the loop gives
    // back. It goes through the non-delegating unknown, the object's own count.
    auto* g = new CacheGenerator();
    Ref<ISpatialReference> a, b;
    ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(c.layer, a.put()), S_OK);
    ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(c.target, b.put()), S_OK);
    g->SetLayerSpatialReference(a.get(), nullptr);
    g->SetTargetSpatialReference(b.get(), nullptr);
    EXPECT_NEAR(g->ComputeVerticalScale(), c.scale, 1e-9);
    // Without a target reference the scale stays 1.
    g->SetTargetSpatialReference(nullptr, nullptr);
    // Compared exactly, unlike the computed scales above: without a target nothing is divided and
    // the plain 1.0 is returned.
    EXPECT_EQ(g->ComputeVerticalScale(), 1.0);
    g->GetNonDelegatingUnknown()->Release();
  }
}

TEST(PointSceneDocument, MembersFromTheLayerDescription) {
  struct Case {
    const char* what;
    std::string document, description, expected;
  };
  const Case cases[] = {
      {"bookkeeping dropped, id and popup follow the description",
       R"({"_id":"nodes_3dscenelayerjson","_rev":"1-a","id":5,"layerType":"Point"})",
       R"({"id":7,"popupInfo":{"title":"t"},"disablePopup":true})",
       // a replaced member is removed first, so it comes after the kept ones
       R"({"layerType":"Point","id":7,"popupInfo":{"title":"t"},"disablePopup":true,"description":"","copyrightText":""})"},
      {"members the document has are kept",
       R"({"spatialReference":{"wkid":3857},"ZFactor":2,"description":"d","copyrightText":"c","associatedLayerID":3})",
       R"({"spatialReference":{"wkid":4326},"ZFactor":5,"description":"x","copyrightText":"y","associatedLayerID":9})",
       R"({"spatialReference":{"wkid":3857},"ZFactor":2,"description":"d","copyrightText":"c","associatedLayerID":3})"},
      {"missing members come from the description",
       "{}", R"({"spatialReference":{"wkid":4326},"ZFactor":5,"copyrightText":"y","associatedLayerID":0})",
       R"({"spatialReference":{"wkid":4326},"ZFactor":5,"description":"","copyrightText":"y","associatedLayerID":0})"},
      {"associatedLayerID -1 is not copied", "{}", R"({"associatedLayerID":-1})",
       R"({"description":"","copyrightText":""})"},
      {"disablePopup without popupInfo is not copied", "{}", R"({"disablePopup":true})",
       R"({"description":"","copyrightText":""})"},
      {"a member named twice goes in every copy", R"({"_id":"a","id":1,"_rev":"1","_id":"b","id":2,"_rev":"2"})",
       R"({"id":7})", R"({"id":7,"description":"","copyrightText":""})"},
      {"members of the wrong type are left out", R"({"id":1})",
       R"({"id":"lakes","popupInfo":[1],"ZFactor":"2","description":5,"spatialReference":"4326"})",
       R"({"id":1,"description":"","copyrightText":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Works on a copy because the function changes the document in place.
    std::string doc = c.document;
    ASSERT_EQ(nimbrel::jobs::CompleteSceneLayerDocument(&doc, c.description), S_OK);
    EXPECT_EQ(doc, c.expected);
  }
  // "[1]" and "null" are valid JSON but no objects, and they are refused just like text that does
  // not parse. That holds for either argument.
  for (const char* bad : {"", "{", "[1]", "null"}) {
    std::string doc = "{}";
    EXPECT_EQ(nimbrel::jobs::CompleteSceneLayerDocument(&doc, bad), E_INVALIDARG) << bad;
    std::string badDoc = bad;
    EXPECT_EQ(nimbrel::jobs::CompleteSceneLayerDocument(&badDoc, "{}"), E_INVALIDARG) << bad;
    // A document that is refused keeps its text; the caller never sees it half changed.
    EXPECT_EQ(badDoc, bad);
  }
}

TEST(PointFeatureValues, TypesAndValues) {
  struct TypeCase {
    LONG type;
    bool oid64;
    int library;
  };
  // Each entry is the field type, whether object ids are 64-bit, and the expected library type.
  // Only type 6 depends on the flag: it gives 6 without it and 11, the same as type 3, with it.
  // Types without a counterpart give -1.
  const TypeCase types[] = {{0, false, 2}, {1, false, 4}, {2, false, 10}, {3, false, 11}, {4, false, 12},
                            {5, false, 13}, {6, false, 6}, {6, true, 11}, {7, false, -1}, {99, false, -1}};
  for (const TypeCase& t : types) EXPECT_EQ(i3slib::LibraryFieldType(t.type, t.oid64), t.library) << t.type;

  using T = i3slib::utl::Variant::Type;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I8;
  // 2^53 + 1 = 9007199254740993 has no exact double. A VT_I8 value becomes a double, so the last
  // digit is lost and 2^53 comes out.
  v.llVal = (1LL << 53) + 1;
  i3slib::utl::Variant out = i3slib::ToLibraryVariant(v, BString());
  EXPECT_EQ(out.get_type(), T::Double);
  EXPECT_EQ(out.get_double(), 9007199254740992.0);  // the nearest double
  struct Case {
    VARTYPE vt;
    T tag;
  };
  // Unsigned 64-bit values keep their type, unlike the signed ones above. VT_BOOL has no
  // counterpart here and becomes Empty, the same as VT_NULL.
  const Case cases[] = {{VT_I1, T::Int8}, {VT_UI1, T::Uint8}, {VT_I2, T::Int16}, {VT_UI2, T::Uint16},
                        {VT_I4, T::Int32}, {VT_UI4, T::Uint32}, {VT_UI8, T::Uint64}, {VT_R4, T::Float},
                        {VT_R8, T::Double}, {VT_EMPTY, T::Empty}, {VT_NULL, T::Empty}, {VT_BOOL, T::Empty}};
  for (const Case& c : cases) {
    VARIANT x;
    VariantInit(&x);
    x.vt = c.vt;
    // Zeroes all eight bytes of the value, so whichever narrower member the conversion reads is
    // defined.
    x.llVal = 0;
    EXPECT_EQ(i3slib::ToLibraryVariant(x, BString()).get_type(), c.tag) << c.vt;
  }
  // Text, with an unpaired surrogate made UTF-8 anyway.
  VARIANT s;
  VariantInit(&s);
  s.vt = VT_BSTR;
  // 0xD800 is the first half of a surrogate pair, and the 'k' after it is no second half. The
  // array carries its own terminating 0.
  const char16_t text[] = {u'L', 0xD800, u'k', 0};
  s.bstrVal = SysAllocString(text);
  out = i3slib::ToLibraryVariant(s, BString());
  EXPECT_EQ(out.get_type(), T::String);
  // Only the first character is compared, so the test does not depend on what the unpaired half is
  // turned into.
  EXPECT_EQ(out.get_string().front(), 'L');
  VariantClear(&s);
  // VariantClear freed the string and set the type to VT_EMPTY, so the type is set again. A null
  // BSTR counts as an empty string by COM convention, and the result has to be a String, not
  // Empty.
  s.vt = VT_BSTR;
  s.bstrVal = nullptr;
  EXPECT_EQ(i3slib::ToLibraryVariant(s, BString()).get_string(), "");
}

// A clause is refused when it has a semicolon outside quotes, an open quote, or parentheses that
// do not balance. The ';' in 'a;b' is part of a value and does not count.
TEST(PointFeatureValues, WhereClauses) {
  struct Case {
    const char* where;
    bool usable;
  };
  const Case cases[] = {{"level = 2", true},
                        {"name = 'a;b'", true},
                        {"(area > 5) AND (id < 3)", true},
                        {"level = 2; DROP TABLE lakes", false},
                        {"level = 2 --", true},
                        {"name = 'open", false},
                        {"(level = 2", false},
                        {"level = 2)", false}};
  for (const Case& c : cases) EXPECT_EQ(i3slib::IsUsableWhereClause(c.where), c.usable) << c.where;
}

// Step progressor and messages the tracker reports to.
struct TrackerFixture {
  Ref<IGPMessages> messages;
  Ref<ICancelTracker> cancel;
  Ref<IStepProgressor> progressor;
  // The message class is registered before an instance is created. The progressor is attached to
  // the cancel tracker because Tracker_gp is given only messages and cancel tracker, and has to
  // find the progressor through the latter.
  TrackerFixture() {
    nimbrel::om::RegisterGPMessagesClass();
    PlinCreateInstance(CLSID_GPMessages, nullptr, CLSCTX_INPROC_SERVER, IGPMessages::kIID, messages.put_void());
    nimbrel::om::CreateCancelTracker(cancel.put());
    nimbrel::om::CreateStepProgressor(progressor.put());
    cancel->putref_Progressor(progressor.get());
  }
  // Returns each message as its type, a colon and its text, so one comparison covers severity,
  // wording and order.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    LONG n = 0;
    messages->get_Count(&n);
    for (LONG i = 0; i < n; ++i) {
      LONG type = 0, code = 0;
      BString text;
      messages->GetMessage(i, &type, &code, &text);
      out.push_back(std::to_string(type) + ":" + text.ToUtf8());
    }
    return out;
  }
};

// Progress is reported in percent of the total, so the total has to be set first. A value of 0 and
// a repeated value add no message.
TEST(PointTracker, ProgressMessagesAndCancel) {
  TrackerFixture f;
  i3slib::Tracker_gp tracker(f.messages.get(), f.cancel.get());
  tracker.set_total(50);
  tracker.progress(0);
  EXPECT_TRUE(f.Texts().empty());
  // 20 of 50 gives 40 percent.
  tracker.progress(20);
  tracker.progress(20);  // no news: nothing
  tracker.progress(50);
  tracker.progress(50);
  EXPECT_EQ(f.Texts(), (std::vector<std::string>{"0:INFO:::Completed 40 percent.", "0:INFO:::Completed 100 percent."}));
  LONG position = 0;
  f.progressor->get_Position(&position);
  // The progressor is moved in percent as well: 100 at the end, not the 50 steps of the total.
  EXPECT_EQ(position, 100);

  const std::string args[] = {"12"};
  // The argument fills the place in the message text, and the level decides both the prefix and
  // the message type: 0 for Info, 1 for Warning, 2 for Error.
  tracker.log(i3slib::utl::Log_level::Info, i3slib::utl::k_msg_done, 1, args);
  tracker.log(i3slib::utl::Log_level::Warning, i3slib::utl::k_msg_cancelled, 0, nullptr);
  tracker.log(i3slib::utl::Log_level::Error, i3slib::utl::k_msg_write_failed, 1, args);
  // A level outside the three above adds nothing. That leaves two progress messages and three
  // logged ones, the 5 expected below.
  tracker.log(static_cast<i3slib::utl::Log_level>(4), i3slib::utl::k_msg_done, 1, args);
  const auto texts = f.Texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[2], "0:Info: The point scene layer has 12 nodes.");
  EXPECT_EQ(texts[3], "1:Warning: The build was cancelled.");
  EXPECT_EQ(texts[4], "2:Error: Writing 12 failed.");

  EXPECT_FALSE(tracker.is_cancelled());
  EXPECT_EQ(tracker.get_status(), 0);
  f.cancel->Cancel();
  EXPECT_TRUE(tracker.is_cancelled());
  // The status follows the cancel tracker: 0 while the build may go on and 3 once it is cancelled.
  EXPECT_EQ(tracker.get_status(), 3);

  // Without messages and progressor nothing is reported and nothing fails.
  i3slib::Tracker_gp bare(nullptr, nullptr);
  bare.set_total(10);
  bare.progress(10);
  bare.log(i3slib::utl::Log_level::Error, 1, 0, nullptr);
  EXPECT_FALSE(bare.is_cancelled());
}

// True only if the command ran and ended with exit code 0; a program that is not installed gives
// false.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Reads a point layer through the feature source in its three ways, attribute definitions,
// iteration and reads by object id. After that it checks how expression and selection decide which
// features are built.
TEST_F(PointCookTest, FeatureSourceOverLakePoints) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  const std::string points = (folder_ / "points.gpkg").string();
  const std::string polygons = (folder_ / "polygons.gpkg").string();
  // ST_PointOnSurface turns each lake polygon into one point, and LIMIT fixes the count at 200.
  // The geometry column gets the name geom, which is then asked for as if it were an attribute.
  ASSERT_TRUE(Shell("ogr2ogr -q -f GPKG -nlt POINT -dialect SQLite -sql 'SELECT ST_PointOnSurface(geometry) AS geom, "
                  "id, level, area FROM GSHHS_l_L2 LIMIT 200' -a_srs EPSG:4326 " + points + " " + kLakes) &&
              Shell("ogr2ogr -q -f GPKG -limit 5 " + polygons + " " + kLakes))
      << "gdal-bin";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(points.c_str(), layer.put()), S_OK);
  Ref<IFeatureLayer> fl = QueryAs<IFeatureLayer>(layer.get());
  ASSERT_TRUE(fl);
  const std::vector<BString> names = {BString(u"id"), BString(u"area"), BString(u"geom"), BString(u"absent")};
  {
    i3slib::Point_feature_source_impl source(fl.get(), {4326, 4326, -1, -1, ""}, u"{}", names, BString());
    std::vector<i3slib::psl::Attribute_definition> defs;
    source.get_attribute_definitions(&defs);
    ASSERT_EQ(defs.size(), 2u);  // the geometry and absent names are not attributes
    // Definitions follow the order of the names passed in, with the unusable ones left out.
    EXPECT_EQ(defs[0].name, "id");
    EXPECT_EQ(defs[1].name, "area");
    EXPECT_EQ(defs[1].type, 11);
    EXPECT_EQ(source.get_feature_count(), 200);
    const i3slib::psl::Extent_3d e = source.get_extent();
    // The extent depends on the installed data, so only its orientation is checked. The z range is
    // fixed, because the points have no height.
    EXPECT_LE(e.xmin, e.xmax);
    EXPECT_LE(e.ymin, e.ymax);
    EXPECT_EQ(e.zmin, 0.0);  // no z: 0 to 1
    EXPECT_EQ(e.zmax, 1.0);
    std::unique_ptr<i3slib::psl::Point_iter> it(source.create_iterator({"id", "area"}));
    int n = 0;
    // next() has to be called before the first point is read, as it moves onto a feature and
    // returns false after the last one.
    while (it->next()) {
      EXPECT_GE(it->get_oid(), 0);
      EXPECT_TRUE(std::isfinite(it->get_point().x));
      // Values are addressed by the index in the definition and not by a number the test makes up.
      EXPECT_EQ(it->get_attribute(defs[1].index).get_type(), i3slib::utl::Variant::Type::Double);
      ++n;
    }
    EXPECT_EQ(n, 200);
    // Once next() has returned false there is no current feature, and reading an attribute gives
    // an Empty value.
    EXPECT_EQ(it->get_attribute(defs[0].index).get_type(), i3slib::utl::Variant::Type::Empty);
    // Reads by object id, in the order asked.
    std::vector<int64_t> ids = {5, 3, 9};
    std::vector<i3slib::psl::Point_xyz> pts;
    std::vector<std::vector<i3slib::utl::Variant>> rows;
    // The empty list of attribute names selects every attribute of the source, hence two values in
    // a row.
    source.read_attribute_values(&ids, &pts, &rows, {});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(pts.size(), 3u);
    EXPECT_EQ(rows[0].size(), 2u);
  }
  // The expression filters; a selection wins over it.
  auto count = [&](const std::u16string& json) {
    // A new source for every count, so that each one sees the selection as it is at that moment.
    i3slib::Point_feature_source_impl source(fl.get(), {}, json, names, BString());
    std::unique_ptr<i3slib::psl::Point_iter> it(source.create_iterator({"id"}));
    int n = 0;
    while (it->next()) ++n;
    return n;
  };
  EXPECT_EQ(count(uR"({"definitionExpression":"fid <= 10"})"), 10);
  // A clause that IsUsableWhereClause refuses yields no features. Ignoring it would have given all
  // 200.
  EXPECT_EQ(count(uR"({"definitionExpression":"fid <= 10; DELETE FROM points"})"), 0);
  Ref<ISelectionSet> selection;
  // This is the layer's own selection set and no copy, so adding ids here changes what the next
  // source builds.
  QueryAs<ILayerSelection>(layer.get())->get_SelectionSet(selection.put());
  selection->Add(1);
  selection->Add(2);
  selection->Add(3);
  // All three selected features would pass the expression too; getting 3 and not 10 shows that the
  // selection was applied.
  EXPECT_EQ(count(uR"({"definitionExpression":"fid <= 10"})"), 3);
  // A layer that draws only its selection builds from it as well; the
  // layer's flag is the one of its selection set.
  Ref<ISelectionOnly> only = QueryAs<ISelectionOnly>(layer.get());
  ASSERT_TRUE(only);
  ASSERT_EQ(only->put_SelectionOnly(VARIANT_TRUE), S_OK);
  VARIANT_BOOL onSet = VARIANT_FALSE;
  QueryAs<ISelectionOnly>(selection.get())->get_SelectionOnly(&onSet);
  EXPECT_EQ(onSet, VARIANT_TRUE);
  EXPECT_EQ(count(uR"({"definitionExpression":"fid <= 10"})"), 3);
  EXPECT_EQ(count(u"{}"), 3);
  // An emptied selection gives the expression back.
  selection->Clear();
  EXPECT_EQ(count(uR"({"definitionExpression":"fid <= 10"})"), 10);

  // A polygon layer has no point attributes.
  Ref<ILayer> polygonLayer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(polygons.c_str(), polygonLayer.put()), S_OK);
  i3slib::Point_feature_source_impl other(QueryAs<IFeatureLayer>(polygonLayer.get()).get(), {}, u"{}",
                                          {BString(u"id")}, BString());
  std::vector<i3slib::psl::Attribute_definition> none;
  other.get_attribute_definitions(&none);
  EXPECT_TRUE(none.empty());
}

// A GeoPackage whose fields are bound to field domains, as GDAL stores them.
std::string MakeDomainPoints(const std::filesystem::path& folder) {
  // GDAL knows no formats until they are registered, so the driver lookup below would return null
  // without this call.
  GDALAllRegister();
  const std::string path = (folder / "domains.gpkg").string();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
  if (driver == nullptr) return {};
  // Width, height and band count are 0 because the file holds vector layers only.
  GDALDataset* ds = driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  if (ds == nullptr) return {};
  std::string why;
  // Adds one coded domain from pairs of code and name. A null name is passed on as null and gives
  // a code without a name.
  auto coded = [&](const char* name, const char* description, OGRFieldType type,
                   std::vector<std::pair<const char*, const char*>> values) {
    std::vector<OGRCodedValue> list;
    // The domain owns the strings of its list.
    for (auto& [code, value] : values)
      list.push_back({CPLStrdup(code), value != nullptr ? CPLStrdup(value) : nullptr});
    ds->AddFieldDomain(std::make_unique<OGRCodedFieldDomain>(name, description, type, OFSTNone, std::move(list)),
                       why);
  };
  // "abc" is no integer although the domain is of integer type. It is there to make the reader
  // fall back to text for that one code.
  coded("kinds", "kind of water", OFTInteger, {{"1", "Lake"}, {"2", "Pond"}, {"abc", "Odd"}});
  coded("depths", "", OFTReal, {{"0.5", "Shallow"}, {"10", nullptr}});
  coded("labels", "names", OFTString, {{"L", "Lake"}});
  OGRField minimum, maximum;
  // OGRField is a union, so the member that is set must match the OFTInteger given to the domain.
  minimum.Integer = 0;
  maximum.Integer = 9;
  ds->AddFieldDomain(std::make_unique<OGRRangeFieldDomain>("levels", "", OFTInteger, OFSTNone, minimum, true,
                                                           maximum, true),
                     why);
  OGRSpatialReference wgs;
  wgs.importFromEPSG(4326);
  OGRLayer* layer = ds->CreateLayer("points", &wgs, wkbPoint, nullptr);
  if (layer == nullptr) {
    GDALClose(ds);
    return {};
  }
  // A field refers to its domain by name alone, so the third entry must repeat the name used
  // above. An empty name means no domain.
  for (auto [name, type, domain] : {std::tuple{"kind", OFTInteger, "kinds"}, std::tuple{"depth", OFTReal, "depths"},
                                    std::tuple{"label", OFTString, "labels"}, std::tuple{"level", OFTInteger, "levels"},
                                    std::tuple{"plain", OFTInteger, ""}}) {
    OGRFieldDefn field(name, type);
    field.SetDomainName(domain);
    if (layer->CreateField(&field) != OGRERR_NONE) return {};
  }
  // Made after all fields exist, because the feature takes its set of fields from the layer's
  // definition.
  OGRFeature feature(layer->GetLayerDefn());
  OGRPoint point(1, 2);
  feature.SetGeometry(&point);
  feature.SetField("kind", 2);
  // The result is kept first, since GDALClose writes the file out and frees the layer.
  const bool written = layer->CreateFeature(&feature) == OGRERR_NONE;
  GDALClose(ds);
  return written ? path : std::string();
}

// Reads the domains back in two ways: through the attribute definitions of the feature source, and
// through the object model's field and domain interfaces.
TEST_F(PointCookTest, CodedValueDomainsFromTheDataFile) {
  const std::string path = MakeDomainPoints(folder_);
  ASSERT_FALSE(path.empty());
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(path.c_str(), layer.put()), S_OK);
  Ref<IFeatureLayer> fl = QueryAs<IFeatureLayer>(layer.get());
  ASSERT_TRUE(fl);
  const std::vector<BString> names = {BString(u"kind"), BString(u"depth"), BString(u"label"), BString(u"level"),
                                      BString(u"plain")};
  i3slib::Point_feature_source_impl source(fl.get(), {4326, 4326, -1, -1, ""}, u"{}", names, BString());
  std::vector<i3slib::psl::Attribute_definition> defs;
  source.get_attribute_definitions(&defs);
  // A field whose domain is not carried over is still an attribute, so all five are expected.
  ASSERT_EQ(defs.size(), 5u);
  using Type = i3slib::utl::Variant::Type;
  struct Expected {
    const char* field;
    const char* domain;  // null: no domain
    const char* description;
    std::vector<std::pair<std::string, Type>> codes;  // name, code type
  };
  const Expected expected[] = {
      // A code that is no number of the field's type stays text.
      {"kind", "kinds", "kind of water", {{"Lake", Type::Int32}, {"Pond", Type::Int32}, {"Odd", Type::String}}},
      // A value without a name is named by its code.
      {"depth", "depths", "", {{"Shallow", Type::Double}, {"10", Type::Double}}},
      {"label", "labels", "names", {{"Lake", Type::String}}},
      {"level", nullptr, "", {}},  // a range domain is not carried
      {"plain", nullptr, "", {}},
  };
  // Definitions and expectations are matched by position, which relies on the source keeping the
  // order of names.
  for (size_t i = 0; i < defs.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.field);
    EXPECT_EQ(defs[i].name, e.field);
    if (e.domain == nullptr) {
      EXPECT_FALSE(defs[i].domain.has_value());
      continue;
    }
    ASSERT_TRUE(defs[i].domain.has_value());
    EXPECT_EQ(defs[i].domain->name, e.domain);
    EXPECT_EQ(defs[i].domain->description, e.description);
    // The list of values is optional within a domain, so it is checked before it is dereferenced.
    ASSERT_TRUE(defs[i].domain->coded_values.has_value());
    const auto& codes = *defs[i].domain->coded_values;
    ASSERT_EQ(codes.size(), e.codes.size());
    for (size_t k = 0; k < codes.size(); ++k) {
      EXPECT_EQ(codes[k].name, e.codes[k].first);
      EXPECT_EQ(codes[k].code.get_type(), e.codes[k].second);
    }
  }
  // Codes are stored in the file as text and are converted to the field's type: "2" becomes the
  // integer 2 and "0.5" a double, while "abc" stays as it is.
  EXPECT_EQ((*defs[0].domain->coded_values)[1].code.get_int64(), 2);
  EXPECT_EQ((*defs[0].domain->coded_values)[2].code.get_string(), "abc");
  EXPECT_EQ((*defs[1].domain->coded_values)[0].code.get_double(), 0.5);

  // The object model's view: the coded-value interface answers only on a
  // coded domain, and refuses indexes out of range.
  Ref<IFeatureClass> fc;
  fl->get_FeatureClass(fc.put());
  Ref<IFields> fields;
  fc->get_Fields(fields.put());
  LONG index = -1;
  fields->FindField(BString(u"level"), &index);
  Ref<IField> level;
  fields->get_Field(index, level.put());
  Ref<IDomain> range;
  // The object model does return the range domain that the feature source leaves out, so the two
  // views differ for this field.
  ASSERT_EQ(QueryAs<IFieldDomain>(level.get())->get_Domain(range.put()), S_OK);
  ASSERT_TRUE(range);
  LONG type = 0;
  range->get_Type(&type);
  EXPECT_EQ(type, 1);
  EXPECT_FALSE(QueryAs<ICodedValueDomain>(range.get()));
  fields->FindField(BString(u"kind"), &index);
  Ref<IField> kind;
  fields->get_Field(index, kind.put());
  Ref<IDomain> kinds;
  QueryAs<IFieldDomain>(kind.get())->get_Domain(kinds.put());
  Ref<ICodedValueDomain> coded = QueryAs<ICodedValueDomain>(kinds.get());
  ASSERT_TRUE(coded);
  VARIANT v;
  VariantInit(&v);
  // kinds has three values, so 3 is the first index past the end.
  EXPECT_EQ(coded->get_Value(3, &v), E_INVALIDARG);
  EXPECT_EQ(coded->get_Value(-1, &v), E_INVALIDARG);
  // A refused index leaves the caller's value untouched.
  EXPECT_EQ(v.vt, VT_EMPTY);
}

// A reference's text with every AUTHORITY node taken out.
std::string WithoutAuthorities(const char* definition) {
  // Gives a definition that describes a reference fully but no longer names its codes, so that a
  // reader has to work them out.
  OGRSpatialReference sr;
  sr.SetFromUserInput(definition);
  char* text = nullptr;
  // WKT1 is the form that writes AUTHORITY nodes. The option list ends with a null pointer, as
  // GDAL expects.
  const char* options[] = {"FORMAT=WKT1", nullptr};
  sr.exportToWkt(&text, options);
  std::string wkt = text != nullptr ? text : "";
  // exportToWkt allocates the text, so it is freed with CPLFree once the string has its copy.
  CPLFree(text);
  // Cuts from the comma through the first ']' after it, which closes the node because an AUTHORITY
  // node has no brackets inside. With the comma at 100 and the bracket at 124, 124 + 1 - 100 = 25
  // characters go. It repeats until none is left.
  for (size_t at; (at = wkt.find(",AUTHORITY[")) != std::string::npos;) wkt.erase(at, wkt.find(']', at) + 1 - at);
  return wkt;
}

// The engine has to find the codes of a reference even when its text carries none, and has to
// split a compound reference into a horizontal and a vertical code. Without a vertical part that
// code is -1.
TEST(PointGeoEngine, DescriptionsOfReferences) {
  nimbrel::om::RegisterObjectModelClasses();
  const auto engine = Fresk3D::createStandAloneGeoEngine(nullptr);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->create_spatial_reference(nullptr), nullptr);
  struct Case {
    const char* what;
    std::string text;
    int wkid, vcsWkid;
  };
  const Case cases[] = {
      {"a code the reference carries", "EPSG:4326", 4326, -1},
      {"a projected text without codes", WithoutAuthorities("EPSG:2263"), 2263, -1},
      {"a compound text without codes", WithoutAuthorities("EPSG:2263+6360"), 2263, 6360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<ISpatialReference> sr;
    ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromText(nimbrel::win::Utf8ToUtf16(c.text), sr.put()), S_OK);
    LONG carried = -1;
    sr->get_FactoryCode(&carried);
    // rfind with position 0 tests for a prefix. This makes sure that the stripped texts really
    // arrive without a code; otherwise the checks below would only show a code being copied.
    EXPECT_EQ(carried > 0, c.text.rfind("EPSG:", 0) == 0);  // the texts come without a code
    const auto desc = engine->create_spatial_reference(sr.get());
    ASSERT_TRUE(desc);
    EXPECT_EQ(desc->wkid, c.wkid);
    EXPECT_EQ(desc->latestWkid, c.wkid);
    EXPECT_EQ(desc->vcsWkid, c.vcsWkid);
    EXPECT_EQ(desc->latestVcsWkid, c.vcsWkid);
    EXPECT_FALSE(desc->wkt.empty());
  }
}

// Calls the build with one wrong input at a time and checks the result code, the untouched node
// count and the restored vertical option.
TEST_F(PointCookTest, PointSceneLayerRefusals) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  const std::string points = (folder_ / "points.gpkg").string();
  // One point in a text file. ogr2ogr is given no reference for it, so the shapefile made from it
  // has none either.
  std::ofstream(folder_ / "p.csv") << "x,y\n1,2\n";
  const std::string bare = (folder_ / "bare.shp").string();
  ASSERT_TRUE(Shell("ogr2ogr -q -f GPKG -nlt POINT -dialect SQLite -sql 'SELECT ST_PointOnSurface(geometry) AS geom, id "
                    "FROM GSHHS_l_L2 LIMIT 20' -a_srs EPSG:4326 " + points + " " + kLakes) &&
              Shell("ogr2ogr -q -f 'ESRI Shapefile' -oo X_POSSIBLE_NAMES=x -oo Y_POSSIBLE_NAMES=y " + bare + " " +
                    (folder_ / "p.csv").string()));
  auto container = [](const std::string& path) {
    Ref<ILayer> layer;
    // Not an ASSERT, because those return without a value and this lambda has to return a
    // container.
    EXPECT_EQ(nimbrel::om::OpenLayerFromFile(path.c_str(), layer.put()), S_OK);
    Ref<IJobContainer> c;
    nimbrel::om::CreateJobContainer(c.put());
    c->AddLayer(layer.get());
    return c;
  };
  // Makes a property set whose "type" selects the kind of writer for the build.
  auto typed = [](LONG type) {
    Ref<IPropertySet> set;
    PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_ALL, IPropertySet::kIID, set.put_void());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = type;
    set->SetProperty(BString(u"type"), v);
    return set;
  };
  struct Case {
    const char* what;
    bool hasContainer;
    const std::string* path;
    LONG writerType;
    const char16_t* options;
    HRESULT hr;
  };
  const Case cases[] = {
      {"no job container", false, &points, 1, u"{}", E_INVALIDARG},
      {"no spatial reference", true, &bare, 1, u"{}", E_INVALIDARG},
      {"options not JSON", true, &points, 1, u"{oops", E_INVALIDARG},
      {"where clause with a separator", true, &points, 1, uR"({"definitionExpression":"id > 1; DROP TABLE x"})",
       E_INVALIDARG},
      {"writer type above 2", true, &points, 3, u"{}", E_NOTIMPL},
      {"package without the handler's writer", true, &points, 2, u"{}", E_FAIL},
  };
  // The environment's vertical option, one for the process: the build sets
  // it and puts it back on every way out.
  Ref<ISpatialReferenceVerticalOption> option, other;
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_INPROC_SERVER,
                     ISpatialReferenceVerticalOption::kIID, option.put_void());
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_INPROC_SERVER,
                     ISpatialReferenceVerticalOption::kIID, other.put_void());
  ASSERT_TRUE(option && other);
  // Set through one object and read through the other, which shows that the value belongs to the
  // process and not to the instance.
  option->put_VerticalTransformation(VARIANT_TRUE);
  VARIANT_BOOL seen = VARIANT_FALSE;
  other->get_VerticalTransformation(&seen);
  EXPECT_EQ(seen, VARIANT_TRUE);
  // The starting value that every refused build must leave behind.
  option->put_VerticalTransformation(VARIANT_FALSE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* g = new CacheGenerator();
    // The temporary set is released at the end of this statement, so the generator has to hold its
    // own reference from here on.
    g->putref_PropertySet(typed(c.writerType).get());
    Ref<IJobContainer> jobs = c.hasContainer ? container(*c.path) : Ref<IJobContainer>();
    // A value no build would return, so any write to it shows.
    LONG nodes = -7;
    BString options(c.options);
    EXPECT_EQ(g->CreatePointSceneLayer(jobs.get(), 0, nullptr, 0, 0, 0, nullptr, options, nullptr, &nodes), c.hr);
    EXPECT_EQ(nodes, -7);  // written on success only
    // Read after each refusal, as the cases leave the build at different points and each of them
    // has to put the option back.
    option->get_VerticalTransformation(&seen);
    EXPECT_EQ(seen, VARIANT_FALSE);
    g->GetNonDelegatingUnknown()->Release();
  }
}

}  // namespace
