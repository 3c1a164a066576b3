/*
 * Exercises a raster source that draws texture and elevation tiles from a catalog of georeferenced
 * images. Items are written or cut with GDAL, indexed by the gdaltindex tool and opened as a
 * catalog layer; a source is made from that layer, and its pixels or samples are compared with an
 * uncut image, a known colour or GDAL's own values. Layer and level settings go in before the
 * source is made, because it reads its own copy of the layer. Index order matters, since the
 * earlier item wins where items overlap. Tests that lack the tool or an installed sample file skip
 * or stop early. The last test checks which item locations a catalog accepts.
 */
#include <gdal.h>
#include <gtest/gtest.h>
#include <cpl_conv.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cstdlib>
#include <cstring>

#include "PersistableStub.h"
#include "RasterTestSupport.h"
#include "datasources/TileValues.h"
#include "datasources/raster/RasterCatalogSource.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/CatalogRaster.h"
#include "platform/objectmodel/PersistenceService.h"
#include "platform/objectmodel/RasterCatalog.h"
#include "platform/objectmodel/RasterCatalogLayer.h"
#include "tests/platform/objectmodel/RecordingDisplay.h"

using namespace rastertest;
using nimbrel::om::Ref;

namespace {

// Rows count from the north edge, as the image is stored. The bounds are half open, so the default
// of four zeros is an empty hole and leaves the whole image filled.
struct Hole {
  int col0 = 0, row0 = 0, col1 = 0, row1 = 0;  // pixels [col0, col1) x [row0, row1) left without data
};

// A small RGB GeoTIFF in geographic WGS 84 of one colour; a hole of no data
// (0 in every band, the bands' no-data value) when given.
std::string WriteItem(const fs::path& path, double west, double south, double east, double north, int w, int h,
                      uint8_t r, uint8_t g, uint8_t b, Hole hole = {}) {
  GDALAllRegister();
  fs::create_directories(path.parent_path());
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  GDALDatasetH ds = GDALCreate(driver, path.c_str(), w, h, 3, GDT_Byte, nullptr);
  // An empty name is the only sign of a failed creation; the later GDAL calls are not checked.
  if (ds == nullptr) return {};
  // North-up transform: the origin is the north-west corner and the row step is negative. An item
  // 10 degrees wide with 64 columns gets 10 / 64 = 0.15625 degrees a pixel, so a hole over columns
  // 16 to 48 spans 2.5 to 7.5 degrees from its west edge.
  double gt[6] = {west, (east - west) / w, 0, north, 0, -(north - south) / h};
  GDALSetGeoTransform(ds, gt);
  OGRSpatialReferenceH sr = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(sr, 4326);
  char* wkt = nullptr;
  OSRExportToWkt(sr, &wkt);
  GDALSetProjection(ds, wkt);
  // OSRExportToWkt allocates the string, so it goes back through CPLFree once the data set has
  // been given the projection.
  CPLFree(wkt);
  OSRDestroySpatialReference(sr);
  const uint8_t colour[3] = {r, g, b};
  for (int band = 0; band < 3; ++band) {
    std::vector<uint8_t> v(static_cast<size_t>(w) * h, colour[band]);
    for (int y = hole.row0; y < hole.row1; ++y)
      for (int x = hole.col0; x < hole.col1; ++x) v[static_cast<size_t>(y) * w + x] = 0;
    GDALRasterBandH bh = GDALGetRasterBand(ds, band + 1);
    // The no-data value is set only when there is a hole. Without one, 0 stays an ordinary value,
    // which a pure green item needs for its red and blue bands.
    if (hole.col1 > hole.col0) GDALSetRasterNoDataValue(bh, 0);
    BandIo(bh, GF_Write, w, h, v.data(), GDT_Byte);
  }
  // Closing writes out what GDAL still holds in cache. It has to happen before the tool or a layer
  // reads the file.
  GDALClose(ds);
  return path.string();
}

// gdaltindex over the items (names relative to the folder, in this order).
fs::path MakeIndex(const fs::path& folder, const std::vector<std::string>& items) {
  // The command changes into the folder first, so that the bare item names are stored as relative
  // locations. The order of the names becomes the order of the footprints, which decides the
  // winner in an overlap. A failing tool gives an empty path, which callers test for.
  const fs::path index = folder / "index.gpkg";
  std::string command = "cd '" + folder.string() + "' && gdaltindex -f GPKG index.gpkg";
  for (const std::string& item : items) command += " '" + item + "'";
  command += " > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return index;
}

// Adds a footprint with a location of our choice to an index.
bool AddFootprint(const fs::path& index, const std::string& location, const char* polygonWkt) {
  GDALDatasetH ds = GDALOpenEx(index.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr);
  if (ds == nullptr) return false;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  // The feature takes its fields from the layer's definition and stays ours after
  // OGR_L_CreateFeature, hence the destroy below. The geometry is different:
  // OGR_F_SetGeometryDirectly hands it to the feature, so it must not be freed separately.
  OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
  OGR_F_SetFieldString(feature, OGR_F_GetFieldIndex(feature, "location"), location.c_str());
  OGRGeometryH g = nullptr;
  // OGR_G_CreateFromWkt moves the pointer it is given past the text it has read, so it gets a
  // local copy of the pointer; the characters themselves are not changed.
  char* text = const_cast<char*>(polygonWkt);
  OGR_G_CreateFromWkt(&text, nullptr, &g);
  OGR_F_SetGeometryDirectly(feature, g);
  const bool ok = OGR_L_CreateFeature(layer, feature) == OGRERR_NONE;
  OGR_F_Destroy(feature);
  GDALClose(ds);
  return ok;
}

// The result code of the open call is dropped, so a caller can notice a failure only by testing
// the returned reference.
Ref<ILayer> OpenCatalog(const fs::path& index) {
  Ref<ILayer> layer;
  nimbrel::om::OpenRasterCatalogLayer(index.c_str(), layer.put());
  return layer;
}

// The shell's "command -v" exits with 0 only when it finds the tool, so a machine without it leads
// to skipped tests and not to failures.
bool HaveGdalTools() { return std::system("command -v gdaltindex > /dev/null 2>&1") == 0; }

// Builds sources over the fixture's manager and display. Kind 0 asks for textures and kind 1 for
// elevations, matching the first argument given to MakeDataSet. A null manager passed to Make is
// replaced by the fixture's, so a test of a missing manager has to call the constructor itself.
struct CatalogTest : RasterFixture {
  std::unique_ptr<RasterCatalogSource> Make(ILayer* layer, int kind, gmxtManager* m = nullptr) {
    return std::make_unique<RasterCatalogSource>(false, false, m ? m : &manager, &display, layer, kind);
  }
  // The level settings are reached through the properties the display keeps for the layer, not
  // through the layer itself, so the same display must be given to the source.
  Ref<ILayerCatalogLevels> Levels(ILayer* layer) {
    return nimbrel::om::QueryAs<ILayerCatalogLevels>(display.PropertiesOf(layer));
  }
  void TearDown() override {
    // The maker is static and outlives a test. Clearing it here keeps a coarse source set by one
    // test from serving tiles in the next, even when an assertion ended that test early.
    RasterCatalogSource::SetCoarseSourceMaker(nullptr);
    RasterFixture::TearDown();
  }
};

// Tile pixels (bottom row first) of a texture tile.
std::vector<uint32_t> Tile(ZyrDataSource& source, vozDataSet* ds, int face, int level, int row, int column,
                           bool* hasData, int* bytes = nullptr, bool* uniform = nullptr) {
  const int n = ds->GetTileSize();
  // The fill value makes pixels the source left unwritten stand out: an empty pixel that was
  // really written is 0. In the same way the uniform flag starts as true, so a false result must
  // come from the source.
  std::vector<uint32_t> px(static_cast<size_t>(n) * n, 0xDEADBEEFu);
  int count = 0;
  bool u = true;
  source.GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &count, ds, face, level, row, column, hasData, &u);
  if (bytes) *bytes = count;
  if (uniform) *uniform = u;
  return px;
}

