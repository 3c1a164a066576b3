// The rasterized map source: the pixel conversions of its drawing modes, its
// level rules, the date-line repeat, pages and tiles, its construction, the
// tile-cook answer drawn with it, and real coastlines against GDAL's
// rasterizer.
#include <gtest/gtest.h>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datasources/DataSourceHost.h"
#include "tests/datasources/RasterTestSupport.h"
#include "datasources/TileExtent.h"
#include "datasources/rasterized/DrawnPixels.h"
#include "datasources/rasterized/TileCookRequest.h"
#include "datasources/rasterized/ZyrRasterizedMapSource.h"
#include "framework/SettingsKey.h"
#include "platform/objectmodel/DrawingSwitches.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/GraphicsLayer.h"
#include "platform/objectmodel/MapDrawing.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/windows/Registry.h"
#include "platform/windows/WinError.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
using namespace velmar::rasterized;

// Tests that draw this shapefile look for it first and skip when it is absent, so the suite still
// runs on a machine without the data.
constexpr const char* kLand = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

// ---- The display as the source sees it: each layer its own globe
// properties and its extent as the layer reports it.
struct HostServices {
  // The map holds a reference on each properties object, so settings a test makes live until
  // Install(false) clears them. The keys are bare addresses and keep no layer alive.
  static std::map<IUnknown*, Ref<ILayerGlobeProperties>>& Properties() {
    static std::map<IUnknown*, Ref<ILayerGlobeProperties>> all;
    return all;
  }
  // COM gives one IUnknown pointer per object whichever interface is asked, while the interface
  // pointers of a class with several bases, such as HostLayer, differ. The reference is released
  // at once because the result serves only as a map key.
  static IUnknown* Identity(IUnknown* p) {
    IUnknown* id = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id));
    id->Release();
    return id;
  }
  // SetUp installs the two callbacks and TearDown puts back an empty service table and drops the
  // properties, so no setting leaks from one test into the next.
  static void Install(bool on) {
    DataSourceHostServices s;
    if (on) {
      // The object is created on the first request for a layer and the same one is returned
      // afterwards. A test can therefore set options through Of before it builds the source, and
      // the source then finds them.
      s.getLayerGlobeProperties = [](IUnknown*, IUnknown* layer, IUnknown** out) -> HRESULT {
        auto& p = Properties()[Identity(layer)];
        if (!p) PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0x17, ILayerGlobeProperties::kIID, p.put_void());
        p.CopyTo(reinterpret_cast<ILayerGlobeProperties**>(out));
        return S_OK;
      };
      s.getLayerExtent = [](IUnknown*, IUnknown* layer, IUnknown** out) -> HRESULT {
        Ref<ILayerExtentSource> source = QueryAs<ILayerExtentSource>(layer);
        IEnvelope* e = nullptr;
        // The returned code is ignored and only the pointer counts: a layer without the extent
        // interface, or one that leaves the pointer null, ends as E_FAIL below.
        if (source) source->get_Extent(&e);
        *out = e;
        return e ? S_OK : E_FAIL;
      };
    } else {
      Properties().clear();
    }
    SetDataSourceHostServices(s);
  }
  // Goes through the installed callback rather than the map, so it also creates the properties of
  // a layer nobody has asked about yet. It needs Install(true) to have run.
  static Ref<IUnknown> Of(IUnknown* layer) {
    Ref<IUnknown> p;
    GetDataSourceHostServices().getLayerGlobeProperties(nullptr, layer, p.put());
    return p;
  }
};

// The display the sources hold: an object that answers nothing else.
class BareDisplay final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = iid == IID_IUnknown ? this : nullptr;
    // The comma expression takes the caller's reference before yielding S_OK, as COM requires of a
    // successful query.
    return *ppv ? (AddRef(), S_OK) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, since the display is a member of the test fixture. The count
  // starts at 1 for that owner.
  ULONG Release() override { return --refs; }
  std::atomic<ULONG> refs{1};
};

// A layer the host holds that cannot be copied (no persistence): a raster
// catalog's switch, a selection whose clearing is counted, an extent.
class HostLayer final : public ILayer, public ILayerExtentSource, public ILayerSelection,
                        public IRasterCatalogRasterization {
 public:
  // Each cast selects a different base subobject, and IUnknown is answered through ILayer so that
  // the object has a single identity. The raster catalog interface is offered only while catalog
  // is set, which lets one class play both kinds of layer.
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid == IID_IUnknown || iid == ILayer::kIID) *ppv = static_cast<ILayer*>(this);
    else if (iid == ILayerExtentSource::kIID) *ppv = static_cast<ILayerExtentSource*>(this);
    else if (iid == ILayerSelection::kIID) *ppv = static_cast<ILayerSelection*>(this);
    else if (iid == IRasterCatalogRasterization::kIID && catalog) *ppv = static_cast<IRasterCatalogRasterization*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Nothing is deleted at zero because the tests keep these layers on the stack. A count back at 1
  // shows that a source gave up every reference it took.
  ULONG Release() override { return --refs; }
  HRESULT get_Name(BSTR* n) override { return *n = SysAllocString(u"host"), S_OK; }
  HRESULT put_Name(BSTR) override { return S_OK; }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return *v = VARIANT_TRUE, S_OK; }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return get_Extent(e); }
  HRESULT get_MinimumScale(double* s) override { return *s = minScale, S_OK; }
  HRESULT put_MinimumScale(double s) override { return minScale = s, S_OK; }
  HRESULT get_MaximumScale(double* s) override { return *s = maxScale, S_OK; }
  HRESULT put_MaximumScale(double s) override { return maxScale = s, S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return *v = VARIANT_TRUE, S_OK; }
  HRESULT put_Visible(VARIANT_BOOL) override { return S_OK; }
  HRESULT get_Cached(VARIANT_BOOL* v) override { return *v = VARIANT_FALSE, S_OK; }
  HRESULT put_Cached(VARIANT_BOOL) override { return S_OK; }
  HRESULT putref_SpatialReference(ISpatialReference*) override { return S_OK; }
  // Draws no pixels. It records the scale limits in force at the moment of drawing, which is the
  // only way to see that they are changed just for that time, and returns whatever result the test
  // has chosen.
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override {
    scalesSeen[0] = minScale, scalesSeen[1] = maxScale;
    return drawResult;
  }
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return *sr = nullptr, S_OK; }
  HRESULT get_Extent(IEnvelope** e) override { return nimbrel::om::CreateEnvelope(-20, -10, 20, 10, nullptr, e); }
  HRESULT get_SelectionSet(ISelectionSet** set) override { return *set = nullptr, E_NOTIMPL; }
  HRESULT putref_SelectionSet(ISelectionSet*) override { return S_OK; }
  // Counted so that a test can tell that the selection of a layer it still owns was left alone.
  HRESULT Clear() override { return ++clears, S_OK; }
  HRESULT get_OwnRasterization(VARIANT_BOOL* on) override { return *on = own, S_OK; }
  HRESULT put_OwnRasterization(VARIANT_BOOL on) override { return own = on, S_OK; }

  std::atomic<ULONG> refs{1};
  bool catalog = false;
  VARIANT_BOOL own = VARIANT_TRUE;
  int clears = 0;
  // Both limits start away from 0, so setting them aside and putting them back are each visible.
  double minScale = 5000, maxScale = 100;
  // The -1 stands for no drawing yet; it differs from the 0 that a drawing is expected to record.
  double scalesSeen[2] = {-1, -1};
  HRESULT drawResult = S_OK;
};

