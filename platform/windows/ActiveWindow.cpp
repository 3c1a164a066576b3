// The active window, one per thread as each thread's input state keeps it.
#include "platform/windows/Handles.h"
#include "platform/windows/WinError.h"
#include "platform/windows/Window.h"

namespace {
thread_local HWND t_activeWindow = nullptr;
}  // namespace

HWND GetActiveWindow() {
  if (t_activeWindow != nullptr && !IsWindow(t_activeWindow)) t_activeWindow = nullptr;
  return t_activeWindow;
}

HWND SetActiveWindow(HWND hwnd) {
  if (hwnd != nullptr && !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  const HWND previous = GetActiveWindow();
  t_activeWindow = hwnd;
  return previous;
}