// Flips the three colour bytes and keeps alpha: 0xFF102030 becomes 0xFFEFDFCF.
uint32_t Inverted(uint32_t p) { return (p & 0xFF000000u) | (~p & 0x00FFFFFFu); }

// earth.jpg georeferenced, cut into four overlapping items; the second one
// recoloured (inverted), so that overlaps show which item won.
struct EarthCatalog {
  // The flag turns true only after the cuts and the index have succeeded, so a failure at an
  // earlier step is visible to the tests that share the catalog.
  fs::path folder, index;
  std::string whole;
  bool ok = false;
};
const EarthCatalog& Earth() {
  // The static is filled by a lambda that runs once, on first use, and its files are shared by
  // later tests. A test that wants to alter the index has to work on copies.
  static EarthCatalog c = [] {
    EarthCatalog e;
    e.folder = Scratch("earth-catalog/x").parent_path();
    e.whole = (e.folder / "earth.tif").string();
    if (!Translate(kEarthJpg, e.whole, {"-of", "GTiff", "-a_srs", "EPSG:4326", "-a_ullr", "-180", "90", "180", "-90"}))
      return e;
    // The window values are text because they go straight to the translate options as column, row,
    // width and height. Neighbours share 100 columns (1000 to 1100) and 60 rows (500 to 560), and
    // 1000 + 1048 = 2048 columns by 500 + 524 = 1024 rows cover the whole image.
    struct Cut {
      const char* name;
      const char* x; const char* y; const char* w; const char* h;
      bool invert;
    };
    for (const Cut& c : {Cut{"a.tif", "0", "0", "1100", "560", false}, Cut{"b.tif", "1000", "0", "1048", "560", true},
                         Cut{"c.tif", "0", "500", "1100", "524", false}, Cut{"d.tif", "1000", "500", "1048", "524", false}}) {
      std::vector<std::string> args = {"-of", "GTiff", "-srcwin", c.x, c.y, c.w, c.h};
      // Mapping 0..255 onto 255..0 turns a value v into 255 - v, the same change Inverted makes to
      // a colour byte.
      if (c.invert) args.insert(args.end(), {"-scale", "0", "255", "255", "0"});
      if (!Translate(e.whole, (e.folder / c.name).string(), args)) return e;
    }
    e.index = MakeIndex(e.folder, {"a.tif", "b.tif", "c.tif", "d.tif"});
    e.ok = !e.index.empty();
    return e;
  }();
  return c;
}

// 360 degrees over 2048 columns; 180 degrees over 1024 rows gives the same figure.
constexpr double kCell = 0.17578125;  // degrees a pixel of earth.jpg

