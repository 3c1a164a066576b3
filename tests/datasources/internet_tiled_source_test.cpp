/*
 * Drives InternetTiledSource against layers whose service raster is faked, then against the real
 * tiled service layer with a dead port and with a local HTTP server. A fake layer gives a data
 * object, which gives a raster data set, which gives the one FakeServiceRaster living in the
 * fixture; a ServiceState behind a global pointer decides where that chain breaks. The fixture
 * sets the pointer in SetUp and clears it in TearDown, so the fakes work only while a test runs.
 * Tests read by face, row and column through Tile or by cube frame bounds through ReadArea, then
 * check pixels, the hasData flag and what the raster recorded.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PersistableStub.h"
#include "RasterTestSupport.h"
#include "TileServer.h"
#include "datasources/raster/InternetTiledSource.h"
#include "platform/gridanth/Gridanth.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/TiledServiceLayer.h"

using namespace rastertest;
using nimbrel::om::Ref;

namespace {

// Each id is used in two places that must agree: the fake's constructor hands it to
// PersistableStub, and SetUpTestSuite registers the factory under it. The two ids differ only in
// the last digit of the first group.
constexpr CLSID kFakeTiledLayer = MakeGuid("0D1E7A90-5C3B-4F2E-8A61-9B7C4D2E1F01");
constexpr CLSID kFakeWrapper = MakeGuid("0D1E7A91-5C3B-4F2E-8A61-9B7C4D2E1F01");

// A service raster that answers every read with one colour and counts the
// pixel blocks it makes; it remembers the reference of the last read.
class FakeServiceRaster final : public IRaster, public IRasterProps, public IRasterService {
 public:
  // Each of the three interface bases has its own address inside the object, so every id needs its
  // own cast. IUnknown is answered through the IRaster base whichever interface the caller holds,
  // which keeps the identity pointer the same.
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid == IID_IUnknown || iid == IRaster::kIID) *ppv = static_cast<IRaster*>(this);
    if (iid == IRasterProps::kIID) *ppv = static_cast<IRasterProps*>(this);
    if (iid == IRasterService::kIID) *ppv = static_cast<IRasterService*>(this);
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives in the test

  HRESULT CreatePixelBlock(LONG w, LONG h, IPixelBlock** block) override {
    // Counted at every request, so a test can tell a reused block from a new one, or show that no
    // read was even prepared.
    ++blocksMade;
    Ref<IPixelBlockCreate> create;
    PlinCreateInstance(CLSID_PixelBlock, nullptr, 0x17, IPixelBlockCreate::kIID, create.put_void());
    // Height goes before width here, the reverse of this method's own parameters. The 7 is the
    // same pixel type that get_PixelType reports, and Read relies on 4 bytes for each pixel.
    create->Create(1, h, w, 7);
    return create->QueryInterface(IPixelBlock::kIID, reinterpret_cast<void**>(block));
  }
  // Ignores the position and fills the whole block with one colour, so position plays no part in
  // the pixel checks. A failing read returns before the block is touched.
  HRESULT Read(IPoint*, IPixelBlock* block) override {
    if (failReads) return E_FAIL;
    void* data = nullptr;
    block->get_PixelData(0, &data, nullptr);
    LONG w = 0, h = 0;
    block->get_Width(&w);
    block->get_Height(&h);
    auto* p = static_cast<uint8_t*>(data);
    for (LONG k = 0; k < w * h; ++k) std::memcpy(p + 4 * k, pixel, 4);
    return S_OK;
  }
  // The comma operator stores the value first and returns the code second. With the default extent
  // the pixels are square: 360 / 2048 and 180 / 1024 are both 0.17578125 degrees.
  HRESULT get_Width(LONG* v) override { return *v = 2048, S_OK; }
  HRESULT put_Width(LONG) override { return S_OK; }
  HRESULT get_Height(LONG* v) override { return *v = 1024, S_OK; }
  HRESULT put_Height(LONG) override { return S_OK; }
  HRESULT get_PixelType(LONG* v) override { return *v = 7, S_OK; }
  HRESULT get_NoDataValue(VARIANT* v) override { return VariantInit(v), S_OK; }
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    return nimbrel::om::CreateSpatialReferenceFromCode(4326, sr);
  }
  // Holds just the latest reference. The polar test clears it before each tile, so that what it
  // finds afterwards was set during that tile's read.
  HRESULT put_SpatialReference(ISpatialReference* sr) override { return lastReadSr = Ref<ISpatialReference>(sr), S_OK; }
  HRESULT get_MeanCellSize(IPoint**) override { return E_NOTIMPL; }
  HRESULT get_Extent(IEnvelope** e) override {
    // The pointer is nulled before the failure is returned, so a caller that looks only at the
    // pointer finds no envelope either.
    if (noExtent) return *e = nullptr, E_FAIL;
    Ref<ISpatialReference> sr;
    nimbrel::om::CreateSpatialReferenceFromCode(4326, sr.put());
    return nimbrel::om::CreateEnvelope(extent[0], extent[1], extent[2], extent[3], sr.get(), e);
  }
  HRESULT put_Extent(IEnvelope*) override { return S_OK; }
  // S_FALSE is a success code, so a caller has to look at the pointer too. In this chain the data
  // set comes from FakeDataObject, not from the raster.
  HRESULT get_RasterDataSet(IUnknown** d) override { return *d = nullptr, S_FALSE; }
  HRESULT get_SettingsSlot(IRasterSettingsSlot**) override { return E_NOTIMPL; }

  // Starts at 1 for the fixture, which holds the raster as a member; balanced AddRef and Release
  // pairs bring it back to 1.
  std::atomic<ULONG> refs{1};
  int blocksMade = 0;
  bool failReads = false;
  bool noExtent = false;
  uint8_t pixel[4] = {10, 20, 30, 255};
  // The order is xmin, ymin, xmax, ymax; the extent test changes only indexes 0 and 2.
  double extent[4] = {-180, -90, 180, 90};
  Ref<ISpatialReference> lastReadSr;
};

// What the fake layers answer (shared by a layer and its copies).
struct ServiceState {
  bool hasDataObject = true;
  bool hasRasterDataSet = true;
  // Borrowed: the fixture owns the raster and sets this in SetUp before a fake layer is made.
  FakeServiceRaster* raster = nullptr;
};
// The registered factories take no argument, so a layer made through one has no other way to reach
// the fixture's settings. The fakes dereference the pointer without a check.
ServiceState* state = nullptr;

// Lives on the heap with a count that starts at 1: the new object's first reference belongs to
// whoever asked for it, and the last Release deletes it.
class FakeRasterDataSet final : public IServiceRasterDataSet {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = (iid == IID_IUnknown || iid == IServiceRasterDataSet::kIID) ? this : nullptr;
    return *ppv ? (AddRef(), S_OK) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    // The count is copied before the delete, because refs no longer exists afterwards and could
    // not be returned.
    const ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  // Gives out the fixture's raster instead of a new one. The AddRef is needed because the caller
  // releases its reference as it would for a raster of its own.
  HRESULT CreateRaster(IRaster** r) override {
    *r = state->raster;
    if (*r) (*r)->AddRef();
    return *r ? S_OK : E_FAIL;
  }
  std::atomic<ULONG> refs{1};
};

class FakeDataObject final : public IRasterService {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = (iid == IID_IUnknown || iid == IRasterService::kIID) ? this : nullptr;
    return *ppv ? (AddRef(), S_OK) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    const ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  // The missing data set is told by a null pointer with S_FALSE, which passes SUCCEEDED. The "no
  // raster data set" case therefore needs a source that checks the pointer as well as the code.
  HRESULT get_RasterDataSet(IUnknown** d) override {
    *d = state->hasRasterDataSet ? new FakeRasterDataSet() : nullptr;
    return *d ? S_OK : S_FALSE;
  }
  HRESULT get_SettingsSlot(IRasterSettingsSlot** s) override { return *s = nullptr, S_FALSE; }
  std::atomic<ULONG> refs{1};
};

class FakeTiledLayer final
    : public PersistableStub<FakeTiledLayer, ITiledServiceLayer, ILayerDataObject, ILayerExtentSource> {
 public:
  FakeTiledLayer() : PersistableStub(kFakeTiledLayer) {}
  HRESULT get_ServiceText(BSTR* t) override { return *t = nullptr, S_OK; }
  HRESULT get_DataObject(IUnknown** d) override {
    *d = state->hasDataObject ? new FakeDataObject() : nullptr;
    return *d ? S_OK : S_FALSE;
  }
  // Layer, raster and envelope all name 4326. Changing one alone would make them disagree, and the
  // unit factor of 1.0 in the extent test goes with a layer in degrees.
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    return nimbrel::om::CreateSpatialReferenceFromCode(4326, sr);
  }
  // Passed on to the raster, so that extent and noExtent act on the layer and the raster together.
  HRESULT get_Extent(IEnvelope** e) override { return state->raster->get_Extent(e); }
};

// A layer that only wraps a tiled service layer (or wraps nothing).
class FakeWrapper final : public PersistableStub<FakeWrapper, ITileServiceHolder, ILayerExtentSource> {
 public:
  FakeWrapper() : PersistableStub(kFakeWrapper) {}
  // Every call makes another FakeTiledLayer and leaves its first reference to the caller, so the
  // wrapper itself has nothing to release.
  HRESULT get_TileService(IUnknown** s) override {
    *s = wraps ? (new FakeTiledLayer())->AsUnknown() : nullptr;
    return *s ? S_OK : S_FALSE;
  }
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    return nimbrel::om::CreateSpatialReferenceFromCode(4326, sr);
  }
  HRESULT get_Extent(IEnvelope** e) override { return state->raster->get_Extent(e); }
  static inline bool wraps = true;
};

struct InternetTiledSourceTest : RasterFixture {
  static void SetUpTestSuite() {
    // This static function hides the base one rather than overriding it, so without the call by
    // name the base's set-up would be skipped.
    RasterFixture::SetUpTestSuite();
    FakeTiledLayer::Register(kFakeTiledLayer, [] { return new FakeTiledLayer(); });
    FakeWrapper::Register(kFakeWrapper, [] { return new FakeWrapper(); });
  }
  void SetUp() override {
    RasterFixture::SetUp();
    // The fixture object is new for each test, so shared already has its defaults and lacks only
    // the raster. FakeWrapper::wraps is static, outlives the test that cleared it and has to be
    // put back.
    shared.raster = &raster;
    state = &shared;
    FakeWrapper::wraps = true;
  }
  void TearDown() override {
    state = nullptr;
    RasterFixture::TearDown();
  }
  // The two flags pass null in place of the fixture's manager or display. A source comes back even
  // when its construction failed; GetErrorCode and GetErrorText tell, so tests check them before
  // they rely on a read.
  std::unique_ptr<InternetTiledSource> Make(IUnknown* layer, int kind, bool withManager = true,
                                            bool withDisplay = true) {
    return std::make_unique<InternetTiledSource>(false, false, withManager ? &manager : nullptr,
                                                 withDisplay ? &display : nullptr, layer, kind);
  }
  int Tile(InternetTiledSource& source, vozDataSet* ds, int face, int gridLevel, int row, int column,
           std::vector<uint32_t>& px, bool* hasData) {
    const int n = ds->GetTileSize();
    // Sized from the data set and cleared, so samples the source leaves alone read as 0 and not as
    // pixels of the tile before.
    px.assign(static_cast<size_t>(n) * n, 0);
    int bytes = 0;
    bool uniform = false;
    // The 9 goes with tiles of 512 samples, as 2^9 = 512: grid level 0 is engine level 9. The
    // result is 0 for a tile that was read and 1 for one that failed.
    return source.GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &bytes, ds, face, gridLevel + 9, row, column,
                          hasData, &uniform);
  }
  FakeServiceRaster raster;
  ServiceState shared;
};

// The second case breaks two rules at once, no manager and kind 1, and expects the argument
// message; this pins that arguments are checked before the kind. The two wrapper cases show that a
// layer without the tiled interface is searched for one it holds.
TEST_F(InternetTiledSourceTest, ConstructionChecksInOrder) {
  struct Case {
    const char* name;
    bool tiledLayer, manager, display, dataObject, dataSet, wrapperWraps;
    int kind;
    const char* error;  // null: ready
  } cases[] = {
      {"ready", true, true, true, true, true, true, 0, nullptr},
      {"no manager, even with elevation", true, false, true, true, true, true, 1,
       "InternetTiledSource: Invalid argument(s)"},
      {"no display", true, true, false, true, true, true, 0, "InternetTiledSource: Invalid argument(s)"},
      {"elevation", true, true, true, true, true, true, 1, "InternetTiledSource: Unsupported data type"},
      {"no data object", true, true, true, false, true, true, 0, "InternetTiledSource: Bad data source"},
      {"no raster data set", true, true, true, true, false, true, 0, "InternetTiledSource: Bad data source"},
      {"only the wrapper", false, true, true, true, true, true, 0, nullptr},
      {"a wrapper of nothing", false, true, true, true, true, false, 0, "InternetTiledSource: Bad data source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All switches are set for every case, so none inherits a setting from the case before.
    shared.hasDataObject = c.dataObject;
    shared.hasRasterDataSet = c.dataSet;
    FakeWrapper::wraps = c.wrapperWraps;
    IUnknown* layer = c.tiledLayer ? (new FakeTiledLayer())->AsUnknown() : (new FakeWrapper())->AsUnknown();
    auto source = Make(layer, c.kind, c.manager, c.display);
    if (c.error == nullptr) {
      EXPECT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
    } else {
      EXPECT_EQ(source->GetErrorCode(), 1);
      EXPECT_EQ(source->GetErrorText(), std::string(c.error));
    }
    // The source goes while the test still holds its reference to the layer, so the source's
    // destructor cannot meet a layer already deleted.
    source.reset();
    layer->Release();
  }
}

TEST_F(InternetTiledSourceTest, LayerWithoutTiledServiceIsABadDataSource) {
  auto layer = OpenLayer(EarthJpeg());
  ASSERT_TRUE(layer);
  // An ordinary image layer with kind 0 passes the argument and kind checks, so the refusal comes
  // from the search for a tiled service.
  auto source = Make(layer.get(), 0);
  EXPECT_EQ(source->GetErrorText(), std::string("InternetTiledSource: Bad data source"));
}

TEST_F(InternetTiledSourceTest, PixelsSwapRedAndBlueAndAlphaDecidesData) {
  IUnknown* layer = (new FakeTiledLayer())->AsUnknown();
  auto source = Make(layer, 0);
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  auto ds = MakeDataSet(0, 512);
  std::vector<uint32_t> px;
  bool hasData = false;
  ASSERT_EQ(Tile(*source, ds.get(), 0, 0, 0, 0, px, &hasData), 0);
  EXPECT_TRUE(hasData);
  // Copied out as bytes, so the expectation is in memory order: the raster's 10, 20, 30, 255 must
  // arrive as 30, 20, 10, 255.
  uint8_t first[4];
  std::memcpy(first, px.data(), 4);
  EXPECT_EQ(std::vector<uint8_t>(first, first + 4), (std::vector<uint8_t>{30, 20, 10, 255}));

  // Transparent everywhere: a full tile has no data, a 1 x 1 area has.
  raster.pixel[3] = 0;
  ASSERT_EQ(Tile(*source, ds.get(), 1, 0, 0, 0, px, &hasData), 0);
  EXPECT_FALSE(hasData);
  std::vector<uint32_t> buffer(512 * 512, 0);
  TileFrame frame{0, 0, 0, 0, 512, false};
  double x0, y0;
  // Centre gives the sample's place in cube frame units. With 0.05 on either side the area is 0.1
  // units wide, less than one sample of this tile, which is 90 / 512 = 0.176 units.
  frame.Centre(0, 0, x0, y0);
  ASSERT_TRUE(source->ReadArea(reinterpret_cast<uint8_t*>(buffer.data()), 1, 1, 512, x0 - 0.05, y0 - 0.05,
                               x0 + 0.05, y0 + 0.05, true, &hasData));
  EXPECT_TRUE(hasData);
  source.reset();
  layer->Release();
}

// A service that tells no extent is made, but its extents stay empty: its
// tiles read nothing rather than areas of undefined bounds.
TEST_F(InternetTiledSourceTest, AServiceWithoutAnExtentReadsNothing) {
  raster.noExtent = true;
  IUnknown* layer = (new FakeTiledLayer())->AsUnknown();
  auto source = Make(layer, 0);
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  auto ds = MakeDataSet(0, 512);
  // Faces 0 and 2 lie on the equator and 4 on a pole, so both the equatorial and the polar extents
  // are tried.
  for (int face : {0, 2, 4}) {
    SCOPED_TRACE(face);
    std::vector<uint32_t> px;
    // Starts at true, so the false checked below must have been written by the call.
    bool hasData = true;
    Tile(*source, ds.get(), face, 0, 0, 0, px, &hasData);
    EXPECT_FALSE(hasData);
  }
  // The source gives up before it asks the raster for a block, which is earlier than a read that
  // fails.
  EXPECT_EQ(raster.blocksMade, 0);
  source.reset();
  layer->Release();
}

TEST_F(InternetTiledSourceTest, PixelBlockIsKeptWhileTheSizeStays) {
  IUnknown* layer = (new FakeTiledLayer())->AsUnknown();
  auto source = Make(layer, 0);
  ASSERT_EQ(source->GetErrorCode(), 0);
  std::vector<uint32_t> buffer(512 * 512, 0);
  auto* out = reinterpret_cast<uint8_t*>(buffer.data());
  bool hasData = false;
  // Face 0, level 0: the cube frame square of 90 units at the face's origin.
  const orbicon::FaceOrigin o = orbicon::FaceOriginOf(0);
  ASSERT_TRUE(source->ReadArea(out, 512, 512, 512, o.x0, o.y0, o.x0 + 90, o.y0 + 90, true, &hasData));
  IPixelBlock* firstBlock = source->GetPixelBlock();
  ASSERT_TRUE(source->ReadArea(out, 512, 512, 512, o.x0, o.y0, o.x0 + 90, o.y0 + 90, true, &hasData));
  EXPECT_EQ(source->GetPixelBlock(), firstBlock);
  EXPECT_EQ(raster.blocksMade, 1);
  // A width of 100 needs a second block, and going back to 512 needs a third: only the latest
  // block is kept, not one for each size.
  ASSERT_TRUE(source->ReadArea(out, 100, 512, 512, o.x0, o.y0, o.x0 + 90, o.y0 + 90, true, &hasData));
  EXPECT_EQ(raster.blocksMade, 2);
  ASSERT_TRUE(source->ReadArea(out, 512, 512, 512, o.x0, o.y0, o.x0 + 90, o.y0 + 90, true, &hasData));
  EXPECT_EQ(raster.blocksMade, 3);
  // A failed read reports failure and keeps the block.
  raster.failReads = true;
  EXPECT_FALSE(source->ReadArea(out, 512, 512, 512, o.x0, o.y0, o.x0 + 90, o.y0 + 90, true, &hasData));
  EXPECT_EQ(raster.blocksMade, 3);
  source.reset();
  layer->Release();
}

TEST_F(InternetTiledSourceTest, PolarTilesAreReadInTheWorldCube) {
  IUnknown* layer = (new FakeTiledLayer())->AsUnknown();
  auto source = Make(layer, 0);
  ASSERT_EQ(source->GetErrorCode(), 0);
  auto ds = MakeDataSet(0, 512);
  std::vector<uint32_t> px;
  bool hasData = false;
  Ref<ISpatialReference> cube;
  nimbrel::om::CreateSpatialReferenceFromCode(54051, cube.put());
  for (int face : {4, 5}) {
    SCOPED_TRACE(face);
    // Cleared so that a reference left by the face before cannot satisfy the check.
    raster.lastReadSr = {};
    ASSERT_EQ(Tile(*source, ds.get(), face, 0, 0, 0, px, &hasData), 0);
    EXPECT_TRUE(hasData);
    ASSERT_TRUE(raster.lastReadSr);
    // A non-zero answer means equal. The raster reports 4326 for itself, so the cube can be found
    // here only because the source set it for the read.
    EXPECT_NE(gridanth::IsEqualLeftLongitudeNoNames(cube.get(), raster.lastReadSr.get()), 0);
  }
  source.reset();
  layer->Release();
}

// An extent wholly past 180 moves by a full turn: 190 - 360 = -170 and 200 - 360 = -160. One that
// crosses the edge is cut, not wrapped: 170 to 190 leaves 170 to 180, and -190 to -170 leaves -180
// to -170.
TEST_F(InternetTiledSourceTest, GeographicExtentsAreMovedIntoTheWorld) {
  struct Case {
    double xmin, xmax, wantMin, wantMax;
  } cases[] = {{190, 200, -170, -160}, {170, 190, 170, 180}, {-190, -170, -180, -170}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xmin);
    raster.extent[0] = c.xmin;
    raster.extent[2] = c.xmax;
    IUnknown* layer = (new FakeTiledLayer())->AsUnknown();
    auto source = Make(layer, 0);
    ASSERT_EQ(source->GetErrorCode(), 0);
    EXPECT_DOUBLE_EQ(source->GetEquatorialExtent().xmin, c.wantMin);
    EXPECT_DOUBLE_EQ(source->GetEquatorialExtent().xmax, c.wantMax);
    EXPECT_DOUBLE_EQ(source->GetUnitFactor(), 1.0);
    source.reset();
    layer->Release();
  }
}

// The real service layer over a server that is not there: the source is
// made (nothing is fetched before a read) and every tile fails, so that
// nothing is cached for it.
TEST_F(InternetTiledSourceTest, ServerDownFailsTheTile) {
  Ref<ILayer> layer;
  std::string why;
  ASSERT_EQ(nimbrel::om::CreateTiledServiceLayer("http://127.0.0.1:9/{z}/{x}/{y}.png#levels=0-3", layer.put(), &why),
            S_OK)
      << why;
  auto source = Make(layer.get(), 0);
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  auto ds = MakeDataSet(0, 256);
  std::vector<uint32_t> px;
  bool hasData = true;
  // A failure is 1, while a tile that was read but is transparent gives 0 with hasData false. The
  // two must stay apart, or an outage would look like an empty tile.
  EXPECT_EQ(Tile(*source, ds.get(), 0, 0, 0, 0, px, &hasData), 1);
  EXPECT_FALSE(hasData);
}

// Tiles of earth.jpg cut by gdal2tiles.py and served over HTTP: every face,
// the polar ones included, has earth.jpg's colours at sample points.
TEST_F(InternetTiledSourceTest, ServedTilesHaveTheColoursOfTheImage) {
  if (!fs::exists(kEarthJpg) || !fs::exists("/usr/bin/gdal2tiles.py")) GTEST_SKIP() << "xplanet-images or gdal-bin missing";
  const fs::path folder = Scratch("served");
  ASSERT_TRUE(tileserver::CutEarthTiles(folder));
  // Declared before the sources and so destroyed after them; they fetch tiles while they read, so
  // the server has to be up until the last read.
  tileserver::StaticServer server((folder / "tiles").string());
  ASSERT_GT(server.port(), 0);
  Ref<ILayer> layer;
  std::string why;
  ASSERT_EQ(nimbrel::om::CreateTiledServiceLayer(server.TileTemplate() + "#levels=0-3", layer.put(), &why), S_OK)
      << why;
  auto source = Make(layer.get(), 0);
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();

  // A path with a space and an "&" reaches the server encoded.
  {
    // An error is dropped here because a missing link shows up below, where the tile read would
    // fail.
    std::error_code ignored;
    fs::create_directory_symlink(folder / "tiles", folder / "tiles" / "my tiles&more", ignored);
    Ref<ILayer> spaced;
    ASSERT_EQ(nimbrel::om::CreateTiledServiceLayer("http://127.0.0.1:" + std::to_string(server.port()) +
                                                       "/my tiles&more/{z}/{x}/{y}.png#levels=0-3",
                                                   spaced.put(), &why),
              S_OK);
    auto spacedSource = Make(spaced.get(), 0);
    ASSERT_EQ(spacedSource->GetErrorCode(), 0);
    auto ds = MakeDataSet(0, 512);
    std::vector<uint32_t> px;
    bool hasData = false;
    EXPECT_EQ(Tile(*spacedSource, ds.get(), 2, 0, 0, 0, px, &hasData), 0);
    EXPECT_TRUE(hasData);
  }
  GdalReference gdal(EarthJpeg());
  ASSERT_TRUE(gdal.ok());
  auto ds = MakeDataSet(0, 512);
  for (int face = 0; face < 6; ++face) {
    SCOPED_TRACE(face);
    std::vector<uint32_t> px;
    bool hasData = false;
    // The polar tiles next to the pole: a world envelope's projection into
    // the cube stops short of the polar faces' outer corners.
    const int row = face == 4 ? 0 : 1;
    ASSERT_EQ(Tile(*source, ds.get(), face, 1, row, 0, px, &hasData), 0);
    EXPECT_TRUE(hasData);
    const TileFrame frame{face, 1, row, 0, 512, false};
    double total = 0;
    int checked = 0;
    // Every 32nd row and column from 4 on gives 16 x 16 = 256 sample points for each face.
    for (int r = 4; r < 512; r += 32) {
      for (int c = 4; c < 512; c += 32) {
        double lon, lat;
        frame.Geographic(r, c, lon, lat);
        const uint32_t p = px[static_cast<size_t>(r) * 512 + c];
        // A point the reference has no value for would turn the whole total into NaN, so it is
        // left out and not counted.
        if (std::isnan(gdal.At(0, lon, lat))) continue;
        EXPECT_EQ(p >> 24, 0xFFu) << r << "," << c;
        // The shift by 8 * b takes byte b of the pixel, red being the lowest, and compares it with
        // band b of the image.
        for (int b = 0; b < 3; ++b) total += std::fabs(static_cast<double>((p >> (8 * b)) & 0xFF) - gdal.At(b, lon, lat));
        ++checked;
      }
    }
    // Resampled twice (cut into tiles, then read onto the cube): close on average.
    EXPECT_LT(total / (3.0 * checked), 12.0);
  }
}

// The text alone decides, so no server is needed. "HTTPS" shows that the scheme is taken in
// capitals and that the levels part may be left out; of the bad ranges, one runs backwards, one
// goes too high and one is no range.
TEST(TiledServiceLayerTest, OnlyHttpAndHttpsAreTaken) {
  struct Case {
    const char* text;
    bool taken;
    const char* why;  // a part of the refusal
  } cases[] = {
      {"http://127.0.0.1:8080/{z}/{x}/{y}.png#levels=0-3", true, ""},
      {"HTTPS://tiles.example/{z}/{x}/{y}.png", true, ""},
      {"file:///etc/passwd", false, "'file'"},
      {"ftp://host/{z}/{x}/{y}.png", false, "'ftp'"},
      {"/local/{z}/{x}/{y}.png", false, "without a scheme"},
      {"http:relative", false, "without a host"},
      {"http://host/{z}.png#levels=3-1", false, "bad levels"},
      {"http://host/{z}.png#levels=0-31", false, "bad levels"},
      {"http://host/{z}.png#levels=x", false, "bad levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Ref<ILayer> layer;
    std::string why;
    const HRESULT hr = nimbrel::om::CreateTiledServiceLayer(c.text, layer.put(), &why);
    EXPECT_EQ(SUCCEEDED(hr), c.taken);
    // A refusal must also leave the pointer empty, so that a caller who looks only at the layer is
    // not misled.
    EXPECT_EQ(static_cast<bool>(layer), c.taken);
    if (!c.taken) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

}  // namespace
