// The display's tile cook in this process, over a stand-in tile source: the
// layer command makes the source, requests are answered in place, "Exit"
// releases it, and a failing layer command keeps the source it had.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cooker/TileCookSource.h"
#include "datasources/rasterized/TileCookRequest.h"
#include "display/SimpleSkyvane.h"
#include "layers/LYRDocument.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/windows/Utf.h"

namespace {

namespace fs = std::filesystem;
using namespace velmar::rasterized;
constexpr const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

struct SourceLog {
  int made = 0;
  int released = 0;
  HRESULT failWith = S_OK;  // the maker's answer when not S_OK
  std::vector<std::u16string> layerNames;
  int face = -1, level = -1;
  double extent[4] = {};
};
SourceLog g_log;

// Fills the whole page with one byte given at construction, so the pixels of an answer tell which
// source drew it. Its destructor counts the release, which lets a test see when the display lets
// go of a source.
class StandInSource : public TileCookSource {
 public:
  explicit StandInSource(uint8_t fill) : fill_(fill) {}
  ~StandInSource() override { ++g_log.released; }
  void SetFaceLevel(int32_t face, int32_t level) override {
    g_log.face = face;
    g_log.level = level;
  }
  HRESULT RenderPage(const double extent[4], uint8_t* pixels, bool* hasData, bool* uniform) override {
    for (int i = 0; i < 4; ++i) g_log.extent[i] = extent[i];
    std::fill(pixels, pixels + kPageBytes, fill_);
    *hasData = true;
    *uniform = false;
    return S_OK;
  }

 private:
  uint8_t fill_;
};

// Stands in for the real maker. A refusal returns before anything is logged, so the made count and
// the layer names cover successful calls only.
TileCookSource* MakeStandIn(IUnknown* display, ILayer* layer, HRESULT* hr) {
  if (g_log.failWith != S_OK) {
    *hr = g_log.failWith;
    return nullptr;
  }
  EXPECT_NE(display, nullptr);
  BSTR name = nullptr;
  layer->get_Name(&name);
  g_log.layerNames.emplace_back(name ? name : u"");
  // The name returned by get_Name belongs to the caller, and the log has its own copy by now.
  SysFreeString(name);
  *hr = S_OK;
  // The count is raised after its use: the first source fills with 0x10, the second with 0x11.
  return new StandInSource(static_cast<uint8_t>(0x10 + g_log.made++));
}

class TileCookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    g_log = SourceLog{};
    RegisterTileCookSourceMaker(&MakeStandIn);
    // The process id and the test's name keep test programs running side by side out of each
    // other's folder.
    folder_ = fs::temp_directory_path() / ("nimbrel-tilecook-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    display_ = new SimpleSkyvane();
  }
  void TearDown() override {
    // The display is given up by releasing its own unknown, not by delete, and before the folder
    // with its files goes.
    display_->GetNonDelegatingUnknown()->Release();
    RegisterTileCookSourceMaker(nullptr);
    // With an error code the removal does not throw, so a failed clean-up cannot fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  HRESULT Cook(const fs::path& path) {
    const std::u16string wide = nimbrel::win::Utf8ToUtf16(path.string());
    return display_->CookTile(wide.c_str());
  }
  // A layer file of the GSHHS lakes.
  fs::path LayerFile() {
    ILayer* layer = nullptr;
    EXPECT_EQ(nimbrel::om::OpenLayerFromFile(kLakes, &layer), S_OK);
    const fs::path path = folder_ / "lakes.lyr";
    CLYRDocument doc;
    EXPECT_EQ(doc.WriteLayerFile(nimbrel::win::Utf8ToUtf16(path.string()).c_str(), layer), S_OK);
    if (layer) layer->Release();
    return path;
  }
  // Writes to the same path each time. The display answers into the request file, so a test must
  // write a new request before every cook; cooking the old path again would hand it an answer
  // instead of a request.
  fs::path Request(int32_t byteCount = kTileCookByteCount) {
    TileCookRequest r;
    r.face = 4;
    r.level = 7;
    r.byteCount = byteCount;
    r.ymin = 0.5, r.ymax = 0.625, r.xmin = 0.25, r.xmax = 0.375;
    const fs::path path = folder_ / "tile.til";
    EXPECT_TRUE(WriteTileCookRequest(nimbrel::win::Utf8ToUtf16(path.string()), r));
    return path;
  }
  TileCookAnswer Answer(const fs::path& path) {
    TileCookAnswer answer;
    EXPECT_TRUE(ReadTileCookAnswer(nimbrel::win::Utf8ToUtf16(path.string()), answer));
    return answer;
  }
  fs::path folder_;
  SimpleSkyvane* display_ = nullptr;
};

