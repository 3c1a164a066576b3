// Multipatches drawn through the display: the routing by the display's
// state, the object model's drawer walking the selected part's passes, the
// object feature a tile gets, and a lit box drawn at once in a frame.
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "datasources/ZyrVectorSource.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/MultiPatchSkin.h"
#include "platform/orbicon/DataSource.h"
#include "render/MultiPatchDrawer.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/render/DrapeFrameSupport.h"
#include "tests/render/edits/GeometrySupport.h"

namespace fs = std::filesystem;
using drape_test::DrapeFrame;

namespace {

using edit_test::Make;

// A box over lon0..lon1, lat0..lat1 from 0 to height metres: four walls as
// triangle lists, the roof as a ring, all in one opaque material.
velmar::ComPtr<IGeometry> Box(double lon0, double lat0, double lon1, double lat1, double height, uint32_t rgba) {
  const WKSPointZ c[4] = {{lon0, lat0, 0}, {lon1, lat0, 0}, {lon1, lat1, 0}, {lon0, lat1, 0}};
  std::vector<std::vector<WKSPointZ>> parts;
  auto skin = std::make_shared<nimbrel::om::MultiPatchSkin>();
  skin->materials.push_back({});
  skin->materials[0].rgba = rgba;
  for (int i = 0; i < 4; ++i) {
    WKSPointZ a = c[i], b = c[(i + 1) % 4], aTop = a, bTop = b;
    aTop.Z = bTop.Z = height;
    parts.push_back({a, b, bTop, a, bTop, aTop});
    skin->parts.push_back({1, 0, {}});
  }
  std::vector<WKSPointZ> roof(c, c + 4);
  for (auto& p : roof) p.Z = height;
  roof.push_back(roof.front());
  parts.push_back(roof);
  skin->parts.push_back({0, 0, {}});
  velmar::ComPtr<IGeometry> g = Make(9, parts);
  EXPECT_EQ(nimbrel::om::SetMultiPatchSkin(g, skin), S_OK);
  return g;
}

struct MultiPatch : DrapeFrame {
  void TearDown() override {
    sky->drawMode = 0;
    sky->drawTree = nullptr;
    sky->textureTableLoaded = 0;
    sky->selectedPart = -1;
    sky->recordingFlagA = sky->recordingFlagB = 0;
    sky->vectorSource = nullptr;
    delete tree;
    DrapeFrame::TearDown();
  }
  IDisplay3DPriv3* P() { return static_cast<IDisplay3DPriv3*>(sky); }
  void Tree(uint8_t mode) {
    if (tree == nullptr) tree = new GCacheTree();
    sky->drawTree = tree;
    sky->drawMode = mode;
  }
  std::vector<LONG> Drawn() const { return nimbrel::render::DrawnPartsOf(sky->multiPatchDrawer.GetInterfacePtr()); }
  GCacheTree* tree = nullptr;
};

TEST_F(MultiPatch, TheDisplayStateRoutesAMultipatch) {
  velmar::ComPtr<IGeometry> box = Box(0, 0, 1, 1, 100, 0xFF0000FFu);
  velmar::ComPtr<IGeometry> polygon = Make(4, {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}}});
  struct Case {
    const char* name;
    uint8_t drawMode;
    bool tree, textureTable, containerFlag;
    IGeometry* geometry;
    HRESULT result;
    bool drawerUsed;
  } cases[] = {
      {"no drawing mode: to the vector containers", 0, false, false, true, box, S_FALSE, false},
      {"no drawing mode, no container flag", 0, false, false, false, box, S_FALSE, false},
      {"symbol recording draws at once into the tree", 1, true, false, false, box, S_OK, true},
      {"geometry recording without a tree", 2, false, true, false, box, E_FAIL, false},
      {"geometry recording without a table or a vector source", 2, true, false, false, box, S_FALSE, false},
      {"geometry recording with a table", 2, true, true, false, box, S_OK, true},
      {"not a multipatch: nothing drawn", 1, true, false, false, polygon, S_OK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sky->multiPatchDrawer = velmar::ComPtr<IUnknown>();
    sky->drawTree = nullptr;
    if (c.tree) Tree(c.drawMode);
    sky->drawMode = c.drawMode;
    sky->textureTableLoaded = c.textureTable;
    sky->recordingFlagA = c.containerFlag;
    EXPECT_EQ(P()->DrawMultiPatch(c.geometry), c.result);
    EXPECT_EQ(!Drawn().empty(), c.drawerUsed);
  }
  EXPECT_EQ(P()->DrawMultiPatch(nullptr), E_INVALIDARG);
}

