// `nimbrel render`, run as a user runs it: a frame of the given size written
// as PNG, picks and statistics printed, rasters drawn on the globe from a
// cold and a warm cache, data files that cannot be drawn and bad arguments
// refused.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <gdal.h>
#include <png.h>

#include <array>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The status stays -1 when the command could not be started or did not exit normally, which
// matches none of the codes the tests expect.
struct ProgramRun {
  std::string output;
  int status = -1;
};

// Gives each test a temporary folder for its pictures, registry and cache. The variables are set
// in the command line, so the test process's own environment is unchanged.
struct RenderFixture : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-render-command-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Runs the program through the shell and gathers standard output and standard error together, so
  // tests can search for messages from either. The arguments are pasted in as they are, so callers
  // must quote paths themselves.
  ProgramRun Run(const std::string& arguments) {
    const std::string command = "NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' NIMBREL_CACHE_DIR='" +
                                (folder / "cache").string() + "' '" +
                                std::string(NIMBREL_PROGRAM_PATH) + "' render " + arguments + " 2>&1";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
    // pclose waits for the command to end, and its result is a wait status, from which the exit
    // code has to be extracted.
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
};

// Width and height from a PNG file's header chunk; false when it is not PNG.
bool PngSize(const std::filesystem::path& file, uint32_t* width, uint32_t* height) {
  std::ifstream in(file, std::ios::binary);
  // 24 bytes reach just far enough: 8 of signature, 4 of chunk length, 4 of chunk type, then width
  // at 16 and height at 20. A shorter file fails the read below and counts as not PNG.
  std::vector<unsigned char> head(24);
  if (!in.read(reinterpret_cast<char*>(head.data()), 24)) return false;
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!std::equal(kSignature, kSignature + 8, head.begin())) return false;
  if (std::string(head.begin() + 12, head.begin() + 16) != "IHDR") return false;
  // PNG stores numbers with the high byte first, so the bytes 00 00 00 A0 give 160.
  auto be = [&](int at) {
    return (uint32_t(head[at]) << 24) | (uint32_t(head[at + 1]) << 16) | (uint32_t(head[at + 2]) << 8) | head[at + 3];
  };
  *width = be(16);
  *height = be(20);
  return true;
}

TEST_F(RenderFixture, WritesAFrameOfTheGivenSize) {
  // One case uses the default view and one a given view. The second is taller than it is wide, so
  // swapped dimensions would show.
  struct Case {
    const char* view;
    uint32_t width, height;
  } cases[] = {{"", 160, 120}, {"--lon 10 --lat 20 --alt 9000", 96, 128}};
  for (const Case& c : cases) {
    const auto out = folder / "frame.png";
    const ProgramRun run = Run("--width " + std::to_string(c.width) + " --height " + std::to_string(c.height) +
                               " --out '" + out.string() + "' " + c.view);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("complete"), std::string::npos) << run.output;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(PngSize(out, &width, &height)) << c.view;
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    // Removed so that the next case cannot pass on this case's picture.
    std::filesystem::remove(out);
  }
}

