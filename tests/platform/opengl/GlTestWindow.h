/*
 * Gives a test a popup window with a device context and a rendering context, and reads back what
 * was drawn. GlWindow creates them in that order and returns early if the window or pixel format
 * fails, so Ready must be checked first. The context is not current until MakeCurrent is called. A
 * test then draws, swaps buffers and looks at the result through ReadFrame and Frame::At.
 */
#pragma once
// A host window with its device context, a pixel format and a rendering
// context, for the tests of the OpenGL stand-in.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/opengl/GL.h"
#include "platform/windows/Window.h"

namespace nimbrel::gl::test {

inline HWND MakeTestWindow(int width, int height) {
  // A function-local static registers the class once per process; registering the same name again
  // would fail.
  static const ATOM registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"NimbrelGlTestWindow";
    return RegisterClassW(&wc);
  }();
  if (registered == 0) return nullptr;
  return CreateWindowExW(0, u"NimbrelGlTestWindow", u"gl test", WS_POPUP, 0, 0, width, height, nullptr,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

inline std::pair<int, int> ClientSize(HWND window) {
  RECT rect{};
  GetClientRect(window, &rect);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

struct GlWindow {
  HWND window = nullptr;
  HDC dc = nullptr;
  HGLRC context = nullptr;

  // format 0: the one ChoosePixelFormat picks. withContext false: no context.
  GlWindow(int width, int height, int format = 0, bool withContext = true) {
    window = MakeTestWindow(width, height);
    if (window == nullptr) return;
    dc = GetDC(window);
    if (format == 0) {
      PIXELFORMATDESCRIPTOR pfd{};
      pfd.nSize = sizeof(pfd);
      pfd.nVersion = 1;
      pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
      pfd.iPixelType = PFD_TYPE_RGBA;
      pfd.cColorBits = 24;
      pfd.cDepthBits = 24;
      format = ChoosePixelFormat(dc, &pfd);
    }
    // The pixel format has to be set before wglCreateContext, which builds the context for it.
    if (!SetPixelFormat(dc, format, nullptr)) return;
    if (withContext) context = wglCreateContext(dc);
  }
  ~GlWindow() {
    if (context != nullptr) {
      // Releases the context before deleting it, and deletes it before its window goes.
      if (wglGetCurrentContext() == context) wglMakeCurrent(nullptr, nullptr);
      wglDeleteContext(context);
    }
    if (window != nullptr) DestroyWindow(window);
  }
  GlWindow(const GlWindow&) = delete;
  GlWindow& operator=(const GlWindow&) = delete;

  bool Ready() const { return context != nullptr; }
  bool MakeCurrent() const { return wglMakeCurrent(dc, context) != FALSE; }
};

using Rgba = std::array<uint8_t, 4>;

struct Frame {
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
  // x from the left, y from the top.
  Rgba At(int x, int y) const {
    // Four bytes per pixel and no padding between rows: (1, 1) in a frame 16 wide starts at (16 +
    // 1) * 4 = 68.
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
    return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
  }
};

inline bool ReadFrame(HWND window, Frame& frame) {
  return ReadWindowPixels(window, frame.pixels, frame.width, frame.height);
}

inline void ClearTo(const Rgba& colour) {
  glClearColor(colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, colour[3] / 255.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

}  // namespace nimbrel::gl::test
