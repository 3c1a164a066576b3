// The map readers of a scene layer job: map documents, packages and the
// fallback object, the default transformations they leave behind.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/CacheGenerator.h"
#include "jobs/MapSpatialReference.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/MapDefinitions.h"
#include "platform/objectmodel/Registration.h"

using nimbrel::om::Ref;

namespace {

// Runs the readers that give a scene layer job its target spatial reference and its default datum
// transformations, taken from a map document, a layer package or a fallback JSON object. The tests
// write small inputs with Write and Zip, call a reader directly or through the generator, and
// compare the factory codes collected by Code and Defaults. The default transformations belong to
// the process, so the fixture clears them before and after a test and the table tests clear them
// again per case. In an expected list, -1 separates geographic from vertical codes, so {-1} means
// no defaults.
class MapDefinitionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }
  void SetUp() override {
    folder_ = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "job_map" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    nimbrel::om::ClearDefaultTransformations();
  }
  void TearDown() override { nimbrel::om::ClearDefaultTransformations(); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (folder_ / name).string();
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // a reader gets the path. Binary mode keeps them unchanged, which the byte-order mark cases
    // need.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A ZIP of the given entries.
  std::string Zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = (folder_ / name).string();
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    for (const auto& [entry, bytes] : entries) {
      // With a last argument of 0 libzip neither copies nor frees the buffer. It reads the bytes
      // when zip_close writes the archive, so the entries must live until then; they belong to the
      // caller and do.
      zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
      EXPECT_GE(zip_file_add(z, entry.c_str(), s, ZIP_FL_OVERWRITE), 0);
    }
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }
  static BString Wide(const std::string& s) { return BString(s.c_str()); }

  static LONG Code(ISpatialReferenceInfo* info) {
    // A null reference yields -1, which lets the tables ask for the absence of a coordinate
    // system.
    LONG code = -1;
    if (info) info->get_FactoryCode(&code);
    return code;
  }
  // The default set's codes: geographic ones, then "v" and the vertical ones.
  static std::vector<LONG> Defaults() {
    std::vector<LONG> codes;
    Ref<ITransformationSet> set;
    nimbrel::om::GetDefaultTransformationSet(set.put());
    auto walk = [&](ITransformationSet* s) {
      LONG n = 0;
      s->get_Count(&n);
      for (LONG i = 0; i < n; ++i) {
        Ref<IDatumTransformation> t;
        // Starts at a value the check below refuses, so an output that was not set cannot pass as
        // direction 0.
        LONG direction = -1;
        s->get_Item(i, t.put(), &direction);
        EXPECT_EQ(direction, 0);
        LONG code = 0;
        t->get_FactoryCode(&code);
        codes.push_back(code);
      }
    };
    walk(set.get());
    Ref<ITransformationSet> vertical;
    set->get_VerticalPart(vertical.put());
    // Keeps the two parts apart: {1188, -1, 5440} is one geographic and one vertical
    // transformation. Without the separator, a code filed in the wrong part could go unnoticed.
    codes.push_back(-1);
    walk(vertical.get());
    return codes;
  }
  static Ref<IJSONObject> Json(const char16_t* text) {
    Ref<IJSONObject> json;
    PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, json.put_void());
    BSTR b = SysAllocString(text);
    EXPECT_EQ(json->FromString(b), S_OK);
    SysFreeString(b);
    return json;
  }

  std::filesystem::path folder_;
};

// Holds the generator by its COM reference and gives it back in the destructor, which also covers
// early returns from an ASSERT.
struct Held {
  CacheGenerator* g = new CacheGenerator();
  ~Held() { g->GetNonDelegatingUnknown()->Release(); }
};