// Which item a point of the earth catalog is drawn from: true where the
// inverted item won; false for the others. Points near a seam are skipped.
bool NearSeam(double lon, double lat) {
  // The seams are the edges of the overlaps: longitudes -4.21875 and 13.359375, latitudes 2.109375
  // and -8.4375. Within two source pixels of one, about 0.35 degrees, resampling could take either
  // item, so no winner is expected there.
  const double seamsX[] = {-180 + 1000 * kCell, -180 + 1100 * kCell};
  const double seamsY[] = {90 - 500 * kCell, 90 - 560 * kCell};
  for (double s : seamsX)
    if (std::fabs(lon - s) < 2 * kCell) return true;
  for (double s : seamsY)
    if (std::fabs(lat - s) < 2 * kCell) return true;
  return false;
}
bool FromInvertedItem(double lon, double lat) {
  // The first item wins wherever it reaches, and the second beats the two southern items because
  // it stands before them in the index. At longitude 5, latitude 45 both northern items are
  // present and the answer is false; at longitude 45, latitude 45 only the second is, and it is
  // true.
  const bool inA = lon < -180 + 1100 * kCell && lat > 90 - 560 * kCell;
  const bool inB = lon > -180 + 1000 * kCell && lat > 90 - 560 * kCell;
  return !inA && inB;
}

TEST_F(CatalogTest, TextureTilesOfTheEarthItemsMatchTheUncutImageAndTheFirstItemWins) {
  // The uncut image is drawn by a plain raster source through the same tile frames, so that the
  // comparison tests the mosaic and not the projection.
  if (!fs::exists(kEarthJpg) || !HaveGdalTools()) GTEST_SKIP() << "xplanet-images or gdal-bin is not installed";
  const EarthCatalog& earth = Earth();
  ASSERT_TRUE(earth.ok);
  auto catalogLayer = OpenCatalog(earth.index);
  auto wholeLayer = OpenLayer(earth.whole);
  ASSERT_TRUE(catalogLayer && wholeLayer);
  auto catalog = Make(catalogLayer.get(), 0);
  ASSERT_EQ(catalog->GetErrorCode(), 0) << catalog->GetErrorText();
  RasterSource whole(false, false, &manager, &display, wholeLayer.get(), 0);
  ASSERT_EQ(whole.GetErrorCode(), 0);
  auto ds = MakeDataSet(0, 512);
  struct Key {
    const char* name;
    int face, gridLevel, row, column;
  };
  int inverted = 0, plain = 0;
  for (const Key& k : {Key{"face 1, overlap of the first two", 1, 0, 0, 0}, Key{"face 2, the second alone", 2, 0, 0, 0},
                       Key{"face 2 level 2", 2, 2, 2, 0}, Key{"north pole", 4, 1, 1, 1}}) {
    SCOPED_TRACE(k.name);
    bool catalogData = false, wholeData = false;
    // Data set levels are offset by the tile size: a tile of 512 = 2^9 pixels puts grid level 0 at
    // level 9.
    const auto got = Tile(*catalog, ds.get(), k.face, k.gridLevel + 9, k.row, k.column, &catalogData);
    const auto want = Tile(whole, ds.get(), k.face, k.gridLevel + 9, k.row, k.column, &wholeData);
    EXPECT_TRUE(catalogData);
    const TileFrame frame{k.face, k.gridLevel, k.row, k.column, 512, false};
    int checked = 0, wrong = 0;
    // Steps of 9 give 57 x 57 = 3249 sample points a tile before those near seams are dropped.
    for (int r = 2; r < 512; r += 9) {
      for (int c = 3; c < 512; c += 9) {
        double lon, lat;
        frame.Geographic(r, c, lon, lat);
        if (NearSeam(lon, lat)) continue;
        const uint32_t w = want[static_cast<size_t>(r) * 512 + c];
        const bool inv = FromInvertedItem(lon, lat);
        (inv ? inverted : plain) += 1;
        const uint32_t expected = inv ? Inverted(w) : w;
        const uint32_t p = got[static_cast<size_t>(r) * 512 + c];
        int worst = 0;
        // The largest difference over the four bytes decides. Up to 2 is tolerated, since the cut
        // or inverted item and the whole image are resampled separately.
        for (int b = 0; b < 4; ++b) worst = std::max(worst, std::abs(int((p >> (8 * b)) & 0xFF) - int((expected >> (8 * b)) & 0xFF)));
        ++checked;
        if (worst > 2) ++wrong;
      }
    }
    EXPECT_GT(checked, 100);
    EXPECT_LE(wrong, checked / 100) << wrong << " of " << checked;
  }
  // These totals run over the four tiles and prove that both kinds of point were met; without them
  // a tile set that never reached the inverted item would pass unnoticed.
  EXPECT_GT(inverted, 100);
  EXPECT_GT(plain, 100);
}

TEST_F(CatalogTest, AVirtualFileLocationIsSkippedAndTheOtherItemsAreDrawn) {
  if (!fs::exists(kEarthJpg) || !HaveGdalTools()) GTEST_SKIP() << "xplanet-images or gdal-bin is not installed";
  const EarthCatalog& earth = Earth();
  ASSERT_TRUE(earth.ok);
  const fs::path folder = Scratch("remote-catalog/x").parent_path();
  // The items are copied because this test adds footprints to its index, while the index from
  // Earth() is shared with another test.
  for (const char* name : {"a.tif", "b.tif", "c.tif", "d.tif"}) fs::copy_file(earth.folder / name, folder / name);
  // The remote item comes first and covers everything: it must not hide the others.
  const fs::path index = MakeIndex(folder, {"a.tif", "b.tif", "c.tif", "d.tif"});
  ASSERT_FALSE(index.empty());
  ASSERT_TRUE(AddFootprint(index, "/vsicurl/http://127.0.0.1:9/earth.tif", "POLYGON((-180 -90,180 -90,180 90,-180 90,-180 -90))"));
  ASSERT_TRUE(AddFootprint(index, "http://127.0.0.1:9/earth.tif", "POLYGON((-180 -90,180 -90,180 90,-180 90,-180 -90))"));
  auto layer = OpenCatalog(index);
  auto reference = OpenCatalog(earth.index);
  auto source = Make(layer.get(), 0);
  auto expected = Make(reference.get(), 0);
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  auto ds = MakeDataSet(0, 512);
  bool a = false, b = false;
  const auto got = Tile(*source, ds.get(), 2, 9, 0, 0, &a);
  const auto want = Tile(*expected, ds.get(), 2, 9, 0, 0, &b);
  EXPECT_TRUE(a);
  // The match is exact, pixel for pixel: the extra footprints may not alter a single value
  // compared with a catalog that lacks them.
  EXPECT_EQ(got, want);
}

