/*
 * Implements window classes and windows as records in two tables, with geometry, a procedure and a
 * paint flag but no pixels. The tables are guarded by KernelLock, and functions copy what they
 * need under it, release it and then run window procedures. A procedure can therefore change or
 * destroy any window, so code that continues after such a call looks the handle up again. Painting
 * is a request: setting paintPending makes TakePaintLocked produce a WM_PAINT for the owning
 * thread.
 */
#include "platform/windows/Window.h"

#include <link.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/windows/MessageQueue.h"
#include "platform/windows/Threads.h"
#include "platform/windows/WinError.h"

namespace nimbrel::win {
namespace {

constexpr int kDefaultWidth = 640;  // what CW_USEDEFAULT gives
constexpr int kDefaultHeight = 480;

// The record is shared by the class table and the windows made from it. info.lpszClassName points
// into name, so name must not be changed once that pointer is set.
struct WindowClass {
  std::u16string name;
  ATOM atom = 0;
  WNDCLASSEXW info{};
  // Raised in CreateWindowExW and lowered in RemoveWindowLocked; UnregisterClassW refuses while it
  // is above zero.
  int windows = 0;
};

// State of one window, owned by the thread that created it. The table holds a reference, and a
// function holding another can finish with the record after it has been erased.
struct WindowRecord {
  HWND hwnd = nullptr;
  DWORD thread = 0;
  std::shared_ptr<WindowClass> cls;
  // Copied from the class at creation, so replacing it through GWLP_WNDPROC affects this window
  // alone.
  WNDPROC proc = nullptr;
  LONG_PTR userData = 0;
  DWORD style = 0;
  DWORD exStyle = 0;
  HWND parent = nullptr;
  HINSTANCE instance = nullptr;
  // Also serves as the identifier read and written through GWLP_ID.
  HMENU menu = nullptr;
  int x = 0, y = 0, cx = 0, cy = 0;
  // The window's own flag; whether it really shows also depends on its parents, see
  // VisibleChainLocked.
  bool visible = false;
  bool paintPending = false;
  // Set once when teardown begins and not cleared again. It stops a second teardown, further paint
  // requests and showing the window.
  bool destroying = false;
  std::vector<unsigned char> extra;  // cbWndExtra bytes
};

// Everything below is under KernelLock.
struct WindowTables {
  std::unordered_map<std::u16string, std::shared_ptr<WindowClass>> classes;  // by folded name
  std::unordered_map<uintptr_t, std::shared_ptr<WindowRecord>> windows;
  ATOM nextAtom = 0xC000;  // where Windows' string atoms start
  uintptr_t nextHwnd = 0x10010;
};
WindowTables* MakeTables();
WindowTables& Tables() {
  static WindowTables* tables = MakeTables();  // outlives exiting threads
  return *tables;
}

// Class names compare without case, as on Windows (ASCII and Latin-1 letters).
std::u16string FoldName(LPCWSTR name) {
  std::u16string folded;
  for (; *name; ++name) {
    char16_t c = *name;
    // Lower case lies 0x20 above upper case in both ranges, so 0xC4 becomes 0xE4. 0xD7 is the
    // multiplication sign, which has no lower case.
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c = static_cast<char16_t>(c + 0x20);
    folded.push_back(c);
  }
  return folded;
}

// The system's own classes exist without registration: "Static" (a plain
// window that draws nothing here) serves as a hidden host window.
WindowTables* MakeTables() {
  auto* t = new WindowTables;
  auto cls = std::make_shared<WindowClass>();
  cls->name = u"Static";
  cls->atom = t->nextAtom++;
  cls->info.cbSize = sizeof(WNDCLASSEXW);
  cls->info.lpfnWndProc = DefWindowProcW;
  cls->info.lpszClassName = cls->name.c_str();
  t->classes.emplace(FoldName(cls->name.c_str()), cls);
  return t;
}

// Tells a number passed in place of a string from a real pointer. Null counts as an atom too, so a
// false result also means the name may be dereferenced.
bool IsAtom(LPCWSTR name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR name) {
  auto& classes = Tables().classes;
  if (IsAtom(name)) {
    ATOM atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    // The table is keyed by name, so an atom needs a walk over the entries.
    for (auto& entry : classes) {
      if (entry.second->atom == atom) return entry.second;
    }
    return nullptr;
  }
  auto it = classes.find(FoldName(name));
  return it == classes.end() ? nullptr : it->second;
}

std::shared_ptr<WindowRecord> FindWindowLocked(HWND hwnd) {
  auto& windows = Tables().windows;
  auto it = windows.find(reinterpret_cast<uintptr_t>(hwnd));
  return it == windows.end() ? nullptr : it->second;
}

// Call with KernelLock held. Lookups whose failure the caller must be able to explain use this
// one; FindWindowLocked leaves the last error alone.
std::shared_ptr<WindowRecord> WindowOrError(HWND hwnd) {
  auto window = FindWindowLocked(hwnd);
  if (!window) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return window;
}

HWND NewHwndLocked() {
  WindowTables& t = Tables();
  for (;;) {
    uintptr_t value = t.nextHwnd;
    t.nextHwnd += 2;
    // Keeps handles positive when passed as 32-bit values. After the wrap, older windows may still
    // hold low numbers, which is why the loop skips values in use.
    if (t.nextHwnd >= 0x7FFFFFF0u) t.nextHwnd = 0x10010;
    if (!t.windows.count(value)) return reinterpret_cast<HWND>(value);
  }
}

// Needed after setting paintPending from a thread that may not be the owner: the owner could be
// blocked on its queue and would not notice the flag by itself.
void WakeOwnerLocked(const WindowRecord& window) {
  if (auto queue = FindQueueLocked(window.thread)) queue->WakeWaitersLocked();
}

// Removes a window whose destruction messages have run: its timers and the
// messages posted to it go with it.
void RemoveWindowLocked(HWND hwnd) {
  auto window = FindWindowLocked(hwnd);
  if (!window) return;
  if (auto queue = FindQueueLocked(window->thread)) {
    KillWindowTimersLocked(*queue, hwnd);
    // Without this, a message already queued would later be retrieved for a dead handle.
    std::erase_if(queue->posted, [hwnd](const MSG& m) { return m.hwnd == hwnd; });
  }
  --window->cls->windows;
  Tables().windows.erase(reinterpret_cast<uintptr_t>(hwnd));
}

// WM_DESTROY goes to a window before its children, WM_NCDESTROY after them.
void DestroyTree(HWND hwnd) {
  CallWindowProcedure(hwnd, WM_DESTROY, 0, 0);
  // Collected after WM_DESTROY, so children the procedure destroyed itself are no longer found.
  // Handles are gathered first because the recursion erases entries from the table being walked.
  std::vector<HWND> children;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    for (auto& entry : Tables().windows) {
      WindowRecord& w = *entry.second;
      if (w.parent == hwnd && !w.destroying) {
        // Marking the child under the same lock makes a DestroyWindow call on it from its own
        // thread return at once instead of starting a second teardown.
        w.destroying = true;
        w.visible = false;
        children.push_back(w.hwnd);
      }
    }
  }
  for (HWND child : children) DestroyTree(child);
  CallWindowProcedure(hwnd, WM_NCDESTROY, 0, 0);
  std::lock_guard<std::mutex> guard(KernelLock());
  RemoveWindowLocked(hwnd);
}

// A child shows only if it and its ancestors are visible, up to the first window that is not a
// child. A window without WS_CHILD is judged by its own flag even when it has a parent.
bool VisibleChainLocked(const WindowRecord& window) {
  const WindowRecord* w = &window;
  // The depth limit ends the walk should the parent links form a loop.
  for (int depth = 0; w && depth < 256; ++depth) {
    if (!w->visible) return false;
    if (!(w->style & WS_CHILD) || !w->parent || w->parent == HWND_MESSAGE) return true;
    // The raw pointer outlives the temporary because the table keeps its own reference and the
    // lock is held.
    w = FindWindowLocked(w->parent).get();
  }
  // Null here means an ancestor is no longer in the table, which counts as hidden.
  return w != nullptr;
}

// Both public registration calls end here. Returns the new atom, or 0 with the last error set. The
// atom test has to precede the look at the first character, as it also filters out null.
ATOM RegisterClassInternal(const WNDCLASSEXW& info) {
  // A class is registered by name; an atom is what registration hands out.
  if (IsAtom(info.lpszClassName) || info.lpszClassName[0] == 0 || !info.lpfnWndProc || info.cbWndExtra < 0 ||
      info.cbClsExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(KernelLock());
  WindowTables& t = Tables();
  std::u16string key = FoldName(info.lpszClassName);
  if (t.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto cls = std::make_shared<WindowClass>();
  cls->name = info.lpszClassName;
  cls->atom = t.nextAtom++;
  // ATOM has 16 bits, so 0xFFFF is followed by 0, which callers read as failure; numbering
  // restarts at the base instead.
  if (t.nextAtom == 0) t.nextAtom = 0xC000;
  cls->info = info;
  cls->info.cbSize = sizeof(WNDCLASSEXW);
  // Redirected to the record's own copy, because the caller's string may be gone after the call.
  cls->info.lpszClassName = cls->name.c_str();
  cls->info.lpszMenuName = nullptr;  // not kept: the caller's text need not outlive the call
  t.classes.emplace(std::move(key), cls);
  return cls->atom;
}

}  // namespace

// Returns 0 for an unknown window.
DWORD WindowThreadLocked(HWND hwnd) {
  auto window = FindWindowLocked(hwnd);
  return window ? window->thread : 0;
}

// Asks with remove false, so the request stays pending and the message built in probe is dropped.
bool HasPendingPaintLocked(DWORD threadId) {
  MSG probe;
  return TakePaintLocked(threadId, nullptr, false, &probe);
}

// Finds one window of the thread that is due for painting and fills msg for it. With remove false,
// repeated calls keep reporting the window. Hidden windows are skipped but keep their flag, so
// they are painted once they show.
bool TakePaintLocked(DWORD threadId, HWND filterHwnd, bool remove, MSG* msg) {
  // Painting belongs to windows; a thread-messages-only filter ((HWND)-1) never matches.
  for (auto& entry : Tables().windows) {
    WindowRecord& w = *entry.second;
    if (w.thread != threadId || !w.paintPending || w.destroying || !VisibleChainLocked(w)) continue;
    if (filterHwnd != nullptr && filterHwnd != w.hwnd) continue;
    *msg = MSG{w.hwnd, WM_PAINT, 0, 0, static_cast<DWORD>(NowTicks()), POINT{0, 0}};
    // Taking it validates the window: a procedure need not call BeginPaint to stop the flow.
    if (remove) w.paintPending = false;
    return true;
  }
  return false;
}

void DropThreadWindowsLocked(DWORD threadId) {
  // Handles are copied first because removal erases from the map being walked. These windows get
  // no WM_DESTROY or WM_NCDESTROY, as procedures must not run under the lock.
  std::vector<HWND> doomed;
  for (auto& entry : Tables().windows) {
    if (entry.second->thread == threadId) doomed.push_back(entry.second->hwnd);
  }
  for (HWND hwnd : doomed) RemoveWindowLocked(hwnd);
}

// Must be called without KernelLock, and runs the procedure on the calling thread. The procedure
// is looked up for each message, so one installed during WM_NCCREATE already receives WM_CREATE. A
// window that has vanished yields 0.
LRESULT CallWindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    auto window = FindWindowLocked(hwnd);
    if (!window) return 0;
    proc = window->proc;
  }
  return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

}  // namespace nimbrel::win

