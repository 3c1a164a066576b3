// The cook result definitions of a cooked multipatch layer and the cook
// state document that a partial update continues from.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "jobs/CacheGenerator.h"
#include "jobs/CookResultDefinitions.h"
#include "jobs/CookState.h"
#include "platform/arborell/CookStatistics.h"
#include "platform/objectmodel/Json.h"
#include "platform/tessaron/utl_json_parse.h"
#include "tests/platform/arborell/MemoryWriter.h"

namespace {

using i3slib::i3s::Image_format;
using i3slib::i3s::LayerCookResult;
using nimbrel::jobs::BuildCookDefinitions;

// Roughness goes into byte 5 and the normal factor into byte 8. Both default to 32, which the
// value test below expects to come out as a factor of 1. The flags are set after the byte list
// because that assignment replaces the whole record.
MLT::CookMaterialRecord Material(uint16_t flags, uint8_t roughness = 32, uint8_t normalFactor = 32) {
  MLT::CookMaterialRecord r;
  r.bytes = {32, 32, 32, 32, 0, roughness, 16, 32, normalFactor, 0, 0, 0, 0, 0};
  r.SetFlags(flags);
  return r;
}

// Keeps the per-material lists at one length: with n materials there are n usage entries and the
// active list is 0 to n-1. An empty vector gives empty lists and an active count of 0. Tests
// change single members afterwards, before they call Build.
MLT::MLT_CookStatistics Statistics(std::vector<MLT::CookMaterialRecord> materials, bool textured) {
  MLT::MLT_CookStatistics s;
  s.materials = std::move(materials);
  // Texture sets depend on this status flag. The first test clears it again to show that the sets
  // then disappear while the materials stay.
  s.statusFlags = MLT::kStatusTextureSets;
  s.textureUsage.assign(s.materials.size(), textured ? 1 : 0);
  s.activeMaterialCount = static_cast<int32_t>(s.materials.size());
  for (size_t i = 0; i < s.materials.size(); ++i) s.activeMaterials.push_back(static_cast<int32_t>(i));
  s.geometryCount = 1;
  return s;
}

// Gathers the four outputs of BuildCookDefinitions so that a test can hold them as one value. The
// array has the full kMaxActiveMaterials entries, the bound that the active list must keep to.
struct Built {
  LayerCookResult result;
  int32_t rootStatus = 0, activeCount = 0;
  int32_t active[nimbrel::jobs::kMaxActiveMaterials] = {};
};

// The statistics come in by non-const reference because the build writes to them as well: tests
// read baseSetIndex and normalSetIndex from the same object after the call. A null encodings
// pointer stands for a layer without an encoding list.
Built Build(MLT::MLT_CookStatistics& s, const std::vector<std::string>* encodings) {
  Built b;
  BuildCookDefinitions(s, encodings, &b.result, &b.rootStatus, &b.activeCount, b.active);
  return b;
}

// Reduces a set to its name and format pairs in stored order, so one comparison checks the names,
// the formats and their order together.
std::vector<std::pair<std::string, Image_format>> Formats(const i3slib::i3s::Texture_definition_desc& d) {
  std::vector<std::pair<std::string, Image_format>> out;
  for (const auto& f : d.formats) out.emplace_back(f.name, f.format);
  return out;
}

TEST(CookResultDefinitions, TextureSetsFollowTheEncodingsAndWhetherTheLayerHasTextures) {
  // Five encodings go in, but at most three formats come out: "image/png" and "x" add no entry to
  // the base set. Without textures the JPEG entry drops out too, leaving DDS and KTX2.
  const std::vector<std::string> encodings = {"image/jpeg", "image/vnd-ms.dds", "image/ktx2", "image/png", "x"};
  const struct {
    bool textured;
    std::vector<std::pair<std::string, Image_format>> formats;
  } cases[] = {
      {true, {{"0", Image_format::Jpg}, {"0_0_1", Image_format::Dds}, {"1", Image_format::Ktx2}}},
      {false, {{"0_0_1", Image_format::Dds}, {"1", Image_format::Ktx2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.textured);
    MLT::MLT_CookStatistics s = Statistics({Material(MLT::kMaterialBaseColorTexture)}, c.textured);
    const Built b = Build(s, &encodings);
    ASSERT_EQ(b.result.textureSetDefinitions.size(), 1u);
    EXPECT_EQ(Formats(b.result.textureSetDefinitions[0]), c.formats);
    // An untextured layer still gets its one set definition, but the index stays -1 and the
    // material refers to no set. A check of the set count alone would not tell the two cases
    // apart.
    EXPECT_EQ(s.baseSetIndex, c.textured ? 0 : -1);
    EXPECT_EQ(b.result.materialDefinitions[0].pbrMetallicRoughness.baseColorTexture.textureSetDefinitionId,
              c.textured ? 0 : -1);
  }
  // Without the flag, or without the list, no sets; materials all the same.
  MLT::MLT_CookStatistics s = Statistics({Material(0)}, true);
  // The status flag is still set here, so the null list alone has to suppress the sets. The next
  // build reverses this: the list is given and the flags are zero.
  EXPECT_TRUE(Build(s, nullptr).result.textureSetDefinitions.empty());
  s.statusFlags = 0;
  const Built b = Build(s, &encodings);
  EXPECT_TRUE(b.result.textureSetDefinitions.empty());
  EXPECT_EQ(b.result.materialDefinitions.size(), 1u);
}

// Two materials differ only in the regions flag. They must not share a base colour set, since one
// set is an atlas and the other is not, so material 1 has to point at set 1.
TEST(CookResultDefinitions, RegionMaterialsGetAnAtlasSetAndASecondGeometryLayout) {
  const std::vector<std::string> encodings = {"image/jpeg"};
  MLT::MLT_CookStatistics s =
      Statistics({Material(MLT::kMaterialBaseColorTexture), Material(MLT::kMaterialBaseColorTexture | MLT::kMaterialRegions)},
                 true);
  const Built b = Build(s, &encodings);
  ASSERT_EQ(b.result.textureSetDefinitions.size(), 2u);
  EXPECT_FALSE(b.result.textureSetDefinitions[0].atlas);
  EXPECT_TRUE(b.result.textureSetDefinitions[1].atlas);
  EXPECT_EQ(b.result.materialDefinitions[1].pbrMetallicRoughness.baseColorTexture.textureSetDefinitionId, 1);
  ASSERT_EQ(b.result.geometryDefinitions.size(), 2u);
  // The region data must be declared in both forms of the second layout: as a UInt16 uvRegion in
  // buffer 0, and as the last of the compressed attributes in buffer 1.
  EXPECT_EQ(b.result.geometryDefinitions[1].geometryBuffers[0].uvRegion.type, i3slib::i3s::Type::UInt16);
  EXPECT_EQ(b.result.geometryDefinitions[1].geometryBuffers[1].compressedAttributes.attributes.back(),
            i3slib::i3s::Compressed_mesh_attribute::Uv_region);
}

// With a single JPEG encoding the switches pick one format: none gives JPEG, png gives PNG, ktx2
// gives KTX2. With DDS and KTX2 listed there are two formats, and the ktx2 switch decides which
// comes first and whether entry "2" is PNG or JPEG.
TEST(CookResultDefinitions, ChannelSetsTakeTheirFormatFromTheSwitches) {
  const std::vector<std::string> plain = {"image/jpeg"}, dual = {"image/vnd-ms.dds", "image/ktx2"};
  const struct {
    const std::vector<std::string>* encodings;
    uint8_t ktx2, png;
    std::vector<std::pair<std::string, Image_format>> normal;
  } cases[] = {
      {&plain, 0, 0, {{"2", Image_format::Jpg}}},
      {&plain, 0, 1, {{"2", Image_format::Png}}},
      {&plain, 1, 0, {{"5", Image_format::Ktx2}}},
      {&dual, 1, 0, {{"5", Image_format::Ktx2}, {"2", Image_format::Png}}},
      {&dual, 0, 0, {{"2", Image_format::Jpg}, {"5", Image_format::Ktx2}}},
  };
  for (const auto& c : cases) {
    // Both materials ask for the normal channel, so the checks below can show that the second one
    // reuses the set made for the first instead of adding another.
    MLT::MLT_CookStatistics s = Statistics({Material(MLT::kMaterialNormalTexture), Material(MLT::kMaterialNormalTexture)}, false);
    // The format of the normal set follows slot 0 of both switch arrays. They have to be set
    // before Build, which reads them while it makes the definitions.
    s.ktx2Switches[0] = c.ktx2;
    s.pngSwitches[0] = c.png;
    const Built b = Build(s, c.encodings);
    // Stops the test while the index is still -1. Cast to size_t, a negative index would become a
    // huge subscript in the lines below.
    ASSERT_GE(s.normalSetIndex, 0);
    // One set per channel, from the first material that needs it.
    EXPECT_EQ(b.result.textureSetDefinitions.size(), static_cast<size_t>(s.normalSetIndex) + 1);
    EXPECT_EQ(Formats(b.result.textureSetDefinitions[static_cast<size_t>(s.normalSetIndex)]), c.normal);
    // Material 1 is checked rather than material 0, because it is the one that must find the
    // existing set.
    EXPECT_EQ(b.result.materialDefinitions[1].normalTexture.textureSetDefinitionId, s.normalSetIndex);
  }
}

// The bytes are read in steps of 1/32, so roughness 16 gives 16/32 = 0.5. A normal byte of 1 would
// give 0.03125 and is raised to 0.1, while 0 stays 0. For culling, both root bits or neither mean
// double sided; 0x40 alone culls back faces and 0x80 alone front faces.
TEST(CookResultDefinitions, MaterialValuesFromTheRecords) {
  const struct {
    const char* name;
    uint8_t roughness, normalFactor;
    int16_t rootStatus;
    float roughnessFactor, normalTextureFactor;
    bool doubleSided;
    i3slib::i3s::Face_culling_mode cull;
  } cases[] = {
      {"roughness 32 keeps 1", 32, 32, 0xC0, 1.0f, 1.0f, true, i3slib::i3s::Face_culling_mode::None},
      {"roughness 16", 16, 32, 0, 0.5f, 1.0f, true, i3slib::i3s::Face_culling_mode::None},
      {"normal byte 1 raised", 32, 1, 0xC0, 1.0f, 0.1f, true, i3slib::i3s::Face_culling_mode::None},
      {"normal byte 0", 32, 0, 0xC0, 1.0f, 0.0f, true, i3slib::i3s::Face_culling_mode::None},
      {"bit 0x40 alone", 32, 32, 0x40, 1.0f, 1.0f, false, i3slib::i3s::Face_culling_mode::Back},
      {"bit 0x80 alone", 32, 32, 0x80, 1.0f, 1.0f, false, i3slib::i3s::Face_culling_mode::Front},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MLT::MLT_CookStatistics s = Statistics({Material(MLT::kMaterialNormalTexture, c.roughness, c.normalFactor)}, false);
    // Set before Build because the culling mode is derived from it. The same value must also come
    // back unchanged through the rootStatus output.
    s.rootStatus = c.rootStatus;
    const Built b = Build(s, nullptr);
    const auto& m = b.result.materialDefinitions.at(0);
    EXPECT_FLOAT_EQ(m.pbrMetallicRoughness.roughnessFactor, c.roughnessFactor);
    EXPECT_FLOAT_EQ(m.normalTexture.factor, c.normalTextureFactor);
    EXPECT_EQ(m.doubleSided, c.doubleSided);
    EXPECT_EQ(m.cullFace, c.cull);
    // No row uses a mask, so the cutoff stays at 0.25. The alpha test below covers the case that
    // changes it.
    EXPECT_FLOAT_EQ(m.alphaCutoff, 0.25f);
    EXPECT_EQ(b.rootStatus, c.rootStatus);
  }
}

// The order of precedence matters: a record with both the opaque and the mask bit (0x3000) is
// Opaque. The mask bit alone raises the cutoff to 0.5. The transparent flag gives Blend without
// matching a mask, and a record with no bits set falls back to Opaque.
TEST(CookResultDefinitions, AlphaModesFromTheMasks) {
  const struct {
    uint16_t opaque, mask, blend, flags;
    i3slib::i3s::Alpha_mode mode;
    float cutoff;
  } cases[] = {
      {0x1000, 0x2000, 0x4000, 0x1000 | 0x2000, i3slib::i3s::Alpha_mode::Opaque, 0.25f},
      {0x1000, 0x2000, 0x4000, 0x2000, i3slib::i3s::Alpha_mode::Mask, 0.5f},
      {0x1000, 0x2000, 0x4000, 0x4000, i3slib::i3s::Alpha_mode::Blend, 0.25f},
      {0x1000, 0x2000, 0x4000, MLT::kMaterialTransparent, i3slib::i3s::Alpha_mode::Blend, 0.25f},
      {0x1000, 0x2000, 0x4000, 0, i3slib::i3s::Alpha_mode::Opaque, 0.25f},
  };
  for (const auto& c : cases) {
    MLT::MLT_CookStatistics s = Statistics({Material(c.flags)}, false);
    // The masks belong to the statistics, not to the material, so the same flag bits could mean
    // another mode in another cook. Build needs them in place before it reads the record flags.
    s.opaqueMask = c.opaque, s.maskMask = c.mask, s.blendMask = c.blend;
    const Built b = Build(s, nullptr);
    EXPECT_EQ(b.result.materialDefinitions[0].alphaMode, c.mode) << c.flags;
    EXPECT_FLOAT_EQ(b.result.materialDefinitions[0].alphaCutoff, c.cutoff);
  }
}

// The box holds the three minima first and then the three maxima, so xmin and xmax come from
// entries 0 and 3. The NaN at entry 2 must not reach the extent; zmin becomes -2e38 instead, and
// zmax keeps its own value of 6.
TEST(CookResultDefinitions, ExtentFromTheAlternateBoxAndNoNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The empty material list also shows that a layer without materials builds, with an extent and
  // no material definitions.
  MLT::MLT_CookStatistics s = Statistics({}, false);
  s.alternateExtentBox[0] = 1, s.alternateExtentBox[1] = 2, s.alternateExtentBox[2] = nan;
  s.alternateExtentBox[3] = 4, s.alternateExtentBox[4] = 5, s.alternateExtentBox[5] = 6;
  const Built b = Build(s, nullptr);
  const auto& e = b.result.fullExtent;
  EXPECT_EQ(e.xmin, 1);
  EXPECT_EQ(e.xmax, 4);
  EXPECT_EQ(e.ymin, 2);
  EXPECT_EQ(e.ymax, 5);
  EXPECT_EQ(e.zmin, -2e38);
  EXPECT_EQ(e.zmax, 6);
  EXPECT_TRUE(b.result.materialDefinitions.empty());
}

TEST(CookResultDefinitions, TheActiveListIsBounded) {
  MLT::MLT_CookStatistics s = Statistics(std::vector<MLT::CookMaterialRecord>(300, Material(0)), false);
  s.activeMaterialCount = 300;
  // Built has room for kMaxActiveMaterials entries only, so copying 300 would run past the array.
  // The count must be cut to the same bound, since later readers use it as the length of the list.
  Built b = Build(s, nullptr);
  EXPECT_EQ(b.activeCount, nimbrel::jobs::kMaxActiveMaterials);
  // A count above the records counts the records only.
  MLT::MLT_CookStatistics few = Statistics({Material(0), Material(0)}, false);
  // Nine are claimed but two records exist, so the result must be 2. Trusting the claimed count
  // would read past the end of the lists.
  few.activeMaterialCount = 9;
  EXPECT_EQ(Build(few, nullptr).activeCount, 2);
}

// A fresh result starts with -1 for its id and node count and has no layer type. Writing it must
// fail until the type is set, so a half-filled result cannot end up as a document.
TEST(CookResultDefinitions, NewObjectCookResultCannotBeWrittenUntilACookSetsItsType) {
  LayerCookResult r = nimbrel::jobs::NewObjectCookResult();
  EXPECT_EQ(r.id, -1);
  EXPECT_EQ(r.nodeCount, -1);
  EXPECT_EQ(r.nodePages.nodesPerPage, 1u);
  IJSONObject* json = nullptr;
  EXPECT_TRUE(FAILED(WriteLayerCookResultJson(r, &json)));
  // The failed call must leave the pointer null. There is then nothing to release, and the same
  // variable can be passed to the second call.
  EXPECT_EQ(json, nullptr);
  r.layerType = i3slib::i3s::Layer_type::Mesh_3d;
  ASSERT_EQ(WriteLayerCookResultJson(r, &json), S_OK);
  // On success the caller owns the returned reference and has to release it.
  json->Release();
}

// At most two leading parts are removed, so "a.b.c.d" gives "c.d" rather than "d". A name without
// a dot is kept whole, and "x." leaves an empty name.
TEST(ShortLayerName, DropsTheDatabaseAndOwnerParts) {
  const struct {
    const char16_t *name, *expected;
  } cases[] = {{u"db.owner.buildings", u"buildings"}, {u"buildings", u"buildings"}, {u"owner.buildings", u"buildings"},
               {u"a.b.c.d", u"c.d"}, {u"", u""}, {u"x.", u""}};
  for (const auto& c : cases) EXPECT_EQ(ShortLayerName(c.name), c.expected);
}

// ---- cook state ----

rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document d;
  // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns one. After a parse error the test goes on with whatever the document holds.
  EXPECT_TRUE(i3slib::utl::parse_json_document(text, d, 64).ok()) << text;
  return d;
}

TEST(CookState, TheDocumentsMembersInOrder) {
  LayerCookResult r = nimbrel::jobs::NewObjectCookResult();
  r.layerType = i3slib::i3s::Layer_type::Mesh_3d;
  // Two entries to match the count of 2 passed below. The list has no length of its own, so the
  // count must not exceed it.
  const int32_t active[] = {3, 1};
  const rapidjson::Document d = Parse(nimbrel::jobs::CookStateText(r, 0xC0, 2, active));
  std::vector<std::string> names;
  // Members are visited in the order they were written, so the comparison below also fails if the
  // same names appear in another order.
  for (const auto& m : d.GetObject()) names.emplace_back(m.name.GetString());
  EXPECT_EQ(names, (std::vector<std::string>{"ActiveMaterialDefs", "NumActiveMaterialDefs", "RootStatus", "cache_config"}));
  EXPECT_EQ(d["ActiveMaterialDefs"].Size(), 2u);
  EXPECT_EQ(d["cache_config"]["layerType"].GetString(), std::string("3DObject"));
  // A result that has no layer type writes no document.
  EXPECT_TRUE(nimbrel::jobs::CookStateText(nimbrel::jobs::NewObjectCookResult(), 0, 0, nullptr).empty());
}

// A bad member falls back to its own default and does not make the document unreadable; only a
// root that is no object does that. A list shorter than its count, a count above the bound, a
// negative count or one too large for 32 bits gives a count of 0 and an empty list.
TEST(CookState, StoredDocumentsAreCheckedMemberByMember) {
  const struct {
    const char* text;
    bool readable;
    int32_t root, count;
    bool config;
  } cases[] = {
      {R"({"ActiveMaterialDefs":[4,5],"NumActiveMaterialDefs":2,"RootStatus":64,"cache_config":{"id":1}})", true, 64, 2, true},
      {R"({"ActiveMaterialDefs":[4],"NumActiveMaterialDefs":2,"RootStatus":0})", true, 0, 0, false},  // shorter list
      {R"({"ActiveMaterialDefs":[4,5],"NumActiveMaterialDefs":300})", true, 0, 0, false},          // above the bound
      {R"({"ActiveMaterialDefs":["a",5],"NumActiveMaterialDefs":1,"RootStatus":"x"})", true, 0, 0, false},
      {R"({"ActiveMaterialDefs":7,"NumActiveMaterialDefs":-4,"cache_config":[1]})", true, 0, 0, false},
      {R"({"NumActiveMaterialDefs":99999999999,"RootStatus":1.5})", true, 0, 0, false},
      {R"([1,2])", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const rapidjson::Document d = Parse(c.text);
    const nimbrel::jobs::CookStateRead r = nimbrel::jobs::ParseCookState(d);
    EXPECT_EQ(r.readable, c.readable);
    EXPECT_EQ(r.rootStatus, c.root);
    EXPECT_EQ(r.activeCount, c.count);
    // Count and list must agree even for rejected input, so that a caller can loop up to
    // activeCount without checking the list again.
    EXPECT_EQ(r.activeList.size(), static_cast<size_t>(c.count));
    EXPECT_EQ(r.hasConfig, c.config);
  }
}

// The definitions differ in this one value, so whether two of them are equal depends on roughness
// alone.
i3slib::i3s::Material_desc MaterialWithRoughness(float roughness) {
  i3slib::i3s::Material_desc m;
  m.pbrMetallicRoughness.roughnessFactor = roughness;
  return m;
}

// The remap table is the number of materials, their new indices, the number of geometries, then
// their new indices. {1, 3, 1, 0} therefore reads: one material, 0 to 3; one geometry, 0 to 0.
TEST(CookState, MergeFindsEqualDefinitionsAndAppendsNewOnes) {
  LayerCookResult previous, fresh;
  for (float f : {0.1f, 0.2f, 0.3f, 0.4f}) previous.materialDefinitions.push_back(MaterialWithRoughness(f));
  previous.geometryDefinitions.resize(1);
  fresh.geometryDefinitions.resize(1);
  int32_t active[nimbrel::jobs::kMaxActiveMaterials] = {0, 1, 2, 3};
  int32_t count = 4;
  std::vector<int32_t> remap;
  // All there at the same index: nothing changes.
  fresh.materialDefinitions = {MaterialWithRoughness(0.1f)};
  LayerCookResult merged = previous;
  // False means that the fresh indices are already right in the merged result, so node references
  // need no renumbering.
  EXPECT_FALSE(nimbrel::jobs::MergeDefinitions(fresh, &merged, &remap, &count, active));
  EXPECT_EQ(remap, (std::vector<int32_t>{1, 0, 1, 0}));
  // The only material equals previous material 3.
  fresh.materialDefinitions = {MaterialWithRoughness(0.4f)};
  // True although no definition is added: material 0 is now found at index 3, so references to it
  // must change. That entry is already active, so the count stays at 4.
  EXPECT_TRUE(nimbrel::jobs::MergeDefinitions(fresh, &merged, &remap, &count, active));
  EXPECT_EQ(remap, (std::vector<int32_t>{1, 3, 1, 0}));
  EXPECT_EQ(count, 4);
  // A new one is appended and becomes active.
  fresh.materialDefinitions = {MaterialWithRoughness(0.9f)};
  // The merged result is carried over from the calls above, which added nothing, so it still has
  // four materials. The new one gets index 4, and the same number goes into the active list at
  // position 4.
  EXPECT_TRUE(nimbrel::jobs::MergeDefinitions(fresh, &merged, &remap, &count, active));
  EXPECT_EQ(remap, (std::vector<int32_t>{1, 4, 1, 0}));
  EXPECT_EQ(merged.materialDefinitions.size(), 5u);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(active[4], 4);
}

// A writer that serves stored documents (outside input) by path.
class ServedWriter : public nimbrel::test::MemoryWriter {
 public:
  // The base class is initialised before the member, so it copies the pointer before store_ moves
  // from it. Both then share one store, and Pages sees what was written through the base.
  explicit ServedWriter(std::shared_ptr<nimbrel::test::MemoryStore> store = std::make_shared<nimbrel::test::MemoryStore>())
      : MemoryWriter(store), store_(std::move(store)) {}
  std::map<std::u16string, std::string> documents;
  // An unknown path or a null target fails, as a missing page would. The keys must match the
  // requested path exactly, including the backslash.
  HRESULT GetJSONFromFile(String path, IJSONObject* target) override {
    auto it = documents.find(path.Str());
    if (it == documents.end() || target == nullptr) return E_FAIL;
    const std::u16string wide = nimbrel::win::Utf8ToUtf16(it->second);
    BSTR text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    const HRESULT hr = target->FromString(text);
    // The string is freed whether or not FromString succeeded, which is why the result is kept in
    // hr first.
    SysFreeString(text);
    return hr;
  }
  // Returns a copy made under the store's lock, so a test can look through the pages without
  // holding it.
  std::map<std::string, std::string> Pages() {
    std::lock_guard<std::mutex> hold(store_->lock);
    return store_->pages;
  }

 private:
  std::shared_ptr<nimbrel::test::MemoryStore> store_;
};

// Builds one page of consecutive nodes that share the same definitions. Page(4, 4, 0, 1) holds
// nodes 4 to 7 with material 0 and geometry 1.
std::string Page(int first, int count, int material, int geometry) {
  std::string text = "{\"nodes\":[";
  for (int i = 0; i < count; ++i) {
    if (i) text += ",";
    text += "{\"index\":" + std::to_string(first + i) + ",\"mesh\":{\"material\":{\"definition\":" +
            std::to_string(material) + "},\"geometry\":{\"definition\":" + std::to_string(geometry) + "}}}";
  }
  return text + "]}";
}

// Suits only pages where each node has a mesh with an integer definition for that member.
// RapidJSON asserts on a missing member or another type, so the test with damaged references
// searches the text instead.
std::vector<int> Definitions(const std::string& page, const char* member) {
  const rapidjson::Document d = Parse(page);
  std::vector<int> out;
  for (const auto& n : d["nodes"].GetArray()) out.push_back(n["mesh"][member]["definition"].GetInt());
  return out;
}

TEST(CookState, RenumberingStartsAtTheFirstNewNode) {
  nimbrel::om::RegisterJsonClasses();
  ServedWriter writer;
  // The documents are served under "nodepage" but the results are looked up under "nodepages". The
  // two spellings are different keys, so the served input and the written output cannot be
  // confused.
  writer.documents[u"nodepage\\0.json.gz"] = Page(0, 4, 0, 0);
  writer.documents[u"nodepage\\1.json.gz"] = Page(4, 4, 0, 1);
  // remap: M = 1 (0 -> 3), G = 2 (0 -> 0, 1 -> 2).
  const std::vector<int32_t> remap = {1, 3, 2, 0, 2};
  std::vector<std::string> warnings;
  // The first new node is 2 and the pages hold four nodes, so the change starts in the middle of
  // page 0. Nodes 0 and 1 keep material 0; nodes 2 to 7 go from 0 to 3. On page 1, geometry 1
  // becomes 2.
  EXPECT_TRUE(nimbrel::jobs::RemapNodePageDefinitions(2, remap, 4, &writer, &warnings));
  auto pages = writer.Pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(Definitions(pages["nodepages\\0.json.gz"], "material"), (std::vector<int>{0, 0, 3, 3}));
  EXPECT_EQ(Definitions(pages["nodepages\\1.json.gz"], "material"), (std::vector<int>{3, 3, 3, 3}));
  EXPECT_EQ(Definitions(pages["nodepages\\1.json.gz"], "geometry"), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_TRUE(warnings.empty());
}

TEST(CookState, StoredReferencesOutsideTheTableStayAndWarn) {
  nimbrel::om::RegisterJsonClasses();
  ServedWriter writer;
  // Node 0 has integers beyond both ends of the one-entry tables. Node 1 has a string and a
  // missing definition, the third node has no mesh, and the last entry is not an object.
  writer.documents[u"nodepage\\0.json.gz"] =
      R"({"nodes":[{"index":0,"mesh":{"material":{"definition":7},"geometry":{"definition":-1}}},)"
      R"({"index":1,"mesh":{"material":{"definition":"x"},"geometry":{}}},{"index":2},7]})";
  std::vector<std::string> warnings;
  // Starting at node 0 puts the whole page in range. The damaged entries must not stop the page
  // from being written.
  nimbrel::jobs::RemapNodePageDefinitions(0, {1, 3, 1, 0}, 64, &writer, &warnings);
  const auto pages = writer.Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages.begin()->second.find("\"definition\":7"), std::string::npos);
  EXPECT_NE(pages.begin()->second.find("\"definition\":-1"), std::string::npos);
  EXPECT_EQ(warnings.size(), 3u);
  // Bad tables and pages that are no documents write nothing.
  ServedWriter empty;
  empty.documents[u"nodepage\\0.json.gz"] = "[1]";
  // The first table is empty and the second claims five materials but holds one index. The third
  // is well formed, but the served document is an array rather than a page. The null warnings
  // pointer must be accepted in these calls.
  for (const std::vector<int32_t>& table : {std::vector<int32_t>{}, std::vector<int32_t>{5, 1}, std::vector<int32_t>{1, 0, 1, 0}}) {
    EXPECT_FALSE(nimbrel::jobs::RemapNodePageDefinitions(0, table, 0, &empty, nullptr));
    EXPECT_TRUE(empty.Pages().empty());
  }
}

}  // namespace
