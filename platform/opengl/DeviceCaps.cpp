/*
 * Answers capability queries for a DC: the size is measured from its window on each call, while
 * the dpi comes from two process-wide atomics, so it can be set while other threads read it.
 */
#include "platform/opengl/DeviceCaps.h"

#include <atomic>

#include "platform/opengl/Wgl.h"
#include "platform/windows/Window.h"

namespace {
std::atomic<int> g_dpiX{96};
std::atomic<int> g_dpiY{96};
}  // namespace

namespace nimbrel::gl {
void SetLogicalDpiForTests(int x, int y) {
  g_dpiX = x;
  g_dpiY = y;
}
}  // namespace nimbrel::gl

int GetDeviceCaps(HDC dc, int index) {
  if (dc == nullptr) return 0;
  switch (index) {
    case HORZRES:
    case VERTRES: {
      RECT rect{};
      HWND window = WindowFromDC(dc);
      // A screen DC has no window, so both sizes are 0.
      if (window == nullptr || !GetClientRect(window, &rect)) return 0;
      return index == HORZRES ? rect.right - rect.left : rect.bottom - rect.top;
    }
    case LOGPIXELSX: return g_dpiX;
    case LOGPIXELSY: return g_dpiY;
    default: return 0;
  }
}

DWORD GetObjectType(HANDLE object) { return object != nullptr ? OBJ_DC : 0; }
