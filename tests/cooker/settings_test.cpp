/*
 * Checks how the cooker's settings pass between the registry and the static fields of
 * CookerSettings. A test seeds values, or leaves the key absent, runs one of the read calls and
 * then compares both sides: the field the cooker would use and the value left in the registry. The
 * two may differ on purpose, since a number above its limit is cut in the field alone, while a
 * value of an unusable type is replaced in the registry too.
 */
#include <gtest/gtest.h>

#include "cooker/CookerSettings.h"
#include "tests/framework/settings_test_support.h"

namespace {

using cooker::CookerSettings;

// The static fields outlive a test, so they are reset on both sides of it. The reset runs after
// the base's set-up and before its tear-down, while whatever the base provides is in place.
class CookerSettingsTest : public nimbrel::test::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    CookerSettings::ResetForTests();
  }
  void TearDown() override {
    CookerSettings::ResetForTests();
    SettingsTest::TearDown();
  }
};

TEST_F(CookerSettingsTest, MissingKeyIsCreatedWithTheDefaults) {
  ASSERT_FALSE(SettingsKeyExists());
  CookerSettings::ReadPass();
  const struct {
    const char16_t* name;
    DWORD value;
  } dwords[] = {
      {u"MLT Cooker: maximum triangles to cluster", 4999},
      {u"MLT Cooker: maximum clustering distance for city data", 100},
      {u"MLT Cooker: maximum texture size [pixels]", 16777216},
      {u"MLT Cooker: max. texture to cluster", 2048},
      {u"MLT Cooker: minimum node count that needs LODs", 3},
      {u"MLT Cooker: maximum root-children node count", 31},
      {u"MLT Cooker: ETC2 maximum number of threads", 8},
  };
  for (const auto& d : dwords) EXPECT_EQ(ReadDword(d.name), d.value) << std::string(d.name, d.name + 20);
  auto raw = ReadRaw(u"MLT Cooker: ETC2 EFFORT param[%]");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(raw->bytes.size(), 12u);  // (5 characters + 1) x 2
  EXPECT_EQ(ReadText(u"MLT Cooker: ETC2 EFFORT param[%]"), u"5.0 %");
  // The values of the other steps are not part of this pass.
  EXPECT_FALSE(ValueExists(u"MLT Cooker: maximum triangles in node"));
  EXPECT_FALSE(ValueExists(u"MLT Cooker: output DDS"));
}

TEST_F(CookerSettingsTest, TextureToClusterClampedOnlyWhenRead) {
  struct Case {
    // The rows fit a cap of half the side of the maximum square: 16777216 is 4096 x 4096, so 4096
    // is cut to 2048, while 67108864 is 8192 x 8192 and lets 4096 through. 1000 lies below the cap
    // and stays.
    DWORD stored, maxTexture;
    int32_t expected;
  } cases[] = {{4096, 16777216, 2048}, {4096, 67108864, 4096}, {1000, 16777216, 1000}, {4096, 0, 0}};
  for (const Case& c : cases) {
    CookerSettings::ResetForTests();
    SeedDword(u"MLT Cooker: max. texture to cluster", c.stored);
    SeedDword(u"MLT Cooker: maximum texture size [pixels]", c.maxTexture);
    CookerSettings::ReadPass();
    EXPECT_EQ(CookerSettings::maxTextureToCluster, c.expected) << c.stored << " " << c.maxTexture;
    EXPECT_EQ(ReadDword(u"MLT Cooker: max. texture to cluster"), c.stored);  // the registry keeps its value
  }
  // Negative sizes give a cap of 0 without a NaN.
  EXPECT_EQ(CookerSettings::TextureToClusterCap(-1), 0);
}

TEST_F(CookerSettingsTest, TheMaximumTextureEdgeIsTheSideOfTheMaximumSquare) {
  struct Case {
    // The side is rounded down: 1048575 is one short of 1024 x 1024 and gives 1023. Zero and
    // negative sizes fall back to 4096, the side of the default 16777216.
    int32_t pixels, edge;
  } cases[] = {{16777216, 4096}, {1048576, 1024}, {1000000, 1000}, {1048575, 1023}, {1, 1}, {0, 4096}, {-5, 4096}};
  for (const Case& c : cases) {
    CookerSettings::maxTextureSize = c.pixels;
    EXPECT_EQ(CookerSettings::MaxTextureEdge(), c.edge) << c.pixels;
  }
}

