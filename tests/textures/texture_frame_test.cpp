// Textures shown in a frame of an offscreen viewer: one defined by the
// definer thread (in the viewers' share group), one read from a "DDT " file
// into a slot and uploaded; pixels at known places match the source image
// within the DXT error.
#include <chrono>
#include <thread>

#include "framework/GlExtensions.h"
#include "platform/objectmodel/GraphicsSettings.h"
#include "tests/render/cachetree/TreeDrawSupport.h"
#include "tests/textures/TextureTestSupport.h"
#include "textures/TextureLevelTable.h"
#include "tilecache/TextureThreads.h"

namespace {

using tree_draw::TreeFrame;

// Draws the texture over the whole viewer, the image's first row at the top.
void DrawTextured(GLuint texture) {
  TreeFrame::PixelView();
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_TEXTURE_2D);
  glBindTexture(GL_TEXTURE_2D, texture);
  // The default minifying filter needs a complete mipmap chain. GL_LINEAR samples level 0 alone,
  // so the quad draws whichever further levels exist.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // GL_REPLACE shows the texels as they are, so the current colour or lighting cannot shift the
  // comparison.
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  glBegin(GL_QUADS);
  glTexCoord2f(0, 1);
  glVertex2f(0, 0);
  glTexCoord2f(1, 1);
  glVertex2f(TreeFrame::kWidth, 0);
  glTexCoord2f(1, 0);
  glVertex2f(TreeFrame::kWidth, TreeFrame::kHeight);
  glTexCoord2f(0, 0);
  glVertex2f(0, TreeFrame::kHeight);
  glEnd();
  glDisable(GL_TEXTURE_2D);
}

// Mean absolute difference over a grid of places, frame against source.
double MeanDifference(const render_test::Pixels& p, const texture_test::Image& source) {
  double sum = 0;
  int count = 0;
  // Seven columns by five rows give 35 places, 105 channel values in all. Starting at 1 and
  // stopping short of the last step keeps the samples off the frame's edges.
  for (int gy = 1; gy < 6; ++gy)
    for (int gx = 1; gx < 8; ++gx) {
      const int x = gx * TreeFrame::kWidth / 8, y = gy * TreeFrame::kHeight / 6;
      // Scales the frame position to the source: the middle column, gx = 4, maps to column 128 of
      // a 256-pixel source.
      const int sx = x * source.width / TreeFrame::kWidth, sy = y * source.height / TreeFrame::kHeight;
      const uint8_t* got = p.At(x, y);
      const uint8_t* want = &source.pixels[(size_t(sy) * source.width + sx) * 3];
      for (int c = 0; c < 3; ++c) sum += std::abs(int(got[c]) - int(want[c]));
      count += 3;
    }
  return sum / count;
}

class TextureFrame : public TreeFrame {
 protected:
  void SetUp() override {
    TreeFrame::SetUp();
    nimbrel::om::RegisterObjectModelClasses();
    const texture_test::Image earth = texture_test::DecodeJpeg(texture_test::kEarth);
    // Skipping inside SetUp keeps the test body from running, but TearDown still runs and has to
    // cope with an empty source.
    if (earth.pixels.empty()) GTEST_SKIP() << "xplanet-images is not installed";
    source = texture_test::Crop(earth, 1000, 250, 256, 256);
  }
  void TearDown() override {
    // The threads work on the display, so they stop before the base class takes it down. The
    // graphics settings are put back because they outlive the fixture.
    SimpleSkyvane::StopTextureThreads(static_cast<SimpleSkyvane*>(sky), true, true);
    nimbrel::om::SetGraphicsSettingsForTests(true, 1);
    TreeFrame::TearDown();
  }
  texture_test::Image source;
};

TEST_F(TextureFrame, ATextureTheDefinerMadeShowsInTheViewer) {
  auto* display = static_cast<SimpleSkyvane*>(sky);
  nimbrel::om::SetGraphicsSettingsForTests(true, 2);  // compressed also without a file
  GCTexture record;
  record.width = record.height = 256;
  record.channels = 3;
  record.byteSize = uint32_t(source.pixels.size());
  // The record borrows the source's memory, so source must stay unchanged until the definer has
  // finished.
  record.pixels = source.pixels.data();
  record.priority = 1;
  viewer->MakeContextCurrent();  // the drawing thread queues with its context current
  ASSERT_TRUE(SimpleSkyvane::QueueTextureDefinition(display, &record, 0));
  TextureDefinerState& d = TextureDefiner();
  // Waits at most 500 * 10 ms, five seconds. An empty list is not enough, since an item being
  // worked on may already have left it; busy covers that stretch. A timeout merely ends the loop,
  // and the check of glNames reports it.
  for (int i = 0; i < 500; ++i) {
    EnterCriticalSection(d.lock);
    const bool empty = d.lists[0].empty();
    LeaveCriticalSection(d.lock);
    if (empty && !d.busy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopping the threads first means nothing else writes to the record while it is checked and
  // drawn.
  SimpleSkyvane::StopTextureThreads(display, true, true);
  ASSERT_NE(record.glNames[0], 0u);
  EXPECT_EQ(record.slotFlags[0], GCTexture::kDefined);
  sink.draw = [&] { DrawTextured(record.glNames[0]); };
  const render_test::Pixels p = Frame("texture_definer");
  EXPECT_LT(MeanDifference(p, source), 12.0);
  // GL names can be deleted just while a context that shares them is current, so the viewer's
  // context is selected before the release.
  viewer->MakeContextCurrent();
  GCTexture::Release(&record);
}

TEST_F(TextureFrame, ADdtFileReadIntoASlotShowsWhenUploaded) {
  auto* display = static_cast<SimpleSkyvane*>(sky);
  // Saving gets its own copy of the pixels, so source remains an untouched reference for the final
  // comparison.
  texture_test::Image copy = source;
  GCTexture record;
  record.width = record.height = 256;
  record.channels = 3;
  record.byteSize = uint32_t(copy.pixels.size());
  record.pixels = copy.pixels.data();
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "nimbrel-texture-frame.ddt";
  record.filePath = String::FromUtf8(path.string());
  viewer->MakeContextCurrent();
  ASSERT_TRUE(SimpleSkyvane::SaveTextureDDS(display, nullptr, &record, false));
  record.pixels = nullptr;
  GCTexture back;
  back.filePath = record.filePath;
  ASSERT_GT(SimpleSkyvane::ReadDDS(display, &back, 0), 0.0f);
  // The levels are in memory by now, so the file can go before the upload.
  std::filesystem::remove(path);
  const TextureLevelTable& t = *back.slotImages[0];
  ASSERT_TRUE(t.LevelsFit());
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // GL numbers levels from the largest, while the data starts with the smallest; levelOffset
  // bridges the two orders. GL keeps an error flag until it is read, so the single check after the
  // loop covers each upload.
  for (int level = 0; level <= t.lastLevel; ++level)
    glCompressedTexImage2DARB(GL_TEXTURE_2D, level, t.internalFormat, t.levelWidth[level], t.levelHeight[level], 0,
                              t.levelSize[level], t.data + t.levelOffset[level]);
  ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  sink.draw = [&] { DrawTextured(texture); };
  const render_test::Pixels p = Frame("texture_ddt_file");
  EXPECT_LT(MeanDifference(p, source), 12.0);
  viewer->MakeContextCurrent();
  glDeleteTextures(1, &texture);
  GCTexture::Release(&back);
}

}  // namespace
