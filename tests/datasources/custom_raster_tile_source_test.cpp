/*
 * Checks how ZyrCustomRasterTileSource sizes itself from a layer and turns the arrays the layer
 * hands out into tile buffers. Its constructor reads the layer's extent and resolution, takes the
 * globe radius from the installed display and stores the resolution it settles on in the layer's
 * globe properties. GetTile then passes the tile key to the layer, copies the returned array and
 * answers whether any pixel is visible and whether all are equal. One group of tests scripts the
 * layer by a function, the other uses the object model's own tile layer over a real image. The
 * display must be installed, with its radius set, before a source is built.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "RasterTestSupport.h"
#include "datasources/ZyrCustomRasterTileSource.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/CustomTileLayer.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/LayerKinds.h"

using namespace rastertest;
using nimbrel::om::Ref;

namespace {

// A layer with a custom tile provider: its extent (no reference, so nothing
// is projected), its resolution, and tiles made by a function of the key.
class ProviderLayer final : public ILayerDrawingKind, public ILayerExtentSource {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Both bases derive from IUnknown, so the object has two IUnknown addresses. Identity goes
    // through ILayerDrawingKind, the same base the tests cast to when they look up the layer's
    // properties by pointer.
    if (riid == IID_IUnknown || riid == ILayerDrawingKind::kIID)
      *ppv = static_cast<ILayerDrawingKind*>(this);
    else if (riid == ILayerExtentSource::kIID)
      *ppv = static_cast<ILayerExtentSource*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack

  HRESULT get_DrawingFlags(LONG* f) override { return *f = 2, S_OK; }
  HRESULT put_DrawingFlags(LONG) override { return S_OK; }
  HRESULT get_Resolution(double* r) override { return *r = resolution, S_OK; }
  HRESULT GetTile(LONG t, LONG face, LONG level, LONG row, LONG column, SAFEARRAY** tile) override {
    ++calls;
    // The key is recorded before the answer is made, so it is known even when the answer is a
    // failure.
    key = {static_cast<int>(t), static_cast<int>(face), static_cast<int>(level), static_cast<int>(row),
           static_cast<int>(column)};
    *tile = nullptr;
    // With no function set the layer fails, as a provider without tiles would.
    return make ? make(t, tile) : E_FAIL;
  }

  HRESULT get_SpatialReference(ISpatialReference** sr) override { return *sr = nullptr, S_FALSE; }
  HRESULT get_Extent(IEnvelope** extent) override {
    // The local Ref drops its own reference on return, so the AddRef below is what keeps the
    // envelope alive for the caller.
    Ref<IEnvelope> e;
    if (FAILED(PlinCreateInstance(CLSID_Envelope, nullptr, 0x17, IEnvelope::kIID, e.put_void()))) return E_FAIL;
    e->PutCoords(box[0], box[1], box[2], box[3]);
    *extent = e.get();
    (*extent)->AddRef();
    return S_OK;
  }

  std::atomic<ULONG> refs{1};
  double resolution = 0.0;
  // Lower corner, then upper corner. As the lower one is (0, 0), setting box[2] and box[3] sets
  // the width and height in degrees.
  double box[4] = {0, 0, 1, 1};
  std::function<HRESULT(LONG, SAFEARRAY**)> make;
  int calls = 0;
  std::vector<int> key;
};

// An array of count elements of the given type holding the bytes.
SAFEARRAY* ArrayOf(VARTYPE vt, ULONG count, const void* bytes, size_t size) {
  // The count is in elements and the size in bytes; size may not exceed count times the element
  // size, or the copy runs past the array. The array belongs to whoever receives it.
  SAFEARRAY* a = SafeArrayCreateVector(vt, 0, count);
  void* data = nullptr;
  SafeArrayAccessData(a, &data);
  std::memcpy(data, bytes, size);
  SafeArrayUnaccessData(a);
  return a;
}

class CustomSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }
  void SetUp() override {
    // A radius of 0 would be reported as none. This one makes a degree 111195.08 m long, the
    // figure behind the expected sizes.
    display.radius = 6371008.77;
    FakeDisplay::Install(&display);
  }
  // The services stay set but answer with failures once no display is current, so none reaches the
  // destroyed member.
  void TearDown() override { FakeDisplay::Install(nullptr); }

  // The provider hands out these 32-bit pixels as an array of 4-byte values.
  void Serve(std::vector<uint32_t> pixels) {
    // The pixels are captured by value because the parameter is gone when the layer is asked. A
    // new array is made for each call.
    layer.make = [pixels](LONG, SAFEARRAY** out) {
      *out = ArrayOf(VT_UI4, static_cast<ULONG>(pixels.size()), pixels.data(), pixels.size() * 4);
      return S_OK;
    };
  }
  struct Result {
    int rc;
    std::vector<uint8_t> buffer;
    int bytes;
    bool hasData, uniform;
  };
  // Builds a new source for each tile and asks for one fixed key. The starting values (-7 bytes,
  // 0xEE in the buffer, no data, uniform) show afterwards whether a refused tile wrote anything.
  Result Tile(int t) {
    auto ds = MakeDataSet(0, t);
    ZyrCustomRasterTileSource source(false, false, &display, static_cast<ILayerDrawingKind*>(&layer));
    Result r{0, std::vector<uint8_t>(static_cast<size_t>(t) * t * 4, 0xEE), -7, false, true};
    r.rc = source.GetTile(false, r.buffer.data(), &r.bytes, ds.get(), 3, 12, 5, 9, &r.hasData, &r.uniform);
    return r;
  }

  FakeDisplay display;
  ProviderLayer layer;
};

TEST_F(CustomSourceTest, SizeFromTheResolutionRefinedToTheLongerSide) {
  struct Case {
    double resolution, w, h;
    // For the 4 by 1 extent, 50 m gives 8895.6 pixels, so f = 11.24 and the resolution becomes
    // 4.448 m: 100,000 by 25,000.
    double stored;
    int width, height;
  } cases[] = {
      // 0 is 50 m; 2223.9 px a unit, f = 44.97: the longer side becomes 100,000.
      {0.0, 1, 1, 50.0 / (100000.0 / (6371008.77 * M_PI / (180.0 * 50.0))), 100000, 100000},
      // f = 100000 / (2 * 111195.08) < 1.5: the resolution stays.
      {1.0, 2, 1, 1.0, 222390, 111195},
      // A narrow extent refines by the longer side only.
      {0.0, 4, 1, 50.0 / (100000.0 / (4 * 6371008.77 * M_PI / (180.0 * 50.0))), 100000, 25000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    layer.resolution = c.resolution;
    layer.box[2] = c.w;
    layer.box[3] = c.h;
    ZyrCustomRasterTileSource source(false, false, &display, static_cast<ILayerDrawingKind*>(&layer));
    EXPECT_EQ(source.GetErrorCode(), 0);
    int w = 0, h = 0;
    source.GetSourceSize(&w, &h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_TRUE(source.GetHasAlpha());
    // The properties are found by the layer's pointer, so this is the object the source wrote to.
    // It is shared by the three cases, and each new source must replace the resolution the
    // previous one left.
    Ref<ILayerGlobeProperties> asProps =
        nimbrel::om::QueryAs<ILayerGlobeProperties>(display.PropertiesOf(static_cast<ILayerDrawingKind*>(&layer)));
    double stored = 0;
    ASSERT_TRUE(asProps);
    asProps->get_Resolution(&stored);
    EXPECT_NEAR(stored, c.stored, 1e-9 * c.stored);
  }
  // The expected values above repeat the formula; this pins it to a plain number.
  EXPECT_NEAR(50.0 / (100000.0 / (6371008.77 * M_PI / (180.0 * 50.0))), 1.112, 0.001);
}

TEST_F(CustomSourceTest, ExtentWithoutAreaLeavesAnError) {
  layer.box[2] = 0;  // zero width: nothing to size
  // The constructor returns nothing, so the failure shows only in the error code.
  ZyrCustomRasterTileSource source(false, false, &display, static_cast<ILayerDrawingKind*>(&layer));
  EXPECT_NE(source.GetErrorCode(), 0);
}

TEST_F(CustomSourceTest, PixelsPassThroughWithTheScanAnswers) {
  constexpr int t = 4;
  std::vector<uint32_t> ramp(t * t);
  // The largest addend is 15 * 0x010203 = 0x0F1E2D, which stays below the top byte, so alpha is
  // 0x80 throughout and only the colours differ.
  for (int i = 0; i < t * t; ++i) ramp[i] = 0x80000000u | (i * 0x010203u);
  struct Case {
    const char* name;
    std::vector<uint32_t> pixels;
    // Data means that some pixel has a top byte above 0. Uniform compares the whole 32-bit values,
    // so colours under zero alpha count as well.
    bool hasData, uniform;
  } cases[] = {
      {"all alpha zero, colours differ", std::vector<uint32_t>(t * t, 0x00FFFFFFu), false, true},
      {"alpha zero, one colour differs",
       [] {
         std::vector<uint32_t> p(t * t, 0x00123456u);
         // The odd pixel comes last, so a scan that stops early would call the tile uniform.
         p.back() = 0x00000001u;
         return p;
       }(),
       false, false},
      {"one opaque value everywhere", std::vector<uint32_t>(t * t, 0xFF102030u), true, true},
      {"the lowest visible alpha", std::vector<uint32_t>(t * t, 0x01000000u), true, true},
      {"opaque first, second differs", ramp, true, false},
      {"only the last pixel visible",
       [] {
         std::vector<uint32_t> p(t * t, 0u);
         // Here the last pixel settles both answers: it is the only visible one and the only one
         // that differs.
         p.back() = 0xFF000000u;
         return p;
       }(),
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.pixels);
    const Result r = Tile(t);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.bytes, t * t * 4);
    EXPECT_EQ(r.hasData, c.hasData);
    EXPECT_EQ(r.uniform, c.uniform);
    EXPECT_EQ(std::memcmp(r.buffer.data(), c.pixels.data(), t * t * 4), 0);  // the whole tile, byte for byte
  }
  EXPECT_EQ(layer.key, (std::vector<int>{t, 3, 12, 5, 9}));  // the engine's key, no shift
}

TEST_F(CustomSourceTest, ByteArrayOfTheFullSizeServesToo) {
  constexpr int t = 256;
  std::vector<uint8_t> bytes(t * t * 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  // 262144 one-byte elements hold as many bytes as 65536 four-byte pixels, so the tile is accepted
  // by its size in bytes. The reference capture is fine because the vector outlives the call.
  layer.make = [&bytes](LONG, SAFEARRAY** out) {
    *out = ArrayOf(VT_UI1, static_cast<ULONG>(bytes.size()), bytes.data(), bytes.size());
    return S_OK;
  };
  const Result r = Tile(t);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.bytes, 262144);
  EXPECT_EQ(r.buffer, bytes);
}

TEST_F(CustomSourceTest, BadProviderAnswersLeaveEverythingAsItWas) {
  constexpr int t = 4;
  const std::vector<uint32_t> pixels(t * t, 0xFF000000u);
  // Sixteen 8-byte elements have the right count but 128 bytes where the tile needs 64.
  const std::vector<uint64_t> wide(t * t, 0xFF000000u);
  struct Case {
    const char* name;
    std::function<HRESULT(LONG, SAFEARRAY**)> make;
  } cases[] = {
      {"failure", [](LONG, SAFEARRAY**) { return E_FAIL; }},
      {"failure with an array",
       [&](LONG, SAFEARRAY** out) {
         *out = ArrayOf(VT_UI4, t * t, pixels.data(), t * t * 4);
         // The array is complete, so only the failure code can cause the refusal.
         return E_FAIL;
       }},
      {"null array on success", [](LONG, SAFEARRAY**) { return S_OK; }},
      {"short array",
       [&](LONG, SAFEARRAY** out) {
         *out = ArrayOf(VT_UI4, t * t - 1, pixels.data(), (t * t - 1) * 4);
         // Fifteen pixels are 60 bytes; copying the full 64 would read past the array's end.
         return S_OK;
       }},
      {"8-byte elements",
       [&](LONG, SAFEARRAY** out) {
         *out = ArrayOf(VT_R8, t * t, wide.data(), t * t * 8);
         return S_OK;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layer.make = c.make;
    const Result r = Tile(t);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.bytes, -7);
    EXPECT_FALSE(r.hasData);
    EXPECT_TRUE(r.uniform);
    // A refusal must come before any copying: not even part of the buffer may change.
    EXPECT_EQ(r.buffer, std::vector<uint8_t>(t * t * 4, 0xEE));
  }
}

TEST_F(CustomSourceTest, CleanUpReleasesTheProvider) {
  const ULONG before = layer.refs;
  {
    ZyrCustomRasterTileSource source(false, false, &display, static_cast<ILayerDrawingKind*>(&layer));
    // The source keeps exactly one reference; whatever it took while reading the extent has been
    // given back by now.
    EXPECT_EQ(layer.refs, before + 1);
    source.CleanUp();
    EXPECT_EQ(layer.refs, before);
    auto ds = MakeDataSet(0, 4);
    std::vector<uint8_t> buffer(64);
    int bytes = 0;
    bool has = false, uniform = false;
    EXPECT_EQ(source.GetTile(false, buffer.data(), &bytes, ds.get(), 0, 0, 0, 0, &has, &uniform), -1);
  }
  // The destructor must not release again after CleanUp. The layer never deletes itself, so a
  // second release would show as a count one too low.
  EXPECT_EQ(layer.refs, before);
}

}  // namespace

namespace {

// The earth image served through a custom tile provider of the object model.
class EarthProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }
  void SetUp() override {
    display.radius = 6371008.77;
    FakeDisplay::Install(&display);
  }
  void TearDown() override { FakeDisplay::Install(nullptr); }
  FakeDisplay display;
};

TEST_F(EarthProviderTest, TilesPassThroughAndShowTheImage) {
  if (!fs::exists(kEarthJpg)) GTEST_SKIP() << "xplanet-images is not installed";
  const std::string earth = EarthJpeg();
  Ref<ILayerDrawingKind> layer;
  ASSERT_EQ(nimbrel::om::CreateCustomTileLayer(earth.c_str(), 2, 0.0, layer.put()), S_OK);
  GdalReference reference(earth);
  ASSERT_TRUE(reference.ok());
  constexpr int t = 256;
  auto ds = MakeDataSet(0, t);
  ZyrCustomRasterTileSource source(false, false, &display, layer.get());
  ASSERT_EQ(source.GetErrorCode(), 0);
  struct Case {
    // The grid levels 1, 2 and 0 give tiles 45, 22.5 and 90 degrees wide.
    int face, gridLevel, row, column;
  } cases[] = {{2, 1, 0, 0}, {0, 2, 1, 3}, {3, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.face * 100 + c.gridLevel * 10 + c.row);
    std::vector<uint8_t> buffer(t * t * 4, 0xEE);
    int bytes = 0;
    bool hasData = false, uniform = true;
    // Half of 256 is 128, which takes 8 bits, so grid level 1 is asked for as level 9.
    const int level = c.gridLevel + 8;  // 8: the bit length of half of 256
    ASSERT_EQ(source.GetTile(false, buffer.data(), &bytes, ds.get(), c.face, level, c.row, c.column, &hasData,
                             &uniform),
              0);
    EXPECT_EQ(bytes, t * t * 4);
    EXPECT_TRUE(hasData);
    EXPECT_FALSE(uniform);
    // The provider's own tile, byte for byte.
    SAFEARRAY* own = nullptr;
    ASSERT_EQ(layer->GetTile(t, c.face, level, c.row, c.column, &own), S_OK);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(own, &data), S_OK);
    EXPECT_EQ(std::memcmp(data, buffer.data(), buffer.size()), 0);
    // The array must be unlocked before it is destroyed, since SafeArrayDestroy refuses a locked
    // one.
    SafeArrayUnaccessData(own);
    SafeArrayDestroy(own);
    // The image's colours at the pixels' centres (bottom row first, red in
    // byte 0): most samples agree closely, resampling smooths the rest.
    const TileFrame frame{c.face, c.gridLevel, c.row, c.column, t, false};
    int close = 0, samples = 0;
    // Rows 3 to 243 and columns 5 to 245 in steps of 16 give 256 samples.
    for (int r = 3; r < t; r += 16) {
      for (int col = 5; col < t; col += 16) {
        double lon = 0, lat = 0;
        frame.Geographic(r, col, lon, lat);
        const uint8_t* p = &buffer[(static_cast<size_t>(r) * t + col) * 4];
        int worst = 0;
        // The channel that is furthest off decides, so a sample counts as close only when red,
        // green and blue all are.
        for (int b = 0; b < 3; ++b) worst = std::max(worst, std::abs(p[b] - static_cast<int>(reference.At(b, lon, lat))));
        ++samples;
        if (worst <= 24) ++close;
        EXPECT_EQ(p[3], 255);
      }
    }
    // Kept in whole numbers: of 256 samples at least 231 must be close.
    EXPECT_GE(close * 10, samples * 9) << close << " of " << samples;
  }
  // A polar face shows nothing.
  std::vector<uint8_t> buffer(t * t * 4);
  int bytes = 0;
  // Both answers start as the opposite of what is expected, so the call has to write them. An
  // empty tile is a success, not a refusal.
  bool hasData = true, uniform = false;
  ASSERT_EQ(source.GetTile(false, buffer.data(), &bytes, ds.get(), 4, 9, 0, 0, &hasData, &uniform), 0);
  EXPECT_FALSE(hasData);
  EXPECT_TRUE(uniform);
}

TEST_F(EarthProviderTest, KeysOutsideTheGridAreRefused) {
  if (!fs::exists(kEarthJpg)) GTEST_SKIP() << "xplanet-images is not installed";
  Ref<ILayerDrawingKind> layer;
  ASSERT_EQ(nimbrel::om::CreateCustomTileLayer(EarthJpeg().c_str(), 2, 0.0, layer.put()), S_OK);
  struct Case {
    LONG t, face, level, row, column;
  } cases[] = {{256, 6, 9, 0, 0}, {256, 0, 7, 0, 0}, {256, 0, 9, 2, 0}, {256, 0, 9, 0, -1}, {0, 0, 9, 0, 0}};
  // In turn: a face beyond 5, a level below the 8 of grid level 0, row 2 where level 9 has only
  // rows 0 and 1, a negative column, and a tile size of 0.
  for (const Case& c : cases) {
    // A non-null start shows that the layer clears the result even when it refuses the key; the
    // pointer is never followed.
    SAFEARRAY* tile = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(layer->GetTile(c.t, c.face, c.level, c.row, c.column, &tile), E_INVALIDARG);
    EXPECT_EQ(tile, nullptr);
  }
  ILayerDrawingKind* missing = nullptr;
  EXPECT_EQ(nimbrel::om::CreateCustomTileLayer("/nonexistent/earth.tif", 2, 0.0, &missing), E_FAIL);
  EXPECT_EQ(missing, nullptr);
}

}  // namespace
