/*
 * Drives MapServerSource over a fake map layer and then over a local WMS server, and checks
 * InMemoryIODataAccess by itself. FakeMapLayer gives out a FakeExport, which plays connection, map
 * server, server information and image export in one object; it draws a PNG from the colour
 * function in MapState and records what it was asked for. The fakes reach that state through a
 * global pointer, so a case changes the fixture's settings first and makes its source afterwards.
 * The WMS fixture keeps one server for the whole suite and sends real requests, faults included.
 * Expected pixels are in buffer order: rows run from south to north and red is the lowest byte.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PersistableStub.h"
#include "RasterTestSupport.h"
#include "ServiceServer.h"
#include "datasources/CubeWkt.h"
#include "datasources/raster/InMemoryIODataAccess.h"
#include "datasources/raster/MapServerSource.h"
#include "platform/gridanth/Gridanth.h"
#include "platform/objectmodel/MapService.h"
#include "platform/objectmodel/ServiceHttp.h"
#include "platform/windows/Utf.h"

using namespace rastertest;
using nimbrel::om::Ref;

namespace {

constexpr CLSID kFakeMapLayer = MakeGuid("0D1E7A92-5C3B-4F2E-8A61-9B7C4D2E1F01");

// A PNG of w x h pixels; colour(x, y) gives 0xAARRGGBB (alpha dropped
// without an alpha channel).
std::string Png(int w, int h, const std::function<uint32_t(int, int)>& colour, bool alpha) {
  // Rows are packed with no padding, which fits the row stride of 0 passed to libpng below: it
  // then takes width times channels.
  const int channels = alpha ? 4 : 3;
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t c = colour(x, y);
      uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * channels];
      // The colour is taken apart from the top: 0xFF204060 gives red 0x20, green 0x40 and blue
      // 0x60, with the 0xFF used only if there is an alpha channel.
      p[0] = (c >> 16) & 0xFF, p[1] = (c >> 8) & 0xFF, p[2] = c & 0xFF;
      if (alpha) p[3] = c >> 24;
    }
  png_image image;
  // libpng's simplified interface needs the structure zeroed and its version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w, image.height = h;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer given, this call only works out how many bytes the PNG takes; the second call
  // writes them.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  // The second call leaves the number of bytes it wrote in size, and the string is cut to that so
  // no filler follows the picture.
  out.resize(size);
  return out;
}

// What the fake layers answer (shared by a layer and its copies) and what
// the export saw.
struct MapState {
  // Which of the two layer interfaces FakeMapLayer admits to; by default it is the first alone.
  bool first = true, second = false;
  bool connects = true, hasInfo = true, exports = true;
  int srCode = 4326;
  double extent[4] = {-180, -90, 180, 90};
  // Below 0 there is no key colour, and the layer answers S_FALSE with a null colour; any other
  // value is made into a colour.
  LONG transparent = -1;
  bool alpha = false;
  int widthDelta = 0;       // the picture is this much wider than asked
  bool emptyReply = false;  // no bytes at all
  std::function<uint32_t(int, int)> colour = [](int, int) { return 0xFF204060u; };
  // Seen by the export:
  LONG askedWidth = 0, askedHeight = 0, askedCode = 0, exportsMade = 0;
  std::string askedName;
};
MapState* state = nullptr;

class FakeImage final : public IMapImage {
 public:
  explicit FakeImage(std::string b) : bytes(std::move(b)) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = (iid == IID_IUnknown || iid == IMapImage::kIID) ? this : nullptr;
    return *ppv ? (AddRef(), S_OK) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    const ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  // An empty string still gives an array, of length 0, together with S_OK. The empty reply is thus
  // a successful answer without a picture, which the source has to notice by itself.
  HRESULT get_MimeData(SAFEARRAY** out) override {
    *out = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    // Accessing the data locks the array, so it must be followed by SafeArrayUnaccessData, or the
    // array could not be destroyed later. An empty picture skips both.
    if (!bytes.empty() && SUCCEEDED(SafeArrayAccessData(*out, &data))) {
      std::memcpy(data, bytes.data(), bytes.size());
      SafeArrayUnaccessData(*out);
    }
    return S_OK;
  }
  std::string bytes;
  std::atomic<ULONG> refs{1};
};

class FakeExport final : public IMapImageExport, public IMapServerConnection, public IMapServer, public IMapServerInfo {
 public:
  // Each of the four bases has its own address, so every id gets its own cast, and IUnknown always
  // goes through IMapImageExport to keep one identity.
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid == IID_IUnknown || iid == IMapImageExport::kIID) *ppv = static_cast<IMapImageExport*>(this);
    if (iid == IMapServerConnection::kIID) *ppv = static_cast<IMapServerConnection*>(this);
    if (iid == IMapServer::kIID) *ppv = static_cast<IMapServer*>(this);
    if (iid == IMapServerInfo::kIID) *ppv = static_cast<IMapServerInfo*>(this);
    return *ppv ? (AddRef(), S_OK) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    const ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  // Notes what was asked and then draws a picture of that size. A widthDelta of 1 or -1 makes a
  // valid PNG that is one pixel wider or narrower than the request. A refused export returns
  // before anything is noted but the count.
  HRESULT ExportMapImage(IMapDescription* map, IImageDescription* image, IMapImage** result) override {
    *result = nullptr;
    ++state->exportsMade;
    if (!state->exports) return E_FAIL;
    Ref<IImageDisplay> display;
    image->get_Display(display.put());
    display->get_Width(&state->askedWidth);
    display->get_Height(&state->askedHeight);
    Ref<ISpatialReference> sr;
    map->get_SpatialReference(sr.put());
    // Set to 0 first, so a request without a reference cannot show the code of the export before
    // it.
    state->askedCode = 0;
    if (sr) sr->get_FactoryCode(&state->askedCode);
    BSTR name = nullptr;
    map->get_Name(&name);
    // A BSTR knows its own length, which is used here instead of a search for a terminator. A null
    // name becomes an empty string, and SysFreeString takes null as well.
    state->askedName = name ? nimbrel::win::Utf16ToUtf8(std::u16string_view(name, SysStringLen(name))) : "";
    SysFreeString(name);
    *result = new FakeImage(state->emptyReply ? std::string()
                                              : Png(state->askedWidth + state->widthDelta, state->askedHeight,
                                                    state->colour, state->alpha));
    return S_OK;
  }
  // The object is its own map server. The AddRef pays for the reference the caller will release,
  // and all roles share one count.
  HRESULT get_MapServer(IMapServer** s) override { return *s = this, AddRef(), S_OK; }
  HRESULT get_DefaultMapName(BSTR* name) override { return *name = SysAllocString(u"defaultmap"), S_OK; }
  HRESULT GetServerInfo(BSTR, IMapServerInfo** info) override {
    *info = state->hasInfo ? this : nullptr;
    // The reference is added only when a pointer is really given out; otherwise the count would
    // never reach zero.
    if (*info) AddRef();
    return state->hasInfo ? S_OK : E_FAIL;
  }
  // Null with S_FALSE means there is no default description, so the one that reaches
  // ExportMapImage has to be made by the source.
  HRESULT get_DefaultMapDescription(IMapDescription** d) override { return *d = nullptr, S_FALSE; }
  HRESULT get_BackgroundColor(IColorDescription** c) override { return *c = nullptr, S_FALSE; }
  std::atomic<ULONG> refs{1};
};

class FakeMapLayer final
    : public PersistableStub<FakeMapLayer, IMapServiceLayer, IMapServiceLayer2, ILayerExtentSource> {
 public:
  FakeMapLayer() : PersistableStub(kFakeMapLayer) {}
  // Only the two layer interfaces can be switched off; every other id is answered with true.
  bool Answers(REFIID iid) const {
    if (iid == IMapServiceLayer::kIID) return state->first;
    if (iid == IMapServiceLayer2::kIID) return state->second;
    return true;
  }
  HRESULT GetConnection(IUnknown** server, BSTR* text, BSTR* name) override {
    *text = nullptr;
    *name = SysAllocString(u"");
    *server = state->connects ? static_cast<IMapServerConnection*>(new FakeExport()) : nullptr;
    return state->connects ? S_OK : E_FAIL;
  }
  HRESULT get_TransparentColor(IColor** c) override {
    *c = nullptr;
    return state->transparent < 0 ? S_FALSE : nimbrel::om::CreateRgbColor(state->transparent, c);
  }
  // Another FakeExport on each call. It makes no difference which one draws, because all they
  // record goes into the shared state.
  HRESULT get_ImageExport(IMapImageExport** e) override { return *e = new FakeExport(), S_OK; }
  HRESULT get_ServiceKind(LONG* k) override { return *k = 1, S_OK; }
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    return nimbrel::om::CreateSpatialReferenceFromCode(state->srCode, sr);
  }
  HRESULT get_Extent(IEnvelope** e) override {
    // The envelope has the same code as the layer, so a case that changes srCode must also give
    // the extent in the units of that reference.
    Ref<ISpatialReference> sr;
    nimbrel::om::CreateSpatialReferenceFromCode(state->srCode, sr.put());
    return nimbrel::om::CreateEnvelope(state->extent[0], state->extent[1], state->extent[2], state->extent[3],
                                       sr.get(), e);
  }
};

struct MapServerSourceTest : RasterFixture {
  static void SetUpTestSuite() {
    RasterFixture::SetUpTestSuite();
    FakeMapLayer::Register(kFakeMapLayer, [] { return new FakeMapLayer(); });
  }
  void SetUp() override {
    RasterFixture::SetUp();
    shared = MapState{};
    state = &shared;
    // Made after state is set, because the fake looks into it as soon as it is queried. The raw
    // pointer holds the first reference, which TearDown releases while state is still valid.
    layer = (new FakeMapLayer())->AsUnknown();
  }
  void TearDown() override {
    layer->Release();
    state = nullptr;
    RasterFixture::TearDown();
  }
  std::unique_ptr<MapServerSource> Make(IUnknown* l, int kind = 0, bool withManager = true, bool withDisplay = true) {
    return std::make_unique<MapServerSource>(false, false, withManager ? &manager : nullptr,
                                             withDisplay ? &display : nullptr, l, kind);
  }
  // A full 256 tile of face 0, level 0 (the equatorial band).
  bool ReadFaceZero(MapServerSource& source, std::vector<uint32_t>& buffer, bool* hasData, int w = 256, int h = 256) {
    // Cleared before each read, so a failed read can be shown to have written nothing. The buffer
    // stays 256 wide even when w or h asks for less.
    buffer.assign(256 * 256, 0);
    const orbicon::FaceOrigin o = orbicon::FaceOriginOf(0);
    return source.ReadArea(reinterpret_cast<uint8_t*>(buffer.data()), w, h, 256, o.x0, o.y0, o.x0 + 90, o.y0 + 90,
                           true, hasData);
  }
  MapState shared;
  IUnknown* layer = nullptr;
};

// Buffer pixel bytes as red, green, blue, alpha.
uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // For example Rgba(0x11, 0x22, 0x33, 0x80) is 0x80332211, which lies in memory as 11 22 33 80 on
  // a little-endian machine.
  return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(a) << 24;
}

// The second case has no manager and a bad kind and expects the argument message, so arguments are
// checked first. With both layer interfaces present the source is refused although the first alone
// is enough, so the second one counts wherever it is answered.
TEST_F(MapServerSourceTest, ConstructionChecksInOrder) {
  struct Case {
    const char* name;
    bool manager, display;
    int kind;
    bool first, second, connects, hasInfo;
    const char* error;  // null: ready
  } cases[] = {
      {"ready", true, true, 0, true, false, true, true, nullptr},
      {"no manager, even with a bad data type", false, true, 2, true, false, true, true,
       "MapServerSource: Invalid argument(s)"},
      {"no display", true, false, 0, true, false, true, true, "MapServerSource: Invalid argument(s)"},
      {"elevation", true, true, 1, true, false, true, true, "MapServerSource: Unsupported data type"},
      {"no map service", true, true, 0, false, false, true, true, "MapServerSource: Bad data source"},
      {"second interface without an accessor", true, true, 0, true, true, true, true,
       "MapServerSource: Bad data source"},
      {"connection refused", true, true, 0, true, false, false, true, "MapServerSource: Bad data source"},
      {"no server information", true, true, 0, true, false, true, false, "MapServerSource: Bad data source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared.first = c.first, shared.second = c.second, shared.connects = c.connects, shared.hasInfo = c.hasInfo;
    // One layer serves every case: it keeps no settings of its own and looks them up in state on
    // each call.
    auto source = Make(layer, c.kind, c.manager, c.display);
    if (c.error == nullptr) {
      EXPECT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
    } else {
      EXPECT_EQ(source->GetErrorCode(), 1);
      EXPECT_EQ(source->GetErrorText(), std::string(c.error));
    }
  }
}

TEST_F(MapServerSourceTest, RowsAreFlippedAndRedAndBlueExchanged) {
  // First picture row red, the rest blue.
  shared.colour = [](int, int y) { return y == 0 ? 0xFFFF0000u : 0xFF0000FFu; };
  auto source = Make(layer);
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  std::vector<uint32_t> buffer;
  bool hasData = false;
  ASSERT_TRUE(ReadFaceZero(*source, buffer, &hasData));
  EXPECT_TRUE(hasData);
  EXPECT_EQ(shared.askedName, "defaultmap");
  // An equatorial area is asked for in the layer's own reference; the polar test expects a
  // different code.
  EXPECT_EQ(shared.askedCode, 4326);
  // Picture row 0 is the northern edge while buffer rows count from the south, so it lands in row
  // 255. The column is free to choose, since the colour depends on y alone.
  EXPECT_EQ(buffer[255 * 256 + 7], Rgba(255, 0, 0, 255));  // the highest buffer row
  EXPECT_EQ(buffer[254 * 256 + 7], Rgba(0, 0, 255, 255));
  EXPECT_EQ(buffer[0], Rgba(0, 0, 255, 255));

  // A page read (not a tile) places and swaps the same way.
  source->SetOrigin(-90, -180);
  source->SetPixelSize(180.0 / 256, 360.0 / 256);
  std::vector<uint32_t> page(256 * 256, 0);
  source->GetPage(reinterpret_cast<uint8_t*>(page.data()), 0, 0, 256);
  EXPECT_EQ(page[255 * 256 + 100], Rgba(255, 0, 0, 255));
  EXPECT_EQ(page[100], Rgba(0, 0, 255, 255));
}

// Picture colours are 0xAARRGGBB and expected ones go through Rgba: 0x80445566 is red 0x44, green
// 0x55, blue 0x66, alpha 0x80. A pixel transparent by its own alpha keeps its colour, as
// 0x00112233 does, while a pixel in the key colour is cleared to 0 as a whole. One pixel with some
// alpha is enough for hasData.
TEST_F(MapServerSourceTest, AlphaRules) {
  const uint32_t key = 0xFF00FF;  // magenta, red in the low byte of the layer colour too
  struct Case {
    const char* name;
    bool alpha;
    LONG transparent;
    uint32_t left, right;          // picture colours (0xAARRGGBB) of the left and right halves
    uint32_t wantLeft, wantRight;  // buffer pixels
    bool wantData;
  } cases[] = {
      {"alpha kept", true, -1, 0x00112233u, 0x80445566u, Rgba(0x11, 0x22, 0x33, 0), Rgba(0x44, 0x55, 0x66, 0x80), true},
      {"all transparent", true, -1, 0x00112233u, 0x00445566u, Rgba(0x11, 0x22, 0x33, 0), Rgba(0x44, 0x55, 0x66, 0), false},
      {"key colour cleared", false, static_cast<LONG>(key), 0xFFFF00FFu, 0xFF445566u, 0, Rgba(0x44, 0x55, 0x66, 255),
       true},
      {"no key: opaque", false, -1, 0xFFFF00FFu, 0xFF445566u, Rgba(255, 0, 255, 255), Rgba(0x44, 0x55, 0x66, 255),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared.alpha = c.alpha;
    shared.transparent = c.transparent;
    shared.colour = [&c](int x, int) { return x < 128 ? c.left : c.right; };
    auto source = Make(layer);
    ASSERT_EQ(source->GetErrorCode(), 0);
    std::vector<uint32_t> buffer;
    // Starts as the opposite of what is wanted, so an untouched flag cannot pass.
    bool hasData = !c.wantData;
    ASSERT_TRUE(ReadFaceZero(*source, buffer, &hasData));
    EXPECT_EQ(hasData, c.wantData);
    // Columns 3 and 250 lie well inside the two halves that meet at 128, so blending at the seam
    // could not reach them.
    EXPECT_EQ(buffer[10 * 256 + 3], c.wantLeft);
    EXPECT_EQ(buffer[10 * 256 + 250], c.wantRight);
  }
}

// The picture is fully transparent both times. With 3 rows the area counts as having data whatever
// its alpha, and from 4 rows on the alpha decides. The flag enters each read with the value that
// would be wrong.
TEST_F(MapServerSourceTest, AreasUnderFourRowsHaveData) {
  shared.alpha = true;
  shared.colour = [](int, int) { return 0u; };
  auto source = Make(layer);
  std::vector<uint32_t> buffer;
  bool hasData = false;
  ASSERT_TRUE(ReadFaceZero(*source, buffer, &hasData, 256, 3));
  EXPECT_EQ(shared.askedHeight, 3);
  EXPECT_TRUE(hasData);
  ASSERT_TRUE(ReadFaceZero(*source, buffer, &hasData, 256, 4));
  EXPECT_FALSE(hasData);
}

TEST_F(MapServerSourceTest, BadPicturesFailTheRead) {
  struct Case {
    const char* name;
    int widthDelta;
    bool empty, exports;
  } cases[] = {{"one pixel too wide", 1, false, true},
               {"one pixel too narrow", -1, false, true},
               {"empty reply", 0, true, true},
               {"export refused", 0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared.widthDelta = c.widthDelta;
    shared.emptyReply = c.empty;
    shared.exports = c.exports;
    auto source = Make(layer);
    std::vector<uint32_t> buffer;
    bool hasData = true;
    EXPECT_FALSE(ReadFaceZero(*source, buffer, &hasData));
    EXPECT_FALSE(hasData);
    // ReadFaceZero cleared the buffer, so all zeros means that not even part of a bad picture was
    // copied. The cast matches the signed result of std::count.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0u), static_cast<long>(buffer.size()));
    // The tile reports the failure, so nothing empty is cached for it.
    auto ds = MakeDataSet(0, 256);
    std::vector<uint32_t> px(256 * 256);
    int bytes = 0;
    bool uniform = false;
    // Level 9 with tiles of 256 samples is grid level 1, as the engine level is the grid level
    // plus 8.
    EXPECT_EQ(source->GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &bytes, ds.get(), 0, 9, 0, 0, &hasData,
                              &uniform),
              1);
  }
}

TEST_F(MapServerSourceTest, PolarProjectionsByTheNorthEdge) {
  auto source = Make(layer);
  ASSERT_TRUE(source->HasPolarProjections());
  Ref<ISpatialReference> north, south;
  nimbrel::om::CreateSpatialReferenceFromText(kCube901WktW, north.put());
  nimbrel::om::CreateSpatialReferenceFromText(kCube902WktW, south.put());
  struct Case {
    double upper;
    bool north;
  } cases[] = {{45.0, false}, {45.000001, true}, {-50, false}, {135, true}};
  // The upper edge decides, and strictly: 45 itself still selects the south projection and
  // 45.000001 the north one. The lower edge is always 10 less and has no say, and -50 shows that
  // everything below goes south too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upper);
    source->SelectProjectionForLatitude(c.upper - 10, c.upper);
    ISpatialReference* want = c.north ? north.get() : south.get();
    EXPECT_NE(gridanth::IsEqualLeftLongitudeNoNames(want, source->GetReadProjection()), 0);
    // The extent has to change together with the projection, or the read would be bounded by
    // numbers from the other one.
    const RasterExtent& e = c.north ? source->GetNorthExtent() : source->GetSouthExtent();
    EXPECT_DOUBLE_EQ(source->GetReadExtent().ymax, e.ymax);
  }
  // The north extent is the layer's extent in cube901: a world layer fills
  // the polar face around its centre (0, 180 in the cube frame's units).
  EXPECT_LT(source->GetNorthExtent().xmin, 0);
  EXPECT_GT(source->GetNorthExtent().xmax, 0);

  // Polar tiles are asked for in the polar projection, not in 4326.
  auto ds = MakeDataSet(0, 256);
  std::vector<uint32_t> px(256 * 256);
  int bytes = 0;
  bool hasData = false, uniform = false;
  ASSERT_EQ(source->GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &bytes, ds.get(), 4, 9, 0, 0, &hasData,
                            &uniform),
            0);
  EXPECT_TRUE(hasData);
  // Checked only as a difference, because the polar projections are made from text and the test
  // has no code to name for them.
  EXPECT_NE(shared.askedCode, 4326);
}

TEST_F(MapServerSourceTest, LayerInTheReadProjectionHasNoPolarProjections) {
  shared.srCode = 54051;
  // The extent is in metres here, to suit the changed reference: 2e7 to either side is about half
  // the length of the equator.
  shared.extent[0] = -2e7, shared.extent[1] = -1e7, shared.extent[2] = 2e7, shared.extent[3] = 1e7;
  auto source = Make(layer);
  ASSERT_EQ(source->GetErrorCode(), 0);
  EXPECT_FALSE(source->HasPolarProjections());
  EXPECT_DOUBLE_EQ(source->GetUnitFactor(), RasterDataSource::kMetresPerUnit);
  ISpatialReference* before = source->GetReadProjection();
  source->SelectProjectionForLatitude(50, 60);
  // The same pointer, not merely an equal reference: without polar projections the selection must
  // leave the read projection alone, even for a latitude above 45.
  EXPECT_EQ(source->GetReadProjection(), before);
}

// 190 to 200 moves by a full turn to -170 to -160. An extent across the edge keeps the part inside
// the world: -200 is cut off at -180 and does not come back at 160. Only the longitudes change;
// the latitudes stay at -90 and 90.
TEST_F(MapServerSourceTest, GeographicExtentsAreMovedIntoTheWorld) {
  struct Case {
    double xmin, xmax, wantMin, wantMax;
  } cases[] = {{190, 200, -170, -160}, {170, 190, 170, 180}, {-200, -170, -180, -170}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xmin);
    shared.extent[0] = c.xmin;
    shared.extent[2] = c.xmax;
    auto source = Make(layer);
    ASSERT_EQ(source->GetErrorCode(), 0);
    EXPECT_DOUBLE_EQ(source->GetEquatorialExtent().xmin, c.wantMin);
    EXPECT_DOUBLE_EQ(source->GetEquatorialExtent().xmax, c.wantMax);
  }
}

TEST(InMemoryIODataAccess, BoundsOfReadsWritesAndSeeks) {
  uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  uint8_t out[8] = {};
  {
    InMemoryIODataAccess a(data, 10);
    // One Seek moves the read and the write position together; afterwards each moves by itself.
    ASSERT_TRUE(a.Seek(8));
    EXPECT_TRUE(a.Read(out, 4));  // shortened to the 2 bytes left
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(out[1], 9);
    EXPECT_EQ(a.ReadPosition(), 10u);
    // At the end a read fails instead of succeeding with nothing. A short read before that is
    // still a success, and only ReadPosition tells how much came.
    EXPECT_FALSE(a.Read(out, 1));
    EXPECT_FALSE(a.Read(nullptr, 1));
    // Writes are not shortened as reads are: one that does not fit is refused whole and leaves the
    // write position where it was, so the 2 bytes that follow still fit.
    EXPECT_FALSE(a.Write(out, 3));  // write position 8: 3 bytes do not fit
    EXPECT_TRUE(a.Write(out, 2));
    // A target past the end is accepted and held at the end, so 20 becomes 10 for both positions.
    EXPECT_TRUE(a.Seek(20));
    EXPECT_EQ(a.ReadPosition(), 10u);
    EXPECT_EQ(a.WritePosition(), 10u);
    EXPECT_TRUE(a.IsOpen());
  }
  {
    // Lengths near 2^32 must not wrap past the check.
    InMemoryIODataAccess a(data, 10);
    a.Seek(4);
    // In 32 bits, 4 + 0xFFFFFFFF wraps to 3 and 4 + 0xFFFFFFFD to 1, both below 10. A check on the
    // plain sum would let these writes through.
    EXPECT_FALSE(a.Write(out, 0xFFFFFFFFu));
    EXPECT_FALSE(a.Write(out, 0xFFFFFFFDu));
    // After Seek(4) there are 6 bytes left, which fit the 8 of out; the refused writes have not
    // moved the read position.
    EXPECT_TRUE(a.Read(out, 0xFFFFFFFDu) && a.ReadPosition() == 10u);  // shortened, never past the end
  }
  {
    uint32_t size = 7;
    // A size of 0 stands for an unknown length: GetSize fails and sets the result to 0, so the 7
    // from before cannot be taken for an answer.
    InMemoryIODataAccess unbounded(data, 0);
    EXPECT_FALSE(unbounded.GetSize(&size));
    EXPECT_EQ(size, 0u);
    InMemoryIODataAccess a(data, 10);
    EXPECT_TRUE(a.GetSize(&size));
    EXPECT_EQ(size, 10u);
    a.Read(out, 3);
    // The size is what is left to read, not the whole: 10 - 3 = 7.
    EXPECT_TRUE(a.GetSize(&size));
    EXPECT_EQ(size, 7u);
  }
  nimbrel::emissar::ImageIODataAccess base;
  uint32_t size = 5;
  // The base class refuses every operation but still clears the size, as the derived class does
  // when it cannot tell.
  EXPECT_FALSE(base.GetSize(&size));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(base.Read(out, 1) || base.Write(out, 1) || base.IsOpen() || base.Seek(0));
}

// ---- against the local WMS server

struct WmsServerTest : RasterFixture {
  static void SetUpTestSuite() {
    RasterFixture::SetUpTestSuite();
    // Without the needed programs server stays null, and SetUp turns that into a skip of each
    // test.
    if (serviceserver::Available()) server = new serviceserver::ServiceServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the fixture below it is not set up for a skipped test.
    // Port 0 counts as a server that did not start.
    if (server == nullptr || server->port() == 0) GTEST_SKIP() << "xplanet-images or python3-gdal missing";
    RasterFixture::SetUp();
    // Set anew for each test, because the fault test lowers the second value and later tests would
    // otherwise keep it.
    nimbrel::om::SetServiceTimeouts(2000, 20000);
  }
  Ref<ILayer> Layer(const std::string& text, LONG transparent = -1) {
    Ref<ILayer> l;
    std::string why;
    EXPECT_EQ(nimbrel::om::CreateMapServiceLayer(text, transparent, l.put(), &why), S_OK) << why;
    return l;
  }
  std::unique_ptr<MapServerSource> Make(IUnknown* l) {
    return std::make_unique<MapServerSource>(false, false, &manager, &display, l, 0);
  }
  int Tile(MapServerSource& source, int face, int row, int column, std::vector<uint32_t>& px, bool* hasData,
           int gridLevel = 2) {
    // Every call gets its own data set of 256-sample tiles. With the default grid level 2 the
    // engine level is 10.
    auto ds = MakeDataSet(0, 256);
    px.assign(256 * 256, 0);
    int bytes = 0;
    bool uniform = false;
    // 256-sample tiles: engine level = grid level + 8.
    return source.GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &bytes, ds.get(), face, gridLevel + 8, row,
                          column, hasData, &uniform);
  }
  static inline serviceserver::ServiceServer* server = nullptr;
};

TEST_F(WmsServerTest, EarthTilesHaveTheImagesColours) {
  GdalReference earth(EarthJpeg());
  ASSERT_TRUE(earth.ok());
  auto layer = Layer(server->Url("/wms"));
  auto source = Make(layer.get());
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  // Face 0 (around 0, 0), face 4 (north pole) and face 5 (south pole).
  for (int face : {0, 2, 4, 5}) {
    SCOPED_TRACE(face);
    std::vector<uint32_t> px;
    bool hasData = false;
    ASSERT_EQ(Tile(*source, face, 1, 1, px, &hasData), 0);
    ASSERT_TRUE(hasData);
    // The 2 repeats the default grid level of Tile, and face, row and column repeat the call
    // above. If they differed, pixels would be compared with colours from another place.
    TileFrame frame{face, 2, 1, 1, 256, false};
    double error = 0;
    int samples = 0;
    // Steps of 32 from 8 give 8 x 8 = 64 points a face, fewer where the seam is left out.
    for (int r = 8; r < 256; r += 32)
      for (int c = 8; c < 256; c += 32) {
        double lon, lat;
        frame.Geographic(r, c, lon, lat);
        const uint32_t p = px[static_cast<size_t>(r) * 256 + c];
        // The seam itself (a sample exactly at 180 degrees) may fall just
        // outside the fetched picture of a polar tile.
        if (std::fabs(std::fabs(lon) - 180) < 1e-6) continue;
        ASSERT_EQ(p >> 24, 255u) << lon << "," << lat;
        for (int b = 0; b < 3; ++b) error += std::fabs(((p >> (8 * b)) & 0xFF) - earth.At(b, lon, lat));
        samples += 3;
      }
    // The count grows by 3 for each point, so this is the mean difference of one colour value, not
    // of a pixel.
    EXPECT_LT(error / samples, 14.0);
  }
}

// The same lakes arrive once with an alpha channel and once on a key colour, and both ways must
// end in the same pixels: opaque lakes and land cleared to 0.
TEST_F(WmsServerTest, LakesWithAlphaAndOnAKeyColour) {
  struct Case {
    const char* map;
    LONG transparent;
  } cases[] = {{"lakes", -1}, {"lakeskey", 0xFF00FF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    auto layer = Layer(server->Url("/wms#layers=") + c.map, c.transparent);
    auto source = Make(layer.get());
    ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
    // Face 2 at level 0: Lake Victoria (33, -1) and the Congo basin (25, -1).
    std::vector<uint32_t> px;
    bool hasData = false;
    ASSERT_EQ(Tile(*source, 2, 0, 0, px, &hasData, 0), 0);
    nimbrel::om::ServiceReply last;
    // Asked right after the tile, so the server's last request is the tile's own; it is used only
    // as the message of a failed check.
    nimbrel::om::ServiceGet(server->Url("/last"), &last);
    EXPECT_TRUE(hasData) << last.body;
    // Turns degrees straight into samples, which works on an equatorial face, where 90 units
    // across are 90 degrees. The two points are 8 degrees apart, about 22.8 samples, and rows
    // count from the south.
    auto at = [&](double lon, double lat) {
      const orbicon::FaceOrigin o = orbicon::FaceOriginOf(2);
      const int col = static_cast<int>((lon - o.x0) / 90.0 * 256);
      const int row = static_cast<int>((lat - o.y0) / 90.0 * 256);
      return px[static_cast<size_t>(row) * 256 + col];
    };
    EXPECT_EQ(at(33, -1), Rgba(0, 0, 200, 255));
    EXPECT_EQ(at(25, -1), 0u);
  }
}

TEST_F(WmsServerTest, ServerFaultsFailTheTile) {
  for (const char* fault : {"short", "empty", "wrongsize", "garbage", "404", "500", "slow", "redirect"}) {
    SCOPED_TRACE(fault);
    // The slow fault needs a short limit, so the test does not sit through the long one; the
    // others get the usual value back, whatever the order of the list.
    nimbrel::om::SetServiceTimeouts(2000, std::string(fault) == "slow" ? 1000 : 20000);
    auto layer = Layer(server->Url(std::string("/fault/") + fault + "/wms#layers=earth"));
    auto source = Make(layer.get());
    // The source is made in spite of the fault, so a broken server shows only when a tile is read.
    ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
    std::vector<uint32_t> px;
    bool hasData = true;
    EXPECT_EQ(Tile(*source, 0, 1, 1, px, &hasData), 1);
    EXPECT_FALSE(hasData);
  }
}

TEST_F(WmsServerTest, AFailedTileIsReadAgainOnceTheServerAnswers) {
  auto layer = Layer(server->Url("/flaky/1/wms#layers=earth"));
  auto source = Make(layer.get());
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  std::vector<uint32_t> px;
  bool hasData = false;
  // One source reads the same tile twice. The first failure must come out as 1 instead of being
  // hidden by a retry, and it must not be remembered, or the second read could not succeed.
  EXPECT_EQ(Tile(*source, 0, 1, 1, px, &hasData), 1);
  EXPECT_EQ(Tile(*source, 0, 1, 1, px, &hasData), 0);
  EXPECT_TRUE(hasData);
}

TEST_F(WmsServerTest, RefusedAndEncodedUrls) {
  for (const char* text : {"file:///etc/passwd", "ftp://127.0.0.1/wms", "wms", "http:/nohost"}) {
    SCOPED_TRACE(text);
    Ref<ILayer> l;
    std::string why;
    EXPECT_EQ(nimbrel::om::CreateMapServiceLayer(text, -1, l.put(), &why), E_INVALIDARG);
    EXPECT_FALSE(why.empty());
  }
  // The address already has a query, so the new pairs are joined with "&", and the part after "#"
  // is dropped. A space becomes %20 and not "+", and a name with an empty value keeps its "=".
  EXPECT_EQ(nimbrel::om::WithQuery("http://h/p?a=1#frag", {{"LAYERS", "a b&c#d"}, {"E", ""}}),
            "http://h/p?a=1&LAYERS=a%20b%26c%23d&E=");
  // Values with a space, "&" and "#" reach the server encoded.
  nimbrel::om::ServiceReply reply;
  // The call gives false for a status of 400, yet the reply still holds that status, which the
  // next check reads.
  EXPECT_FALSE(nimbrel::om::ServiceGet(
      nimbrel::om::WithQuery(server->Url("/wms"), {{"REQUEST", "none"}, {"V", "a b&c#d"}}), &reply));
  EXPECT_EQ(reply.status, 400);
  // Must directly follow the refused request, since the server tells only its last one. There the
  // query is new, so it starts with "?".
  ASSERT_TRUE(nimbrel::om::ServiceGet(server->Url("/last"), &reply));
  EXPECT_EQ(reply.body, "/wms?REQUEST=none&V=a%20b%26c%23d");
}

}  // namespace