// The drawer gives its part count n; the display draws the opaque pass
// (n + i) and then the translucent pass (2n + i) of every part, or of the
// selected part alone; the drawer draws each part in the pass it belongs to.
TEST_F(MultiPatch, TheSelectedPartAloneIsDrawnInBothPasses) {
  std::vector<std::vector<WKSPointZ>> parts;
  for (int i = 0; i < 4; ++i) parts.push_back({{i + 0.0, 0, 0}, {i + 1.0, 0, 0}, {i + 0.5, 1, 0}});
  velmar::ComPtr<IGeometry> g = Make(9, parts);
  Tree(1);
  struct Case {
    LONG selected;
    std::vector<LONG> drawn;
  } cases[] = {{2, {6, 10}}, {0, {4, 8}}, {-1, {4, 5, 6, 7, 8, 9, 10, 11}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    sky->selectedPart = c.selected;
    EXPECT_EQ(P()->DrawMultiPatch(g), S_OK);
    EXPECT_EQ(Drawn(), c.drawn);
  }
}

TEST_F(MultiPatch, TheDrawerDrawsEachPartInItsOwnPass) {
  // Part 0 opaque, part 1 translucent; a part of two points and one of an
  // unknown type draw nothing.
  auto skin = std::make_shared<nimbrel::om::MultiPatchSkin>();
  skin->materials = {{}, {}};
  skin->materials[0].rgba = 0xFF00FF00u;
  skin->materials[1].rgba = 0x8000FF00u;
  skin->parts = {{1, 0, {}}, {3, 1, {}}, {2, 0, {}}, {7, 0, {}}};
  const double nan = std::nan("");
  velmar::ComPtr<IGeometry> g = Make(9, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                          {{0, 0, nan}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                          {{0, 0, 0}, {1, 0, 0}},
                          {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}});
  ASSERT_EQ(nimbrel::om::SetMultiPatchSkin(g, skin), S_OK);
  Tree(1);
  nimbrel::render::RegisterMultiPatchDrawer();
  IMultiPatchDrawer* d = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_MultiPatchDrawer, nullptr, CLSCTX_ALL, __uuidof(IMultiPatchDrawer),
                               reinterpret_cast<void**>(&d)),
            S_OK);
  EXPECT_EQ(d->SetGeometry(nullptr, P()), E_POINTER);
  velmar::ComPtr<IGeometry> polygon = Make(4, {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}}});
  EXPECT_EQ(d->SetGeometry(polygon, P()), E_INVALIDARG);
  ASSERT_EQ(d->SetGeometry(g, P()), S_OK);
  LONG n = 0;
  ASSERT_EQ(d->get_PartCount(&n), S_OK);
  ASSERT_EQ(n, 4);
  struct Case {
    LONG index;
    HRESULT result;
  } cases[] = {{0, S_OK},     {1, S_OK},         {2, S_FALSE}, {3, S_FALSE}, {n + 0, S_OK}, {n + 1, S_FALSE},
               {2 * n + 0, S_FALSE}, {2 * n + 1, S_OK}, {3 * n, E_INVALIDARG}, {-1, E_INVALIDARG}};
  for (const Case& c : cases) EXPECT_EQ(d->DrawPart(c.index), c.result) << c.index;
  EXPECT_EQ(d->Finish(), S_OK);
  EXPECT_EQ(d->DrawPart(0), E_FAIL);
  d->Release();
}