using namespace nimbrel::win;

ATOM RegisterClassW(const WNDCLASSW* wndClass) {
  if (!wndClass) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Members that WNDCLASSW lacks stay zero.
  WNDCLASSEXW info{};
  info.cbSize = sizeof(info);
  info.style = wndClass->style;
  info.lpfnWndProc = wndClass->lpfnWndProc;
  info.cbClsExtra = wndClass->cbClsExtra;
  info.cbWndExtra = wndClass->cbWndExtra;
  info.hInstance = wndClass->hInstance;
  info.hIcon = wndClass->hIcon;
  info.hCursor = wndClass->hCursor;
  info.hbrBackground = wndClass->hbrBackground;
  info.lpszMenuName = wndClass->lpszMenuName;
  info.lpszClassName = wndClass->lpszClassName;
  return RegisterClassInternal(info);
}

ATOM RegisterClassExW(const WNDCLASSEXW* wndClass) {
  // The size member shows that the caller filled in the structure this code was built with.
  if (!wndClass || wndClass->cbSize != sizeof(WNDCLASSEXW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return RegisterClassInternal(*wndClass);
}

// Classes are shared by the whole process, so the instance plays no part in the lookup.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
  if (!className) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(KernelLock());
  auto cls = FindClassLocked(className);
  if (!cls) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (cls->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  // The key comes from the record, as className may have been an atom.
  Tables().classes.erase(FoldName(cls->name.c_str()));
  return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE, LPCWSTR className, WNDCLASSEXW* wndClass) {
  if (!className || !wndClass) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(KernelLock());
  auto cls = FindClassLocked(className);
  if (!cls) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *wndClass = cls->info;  // the name points into the class record, valid while it stays registered
  // An atom is nonzero, so it doubles as the success value.
  return cls->atom;
}

// Enters the window in the table first, so its procedure can already use the handle, and then
// sends WM_NCCREATE, WM_CREATE, WM_SIZE and WM_MOVE with the lock released. The window is still
// hidden during these messages. Null is returned if the procedure refuses creation or destroys the
// window on the way.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  if (!className) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  const DWORD self = GetCurrentThreadId();
  HWND hwnd;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    auto cls = FindClassLocked(className);
    if (!cls) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if (parent && parent != HWND_MESSAGE && !FindWindowLocked(parent)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    auto window = std::make_shared<WindowRecord>();
    hwnd = NewHwndLocked();
    window->hwnd = hwnd;
    window->thread = self;
    window->cls = cls;
    window->proc = cls->info.lpfnWndProc;
    window->style = style;
    window->exStyle = exStyle;
    window->parent = parent;
    window->instance = instance;
    window->menu = menu;
    window->x = x == CW_USEDEFAULT ? 0 : x;
    window->y = y == CW_USEDEFAULT ? 0 : y;
    window->cx = width == CW_USEDEFAULT ? kDefaultWidth : std::max(width, 0);
    window->cy = height == CW_USEDEFAULT ? kDefaultHeight : std::max(height, 0);
    window->extra.assign(static_cast<size_t>(cls->info.cbWndExtra), 0);
    ++cls->windows;
    Tables().windows.emplace(reinterpret_cast<uintptr_t>(hwnd), window);
    // The resolved values go back into the parameters, so the messages below carry real numbers: a
    // width of CW_USEDEFAULT arrives as 640.
    x = window->x;
    y = window->y;
    width = window->cx;
    height = window->cy;
  }

  // The structure lists height before width and y before x, so the order here is deliberate. It
  // lives on this stack frame and is valid only during the two creation messages.
  CREATESTRUCTW create{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                       className, exStyle};
  // A refusal at this stage skips WM_DESTROY, since WM_CREATE was not sent either; WM_NCDESTROY
  // still lets the procedure free what it attached.
  if (!CallWindowProcedure(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create))) {
    CallWindowProcedure(hwnd, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> guard(KernelLock());
    RemoveWindowLocked(hwnd);
    return nullptr;
  }
  // From here on the window counts as created, so a refusal takes the full teardown with both
  // destruction messages.
  if (CallWindowProcedure(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  if (!IsWindow(hwnd)) return nullptr;  // the procedure destroyed it during creation
  // As on Windows, a new window learns its size and position before CreateWindowEx returns.
  CallWindowProcedure(hwnd, WM_SIZE, SIZE_RESTORED, MAKELONG(width, height));
  CallWindowProcedure(hwnd, WM_MOVE, 0, MAKELONG(x, y));
  if (style & WS_VISIBLE) {
    // No wake-up is needed, because the owner is the thread running this code.
    std::lock_guard<std::mutex> guard(KernelLock());
    if (auto window = FindWindowLocked(hwnd)) {
      window->visible = true;
      window->paintPending = true;
    }
  }
  // The WM_SIZE or WM_MOVE handler may have destroyed the window too.
  return IsWindow(hwnd) ? hwnd : nullptr;
}

// Only the owning thread may destroy a window. The state is marked under the lock, which is then
// released before DestroyTree takes it again, since std::mutex cannot be locked twice by one
// thread.
BOOL DestroyWindow(HWND hwnd) {
  const DWORD self = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    auto window = WindowOrError(hwnd);
    if (!window) return FALSE;
    if (window->thread != self) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (window->destroying) return TRUE;  // called again from its own WM_DESTROY
    window->destroying = true;
    window->visible = false;
    window->paintPending = false;
  }
  DestroyTree(hwnd);
  return TRUE;
}

// WM_NCCREATE must answer TRUE, or CreateWindowExW would give up on the window. The 0 for other
// messages includes WM_CREATE, where it means success.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_PAINT:
      // Clears the request even when this message was sent directly and not taken from the queue.
      ValidateRect(hwnd, nullptr);
      return 0;
    default:
      return 0;
  }
}

