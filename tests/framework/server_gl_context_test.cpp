// The hidden OpenGL context of worker threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "framework/ServerGLContext.h"
#include "platform/opengl/GL.h"

namespace {

// The number is written in lower-case hex without padding: 10 ends in "_a", 998 in "_3e6". The
// prefix has 19 characters, so even eight digits and the terminator (28) fit the buffer.
std::u16string ClassName(uint32_t number) {
  char narrow[32];
  std::snprintf(narrow, sizeof(narrow), "ServerGLwindow_MLT_%x", number);
  return std::u16string(narrow, narrow + std::char_traits<char>::length(narrow));
}

// Passing info hands the class data to the caller; without it a local structure takes the result.
// The size field must be filled in before the call in both cases.
bool ClassRegistered(uint32_t number, WNDCLASSEXW* info = nullptr) {
  WNDCLASSEXW local{};
  local.cbSize = sizeof(local);
  WNDCLASSEXW& wc = info != nullptr ? *info : local;
  wc.cbSize = sizeof(wc);
  return GetClassInfoExW(GetModuleHandleW(nullptr), ClassName(number).c_str(), &wc) != FALSE;
}

// The number the next hidden window's class will get: only the hidden
// contexts register these names, one after the other.
uint32_t NextClassNumber() {
  // Probes from 0 upwards and stops at the first free name: with 0 and 1 registered it gives 2. A
  // result of 999 means that names 0 to 998 are all taken.
  uint32_t n = 0;
  while (n < 999 && ClassRegistered(n)) ++n;
  return n;
}

// A window of the caller's own with an OpenGL pixel format, as a viewer has.
HWND MakeViewerWindow() {
  // The static local registers the class on the first call only, as a second registration under
  // the same name would fail. Later calls reuse the atom.
  static const ATOM registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"ServerGLTestViewer";
    return RegisterClassW(&wc);
  }();
  if (registered == 0) return nullptr;
  // Without WS_VISIBLE the window never shows on screen. The caller has to destroy it.
  return CreateWindowExW(0, u"ServerGLTestViewer", u"", WS_POPUP, 0, 0, 32, 32, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

// Kept apart from MakeViewerWindow so that a test can also have a window without a pixel format.
// If no format matches, ChoosePixelFormat gives 0, SetPixelFormat fails on it and the result is
// false.
bool GiveOpenGlFormat(HWND window) {
  HDC dc = GetDC(window);
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof(pfd);
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  return SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd) != FALSE;
}

TEST(ServerGLContext, HiddenContextOnAWorkerThreadIsCurrentRestoredAndReleased) {
  // The current context belongs to a thread, so a new thread is sure to start with none. A failed
  // ASSERT leaves only the lambda, so the join below is still reached.
  std::thread worker([] {
    ServerGLContext context;
    // Taken before MakeCurrent, which registers the class and so uses this number up.
    const uint32_t number = NextClassNumber();
    HGLRC rc = context.MakeCurrent(nullptr);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(wglGetCurrentContext(), rc);
    EXPECT_EQ(wglGetCurrentDC(), context.dc);
    EXPECT_EQ(context.rc, rc);
    EXPECT_TRUE(context.ownsWindow);

    // The hidden window: its own class, 10 x 10, hidden, clipping styles.
    HWND window = context.window;
    ASSERT_TRUE(IsWindow(window));
    EXPECT_FALSE(IsWindowVisible(window));
    RECT rect{};
    GetWindowRect(window, &rect);
    EXPECT_EQ(rect.right - rect.left, 10);
    EXPECT_EQ(rect.bottom - rect.top, 10);
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    EXPECT_EQ(style & (WS_CLIPSIBLINGS | WS_CLIPCHILDREN), WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    WNDCLASSEXW wc{};
    ASSERT_TRUE(ClassRegistered(number, &wc));
    EXPECT_EQ(wc.lpfnWndProc, &ServerGLWindowProc);
    // With CS_OWNDC the window keeps one device context for its whole life, so the handle held in
    // context.dc and its pixel format stay valid between calls.
    EXPECT_EQ(wc.style & CS_OWNDC, static_cast<UINT>(CS_OWNDC));
    EXPECT_EQ(WindowFromDC(context.dc), window);
    EXPECT_NE(GetPixelFormat(context.dc), 0);

    // The context draws.
    glClearColor(0, 1, 0, 1);
    // The clear colour is pure green, so the second byte read back must be 1.0 scaled to 255. The
    // point (5, 5) lies inside the 10 x 10 window.
    glClear(GL_COLOR_BUFFER_BIT);
    uint8_t pixel[4] = {};
    glReadPixels(5, 5, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(pixel[1], 255);

    // Made current again without a second window.
    EXPECT_EQ(context.MakeCurrent(nullptr), rc);
    EXPECT_EQ(context.window, window);
    // One more than before the first call: the two MakeCurrent calls together used a single class.
    EXPECT_EQ(NextClassNumber(), number + 1);

    // EnsureCurrent restores it after someone made no context current.
    wglMakeCurrent(nullptr, nullptr);
    EXPECT_TRUE(context.EnsureCurrent());
    EXPECT_EQ(wglGetCurrentContext(), rc);
    EXPECT_EQ(context.window, window);

    context.Release();
    EXPECT_EQ(context.rc, nullptr);
    EXPECT_EQ(context.dc, nullptr);
    EXPECT_EQ(context.window, nullptr);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
    EXPECT_TRUE(ClassRegistered(number)) << "classes are never unregistered";
  });
  worker.join();
}

TEST(ServerGLContext, TwoContextsOnOneThreadGetConsecutiveClasses) {
  // Earlier tests in the same process may have used up names, so the test counts from the next
  // free number and not from 0.
  const uint32_t number = NextClassNumber();
  ServerGLContext first;
  ServerGLContext second;
  ASSERT_NE(first.MakeCurrent(nullptr), nullptr);
  ASSERT_NE(second.MakeCurrent(nullptr), nullptr);
  EXPECT_NE(first.window, second.window);
  EXPECT_NE(first.rc, second.rc);
  EXPECT_TRUE(ClassRegistered(number));
  EXPECT_TRUE(ClassRegistered(number + 1));
  EXPECT_FALSE(ClassRegistered(number + 2));
  // A thread has one current context, so the later MakeCurrent has displaced the first one.
  EXPECT_EQ(wglGetCurrentContext(), second.rc);
  second.Release();
  first.Release();
}

TEST(ServerGLContext, EnsureCurrentLeavesAnyCurrentContextAlone) {
  ServerGLContext other;
  ASSERT_NE(other.MakeCurrent(nullptr), nullptr);
  // Read after the other context has made its window, so any further step of the number could only
  // come from the context under test.
  const uint32_t number = NextClassNumber();
  ServerGLContext context;
  EXPECT_TRUE(context.EnsureCurrent());
  EXPECT_EQ(wglGetCurrentContext(), other.rc);
  EXPECT_EQ(context.rc, nullptr);
  EXPECT_EQ(context.window, nullptr);
  EXPECT_EQ(NextClassNumber(), number) << "no window made";
  other.Release();
}

TEST(ServerGLContext, ContextOnTheCallersWindowLeavesTheWindowOnRelease) {
  HWND viewer = MakeViewerWindow();
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(GiveOpenGlFormat(viewer));
  const uint32_t number = NextClassNumber();
  ServerGLContext context;
  HGLRC rc = context.MakeCurrent(viewer);
  ASSERT_NE(rc, nullptr);
  EXPECT_FALSE(context.ownsWindow);
  EXPECT_EQ(context.window, viewer);
  EXPECT_EQ(context.dc, GetDC(viewer));
  EXPECT_EQ(NextClassNumber(), number) << "no hidden window";
  context.Release();
  EXPECT_TRUE(IsWindow(viewer));
  EXPECT_EQ(context.window, viewer) << "the caller's window stays with the holder";
  EXPECT_EQ(context.rc, nullptr);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);

  // EnsureCurrent makes a new context on the kept window.
  EXPECT_TRUE(context.EnsureCurrent());
  EXPECT_NE(context.rc, nullptr);
  EXPECT_EQ(WindowFromDC(wglGetCurrentDC()), viewer);
  context.Release();
  // Release leaves a window it does not own, so the test has to destroy it, and only after the
  // second context on it is gone.
  DestroyWindow(viewer);
}

TEST(ServerGLContext, WindowWithoutPixelFormatGivesNullAndSurvives) {
  HWND bare = MakeViewerWindow();
  ASSERT_NE(bare, nullptr);
  ServerGLContext context;
  // An OpenGL context can't be created on a device context without a pixel format. The failed call
  // must leave rc and dc null and nothing current.
  EXPECT_EQ(context.MakeCurrent(bare), nullptr);
  EXPECT_TRUE(IsWindow(bare));
  EXPECT_EQ(context.rc, nullptr);
  EXPECT_EQ(context.dc, nullptr);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  DestroyWindow(bare);
}

TEST(ServerGLContext, ReleaseGLContextWithoutContextOnlyDestroysAWindow) {
  HWND window = MakeViewerWindow();
  HDC dc = nullptr;
  HGLRC rc = nullptr;
  // The last argument decides the window's fate: with false both the window and the caller's
  // handle are left as they were, with true the window is destroyed and the handle set to null.
  ReleaseGLContext(&window, &dc, &rc, false);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindow(window));
  // The next call nulls the handle, so a copy is needed to ask whether the window itself is gone.
  HWND kept = window;
  ReleaseGLContext(&window, &dc, &rc, true);
  EXPECT_EQ(window, nullptr);
  EXPECT_FALSE(IsWindow(kept));
}

TEST(ServerGLContext, WindowProcedureAnswersCreateDestroyAndPaint) {
  HWND window = MakeViewerWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(ServerGLWindowProc(window, WM_CREATE, 0, 0), 1);
  EXPECT_EQ(ServerGLWindowProc(window, WM_DESTROY, 0, 0), 1);
  // Marks the client area as needing a repaint, so the paint message below has a region to deal
  // with.
  InvalidateRect(window, nullptr, FALSE);
  EXPECT_EQ(ServerGLWindowProc(window, WM_PAINT, 0, 0), 1);
  // Messages outside the three handled ones must give the same answer as the default procedure.
  EXPECT_EQ(ServerGLWindowProc(window, WM_NULL, 0, 0), DefWindowProcW(window, WM_NULL, 0, 0));
  DestroyWindow(window);
}

// Uses up the process's class names: runs in a process of its own.
[[noreturn]] void UseUpClassNamesAndExit() {
  // Starts at the number of names already taken, so the final count is right even if some were
  // used before.
  uint32_t made = NextClassNumber();
  for (;;) {
    ServerGLContext context;
    // Running out of names shows as a null context and ends the loop. Each success is released at
    // once, which keeps the number of live windows at one while its class name stays taken.
    if (context.MakeCurrent(nullptr) == nullptr) break;
    context.Release();
    ++made;
  }
  // 0x3e6 is 998, the last name allowed, and 0x3e7 is 999, which must never be registered.
  // Starting from 0, 999 successes use names 0 to 998 and bring made to 999.
  const bool lastNames = ClassRegistered(0x3e6) && !ClassRegistered(0x3e7);
  std::exit(made == 999 && lastNames ? 0 : 1);
}

TEST(ServerGLContextDeathTest, AtMost999HiddenWindowsPerProcess) {
  // The threadsafe style starts the test program anew for the child, so it doesn't inherit the
  // classes of earlier tests, and the names it uses up are not lost to later ones.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(UseUpClassNamesAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
