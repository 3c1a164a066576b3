// Drawing into a window's surface and reading the swapped frame back.
#include <latch>
#include <thread>

#include "tests/platform/opengl/GlTestWindow.h"

namespace nimbrel::gl::test {
namespace {

const Rgba kClear{51, 102, 153, 255};
const Rgba kRed{255, 0, 0, 255};

TEST(WglDrawing, SwappedFrameHoldsClearColourAndTriangleTopRowFirst) {
  GlWindow w(64, 48);
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.MakeCurrent());
  const auto [width, height] = ClientSize(w.window);
  Frame frame;
  EXPECT_FALSE(ReadFrame(w.window, frame)) << "nothing swapped yet";

  glViewport(0, 0, width, height);
  ClearTo(kClear);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, width, 0, height, -1, 1);  // y up: the triangle covers the top left corner
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glColor3ub(255, 0, 0);
  glBegin(GL_TRIANGLES);
  glVertex2i(0, height);
  glVertex2i(width / 2, height);
  glVertex2i(0, height / 2);
  glEnd();
  // Whatever framebuffer and pack state the caller leaves bound, the window's
  // frame is read.
  glPixelStorei(GL_PACK_ALIGNMENT, 8);
  glPixelStorei(GL_PACK_ROW_LENGTH, 3);
  ASSERT_TRUE(SwapBuffers(w.dc));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  GLint alignment = 0;
  glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  EXPECT_EQ(alignment, 8) << "the caller's pack state is restored";

  ASSERT_TRUE(ReadFrame(w.window, frame));
  ASSERT_EQ(frame.width, width);
  ASSERT_EQ(frame.height, height);
  ASSERT_EQ(frame.pixels.size(), static_cast<size_t>(width * height * 4));
  EXPECT_EQ(frame.At(2, 2), kRed);
  EXPECT_EQ(frame.At(width - 3, 2), kClear);
  EXPECT_EQ(frame.At(2, height - 3), kClear);
  EXPECT_EQ(frame.At(width - 3, height - 3), kClear);
}

TEST(WglDrawing, SwapNeedsTheDcsContextCurrentOnTheCallingThread) {
  GlWindow w(16, 16);
  ASSERT_TRUE(w.Ready());
  SetLastError(0);
  EXPECT_FALSE(SwapBuffers(w.dc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_OPERATION));
  EXPECT_FALSE(SwapBuffers(reinterpret_cast<HDC>(static_cast<uintptr_t>(0x7777))));
}

TEST(WglDrawing, ResizedWindowGivesFramesOfTheNewSize) {
  GlWindow w(40, 30);
  ASSERT_TRUE(w.Ready());
  ASSERT_TRUE(w.MakeCurrent());
  ClearTo(kClear);
  ASSERT_TRUE(SwapBuffers(w.dc));
  Frame frame;
  ASSERT_TRUE(ReadFrame(w.window, frame));
  const auto [width, height] = ClientSize(w.window);
  EXPECT_EQ(frame.width, width);
  EXPECT_EQ(frame.height, height);

  // Resized while current: the next swap still delivers the frame drawn at
  // the old size, and moves the surface to the new size.
  ASSERT_TRUE(MoveWindow(w.window, 0, 0, 72, 20, FALSE));
  const auto [width2, height2] = ClientSize(w.window);
  ASSERT_NE(width2, width);
  ClearTo(kRed);
  ASSERT_TRUE(SwapBuffers(w.dc));
  ASSERT_TRUE(ReadFrame(w.window, frame));
  EXPECT_EQ(frame.width, width);
  ClearTo(kRed);
  ASSERT_TRUE(SwapBuffers(w.dc));
  ASSERT_TRUE(ReadFrame(w.window, frame));
  EXPECT_EQ(frame.width, width2);
  EXPECT_EQ(frame.height, height2);
  EXPECT_EQ(frame.At(width2 - 1, height2 - 1), kRed);

  // Resized while current: GetDC brings the surface to the new size at once.
  ASSERT_TRUE(MoveWindow(w.window, 0, 0, 24, 52, FALSE));
  const auto [width3, height3] = ClientSize(w.window);
  EXPECT_EQ(GetDC(w.window), w.dc);
  ClearTo(kClear);
  ASSERT_TRUE(SwapBuffers(w.dc));
  ASSERT_TRUE(ReadFrame(w.window, frame));
  EXPECT_EQ(frame.width, width3);
  EXPECT_EQ(frame.height, height3);

  // Resized while not current: making it current again fits the surface.
  ASSERT_TRUE(wglMakeCurrent(nullptr, nullptr));
  ASSERT_TRUE(MoveWindow(w.window, 0, 0, 33, 17, FALSE));
  const auto [width4, height4] = ClientSize(w.window);
  ASSERT_TRUE(w.MakeCurrent());
  ClearTo(kRed);
  ASSERT_TRUE(SwapBuffers(w.dc));
  ASSERT_TRUE(ReadFrame(w.window, frame));
  EXPECT_EQ(frame.width, width4);
  EXPECT_EQ(frame.height, height4);
  EXPECT_EQ(frame.At(width4 - 1, 0), kRed);
}