// Calls the given procedure without consulting the window record. A replacement procedure can thus
// forward to the one it displaced, where going through the record would call itself again.
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

// The answer holds only for the moment of the call if another thread owns the window.
BOOL IsWindow(HWND hwnd) {
  std::lock_guard<std::mutex> guard(KernelLock());
  return FindWindowLocked(hwnd) ? TRUE : FALSE;
}

// Returns the previous visibility, not success, so FALSE may also mean that the window was hidden
// before.
BOOL ShowWindow(HWND hwnd, int command) {
  std::lock_guard<std::mutex> guard(KernelLock());
  auto window = WindowOrError(hwnd);
  if (!window) return FALSE;
  bool wasVisible = window->visible;
  bool visible = command != SW_HIDE;
  if (window->destroying) visible = false;
  window->visible = visible;
  if (visible) window->style |= WS_VISIBLE;
  else window->style &= ~static_cast<DWORD>(WS_VISIBLE);
  // Only the change from hidden to shown asks for a paint; showing a visible window again does
  // not.
  if (visible && !wasVisible) {
    window->paintPending = true;
    WakeOwnerLocked(*window);
  }
  return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard<std::mutex> guard(KernelLock());
  auto window = FindWindowLocked(hwnd);
  return window && VisibleChainLocked(*window) ? TRUE : FALSE;
}

