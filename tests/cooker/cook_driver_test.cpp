/*
 * Cooks small prism layers from start to end and checks the flags, settings, progress texts, lap
 * texts and result codes they leave. Some tests call the tree's BuildMLT directly; those that need
 * a tracker go through the fixture's Cook, which starts the cook on the handler's thread, waits
 * for it and takes the tracker off again. Three whole cooks are compared: one without leaves, one
 * that completes and one that is cancelled. Their texts are matched as full sequences, so adding,
 * dropping or reordering a cook step means changing the lists here. Two tests need no cook and
 * check the name table and the unit factors alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "cooker/CookValues.h"
#include "cooker/CookerSettings.h"
#include "cooker/skyvane/CookEntry.h"
#include "framework/SettingsKey.h"
#include "tests/cooker/CookFixture.h"
#include "tests/cooker/TreeFixture.h"

namespace {

using cook_test::CookFixture;
using cook_test::RecordingProgressor;
using cook_test::RecordingTracker;

// The 22 blanks are the last progress message of all three cooks below, whether they fail,
// complete or are cancelled.
const std::u16string kBlanks(22, u' ');

// Settings are reset for each test, because a cook reads them and a value set by one test would
// otherwise carry into the next.
struct DriverTest : CookFixture {
  void SetUp() override {
    CookFixture::SetUp();
    cooker::CookerSettings::ResetForTests();
  }
  // Cooks layer through SelectCurrentLODRoot on the handler's thread.
  int Cook(IUnknown* layer, RecordingTracker* tracker) {
    tracker->handler = H();
    // The call only starts the cook, so it answers S_OK even for cooks that fail or are cancelled.
    // The outcome comes from WaitForCook.
    EXPECT_EQ(Tree()->SelectCurrentLODRoot(nullptr, layer, tracker, VARIANT_TRUE), S_OK);
    const int status = H()->WaitForCook();
    H()->SetCancelTracker(nullptr);  // the tracker lives on the test's stack
    return status;
  }
  // Turns the handler's lap texts into plain strings, so that a whole list can be compared in one
  // expectation.
  std::vector<std::u16string> Laps() {
    std::vector<std::u16string> out;
    for (const String& s : H()->LapTexts()) out.push_back(s.Str());
    return out;
  }
};

// The names are case-sensitive: Doors is a building layer and doors is not. The prefix
// Architectural_ counts only with something after it, and the exterior shell is excluded with or
// without a suffix. In this table furniture is set only where building is set too.
TEST(CookEntry, BuildingTestTable) {
  struct Case {
    const char16_t* name;
    uint8_t building, furniture;
  } cases[] = {{u"ExteriorShell", 0, 0}, {u"ExteriorShell_2", 0, 0}, {u"Architectural_Doors", 1, 0},
               {u"Doors", 1, 0},         {u"doors", 0, 0},           {u"Furniture", 1, 1},
               {u"Architectural_", 0, 0}, {u"PlumbingEquipment", 1, 0}, {u"LightingDevices", 1, 1},
               {u"", 0, 0}};
  for (const Case& c : cases) {
    // Both start at 9, a value outside the table, so an output that is left unwritten fails the
    // comparison.
    uint8_t building = 9, furniture = 9;
    cooker::DecideBuilding(c.name, &building, &furniture);
    EXPECT_EQ(building, c.building) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(furniture, c.furniture);
  }
}

TEST_F(DriverTest, BuildMLTDecidesTheBuildingFlagsFromTheLayerName) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("building.gpkg");
  struct Case {
    const char* layer;
    uint8_t building, furniture;
  } cases[] = {{"Architectural_Doors", 1, 0}, {"ExteriorShell_2", 0, 0}, {"doors", 0, 0}, {"Furniture", 1, 1}};
  // All four layers go into one file, and they are written before the first of them is opened.
  for (const Case& c : cases) ASSERT_TRUE(cook_test::WritePrisms(path, c.layer, 1, 3.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer);
    IFeatureLayer* layer = cook_test::OpenLayer(path, c.layer, true);
    ASSERT_NE(layer, nullptr);
    MLT::MLT_CookerContext* ctx = H()->GetCookerContext();
    // Cleared before each cook so that the new layer's name is judged afresh; the cook sets it
    // back to 1. Without this the handler's shared context would carry the mark over from the
    // previous layer.
    ctx->buildingDecided = 0;
    Tree()->BuildMLT(layer);
    EXPECT_EQ(ctx->buildingFlag, c.building);
    EXPECT_EQ(ctx->furnitureFlag, c.furniture);
    EXPECT_EQ(ctx->buildingDecided, 1);
    layer->Release();
  }
}

// Three cooks of the same data: with an extension that leaves its output code at 0, with one that
// sets code and compression mode, and without an extension. In each, the texture type the handler
// had before the cook has to return.
TEST_F(DriverTest, OutputCodeAndTextureTypeFromTheExtension) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("codes.gpkg");
  ASSERT_TRUE(cook_test::WritePrisms(path, "codes", 1, 3.0));
  ILayerOverlaySource* ext = nullptr;
  IFeatureLayer* layer = cook_test::OpenLayer(path, "codes", true, &ext);
  ASSERT_NE(ext, nullptr);
  // A code other than those used elsewhere in the test, which shows that the cook has kept it and
  // not put in a default.
  display->wkid = 4490;
  Tree()->BuildMLT(layer);
  EXPECT_EQ(display->wkid, 4490) << "an output code of 0 keeps the display's";
  EXPECT_EQ(H()->outputCoordinateSystem, 4490);
  EXPECT_EQ(H()->GetTextureCompressionType(), 3) << "restored";
  ext->put_OutputSpatialReferenceCode(4326);
  ext->put_TextureCompressionMode(4);
  // Differs from the extension's mode 4, so reading 7 after the cook proves that the earlier type
  // was brought back.
  H()->SetTextureCompressionType(7);
  Tree()->BuildMLT(layer);
  EXPECT_EQ(display->wkid, 4326);
  EXPECT_EQ(H()->GetTextureCompressionType(), 7) << "the type from before the cook comes back";
  // Without the extension the driver path cooks with type 3; the recorded
  // leaf carries the cook to its last step, where a type 5 from before
  // comes back through the output DDS setting (on by default).
  IFeatureLayer* plain = cook_test::OpenLayer(path, "codes", false);
  H()->SetTextureCompressionType(5);
  Tree()->BuildMLT(plain);
  EXPECT_EQ(H()->GetTextureCompressionType(), 5);
  plain->Release();
  ext->Release();
  layer->Release();
}

TEST_F(DriverTest, TheCooksTextureSizeSettingBoundsTheWrittenTextures) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("textures.gpkg");
  ASSERT_TRUE(cook_test::WritePrisms(path, "textures", 1, 3.0));
  IFeatureLayer* layer = cook_test::OpenLayer(path, "textures", false);
  HKEY key = nullptr;
  ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
  // The setting is an area in pixels, while the handler's limit is an edge length: 65536 = 256 *
  // 256, hence the 256 below. It has to be written before the cook, which is when it is read.
  velmar::WriteRegistryDword(key, u"MLT Cooker: maximum texture size [pixels]", 65536);
  RegCloseKey(key);
  Tree()->BuildMLT(layer);
  EXPECT_EQ(H()->maximumTextureSize, 256);
  layer->Release();
}

// The linear factor is metres per unit: 2263 is measured in US survey feet, 1200 / 3937 =
// 0.3048006, and 32633 in metres. A geographic reference has no linear unit and gives 1.0. The
// vertical factor is expected to follow the linear one.
TEST_F(DriverTest, UnitFactors) {
  ISpatialReferenceFactory3* factory = nullptr;
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_ALL, __uuidof(ISpatialReferenceFactory3),
                     reinterpret_cast<void**>(&factory));
  ASSERT_NE(factory, nullptr);
  struct Case {
    LONG code;
    double linear;
  } cases[] = {{2263, 0.30480060960121924}, {32633, 1.0}, {4326, 1.0}};
  for (const Case& c : cases) {
    ISpatialReference* sr = nullptr;
    ASSERT_EQ(factory->CreateSpatialReference(c.code, &sr), S_OK) << c.code;
    double linear = 1.0, vertical = 1.0;
    cooker::GetLayerZUnitFactor(sr, &linear, &vertical);
    EXPECT_NEAR(linear, c.linear, 1e-12) << c.code;
    EXPECT_NEAR(vertical, c.linear, 1e-12) << c.code;
    sr->Release();
  }
  factory->Release();
}

// The scan itself succeeds here and finds nothing to draw, and it is the lack of leaves that makes
// the cook fail. The first log line and the first lap are therefore present, and nothing of the
// later steps is.
TEST_F(DriverTest, CookWithoutLeavesFailsAndReportsIt) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("empty.gpkg");
  ASSERT_TRUE(cook_test::WritePrisms(path, "prisms", 3, 20.0));
  IFeatureLayer* layer = cook_test::OpenLayer(path, "prisms", true);
  // The class counts three features, the layer draws none of them.
  BSTR none = SysAllocString(u"1 = 0");
  ASSERT_EQ(layer->put_DefinitionQuery(none), S_OK);
  SysFreeString(none);
  RecordingProgressor progressor;
  RecordingTracker tracker;
  tracker.putref_Progressor(&progressor);
  // The environment's settings come back after the cook.
  ISpatialReferenceEnvironmentSettings* env = nullptr;
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_ALL,
                     __uuidof(ISpatialReferenceEnvironmentSettings), reinterpret_cast<void**>(&env));
  ASSERT_NE(env, nullptr);
  // The environment gets values that are easy to recognise before the cook, a switch that is on
  // and an object with a known address, so that their return can be checked afterwards.
  env->put_Switch(VARIANT_TRUE);
  env->putref_Object(&progressor);
  EXPECT_EQ(Cook(layer, &tracker), MLT::kCookFailed);
  // A cook that fails for lack of leaves leaves S_FALSE, in contrast to S_OK for a completed one
  // and E_ABORT for a cancelled one.
  EXPECT_EQ(H()->GetLastCookResult(), S_FALSE);
  EXPECT_TRUE(tracker.sawCooking);
  EXPECT_FALSE(H()->IsCookingNow());
  EXPECT_EQ(progressor.messages, (std::vector<std::u16string>{u"Scanning features", u"Scanning features", kBlanks}));
  EXPECT_EQ(display->progressMaximum, 2);
  EXPECT_EQ(display->progressPosition, 1);
  const auto lines = H()->GetLogger()->Lines();
  bool logged = false;
  for (const auto& l : lines) {
    // The text reports the scanning step and not the whole cook, so it says SUCCESS at level 0
    // although the cook's status is failed.
    if (l.source.Str() == u"MLT::MLT_Handler.FinishBuildingMLT") {
      EXPECT_EQ(l.message.Str(), u"Cook Cache (Step 1 Of 4) : Scanning Features SUCCESS");
      EXPECT_EQ(l.level, 0);
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(Laps(), (std::vector<std::u16string>{u"Leaf Nodes Populated in:"}));
  VARIANT_BOOL on = 0;
  IUnknown* object = nullptr;
  // Both locals start as zero and null, so the values compared below can only come from the
  // environment.
  env->get_Switch(&on);
  env->get_Object(&object);
  EXPECT_NE(on, 0);
  EXPECT_EQ(object, static_cast<IUnknown*>(&progressor));
  if (object != nullptr) object->Release();
  // The progressor lives on the test's stack, so the environment must drop it before the test
  // ends. Switching off as well leaves the environment neutral for other tests.
  env->putref_Object(nullptr);
  env->put_Switch(VARIANT_FALSE);
  env->Release();
  // The read pass left the eight values in their default forms.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\VELMAR\\Nimbrel\\Settings", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD index = 0, count = 0;
  char16_t name[256];
  for (;; ++index) {
    // The length goes in as the buffer's capacity and comes out as the length of the name, so it
    // has to be set again for each value. Otherwise a short name would make the next, longer one
    // fail and end the loop early.
    DWORD length = 256;
    if (RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (std::u16string(name).starts_with(u"MLT Cooker: ")) ++count;
  }
  DWORD type = 0;
  char16_t text[16] = {};
  // The size is in bytes, not characters: 16 * 2 = 32.
  DWORD size = sizeof(text);
  RegQueryValueExW(key, u"MLT Cooker: ETC2 EFFORT param[%]", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  // Only names with the cooker's prefix were counted, so other values under the same key do not
  // disturb the eight. The effort setting is stored as formatted text with its unit, not as a
  // number.
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::u16string(text), u"5.0 %");
  layer->Release();
}

TEST_F(DriverTest, CookWithLeavesRunsEveryStep) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("leaves.gpkg");
  ASSERT_TRUE(cook_test::WritePrisms(path, "prisms", 3, 20.0));
  IFeatureLayer* layer = cook_test::OpenLayer(path, "prisms", true);
  IFeatureClass* fc = nullptr;
  layer->get_FeatureClass(&fc);
  display->wkid = 4326;
  IFeatureCursor* cursor = nullptr;
  fc->Search(nullptr, VARIANT_FALSE, &cursor);
  // The cursor hands out a reference for each feature, which is released in the loop. The loop
  // ends when the cursor gives no further feature.
  for (IFeature* f = nullptr; cursor->NextFeature(&f) == S_OK && f != nullptr;) {
    Tree()->OutputFeatureNode(f, nullptr, 0);
    f->Release();
  }
  cursor->Release();
  fc->Release();
  // Three features give 4, one more than the nodes put out above. The same 4 is the total in the
  // progress texts below.
  ASSERT_EQ(H()->SkipNodes(0), 4);
  // The cook's own scan records the three features again, with content.
  RecordingProgressor progressor;
  RecordingTracker tracker;
  tracker.putref_Progressor(&progressor);
  EXPECT_EQ(Cook(layer, &tracker), MLT::kCookCompleted);
  EXPECT_EQ(H()->GetLastCookResult(), S_OK);
  // The order is that of the cook's steps: scan, leaf clustering, index nodes, interior nodes,
  // mipmaps. The same four opening messages are expected in the cancelled cook.
  EXPECT_EQ(progressor.messages,
            (std::vector<std::u16string>{u"Scanning features", u"Scanning features",
                                         u"Init Scanning for leaf nodes that are too small",
                                         u"Clustering leaf nodes by FID / material type",
                                         u"Scanning for type 0 leaf nodes that are too small 4 / 4",
                                         u"Scanning for type 0 leaf nodes that are too small 3 / 4",
                                         u"Scanning for type 0 leaf nodes that are too small 2 / 4",
                                         u"Scanning for type 0 leaf nodes that are too small 0 / 4",
                                         u"Populating index nodes",
                                         u"Clustering nodes for level 0", u"Clustering nodes for level 1",
                                         u"Populating interior nodes (level 1 of 1)", u"Building DXT mipmaps", kBlanks}));
  // Each finished step adds a lap, and the texts carry the limits in force. Clustering from 3 to 3
  // means that no leaves were merged.
  EXPECT_EQ(Laps(), (std::vector<std::u16string>{
                        u"Leaf Nodes Populated in:",
                        u"c_maxTriangles2Cluster(4999), c_maxTextureSize2Cluster(2048) updated in:",
                        u"Leaf Nodes Clustered, with c_maxClusteringDistance(100) from 3 to 3 in:",
                        u"Index Nodes Populated in:", u"c_maxTrianglesInNode(19999), c_maxTextureSize(16777216) updated in:",
                        u"Interior Nodes Populated in:"}));
  EXPECT_FALSE(H()->HasInaccessibleNodes());
  // Still 3 although the features had already been put out once before the cook: the scan's
  // recording replaces the earlier count and does not add to it.
  EXPECT_EQ(H()->GetCookerContext()->leafCount, 3);
  EXPECT_GT(H()->GetHistoricMoment(), 1.6e12);
  layer->Release();
}

// Stops in the middle of leaf clustering, after the scan has recorded both features. Afterwards
// the messages jump straight to the closing blanks, with no index, interior or mipmap step.
TEST_F(DriverTest, CancelThroughTheTrackerEndsWithTheBlankMessageAndAbort) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("cancel.gpkg");
  ASSERT_TRUE(cook_test::WritePrisms(path, "prisms", 2, 20.0));
  IFeatureLayer* layer = cook_test::OpenLayer(path, "prisms", true);
  MLT::SphereNode leaf;
  leaf.NodeId() = 1;
  leaf.radius = 1.0f;
  H()->AttachLODNode(&leaf);
  RecordingProgressor progressor;
  RecordingTracker tracker;
  tracker.putref_Progressor(&progressor);
  // Past the scan's eight questions (its own, the layer's one per feature
  // and at the cursor's end, and one per recorded leaf's progress), the
  // question after the first leaf clustering text.
  tracker.stopAt = 2 + 8;
  EXPECT_EQ(Cook(layer, &tracker), MLT::kCookCancelled);
  EXPECT_EQ(H()->GetLastCookResult(), E_ABORT);
  EXPECT_EQ(progressor.messages,
            (std::vector<std::u16string>{u"Scanning features", u"Scanning features",
                                         u"Init Scanning for leaf nodes that are too small",
                                         u"Clustering leaf nodes by FID / material type", kBlanks}));
  EXPECT_EQ(display->progressMaximum, 2);
  EXPECT_EQ(display->progressPosition, 1);
  // The clustering lap is written even though the cook was stopped within that step, and the 2 to
  // 2 shows both leaves still unmerged.
  EXPECT_EQ(Laps(), (std::vector<std::u16string>{
                        u"Leaf Nodes Populated in:",
                        u"c_maxTriangles2Cluster(4999), c_maxTextureSize2Cluster(2048) updated in:",
                        u"Leaf Nodes Clustered, with c_maxClusteringDistance(100) from 2 to 2 in:"}));
  // The two recorded leaves are no longer counted after a cancelled cook, while the cancelled
  // state itself stays set.
  EXPECT_EQ(H()->GetCookerContext()->leafCount, 0);
  EXPECT_TRUE(H()->GetCancelHolder()->IsCancelled());
  layer->Release();
}

}  // namespace
