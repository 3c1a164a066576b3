// `nimbrel render` of a scene layer (a folder and the same layer as an
// SLPK): the layer is a multi-LOD 3D layer whose nodes show in the frame.
#include <gtest/gtest.h>

#include <png.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <zip.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/arborell/SceneLayerFolder.h"

namespace {

namespace fs = std::filesystem;

// Renders a generated scene layer through the program, once from a folder and once from a zip
// package of the same files, and compares single pixels with the colours held by the layer object.
// The fixture writes the layer before each test, Package builds the archive from that folder, and
// Render starts the command through a shell and gathers its text and exit code. The status stays
// -1 if the command cannot be started or the shell does not exit normally. The other test writes a
// layer of a different type and expects an error and no frame.
struct RunResult {
  std::string output;
  int status = -1;
};

struct SceneLayerRender : ::testing::Test {
  fs::path folder;
  nimbrel::test::SceneLayerFolder layer;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-render-scene-layer-XXXXXX";
    folder = mkdtemp(pattern);
    // Nearby, the two halves are always drawn.
    layer.parentThreshold = 1;
    layer.Write(folder / "city");
  }
  void TearDown() override { fs::remove_all(folder); }

  RunResult Render(const std::string& data, const fs::path& out) {
    // popen delivers only standard output, so 2>&1 is needed for error messages to reach the text
    // the tests search.
    const std::string command = "NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' NIMBREL_CACHE_DIR='" +
                                (folder / "cache").string() + "' '" + NIMBREL_PROGRAM_PATH +
                                "' render --width 128 --height 128 --lon 10 --lat 20 --alt 1000 --timeout 60 --out '" +
                                out.string() + "' '" + data + "' 2>&1";
    RunResult run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
    // Comes after reading to the end of the pipe, so the program is not cut off while it still
    // writes. The result is a wait status and not the exit code, hence the macros on the next
    // line.
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
  // The folder's files as an SLPK (the node pages gzipped, as writers store them).
  fs::path Package() {
    const fs::path slpk = folder / "city.slpk";
    int error = 0;
    // ZIP_TRUNCATE drops the contents of an existing archive, so the package holds just the files
    // added below.
    zip_t* z = zip_open(slpk.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    for (const auto& e : fs::recursive_directory_iterator(folder / "city")) {
      if (!e.is_regular_file()) continue;
      // Entry names are relative to the layer's root: a file at city/a/b is stored as a/b, without
      // the folder's own name.
      const std::string name = fs::relative(e.path(), folder / "city").string();
      // The source covers the file from offset 0 to its end. libzip reads it when the archive is
      // closed, so the files must stay in place until then.
      zip_source_t* s = zip_source_file(z, e.path().c_str(), 0, -1);
      zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    }
    // The archive is written here; before this call succeeds there is no complete package to
    // render.
    EXPECT_EQ(zip_close(z), 0);
    return slpk;
  }
};

// Reads one pixel as RGB. A file that cannot be read gives -1 in each channel, a value no decoded
// pixel has. The position must lie inside the picture, as it is not checked.
std::array<int, 3> Pixel(const fs::path& file, int x, int y) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return {-1, -1, -1};
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {-1, -1, -1};
  const size_t at = (size_t(y) * image.width + size_t(x)) * 3;
  return {pixels[at], pixels[at + 1], pixels[at + 2]};
}

// Each channel may be off by up to 16, inclusive: an expected 100 accepts 84 to 116.
bool Near(const std::array<int, 3>& a, const uint8_t (&b)[3]) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(a[k] - int(b[k])) > 16) return false;
  return true;
}

TEST_F(SceneLayerRender, TheCookedGeometryShowsWhereItsFeaturesAre) {
  struct Case {
    const char* what;
    // Package runs while this array is being filled, so the archive is finished before the first
    // render.
    fs::path data;
  } cases[] = {{"a folder", folder / "city"}, {"a package", Package()}};
  for (const Case& c : cases) {
    const fs::path out = folder / "frame.png";
    // Both cases write to the same name; removing the file keeps the folder's picture from being
    // taken for the package's.
    fs::remove(out);
    const RunResult run = Render(c.data.string(), out);
    ASSERT_EQ(run.status, 0) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(": 3D, cache "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("complete"), std::string::npos) << run.output;
    // West of 10 E the west half, east of it the east half, the globe around.
    EXPECT_TRUE(Near(Pixel(out, 58, 64), layer.colours[1])) << c.what;
    // Columns 58 and 70 lie six pixels either side of column 64, the middle of the 128 pixel
    // frame, which is centred on 10 E.
    EXPECT_TRUE(Near(Pixel(out, 70, 64), layer.colours[2])) << c.what;
    EXPECT_FALSE(Near(Pixel(out, 4, 4), layer.colours[1]) || Near(Pixel(out, 4, 4), layer.colours[2])) << c.what;
  }
}

TEST_F(SceneLayerRender, AScenelayerThatCannotBeDrawnIsRefusedWithoutAFrame) {
  layer.layerType = "Point";
  // Goes to a folder of its own, since SetUp has already written the drawable layer to city.
  layer.Write(folder / "points");
  const fs::path out = folder / "frame.png";
  const RunResult run = Render((folder / "points").string(), out);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("not a 3D object layer"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("cannot open"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