// Windows have no frame here, so the client area has the full window size. A 640 by 480 window at
// (10, 20) gives 0, 0, 640, 480, while GetWindowRect gives 10, 20, 650, 500.
BOOL GetClientRect(HWND hwnd, LPRECT rect) {
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(KernelLock());
  auto window = WindowOrError(hwnd);
  if (!window) return FALSE;
  *rect = RECT{0, 0, window->cx, window->cy};
  return TRUE;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(KernelLock());
  auto window = WindowOrError(hwnd);
  if (!window) return FALSE;
  *rect = RECT{window->x, window->y, window->x + window->cx, window->y + window->cy};
  return TRUE;
}

namespace {

// Moves and sizes a window; the owner learns of a change through WM_MOVE and
// WM_SIZE, called directly on its own thread and posted from any other one
// (Windows would send; posting keeps a caller from blocking on a busy owner).
BOOL Reposition(HWND hwnd, bool move, int x, int y, bool size, int cx, int cy, int show, bool repaint) {
  const DWORD self = GetCurrentThreadId();
  bool moved = false, sized = false;
  DWORD owner;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    auto window = WindowOrError(hwnd);
    if (!window) return FALSE;
    owner = window->thread;
    // Clamped before the comparison, so a negative width for a window already 0 wide is no change.
    cx = std::max(cx, 0);
    cy = std::max(cy, 0);
    if (move && (window->x != x || window->y != y)) {
      window->x = x;
      window->y = y;
      moved = true;
    }
    if (size && (window->cx != cx || window->cy != cy)) {
      window->cx = cx;
      window->cy = cy;
      sized = true;
    }
    // Read back so that the messages carry the current state even for a part that was not to be
    // changed.
    x = window->x;
    y = window->y;
    cx = window->cx;
    cy = window->cy;
    // A move alone needs no repaint. A window about to be shown is painted even if repaint is
    // false.
    if ((sized && repaint) || (show > 0 && !window->visible)) window->paintPending = true;
    if (show > 0) window->visible = true;
    if (show < 0) window->visible = false;
    if (window->paintPending) WakeOwnerLocked(*window);
  }
  // Runs after the lock is released, because the direct branch enters the window procedure.
  auto deliver = [&](UINT message, WPARAM wParam, LPARAM lParam) {
    if (owner == self) {
      CallWindowProcedure(hwnd, message, wParam, lParam);
    } else {
      PostMessageW(hwnd, message, wParam, lParam);
    }
  };
  if (sized) deliver(WM_SIZE, SIZE_RESTORED, MAKELONG(cx, cy));
  if (moved) deliver(WM_MOVE, 0, MAKELONG(x, y));
  return TRUE;
}

}  // namespace

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  return Reposition(hwnd, true, x, y, true, width, height, 0, repaint != FALSE);
}