// EPSG 1188 (NAD83 to WGS 84) and 1173 are geographic transformations, 5440
// a vertical one.
TEST_F(MapDefinitionTest, MapDocumentsByTheirContent) {
  struct Case {
    const char* name;
    std::string text;
    LONG sr, vcs;                // expected target codes (-1: none; 3857 is the preset)
    std::vector<LONG> defaults;  // geographic codes, -1, vertical codes
  };
  // hVDatumTransforms wins over datumTransforms, so 1173 is missing from the first result. A bare
  // 5440 is filed by its own kind, after the -1, while the same code inside a geoTransformation
  // wrapper is filed before it. The stray 7 costs even the readable reference 2193, and the target
  // stays at the preset. An unknown code is milder: it adds no transformation, but 2193 is still
  // taken.
  const Case cases[] = {
      {"both arrays: only hVDatumTransforms",
       R"({"mapDefinition":{"spatialReference":{"wkid":2193},"hVDatumTransforms":[{"wkid":1188},{"wkid":5440}],)"
       R"("datumTransforms":[{"wkid":1173}]}})",
       2193, -1, {1188, -1, 5440}},
      {"datumTransforms alone, a geoTransformation wrapper is geographic",
       R"({"mapDefinition":{"spatialReference":{"wkid":4326,"vcsWkid":5703},)"
       R"("datumTransforms":[{"geoTransformation":{"wkid":5440}},{"wkid":1173}]}})",
       4326, 5703, {5440, 1173, -1}},
      {"a number in the array abandons everything",
       R"({"mapDefinition":{"spatialReference":{"wkid":2193},"hVDatumTransforms":[{"wkid":1188},{"wkid":1173},7]}})",
       3857, -1, {-1}},
      {"an unknown transformation adds nothing",
       R"({"mapDefinition":{"spatialReference":{"wkid":2193},"datumTransforms":[{"wkid":999999}]}})", 2193, -1,
       {-1}},
      {"no mapDefinition", R"({"spatialReference":{"wkid":2193}})", 3857, -1, {-1}},
      {"not JSON", "{mapDefinition", 3857, -1, {-1}},
      {"not an object", "[1,2]", 3857, -1, {-1}},
      {"empty", "", 3857, -1, {-1}},
      {"a byte-order mark: the parser refuses it", "\xEF\xBB\xBF{\"mapDefinition\":{\"spatialReference\":{\"wkid\":2193}}}",
       3857, -1, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The defaults outlive the generator, so without this a case would also see the codes of the
    // one before it.
    nimbrel::om::ClearDefaultTransformations();
    Held h;
    Ref<ISpatialReference> preset;
    ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(3857, preset.put()), S_OK);
    // The preset tells a target that was left alone (3857) from one that was replaced or cleared.
    h.g->SetTargetSpatialReference(preset.get(), nullptr);
    const std::string path = Write("map.mapx", c.text);
    h.g->ReadJobSpatialReference(Wide(path), BString(), nullptr);
    EXPECT_EQ(Code(h.g->TargetSpatialReference()), c.sr);
    EXPECT_EQ(Code(h.g->TargetVerticalCoordinateSystem()), c.vcs);
    EXPECT_EQ(Defaults(), c.defaults);
  }
}

TEST_F(MapDefinitionTest, TheRecordReaderKeepsSetAndList) {
  const std::string path = Write(
      "map.mapx", R"({"mapDefinition":{"spatialReference":{"wkid":2193},"hVDatumTransforms":[{"wkid":1188}]}})");
  nimbrel::jobs::MapSpatialReference record;
  EXPECT_EQ(nimbrel::jobs::ReadMapDefinitionSpatialReference(Wide(path), &record), S_OK);
  EXPECT_EQ(Code(record.spatialReference.get()), 2193);
  ASSERT_EQ(record.transformations.size(), 1u);
  EXPECT_TRUE(record.transformationSet);
  // The transformations stay in the process's defaults after the record goes.
  EXPECT_EQ(Defaults(), (std::vector<LONG>{1188, -1}));
  // A fresh record, so that the null reference below shows that the failed read filled nothing in.
  nimbrel::jobs::MapSpatialReference missing;
  EXPECT_EQ(nimbrel::jobs::ReadMapDefinitionSpatialReference(Wide((folder_ / "none.mapx").string()), &missing),
            E_INVALIDARG);
  EXPECT_FALSE(missing.spatialReference);
}

