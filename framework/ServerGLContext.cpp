/*
 * Gives a thread a current OpenGL context through WGL, on the caller's window or on a hidden one
 * created on demand. MakeCurrent reselects the stored context or builds a new one, storing the
 * handles only after the last step has succeeded. EnsureCurrent reaches it when the thread has no
 * context, and Release passes the fields to ReleaseGLContext for teardown. The class-name counter
 * is shared by the whole process, hence atomic.
 */
#include "framework/ServerGLContext.h"

#include <atomic>
#include <cstdio>

namespace {

// Names of the hidden windows' classes are numbered by this counter. Classes
// are never unregistered, so a process makes at most this many hidden windows.
constexpr uint32_t kMaxClassNames = 999;
std::atomic<uint32_t> g_classCounter{0};

// Takes the next class number; false once they are used up.
bool NextClassNumber(uint32_t& number) {
  uint32_t n = g_classCounter.load();
  // A failed exchange reloads n, so the limit is tested again before the next try.
  do {
    if (n >= kMaxClassNames) return false;
  } while (!g_classCounter.compare_exchange_weak(n, n + 1));
  number = n;
  return true;
}

HWND CreateHiddenWindow() {
  uint32_t number = 0;
  // Each attempt uses up a number, so a name that is already registered just moves the loop on to
  // the next one.
  while (NextClassNumber(number)) {
    char narrow[32];
    // Hexadecimal: the last number, 998, gives the suffix 3e6, so the longest name has 22
    // characters and fits both arrays with its NUL.
    std::snprintf(narrow, sizeof(narrow), "ServerGLwindow_MLT_%x", number);
    WCHAR name[32] = {};
    for (size_t i = 0; narrow[i] != '\0'; ++i) name[i] = static_cast<WCHAR>(narrow[i]);

    WNDCLASSW wc{};
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = ServerGLWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = LoadIconW(nullptr, IDI_WINLOGO);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = name;
    if (RegisterClassW(&wc) == 0) continue;
    HWND window = CreateWindowExW(0, name, name, WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 10, 10, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    if (window == nullptr) continue;
    ShowWindow(window, SW_HIDE);
    return window;
  }
  return nullptr;
}

}  // namespace

HGLRC ServerGLContext::MakeCurrent(HWND given) {
  if (rc != nullptr) return wglMakeCurrent(dc, rc) ? rc : nullptr;

  ownsWindow = given == nullptr;
  HWND hwnd = given;
  HDC hdc = nullptr;
  if (given != nullptr) {
    // No pixel format is set on this path; the caller's window must already have one, or
    // wglCreateContext fails.
    hdc = GetDC(given);
    if (hdc == nullptr) return nullptr;
  } else {
    hwnd = CreateHiddenWindow();
    if (hwnd == nullptr) return nullptr;
    hdc = GetDC(hwnd);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = 40;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    const int format = hdc != nullptr ? ChoosePixelFormat(hdc, &pfd) : 0;
    if (format == 0 || !SetPixelFormat(hdc, format, &pfd)) {
      if (hdc != nullptr) ReleaseDC(hwnd, hdc);
      DestroyWindow(hwnd);
      return nullptr;
    }
  }

  HGLRC context = wglCreateContext(hdc);
  if (context == nullptr || !wglMakeCurrent(hdc, context)) {
    if (context != nullptr) wglDeleteContext(context);
    ReleaseDC(hwnd, hdc);
    if (ownsWindow) DestroyWindow(hwnd);
    return nullptr;
  }
  rc = context;
  window = hwnd;
  dc = hdc;
  return rc;
}

bool ServerGLContext::EnsureCurrent() {
  if (wglGetCurrentContext() != nullptr) return true;
  // After Release a caller's window is still kept and gets the new context; a hidden one was
  // cleared, so null asks for another.
  return MakeCurrent(window) != nullptr;
}

void ServerGLContext::Release() { ReleaseGLContext(&window, &dc, &rc, ownsWindow); }

void ReleaseGLContext(HWND* window, HDC* dc, HGLRC* rc, bool destroyWindow) {
  if (dc != nullptr && rc != nullptr && *dc != nullptr && *rc != nullptr) {
    wglMakeCurrent(nullptr, nullptr);
    ReleaseDC(window != nullptr ? *window : nullptr, *dc);
    wglDeleteContext(*rc);
    *dc = nullptr;
    *rc = nullptr;
  }
  if (window != nullptr && *window != nullptr && destroyWindow) {
    DestroyWindow(*window);
    *window = nullptr;
  }
}

LRESULT CALLBACK ServerGLWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
    case WM_DESTROY:
      // Only -1 stops the creation, so 1 lets CreateWindowExW go on.
      return 1;
    case WM_PAINT: {
      // BeginPaint validates the update region; without it WM_PAINT would keep coming.
      PAINTSTRUCT paint;
      BeginPaint(window, &paint);
      EndPaint(window, &paint);
      return 1;
    }
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}