// Without a texture table the tree becomes an object feature of the tile
// being made: its weight lies in 0 .. 1 and its bytes load back as the tree.
TEST_F(MultiPatch, WithoutATextureTableTheTreeBecomesAnObjectFeature) {
  const fs::path root = fs::temp_directory_path() / ("multipatch-object-" + std::to_string(getpid()));
  fs::create_directories(root);
  vozDataSet ds(nullptr, root.u16string().c_str());
  ds.SetDataType(2);
  gmxtManager manager;
  manager.SetTargetDataSet(&ds);
  // A feature layer (the coastline) for the source the objects go through.
  nimbrel::om::Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile("/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp", layer.put()),
            S_OK);
  ZyrVectorSource source(false, false, P(), layer.get(), sky->dataLibrary, &manager, 2);
  sky->vectorSource = &source;
  Tree(2);
  velmar::ComPtr<IGeometry> box = Box(10, 20, 10.01, 20.01, 30, 0xFF0000FFu);
  manager.ProcessFeaturesInit(true, true, 8, 0, 0, false);
  sky->drawParameter = 77;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(P()->DrawMultiPatch(box), S_OK);
  ASSERT_GT(tree->NodeCount(), 1);
  ASSERT_EQ(source.GetManager(), &manager);
  uint32_t length = 0;
  ASSERT_NE(tree->Save(6378137.0, &length), nullptr);
  sky->drawParameter = -1;
  ASSERT_EQ(manager.GetRunRecordCount(), 20);
  for (int i = 0; i < 20; ++i) {
    double weight = -1;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(manager.GetRunObject(i, &weight, &bytes));
    EXPECT_GE(weight, 0.0);
    EXPECT_LE(weight, 1.0);
    ASSERT_FALSE(bytes.empty());
    GCacheTree loaded;
    ASSERT_TRUE(loaded.Load(bytes.data(), int(bytes.size()), false));
    EXPECT_EQ(loaded.NodeCount(), tree->NodeCount());
    EXPECT_NEAR(loaded.origin[0], 10.005, 1e-9);
    EXPECT_NEAR(loaded.origin[1], 20.005, 1e-9);
  }
  sky->vectorSource = nullptr;
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// A box drawn at once shows its roof and, seen from the side, its walls,
// each lit by its own normal.
TEST_F(MultiPatch, ABoxDrawnAtOnceShowsItsLitFaces) {
  Place(0, 0, 3000);
  Settle();
  velmar::ComPtr<IGeometry> box = Box(4, -1, 6, 1, 400000, 0xFF2020E0u);
  Tree(2);
  sky->textureTableLoaded = 1;
  const render_test::Pixels p = Frame([&] { EXPECT_EQ(P()->DrawMultiPatch(box), S_OK); }, "drawing-lit-box");
  auto reddish = [](const uint8_t* q) { return q[0] > 60 && q[0] > 2 * q[1] && q[0] > 2 * q[2]; };
  int x = 0, y = 0;
  ASSERT_TRUE(PixelOf(5, 0, &x, &y, 400000));
  const uint8_t* roof = p.At(x, y);
  EXPECT_TRUE(reddish(roof)) << int(roof[0]) << " " << int(roof[1]) << " " << int(roof[2]);
  // The west wall faces the observer: between the roof's west edge and
  // the foot of the wall.
  int xTop = 0, yTop = 0, xFoot = 0, yFoot = 0;
  ASSERT_TRUE(PixelOf(4, 0, &xTop, &yTop, 400000));
  ASSERT_TRUE(PixelOf(4, 0, &xFoot, &yFoot, 0));
  ASSERT_LT(xFoot + 2, xTop - 2);
  const uint8_t* wall = p.At((xTop + xFoot) / 2, y);
  EXPECT_TRUE(reddish(wall)) << int(wall[0]) << " " << int(wall[1]) << " " << int(wall[2]);
  EXPECT_GT(std::abs(int(wall[0]) - int(roof[0])), 8) << "roof and wall are lit alike";
  ASSERT_TRUE(PixelOf(5, 5, &x, &y));
  EXPECT_FALSE(reddish(p.At(x, y)));  // beside the box
}

}  // namespace