// Two items over the same 10 x 10 degrees: the first red with a hole of no
// data (0 in every band is no data, so no band of it is 0 elsewhere), the
// second green; a third, thinner than half a pixel, blue.
struct SmallCatalog {
  fs::path index;
};
// The name selects the scratch folder, so tests with different names do not overwrite each other's
// items. The thin item is 0.05 degrees wide in the callers, under half of a 0.17578125 degree tile
// pixel, which is about 0.088.
fs::path SmallCatalogIndex(const std::string& name, double thinWidth) {
  const fs::path folder = Scratch(name + "/x").parent_path();
  WriteItem(folder / "red.tif", 0, 0, 10, 10, 64, 64, 255, 1, 1, Hole{16, 16, 48, 48});
  WriteItem(folder / "green.tif", 0, 0, 10, 10, 64, 64, 0, 255, 0);
  WriteItem(folder / "thin.tif", 20, 0, 20 + thinWidth, 5, 1, 32, 0, 0, 255);
  return MakeIndex(folder, {"red.tif", "green.tif", "thin.tif"});
}

TEST_F(CatalogTest, OverlapsHolesThinItemsAndPageByteOrder) {
  if (!HaveGdalTools()) GTEST_SKIP() << "gdal-bin is not installed";
  const fs::path index = SmallCatalogIndex("small", 0.05);
  ASSERT_FALSE(index.empty());
  auto layer = OpenCatalog(index);
  // Every level from 2 on is read from the images.
  Levels(layer.get())->put_BaseLevel(0);
  Levels(layer.get())->put_ThresholdLevel(1);
  nimbrel::om::QueryAs<IRasterCatalogDisplay>(layer.get())->put_FootprintsOnly(VARIANT_TRUE);
  auto source = Make(layer.get(), 0);
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  auto ds = MakeDataSet(0, 512);
  bool hasData = false;
  const auto px = Tile(*source, ds.get(), 2, 9, 0, 0, &hasData);
  EXPECT_TRUE(hasData);
  const TileFrame frame{2, 0, 0, 0, 512, false};
  const uint32_t red = 0xFF0101FFu, green = 0xFF00FF00u;  // tile order: red in byte 0
  int reds = 0, greens = 0, blues = 0;
  for (int r = 0; r < 512; ++r) {
    for (int c = 0; c < 512; ++c) {
      const uint32_t p = px[static_cast<size_t>(r) * 512 + c];
      double lon, lat;
      frame.Geographic(r, c, lon, lat);
      // Red and green bytes alone would not tell the items apart safely, as the red item carries 1
      // in its blue band. Only a pixel with blue present and no red counts as the thin item.
      if ((p & 0x00FF0000u) != 0 && (p & 0xFFu) == 0) ++blues;
      // Inside the hole (2.5 .. 7.5 degrees, away from its edges) the second item shows.
      if (lon > 3 && lon < 7 && lat > 3 && lat < 7) {
        EXPECT_EQ(p, green) << lon << " " << lat;
        greens += p == green;
      } else if (lon > 0.5 && lon < 9.5 && lat > 0.5 && lat < 9.5 && !(lon > 2 && lon < 8 && lat > 2 && lat < 8)) {
        // Pixels in the bands around the hole and along the outer edge are left unjudged, as
        // resampling may mix items there. The margin of half a degree is nearly three tile pixels.
        EXPECT_EQ(p, red) << lon << " " << lat;
        reds += p == red;
      }
    }
  }
  EXPECT_GT(reds, 100);
  EXPECT_GT(greens, 100);
  EXPECT_EQ(blues, 0) << "an item under half a pixel wide is skipped";

  // Pages keep the renderer's byte order (red in byte 2).
  source->SetOrigin(0, 0);
  // 256 pixels of 10 / 256 degrees make the page cover exactly the items' 10 degrees. Pixel 10, 10
  // lies about 0.4 degrees from the edges, well outside the hole that starts at 2.5, so the red
  // item must show.
  source->SetPixelSize(10.0 / 256, 10.0 / 256);
  std::vector<uint32_t> page(256 * 256, 0);
  source->GetPage(reinterpret_cast<uint8_t*>(page.data()), 0, 0, 256);
  EXPECT_EQ(page[10 * 256 + 10], 0xFFFF0101u);
}