BOOL SetWindowPos(HWND hwnd, HWND, int x, int y, int cx, int cy, UINT flags) {
  // Positive shows, negative hides and 0 leaves visibility alone; if both flags are given, showing
  // wins.
  int show = (flags & SWP_SHOWWINDOW) ? 1 : (flags & SWP_HIDEWINDOW) ? -1 : 0;
  return Reposition(hwnd, !(flags & SWP_NOMOVE), x, y, !(flags & SWP_NOSIZE), cx, cy, show,
                    !(flags & SWP_NOREDRAW));
}

HWND GetParent(HWND hwnd) {
  std::lock_guard<std::mutex> guard(KernelLock());
  auto window = WindowOrError(hwnd);
  // HWND_MESSAGE marks a message-only window and is no real parent, so it is not handed out.
  if (!window || window->parent == HWND_MESSAGE) return nullptr;
  return window->parent;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  std::lock_guard<std::mutex> guard(KernelLock());
  auto window = WindowOrError(hwnd);
  if (!window) return 0;
  // All windows in the table belong to this process, so its own id is the answer.
  if (processId) *processId = GetCurrentProcessId();
  return window->thread;
}

// Named values have negative indexes; from 0 up the index is a byte offset into the extra bytes.
// Since 0 can also be a stored value, a failure shows only in the last error.
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  std::lock_guard<std::mutex> guard(KernelLock());
  auto window = WindowOrError(hwnd);
  if (!window) return 0;
  switch (index) {
    case GWLP_USERDATA: return window->userData;
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(window->proc);
    // The step through LONG sign-extends the style as a 32-bit value: 0x80000000 comes back
    // negative.
    case GWL_STYLE: return static_cast<LONG_PTR>(static_cast<LONG>(window->style));
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(static_cast<LONG>(window->exStyle));
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(window->instance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(window->parent);
    case GWLP_ID: return reinterpret_cast<LONG_PTR>(window->menu);
    default:
      break;
  }
  // The whole value must fit: with 16 extra bytes and an 8-byte LONG_PTR, offset 8 is accepted and
  // 9 is not. memcpy is used because the offset need not be aligned.
  if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= window->extra.size()) {
    LONG_PTR value;
    std::memcpy(&value, window->extra.data() + index, sizeof(value));
    return value;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

// Returns the value replaced, read and written under one lock, so two threads cannot both receive
// the same predecessor.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  std::lock_guard<std::mutex> guard(KernelLock());
  auto window = WindowOrError(hwnd);
  if (!window) return 0;
  LONG_PTR previous = 0;
  switch (index) {
    case GWLP_USERDATA:
      previous = window->userData;
      window->userData = value;
      return previous;
    case GWLP_WNDPROC:
      // A null procedure is refused and the old one stays in place.
      if (!value) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      previous = reinterpret_cast<LONG_PTR>(window->proc);
      window->proc = reinterpret_cast<WNDPROC>(value);
      return previous;
    case GWL_STYLE:
      previous = static_cast<LONG>(window->style);
      // Stores the bits only: visible keeps its value, while a changed WS_CHILD takes effect at
      // the next visibility check.
      window->style = static_cast<DWORD>(value);
      return previous;
    case GWL_EXSTYLE:
      previous = static_cast<LONG>(window->exStyle);
      window->exStyle = static_cast<DWORD>(value);
      return previous;
    case GWLP_ID:
      previous = reinterpret_cast<LONG_PTR>(window->menu);
      window->menu = reinterpret_cast<HMENU>(value);
      return previous;
    default:
      break;
  }
  if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= window->extra.size()) {
    std::memcpy(&previous, window->extra.data() + index, sizeof(previous));
    std::memcpy(window->extra.data() + index, &value, sizeof(value));
    return previous;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

// The rectangle is not recorded, so the whole window is marked. Several calls before the next
// paint merge into one WM_PAINT.
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) {
  // Windows repaints every window for a null one; no window here has pixels to lose.
  if (hwnd == nullptr) return TRUE;
  std::lock_guard<std::mutex> guard(KernelLock());
  auto window = WindowOrError(hwnd);
  if (!window) return FALSE;
  if (!window->destroying) {
    window->paintPending = true;
    WakeOwnerLocked(*window);
  }
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT*) {
  if (hwnd == nullptr) return TRUE;
  std::lock_guard<std::mutex> guard(KernelLock());
  auto window = WindowOrError(hwnd);
  if (!window) return FALSE;
  window->paintPending = false;
  return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
  bool paint;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    auto window = WindowOrError(hwnd);
    if (!window) return FALSE;
    paint = window->paintPending && !window->destroying && VisibleChainLocked(*window);
    // Cleared before the message goes out, so the queue does not deliver a second WM_PAINT, and an
    // InvalidateRect made by the procedure while painting is kept.
    if (paint) window->paintPending = false;
  }
  if (paint) SendMessageW(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

namespace {

// The executable's ELF header: modules are named by their load address here,
// as a Windows module handle is its image base.
int FirstObject(struct dl_phdr_info* info, size_t, void* out) {
  uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) lowest = std::min<uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
  }
  *static_cast<uintptr_t*>(out) = lowest == UINTPTR_MAX ? 0 : info->dlpi_addr + lowest;
  return 1;  // the first object reported is the program itself
}

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName == nullptr) {
    // Worked out once, on first use. If no segment was found, the address of a function in the
    // program stands in, so the handle is not null.
    static const uintptr_t program = [] {
      uintptr_t base = 0;
      dl_iterate_phdr(FirstObject, &base);
      return base != 0 ? base : reinterpret_cast<uintptr_t>(&FirstObject);
    }();
    return reinterpret_cast<HMODULE>(program);
  }
  // Lookup by name is not supported and fails for any name.
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

namespace {

// The caller gives each kind of object its own base. Ids stay below 0x10000, so the ranges cannot
// overlap: id 0x7F00 is 0x10007F00 as an icon and 0x20007F00 as a cursor. Nothing is allocated,
// and the same id gives the same handle each time.
template <class H>
H StockHandle(LPCWSTR name, uintptr_t base) {
  // Only resource ids name stock objects; the handle is the id in a range of its own.
  if (!IsAtom(name)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<H>(base + reinterpret_cast<uintptr_t>(name));
}

}  // namespace

HICON LoadIconW(HINSTANCE, LPCWSTR name) { return StockHandle<HICON>(name, 0x10000000u); }
HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) { return StockHandle<HCURSOR>(name, 0x20000000u); }
