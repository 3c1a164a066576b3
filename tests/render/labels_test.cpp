// Labels of symbols: the layout rules (lines, placement, where clause), the
// where expression against a real feature class, and the two passes of a
// frame (hidden symbols without labels, conflicts printed once).
#include <cmath>
#include <filesystem>
#include <vector>

#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Layer.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Fonts.h"
#include "render/LabelLayout.h"
#include "render/OcclusionQueries.h"
#include "render/graphics/GCVertices.h"
#include "tests/render/DrapeFrameSupport.h"

using drape_test::DrapeFrame;

namespace {

// Follows a label from its text to the printed line. The table tests check the splitting into
// lines, the choice of a position and the building of a where clause as separate functions, and
// one test runs such clauses on a feature read from a shapefile. The last test builds symbols with
// labels by hand and draws them twice: the first pass draws the symbols and requests a second, and
// the second prints the labels. The font's print counter tells how many lines came out, so the
// passes must run in that order within one frame.
TEST(LabelLayout, TextsSplitIntoLines) {
  struct Case {
    const char16_t* name;
    std::u16string text;
    std::vector<std::u16string> lines;
  } cases[] = {
      {u"two lines", u"A\nB", {u"A", u"B"}},
      {u"runs of control characters", u"\r\n\tA\r\n\x01 B\n", {u"A", u" B"}},
      {u"empty", u"", {}},
      {u"blanks only", u"  ", {u"  "}},
      {u"surrogate pair", u"x\U0001F600", {u"x\U0001F600"}},
  };
  for (const Case& c : cases) {
    // The names are plain ASCII, so narrowing them character by character for the trace loses
    // nothing.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    labels::Lines lines;
    labels::SplitLines(c.text, &lines);
    ASSERT_EQ(lines.count, int(c.lines.size()));
    for (int i = 0; i < lines.count; ++i) EXPECT_TRUE(lines.line[i] == c.lines[size_t(i)]) << i;
  }
  // Past sixteen lines the rest stays on the last one.
  std::u16string many;
  for (int i = 0; i < 20; ++i) many += std::u16string(1, char16_t(u'a' + i)) + u"\n";
  labels::Lines lines;
  labels::SplitLines(many, &lines);
  EXPECT_EQ(lines.count, 16);
  EXPECT_TRUE(lines.line[15] == u"pqrst");
  // The character range the font must cover.
  labels::SplitLines(u"A \u0416", &lines);
  EXPECT_EQ(lines.lowByte, 0);
  // The range is kept in high bytes of UTF-16 units: the letter U+0416 gives 4 and the Latin A
  // gives 0.
  EXPECT_EQ(lines.highByte, 4);
  labels::SplitLines(u" \n ", &lines);
  // Blanks and control characters do not count, so the range stays empty, with its low end above
  // its high end. The same object held a range before, which shows that each split starts afresh.
  EXPECT_EQ(lines.lowByte, 65000);
  EXPECT_EQ(lines.highByte, -1);
}

// The lowest priority that is not zero wins, so 3 beats 5 in the second case, and zero rules a
// position out. NAN as the second argument stands for no fixed angle.
TEST(LabelLayout, PlacementFollowsThePriorities) {
  struct Case {
    uint8_t priorities[9];
    int position, code;
    double h, w, rowFactor;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0x60, -0.5, 1.0, -0.1},  // the first counts as 99
      {{0, 5, 3, 0, 0, 0, 0, 0, 0}, 2, 0x50, 0.5, 1.0, -0.1},
      {{4, 0, 0, 0, 4, 0, 0, 0, 0}, 0, 0x60, -0.5, 1.0, -0.1},  // ties to the earlier
      {{0, 0, 0, 0, 0, 1, 0, 0, 0}, 5, 0xD0, 0.5, 0.5, 1.0 / 3},
      {{0, 0, 0, 0, 0, 0, 0, 2, 0}, 7, 0xB0, 0, 0, 1.0 / 3},
      {{9, 9, 9, 9, 9, 9, 9, 9, 1}, 8, 0x90, 0.5, 0, 1.0 / 3},
  };
  for (const Case& c : cases) {
    const labels::Placement p = labels::ChoosePlacement(c.priorities, NAN);
    EXPECT_EQ(p.position, c.position);
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.h, c.h);
    EXPECT_EQ(p.w, c.w);
    EXPECT_EQ(p.rowFactor, c.rowFactor);
  }
  const uint8_t none[9] = {};
  // Upper row: the first line on top; lower row: the first line at 0.
  labels::Placement p = labels::ChoosePlacement(none, NAN);
  // Offsets count in lines, so with two lines in the upper row the first is lifted by one and the
  // last stays at 0.
  EXPECT_EQ(labels::LineOffset(p, 0, 2), 1.0);
  EXPECT_EQ(labels::LineOffset(p, 1, 2), 0.0);
  // A fixed angle: to the right while it points right, turned upright else.
  p = labels::ChoosePlacement(none, 30);
  EXPECT_EQ(p.code, 0xD0);
  EXPECT_NEAR(p.h, std::cos(M_PI / 6) * 0.707107, 1e-12);
  EXPECT_EQ(p.angle, 30);
  p = labels::ChoosePlacement(none, 150);
  EXPECT_EQ(p.code, 0xE0);
  // Text at 150 degrees would stand on its head, so it is turned by half a circle: 150 - 180 =
  // -30.
  EXPECT_EQ(p.angle, -30);
  EXPECT_EQ(p.rowFactor, 1.0 / 3);
  EXPECT_EQ(labels::LineOffset(p, 0, 3), 1.0);
}