// A source that counts its drawings and the visible bounds of each.
class CountingSource : public ZyrRasterizedMapSource {
 public:
  using ZyrRasterizedMapSource::ZyrRasterizedMapSource;
  // One entry per drawing: the size gives the number of drawings, and the difference of two
  // entries gives the shift of a repeated one.
  std::vector<double> westEdges;

 protected:
  // The edge is stored before the base class draws, so a drawing that fails is counted too.
  HRESULT DrawOnce(IUnknown* display, void* dc, IEnvelope* visibleBounds) override {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    visibleBounds->QueryCoords(&x0, &y0, &x1, &y1);
    westEdges.push_back(x0);
    return ZyrRasterizedMapSource::DrawOnce(display, dc, visibleBounds);
  }
};

// Gives each test an empty registry folder of its own, so values written by one test are never
// found by another. The fixture declares it first, so it is built before the other members and
// destroyed after them.
struct ScratchRegistry {
  ScratchRegistry() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/nimbrel-map-source-test-XXXXXX";
    folder = mkdtemp(pattern);
    setenv("NIMBREL_REGISTRY_DIR", folder.c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
  }
  ~ScratchRegistry() {
    nimbrel::win::ResetRegistryForTests();
    fs::remove_all(folder);
  }
  std::string folder;
};

class MapSourceTest : public ::testing::Test {
 protected:
  // Class and driver registration runs once for the suite; both have to be done before a test
  // creates a layer or opens a dataset through GDAL.
  static void SetUpTestSuite() {
    nimbrel::om::RegisterObjectModelClasses();
    GDALAllRegister();
  }
  void SetUp() override { HostServices::Install(true); }
  // Runs after the test body has returned, so sources held in its local variables are already
  // destroyed when the services go away.
  void TearDown() override { HostServices::Install(false); }

  // The type parameter lets a test build a CountingSource with the same arguments. Each source
  // receives the address of the fixture's display, so it must not outlive the fixture.
  template <class S = ZyrRasterizedMapSource>
  std::unique_ptr<S> Make(ILayer* layer, gmxtManager* withManager = nullptr) {
    return std::make_unique<S>(false, false, withManager, &display, layer, 0, false);
  }
  // The tile size decides how levels map to the grid: a level minus log2 of the size is the grid
  // level. With 256, level 8 is one tile per face and level 9 is two by two; with 64, level 6 is
  // one tile per face.
  static std::unique_ptr<vozDataSet> DataSet(int tileSize, int cut = 0, int max = -1) {
    auto ds = std::make_unique<vozDataSet>(nullptr, u"");
    ds->SetDataType(0);
    ds->SetTileSize(tileSize);
    ds->SetCutLevel(cut);
    ds->SetMaxLevel(max);
    return ds;
  }
  // Red boxes as graphics.
  static Ref<ILayer> Boxes(std::vector<std::array<double, 4>> boxes) {
    Ref<ILayer> layer;
    PlinCreateInstance(CLSID_GraphicsLayer, nullptr, 0x17, ILayer::kIID, layer.put_void());
    Ref<IColor> red;
    // The low byte is red in this colour value, which is why tiles read back as 255, 0, 0, 255 in
    // RGBA order.
    nimbrel::om::CreateRgbColor(0x0000FF, red.put());
    Ref<IFillSymbol> fill;
    PlinCreateInstance(CLSID_SimpleFillSymbol, nullptr, 0x17, IFillSymbol::kIID, fill.put_void());
    fill->put_Color(red.get());
    // Without an outline only the fill marks pixels, so nothing is drawn beyond the edges of the
    // box.
    fill->put_Outline(nullptr);
    for (const auto& b : boxes) {
      Ref<IGeometry> g;
      PlinCreateInstance(CLSID_Polygon, nullptr, 0x17, IGeometry::kIID, g.put_void());
      // A box is given as west, south, east, north. The ring runs clockwise from the south-west
      // corner and repeats it as the fifth point to close. Equal corners collapse it to a point,
      // which the construction test uses.
      const WKSPoint ring[] = {{b[0], b[1]}, {b[0], b[3]}, {b[2], b[3]}, {b[2], b[1]}, {b[0], b[1]}};
      QueryAs<IPointCollection>(g.get())->AddWKSPoints(5, ring);
      QueryAs<IGraphicsLayer>(layer.get())->AddElement(g.get(), fill.get());
    }
    return layer;
  }
  static const uint8_t* Pixel(const std::vector<uint8_t>& tile, int T, int lineFromSouth, int x) {
    return &tile[(static_cast<size_t>(lineFromSouth) * T + x) * 4];
  }