TEST_F(MapDefinitionTest, PackagesAndTheFallback) {
  // The last vertical entry carries no code. It is passed over and 5440 before it survives, unlike
  // the number in a map document's array, which abandons the whole read.
  const std::string layers =
      R"({"spatialReference":{"wkid":2193,"vcsWkid":5703},"geographicTransformations":[{"wkid":1188}],)"
      R"("verticalTransformations":[{"wkid":5440},{"nothing":1}]})";
  struct Case {
    const char* name;
    std::string package;  // path
    const char16_t* fallback;
    LONG sr, vcs;
    std::vector<LONG> defaults;
  };
  // Vertical entries push out the geographic 1188. In a fallback, a wkid that is absent or 0 gives
  // way to latestWkid, and without that to 4326. A reference made this way gets vertical code 3855
  // unless the fallback names its own, such as 5703. A usable wkid of 3857 gets no vertical
  // system. Something that is not a ZIP blocks the fallback, while a ZIP with a broken layers.json
  // still uses it.
  const Case cases[] = {
      {"layers.json: vertical transformations win over geographic ones",
       Zip("a.msd", {{"layers/layers.json", layers}}), uR"({"spatialReference":{"wkid":3857}})", 2193, 5703,
       {-1, 5440}},
      {"geographic ones alone", Zip("b.msd", {{"layers/layers.json", R"({"geographicTransformations":[{"wkid":1188}]})"}}),
       nullptr, -1, -1, {1188, -1}},
      {"no layers.json, latestWkid only", Zip("c.msd", {{"other.json", "{}"}}),
       uR"({"spatialReference":{"latestWkid":3857}})", 3857, 3855, {-1}},
      {"wkid 0 without latestWkid", Zip("d.msd", {{"other.json", "{}"}}), uR"({"spatialReference":{"wkid":0}})", 4326,
       3855, {-1}},
      {"vcs codes of the fallback", Zip("e.msd", {{"other.json", "{}"}}),
       uR"({"spatialReference":{"wkid":0,"latestWkid":2193,"latestVcsWkid":5703}})", 2193, 5703, {-1}},
      {"a fallback the converter takes", Zip("f.msd", {{"other.json", "{}"}}),
       uR"({"spatialReference":{"wkid":3857}})", 3857, -1, {-1}},
      {"not a ZIP: nothing, not even the fallback", Write("g.msd", "PK but not a zip"),
       uR"({"spatialReference":{"wkid":3857}})", -1, -1, {-1}},
      {"layers.json that is not JSON", Zip("h.msd", {{"layers/layers.json", "{"}}),
       uR"({"spatialReference":{"wkid":0}})", 4326, 3855, {-1}},
      {"layers.json beyond the size limit",
       Zip("i.msd", {{"layers/layers.json", std::string(nimbrel::om::kMaxPackageDocumentBytes + 1, ' ') + "{}"}}),
       nullptr, -1, -1, {-1}},
      {"no fallback", Zip("j.msd", {{"other.json", "{}"}}), nullptr, -1, -1, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::om::ClearDefaultTransformations();
    Ref<IJSONObject> fallback = c.fallback ? Json(c.fallback) : Ref<IJSONObject>();
    nimbrel::jobs::MapSpatialReference record;
    // The result code is not compared; the cases are judged by the record and by the process
    // defaults.
    nimbrel::jobs::ReadPackageLayerSpatialReference(Wide(c.package), fallback.get(), &record);
    EXPECT_EQ(Code(record.spatialReference.get()), c.sr);
    EXPECT_EQ(Code(record.verticalCoordinateSystem.get()), c.vcs);
    EXPECT_EQ(Defaults(), c.defaults);
    // Through the generator, the package path goes when there is no map document.
    Held h;
    h.g->ReadJobSpatialReference(BString(), Wide(c.package), fallback.get());
    // This generator had no preset, so -1 here means that no target was set.
    EXPECT_EQ(Code(h.g->TargetSpatialReference()), c.sr);
  }
}

TEST_F(MapDefinitionTest, EmptyPathsLeaveTheTargetAlone) {
  Held h;
  Ref<ISpatialReference> preset;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(2193, preset.put()), S_OK);
  h.g->SetTargetSpatialReference(preset.get(), nullptr);
  Ref<IJSONObject> fallback = Json(uR"({"spatialReference":{"wkid":3857}})");
  h.g->ReadJobSpatialReference(BString(), BString(), fallback.get());
  // Compares the pointer and not the code, so replacing the preset by an equal 2193 would fail
  // too. The fallback is ignored when there is no package path to go with it.
  EXPECT_EQ(h.g->TargetSpatialReference(), preset.get());
}

TEST_F(MapDefinitionTest, TextFiles) {
  BSTR text = nullptr;
  EXPECT_EQ(nimbrel::jobs::ReadTextFileAsBstr(Wide(Write("bom.txt", "\xEF\xBB\xBF{}")), &text), S_OK);
  // The byte-order mark survives the conversion as one character: three UTF-16 units for the mark
  // and the two braces. It therefore reaches the JSON parser, which refuses it in the map document
  // case above.
  ASSERT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(text[0], u'\xFEFF');
  SysFreeString(text);
  text = nullptr;
  EXPECT_EQ(nimbrel::jobs::ReadTextFileAsBstr(Wide(Write("u.txt", "\xC3\xA9t\xC3\xA9")), &text), S_OK);
  // Five UTF-8 bytes become three UTF-16 units.
  EXPECT_EQ(std::u16string(text, SysStringLen(text)), u"\u00E9t\u00E9");
  SysFreeString(text);
  struct Case {
    std::string path;
    HRESULT hr;
  };
  // A folder is answered like a missing path, while an empty file has an error code of its own.
  const Case cases[] = {
      {(folder_ / "missing.txt").string(), E_INVALIDARG},
      {folder_.string(), E_INVALIDARG},
      {Write("empty.txt", ""), E_FAIL},
  };
  for (const Case& c : cases) {
    // A non-null start value shows that the reader resets its output on failure. The pointer is
    // not a real string and must not be freed.
    text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(nimbrel::jobs::ReadTextFileAsBstr(Wide(c.path), &text), c.hr) << c.path;
    EXPECT_EQ(text, nullptr);
  }
}

}  // namespace