TEST_F(CatalogTest, AnItemIsClippedToTheBufferWhenItsEdgeFallsHalfAPixelInside) {
  if (!HaveGdalTools()) GTEST_SKIP() << "gdal-bin is not installed";
  // Face 2 level 0 with 512 pixels: 0.17578125 degrees a pixel; the item's
  // top lies half a pixel below the tile's top and it reaches past its bottom.
  const fs::path folder = Scratch("clipped/x").parent_path();
  // This puts the item's top edge at 44.912109375, exactly the centre line of the top pixel row.
  const double top = 45 - 0.17578125 / 2;
  WriteItem(folder / "tall.tif", 10, -60, 20, top, 32, 512, 255, 255, 255);
  const fs::path index = MakeIndex(folder, {"tall.tif"});
  ASSERT_FALSE(index.empty());
  auto layer = OpenCatalog(index);
  auto source = Make(layer.get(), 0);
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  const int n = 512;
  // A guard row before the buffer, empty as the buffer is (items fill only
  // empty pixels): nothing may be written there.
  std::vector<uint32_t> memory(static_cast<size_t>(n) * (n + 1), 0);
  // Rows are stored from the bottom up, so image rows south of the area, here from -45 down to
  // -60, would land before the buffer if they were not clipped. That is why the guard row stands
  // in front and not behind.
  uint32_t* buffer = memory.data() + n;
  bool hasData = false;
  source->ReadArea(reinterpret_cast<uint8_t*>(buffer), n, n, n, 0, -45, 90, 45, true, &hasData);
  EXPECT_TRUE(hasData);
  for (int c = 0; c < n; ++c) ASSERT_EQ(memory[c], 0u) << "column " << c;
  // 15 / 0.17578125 = 85.33, so column 85 runs through the middle of the item, which spans 10 to
  // 20 degrees.
  const int column = static_cast<int>(15 / 0.17578125);
  EXPECT_EQ(buffer[static_cast<size_t>(n - 1) * n + column], 0u) << "the top row stays empty";
  EXPECT_EQ(buffer[static_cast<size_t>(n - 2) * n + column] & 0xFF000000u, 0xFF000000u);
  EXPECT_EQ(buffer[column] & 0xFF000000u, 0xFF000000u) << "the bottom row is drawn";
}

// The threshold level derived from the first item's size, the display
// count and the threshold distance.
TEST_F(CatalogTest, ThresholdLevels) {
  if (!HaveGdalTools()) GTEST_SKIP() << "gdal-bin is not installed";
  // A stored value of 0 leaves the level to be derived, while 6 and 14 are expected to survive. In
  // these rows the span is the threshold minus 9, as in 12 - 9 = 3 or 6 - 9 = -3. Display counts
  // of 20 and 5 lower the threshold of 12 by two levels and by one. The distance row divides 1e8
  // by 4096 = 2^12 and expects level 12, which fits a distance that halves from level to level.
  struct Case {
    const char* name;
    double itemWidth;
    LONG stored;
    bool footprintsOnly;
    LONG displayCount;
    double thresholdDistance, levelZeroDistance;
    int threshold, span;
  };
  const Case cases[] = {
      {"a first item 100 wide keeps the stored level", 100, 6, true, 0, 0, 0, 6, -3},
      {"10 wide: L = 3 and threshold 12", 10, 0, true, 0, 0, 0, 12, 3},
      {"display count 20: span 1, threshold 10", 10, 0, false, 20, 0, 0, 10, 1},
      {"display count 5: one level less", 10, 0, false, 5, 0, 0, 11, 2},
      {"no level reaches the distance: 7", 10, 0, true, 0, 1e12, 0, 7, -2},
      {"the deepest level reaching the distance", 10, 0, true, 0, 1e8 / 4096, 1e8, 12, 3},
      {"a stored span with no distance is kept", 10, 14, true, 0, 0, 0, 14, 5},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = Scratch("levels" + std::to_string(index++) + "/x").parent_path();
    WriteItem(folder / "first.tif", -50, -20, -50 + c.itemWidth, -20 + std::min(c.itemWidth, 60.0), 16, 16, 9, 9, 9);
    // The second item is 10 wide throughout, so the row with a first item 100 wide shows that the
    // first one sets the result.
    WriteItem(folder / "second.tif", 100, 10, 110, 20, 16, 16, 9, 9, 9);
    const fs::path indexPath = MakeIndex(folder, {"first.tif", "second.tif"});
    ASSERT_FALSE(indexPath.empty());
    auto layer = OpenCatalog(indexPath);
    // This local hides the fixture's display inside the loop. Levels and Make are members and
    // still use the fixture's.
    auto display = nimbrel::om::QueryAs<IRasterCatalogDisplay>(layer.get());
    ASSERT_TRUE(display);
    display->put_FootprintsOnly(c.footprintsOnly ? VARIANT_TRUE : VARIANT_FALSE);
    display->put_DisplayCount(c.displayCount);
    auto levels = Levels(layer.get());
    ASSERT_TRUE(levels);
    levels->put_ThresholdLevel(c.stored);
    levels->put_ThresholdDistance(c.thresholdDistance);
    nimbrel::om::QueryAs<ILayerTileLoading>(levels.get())->put_LevelDistance(c.levelZeroDistance);
    auto source = Make(layer.get(), 0);
    ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
    EXPECT_EQ(source->GetThresholdLevel(), c.threshold);
    EXPECT_EQ(source->GetLevelSpan(), c.span);
    // The source writes the level it settled on back to the layer's settings, so reading them
    // afterwards must give the same number.
    LONG stored = -1;
    levels->get_ThresholdLevel(&stored);
    EXPECT_EQ(stored, c.threshold);
  }
}

