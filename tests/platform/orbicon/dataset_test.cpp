/*
 * Checks that a data set keeps its state in its folder: settings go out to voz.xml and come back
 * on reopening, and tile files found there become nodes of the tile tree. Bad XML must leave an
 * error code and usable defaults. The tree tests ask for a tile and expect the closest existing
 * ancestor when the tile itself is absent. Each test has a temporary folder of its own, so nothing
 * carries over.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "orbicon_test_util.h"
#include "platform/orbicon/DataSet.h"

namespace {

TEST(DataSet, SettingsSurviveCloseAndReopen) {
  TempFolder folder;
  {
    // Lives in an inner scope, so it is destroyed before the same folder is opened again.
    vozDataSet ds(nullptr, folder.Utf16().c_str());
    EXPECT_EQ(ds.GetErrorCode(), 0);
    ds.SetDataType(1);
    // Markup characters, quotes and accented letters must be escaped and encoded to survive the
    // XML.
    ds.SetName(u"Relief <&> \"été\"");
    ds.SetCacheID(u"id-7");
    ds.SetTileSize(128);
    ds.SetDataFormat(6);
    ds.SetCompressionType(9);
    ds.SetCompressionQuality(60);
    ds.SetVersion(8);
    ds.SetExtent(-10.5, 20.25, 30, 40.125, -11000, 8848.1);
    ds.SetLevelLimits(2, 20);
    ds.SetMaxLevel(14);
    ds.SetCutLevel(3);
    ds.SetIsDraped(true);
    ds.SetFullyCached(true);
    ds.SetTextureMode(1);
    ds.SetSymbolTableSize(12);
    ds.SetTextureTableSize(5);
    ds.SetFaceDepth(2, 4);
    ds.Activate();
  }
  vozDataSet back(nullptr, folder.Utf16().c_str());
  ASSERT_EQ(back.GetErrorCode(), 0) << back.GetErrorText();
  EXPECT_EQ(back.GetDataType(), 1);
  EXPECT_EQ(std::u16string(back.GetName().c_str()), u"Relief <&> \"été\"");
  EXPECT_EQ(std::u16string(back.GetCacheID().c_str()), u"id-7");
  EXPECT_EQ(back.GetTileSize(), 128);
  EXPECT_EQ(back.GetDataFormat(), 6);
  EXPECT_EQ(back.GetCompressionType(), 9);
  EXPECT_EQ(back.GetCompressionQuality(), 60);
  EXPECT_EQ(back.GetVersion(), 8);
  double e[6];
  back.GetExtent(e);
  EXPECT_EQ(e[0], -10.5);
  EXPECT_EQ(e[3], 40.125);
  // Compared exactly: the stored text must give back the same double, even for 8848.1, which has
  // no exact binary form.
  EXPECT_EQ(e[5], 8848.1);
  int16_t lo, hi;
  back.GetLevelLimits(&lo, &hi);
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 20);
  EXPECT_EQ(back.GetMaxLevel(), 14);
  EXPECT_EQ(back.GetCutLevel(), 3);
  EXPECT_TRUE(back.GetIsDraped());
  EXPECT_TRUE(back.GetFullyCached());
  EXPECT_EQ(back.GetTextureMode(), 1);
  EXPECT_EQ(back.GetSymbolTableSize(), 12);
  EXPECT_EQ(back.GetTextureTableSize(), 5);
  EXPECT_EQ(back.GetFaceDepth(2), 4);
  EXPECT_EQ(back.GetFaceDepth(0), 0);
  int version = 0;
  // The second argument is the lowest version accepted: the stored 8 passes for 4 but not for 9.
  EXPECT_TRUE(vozDataSet::ValidOldVersion(folder.Utf8().c_str(), 4, &version));
  EXPECT_EQ(version, 8);
  EXPECT_FALSE(vozDataSet::ValidOldVersion(folder.Utf8().c_str(), 9, &version));
}

TEST(DataSet, TileLogSize) {
  TempFolder folder;
  vozDataSet ds(nullptr, folder.Utf16().c_str());
  ds.SetTileSize(256);
  EXPECT_EQ(ds.GetTileLogSize(), 8);
  ds.SetDataType(1);  // 257 samples: floor(257 / 2) = 128, still 8 bits
  EXPECT_EQ(ds.GetTileLogSize(), 8);
  ds.SetTileSize(512);
  // 513 samples halve to 256, which takes nine bits.
  EXPECT_EQ(ds.GetTileLogSize(), 9);
  // Elevation tiles have one sample more per side than the tile size, here at four bytes each.
  EXPECT_EQ(ds.GetTileBytes(), 513 * 513 * 4);
}

class MalformedVozXml : public ::testing::TestWithParam<const char*> {};

// Any of these texts must give error code 2, and a rejected tile size such as -5 must not replace
// the positive default.
TEST_P(MalformedVozXml, SetsAnErrorAndKeepsDefaults) {
  TempFolder folder;
  {
    std::ofstream f(folder.Utf8() + "/voz.xml", std::ios::binary);
    f << GetParam();
  }
  vozDataSet ds(nullptr, folder.Utf16().c_str());
  EXPECT_EQ(ds.GetErrorCode(), 2);
  EXPECT_GT(ds.GetTileSize(), 0);
  EXPECT_FALSE(vozDataSet::ValidOldVersion(folder.Utf8().c_str(), 0, nullptr) && ds.GetErrorCode() == 0);
}

// The cases cover broken structure (no root, an unclosed or mismatched tag, a second root, a
// repeated attribute), wrong content (text or a negative number as a size, 1e999 beyond the range
// of a double, a face list of two values) and character references to NUL.
INSTANTIATE_TEST_SUITE_P(Table, MalformedVozXml,
                         ::testing::Values("", "<vozDataSet>", "<vozDataSet><DataType>1</Datatype></vozDataSet>",
                                           "<other/>", "<vozDataSet><TileSize>abc</TileSize></vozDataSet>",
                                           "<vozDataSet><TileSize>-5</TileSize></vozDataSet>",
                                           "<vozDataSet><Extent south=\"1e999\"/></vozDataSet>",
                                           "<vozDataSet><Name>&bogus;</Name></vozDataSet>",
                                           "<vozDataSet a=\"1\" a=\"2\"/>",
                                           "<vozDataSet><FaceDepth>1 2</FaceDepth></vozDataSet>",
                                           "<vozDataSet></vozDataSet><extra/>", "\x01\x02\xff<<<>>>",
                                           "<vozDataSet><Name>a&#0;b</Name></vozDataSet>",
                                           "<vozDataSet><CacheID>x&#x00;</CacheID></vozDataSet>"));

TEST(DataSet, RawNulInVozXmlIsRefused) {
  TempFolder folder;
  {
    std::ofstream f(folder.Utf8() + "/voz.xml", std::ios::binary);
    // The length is given because a plain C string would end at the NUL; the 41 characters include
    // it. For the same reason this case cannot be in the table above.
    f << std::string("<vozDataSet><Name>a\0b</Name></vozDataSet>", 41);
  }
  vozDataSet ds(nullptr, folder.Utf16().c_str());
  EXPECT_EQ(ds.GetErrorCode(), 2);
  EXPECT_NE(ds.GetErrorText().find("NUL"), std::string::npos) << ds.GetErrorText();
}

// The search goes up from the wanted tile, halving row and column at each level, until it meets a
// node.
TEST(DataSet, FindMQTNodeGivesTheDeepestExistingNode) {
  TempFolder folder;
  vozDataSet ds(nullptr, folder.Utf16().c_str());
  ds.SetDataType(3);
  ds.SetTileSize(0);  // feature sets: engine level = grid level
  int l, r, c;
  // With no nodes at all the call fails and reports a negative level.
  EXPECT_FALSE(ds.FindMQTNode(2, 3, 1, 1, &l, &r, &c, true));
  EXPECT_LT(l, 0);
  ds.AddMQTNode(2, 0, 0, 0);
  ds.AddMQTNode(2, 1, 1, 0);
  ds.AddMQTNode(2, 3, 5, 2);  // inside (1, 1, 0): rows 4-7, cols 0-3 at level 3
  struct Case {
    int level, row, col, wantLevel, wantRow, wantCol;
  } cases[] = {
      {0, 0, 0, 0, 0, 0}, {1, 1, 0, 1, 1, 0}, {1, 0, 1, 0, 0, 0}, {3, 5, 2, 3, 5, 2},
      {4, 11, 5, 3, 5, 2}, {4, 10, 4, 3, 5, 2}, {3, 4, 3, 1, 1, 0}, {5, 0, 31, 0, 0, 0},
  };
  // Tile (4, 11, 5) has the parent (3, 5, 2), which exists. Tile (3, 4, 3) is absent and so is its
  // parent (2, 2, 1), so the answer is (1, 1, 0).
  for (const Case& k : cases) {
    ASSERT_TRUE(ds.FindMQTNode(2, k.level, k.row, k.col, &l, &r, &c, true)) << k.level << " " << k.row;
    EXPECT_EQ(l, k.wantLevel) << k.level << " " << k.row << " " << k.col;
    EXPECT_EQ(r, k.wantRow);
    EXPECT_EQ(c, k.wantCol);
  }
  EXPECT_FALSE(ds.FindMQTNode(3, 2, 0, 0, &l, &r, &c, true));  // another face
  EXPECT_FALSE(ds.FindMQTNode(2, 1, 2, 0, &l, &r, &c, true));  // row outside the level
  // A tile marked as empty counts as an existing node, so the search stops at level 2 instead of
  // climbing to the root.
  ds.SetVirtualTileAsEmpty(2, 2, 3, 3);
  EXPECT_TRUE(ds.IsVirtuallyEmpty(2, 2, 3, 3));
  EXPECT_TRUE(ds.FindMQTNode(2, 2, 3, 3, &l, &r, &c, true));
  EXPECT_EQ(l, 2);
  // The depth is a count of levels: the deepest node is at level 3, so it is 4.
  EXPECT_EQ(ds.GetFaceDepth(2), 4);
}

TEST(DataSet, NodesAreFoundFromTileFilesOfAReopenedFolder) {
  TempFolder folder;
  std::filesystem::create_directories(folder.Path() / "T1/L09/R00000001");
  // The single byte is no valid tile; the node is found by the file's presence alone.
  std::ofstream(folder.Path() / "T1/L09/R00000001/C00000000") << "x";
  vozDataSet ds(nullptr, folder.Utf16().c_str());  // texture, tile size 256: level 9 is grid level 1
  int l, r, c;
  // Three levels down, one tile covers 8 by 8. Row 9 and column 7 divided by 8 give row 1 and
  // column 0, the tile on disk.
  ASSERT_TRUE(ds.FindMQTNode(1, 12, 1 * 8 + 1, 0 * 8 + 7, &l, &r, &c, true));
  EXPECT_EQ(l, 9);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(c, 0);
}

TEST(DataSet, FeatureStateDefaultsAndSelectionRegistry) {
  TempFolder folder;
  vozDataSet ds(nullptr, folder.Utf16().c_str());
  bool visible = false;
  int32_t value = 0;
  ds.GetFeatureVisibility(5, &visible, &value);
  // A feature that was never set reports -1.
  EXPECT_EQ(value, -1);
  ds.SetFeatureVisibility(5, false, 9);
  ds.GetFeatureVisibility(5, &visible, &value);
  EXPECT_FALSE(visible);
  EXPECT_EQ(value, 9);
  double o[3], s[3], rot[3];
  EXPECT_FALSE(ds.GetFeatureTransformation(1, o, s, rot));
  // Even without a stored transformation the scale is filled in as 1, so a caller can apply the
  // result regardless.
  EXPECT_EQ(s[2], 1.0);
  EXPECT_EQ(vozDataSet::FindBySelectionId(ds.GetSelectionId()), &ds);
  // Kept for comparison with a second data set that is alive at the same time, since a shared id
  // would make the lookup ambiguous.
  const uint64_t id = ds.GetSelectionId();
  { vozDataSet other(nullptr, u""); EXPECT_NE(other.GetSelectionId(), id); }
  EXPECT_EQ(ds.GetInternalDataSet()->GetDataSet(), &ds);
}

}  // namespace