// The expression is put in parentheses so that an OR inside it cannot loosen the object id
// condition. Parentheses must balance without closing more than were opened, or 1=1) OR (1=1 would
// break out of them. Quoted text is passed over, both for this count and for the square brackets
// that become blanks.
TEST(LabelLayout, WhereClauseKeepsTheObjectIdRestriction) {
  struct Case {
    std::u16string expression;
    bool sound;
    std::u16string clause;
  } cases[] = {
      {u"POP > 5", true, u"(POP > 5) AND (FID = 7)"},
      {u"[NAME] = 'a]b'", true, u"( NAME  = 'a]b') AND (FID = 7)"},
      {u"(a = 1) OR (b = \")\")", true, u"((a = 1) OR (b = \")\")) AND (FID = 7)"},
      {u"1=1) OR (1=1", false, u""},
      {u"(a = 1", false, u""},
      {u"a = 'open", false, u""},
  };
  for (const Case& c : cases) {
    std::u16string clause;
    EXPECT_EQ(labels::WhereClauseFor(c.expression, u"FID", 7, &clause), c.sound);
    // The clause is compared just for accepted expressions; what a refused one leaves in it is not
    // part of the test.
    if (c.sound) {
      EXPECT_TRUE(clause == c.clause);
    }
  }
}

TEST_F(DrapeFrame, LabelWhereExpressionAgainstAFeature) {
  const std::filesystem::path land = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  // The data comes from a system package, so its absence skips the test and does not fail it.
  if (!std::filesystem::exists(land)) GTEST_SKIP() << "python-cartopy-data is not installed";
  ILayer* layer = nullptr;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(land.c_str(), &layer), S_OK);
  IFeatureLayer* featureLayer = nullptr;
  ASSERT_EQ(layer->QueryInterface(__uuidof(IFeatureLayer), reinterpret_cast<void**>(&featureLayer)), S_OK);
  IFeatureClass* features = nullptr;
  featureLayer->get_FeatureClass(&features);
  ASSERT_NE(features, nullptr);
  IFeature* feature = nullptr;
  ASSERT_EQ(features->GetFeature(3, &feature), S_OK);
  struct Case {
    const char16_t* expression;
    bool matches;
  } cases[] = {{u"x", true}, {u"", true}, {u"1=1", true}, {u"1=0", false}, {u"1=1) OR (1=1", false}};
  // The empty expression and the bare x restrict nothing, 1=0 excludes the feature, and the
  // unbalanced expression counts as no match.
  for (const Case& c : cases) EXPECT_EQ(sky->FeatureMatchesWhereClause(String(c.expression), feature, features), c.matches);
  // Without a feature class there is nothing to query, so even 1=1 does not match.
  EXPECT_FALSE(sky->FeatureMatchesWhereClause(String(u"1=1"), feature, nullptr));
  feature->Release();
  features->Release();
  featureLayer->Release();
  layer->Release();
}

// Symbols with labels drawn in the frame's two passes.
struct LabelScene {
  // Borrowed from the display, so a scene has to be destroyed before its display is.
  gmxiDataSet* set;
  GCacheTree symbol, text;
  vozLabel label;
  // Holds the address of the member above, and the parts point at this list in turn, so a scene
  // must stay where it was built.
  std::vector<vozLabel*> entries{&label};
  GCVertices container{8};