  ScratchRegistry registry;
  BareDisplay display;
  DataSourceManager manager;
};

// ---- Pixel conversion

TEST(MapSourcePixels, ConversionsOfTheDrawingModes) {
  using S = ZyrRasterizedMapSource;
  // In the two-pass rows alpha fits 255 - (first - second): 0x80 over 0 gives 127, and equal
  // passes give 255. In the own-alpha rows each channel is divided by its alpha and truncated: for
  // 0x80402000, 64 * 255 / 128 gives 127 and 32 * 255 / 128 gives 63. With alpha 64, 255 * 255 /
  // 64 is 1015 and has to be clamped to 255.
  struct Case {
    const char* what;
    bool noResolution, offscreen, twoPass;
    uint32_t first, second;  // the pixel of each pass (second used with two passes)
    uint8_t rgba[4];
    bool data;
  } cases[] = {
      {"two-pass grey over black", false, false, true, 0x00808080, 0x00000000, {0, 0, 0, 127}, true},
      {"two-pass equal in both passes", false, false, true, 0x00336699, 0x00336699, {0x33, 0x66, 0x99, 255}, true},
      {"two-pass plain background over 0", false, false, true, S::kPlainBackground, 0, {0, 0, 0, 0}, false},
      {"two-pass flat background over 0", true, false, true, S::kFlatBackground, 0, {0, 0, 0, 1}, true},
      // A second pass brighter than the first: opaque, never an alpha past 255.
      {"two-pass brighter over black", false, false, true, 0x00000000, 0x00101010, {0, 0, 0, 255}, true},
      {"own alpha 128", false, true, false, 0x80402000, 0, {127, 63, 0, 128}, true},
      {"own alpha 1 is transparent", false, true, false, 0x01FFFFFF, 0, {0, 0, 0, 0}, false},
      // A channel above its alpha: clamped to 255, not wrapped.
      {"own alpha channel above alpha", false, true, false, 0x40FF2010, 0, {255, 127, 63, 64}, true},
      {"own alpha 0 over the flat background", false, true, false, S::kFlatBackground, 0, {0, 0, 0, 0}, false},
      {"single pass white stays white", false, false, false, 0x00FFFFFF, 0, {255, 255, 255, 255}, true},
      {"single pass background", false, false, false, S::kPlainBackground, 0, {0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DrawnPixelRules rules = S::PixelRules(c.noResolution, c.offscreen, c.twoPass, false);
    // The pixel under test is the second of two; the first keeps the marker
    // (not drawn on), which comes back as the background.
    uint32_t first[2] = {rules.marker, c.first};
    uint32_t second[2] = {0, c.second};
    uint8_t out[8];
    // A filler that no expected pixel contains, so bytes the conversion fails to write show up in
    // the comparison.
    std::memset(out, 0xAB, sizeof out);
    const uint8_t flags = ConvertDrawnPixels(first, c.twoPass ? second : nullptr, 1, 2, rules, true, out, 2);
    EXPECT_EQ(std::vector<uint8_t>(out + 4, out + 8), std::vector<uint8_t>(c.rgba, c.rgba + 4));
    // The flags cover both pixels. With two passes and no resolution, the marker pixel turns into
    // the flat background, whose result of 0, 0, 0, 1 counts as data by itself, whatever the pixel
    // under test holds.
    EXPECT_EQ((flags & kFlagHasData) != 0, c.data || (c.twoPass && c.noResolution));
  }
  // A drawing that touched nothing: all zero, no data, uniform.
  const DrawnPixelRules rules = S::PixelRules(false, false, false, false);
  // Mixes the marker with plain background pixels: both have to end as zero bytes, or the area
  // would not count as uniform and empty.
  uint32_t untouched[4] = {rules.marker, rules.background, rules.background, rules.background};
  uint8_t out[16];
  EXPECT_EQ(ConvertDrawnPixels(untouched, nullptr, 2, 2, rules, true, out, 2), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(16, 0));
}

// ---- Levels

TEST_F(MapSourceTest, LevelRules) {
  const int T = 256;
  // The four values fit 2^(10 - level) held to at most 2: level 12 gives 0.25, level 10 gives 1,
  // and level 8 would give 4 but stays at 2.
  EXPECT_EQ(ZyrRasterizedMapSource::LevelFactor(8), 2.0);
  EXPECT_EQ(ZyrRasterizedMapSource::LevelFactor(9), 2.0);
  EXPECT_EQ(ZyrRasterizedMapSource::LevelFactor(10), 1.0);
  EXPECT_EQ(ZyrRasterizedMapSource::LevelFactor(12), 0.25);

  // A 1 x 1 degree layer: the level-8 tile (ratio 8100) is blank and raises
  // the lowest level to 9; the level-9 tile (ratio 2025) is drawn, and when
  // it comes back empty it is marked.
  {
    Ref<ILayer> small = Boxes({{{10, 10, 11, 11}}});
    auto source = Make<CountingSource>(small.get());
    double x0, x1, y0, y1;
    source->GetGeographicExtent(&x0, &x1, &y0, &y1);
    // The ratios below are tile area over layer area, so they rest on this area being 1: a 90
    // degree tile gives 8100 and a 45 degree tile 2025.
    ASSERT_NEAR((x1 - x0) * (y1 - y0), 1.0, 1e-9);
    auto ds = DataSet(T);
    std::vector<uint8_t> tile(T * T * 4, 0xAB);
    int bytes = 0;
    // Both flags start opposite to the values expected, so a call that leaves them untouched fails
    // the test.
    bool hasData = false, uniform = true;
    source->GetTile(false, tile.data(), &bytes, ds.get(), 2, 8, 0, 0, &hasData, &uniform);
    EXPECT_EQ(source->GetTileLogSize(), 8);
    // A negative byte count is the mark of a blank tile: its magnitude is still the full size, and
    // the flags claim data that is not uniform although every byte is zero.
    EXPECT_EQ(bytes, -T * T * 4);
    EXPECT_TRUE(hasData);
    EXPECT_FALSE(uniform);
    EXPECT_EQ(tile, std::vector<uint8_t>(tile.size(), 0));
    EXPECT_EQ(source->GetMinLevel(), 9);
    // The blank tile was answered without drawing at all, which separates this case from the
    // marked tile of level 9 further down.
    EXPECT_TRUE(source->westEdges.empty());
    // Level 9, face 2 row 1 column 0 (x 0..45, y 0..45): drawn, holds the box.
    source->GetTile(false, tile.data(), &bytes, ds.get(), 2, 9, 1, 0, &hasData, &uniform);
    EXPECT_EQ(source->westEdges.size(), 1u);
    EXPECT_EQ(bytes, T * T * 4);
    EXPECT_TRUE(hasData);
    EXPECT_FALSE(uniform);
    // An empty one of the same level is marked (ratio above 4).
    source->GetTile(false, tile.data(), &bytes, ds.get(), 2, 9, 0, 1, &hasData, &uniform);
    // Row 0, column 1 covers x 45..90 and y -45..0, away from the box. The count rises to 2
    // because the tile is drawn first and found empty only afterwards.
    EXPECT_EQ(source->westEdges.size(), 2u);
    EXPECT_EQ(bytes, -T * T * 4);
    EXPECT_TRUE(hasData);
    EXPECT_FALSE(uniform);
  }

  // Maximum level 20, cut level 2: nothing below level 6, unless the layer
  // asks for its full range.
  for (bool fullRange : {false, true}) {
    SCOPED_TRACE(fullRange);
    Ref<ILayer> wide = Boxes({{{-100, -40, 100, 40}}});
    // Set before the source is built, on the same properties object that the source will be
    // handed.
    QueryAs<ILayerTileLoading>(HostServices::Of(wide.get()).get())
        ->put_FullRange(fullRange ? VARIANT_TRUE : VARIANT_FALSE);
    auto source = Make<CountingSource>(wide.get());
    auto ds = DataSet(T, 2, 20);
    std::vector<uint8_t> tile(T * T * 4);
    int bytes = 0;
    bool hasData = false, uniform = false;
    source->GetTile(false, tile.data(), &bytes, ds.get(), 2, 5, 0, 0, &hasData, &uniform);
    // Level 5 is requested in both runs. Normally the lowest level is raised to 6; with the full
    // range it stays at the cut level of 2.
    EXPECT_EQ(source->GetMinLevel(), fullRange ? 2 : 6);
  }

  // The visibility limit: the finest level whose limit value reaches it,
  // searched again only when the limit changes.
  {
    // At 200 by 80 degrees the layer is larger than any tile asked for here, so the area ratio
    // stays below 1 and cannot raise the lowest level. What follows comes from the visibility
    // limit alone.
    Ref<ILayer> wide = Boxes({{{-100, -40, 100, 40}}});
    // The temporary references end with this statement; the raw pointer stays usable because the
    // Properties map still holds the object.
    ILayerTileLoading* loading = QueryAs<ILayerTileLoading>(HostServices::Of(wide.get()).get()).get();
    loading->put_LevelDistance(1 << 20);  // level L: 2^(20 - L)
    loading->put_VisibilityDistance(256);
    auto source = Make<CountingSource>(wide.get());
    auto ds = DataSet(T);
    std::vector<uint8_t> tile(T * T * 4);
    int bytes = 0;
    bool hasData = false, uniform = false;
    source->GetTile(false, tile.data(), &bytes, ds.get(), 2, 9, 0, 0, &hasData, &uniform);
    // Level 12 has the value 2^(20 - 12) = 256, which just reaches the limit, while level 13 has
    // 128 and falls short. The requested level 9 lies below 12 and so comes back marked as blank.
    EXPECT_EQ(source->GetMinLevel(), 12);
    EXPECT_EQ(bytes, -T * T * 4);
    // With this distance a fresh search would arrive at level 22, since 2^(30 - 22) is 256.
    // Staying at 12 proves that the earlier result was kept.
    loading->put_LevelDistance(1 << 30);  // the same limit: no new search
    source->GetTile(false, tile.data(), &bytes, ds.get(), 2, 9, 0, 0, &hasData, &uniform);
    EXPECT_EQ(source->GetMinLevel(), 12);
  }
}

// A feature layer drawn directly gets the level-aware renderer, which
// receives each tile's level factor and goes at clean-up.
TEST_F(MapSourceTest, FeatureLayersDrawThroughTheLevelAwareRenderer) {
  if (!fs::exists(kLand)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> land;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kLand, land.put()), S_OK);
  auto source = Make(land.get());
  Ref<IUnknown> renderer;
  // The renderer is read from the layer the source draws, not from the one opened above, because
  // the source may be drawing a copy.
  QueryAs<IFeatureLayerDrawing>(source->GetDrawnLayer())->get_Renderer(renderer.put());
  Ref<ILevelAwareRenderer> wrapper = QueryAs<ILevelAwareRenderer>(renderer.get());
  ASSERT_TRUE(wrapper);
  const int T = 64;
  auto ds = DataSet(T);
  std::vector<uint8_t> tile(T * T * 4);
  int bytes = 0;
  bool hasData = false, uniform = false;
  // One wrapper is watched through all the tiles: the source updates its factor for each tile
  // instead of installing a new renderer. The factor follows the level and not the tile size, so
  // 64 gives the same values as 256.
  for (const auto& [level, factor] : std::vector<std::pair<int, double>>{{9, 2.0}, {10, 1.0}, {12, 0.25}}) {
    source->GetTile(false, tile.data(), &bytes, ds.get(), 2, level, 0, 0, &hasData, &uniform);
    double f = 0;
    wrapper->get_Factor(&f);
    EXPECT_EQ(f, factor) << level;
  }
  ILayer* drawn = source->GetDrawnLayer();
  // Keeps the layer alive across CleanUp, after which the source may no longer hold it. The
  // Release at the end of the test balances this.
  drawn->AddRef();
  source->CleanUp();
  // Lets go of the wrapper first, so that put receives the new renderer into an empty reference.
  renderer = Ref<IUnknown>();
  QueryAs<IFeatureLayerDrawing>(drawn)->get_Renderer(renderer.put());
  EXPECT_FALSE(QueryAs<ILevelAwareRenderer>(renderer.get()));
  drawn->Release();
}

// ---- The date line

TEST_F(MapSourceTest, DataPastTheDateLineAreDrawnAgainOnTheFaceItBorders) {
  // With 64-pixel tiles level 6 is grid level 0, so each tile requested here is a whole face of 90
  // degrees. Face 0 starts at -180 and face 3 ends at 180, the two that touch the date line.
  const int T = 64;
  struct Case {
    const char* what;
    std::array<double, 4> box;
    int face;
    size_t drawings;
    // Face 0 starts at -180, so its repeat starts at 180, where data from 180 to 200 lie. Face 3
    // starts at 90 and repeats from -270, which brings in data from -200 to -180.
    double shift;  // of the second drawing's west edge
  } cases[] = {
      {"east wrap on face 0", {170, 0, 200, 10}, 0, 2, 360},
      {"east wrap on face 1", {170, 0, 200, 10}, 1, 1, 0},
      {"east wrap on face 3", {170, 0, 200, 10}, 3, 1, 0},
      {"west wrap on face 3", {-200, 0, -170, 10}, 3, 2, -360},
      {"west wrap on face 0", {-200, 0, -170, 10}, 0, 1, 0},
      {"no wrap on face 0", {-170, 0, -160, 10}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<ILayer> layer = Boxes({c.box});
    auto source = Make<CountingSource>(layer.get());
    auto ds = DataSet(T);
    std::vector<uint8_t> tile(T * T * 4);
    int bytes = 0;
    bool hasData = false, uniform = false;
    source->GetTile(false, tile.data(), &bytes, ds.get(), c.face, 6, 0, 0, &hasData, &uniform);
    // Has to stop the test on a mismatch, because the second entry is read next.
    ASSERT_EQ(source->westEdges.size(), c.drawings);
    if (c.drawings == 2) {
      EXPECT_EQ(source->westEdges[1] - source->westEdges[0], c.shift);
    }
  }
  // The repeat shows the part east of 180 at the west end of face 0: the
  // pixel at (-170, 5) is red.
  Ref<ILayer> layer = Boxes({{{170, 0, 200, 10}}});
  auto source = Make(layer.get());
  auto ds = DataSet(T);
  std::vector<uint8_t> tile(T * T * 4);
  int bytes = 0;
  bool hasData = false, uniform = false;
  source->GetTile(false, tile.data(), &bytes, ds.get(), 0, 6, 0, 0, &hasData, &uniform);
  const int x = static_cast<int>((-170.0 + 180.0) / 90.0 * T), line = static_cast<int>((5.0 + 45.0) / 90.0 * T);
  EXPECT_EQ(std::vector<uint8_t>(Pixel(tile, T, line, x), Pixel(tile, T, line, x) + 4),
            std::vector<uint8_t>({255, 0, 0, 255}));
}

// ---- Pages and tiles

TEST_F(MapSourceTest, PagesAndTiles) {
  Ref<ILayer> layer = Boxes({{{0, 0, 45, 45}}});
  manager.SetPageSize(0);  // a page size of 0 counts as 256
  auto source = Make(layer.get(), &manager);
  int width = 0, height = 0;
  source->GetSourceSize(&width, &height);
  int column = 0, columnWidth = 0, row = 0, rowHeight = 0;
  source->GetLastPage(&column, &columnWidth, &row, &rowHeight);
  // Rounds the page count up and takes the last index. A width of 300 would give page 1 with 44
  // columns; a width of exactly 256 gives page 0, full, rather than an empty page 1.
  EXPECT_EQ(column, (width + 255) / 256 - 1);
  EXPECT_EQ(columnWidth, width % 256 == 0 ? 256 : width % 256);
  EXPECT_EQ(row, (height + 255) / 256 - 1);
  EXPECT_EQ(rowHeight, height % 256 == 0 ? 256 : height % 256);
  // The last page: its remainder drawn in the BGRA order, the rest of the
  // buffer left alone.
  source->SetOrigin(0, 0);
  // The latitude step comes first, then the longitude step. With these sizes the 45 degree box
  // fills the source exactly, so even the last pixel of the last page must be red.
  source->SetPixelSize(45.0 / height, 45.0 / width);
  std::vector<uint8_t> page(256 * 256 * 4, 0xAB);
  source->GetPage(page.data(), row, column, 256);
  // The last pixel drawn. The offset uses lines of 256 pixels even though only columnWidth of them
  // are filled.
  const uint8_t* corner = &page[(static_cast<size_t>(rowHeight - 1) * 256 + columnWidth - 1) * 4];
  EXPECT_EQ(std::vector<uint8_t>(corner, corner + 4), std::vector<uint8_t>({0, 0, 255, 255}));
  // With a full-width page this index would be the start of the next line, which is drawn, so the
  // check applies only when there is a remainder.
  if (columnWidth < 256) {
    EXPECT_EQ(page[static_cast<size_t>(columnWidth) * 4 + 3], 0xAB);
  }

  // Tiles in the RGBA order; a null buffer gives the byte count and flags.
  const int T = 64;
  auto ds = DataSet(T);
  std::vector<uint8_t> tile(T * T * 4);
  int bytes = 0;
  bool hasData = false, uniform = true;
  source->GetTile(false, tile.data(), &bytes, ds.get(), 2, 7, 1, 0, &hasData, &uniform);  // x 0..45, y 0..45
  EXPECT_EQ(std::vector<uint8_t>(Pixel(tile, T, 10, 10), Pixel(tile, T, 10, 10) + 4),
            std::vector<uint8_t>({255, 0, 0, 255}));
  bool nullData = false, nullUniform = true;
  int nullBytes = 0;
  source->GetTile(false, nullptr, &nullBytes, ds.get(), 2, 7, 1, 0, &nullData, &nullUniform);
  // The null call is compared with the answer of the drawn call, so a caller may ask for the size
  // and flags first and rely on them for the real tile.
  EXPECT_EQ(nullBytes, bytes);
  EXPECT_EQ(nullData, hasData);
  EXPECT_EQ(nullUniform, uniform);
}

// The host's own layer (no copy can be made): its selection stays, its
// display-scale limits are set aside only while it draws; a failed drawing
// clears the area and reports no data.
TEST_F(MapSourceTest, TheHostsOwnLayerKeepsItsSelectionAndScaleLimits) {
  // Declared outside the inner block so that the source is destroyed before the reference count is
  // checked at the end.
  HostLayer host;
  {
    auto source = Make(static_cast<ILayer*>(&host));
    EXPECT_FALSE(source->IsPrivateCopy());
    // Only a private copy may have its selection cleared; clearing here would lose the selection
    // of the layer the host is showing.
    EXPECT_EQ(host.clears, 0);
    EXPECT_EQ(host.minScale, 5000);
    std::vector<uint8_t> area(32 * 32 * 4, 0xAB);
    uint8_t flags = 9;
    EXPECT_TRUE(source->DrawArea(area.data(), &flags, true, 32, 32, 32, 0, 10, 0, 10));
    // Both limits were 0 during the drawing, so the layer's own 5000 and 100 could not hide it,
    // and both are back once DrawArea returns.
    EXPECT_EQ(host.scalesSeen[0], 0);
    EXPECT_EQ(host.scalesSeen[1], 0);
    EXPECT_EQ(host.minScale, 5000);
    EXPECT_EQ(host.maxScale, 100);
    host.drawResult = E_FAIL;
    std::fill(area.begin(), area.end(), 0xAB);
    EXPECT_FALSE(source->DrawArea(area.data(), &flags, true, 32, 32, 32, 0, 10, 0, 10));
    // A failed drawing must not leave earlier pixels or flags behind: the area was filled with
    // 0xAB again just before, and still has to come back as zeros.
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(area, std::vector<uint8_t>(area.size(), 0));
    bool hasData = true, uniform = false;
    // The layer still fails here, yet RenderPage returns true where DrawArea returned false: an
    // empty page is a valid answer, told apart only by the two flags.
    EXPECT_TRUE(source->RenderPage(area.data(), true, 32, 32, 32, 0, 10, 0, 10, &hasData, &uniform));
    EXPECT_FALSE(hasData);
    EXPECT_TRUE(uniform);
  }
  EXPECT_EQ(host.refs.load(), 1u);
}

// ---- Construction

TEST_F(MapSourceTest, Construction) {
  // A point extent: 0.01 degrees around it.
  {
    Ref<ILayer> point = Boxes({{{10.25, 20.25, 10.25, 20.25}}});
    auto source = Make(point.get());
    double x0, x1, y0, y1;
    source->GetGeographicExtent(&x0, &x1, &y0, &y1);
    // The point widens by 0.005 on each side, from 10.245 to 10.255 in longitude, so the extent
    // has an area to divide by and keeps its centre.
    EXPECT_NEAR(x1 - x0, 0.01, 1e-9);
    EXPECT_NEAR(y1 - y0, 0.01, 1e-9);
    EXPECT_NEAR((x0 + x1) / 2, 10.25, 1e-9);
    EXPECT_TRUE(source->IsPrivateCopy());
    EXPECT_TRUE(source->GetMap());
  }
  // A drawing with its own alpha: 50 dpi, resolution 0, two passes.
  {
    Ref<ILayer> layer = Boxes({{{0, 0, 10, 10}}});
    // Has to be set before the source is built, since the resolution and the alpha mode are
    // checked straight after construction.
    QueryAs<ILayerDrawnAlpha>(HostServices::Of(layer.get()).get())->put_DrawnAlpha(-1);
    auto source = Make(layer.get());
    EXPECT_EQ(source->GetDpi(), 50);
    EXPECT_EQ(source->GetResolution(), 0);
    EXPECT_TRUE(source->GetTwoPassAlpha());
    EXPECT_FALSE(source->GetOffscreenAlpha());
    Ref<ILayer> plain = Boxes({{{0, 0, 10, 10}}});
    // The same box without the alpha setting, to show that the 50 dpi come from that setting and
    // not from the layer.
    EXPECT_EQ(Make(plain.get())->GetDpi(), 150);
  }
  // The minimum source size.
  {
    Ref<ILayer> tiny = Boxes({{{1, 1, 1.001, 1.001}}});
    auto source = Make(tiny.get());
    int width = 0, height = 0;
    source->GetSourceSize(&width, &height);
    EXPECT_GE(width, 32);
    EXPECT_GE(height, 32);
  }
}

// The registry switches are read (and written when missing) only for a
// raster catalog layer.
TEST_F(MapSourceTest, RegistrySwitchesOfRasterCatalogLayers) {
  const char16_t* kGeneric = u"Use Generic Rasterization for RasterCatalogs";
  const char16_t* kKml = u"Use off-screen rendering for KML rasterization";
  HKEY key = nullptr;
  // Opens the key once with true before any source exists, so a false result from read below
  // points to a missing value and not to a missing key.
  ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
  RegCloseKey(key);
  // Opens and closes the key on every call, so it sees what the source under test has just
  // written. It gives false both for a key that will not open and for a value that is not there.
  auto read = [&](const char16_t* name, DWORD* value) {
    HKEY k = nullptr;
    if (velmar::OpenSettingsKey(&k) != ERROR_SUCCESS) return false;
    const bool ok = velmar::ReadRegistryDword(k, name, value);
    RegCloseKey(k);
    return ok;
  };
  // Another layer: neither value is read or written.
  HostLayer other;
  // The source is discarded at once; building it is enough to trigger any access to the switches.
  Make(static_cast<ILayer*>(&other));
  DWORD value = 7;
  EXPECT_FALSE(read(kGeneric, &value));
  EXPECT_FALSE(read(kKml, &value));
  // A catalog with both missing: both written as 0, its own rasterization off.
  HostLayer catalog;
  catalog.catalog = true;
  auto source = Make(static_cast<ILayer*>(&catalog));
  // The layer started with its own rasterization on, so this shows that the constructor turned it
  // off through the catalog interface.
  EXPECT_EQ(catalog.own, VARIANT_FALSE);
  EXPECT_FALSE(source->GetKmlOffscreen());
  ASSERT_TRUE(read(kGeneric, &value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(read(kKml, &value));
  EXPECT_EQ(value, 0u);
  // Both on: the catalog keeps its own rasterization and the own-alpha
  // drawing keeps 150 dpi.
  ASSERT_EQ(velmar::OpenSettingsKey(&key), ERROR_SUCCESS);
  velmar::WriteRegistryDword(key, kGeneric, 1);
  velmar::WriteRegistryDword(key, kKml, 1);
  RegCloseKey(key);
  // The first source switched this off, so it is put back on; otherwise the check below could not
  // tell whether the second one left it alone.
  catalog.own = VARIANT_TRUE;
  QueryAs<ILayerDrawnAlpha>(HostServices::Of(static_cast<ILayer*>(&catalog)).get())->put_DrawnAlpha(-1);
  auto again = Make(static_cast<ILayer*>(&catalog));
  EXPECT_EQ(catalog.own, VARIANT_TRUE);
  EXPECT_TRUE(again->GetKmlOffscreen());
  // The same alpha setting gives 50 dpi and two passes on an ordinary layer, as the construction
  // test shows. The KML switch selects off-screen alpha instead, which keeps the resolution.
  EXPECT_EQ(again->GetDpi(), 150);
  EXPECT_TRUE(again->GetOffscreenAlpha());
}

// ---- The tile cook

TEST_F(MapSourceTest, TheTileCookAnswersWithTheSourcesPage) {
  // Two separate boxes leave gaps between them, so the page has data without being uniform and
  // both flags carry meaning.
  Ref<ILayer> layer = Boxes({{{5, 5, 20, 15}}, {{30, 30, 40, 44}}});
  auto source = Make(layer.get());
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  // The process id and the test name keep runs at the same time from sharing the folder.
  const fs::path folder = fs::temp_directory_path() / ("map-source-cook-" + std::to_string(getpid()) + info->name());
  fs::create_directories(folder);
  const std::string file = (folder / "request").string();
  // Widens byte by byte, which is right only for ASCII paths.
  const std::u16string path(file.begin(), file.end());
  std::vector<uint8_t> expected(kTileCookByteCount);
  bool hasData = false, uniform = true;
  // Renders directly the page the cook should produce, over the same 45 degree square that the
  // requests name. The buffer has to hold 512 * 512 pixels of four bytes.
  source->RenderPage(expected.data(), true, 512, 512, 512, 0, 45, 0, 45, &hasData, &uniform);
  ASSERT_TRUE(hasData);
  // Both requests carry the same extent under different rows and columns and must give the same
  // pixels, so the extent fields decide what is drawn.
  for (const auto& [row, column] : std::vector<std::pair<int, int>>{{1, 0}, {7, 3}}) {
    TileCookRequest request;
    request.face = 2;
    request.level = 10;
    request.row = row;
    request.column = column;
    request.ymin = 0, request.ymax = 45, request.xmin = 0, request.xmax = 45;
    ASSERT_TRUE(WriteTileCookRequest(path, request));
    ASSERT_EQ(ZyrRasterizedMapSource::AnswerTileCook(path, source.get()), S_OK);
    TileCookAnswer answer;
    ASSERT_TRUE(ReadTileCookAnswer(path, answer));
    EXPECT_EQ(answer.byteCount, kTileCookByteCount);
    EXPECT_TRUE(answer.hasData);
    EXPECT_FALSE(answer.uniform);
    // Compared inside EXPECT_TRUE so that a failure prints the row and column and not two whole
    // pixel buffers.
    EXPECT_TRUE(answer.pixels == expected) << row << "/" << column;
  }
  // No source (before any layer): the empty tile.
  TileCookRequest request;
  request.ymax = 45, request.xmax = 45;
  ASSERT_TRUE(WriteTileCookRequest(path, request));
  EXPECT_EQ(ZyrRasterizedMapSource::AnswerTileCook(path, nullptr), S_OK);
  TileCookAnswer empty;
  ASSERT_TRUE(ReadTileCookAnswer(path, empty));
  // The path is the one used in the loop, so an answer left over from there would show the full
  // byte count instead of 0.
  EXPECT_EQ(empty.byteCount, 0);
  EXPECT_FALSE(empty.hasData);
  EXPECT_TRUE(empty.uniform);
  fs::remove_all(folder);
}

// ---- Real data

TEST_F(MapSourceTest, CoastlineTilesAgreeWithGdal) {
  if (!fs::exists(kLand)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> land;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kLand, land.put()), S_OK);
  auto source = Make(land.get());
  const int T = 128;
  auto ds = DataSet(T);
  GDALDataset* shapes = GDALDataset::Open(kLand, GDAL_OF_VECTOR);
  ASSERT_TRUE(shapes);
  OGRLayerH ogr = OGRLayer::ToHandle(shapes->GetLayer(0));
  for (int face = 0; face < 4; ++face)
    for (int gridLevel : {0, 1}) {
      // One tile at grid level 0 and four at grid level 1, so each face is checked with five tiles
      // and the four faces with twenty.
      const int n = 1 << gridLevel;
      for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col) {
          std::vector<uint8_t> tile(T * T * 4, 0xAB);
          int bytes = 0;
          bool hasData = false, uniform = true;
          // The 7 is log2 of the 128-pixel tile size, which turns the grid level into the level
          // GetTile expects.
          source->GetTile(false, tile.data(), &bytes, ds.get(), face, gridLevel + 7, row, col, &hasData, &uniform);
          double yMin, yMax, xMin, xMax;
          ComputeTileExtent(face, gridLevel, row, col, T, kTileExtentTexture, yMin, yMax, xMin, xMax);
          GDALDataset* target = GetGDALDriverManager()->GetDriverByName("MEM")->Create("", T, T, 1, GDT_Byte, nullptr);
          // The geotransform starts at the north-west corner and has a negative line height, so
          // GDAL's lines run from north to south. A 90 degree tile has steps of 90 / 128 =
          // 0.703125.
          double geo[6] = {xMin, (xMax - xMin) / T, 0, yMax, 0, -(yMax - yMin) / T};
          target->SetGeoTransform(geo);
          int band = 1;
          // A new in-memory band starts at zero, so after burning 1 any value other than zero
          // means land.
          double burn = 1;
          ASSERT_EQ(GDALRasterizeLayers(GDALDataset::ToHandle(target), 1, &band, 1, &ogr, nullptr, nullptr, &burn,
                                        nullptr, nullptr, nullptr),
                    CE_None);
          std::vector<uint8_t> mask(T * T);
          ASSERT_EQ(target->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, T, T, mask.data(), T, T, GDT_Byte, 0, 0, nullptr),
                    CE_None);
          GDALClose(target);
          int agree = 0;
          for (int line = 0; line < T; ++line)
            for (int x = 0; x < T; ++x) {
              const bool opaque = tile[(static_cast<size_t>(line) * T + x) * 4 + 3] == 255;
              agree += opaque == (mask[static_cast<size_t>(T - 1 - line) * T + x] != 0);
            }
          // Of 16384 pixels at least 16221 must agree, leaving up to 163 for coast pixels where
          // the two rasterizers decide differently.
          EXPECT_GE(agree, 0.99 * T * T) << "face " << face << " level " << gridLevel << " " << row << "/" << col;
        }
    }
  GDALClose(shapes);
}

// A group of the world image and the lakes drawn as one map: the lakes'
// fill over Lake Victoria, the image's own colour over the Sahara.
TEST_F(MapSourceTest, AGroupOfARasterAndLakesIsDrawnAsOneMap) {
  const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";
  if (!fs::exists(rastertest::kEarthJpg) || !fs::exists(kLakes)) GTEST_SKIP() << "xplanet-images or cartopy data missing";
  const std::string earth = rastertest::EarthJpeg();
  Ref<ILayer> image, lakes, group;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(earth.c_str(), image.put()), S_OK);
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kLakes, lakes.put()), S_OK);
  ASSERT_EQ(PlinCreateInstance(CLSID_GroupLayer, nullptr, 0x17, ILayer::kIID, group.put_void()), S_OK);
  // The image goes in first and the lakes second; the pixel checks below expect the lakes on top.
  QueryAs<IGroupLayerTag>(group.get())->Add(image.get());
  QueryAs<IGroupLayerTag>(group.get())->Add(lakes.get());
  auto source = Make(group.get());
  const int T = 256;
  auto ds = DataSet(T);
  std::vector<uint8_t> tile(T * T * 4);
  int bytes = 0;
  bool hasData = false, uniform = true;
  source->GetTile(false, tile.data(), &bytes, ds.get(), 2, 8, 0, 0, &hasData, &uniform);  // x 0..90, y -45..45
  ASSERT_TRUE(hasData);
  EXPECT_FALSE(uniform);
  auto at = [&](double lon, double lat) {
    const int x = static_cast<int>(lon / 90.0 * T), line = static_cast<int>((lat + 45.0) / 90.0 * T);
    return std::vector<uint8_t>(Pixel(tile, T, line, x), Pixel(tile, T, line, x) + 4);
  };
  EXPECT_EQ(at(33.0, -1.5), std::vector<uint8_t>({200, 200, 200, 255}));
  GDALDataset* jpeg = GDALDataset::Open(rastertest::kEarthJpg, GDAL_OF_RASTER);
  ASSERT_TRUE(jpeg);
  // 0.17578125 is 360 / 2048, the degrees covered by one image pixel. Image rows count from the
  // north pole, so the point at 15, 25 falls on column 1109 and row 369.
  const int column = static_cast<int>((15.0 + 180.0) / 0.17578125), row = static_cast<int>((90.0 - 25.0) / 0.17578125);
  const std::vector<uint8_t> sahara = at(15.0, 25.0);
  for (int band = 1; band <= 3; ++band) {
    uint8_t value = 0;
    ASSERT_EQ(jpeg->GetRasterBand(band)->RasterIO(GF_Read, column, row, 1, 1, &value, 1, 1, GDT_Byte, 0, 0, nullptr),
              CE_None);
    // A tile pixel spans 90 / 256 degrees, twice an image pixel, so its colour need not equal a
    // single image pixel and a tolerance is needed. GDAL numbers bands from 1, the tile's bytes
    // from 0.
    EXPECT_NEAR(sahara[band - 1], value, 24) << "band " << band;
  }
  EXPECT_EQ(sahara[3], 255);
  GDALClose(jpeg);
}

}  // namespace