TEST_F(CookerSettingsTest, EffortForms) {
  const char16_t* name = u"MLT Cooker: ETC2 EFFORT param[%]";
  // A DWORD becomes the float and a text.
  SeedDword(name, 7);
  CookerSettings::ReadPass();
  EXPECT_FLOAT_EQ(CookerSettings::etc2Effort, 7.0f);
  EXPECT_EQ(ReadText(name), u"7 %");
  // A text is parsed.
  SeedText(name, u"0.5 %");
  CookerSettings::ReadPass();
  EXPECT_FLOAT_EQ(CookerSettings::etc2Effort, 0.5f);
  // An unusable value is overwritten with the current effort.
  const BYTE binary[] = {1, 2, 3};
  SeedRaw(name, REG_BINARY, binary, 3);
  CookerSettings::ReadPass();
  // The text comes from the 0.5 that the previous pass left in the field, so the steps of this
  // test depend on their order and must not be separated by a reset.
  EXPECT_EQ(ReadText(name), u"0.50 %");
  EXPECT_FLOAT_EQ(CookerSettings::etc2Effort, 0.5f);
  // Unterminated and odd-length texts are written back too.
  const char16_t unterminated[] = {u'3', u' ', u'%'};
  SeedRaw(name, REG_SZ, unterminated, sizeof(unterminated));
  CookerSettings::ReadPass();
  EXPECT_EQ(ReadText(name), u"0.50 %");
  // Three bytes hold one whole UTF-16 unit and half of another.
  SeedRaw(name, REG_SZ, "\x33\x00\x00", 3);
  CookerSettings::ReadPass();
  EXPECT_EQ(ReadText(name), u"0.50 %");
  // Too long for the 256-byte buffer.
  SeedText(name, std::u16string(200, u'9'));
  // 200 characters take 400 bytes even before a terminator.
  CookerSettings::ReadPass();
  EXPECT_EQ(ReadText(name), u"0.50 %");
  // The empty text reads as 0.
  SeedRaw(name, REG_SZ, "", 0);
  CookerSettings::ReadPass();
  EXPECT_FLOAT_EQ(CookerSettings::etc2Effort, 0.0f);
}

TEST_F(CookerSettingsTest, DwordRuleWritesBackWrongTypes) {
  SeedText(u"MLT Cooker: maximum triangles to cluster", u"12");
  SeedDword(u"MLT Cooker: maximum root-children node count", 0xFFFFFFFFu);
  CookerSettings::ReadPass();
  EXPECT_EQ(CookerSettings::maxTrianglesToCluster, 4999);
  // The text "12" is not converted to a number: the default replaces it in the field and in the
  // registry.
  EXPECT_EQ(ReadDword(u"MLT Cooker: maximum triangles to cluster"), 4999u);
  EXPECT_EQ(CookerSettings::maxRootChildren, -1);  // used as signed
}

TEST_F(CookerSettingsTest, InteriorNodeValues) {
  uint8_t multi = 1;
  CookerSettings::ReadInteriorNodeSettings(true, &multi);
  EXPECT_EQ(ReadDword(u"MLT Cooker: maximum triangles in node"), 19999u);
  EXPECT_EQ(ReadDword(u"MLT Cooker: Number of Worker Threads"), 8u);
  EXPECT_EQ(multi, 1);
  struct Case {
    // The count is limited to 64 as an unsigned number: 0xFFFFFFFF gives 64, where a signed
    // reading would see -1 and not exceed the limit. A count of 1 also clears the multi flag.
    DWORD stored;
    bool type2;
    uint32_t threads;
    uint8_t multi;
  } cases[] = {{100, true, 64, 1}, {0xFFFFFFFFu, false, 64, 1}, {1, true, 1, 0}, {16, false, 16, 1}};
  for (const Case& c : cases) {
    CookerSettings::ResetForTests();
    SeedDword(u"MLT Cooker: Number of Worker Threads", c.stored);
    // Set again for each row, because the row with one thread leaves it at 0.
    multi = 1;
    CookerSettings::ReadInteriorNodeSettings(c.type2, &multi);
    EXPECT_EQ(c.type2 ? CookerSettings::workerThreadsJobType2 : CookerSettings::workerThreadsOtherJobs, c.threads);
    EXPECT_EQ(multi, c.multi);
    EXPECT_EQ(ReadDword(u"MLT Cooker: Number of Worker Threads"), c.stored);
  }
}

TEST_F(CookerSettingsTest, OutputDDS) {
  EXPECT_TRUE(CookerSettings::ReadOutputDDS());
  EXPECT_EQ(ReadDword(u"MLT Cooker: output DDS"), 1u);
  // No reset is needed here: the second call reads the registry again instead of keeping the first
  // answer.
  SeedDword(u"MLT Cooker: output DDS", 0);
  EXPECT_FALSE(CookerSettings::ReadOutputDDS());
}

}  // namespace