// A coarse source that tells it was asked.
class CoarseDouble final : public ZyrDataSource {
 public:
  CoarseDouble() : ZyrDataSource(false, false, nullptr, nullptr, 0) {}
  int GetTile(bool, uint8_t* buffer, int* bytes, vozDataSet* ds, int, int, int, int, bool* hasData, bool*) override {
    // The last argument, the uniform flag, is deliberately left alone here: when the test sees it
    // turn false, the catalog source has cleared it.
    ++calls;
    const int n = ds->GetTileSize();
    *bytes = n * n * 4;
    std::memset(buffer, 0x11, static_cast<size_t>(*bytes));
    *hasData = true;
    return 0;
  }
  // Static, because the instance is created inside the maker and the test holds no pointer to it.
  // The count therefore has to be reset before each round.
  static inline int calls = 0;
};

TEST_F(CatalogTest, CoarseTilesAreEmptyButPresentOrComeFromTheCoarseSource) {
  if (!HaveGdalTools()) GTEST_SKIP() << "gdal-bin is not installed";
  // A first item wider than a face: the stored threshold level stays.
  const fs::path folder = Scratch("coarse/x").parent_path();
  // The item spans longitudes -120 to -20, which is 100 degrees against 90 for a face, and it does
  // not touch face 2, from which the tile below is taken. Data reported for that tile cannot come
  // from the image.
  WriteItem(folder / "wide.tif", -120, -40, -20, 40, 64, 32, 9, 9, 9);
  const fs::path index = MakeIndex(folder, {"wide.tif"});
  ASSERT_FALSE(index.empty());
  for (bool withCoarse : {false, true}) {
    SCOPED_TRACE(withCoarse ? "with a coarse source" : "without");
    RasterCatalogSource::CoarseSourceMaker maker = [](bool, gmxtManager*, IUnknown*, IUnknown*, int) -> ZyrDataSource* {
      return new CoarseDouble();
    };
    RasterCatalogSource::SetCoarseSourceMaker(withCoarse ? maker : nullptr);
    // Reset before the source exists, so that the count at the end belongs to this round alone.
    CoarseDouble::calls = 0;
    auto layer = OpenCatalog(index);
    nimbrel::om::QueryAs<IRasterCatalogDisplay>(layer.get())->put_DisplayCount(4);
    auto levels = Levels(layer.get());
    levels->put_ThresholdLevel(20);
    auto source = Make(layer.get(), 0);
    ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
    EXPECT_EQ(source->UsesRasterizedSource(), withCoarse);
    auto ds = MakeDataSet(0, 512);
    // The source learns the maximum level only from the data set passed with a tile request. The
    // stored 20 is then lowered to 18 - 1 = 17, and a tile at level 17 still counts as coarse
    // because it does not lie beyond the threshold.
    ds->SetMaxLevel(18);
    // The first request is a coarse tile: the byte count still comes right.
    bool hasData = false, uniform = true;
    int bytes = 0;
    const auto px = Tile(*source, ds.get(), 2, 17, 0, 0, &hasData, &bytes, &uniform);
    EXPECT_EQ(source->GetThresholdLevel(), 17) << "lowered below the maximum level";
    LONG stored = -1;
    levels->get_ThresholdLevel(&stored);
    EXPECT_EQ(stored, 17);
    EXPECT_TRUE(hasData);
    EXPECT_FALSE(uniform);
    EXPECT_EQ(bytes, 512 * 512 * 4);
    // Without a coarse source the pixels must be 0 and not the helper's fill value: the buffer is
    // cleared even though the tile is reported as having data.
    EXPECT_EQ(px[0], withCoarse ? 0x11111111u : 0u);
    EXPECT_EQ(px.back(), withCoarse ? 0x11111111u : 0u);
    EXPECT_EQ(CoarseDouble::calls, withCoarse ? 1 : 0);
  }
}

// The geoid grid cut into four overlapping items: elevation tiles of the
// mosaic against GDAL's values of the uncut grid.
TEST_F(CatalogTest, ElevationTilesOfTheGeoidItemsMatchGdalOnTheUncutGrid) {
  if (!fs::exists(kEgm96) || !HaveGdalTools()) GTEST_SKIP() << "proj-data or gdal-bin is not installed";
  const fs::path folder = Scratch("geoid-catalog/x").parent_path();
  struct Cut {
    const char* name;
    const char* x; const char* y; const char* w; const char* h;
  };
  // The cuts overlap by 60 columns and 30 rows and add up to 700 + 741 = 1441 by 350 + 371 = 721
  // grid points. They all come from one grid, so the values agree in an overlap whichever item
  // wins.
  for (const Cut& c : {Cut{"a.tif", "0", "0", "760", "380"}, Cut{"b.tif", "700", "0", "741", "380"},
                       Cut{"c.tif", "0", "350", "760", "371"}, Cut{"d.tif", "700", "350", "741", "371"}}) {
    ASSERT_TRUE(Translate(kEgm96, (folder / c.name).string(), {"-of", "GTiff", "-srcwin", c.x, c.y, c.w, c.h}));
  }
  const fs::path index = MakeIndex(folder, {"a.tif", "b.tif", "c.tif", "d.tif"});
  ASSERT_FALSE(index.empty());
  GdalReference gdal(kEgm96);
  ASSERT_TRUE(gdal.ok());
  auto layer = OpenCatalog(index);
  auto source = Make(layer.get(), 1);
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  struct K {
    int face, level, row, column;
  };
  for (const K& k : {K{1, 0, 0, 0}, K{2, 1, 1, 0}, K{0, 2, 3, 3}, K{4, 1, 0, 1}}) {
    SCOPED_TRACE(k.face);
    auto ds = MakeDataSet(1, 256);
    // An elevation tile has one more sample than its size in both directions, 257 x 257 for 256,
    // which is why the Tile helper with its size x size buffer is not used. At four bytes a sample
    // that makes 257 * 257 * 4 = 264196.
    std::vector<int32_t> samples(257 * 257, 0x11111111);
    bool hasData = false, uniform = true;
    int bytes = 0;
    source->GetTile(false, reinterpret_cast<uint8_t*>(samples.data()), &bytes, ds.get(), k.face, k.level + 8, k.row,
                    k.column, &hasData, &uniform);
    EXPECT_TRUE(hasData);
    EXPECT_EQ(bytes, 264196);
    const TileFrame frame{k.face, k.level, k.row, k.column, 257, true};
    int checked = 0, wrong = 0;
    for (int r = 2; r < 256; r += 13) {
      for (int c = 4; c < 256; c += 13) {
        double lon, lat;
        frame.Geographic(r, c, lon, lat);
        // The samples are compared for exact equality after encoding, so points this close to a
        // border, or without a reference value, are left out. Of the 20 x 20 = 400 points visited,
        // more than 250 must remain.
        if (gdal.BorderDistance(lon, lat) < 0.02) continue;
        const double z = gdal.At(0, lon, lat);
        if (std::isnan(z)) continue;
        ++checked;
        if (samples[static_cast<size_t>(r) * 257 + c] != EncodeElevation32(z, ElevationRounding::kHalfAwayFromZero))
          ++wrong;
      }
    }
    EXPECT_GT(checked, 250);
    EXPECT_LE(wrong, checked / 100) << wrong << " of " << checked;
  }
}