  LabelScene(Skyvane* sky, const std::vector<std::pair<double, double>>& at, int16_t conflicts,
             const char16_t* words)
      : set(sky->internalGraphicsSet) {
    symbol.AddGroupNode();
    tree_draw::MarkUnlit(symbol);
    symbol.AddColorNode(40, 200, 90, 255);
    tree_draw::AddSquare(symbol, kGCacheV3F, -0.5, -0.5, 0.5, 0.5, 0.1);
    text.fontRecord = new GCacheFontRecord{String(u"DejaVu Sans"), 14.0, 0, 0};
    set->SetSymbolCount(2);
    set->Symbols()[0].tree = &symbol;
    set->Symbols()[0].flags = 1u << 2;  // a billboard
    set->Symbols()[1].tree = &text;
    // The parts use symbol 0, the square, while their label uses symbol 1, the tree that carries
    // the font.
    label.symbolIndex = 1;
    label.conflictDetection = conflicts;
    container.kind = 9;
    container.scale = 0.03;
    container.SetPartCount(int(at.size()));
    for (size_t k = 0; k < at.size(); ++k) {
      GCPart* part = container.Part(int(k));
      part->firstVertex = int32_t(k);
      part->pickOwner = reinterpret_cast<uint64_t>(set);
      part->symbolIndex = 0;
      part->shared = part->worldSized = part->secondPass = -1;
      part->featureId = int32_t(k);
      part->labels = reinterpret_cast<uint64_t>(&entries);
      // The text is filed under the same number as the part's featureId, which ties it to its
      // symbol.
      IntStringHashMap::Insert(&label.textCache, int32_t(k), String(words));
      GCVertex& v = container.vertices[k];
      v.lon = at[k].first;
      v.lat = at[k].second;
      double g[3];
      sky->GlobePosition(v.lon, v.lat, 0, g);
      v.globe = WKSPointZ{g[0], g[1], g[2]};
    }
    container.count = int32_t(at.size());
  }
  ~LabelScene() {
    for (int k = 0; k < container.PartCount(); ++k) container.Part(k)->drawable = nullptr;  // borrowed
    // The trees are members of this scene while the set lives on, so its pointers are cleared
    // before the table is emptied.
    set->Symbols()[0].tree = set->Symbols()[1].tree = nullptr;
    set->SetSymbolCount(0);
  }
  // Both passes of the deferred drawing; the lines the font printed.
  int Draw(Skyvane* sky) {
    GetOcclusionQueryPool().next = 0;
    EXPECT_EQ(sky->DrawGraphicsWithNames(&container), S_OK);
    EXPECT_TRUE(SecondPassRequestedFlag());
    // Pushes the first pass to the driver, so the work on its occlusion queries can begin before
    // the second pass wants the results.
    glFlush();
    vozBitmapFont* before = sky->fontManager->CurrentFont();
    const int printed = before ? before->GetPrintCount() : 0;
    // The flag is global state. It has to be cleared after the draw, or the next first pass would
    // run as a second one.
    SecondPassFlag() = 1;
    EXPECT_EQ(sky->DrawGraphicsWithNames(&container), S_OK);
    SecondPassFlag() = 0;
    SecondPassRequestedFlag() = 0;
    vozBitmapFont* font = sky->fontManager->CurrentFont();
    // The counter runs on over a font's lifetime, so an unchanged font has its earlier count taken
    // off: 5 before and 7 after give 2. A font that became current in the second pass counts in
    // full.
    return font ? font->GetPrintCount() - (font == before ? printed : 0) : 0;
  }
};

TEST_F(DrapeFrame, LabelsOfVisibleSymbolsArePrinted) {
  Place(0, 0, 10000);
  Settle();
  // Draw uses the font manager without a check of its own.
  ASSERT_NE(sky->fontManager, nullptr);
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> at;
    int16_t conflicts;
    const char16_t* words;
    // Counts lines and not labels, so one label of two lines gives 2.
    int printed;
  } cases[] = {
      {"two lines", {{0, 20}}, 0, u"A\nB", 2},
      {"behind the globe", {{180, 0}}, 0, u"A", 0},
      {"overlapping, conflict detection", {{0, 20}, {0, 20}}, 1, u"A", 1},
      {"overlapping, no conflict detection", {{0, 20}, {0, 20}}, 0, u"A", 2},
      {"empty text", {{0, 20}}, 0, u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case gives it its own text cache, and its destructor empties the shared
    // symbol table before the next.
    LabelScene scene(sky, c.at, c.conflicts, c.words);
    // Starts at a count no drawing can give, so a callback that does not run fails the comparison.
    int printed = -1;
    Frame([&] { printed = scene.Draw(sky); }, std::string("labels-") + (c.printed ? "shown" : "none"));
    EXPECT_EQ(printed, c.printed);
  }
}

}  // namespace