TEST_F(TileCookTest, ALayerCommandMakesTheSourceThatDrawsEveryRequest) {
  if (!fs::exists(kLakes)) GTEST_SKIP() << kLakes << " missing (python-cartopy-data)";
  // Before any layer: the empty tile.
  fs::path request = Request();
  EXPECT_EQ(Cook(request), S_OK);
  TileCookAnswer answer = Answer(request);
  // Having no source is not an error: the call succeeds and the answer carries no pixels, marked
  // as uniform and without data.
  EXPECT_EQ(answer.byteCount, 0);
  EXPECT_FALSE(answer.hasData);
  EXPECT_TRUE(answer.uniform);

  const fs::path layer = LayerFile();
  ASSERT_EQ(Cook(layer), S_OK);
  ASSERT_EQ(g_log.made, 1);
  EXPECT_EQ(g_log.layerNames[0], u"GSHHS_l_L2");
  request = Request();
  EXPECT_EQ(Cook(request), S_OK);
  answer = Answer(request);
  ASSERT_EQ(answer.byteCount, kTileCookByteCount);
  EXPECT_TRUE(answer.hasData);
  EXPECT_FALSE(answer.uniform);
  EXPECT_EQ(answer.pixels.front(), 0x10);
  EXPECT_EQ(answer.pixels.back(), 0x10);
  EXPECT_EQ(g_log.face, 4);
  EXPECT_EQ(g_log.level, 7);
  // The order is ymin, ymax, xmin, xmax. The four values are exact binary fractions, so they can
  // be compared for equality after the trip through the file.
  EXPECT_EQ(std::vector<double>(g_log.extent, g_log.extent + 4), (std::vector<double>{0.5, 0.625, 0.25, 0.375}));

  // A byte count that is not the page's is refused, with an empty answer.
  request = Request(16);
  EXPECT_EQ(Cook(request), E_INVALIDARG);
  EXPECT_EQ(Answer(request).byteCount, 0);

  // A second layer replaces the source; a failing one keeps it.
  ASSERT_EQ(Cook(layer), S_OK);
  EXPECT_EQ(g_log.made, 2);
  // Two made and one released: the first source is gone once the second is in place, and just one
  // is alive.
  EXPECT_EQ(g_log.released, 1);
  g_log.failWith = E_ACCESSDENIED;
  EXPECT_EQ(Cook(layer), E_ACCESSDENIED);
  // Fails at the file, whereas the call before it fails in the maker; neither may touch the
  // current source.
  EXPECT_EQ(Cook(folder_ / "missing.lyr"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(g_log.released, 1);
  request = Request();
  EXPECT_EQ(Cook(request), S_OK);
  // 0x11 is the fill of the second source, so it still draws after both failures.
  EXPECT_EQ(Answer(request).pixels.front(), 0x11);

  // "Exit" in any case releases it; requests then answer the empty tile.
  EXPECT_EQ(display_->CookTile(u"EXIT"), S_OK);
  EXPECT_EQ(g_log.released, 2);
  request = Request();
  EXPECT_EQ(Cook(request), S_OK);
  EXPECT_EQ(Answer(request).byteCount, 0);
  // An unknown command and a null one are ignored with S_FALSE, which is a success code and so
  // differs from the failures above.
  EXPECT_EQ(display_->CookTile(u"abcd"), S_FALSE);
  EXPECT_EQ(display_->CookTile(nullptr), S_FALSE);
}

TEST_F(TileCookTest, AFileThatIsNoLayerFileLeavesTheSourceAlone) {
  const fs::path bogus = folder_ / "bogus.lyr";
  {
    std::FILE* f = std::fopen(bogus.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a compound file", f);
    std::fclose(f);
  }
  EXPECT_TRUE(FAILED(Cook(bogus)));
  // The maker was not reached, so the command failed while the file was being opened as a layer.
  EXPECT_EQ(g_log.made, 0);
}

TEST_F(TileCookTest, WithoutAnotherMakerTheLayerIsDrawnAsAMap) {
  if (!fs::exists(kLakes)) GTEST_SKIP() << kLakes << " missing (python-cartopy-data)";
  RegisterTileCookSourceMaker(nullptr);
  ASSERT_EQ(Cook(LayerFile()), S_OK);
  EXPECT_EQ(g_log.made, 0);
  // Around Lake Victoria (face 2 is in degrees): some lake pixels, opaque.
  TileCookRequest r;
  r.face = 2;
  r.level = 10;
  r.byteCount = kTileCookByteCount;
  r.ymin = -2.0, r.ymax = 0.0, r.xmin = 32.0, r.xmax = 34.0;
  const fs::path path = folder_ / "victoria.til";
  ASSERT_TRUE(WriteTileCookRequest(nimbrel::win::Utf8ToUtf16(path.string()), r));
  EXPECT_EQ(Cook(path), S_OK);
  TileCookAnswer answer = Answer(path);
  ASSERT_EQ(answer.byteCount, kTileCookByteCount);
  EXPECT_TRUE(answer.hasData);
  EXPECT_FALSE(answer.uniform);
  size_t opaque = 0, clear = 0;
  // Steps through the alpha bytes, the fourth of each pixel. A partly transparent pixel counts as
  // clear, since only 255 counts as opaque.
  for (size_t i = 3; i < answer.pixels.size(); i += 4) (answer.pixels[i] == 255 ? opaque : clear) += 1;
  EXPECT_GT(opaque, 1000u);
  EXPECT_GT(clear, 1000u);
  // Over the open Atlantic: nothing drawn.
  r.xmin = -30.0, r.xmax = -28.0;
  // Only the x range has changed; the latitudes, face and level are those of the lake request, and
  // the same source draws both.
  ASSERT_TRUE(WriteTileCookRequest(nimbrel::win::Utf8ToUtf16(path.string()), r));
  EXPECT_EQ(Cook(path), S_OK);
  answer = Answer(path);
  for (size_t i = 3; i < answer.pixels.size(); i += 4) ASSERT_EQ(answer.pixels[i], 0) << i;
  EXPECT_EQ(display_->CookTile(u"Exit"), S_OK);
}

}  // namespace
