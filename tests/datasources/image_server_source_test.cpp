/*
 * Checks an image service source from construction to finished tile, with and without a local test
 * server. The fixture turns a URL into a layer and a layer into a source, whose error code must be
 * read before tiles are requested. Conversion tests feed raw reply bytes straight into
 * ConvertSamples after setting the service and sample layouts, so they need no server. The served
 * tests fetch cube-face tiles and compare them with the same data read through GDAL, or make the
 * server misbehave and expect the tile to fail. The last test covers parsing of service
 * descriptions alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "RasterTestSupport.h"
#include "ServiceServer.h"
#include "datasources/TileValues.h"
#include "datasources/raster/ImageServerSource.h"
#include "platform/objectmodel/ImageService.h"
#include "platform/objectmodel/ServiceHttp.h"

using namespace rastertest;
using nimbrel::om::Ref;

namespace {

// The server is shared by the whole suite and stays null where it is unavailable, so tests ask
// Served() before using it.
struct ImageServerTest : RasterFixture {
  static void SetUpTestSuite() {
    RasterFixture::SetUpTestSuite();
    if (serviceserver::Available()) server = new serviceserver::ServiceServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // The timeouts are set again before each test because ServerFaultsFailTheTile lowers the second
  // one to 1000 for its slow case.
  void SetUp() override {
    RasterFixture::SetUp();
    nimbrel::om::SetServiceTimeouts(2000, 20000);
  }
  bool Served() const { return server != nullptr && server->port() != 0; }
  // Creating the layer is expected to succeed even for an address that refuses connections; the
  // failure appears later, when a source is constructed on it. The expectation is not fatal, so
  // the reference is returned either way.
  Ref<ILayer> Layer(const std::string& url) {
    Ref<ILayer> l;
    std::string why;
    EXPECT_EQ(nimbrel::om::CreateImageServiceLayer(url, l.put(), &why), S_OK) << why;
    return l;
  }
  // The elevation format is written to the layer's display properties before construction, and
  // false is written explicitly too, because tests reuse one layer for both formats. A null layer
  // skips this step.
  std::unique_ptr<ImageServerSource> Make(IUnknown* layer, int kind, bool sixteen = false, bool withManager = true) {
    if (layer != nullptr) {
      ILayerRasterizeSetting* p = display.PropertiesOf(layer);
      p->put_ElevationFormat6(sixteen ? VARIANT_TRUE : VARIANT_FALSE);
    }
    return std::make_unique<ImageServerSource>(false, false, withManager ? &manager : nullptr, &display, layer, kind);
  }
  // A source that only converts samples (its construction failed on a
  // layer without a service, but the data kind is kept).
  std::unique_ptr<ImageServerSource> Converter(int kind) {
    // The fixture holds the reference because the source receives a bare pointer and is used after
    // this function returns.
    converterLayer = OpenLayer(EarthJpeg());
    return std::make_unique<ImageServerSource>(false, false, &manager, &display, converterLayer.get(), kind);
  }
  static inline serviceserver::ServiceServer* server = nullptr;
  Ref<ILayer> converterLayer;
};

// Packs values without gaps in the host's byte order. For example, int16 -9999 is 0xD8F1 and
// becomes F1 D8 on a little-endian machine.
template <class T>
std::vector<uint8_t> Bytes(std::initializer_list<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  size_t k = 0;
  for (T v : values) std::memcpy(out.data() + sizeof(T) * k++, &v, sizeof(T));
  return out;
}

// The first two cases break more than one condition at once, so the error text reveals which check
// runs first: the missing manager wins over data type 2, and data type 2 wins over the unreachable
// service.
TEST_F(ImageServerTest, ConstructionChecksInOrder) {
  const std::string closed = "http://127.0.0.1:9/svc";  // nothing listens on the discard port
  struct Case {
    const char* name;
    std::string url;  // empty: a plain raster layer
    int kind;
    bool manager;
    const char* error;
  } cases[] = {
      {"no manager, even with a bad data type", closed, 2, false, "ImageServerSource: Invalid argument(s)"},
      {"data type 2 before the service is contacted", closed, 2, true, "ImageServerSource: Unsupported data type"},
      {"a raster layer without the request", "", 1, true, "ImageServerSource: Bad data source"},
      {"connection refused", closed, 1, true, "ImageServerSource: Bad data source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<ILayer> layer = c.url.empty() ? OpenLayer(EarthJpeg()) : Layer(c.url);
    auto source = Make(layer.get(), c.kind, false, c.manager);
    EXPECT_EQ(source->GetErrorCode(), 1);
    EXPECT_EQ(source->GetErrorText(), std::string(c.error));
  }
  // A plain return rather than a skip, since the cases above have already been tested without a
  // server.
  if (!Served()) return;
  for (const char* path : {"/fault/json/image/egm96", "/image/nosuch", "/fault/500/wms"}) {
    SCOPED_TRACE(path);
    auto layer = Layer(server->Url(path));
    auto source = Make(layer.get(), 1);
    EXPECT_EQ(source->GetErrorText(), std::string("ImageServerSource: Bad data source"));
  }
  auto layer = Layer(server->Url("/image/egm96"));
  auto source = Make(layer.get(), 1);
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  EXPECT_FALSE(source->UsesRenderPath());
  // Elevation requests ask for no data -9999 and nearest samples.
  VARIANT noData;
  source->GetRequestDescription()->get_NoData(&noData);
  // The type is checked along with the value because lVal is the union member that VT_I4 selects.
  EXPECT_EQ(noData.vt, VT_I4);
  EXPECT_EQ(noData.lVal, -9999);
  Ref<IImageRequestSettings> settings = nimbrel::om::QueryAs<IImageRequestSettings>(source->GetRequestDescription());
  Ref<IImageRequestSetting> setting;
  settings->get_Setting(setting.put());
  LONG code = 0;
  setting->get_Code(&code);
  EXPECT_EQ(code, 4);  // bilinear is kept
}

// Expected values follow from sample times z, with float halves rounded away from zero and 20000
// clamped to 16383. The 16.16 form is the height times 65536, so the clamp gives 16383 * 65536 =
// 1073676288. No data is recognised before rounding: -9998.9 is written although it rounds to
// -9999.
TEST_F(ImageServerTest, ElevationConversionTable) {
  auto source = Converter(1);
  struct Case {
    const char* name;
    // Types 5, 7 and 12 are not converted, yet the call still returns true; they show up as a
    // block without data.
    int type;
    std::vector<uint8_t> reply;
    // Factor applied to the raw sample. 6.103515625e-5 is exactly 2^-14, so 16384 becomes 1
    // without rounding error.
    double z;
    bool sixteen;
    bool written;
    int32_t want;  // 16-bit or 16.16 sample
  } cases[] = {
      {"int16 -9999 skipped", 6, Bytes<int16_t>({-9999}), 1, true, false, 0},
      {"int16 -9998 written", 6, Bytes<int16_t>({-9998}), 1, true, true, -9998},
      {"float -9999.0 skipped", 9, Bytes<float>({-9999.0f}), 1, true, false, 0},
      {"float -9998.9 written", 9, Bytes<float>({-9998.9f}), 1, true, true, -9999},
      {"float NaN skipped", 9, Bytes<float>({NAN}), 1, true, false, 0},
      {"float 2.5 rounds away", 9, Bytes<float>({2.5f}), 1, true, true, 3},
      {"float -2.5 rounds away", 9, Bytes<float>({-2.5f}), 1, true, true, -3},
      {"float 20000 clamps", 9, Bytes<float>({20000.0f}), 1, true, true, 16383},
      {"float 20000 clamps in 16.16", 9, Bytes<float>({20000.0f}), 1, false, true, 1073676288},
      {"double 7.5", 10, Bytes<double>({7.5}), 1, true, true, 8},
      {"int32 16384 times 2^-14", 8, Bytes<int32_t>({16384}), 6.103515625e-5, true, true, 1},
      {"int32 16384 times 2^-14 in 16.16", 8, Bytes<int32_t>({16384}), 6.103515625e-5, false, true, 65536},
      {"byte 7 x 0.9 truncates", 3, Bytes<uint8_t>({7}), 0.9, true, true, 6},
      {"signed byte", 4, Bytes<int8_t>({-5}), 1, true, true, -5},
      {"type 5 writes nothing", 5, Bytes<uint16_t>({7}), 1, true, false, 0},
      {"type 7 writes nothing", 7, Bytes<uint32_t>({7}), 1, true, false, 0},
      {"type 12 writes nothing", 12, Bytes<uint32_t>({7}), 1, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One source serves the whole table, so both layouts are set again for each case.
    source->SetServiceLayout(c.type, 1);
    source->SetSampleLayout(c.sixteen, c.z);
    // Room for 2 x 2 samples of four bytes, enough for either format. The fill byte makes an
    // untouched sample read as the no-data constant, which is how skipped samples are recognised
    // below.
    std::vector<uint8_t> buffer(4 * 4, kElevationFillByte);
    // Starts as true so that a skipped sample proves the call clears it.
    bool hasData = true;
    // One sample into a 2 x 2 buffer at the top-left: buffer row 1.
    ASSERT_TRUE(source->ConvertSamples(c.reply.data(), c.reply.size(), buffer.data(), 1, 1, 2, 0, 0, &hasData));
    EXPECT_EQ(hasData, c.written);
    int32_t got = 0;
    if (c.sixteen) {
      int16_t s;
      // Row 1 begins after two samples: byte 4 in the 16-bit format, byte 8 in the 32-bit one.
      std::memcpy(&s, buffer.data() + 2 * 2, 2);
      got = s;
      if (!c.written) {
        EXPECT_EQ(static_cast<uint16_t>(s), kElevationNoData16);
      }
    } else {
      std::memcpy(&got, buffer.data() + 2 * 4, 4);
      if (!c.written) {
        EXPECT_EQ(static_cast<uint32_t>(got), kElevationNoData32);
      }
    }
    if (c.written) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// A 4 x 4 block has 16 samples, so floats need 64 bytes, int16 needs 32 and one byte band needs
// 16. Three bands travel as four bytes a pixel, which is why 64 bytes pass and 48 do not. The last
// two cases have enough bytes but a layout that textures refuse.
TEST_F(ImageServerTest, RepliesShorterThanTheBlockFail) {
  auto elevation = Converter(1);
  auto texture = Converter(0);
  std::vector<uint8_t> buffer(16 * 16 * 4, 0);
  bool hasData = false;
  struct Case {
    const char* name;
    ImageServerSource* source;
    int type, bands;
    size_t bytes;  // for a 4 x 4 block
    bool ok;
  } cases[] = {
      {"float: 64 bytes", elevation.get(), 9, 1, 64, true},
      {"float: 63 bytes", elevation.get(), 9, 1, 63, false},
      {"int16: 31 bytes", elevation.get(), 6, 1, 31, false},
      {"three bands: 64 bytes", texture.get(), 3, 3, 64, true},
      {"three bands: 48 bytes (three a pixel)", texture.get(), 3, 3, 48, false},
      {"one byte band: 15 bytes", texture.get(), 3, 1, 15, false},
      {"one float band of texture", texture.get(), 9, 1, 64, false},
      {"two bands of texture", texture.get(), 3, 2, 64, false},
  };
  // The allocation stays at 64 bytes and just the stated size varies, so a wrongly accepted short
  // reply still reads valid memory.
  const std::vector<uint8_t> reply(64, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.source->SetServiceLayout(c.type, c.bands);
    c.source->SetSampleLayout(false, 1);
    EXPECT_EQ(c.source->ConvertSamples(reply.data(), c.bytes, buffer.data(), 4, 4, 16, 0, 0, &hasData), c.ok);
  }
}

// A one-band reply may carry a validity mask after its samples, one bit a sample with the highest
// bit first. Ten samples need two mask bytes, so the full reply is 12 bytes.
TEST_F(ImageServerTest, SingleByteBandAndItsMask) {
  auto source = Converter(0);
  source->SetServiceLayout(3, 1);
  std::vector<uint8_t> reply(12, 0);
  for (int k = 0; k < 10; ++k) reply[k] = static_cast<uint8_t>(10 * k + 5);
  // 0xA0 is 1010 0000, which sets bits 0 and 2; 0x40 in the second byte is 0100 0000, which is
  // sample 8 + 1 = 9.
  reply[10] = 0xA0;  // samples 0 and 2 valid
  reply[11] = 0x40;  // sample 9 valid
  // Ten bytes carry no mask and eleven carry half of one; both leave every sample opaque. The mask
  // takes effect at twelve.
  for (size_t count : {10u, 11u, 12u}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> buffer(16 * 16 * 4, 0);
    bool hasData = false;
    // Ten samples in one row at the buffer's top row.
    ASSERT_TRUE(source->ConvertSamples(reply.data(), count, buffer.data(), 10, 1, 16, 0, 0, &hasData));
    EXPECT_TRUE(hasData);
    // Buffer rows run bottom up, so the first reply row lands in row 15 of 16.
    const uint8_t* top = buffer.data() + 15 * 16 * 4;
    for (int k = 0; k < 10; ++k) {
      // The grey value is expected for masked samples too; the mask changes their alpha alone.
      EXPECT_EQ(top[4 * k], 10 * k + 5);
      EXPECT_EQ(top[4 * k + 1], 10 * k + 5);
      const bool valid = count < 12 || k == 0 || k == 2 || k == 9;
      EXPECT_EQ(top[4 * k + 3], valid ? 255 : 0) << k;
    }
  }
}

TEST_F(ImageServerTest, GeoidTilesFromTheServiceMatchGdal) {
  if (!Served() || !fs::exists(kEgm96)) GTEST_SKIP() << "no local server or proj-data";
  GdalReference gdal(kEgm96);
  auto layer = Layer(server->Url("/image/egm96"));
  for (bool sixteen : {false, true}) {
    SCOPED_TRACE(sixteen);
    auto source = Make(layer.get(), 1, sixteen);
    ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
    EXPECT_EQ(source->GetEquatorialExtent().xmin, -180.0);
    for (int face : {1, 2, 4, 5}) {
      SCOPED_TRACE(face);
      auto ds = MakeDataSet(1, 256);
      // Sized for 257 x 257 samples in the wider format. In 16 bits an untouched sample would read
      // 0x1111 = 4369, far from any geoid height.
      std::vector<uint8_t> bytes(257 * 257 * 4, 0x11);
      int count = 0;
      bool hasData = false, uniform = false;
      ASSERT_EQ(source->GetTile(false, bytes.data(), &count, ds.get(), face, 9, 1, 0, &hasData, &uniform), 0);
      ASSERT_TRUE(hasData);
      // Must describe the same tile as the GetTile call above, or the positions computed from it
      // would not match the samples.
      const TileFrame frame{face, 1, 1, 0, 257, true};
      int checked = 0, far = 0;
      // The steps give 12 rows by 11 columns, 132 points at most. More than 80 must have a
      // reference value, so gaps cannot empty the test, and one in twenty may be off, 6 of 132.
      for (int r = 2; r < 256; r += 23)
        for (int c = 4; c < 256; c += 23) {
          double lon, lat;
          frame.Geographic(r, c, lon, lat);
          const double z = gdal.At(0, lon, lat);
          if (std::isnan(z)) continue;
          double got = 0;
          const size_t k = static_cast<size_t>(r) * 257 + c;
          if (sixteen) {
            int16_t s;
            std::memcpy(&s, bytes.data() + k * 2, 2);
            got = s;
          } else {
            int32_t s;
            std::memcpy(&s, bytes.data() + k * 4, 4);
            got = DecodeElevation32(s);
          }
          ++checked;
          // Within a sample's resampling (nearest, one cell either way).
          if (std::fabs(got - z) > 3.0) ++far;
        }
      EXPECT_GT(checked, 80);
      EXPECT_LE(far, checked / 20) << far << " of " << checked;
    }
  }
}

// Runs the same tiles through the render path (earth) and the sample path (band1). The second
// service has a mask that hides everything west of the prime meridian.
TEST_F(ImageServerTest, RenderedEarthAndTheMaskedBand) {
  if (!Served()) GTEST_SKIP() << "no local server";
  GdalReference earth(EarthJpeg());
  struct Case {
    const char* path;
    bool render;
  } cases[] = {{"/image/earth", true}, {"/image/band1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto layer = Layer(server->Url(c.path));
    auto source = Make(layer.get(), 0);
    ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
    EXPECT_EQ(source->UsesRenderPath(), c.render);
    for (int face : {1, 2, 4}) {
      SCOPED_TRACE(face);
      auto ds = MakeDataSet(0, 256);
      std::vector<uint32_t> px(256 * 256, 0);
      int count = 0;
      bool hasData = false, uniform = false;
      ASSERT_EQ(source->GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &count, ds.get(), face, 9, 1, 1,
                                &hasData, &uniform),
                0);
      // Face 1's tile lies west of the prime meridian: all masked.
      EXPECT_EQ(hasData, c.render || face != 1);
      const TileFrame frame{face, 1, 1, 1, 256, false};
      double error = 0;
      int samples = 0;
      for (int r = 8; r < 256; r += 32)
        for (int cc = 8; cc < 256; cc += 32) {
          double lon, lat;
          frame.Geographic(r, cc, lon, lat);
          // At the antimeridian a point may come out as 180 or -180, which are opposite edges of
          // the reference image.
          if (std::fabs(std::fabs(lon) - 180) < 1e-6) continue;
          const uint32_t p = px[static_cast<size_t>(r) * 256 + cc];
          // Masked points must be transparent beyond half a degree west. The strip within half a
          // degree of the edge is left unchecked, since resampling may fall on either side.
          if (!c.render && lon < 0.5) {
            if (lon < -0.5) {
              EXPECT_EQ(p >> 24, 0u) << lon;  // masked west of the prime meridian
            }
            continue;
          }
          ASSERT_EQ(p >> 24, 255u) << lon << "," << lat;
          // The lowest byte holds the first band. A one-band service repeats its value in the
          // three colour bytes, so each is compared with band 0.
          for (int b = 0; b < 3; ++b)
            error += std::fabs(((p >> (8 * b)) & 0xFF) - earth.At(c.render ? b : 0, lon, lat));
          samples += 3;
        }
      // A fully masked tile collects no samples, and the mean would divide by zero.
      if (samples > 0) {
        EXPECT_LT(error / samples, 14.0);
      }
    }
    // A 1 x 1 area of a stride-512 tile has data however it looks.
    std::vector<uint32_t> buffer(512 * 512, 0);
    const orbicon::FaceOrigin o = orbicon::FaceOriginOf(2);
    bool hasData = false;
    ASSERT_TRUE(source->ReadArea(reinterpret_cast<uint8_t*>(buffer.data()), 1, 1, 512, o.x0 + 1, o.y0 + 1, o.x0 + 1.1,
                                 o.y0 + 1.1, true, &hasData));
    EXPECT_TRUE(hasData);
  }
}

// Construction must succeed under each fault, so the error arises while the tile is fetched and
// GetTile returns 1. The two names cover elevation and texture requests.
TEST_F(ImageServerTest, ServerFaultsFailTheTile) {
  if (!Served()) GTEST_SKIP() << "no local server";
  for (const char* fault : {"short", "empty", "wrongsize", "404", "500", "slow", "redirect"}) {
    for (const char* name : {"egm96", "earth"}) {
      SCOPED_TRACE(std::string(fault) + " " + name);
      // Set on each pass because the redirect case follows slow and needs the long limit back; the
      // short limit makes the slow case expire quickly.
      nimbrel::om::SetServiceTimeouts(2000, std::string(fault) == "slow" ? 1000 : 20000);
      auto layer = Layer(server->Url(std::string("/fault/") + fault + "/image/" + name));
      const int kind = std::string(name) == "egm96" ? 1 : 0;
      auto source = Make(layer.get(), kind);
      ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
      auto ds = MakeDataSet(kind, 256);
      // Large enough for a 257 x 257 elevation tile as well as a 256 x 256 texture.
      std::vector<uint8_t> bytes(257 * 257 * 4, 0);
      int count = 0;
      bool hasData = true, uniform = false;
      EXPECT_EQ(source->GetTile(false, bytes.data(), &count, ds.get(), 2, 9, 1, 0, &hasData, &uniform), 1);
    }
  }
}

TEST_F(ImageServerTest, DescriptionsThatAreRefused) {
  const char* good =
      R"({"pixelType": 9, "bandCount": 1, "extent": [-180, -90, 180, 90], "cellSize": [0.25, 0.25],
          "spatialReference": "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]", "noData": -9999})";
  nimbrel::om::ImageServiceInfo info;
  // The unmodified text must parse first, so that each refusal below can be put down to its single
  // replacement.
  ASSERT_TRUE(nimbrel::om::ParseImageServiceDescription(good, &info));
  EXPECT_EQ(info.pixelType, 9);
  EXPECT_DOUBLE_EQ(info.cellY, 0.25);
  struct Case {
    const char* name;
    // The text in from must occur in the good description; otherwise find returns npos and replace
    // throws. With a cell of 1e-300, a width of 360 degrees gives 3.6e302 columns, which a double
    // can hold but an integer size cannot.
    std::string from, to;
  } cases[] = {
      {"pixel type out of range", "\"pixelType\": 9", "\"pixelType\": 11"},
      {"no bands", "\"bandCount\": 1", "\"bandCount\": 0"},
      {"inverted extent", "[-180, -90, 180, 90]", "[180, -90, -180, 90]"},
      {"short extent", "[-180, -90, 180, 90]", "[-180, -90, 180]"},
      {"zero cell", "[0.25, 0.25]", "[0, 0.25]"},
      {"a billion billion cells", "[0.25, 0.25]", "[1e-300, 0.25]"},
      {"text for a number", "\"bandCount\": 1", "\"bandCount\": \"1\""},
      {"not a reference", "GEOGCS[", "NONSENSE["},
      {"cut", "\"noData\": -9999}", "\"noData\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    text.replace(text.find(c.from), c.from.size(), c.to);
    EXPECT_FALSE(nimbrel::om::ParseImageServiceDescription(text, &info));
  }
}

}  // namespace
