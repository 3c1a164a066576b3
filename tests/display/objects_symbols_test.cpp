// Symbols drawn by the engine's symbol callback in a real frame: display
// lists only at full opacity, recompiled for a new scale, and the colour
// factors handed back.
#include <gtest/gtest.h>

#include <vector>

#include "display/EngineCallbacks.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Fonts.h"
#include "tests/render/cachetree/TreeDrawSupport.h"

namespace {

using tree_draw::TreeFrame;

struct SymbolFrame : TreeFrame {
  struct Step {
    uint8_t opacity;
    float scale;
    uint32_t listId;  // after the call
    bool listValid;
    bool factorsCopied;
  };
  // Runs the calls inside one frame and records the entry after each.
  std::vector<Step> Run(gmxiDataSet& set, std::vector<std::pair<uint8_t, float>> calls) {
    std::vector<Step> steps;
    sink.draw = [&] {
      PixelView();
      for (auto [opacity, scale] : calls) {
        vozDrawCachePars pars = Pars();
        pars.listsPermitted = pars.listsPermitted2 = 1;
        pars.opacity = opacity;
        pars.scale = scale;
        pars.color[0] = -1.0;
        SymbolCallback(static_cast<Skyvane*>(sky), &set, 0, &pars);
        const gmxiDataSet::SymbolEntry& e = set.Symbols()[0];
        steps.push_back({opacity, scale, e.listId, e.listValid, pars.color[0] == 0.25});
      }
    };
    Frame();
    sink.draw = nullptr;
    return steps;
  }
};

TEST_F(SymbolFrame, ListsOnlyAtFullOpacityAndPerScale) {
  sky->symbolColorFactors[0] = 0.25;
  gmxiDataSet set(static_cast<Skyvane*>(sky));
  set.SetSymbolCount(1);
  auto* tree = new GCacheTree;
  tree->AddGroupNode();
  tree->AddColorNode(200, 40, 40, 255);
  tree_draw::AddSquare(*tree, kGCacheV3F, 20, 20, 60, 60, 0);
  set.Symbols()[0].tree = tree;

  // At opacity 254 the symbol is drawn directly, every time.
  std::vector<Step> steps = Run(set, {{254, 1.0f}, {254, 1.0f}, {254, 1.0f}});
  for (const Step& s : steps) {
    EXPECT_EQ(s.listId, 0u);
    EXPECT_TRUE(s.factorsCopied);
  }
  // Full opacity: the first draw is direct (the last opacity was below
  // full), the next compiles a list, the one after only calls it, and a new
  // scale compiles the same list again.
  steps = Run(set, {{255, 1.0f}, {255, 1.0f}, {255, 1.0f}, {255, 2.0f}});
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].listId, 0u);
  EXPECT_TRUE(steps[0].listValid);
  EXPECT_NE(steps[1].listId, 0u);
  EXPECT_TRUE(steps[1].factorsCopied);
  EXPECT_EQ(steps[2].listId, steps[1].listId);
  EXPECT_FALSE(steps[2].factorsCopied);
  EXPECT_EQ(steps[3].listId, steps[1].listId);
  EXPECT_TRUE(steps[3].factorsCopied);
  EXPECT_EQ(set.Symbols()[0].scale, 2.0f);

  viewer->MakeContextCurrent();
  glDeleteLists(set.Symbols()[0].listId, 1);
  tree->Release();
}

TEST_F(SymbolFrame, AListedSymbolDrawsAsTheTreeDoes) {
  gmxiDataSet set(static_cast<Skyvane*>(sky));
  set.SetSymbolCount(1);
  auto* tree = new GCacheTree;
  tree->AddGroupNode();
  tree_draw::MarkUnlit(*tree);
  tree->AddColorNode(200, 40, 40, 255);
  tree_draw::AddSquare(*tree, kGCacheV3F, 20, 20, 60, 60, 0);
  set.Symbols()[0].tree = tree;
  auto drawAt = [&](bool lists) {
    sink.draw = [&, lists] {
      PixelView();
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      vozDrawCachePars pars = Pars();
      pars.listsPermitted = pars.listsPermitted2 = lists ? 1 : 0;
      pars.scale = 1.0f;
      SymbolCallback(static_cast<Skyvane*>(sky), &set, 0, &pars);
    };
    render_test::Pixels p = Frame(lists ? "symbol_from_list" : "symbol_direct");
    sink.draw = nullptr;
    return p;
  };
  render_test::Pixels direct = drawAt(false);
  Run(set, {{255, 1.0f}, {255, 1.0f}});
  ASSERT_NE(set.Symbols()[0].listId, 0u);
  render_test::Pixels listed = drawAt(true);
  const int y = kHeight - 1 - 40;
  const uint8_t* inside = listed.At(40, y);
  const uint8_t* outside = listed.At(100, y);
  EXPECT_NE(std::vector<uint8_t>(inside, inside + 3), std::vector<uint8_t>(outside, outside + 3));
  EXPECT_EQ(std::vector<uint8_t>(inside, inside + 3), std::vector<uint8_t>(direct.At(40, y), direct.At(40, y) + 3));
  EXPECT_NEAR(inside[0], 200, 2);
  EXPECT_NEAR(inside[1], 40, 2);
  viewer->MakeContextCurrent();
  glDeleteLists(set.Symbols()[0].listId, 1);
  tree->Release();
}

TEST_F(SymbolFrame, APendingFontRequestGoesToTheFontManagerOnce) {
  ASSERT_NE(sky->fontManager, nullptr);
  gmxiDataSet set(static_cast<Skyvane*>(sky));
  set.SetSymbolCount(1);
  auto* tree = new GCacheTree;
  tree->AddGroupNode();
  tree_draw::AddSquare(*tree, kGCacheV3F, 20, 20, 60, 60, 0);
  tree->fontRecord = new GCacheFontRecord;
  tree->fontRecord->name = String(u"DejaVu Sans");
  tree->fontRecord->size = 14.0;
  tree->fontRecord->recorded = 1;
  set.Symbols()[0].tree = tree;
  Run(set, {{254, 1.0f}});
  EXPECT_EQ(tree->fontRecord->recorded, 0);
  EXPECT_NE(sky->fontManager->CurrentFont(), nullptr);
  tree->Release();
}

}  // namespace