// A layer whose copy reaches another kind of data than the layer itself.
constexpr CLSID kChangingCatalogClass = MakeGuid("7A1C2E35-4B5D-4E6F-8091-A2B3C4D5E6F7");
// The constructor flag is the only difference between the two objects: the layer made by the test
// gives false from Answers, whatever interface is asked about, and one made by the registered
// factory gives true.
class ChangingCatalog final : public PersistableStub<ChangingCatalog, IRasterDataKind> {
 public:
  explicit ChangingCatalog(bool copy) : PersistableStub(kChangingCatalogClass), copy_(copy) {}
  bool Answers(REFIID) const { return copy_; }
  HRESULT get_DataKind(LONG* k) override { return *k = 1, S_OK; }

 private:
  bool copy_;
};

TEST_F(CatalogTest, ACopyThatFailsToMarshalKeepsItsErrorSoThatTheSourceIsDiscarded) {
  // Registering the class lets a copy be created from its identifier. The factory passes true, so
  // the copy behaves differently from the layer it was made from.
  ChangingCatalog::Register(kChangingCatalogClass, [] { return new ChangingCatalog(true); });
  auto* original = new ChangingCatalog(false);
  RasterCatalogSource source(false, false, &manager, &display, original->AsUnknown(), 0);
  EXPECT_EQ(source.GetErrorCode(), 1);
  // The text is compared letter by letter, so its spelling is part of what callers can rely on.
  EXPECT_EQ(source.GetErrorText(), "Failed to marshall");
  original->Release();
}

TEST_F(CatalogTest, BadArgumentsAndLayersWithoutACatalogAreReported) {
  auto plain = OpenLayer(WriteItem(Scratch("plain/one.tif"), 0, 0, 1, 1, 4, 4, 1, 2, 3));
  ASSERT_TRUE(plain);
  auto source = Make(plain.get(), 0);
  EXPECT_EQ(source->GetErrorText(), "RasterCatalogSource: Bad data source") << "a raster layer has no catalog";
  // Built directly, because Make would put the fixture's manager in place of the null.
  RasterCatalogSource noManager(false, false, nullptr, &display, plain.get(), 0);
  EXPECT_EQ(noManager.GetErrorText(), "RasterSource: Invalid argument(s)");
  // Returning here, and not skipping, keeps the checks above counted as a normal pass on a machine
  // without the tool.
  if (!HaveGdalTools()) return;
  const fs::path folder = Scratch("empty-catalog/x").parent_path();
  WriteItem(folder / "gone.tif", 0, 0, 1, 1, 4, 4, 1, 2, 3);
  const fs::path index = MakeIndex(folder, {"gone.tif"});
  ASSERT_FALSE(index.empty());
  // The image must exist while the index is built, since the tool opens it. Removing it afterwards
  // leaves a footprint whose file is gone.
  fs::remove(folder / "gone.tif");
  auto empty = OpenCatalog(index);
  ASSERT_TRUE(empty);
  auto none = Make(empty.get(), 0);
  EXPECT_EQ(none->GetErrorText(), "RasterCatalogSource: Bad data source") << "no readable item";
}