TEST(WglDrawing, TwoThreadsDrawTheirOwnColoursAtTheSameTime) {
  const Rgba colours[2] = {{255, 0, 0, 255}, {0, 0, 255, 255}};
  std::latch start(2);
  bool ok[2] = {false, false};
  Frame frames[2];
  auto draw = [&](int index) {
    GlWindow w(32 + index * 8, 24);
    if (!w.Ready() || !w.MakeCurrent()) return;
    start.arrive_and_wait();  // both contexts current at once
    bool good = true;
    for (int i = 0; i < 20 && good; ++i) {
      ClearTo(colours[index]);
      good = SwapBuffers(w.dc) && ReadFrame(w.window, frames[index]) &&
             frames[index].At(frames[index].width / 2, frames[index].height / 2) == colours[index];
    }
    ok[index] = good && wglGetCurrentContext() == w.context;
  };
  std::thread a(draw, 0);
  std::thread b(draw, 1);
  a.join();
  b.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  EXPECT_NE(frames[0].width, frames[1].width);
}

TEST(WglDrawing, ThreadsShareOneWindowWithContextsOfTheirOwn) {
  // The workers of the cooker draw on the display's hidden window at once;
  // each thread gets a surface of its own, and the window's frame is the last
  // one swapped.
  GlWindow w(20, 10, 0, false);
  ASSERT_NE(w.dc, nullptr);
  const Rgba colours[3] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  std::latch current(3);
  std::latch drawn(3);
  bool ok[3] = {false, false, false};
  auto draw = [&](int index) {
    HGLRC context = wglCreateContext(w.dc);
    const bool made = context != nullptr && wglMakeCurrent(w.dc, context);
    current.arrive_and_wait();
    if (made) {
      ClearTo(colours[index]);
      uint8_t pixel[4] = {};
      glReadPixels(3, 3, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
      ok[index] = Rgba{pixel[0], pixel[1], pixel[2], pixel[3]} == colours[index];
    }
    drawn.arrive_and_wait();
    if (made) wglMakeCurrent(nullptr, nullptr);
    if (context != nullptr) wglDeleteContext(context);
  };
  std::thread threads[3] = {std::thread(draw, 0), std::thread(draw, 1), std::thread(draw, 2)};
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(ok[0] && ok[1] && ok[2]);

  HGLRC context = wglCreateContext(w.dc);
  ASSERT_TRUE(wglMakeCurrent(w.dc, context));
  ClearTo(colours[1]);
  ASSERT_TRUE(SwapBuffers(w.dc));
  Frame frame;
  ASSERT_TRUE(ReadFrame(w.window, frame));
  EXPECT_EQ(frame.At(0, 0), colours[1]);
  wglMakeCurrent(nullptr, nullptr);
  wglDeleteContext(context);
}

}  // namespace
}  // namespace nimbrel::gl::test
