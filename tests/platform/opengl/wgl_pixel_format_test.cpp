// Device contexts of windows and their pixel formats.
#include <cstddef>

#include "tests/platform/opengl/GlTestWindow.h"

namespace nimbrel::gl::test {
namespace {

// A made-up handle value, for checking that the calls answer an unknown DC with 0 or FALSE instead
// of using it as a pointer.
HDC BogusDc() { return reinterpret_cast<HDC>(static_cast<uintptr_t>(0x1234)); }

// The structure is shared with callers by its raw bytes, so its offsets must not move. Two 16-bit
// fields come first, then dwFlags at 4, twenty one-byte fields at 8 to 27, and three 32-bit masks
// at 28, 32 and 36, which ends the structure at 40.
TEST(PixelFormat, DescriptorHasTheWindowsLayout) {
  EXPECT_EQ(sizeof(PIXELFORMATDESCRIPTOR), 40u);
  EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, dwFlags), 4u);
  EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, iPixelType), 8u);
  EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, cColorBits), 9u);
  EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, cAlphaBits), 16u);
  EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, cDepthBits), 23u);
  EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, cStencilBits), 24u);
  EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, iLayerType), 26u);
  EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, dwLayerMask), 28u);
  EXPECT_EQ(offsetof(PIXELFORMATDESCRIPTOR, dwDamageMask), 36u);
}

// Formats are numbered from 1, and the index just past the last one is refused with 0.
TEST(PixelFormat, EveryFormatIsRgba8WithDepth24AndStencil8) {
  GlWindow w(8, 8, 0, false);
  ASSERT_NE(w.dc, nullptr);
  // With no descriptor to fill, the call still returns the highest format index, which is how the
  // number of formats is learnt.
  const int count = DescribePixelFormat(w.dc, 1, 0, nullptr);
  ASSERT_GE(count, 1);
  for (int format = 1; format <= count; ++format) {
    PIXELFORMATDESCRIPTOR pfd{};
    EXPECT_EQ(DescribePixelFormat(w.dc, format, sizeof(pfd), &pfd), count);
    EXPECT_EQ(pfd.nSize, 40);
    EXPECT_EQ(pfd.iPixelType, PFD_TYPE_RGBA);
    EXPECT_TRUE(pfd.dwFlags & PFD_SUPPORT_OPENGL);
    EXPECT_TRUE(pfd.dwFlags & PFD_DRAW_TO_WINDOW);
    EXPECT_EQ(pfd.cRedBits, 8);
    EXPECT_EQ(pfd.cAlphaBits, 8);
    EXPECT_EQ(pfd.cDepthBits, 24);
    EXPECT_EQ(pfd.cStencilBits, 8);
  }
  PIXELFORMATDESCRIPTOR pfd{};
  EXPECT_EQ(DescribePixelFormat(w.dc, count + 1, sizeof(pfd), &pfd), 0);
  EXPECT_EQ(DescribePixelFormat(BogusDc(), 1, sizeof(pfd), &pfd), 0);
}

TEST(PixelFormat, ChosenFormatMatchesTheHiddenContextRequest) {
  GlWindow w(10, 10, 0, false);
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = 40;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 24;
  // The request leaves depth and stencil at 0, so this checks only that the answer is a valid
  // index, not which format wins.
  const int format = ChoosePixelFormat(w.dc, &pfd);
  EXPECT_GE(format, 1);
  EXPECT_LE(format, DescribePixelFormat(w.dc, 1, 0, nullptr));
  EXPECT_EQ(ChoosePixelFormat(w.dc, nullptr), 0);
  EXPECT_EQ(ChoosePixelFormat(BogusDc(), &pfd), 0);
}

