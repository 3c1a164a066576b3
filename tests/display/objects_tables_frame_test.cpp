// A texture of a layer's "Tables" folder in a frame: the display saves a
// texture record as a table entry and its texture file, the engine's texture
// loading callback resolves a drawing tree's texture node to the layer's
// record of that number, and the tree drawn by the engine's draw callback
// shows the texture's pixels where its quad is.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "display/EngineCallbacks.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/GraphicsSettings.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "render/cachetree/TreeTransition.h"
#include "tests/render/cachetree/TreeDrawSupport.h"
#include "tests/tilecache/TempFolder.h"
#include "textures/GCTexture.h"
#include "tilecache/DataSetTables.h"
#include "tilecache/TextureThreads.h"

namespace {

using tree_draw::TreeFrame;

constexpr int kSide = 64;
constexpr int kX0 = 40, kY0 = 30;  // the quad's lower-left corner in the frame

// Four solid quadrants, rows from the texture's first: red and green, then
// blue and yellow. The first row lies along the quad's lower edge (texture
// coordinate t = 0). Solid blocks survive DXT closely.
const uint8_t kQuadrant[4][3] = {{230, 20, 20}, {20, 200, 40}, {30, 40, 220}, {240, 220, 30}};
int QuadrantOf(int column, int row) { return (row < kSide / 2 ? 0 : 2) + (column < kSide / 2 ? 0 : 1); }

GCTexture* QuadrantRecord() {
  auto* r = new GCTexture();
  r->width = r->height = kSide;
  r->channels = 3;
  r->byteSize = kSide * kSide * 3;
  r->compressionType = 2;
  r->key = 0x5151;
  r->pixels = static_cast<uint8_t*>(std::malloc(r->byteSize));
  for (int row = 0; row < kSide; ++row)
    for (int column = 0; column < kSide; ++column)
      std::memcpy(r->pixels + (row * kSide + column) * 3, kQuadrant[QuadrantOf(column, row)], 3);
  r->ownsPixels = 1;
  return r;
}

// Waits until the definer has nothing queued and is not defining.
void DefinerIdle() {
  TextureDefinerState& d = TextureDefiner();
  for (int i = 0; i < 3000; ++i) {
    bool empty = true;
    if (d.lock != nullptr) {
      EnterCriticalSection(d.lock);
      for (const auto& list : d.lists) empty = empty && list.empty();
      LeaveCriticalSection(d.lock);
    }
    if (empty && !d.busy) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct TablesFrame : TreeFrame {
  void SetUp() override {
    TreeFrame::SetUp();
    nimbrel::om::RegisterObjectModelClasses();
    display = static_cast<SimpleSkyvane*>(sky);
    set = new vozDataSet(&manager, U16(temp.path()).c_str());
    layer = new LayerInfo();
    set->SetInternalGlobeLayer(layer);
    data = new gmxiDataSet(display, set);
  }
  void TearDown() override {
    SimpleSkyvane::StopTextureThreads(display, true, true);
    viewer->MakeContextCurrent();
    delete data;
    set->SetInternalGlobeLayer(nullptr);
    delete set;
    delete layer;  // frees its texture records with the context current
    nimbrel::om::SetGraphicsSettingsForTests(true, 1);
    TreeFrame::TearDown();
  }
  TempFolder temp;
  vozManager manager;
  LayerInfo* layer = nullptr;
  SimpleSkyvane* display = nullptr;
  vozDataSet* set = nullptr;
  gmxiDataSet* data = nullptr;
};

TEST_F(TablesFrame, ATextureFromTheTablesFolderIsDrawnWhereItsQuadIs) {
  // The table: entry 0 and its texture file, converted in this process (as
  // where no helper runs).
  viewer->MakeContextCurrent();
  display->texturesConvert = 1;
  const uint8_t helper = display->helperAvailable;
  display->helperAvailable = 0;
  GCTexture* saved = QuadrantRecord();
  display->textureRecords.Add(saved);
  ASSERT_TRUE(DataSetTables::SaveTextureTable(display, nullptr, set, 0));
  display->helperAvailable = helper;
  display->textureRecords.RemoveAt(-1);
  String suffix;
  SimpleSkyvane::GetTextureFormatSuffix(display, &suffix);
  const std::filesystem::path tables = temp / "Tables";
  ASSERT_TRUE(std::filesystem::exists(tables / "i00000000.dat"));
  ASSERT_TRUE(std::filesystem::exists(tables / ("i00000000.dat" + suffix.ToUtf8()))) << suffix.ToUtf8();
  GCTexture::Release(saved);
  delete saved;

  // A stored tree naming texture 0, resolved through the layer's table.
  GCacheTree tree;
  tree.AddGroupNode();
  tree_draw::MarkUnlit(tree);
  tree.AddColorNode(255, 255, 255, 255);
  const int index = tree.AddTextureNode(0);
  tree_draw::AddSquare(tree, kGCacheT2F_V3F, kX0, kY0, kX0 + kSide, kY0 + kSide, 0);
  void* trees[] = {&tree};
  ASSERT_TRUE(TextureLoadingCallback(false, display, data, 1, trees));
  auto* node = static_cast<GCacheTextureNode*>(tree.Node(index));
  ASSERT_GE(layer->textures.GetCount(), 1);
  ASSERT_NE(node->record, nullptr);
  EXPECT_EQ(node->record, layer->textures[0]);

  // Frames until the record is defined from its file and uploaded; then the
  // tree is drawn often enough in one frame to end any fade.
  const int draws = 2 * GetTreeTransition().steps + 2;
  sink.draw = [&] {
    TreeFrame::PixelView();
    for (int i = 0; i < draws; ++i) {
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      glDisable(GL_DEPTH_TEST);
      vozDrawCachePars pars = Pars(0);
      pars.layerRecord = layer;
      ObjectDrawCallback(display, &tree, &pars);
    }
  };
  render_test::Pixels p;
  bool shown = false;
  for (int frame = 0; frame < 20 && !shown; ++frame) {
    p = Frame();
    // Idle, then stopped: joining the definer orders what it wrote before
    // this thread and the next frame read it (the next queueing starts it
    // again).
    DefinerIdle();
    SimpleSkyvane::StopTextureThreads(display, true, true);
    shown = node->record->glNames[0] != 0 && (node->record->slotFlags[0] & GCTexture::kDefined);
  }
  ASSERT_TRUE(shown);
  p = Frame("tables_texture_in_frame");
  sink.draw = nullptr;
  // Inside each quadrant (away from its edges) the quadrant's colour. The
  // quad's rows go up from kY0; the frame's rows are read from its top.
  for (int q = 0; q < 4; ++q) {
    const int column = (q % 2) * kSide / 2 + kSide / 4, row = (q / 2) * kSide / 2 + kSide / 4;
    const uint8_t* got = p.At(kX0 + column, p.height - 1 - (kY0 + row));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], kQuadrant[q][c], 12) << "quadrant " << q << " channel " << c;
  }
  // Outside the quad the clear colour.
  const uint8_t* outside = p.At(kX0 - 10, p.height - 1 - (kY0 - 10));
  EXPECT_EQ(outside[0] + outside[1] + outside[2], 0);
  node->record = nullptr;  // the layer's record, freed with the layer
}

}  // namespace