// The definition expression filters the items, as a where clause only.
TEST_F(CatalogTest, TheDefinitionExpressionFiltersTheItems) {
  if (!HaveGdalTools()) GTEST_SKIP() << "gdal-bin is not installed";
  const fs::path index = SmallCatalogIndex("defined", 0.05);
  ASSERT_FALSE(index.empty());
  auto layer = OpenCatalog(index);
  Levels(layer.get())->put_BaseLevel(0);
  Levels(layer.get())->put_ThresholdLevel(1);
  nimbrel::om::QueryAs<IRasterCatalogDisplay>(layer.get())->put_FootprintsOnly(VARIANT_TRUE);
  auto definition = nimbrel::om::QueryAs<IRasterCatalogDefinition>(layer.get());
  ASSERT_TRUE(definition);
  auto ds = MakeDataSet(0, 512);
  const TileFrame frame{2, 0, 0, 0, 512, false};
  // Finds the first row and column more than 1 degree from the equator and from longitude 0,
  // around row 262 and column 6. That point lies in the red and green items but short of the red
  // item's hole, which starts at 2.5 degrees.
  int r = 0, c = 0;
  for (; r < 512; ++r) {
    double lon, lat;
    frame.Geographic(r, 0, lon, lat);
    if (lat > 1) break;
  }
  for (; c < 512; ++c) {
    double lon, lat;
    frame.Geographic(r, c, lon, lat);
    if (lon > 1) break;
  }
  struct Case {
    const char16_t* where;
    HRESULT accepted;
    uint32_t pixel;  // outside the red item's hole
  };
  // The rounds share one layer, so their order matters. The malformed expression in the second is
  // refused and the one from the first stays in force, which is why green is expected again.
  for (const Case& k : {Case{u"location <> 'red.tif'", S_OK, 0xFF00FF00u}, Case{u"location = 'red.tif' OR (", E_INVALIDARG, 0xFF00FF00u},
                        Case{u"", S_OK, 0xFF0101FFu}, Case{u"location = 'nothing.tif'", S_OK, 0u}}) {
    BSTR where = SysAllocString(k.where);
    EXPECT_EQ(definition->put_DefinitionExpression(where), k.accepted);
    // The caller keeps ownership of a string passed in, so it is freed here whether or not the
    // expression was accepted.
    SysFreeString(where);
    // The source reads its own copy of the layer, made when it is made.
    auto source = Make(layer.get(), 0);
    // A pixel of 0 marks the round in which no item is left; the source then reports an error and
    // there is no tile to read.
    if (k.pixel == 0) {
      EXPECT_EQ(source->GetErrorText(), "RasterCatalogSource: Bad data source") << "no item passes";
      continue;
    }
    ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
    bool hasData = false;
    const auto px = Tile(*source, ds.get(), 2, 9, 0, 0, &hasData);
    EXPECT_EQ(px[static_cast<size_t>(r) * 512 + c], k.pixel);
  }
}

// Drawn as a map, the layer draws the footprints of the items that pass its
// definition expression.
TEST_F(CatalogTest, TheLayerDrawsTheFootprintsOfItsItems) {
  if (!HaveGdalTools()) GTEST_SKIP() << "gdal-bin is not installed";
  const fs::path index = SmallCatalogIndex("drawn", 0.05);
  ASSERT_FALSE(index.empty());
  auto layer = OpenCatalog(index);
  struct Case {
    const char16_t* where;
    size_t polygons;
  };
  // The thin item counts here although tiles leave it out: the map draws footprints, whose width
  // in pixels does not matter.
  for (const Case& c : {Case{u"", 3}, Case{u"location <> 'thin.tif'", 2}}) {
    BSTR where = SysAllocString(c.where);
    nimbrel::om::QueryAs<IRasterCatalogDefinition>(layer.get())->put_DefinitionExpression(where);
    SysFreeString(where);
    auto* display = new omtest::RecordingDisplay();
    EXPECT_EQ(layer->Draw(1, static_cast<IScreenDisplay*>(display), nullptr), S_OK);
    EXPECT_EQ(display->drawn.size(), c.polygons);
    for (const auto& d : display->drawn) EXPECT_EQ(d.type, 4);
    // The test holds the reference from new, so the recorded shapes have to be checked before this
    // release.
    display->Release();
  }
}

TEST(CatalogLocation, OnlyPlainLocalFilesInsideTheCatalogFolderOrNamedWhole) {
  const fs::path folder = Scratch("locations/x").parent_path();
  fs::create_directories(folder / "sub");
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is looked up. One letter is enough content: a location is accepted by its form and by naming a
  // regular file, not by being a readable image.
  std::ofstream(folder / "a.tif") << "x";
  std::ofstream(folder / "sub" / "b.tif") << "x";
  const fs::path outside = Scratch("elsewhere/c.tif");
  std::ofstream(outside) << "x";
  struct Case {
    std::string location;
    bool accepted;
  };
  // A relative location may use either slash and may contain "..", provided it ends inside the
  // folder; one that climbs out is refused, while a full path may lead elsewhere. Folders and
  // missing files are refused, as are GDAL's virtual prefixes in either letter case, connection
  // strings, inline XML and a name with a trailing line break.
  const Case cases[] = {
      {"a.tif", true},
      {"sub/b.tif", true},
      {"sub/../a.tif", true},
      {"sub\\b.tif", true},
      {outside.string(), true},
      {"../elsewhere/c.tif", false},
      {"missing.tif", false},
      {"sub", false},
      {"", false},
      {"/vsicurl/http://example.com/a.tif", false},
      {"/VSIZIP/" + (folder / "a.zip").string() + "/a.tif", false},
      {"http://example.com/a.tif", false},
      {"GPKG:" + (folder / "x.gpkg").string() + ":t", false},
      {"<VRTDataset rasterXSize=\"1\" rasterYSize=\"1\"></VRTDataset>", false},
      {"a.tif\n", false},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(nimbrel::om::ResolveCatalogLocation(folder.string(), c.location, &path), c.accepted) << c.location;
    // The resolved path is examined only on acceptance; after a refusal nothing is assumed about
    // it.
    if (c.accepted) {
      EXPECT_TRUE(fs::is_regular_file(path)) << c.location;
    }
  }
}

}  // namespace
