/*
 * Checks how one tile of a group is made from the tiles of its child data sets. A test gives
 * children a node and a ready tile, hands them to the source and calls GetTile; Delivery::Load
 * stands in for the engine's loading, answers from a map and notes what was asked. From there a
 * child's stored file is moved or copied, the children are blended from the bottom up, or an empty
 * tile results. The fixture gives each test its own folder and registry. Settings must be written
 * before the source is built, and children handed over before GetTile.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "RasterTestSupport.h"
#include "datasources/GroupSource.h"
#include "framework/SettingsKey.h"
#include "layers/LayerInfo.h"
#include "platform/iconara/DXTC.h"
#include "platform/objectmodel/GroupBlending.h"
#include "platform/objectmodel/TextureCodec.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Registry.h"

using namespace rastertest;

namespace {

// Tile size 8: grid level 0 is engine level 3.
constexpr int kN = 8;
constexpr int kBase = 3;

// The child tiles the fake tile-loading callback delivers, and what it saw.
struct Delivery {
  using Key = std::tuple<vozDataSet*, int, int, int, int>;
  // Keyed by data set, face, level, row and column. The callback hands out pointers into these
  // vectors, so an entry must not be changed or erased while a tile is being built.
  std::map<Key, std::vector<uint8_t>> tiles;
  std::vector<std::pair<vozDataSet*, bool>> calls;  // data set, lock held
  void* context = nullptr;
  static Delivery* current;

  static bool Load(bool, void* context, vozDataSet* ds, Tile* node, void** data, int* size, int face, int level,
                   int row, int col, bool* empty, bool* hasData, bool* uniform, bool lockHeld) {
    Delivery* d = current;
    d->context = context;
    d->calls.emplace_back(ds, lockHeld);
    if (node != nullptr) return false;  // the group never hands a node
    auto it = d->tiles.find({ds, face, level, row, col});
    if (it == d->tiles.end()) return false;
    *data = it->second.data();
    *size = static_cast<int>(it->second.size());
    *empty = false;
    *hasData = true;
    *uniform = false;
    return true;
  }
};
Delivery* Delivery::current = nullptr;

// A group layer that may ask for every tile to be a blend.
class BlendingLayer final : public IGroupLayerBlending {
 public:
  explicit BlendingLayer(bool on) : on_(on) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == IGroupLayerBlending::kIID) {
      *ppv = static_cast<IGroupLayerBlending*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Does not delete the object, as the tests keep it on the stack. The count serves to show
  // whether the source holds the layer and lets it go again.
  ULONG Release() override { return --refs; }
  HRESULT get_BlendAllMembers(VARIANT_BOOL* on) override {
    *on = on_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  std::atomic<ULONG> refs{1};

 private:
  bool on_;
};

std::vector<uint8_t> Solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> t(kN * kN * 4);
  for (int k = 0; k < kN * kN; ++k) {
    t[4 * k] = r;
    t[4 * k + 1] = g;
    t[4 * k + 2] = b;
    t[4 * k + 3] = a;
  }
  return t;
}

// Whole-tile colour of the composed result after one opaque pass.
uint8_t OverEmpty(int c) { return static_cast<uint8_t>((c * 255) >> 8); }

class GroupSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    folder = Scratch("group-" + std::to_string(++serial));
    std::filesystem::create_directories(folder / "registry");
    // A registry of the test's own, empty at the start.
    if (const char* before = std::getenv("NIMBREL_REGISTRY_DIR")) previousRegistry = before;
    setenv("NIMBREL_REGISTRY_DIR", (folder / "registry").c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
    nimbrel::om::RegisterObjectModelClasses();
    FakeDisplay::Install(&display);
    Delivery::current = &delivery;
    engine.SetTileLoadingCallback(&Delivery::Load);
    group = MakeSet("group");
  }
  void TearDown() override {
    nimbrel::win::ResetRegistryForTests();
    if (previousRegistry.empty())
      unsetenv("NIMBREL_REGISTRY_DIR");
    else
      setenv("NIMBREL_REGISTRY_DIR", previousRegistry.c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
  }

  std::unique_ptr<vozDataSet> MakeSet(const std::string& name, int compression = 0, int format = 0) {
    const std::filesystem::path path = folder / name;
    std::filesystem::create_directories(path);
    const std::u16string wide = String::FromUtf8(path.string()).c_str();
    auto ds = std::make_unique<vozDataSet>(&engine, wide.c_str());
    ds->SetDataType(0);
    ds->SetTileSize(kN);
    ds->SetCompressionType(compression);
    ds->SetDataFormat(format);
    return ds;
  }
  // A child with a node and a delivered tile at (face 0, level, row, col).
  vozDataSet* Child(const std::string& name, std::vector<uint8_t> tile, int level = kBase + 2, int row = 1,
                    int col = 2, int compression = 0, int format = 0) {
    children.push_back(MakeSet(name, compression, format));
    vozDataSet* ds = children.back().get();
    // The node tells the group that the child has this tile; the entry in delivery.tiles gives its
    // content. The defaults here, in Get and in TileFile name the same tile, level 5, row 1,
    // column 2, and have to stay alike.
    ds->AddMQTNode(0, level, row, col);
    delivery.tiles[{ds, 0, level, row, col}] = std::move(tile);
    return ds;
  }
  // The percentage says how much shows through, so a child's opacity is 255 x (100 - percent) /
  // 100: 50 gives alpha 127 and 100 gives 0. The data set gets a bare pointer to the record, so
  // the fixture keeps the record alive.
  void Transparency(vozDataSet* child, int16_t percent) {
    records.push_back(std::make_unique<LayerInfo>());
    auto* entry = new DataViewEntry();  // the record owns it
    entry->transparency = percent;
    records.back()->dataViews.Add(entry);
    child->SetInternalGlobeLayer(records.back().get());
  }
  std::unique_ptr<GroupSource> Source(IUnknown* layer = nullptr) {
    auto s = std::make_unique<GroupSource>(false, false, &manager, &display, layer);
    s->SetCallbackContext(&display);
    return s;
  }
  // Hands the children over, first stored drawn first (ascending keys).
  void Hand(GroupSource& source, const std::vector<vozDataSet*>& order, const std::vector<int32_t>& smooth = {}) {
    const int count = static_cast<int>(order.size());
    // The two arrays come from malloc and are not freed here, because they pass to the source. The
    // keys stay with this function and need to last for the call alone.
    auto* sets = static_cast<vozDataSet**>(std::malloc(sizeof(vozDataSet*) * order.size()));
    auto* values = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * order.size()));
    std::vector<int> keys(order.size());
    for (int i = 0; i < count; ++i) {
      sets[i] = order[size_t(i)];
      values[i] = smooth.empty() ? 0 : smooth[size_t(i)];
      // The source sorts by falling key, so two children get 2 and 1 and keep the given order, the
      // bottom one first.
      keys[size_t(i)] = count - i;
    }
    source.PutChildrenDatasets(group.get(), count, sets, values, keys.data());
  }
  struct Result {
    int code;
    int bytes;
    bool hasData, uniform;
    std::vector<uint8_t> tile;
  };
  Result Get(GroupSource& source, int level = kBase + 2, int row = 1, int col = 2, bool request = false) {
    Result r{};
    // The 0xAB filling lets a test see that GetTile left the buffer alone. The buffer has room for
    // 8 x 8 pixels of four bytes, so Get cannot be used with larger tiles.
    r.tile.assign(kN * kN * 4, 0xAB);
    r.code = source.GetTile(request, r.tile.data(), &r.bytes, group.get(), 0, level, row, col, &r.hasData, &r.uniform);
    return r;
  }
  std::filesystem::path TileFile(vozDataSet* ds, int level = kBase + 2, int row = 1, int col = 2) {
    return std::filesystem::path(String(orbicon::TilePath(ds->GetDataPath(), 0, level, row, col).c_str()).ToUtf8());
  }
  void WriteTileFile(vozDataSet* ds, const std::string& content, int level = kBase + 2, int row = 1, int col = 2) {
    const std::filesystem::path p = TileFile(ds, level, row, col);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Writes the bytes and the type as given, so that malformed values can be stored as well. The
  // key is created when it is absent.
  void SetShortcut(DWORD type, const std::vector<uint8_t>& bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    RegSetValueExW(key, u"Cache Consolidation Shortcut", 0, type, bytes.data(), DWORD(bytes.size()));
    RegCloseKey(key);
  }
  static std::vector<uint8_t> Text(const std::u16string& s, bool terminated = true) {
    std::vector<uint8_t> b((s.size() + (terminated ? 1 : 0)) * 2, 0);
    std::memcpy(b.data(), s.data(), s.size() * 2);
    return b;
  }

  FakeDisplay display;
  Delivery delivery;
  // Members are destroyed in reverse order, so the data sets below are gone before the engine they
  // were built on.
  vozManager engine;
  DataSourceManager manager;
  std::filesystem::path folder;
  std::string previousRegistry;
  std::unique_ptr<vozDataSet> group;
  std::vector<std::unique_ptr<vozDataSet>> children;
  std::vector<std::unique_ptr<LayerInfo>> records;
};

TEST_F(GroupSourceTest, ConstructionNeedsDisplayAndManager) {
  GroupSource noDisplay(false, false, &manager, nullptr, nullptr);
  EXPECT_EQ(noDisplay.GetErrorCode(), 1);
  EXPECT_EQ(noDisplay.GetErrorText(), "GroupSource: Invalid argument(s)");
  GroupSource noManager(false, false, nullptr, &display, nullptr);
  EXPECT_EQ(noManager.GetErrorCode(), 1);
  auto fine = Source();
  EXPECT_EQ(fine->GetErrorCode(), 0);
}

TEST_F(GroupSourceTest, ConsolidationModeFromTheSettingsValue) {
  struct Case {
    const char* what;
    DWORD type;
    std::vector<uint8_t> bytes;
    int mode;
  };
  // The whole word move, in capitals or small letters, selects moving, and other readable text,
  // the empty one included, selects copying. A wrong type, an odd byte count, a lacking end mark
  // or too much data turns the shortcut off. The long text has 300 letters and the end mark, 602
  // bytes.
  const std::vector<Case> cases = {
      {"Move", REG_SZ, Text(u"Move"), GroupSource::kConsolidationMove},
      {"move", REG_SZ, Text(u"move"), GroupSource::kConsolidationMove},
      {"MOVE expandable", REG_EXPAND_SZ, Text(u"MOVE"), GroupSource::kConsolidationMove},
      {"x", REG_SZ, Text(u"x"), GroupSource::kConsolidationCopy},
      {"empty", REG_SZ, Text(u""), GroupSource::kConsolidationCopy},
      {"Moved", REG_SZ, Text(u"Moved"), GroupSource::kConsolidationCopy},
      {"a DWORD", REG_DWORD, {2, 0, 0, 0}, GroupSource::kConsolidationOff},
      {"odd size", REG_SZ, {'M', 0, 0}, GroupSource::kConsolidationOff},
      {"unterminated", REG_SZ, Text(u"Move", false), GroupSource::kConsolidationOff},
      {"over 520 bytes", REG_SZ, Text(std::u16string(300, u'm')), GroupSource::kConsolidationOff},
  };
  {
    // These two states have to come before the loop: once SetShortcut has run, the key and its
    // value exist.
    auto none = Source();
    EXPECT_EQ(none->GetConsolidationMode(), GroupSource::kConsolidationOff) << "no settings key";
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    RegCloseKey(key);
    auto missing = Source();
    EXPECT_EQ(missing->GetConsolidationMode(), GroupSource::kConsolidationOff) << "no value";
    ASSERT_EQ(velmar::OpenSettingsKey(&key), ERROR_SUCCESS);
    String text;
    EXPECT_FALSE(velmar::ReadRegistryText(key, u"Cache Consolidation Shortcut", &text)) << "never written back";
    RegCloseKey(key);
  }
  for (const Case& c : cases) {
    SetShortcut(c.type, c.bytes);
    auto source = Source();
    EXPECT_EQ(source->GetConsolidationMode(), c.mode) << c.what;
  }
}

TEST_F(GroupSourceTest, FullBlendPropertyReadOnlyWithTheSettingsKey) {
  BlendingLayer layer(true);
  BlendingLayer off(false);
  HKEY key = nullptr;
  // The key may be empty but must exist before the sources are built, since the blend property is
  // read in its presence alone.
  ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_FALSE(Source(&off)->GetFullBlend());
  EXPECT_FALSE(Source(nullptr)->GetFullBlend());
  auto source = Source(&layer);
  EXPECT_TRUE(source->GetFullBlend());
  EXPECT_GT(layer.refs.load(), 1u) << "the group layer is held";
  source->CleanUp();
  EXPECT_EQ(layer.refs.load(), 1u) << "clean-up releases it";
}

TEST_F(GroupSourceTest, WithoutChildrenTheBufferIsUntouched) {
  auto source = Source();
  const Result r = Get(*source);
  // Without children the source answers -1 and writes nothing, unlike a group whose children have
  // no tile there, which gives a valid empty tile in the test below.
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.tile, std::vector<uint8_t>(kN * kN * 4, 0xAB));
}

TEST_F(GroupSourceTest, NoChildAtTheLevelGivesAnEmptyTile) {
  // Only a coarser node exists.
  vozDataSet* coarse = Child("coarse", Solid(10, 20, 30, 255), kBase);
  auto source = Source();
  Hand(*source, {coarse});
  // The child's node two levels up covers the requested place, yet a tile made of enlarged coarse
  // data alone is not built. At least one child must have a node at the level itself.
  const Result r = Get(*source);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.hasData);
  EXPECT_TRUE(r.uniform);
  EXPECT_EQ(r.bytes, kN * kN * 4);
  EXPECT_EQ(r.tile, std::vector<uint8_t>(kN * kN * 4, 0));
  EXPECT_TRUE(delivery.calls.empty()) << "nothing is loaded";
}

TEST_F(GroupSourceTest, ConsolidationShortcutMovesTheOnlyChildsFile) {
  SetShortcut(REG_SZ, Text(u"Move"));
  vozDataSet* a = Child("a", Solid(100, 100, 100, 255));
  WriteTileFile(a, "tile");
  auto source = Source();
  Hand(*source, {a});
  const Result r = Get(*source);
  EXPECT_EQ(r.code, GroupSource::kTakenOver);
  EXPECT_FALSE(r.hasData);
  EXPECT_FALSE(std::filesystem::exists(TileFile(a)));
  EXPECT_TRUE(std::filesystem::exists(TileFile(group.get())));
  EXPECT_EQ(r.tile, std::vector<uint8_t>(kN * kN * 4, 0xAB)) << "the buffer is not written";

  // A request of the engine's own, or two children with the tile: no
  // shortcut (stored differently from the group, the opaque top child is
  // composed rather than copied).
  WriteTileFile(a, "tile");
  // The children have compression type 0, so 9 makes the group's storage differ and rules out
  // taking over the file of an opaque top child. What is left to test is the shortcut from the
  // settings.
  group->SetCompressionType(9);
  EXPECT_EQ(Get(*source, kBase + 2, 1, 2, true).code, 0);
  vozDataSet* b = Child("b", Solid(50, 50, 50, 255));
  WriteTileFile(b, "tile");
  Hand(*source, {a, b});
  const Result two = Get(*source);
  EXPECT_EQ(two.code, 0);
  EXPECT_EQ(two.tile, Solid(OverEmpty(50), OverEmpty(50), OverEmpty(50), 255)) << "the top child";
  EXPECT_TRUE(std::filesystem::exists(TileFile(a)));
  EXPECT_TRUE(std::filesystem::exists(TileFile(b)));
}

TEST_F(GroupSourceTest, ConsolidationCopyKeepsTheChildsFile) {
  SetShortcut(REG_SZ, Text(u"x"));
  vozDataSet* a = Child("a", Solid(100, 100, 100, 255));
  WriteTileFile(a, "tile");
  auto source = Source();
  Hand(*source, {a});
  EXPECT_EQ(Get(*source).code, GroupSource::kTakenOver);
  EXPECT_TRUE(std::filesystem::exists(TileFile(a)));
  EXPECT_TRUE(std::filesystem::exists(TileFile(group.get())));
}

TEST_F(GroupSourceTest, OpaqueTopChildDecides) {
  vozDataSet* bottom = Child("bottom", Solid(10, 10, 10, 255));
  vozDataSet* top = Child("top", Solid(255, 128, 0, 255));
  auto source = Source();
  Hand(*source, {bottom, top});

  // Stored alike, with a file: the file is copied even with the shortcut off.
  WriteTileFile(top, "top tile");
  // The search starts at the top. The top child is opaque at every pixel and stored like the
  // group, so its file can stand for the whole and the child below does not matter.
  const Result copied = Get(*source);
  EXPECT_EQ(copied.code, GroupSource::kTakenOver);
  EXPECT_EQ(copied.bytes, kN * kN * 4);
  EXPECT_EQ(copied.tile, Solid(255, 128, 0, 255)) << "the child's data as delivered";
  EXPECT_TRUE(std::filesystem::exists(TileFile(group.get())));
  EXPECT_TRUE(copied.hasData);
  ASSERT_EQ(delivery.calls.size(), 1u) << "the bottom child is not loaded";
  EXPECT_FALSE(delivery.calls[0].second) << "the top-down pass does not hold the lock";
  EXPECT_EQ(delivery.context, &display);

  // Stored differently: composed; 255 comes out as 254.
  group->SetCompressionType(9);
  const Result composed = Get(*source);
  EXPECT_EQ(composed.code, 0);
  EXPECT_EQ(composed.tile, Solid(254, OverEmpty(128), 0, 255));
}

TEST_F(GroupSourceTest, TranslucentTopChildBlendsAllChildrenBottomUp) {
  vozDataSet* bottom = Child("bottom", Solid(200, 200, 200, 255));
  vozDataSet* top = Child("top", Solid(100, 100, 100, 255));
  Transparency(top, 50);  // alpha 127
  auto source = Source();
  Hand(*source, {bottom, top});
  const Result r = Get(*source);
  EXPECT_EQ(r.code, 0);
  // Bottom: 200 x 255 >> 8 = 199; top: (199 x 129 + 100 x 127) >> 8 = 149.
  EXPECT_EQ(r.tile, Solid(149, 149, 149, 255));
  // Two loads and not three: the transparency in the record rules out the opaque case beforehand,
  // so the top child is not loaded once to look and again to blend.
  ASSERT_EQ(delivery.calls.size(), 2u);
  EXPECT_EQ(delivery.calls[0].first, bottom);
  EXPECT_TRUE(delivery.calls[0].second) << "the blend pass holds the lock";
  EXPECT_EQ(delivery.calls[1].first, top);
}

TEST_F(GroupSourceTest, OutputUndoesThePremultiplication) {
  // One child at 50 %: work (64, 127) for colour 130 gives 64 x 255 / 127.
  vozDataSet* only = Child("only", Solid(130, 0, 255, 255));
  Transparency(only, 50);
  auto source = Source();
  Hand(*source, {only});
  const Result r = Get(*source);
  EXPECT_EQ(r.code, 0);
  // Red is 130 x 127 >> 8 = 64, then 64 x 255 / 127 = 128. Blue is 255 x 127 >> 8 = 126, then 126
  // x 255 / 127 = 252. Both steps cut the fraction, so the full blue does not come back whole.
  EXPECT_EQ(r.tile, Solid(128, 0, static_cast<uint8_t>(((255 * 127) >> 8) * 255 / 127), 127));
}

TEST_F(GroupSourceTest, InvisibleChildLeavesNothing) {
  vozDataSet* gone = Child("gone", Solid(90, 90, 90, 255));
  Transparency(gone, 100);
  auto source = Source();
  Hand(*source, {gone});
  const Result r = Get(*source);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.hasData);
  EXPECT_EQ(r.tile, std::vector<uint8_t>(kN * kN * 4, 0));
}

TEST_F(GroupSourceTest, CoarserChildFillsBlocks) {
  // The bottom child's node is two levels up: each of its pixels fills a
  // 4 x 4 block of the requested tile (row 1, column 2 of level base + 2).
  std::vector<uint8_t> coarse(kN * kN * 4);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) {
      uint8_t* p = &coarse[4 * (y * kN + x)];
      // The ramps begin at 1 and not at 0, so a source pixel in the first row or column can be
      // told from a pixel that was left empty.
      p[0] = static_cast<uint8_t>(10 * x + 1);
      p[1] = static_cast<uint8_t>(10 * y + 1);
      p[2] = 0;
      p[3] = 255;
    }
  vozDataSet* bottom = Child("bottom", coarse, kBase, 0, 0);
  // Needed because a group without a node at the requested level gives an empty tile. Being clear
  // itself, it lets the bottom child show unchanged.
  vozDataSet* top = Child("top", Solid(0, 0, 0, 0));  // at the level, shows nothing
  Transparency(top, 50);
  auto source = Source();
  Hand(*source, {bottom, top});
  const Result r = Get(*source);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.hasData);
  // Offsets (2, 1) of a 4 x 4 split: source pixels x 4-5, y 2-3.
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j < kN; ++j) {
      const uint8_t* p = &r.tile[4 * (i * kN + j)];
      // Output columns 0 to 3 read source column 4 and columns 4 to 7 read 5; rows read 2 and 3
      // likewise. The first pixel thus has red 41 and green 21 in the source and 40 and 20 in the
      // result.
      const int sx = 4 + j / 4, sy = 2 + i / 4;
      EXPECT_EQ(p[0], OverEmpty(10 * sx + 1)) << i << "," << j;
      EXPECT_EQ(p[1], OverEmpty(10 * sy + 1)) << i << "," << j;
      EXPECT_EQ(p[3], 255);
    }
}

TEST_F(GroupSourceTest, SmoothMagnificationInterpolates) {
  // The bottom child one level up (row 0, column 1); the requested tile
  // (row 0, column 3) is its right half: work column j reads source x 4 + j / 2.
  std::vector<uint8_t> coarse = Solid(0, 0, 0, 255);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) coarse[4 * (y * kN + x)] = static_cast<uint8_t>(x >= 5 ? 200 : 0);
  for (const bool smooth : {true, false}) {
    // The tiles are keyed by data set address. Once the old sets are destroyed, their entries must
    // go as well, or a new set at the same address could meet them.
    children.clear();
    delivery.tiles.clear();
    vozDataSet* bottom = Child("bottom", coarse, kBase + 1, 0, 1);
    vozDataSet* top = Child("top", Solid(0, 0, 0, 0), kBase + 2, 0, 3);
    Transparency(top, 50);
    auto source = Source();
    Hand(*source, {bottom, top}, {smooth ? 1 : 0, 0});
    const Result r = Get(*source, kBase + 2, 0, 3);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.tile[0], 0);
    // Halfway between 0 and 200: 100, then 100 x 255 >> 8 = 99.
    EXPECT_EQ(r.tile[4 * 1], smooth ? 99 : 0) << smooth;
    EXPECT_EQ(r.tile[4 * 2], OverEmpty(200)) << smooth;
    EXPECT_EQ(r.tile[4 * 3], OverEmpty(200)) << smooth;
    EXPECT_EQ(r.tile[4 * 3 + 3], 255);
  }
}

TEST_F(GroupSourceTest, PixelFormsOfChildren) {
  struct Case {
    const char* what;
    int compression, format;
    std::vector<uint8_t> tile;
    std::vector<uint8_t> expected;  // the output's first pixel
    bool hasData;
  };
  // 5-5-5-1: red 31, green 16, blue 1, opaque.
  const uint16_t word = uint16_t((31 << 11) | (16 << 6) | (1 << 1) | 1);
  // The word is 0xFC03. Its five-bit parts are widened by a shift of three alone, so red 31
  // becomes 248 and not 255, as the expected values below state.
  std::vector<uint8_t> sixteen(kN * kN * 2);
  for (int k = 0; k < kN * kN; ++k) std::memcpy(&sixteen[2 * k], &word, 2);
  std::vector<uint8_t> clear16(kN * kN * 2, 0);
  // DXT5 blocks of a solid colour, and the pixels they decode to.
  const std::vector<uint8_t> solid = Solid(200, 100, 50, 255);
  std::vector<uint8_t> blocks(kN * kN);
  DXTC::CompressImageDXT5SSE2(solid.data(), blocks.data(), kN, kN, 0);
  std::vector<uint8_t> back(kN * kN * 4);
  // The compression loses detail, so the expected colour comes from decoding the blocks and not
  // from the colour put in.
  DXTC::DecompressImageDXT5(blocks.data(), back.data(), kN, kN);
  // The byte count decides how a tile is read. A child with DXT5 storage may deliver 64 bytes of
  // blocks or 256 bytes of decoded pixels. The last two cases have 252 and 1024 bytes, fit no form
  // of an 8 x 8 tile and are passed over without an error.
  const std::vector<Case> cases = {
      {"5-5-5-1", 0, 2, sixteen, {OverEmpty(0xF8), OverEmpty(0x80), OverEmpty(0x08), 255}, true},
      {"5-5-5-1 transparent", 0, 2, clear16, {0, 0, 0, 0}, false},
      {"DXT5 blocks", 11, 5, blocks, {OverEmpty(back[0]), OverEmpty(back[1]), OverEmpty(back[2]), 255}, true},
      {"DXT5 delivered decoded", 11, 5, solid, {OverEmpty(200), OverEmpty(100), OverEmpty(50), 255}, true},
      {"short 4-byte tile", 0, 0, std::vector<uint8_t>(kN * kN * 4 - 4, 255), {0, 0, 0, 0}, false},
      {"tile of another size", 0, 0, std::vector<uint8_t>(16 * 16 * 4, 255), {0, 0, 0, 0}, false},
  };
  int serial = 0;
  for (const Case& c : cases) {
    delivery.calls.clear();
    vozDataSet* child = Child("form" + std::to_string(++serial), c.tile, kBase + 2, 1, 2, c.compression, c.format);
    auto source = Source();
    Hand(*source, {child});
    const Result r = Get(*source);
    EXPECT_EQ(r.code, 0) << c.what;
    EXPECT_EQ(r.hasData, c.hasData) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(r.tile.begin(), r.tile.begin() + 4), c.expected) << c.what;
  }
}

TEST_F(GroupSourceTest, ChildrenSortedByDescendingKeyStably) {
  vozDataSet* a = Child("a", Solid(1, 1, 1, 255));
  vozDataSet* b = Child("b", Solid(2, 2, 2, 255));
  vozDataSet* c = Child("c", Solid(3, 3, 3, 255));
  auto source = Source();
  auto* sets = static_cast<vozDataSet**>(std::malloc(3 * sizeof(vozDataSet*)));
  auto* values = static_cast<int32_t*>(std::malloc(3 * sizeof(int32_t)));
  sets[0] = a, sets[1] = b, sets[2] = c;
  values[0] = 10, values[1] = 20, values[2] = 30;
  // The keys repeat, which Hand cannot do. Key 3 goes first, and a and c with key 1 keep the order
  // they came in.
  int keys[3] = {1, 3, 1};
  source->PutChildrenDatasets(group.get(), 3, sets, values, keys);
  int count = 0;
  vozDataSet** stored = source->GetChildrenDatasets(&count);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(stored[0], b);
  EXPECT_EQ(stored[1], a);
  EXPECT_EQ(stored[2], c);
  source->PutChildrenDatasets(group.get(), 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(source->GetChildrenDatasets(&count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(GroupSourceTest, ChildrenUpdateTheGroupsDrawingPriorityWord) {
  // Static because the service entry is a plain function pointer, and a lambda that converts to
  // one cannot capture. It is cleared as its content would survive a repeated run of the test.
  static std::vector<LONG> applied;
  applied.clear();
  DataSourceHostServices services = GetDataSourceHostServices();
  services.putLayerDrawingPriority = [](IUnknown*, IUnknown*, LONG word) -> HRESULT {
    applied.push_back(word);
    return S_OK;
  };
  SetDataSourceHostServices(services);
  BlendingLayer layer(false);
  ILayerRasterizeSetting* properties = display.PropertiesOf(&layer);
  struct Case {
    int maxLevel;
    LONG before, after;
  };
  // Bits 0, 6-8 and 9-19 kept, bits 1-5 get 31 - L, bits 20 and up cleared.
  const LONG kept = 1 | (5 << 6) | (1234 << 9);
  // In the first case the old level bits hold 3 and bit 20 is set; maximum level 10 turns the bits
  // into 31 - 10 = 21 and clears bit 20. Level 31 gives 0, the lowest value five bits can hold.
  const std::vector<Case> cases = {
      {10, kept | (1 << 20) | (3 << 1), kept | (21 << 1)},
      {0, kept, kept | (31 << 1)},
      {31, kept | (7 << 1), kept},
      {-1, kept | (9 << 1), kept | (9 << 1)},  // unknown: the level bits stay
  };
  vozDataSet* a = Child("a", Solid(1, 1, 1, 255));
  auto source = Source(&layer);
  for (const Case& c : cases) {
    properties->put_DrawingPriority(c.before);
    group->SetMaxLevel(c.maxLevel);
    // Handing over the children is what updates the word, so the old word and the maximum level
    // are set first.
    Hand(*source, {a});
    LONG now = 0;
    properties->get_DrawingPriority(&now);
    EXPECT_EQ(now, c.after) << c.maxLevel;
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back(), c.after);
  }
}

TEST_F(GroupSourceTest, LargeTilesGetTheirOwnWorkBuffer) {
  group->SetTileSize(1024);  // 4 MiB of pixels: above the first buffer
  children.push_back(MakeSet("big"));
  vozDataSet* big = children.back().get();
  big->SetTileSize(1024);
  const int level = big->GetTileLogSize();
  big->AddMQTNode(0, level, 0, 0);
  delivery.tiles[{big, 0, level, 0, 0}] = std::vector<uint8_t>(1024 * 1024 * 4, 255);
  auto source = Source();
  Hand(*source, {big});
  std::vector<uint8_t> tile(1024 * 1024 * 4);
  int bytes = 0;
  bool hasData = false, uniform = false;
  group->SetCompressionType(9);  // no file copy: composed
  EXPECT_EQ(source->GetTile(false, tile.data(), &bytes, group.get(), 0, level, 0, 0, &hasData, &uniform), 0);
  EXPECT_EQ(bytes, 1024 * 1024 * 4);
  EXPECT_EQ(tile[tile.size() - 4], 254);
  EXPECT_EQ(source->GetErrorCode(), 0);
}

}  // namespace

namespace {

TEST_F(GroupSourceTest, ChildrenOfAnotherTileSizeAreNotLoaded) {
  children.push_back(MakeSet("other"));
  vozDataSet* other = children.back().get();
  other->SetTileSize(16);
  // For a tile size of 16 level 6 is grid level 2, for the group's 8 it is grid level 3, so the
  // same numbers mean different places. The node exists at the requested level, row and column,
  // and still the child is passed over before a load, which would have given 1024 bytes for a
  // 256-byte tile.
  other->AddMQTNode(0, kBase + 3, 1, 2);
  delivery.tiles[{other, 0, kBase + 3, 1, 2}] = std::vector<uint8_t>(16 * 16 * 4, 255);
  auto source = Source();
  Hand(*source, {other});
  const Result r = Get(*source, kBase + 3, 1, 2);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.tile, std::vector<uint8_t>(kN * kN * 4, 0));
  EXPECT_FALSE(r.hasData);
  EXPECT_TRUE(delivery.calls.empty());
}

}  // namespace