// The window of GlWindow already has a format here, while the one from MakeTestWindow starts with
// none. That gives both sides of the rule: a format can be repeated but not replaced, and no
// context can be created before one is set.
TEST(PixelFormat, IsSetOnceAndReadBackPerWindow) {
  GlWindow a(8, 8, 0, false);
  ASSERT_NE(a.dc, nullptr);
  const int count = DescribePixelFormat(a.dc, 1, 0, nullptr);
  HWND bare = MakeTestWindow(8, 8);
  HDC bareDc = GetDC(bare);
  SetLastError(0);
  EXPECT_EQ(GetPixelFormat(bareDc), 0) << "no format until one is set";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PIXEL_FORMAT));
  EXPECT_EQ(wglCreateContext(bareDc), nullptr);

  const int first = GetPixelFormat(a.dc);
  EXPECT_GE(first, 1);
  EXPECT_TRUE(SetPixelFormat(a.dc, first, nullptr)) << "the same format again is fine";
  // The steps inside need two different formats; with a single one there is nothing to conflict
  // with.
  if (count >= 2) {
    // Picks a valid index that differs from the first: 2 when the first is 1, otherwise 1.
    const int other = first == 1 ? 2 : 1;
    SetLastError(0);
    EXPECT_FALSE(SetPixelFormat(a.dc, other, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PIXEL_FORMAT));
    // The refused call must leave the window's format as it was.
    EXPECT_EQ(GetPixelFormat(a.dc), first);

    // Distinct formats on two windows stay distinct and comparable.
    ASSERT_TRUE(SetPixelFormat(bareDc, other, nullptr));
    EXPECT_EQ(GetPixelFormat(bareDc), other);
    EXPECT_NE(GetPixelFormat(bareDc), GetPixelFormat(a.dc));
    // A context works only on DCs of its own format.
    HGLRC context = wglCreateContext(a.dc);
    // The context takes the format of a.dc, so bareDc, which now has the other one, must refuse
    // it. The same context then becomes current on a.dc, which shows that the failed attempt did
    // not spoil it.
    ASSERT_NE(context, nullptr);
    SetLastError(0);
    EXPECT_FALSE(wglMakeCurrent(bareDc, context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PIXEL_FORMAT));
    EXPECT_TRUE(wglMakeCurrent(a.dc, context));
    EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr));
    EXPECT_TRUE(wglDeleteContext(context));
  }
  EXPECT_FALSE(SetPixelFormat(a.dc, 0, nullptr));
  EXPECT_FALSE(SetPixelFormat(bareDc, count + 1, nullptr));
  EXPECT_FALSE(SetPixelFormat(BogusDc(), 1, nullptr));
  DestroyWindow(bare);
}

// A window keeps one DC for its whole life, so GetDC and BeginPaint must both hand out the same
// handle.
TEST(DeviceContext, OneDcPerWindowAsSmallHandle) {
  HWND window = MakeTestWindow(12, 9);
  ASSERT_NE(window, nullptr);
  HDC dc = GetDC(window);
  ASSERT_NE(dc, nullptr);
  // Handles have to fit in 32 bits, so that code which stores one in a 32-bit value gets the same
  // handle back.
  EXPECT_LE(reinterpret_cast<uintptr_t>(dc), 0xFFFFFFFFu);
  EXPECT_EQ(GetDC(window), dc);
  EXPECT_EQ(WindowFromDC(dc), window);
  EXPECT_EQ(ReleaseDC(window, dc), 1);
  EXPECT_EQ(WindowFromDC(dc), window) << "a window's DC outlives ReleaseDC";

  PAINTSTRUCT paint{};
  EXPECT_EQ(BeginPaint(window, &paint), dc);
  EXPECT_EQ(paint.hdc, dc);
  const auto [width, height] = ClientSize(window);
  EXPECT_EQ(paint.rcPaint.right - paint.rcPaint.left, width);
  EXPECT_EQ(paint.rcPaint.bottom - paint.rcPaint.top, height);
  EXPECT_TRUE(EndPaint(window, &paint));

  HWND other = MakeTestWindow(12, 9);
  EXPECT_NE(GetDC(other), dc);
  DestroyWindow(other);
  DestroyWindow(window);
  SetLastError(0);
  // The window is gone but its DC may still be known; asking through the dead window handle must
  // fail with its own error code.
  EXPECT_EQ(GetDC(window), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  HWND third = MakeTestWindow(4, 4);
  GetDC(third);  // sweeps the DCs of destroyed windows
  EXPECT_EQ(WindowFromDC(dc), nullptr);
  DestroyWindow(third);
}

// Unlike a window's DC, a screen DC is created anew by each GetDC(nullptr), so ReleaseDC really
// frees it and a second release returns 0.
TEST(DeviceContext, ScreenDcHasNoPixelFormatAndIsFreedByRelease) {
  HDC screen = GetDC(nullptr);
  ASSERT_NE(screen, nullptr);
  HDC second = GetDC(nullptr);
  EXPECT_NE(second, screen);
  // Releasing the second DC first shows that the calls below still find the first one alive.
  ReleaseDC(nullptr, second);
  EXPECT_EQ(WindowFromDC(screen), nullptr);
  EXPECT_EQ(GetPixelFormat(screen), 0);
  EXPECT_FALSE(SetPixelFormat(screen, 1, nullptr));
  EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
  EXPECT_EQ(ReleaseDC(nullptr, screen), 0) << "freed";
}

}  // namespace
}  // namespace nimbrel::gl::test