TEST_F(RenderFixture, BareGlobeIsCompleteInItsFirstFrame) {
  const ProgramRun run = Run("--width 320 --height 240 --out '" + (folder / "g.png").string() + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  // The summary line carries size, frame count and completeness together, so a second frame would
  // break the match.
  EXPECT_NE(run.output.find("320 x 240, 1 frame, complete"), std::string::npos) << run.output;
}

TEST_F(RenderFixture, PickPrintsTheGlobePointUnderAPixel) {
  // In a 320 x 240 frame the pixel 160,120 is the centre, so its pick must land close to the
  // camera's own longitude and latitude of 20 and 10.
  const ProgramRun run = Run("--width 320 --height 240 --lon 20 --lat 10 --alt 5000 --pick 160,120 --pick 0,0 --out '" +
                             (folder / "p.png").string() + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  double lon = 0, lat = 0;
  const size_t at = run.output.find("pick 160 120: lon ");
  ASSERT_NE(at, std::string::npos) << run.output;
  // sscanf has to match the literal text as well, and returns 2 only when both numbers were read.
  ASSERT_EQ(std::sscanf(run.output.c_str() + at, "pick 160 120: lon %lf lat %lf", &lon, &lat), 2) << run.output;
  EXPECT_NEAR(lon, 20.0, 1.0);
  EXPECT_NEAR(lat, 10.0, 1.0);
  // Six decimals.
  EXPECT_NE(run.output.find('.', at), std::string::npos);
  // The distance from the point to the next space is 7: the point itself and six digits.
  EXPECT_EQ(run.output.find(' ', run.output.find('.', at)) - run.output.find('.', at), 7u) << run.output;
  // With the default view, a pixel near the corner misses the globe, and the program must say so
  // rather than print a position.
  const ProgramRun full = Run("--width 320 --height 240 --pick 3,3 --out '" + (folder / "f.png").string() + "'");
  EXPECT_NE(full.output.find("pick 3 3: none"), std::string::npos) << full.output;
}

TEST_F(RenderFixture, StatsPrintsSixStatistics) {
  const ProgramRun run = Run("--width 64 --height 48 --stats --out '" + (folder / "s.png").string() + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  // Requires the indices 0 to 5 to be printed. An additional line would not fail the test.
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(run.output.find("statistic " + std::to_string(i) + ": "), std::string::npos) << run.output;
  }
  EXPECT_NE(run.output.find("statistic 0: 0.000 (since reset 1.000)"), std::string::npos) << run.output;
}

TEST_F(RenderFixture, DataFilesThatCannotBeDrawnFailWithoutAFrame) {
  // All cases share one output path, and no run may leave a file there.
  const auto out = folder / "bare.png";
  // Missing, not a data file at all, and a file of features (not drawable yet).
  std::ofstream(folder / "notes.txt") << "no raster here\n";
  struct Case {
    std::string file;
    std::string message;
  };
  std::filesystem::create_directories(folder / "not-a-cache");
  // The missing file must report its exact code, while for the text file just the start of a code
  // is matched. An empty folder and a "file:" path to something that is not a cache get a message
  // of their own.
  std::vector<Case> cases = {
      {(folder / "world.tif").string(), "world.tif: cannot open (0x80070002)"},
      {(folder / "notes.txt").string(), "notes.txt: cannot open (0x"},
      {(folder / "not-a-cache").string(), "nimbrel render: " + (folder / "not-a-cache").string() + ": no globe cache here"},
      {"file:" + (folder / "notes.txt").string(), "notes.txt: no globe cache here"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = Run("--width 32 --height 32 --out '" + out.string() + "' '" + c.file + "'");
    // Status 1 stands for data that could not be drawn, apart from the 2 that bad arguments give
    // in the tests below.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(out)) << "no frame without its layers";
  }
}

TEST_F(RenderFixture, BadArgumentsAreRefused) {
  const std::string out = "--out '" + (folder / "x.png").string() + "'";
  // In turn: no output file, a zero width, a longitude without the rest of the view, a width that
  // is not a number, zero frames, a negative time, and a pick with one coordinate.
  for (const std::string& arguments : {std::string("--width 32 --height 32"), "--width 0 --height 32 " + out,
                                       "--width 32 --height 32 --lon 10 " + out, "--width wide " + out,
                                       "--width 32 --height 32 --frames 0 " + out,
                                       "--width 32 --height 32 --time -1 " + out,
                                       "--width 32 --height 32 --pick 5 " + out}) {
    const ProgramRun run = Run(arguments);
    EXPECT_EQ(run.status, 2) << arguments << "\n" << run.output;
    EXPECT_NE(run.output.find("usage: nimbrel render"), std::string::npos) << arguments;
  }
  // Checked once after the loop, since no refused run may have written the picture.
  EXPECT_FALSE(std::filesystem::exists(folder / "x.png"));
}

// Numbers beyond an int, or no number at all, are checked before they are
// converted, and the message names the option.
TEST_F(RenderFixture, OutOfRangeNumbersNameTheirOption) {
  // The leading space matters, because this text is appended directly to each case's arguments.
  const std::string out = " --out '" + (folder / "x.png").string() + "'";
  // Several values sit just outside a limit: 16385 against 16384, 2147483648 against 2147483647,
  // and 7 and -1 against a range of 0 to 6. nan needs a case of its own because each ordered
  // comparison with it is false, so a test for "too small or too large" would let it through.
  struct Case {
    std::string arguments;
    const char* message;
  } cases[] = {
      {"--width 1e20 --height 32", "--width must be 1 to 16384"},
      {"--width 32 --height nan", "--height must be 1 to 16384"},
      {"--width 16385 --height 32", "--width must be 1 to 16384"},
      {"--width 32 --height 32 --frames -1e300", "--frames must be 1 to 2147483647"},
      {"--width 32 --height 32 --frames 2147483648", "--frames must be 1 to 2147483647"},
      {"--width 32 --height 32 --time inf", "--time must be 0 to 2147483647"},
      {"--width 32 --height 32 --grid 7", "--grid takes a mode of 0 to 6"},
      {"--width 32 --height 32 --grid -1", "--grid takes a mode of 0 to 6"},
      {"--width 32 --height 32 --grid 2.5", "--grid takes a mode of 0 to 6"},
      {"--width 32 --height 32 --grid mgrs", "--grid takes a mode of 0 to 6"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Run(c.arguments + out);
    EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "x.png"));
}

}  // namespace

namespace {

// Signed channels let Distance subtract them directly.
struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The pixel at x, y of a PNG (RGB or RGBA) file.
bool PngPixel(const std::filesystem::path& file, int x, int y, Rgb* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return false;
  // Asking for RGB makes libpng convert what the file stores, so the three bytes per pixel used
  // below hold for files with alpha too.
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
  // x and y must lie inside the image. In a 128-pixel-wide frame, 64, 64 starts at byte (64 * 128
  // + 64) * 3 = 24768.
  const size_t at = (size_t(y) * image.width + size_t(x)) * 3;
  *out = {pixels[at], pixels[at + 1], pixels[at + 2]};
  return true;
}

// GDAL's reading of the raster at a longitude and latitude (its geographic
// transform; the mean of the 3 x 3 pixels around it, as the frame filters).
bool RasterPixel(const std::filesystem::path& file, double lon, double lat, Rgb* out) {
  // Drivers must be registered before GDALOpen can recognise a format. Repeated calls are
  // harmless.
  GDALAllRegister();
  GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
  if (ds == nullptr) return false;
  double t[6];
  GDALGetGeoTransform(ds, t);
  // t[0] and t[3] are the left and top edges, t[1] and t[5] the pixel size, the latter negative
  // for a raster with north up. With edges at -180 and 90 and a size of 0.17578125, longitude 20
  // and latitude 22 give column 1137 and row 386. The rotation terms are not used, so the raster
  // must not be rotated.
  const int px = int(std::floor((lon - t[0]) / t[1]));
  const int py = int(std::floor((lat - t[3]) / t[5]));
  int sums[3] = {0, 0, 0};
  bool ok = true;
  for (int band = 0; band < 3 && ok; ++band) {
    unsigned char block[9];
    // GDAL numbers bands from 1. The window reaches one pixel to each side, so a point on the
    // raster's edge makes the read fail, and the function then returns false.
    ok = GDALRasterIO(GDALGetRasterBand(ds, band + 1), GF_Read, px - 1, py - 1, 3, 3, block, 3, 3, GDT_Byte, 0, 0) ==
         CE_None;
    for (unsigned char v : block) sums[band] += v;
  }
  GDALClose(ds);
  *out = {sums[0] / 9, sums[1] / 9, sums[2] / 9};
  return ok;
}

// The largest difference in one channel, so a tolerance applies to red, green and blue separately.
int Distance(const Rgb& a, const Rgb& b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// Every tile file of a cache folder with its last write time.
std::map<std::string, std::filesystem::file_time_type> TileFiles(const std::filesystem::path& cache) {
  std::map<std::string, std::filesystem::file_time_type> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cache)) {
    const std::string name = e.path().filename().string();
    // A tile's name is "C" and eight more characters, nine in all, which leaves out files such as
    // voz.xml. Keying by full path lets a comparison of two maps reveal tiles that were added,
    // removed or rewritten.
    if (e.is_regular_file() && name.size() == 9 && name[0] == 'C') files[e.path().string()] = e.last_write_time();
  }
  return files;
}

constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";

// Adds the same picture in two forms, a JPEG with a world file and a GeoTIFF, to the temporary
// folder. Both have the stem "earth", so both become a layer of that name and use the same cache
// folder.
struct RasterRenderFixture : RenderFixture {
  std::filesystem::path jpg, tif;
  void SetUp() override {
    // The base class goes first because it makes the folder the files below are written to. A skip
    // here passes over the test body, and TearDown still deletes the folder.
    RenderFixture::SetUp();
    if (!std::filesystem::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
    jpg = folder / "earth.jpg";
    tif = folder / "earth.tif";
    std::filesystem::copy_file(kEarth, jpg);
    // A world file gives the pixel size and the centre, not the corner, of the top left pixel. 360
    // degrees over 2048 columns is 0.17578125, and half a pixel in from -180 is -179.912109375.
    std::ofstream(folder / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
    // The GeoTIFF GDAL makes of it, as gdal_translate would.
    GDALAllRegister();
    GDALDatasetH source = GDALOpen(jpg.c_str(), GA_ReadOnly);
    ASSERT_NE(source, nullptr);
    GDALDatasetH copy =
        GDALCreateCopy(GDALGetDriverByName("GTiff"), tif.c_str(), source, FALSE, nullptr, nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    // The world file carries no coordinate system, so the copy is told that its numbers are
    // degrees.
    GDALSetProjection(copy, "EPSG:4326");
    // Closing the copy writes out what is still buffered, so the program can read a complete file.
    GDALClose(copy);
    GDALClose(source);
  }
  // Builds the arguments without running them. data goes last and is not quoted here, so callers
  // quote paths and may put more options in front.
  std::string Frame(const std::filesystem::path& out, double lon, double lat, const std::string& data) {
    char view[128];
    std::snprintf(view, sizeof view, "--width 128 --height 128 --lon %g --lat %g --alt 3000", lon, lat);
    return std::string(view) + " --timeout 120 --out '" + out.string() + "' " + data;
  }
};

TEST_F(RasterRenderFixture, TheRasterIsDrawnOnEveryFaceOfTheGlobe) {
  // The colour of the globe where no layer covers it, used to tell a drawn raster from a missing
  // one.
  const Rgb bare{33, 56, 107};
  // Places on the equatorial faces and on both polar faces.
  const struct {
    double lon, lat;
  } places[] = {{20, 22}, {110, 5}, {-60, -10}, {-150, 10}, {40, 75}, {100, -75}};
  for (const auto& p : places) {
    const auto out = folder / "a.png";
    const ProgramRun run = Run(Frame(out, p.lon, p.lat, "'" + tif.string() + "'"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("layer earth: image, cache " + (folder / "cache" / "GlobeCache" / "earth").string()),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("complete"), std::string::npos) << run.output;
    Rgb drawn, expected;
    ASSERT_TRUE(PngPixel(out, 64, 64, &drawn));
    ASSERT_TRUE(RasterPixel(tif, p.lon, p.lat, &expected));
    EXPECT_LE(Distance(drawn, expected), 40) << p.lon << " " << p.lat << ": " << drawn.r << "," << drawn.g << ","
                                             << drawn.b << " against " << expected.r << "," << expected.g << ","
                                             << expected.b;
    // Closeness to the raster alone does not prove that it was drawn. If the raster's red is 75
    // and the other channels equal the bare globe's, a drawn red of 35 is within 40 of it yet just
    // 2 from the bare 33. The second check catches that, and is left out where raster and globe
    // look alike.
    if (Distance(expected, bare) > 40) {
      EXPECT_GT(Distance(drawn, bare), 20) << p.lon << " " << p.lat;
    }
  }
}

TEST_F(RasterRenderFixture, AWarmCacheGivesTheSameFrameWithoutWritingTiles) {
  const auto first = folder / "first.png", second = folder / "second.png";
  ProgramRun run = Run(Frame(first, 20, 22, "'" + tif.string() + "'"));
  ASSERT_EQ(run.status, 0) << run.output;
  const auto cache = folder / "cache" / "GlobeCache" / "earth";
  EXPECT_TRUE(std::filesystem::exists(cache / "voz.xml"));
  // Taken before the second run, with write times, so that a tile rewritten with the same content
  // still shows as a change.
  const auto tiles = TileFiles(cache);
  ASSERT_FALSE(tiles.empty());
  // Tile files are named by face, level, row and column.
  for (const auto& [path, time] : tiles) {
    // Cutting off the cache folder leaves a path of the form /T0/L09/R00000000/C00000000. Row and
    // column are read as hexadecimal, and sscanf must fill all four numbers.
    const std::string relative = path.substr(cache.string().size());
    unsigned face = 0, level = 0, row = 0, col = 0;
    EXPECT_EQ(std::sscanf(relative.c_str(), "/T%u/L%2u/R%8x/C%8x", &face, &level, &row, &col), 4) << relative;
  }
  run = Run(Frame(second, 20, 22, "--stats '" + tif.string() + "'"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(TileFiles(cache), tiles) << "no tile added or rewritten";
  std::ifstream a(first, std::ios::binary), b(second, std::ios::binary);
  // The pictures are compared byte for byte, so a single differing pixel fails.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
  double current = 0, sinceReset = 0;
  const size_t at = run.output.find("statistic 3: ");
  ASSERT_NE(at, std::string::npos) << run.output;
  ASSERT_EQ(std::sscanf(run.output.c_str() + at, "statistic 3: %lf (since reset %lf)", &current, &sinceReset), 2);
  EXPECT_GT(sinceReset, 0.0) << "bytes read from the disk cache";
}

TEST_F(RasterRenderFixture, AGlobeCacheFolderIsDrawnFromItsTilesAlone) {
  const auto first = folder / "first.png", fromCache = folder / "cached.png";
  ProgramRun run = Run(Frame(first, 20, 22, "'" + tif.string() + "'"));
  ASSERT_EQ(run.status, 0) << run.output;
  // The cache moves away from the cache path and from its raster.
  const auto cache = folder / "kept" / "earth";
  // rename does not create missing parent folders.
  std::filesystem::create_directories(cache.parent_path());
  std::filesystem::rename(folder / "cache" / "GlobeCache" / "earth", cache);
  // With the raster deleted and the cache moved away from its usual place, the next frame has no
  // source but the moved folder.
  std::filesystem::remove(tif);
  const auto tiles = TileFiles(cache);
  run = Run(Frame(fromCache, 20, 22, "'" + cache.string() + "'"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("cache " + cache.string() + ": layer earth"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("layer earth: image, cache " + cache.string()), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("complete"), std::string::npos) << run.output;
  EXPECT_EQ(TileFiles(cache), tiles) << "the cache is read, not rewritten";
  std::ifstream a(first, std::ios::binary), b(fromCache, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));
  // "file:" and the path of its description name the same cache.
  const auto fromFileForm = folder / "file-form.png";
  run = Run(Frame(fromFileForm, 20, 22, "'file:" + (cache / "voz.xml").string() + "'"));
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream c(fromFileForm, std::ios::binary);
  // The first picture was read to its end above. Without rewinding, it would read as empty here.
  a.clear();
  a.seekg(0);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(c), {}));
}

TEST_F(RasterRenderFixture, TheJpegWithItsWorldFileDrawsAsTheGeoTiff) {
  const auto fromJpg = folder / "j.png", fromTif = folder / "t.png";
  ASSERT_EQ(Run(Frame(fromJpg, -20, 10, "'" + jpg.string() + "'")).status, 0);
  // Both files map to the cache folder "earth", so without this the GeoTIFF could be drawn from
  // the JPEG's tiles and the comparison would prove nothing.
  std::filesystem::remove_all(folder / "cache");
  ASSERT_EQ(Run(Frame(fromTif, -20, 10, "'" + tif.string() + "'")).status, 0);
  // Nine points spread over the frame are compared, so a shift or a flip shows up as well as a
  // wrong colour.
  for (int y : {16, 64, 100}) {
    for (int x : {16, 64, 100}) {
      Rgb a, b;
      ASSERT_TRUE(PngPixel(fromJpg, x, y, &a));
      ASSERT_TRUE(PngPixel(fromTif, x, y, &b));
      EXPECT_LE(Distance(a, b), 2) << x << "," << y;
    }
  }
}

TEST_F(RasterRenderFixture, AnElevationLayerBesideTheImageGetsItsOwnDataSet) {
  const char* geoid = "/usr/share/proj/egm96_15.gtx";
  if (!std::filesystem::exists(geoid)) GTEST_SKIP() << "the geoid grid is not installed";
  const ProgramRun run = Run(Frame(folder / "e.png", 0, 0, std::string("--elevation ") + geoid + " '" + tif.string() + "'"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("layer egm96_15: elevation"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("complete"), std::string::npos) << run.output;
  // Each layer's cache is named after its file's stem, so both folders must exist side by side
  // after one run.
  EXPECT_TRUE(std::filesystem::exists(folder / "cache" / "GlobeCache" / "egm96_15" / "voz.xml"));
  EXPECT_TRUE(std::filesystem::exists(folder / "cache" / "GlobeCache" / "earth" / "voz.xml"));
}

}  // namespace

namespace {

// The coastlines as graphics (drawn as a map), or as the vector file on its
// own or with `vector:` (drawn as features from feature tiles): the fill
// colour over land, the bare globe over the ocean; the second frame of a
// place comes from the warm cache.
TEST_F(RenderFixture, VectorFilesAreDrawnDraped) {
  const std::string coast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  if (!std::filesystem::exists(coast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  const Rgb bare{33, 56, 107};
  // The caches are named after the layers: the map form draws a copy of
  // its own name, so that it never reads the graphics form's tiles.
  const std::filesystem::path land = folder / "land.shp", shore = folder / "shore.shp";
  for (const auto& copy : {land, shore}) {
    // A shapefile is a set of files sharing one stem, so its companions are copied along. A copy
    // error is ignored at this point, and a missing .shp would surface when the program tries to
    // open it.
    for (const char* part : {".shp", ".shx", ".dbf", ".prj"}) {
      std::filesystem::path from(coast);
      from.replace_extension(part);
      std::filesystem::path to = copy;
      to.replace_extension(part);
      std::error_code ignored;
      std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ignored);
    }
  }
  // The expected fill depends on the form: graphics are green, while the two feature forms share
  // one grey.
  const struct {
    const char* prefix;
    std::string file;
    Rgb fill;
  } forms[] = {{"graphics:", coast, {46, 139, 87}},
               {"", land.string(), {200, 200, 200}},
               {"vector:", shore.string(), {200, 200, 200}}};
  for (const auto& form : forms) {
    // Three places lie on land and one, at -150, 0, in the ocean, where the bare colour must show.
    // That catches a fill that spills over the whole globe.
    const struct {
      double lon, lat;
      Rgb expected;
    } places[] = {{15, 25, form.fill}, {-150, 0, bare}, {135, -25, form.fill}, {-40, 72, form.fill}};
    for (const auto& p : places) {
      const auto out = folder / "g.png";
      char view[160];
      std::snprintf(view, sizeof view, "--width 96 --height 96 --lon %g --lat %g --alt 3000 --timeout 120", p.lon,
                    p.lat);
      const ProgramRun run =
          Run(std::string(view) + " --out '" + out.string() + "' '" + form.prefix + form.file + "'");
      ASSERT_EQ(run.status, 0) << run.output;
      EXPECT_NE(run.output.find("complete"), std::string::npos) << run.output;
      Rgb drawn;
      ASSERT_TRUE(PngPixel(out, 48, 48, &drawn));
      EXPECT_LE(Distance(drawn, p.expected), 12) << form.prefix << " " << p.lon << " " << p.lat << ": " << drawn.r
                                                  << "," << drawn.g << "," << drawn.b;
    }
  }
  // The prefix must not hide a missing file: the message still names it, and the exit status is 1.
  const ProgramRun missing = Run("--width 32 --height 32 --out '" + (folder / "m.png").string() +
                                 "' 'graphics:" + (folder / "none.shp").string() + "'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("none.shp: cannot open (0x80070002)"), std::string::npos) << missing.output;
}

uint32_t LittleWord(const std::vector<char>& bytes, size_t at) {
  uint32_t v = 0;
  // Works from the highest byte down, so the bytes 10 00 00 00 give 16. The uint8_t cast keeps a
  // negative char from spreading its sign bits over the word. Four bytes must be present from at
  // onward.
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
  return v;
}

// A feature file drawn as features leaves the symbols its tiles name in the
// layer cache's "Tables" folder: each "s%08x.dat" with the header words 1,
// the compressed flag (0 or 1), the raw length and the stored length (the
// file's size less the 16 header bytes), each "sc%08x.dat" a compound file
// with a "Symbol" stream (read by python3-olefile).
TEST_F(RenderFixture, FeatureFilesLeaveTheirSymbolTables) {
  const std::string coast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  if (!std::filesystem::exists(coast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  // Without the olefile module, just the look inside the compound files is left out. The names,
  // headers and counts are still checked.
  const bool olefile = std::system("/usr/bin/python3 -c 'import olefile' 2>/dev/null") == 0;
  for (const char* prefix : {"", "vector:"}) {
    SCOPED_TRACE(prefix);
    // Both forms draw the same file under the same layer name, so the cache is emptied to make the
    // second form write its own tables.
    std::filesystem::remove_all(folder / "cache");
    const ProgramRun run = Run("--width 512 --height 256 --timeout 120 --out '" + (folder / "f.png").string() + "' '" +
                               prefix + coast + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("layer GSHHS_c_L1: vector"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("complete"), std::string::npos) << run.output;
    std::vector<std::filesystem::path> tables;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder / "cache"))
      if (e.is_directory() && e.path().filename() == "Tables") tables.push_back(e.path());
    // One layer leaves exactly one such folder, and the index 0 below depends on it.
    ASSERT_EQ(tables.size(), 1u);
    int symbols = 0, objects = 0;
    for (const auto& e : std::filesystem::directory_iterator(tables[0])) {
      const std::string name = e.path().filename().string();
      // Both kinds of name begin with "s", so length tells them apart: 1 + 8 + 4 characters make
      // 13, and the extra "c" makes 14.
      if (name.size() == 13 && name[0] == 's' && name.substr(9) == ".dat") {
        std::ifstream in(e.path(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        // The header words below are read without a bounds check, so a shorter file has to stop
        // the test first.
        ASSERT_GE(bytes.size(), 16u) << name;
        EXPECT_EQ(LittleWord(bytes, 0), 1u) << name;
        EXPECT_LE(LittleWord(bytes, 4), 1u) << name;
        // The word at offset 12 must account for everything after the header: a file of 116 bytes
        // has to give 100.
        EXPECT_EQ(LittleWord(bytes, 12), bytes.size() - 16) << name;
        ++symbols;
      } else if (name.size() == 14 && name.rfind("sc", 0) == 0 && name.substr(10) == ".dat") {
        // Counted before the olefile check, so that the comparison of the two counts also holds
        // where the module is absent.
        ++objects;
        if (!olefile) continue;
        const std::string check = "/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                                  "sys.exit(0 if o.exists('Symbol') and o.get_size('Symbol') > 0 else 1)\" '" +
                                  e.path().string() + "'";
        EXPECT_EQ(std::system(check.c_str()), 0) << name;
      }
    }
    // The equality below would also hold for an empty folder, so at least one symbol is required
    // first.
    EXPECT_GE(symbols, 1);
    EXPECT_EQ(objects, symbols);
  }
}

}  // namespace
