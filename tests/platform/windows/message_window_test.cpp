// Window classes, windows as records, and messages to windows.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/windows/Windows.h"

namespace {

// The defaulted equality lets a test compare the whole log, handles included, with an expected
// sequence; that is how the order between two windows is checked.
struct Logged {
  HWND hwnd;
  UINT message;
  bool operator==(const Logged&) const = default;
};
std::vector<Logged> g_log;  // written by window procedures, read after they ran
// The answer LoggingProc gives to WM_CREATE: 0 lets the creation go on, -1 makes it fail. SetUp
// puts it back to 0.
LRESULT g_createResult = 0;
// The answer to WM_NCCREATE; FALSE stops the creation before WM_CREATE is sent.
BOOL g_ncCreateResult = TRUE;
// The lpCreateParams of the latest creation that reached LoggingProc; each WM_NCCREATE overwrites
// it.
LPVOID g_createParam = nullptr;

// Logs before it answers, so the handle of a window whose creation then fails can still be read
// from g_log. The two creation messages get the preset answers and do not reach DefWindowProcW;
// everything else does.
LRESULT CALLBACK LoggingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  g_log.push_back({hwnd, message});
  switch (message) {
    case WM_NCCREATE:
      g_createParam = reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams;
      return g_ncCreateResult;
    case WM_CREATE:
      return g_createResult;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// Registers a class of its own name per test and unregisters it at the end.
class WindowTest : public ::testing::Test {
 protected:
  // Resets the preset answers as well as the log, since a test that made creation fail would
  // otherwise spoil the next one. The class name carries the test's name, for example
  // NimbrelTest_FailedCreationReturnsNull.
  void SetUp() override {
    g_log.clear();
    g_createResult = 0;
    g_ncCreateResult = TRUE;
    className_ = u"NimbrelTest_" + Utf16(::testing::UnitTest::GetInstance()->current_test_info()->name());
    WNDCLASSW wc{};
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = LoggingProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = LoadIconW(nullptr, IDI_WINLOGO);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = className_.c_str();
    ASSERT_NE(RegisterClassW(&wc), 0);
  }
  // The class can only go once its windows are gone, so tests destroy what they create. The result
  // is not checked.
  void TearDown() override { UnregisterClassW(className_.c_str(), GetModuleHandleW(nullptr)); }

  // The default style lacks WS_VISIBLE, so windows start hidden; the visibility and painting tests
  // depend on that.
  HWND Create(int width = 10, int height = 10, DWORD style = WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
              HWND parent = nullptr) {
    return CreateWindowExW(0, className_.c_str(), className_.c_str(), style, 0, 0, width, height, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  }
  // Picks one window's messages out of the shared log and keeps their order.
  std::vector<UINT> Messages(HWND hwnd) const {
    std::vector<UINT> out;
    for (const auto& l : g_log) {
      if (l.hwnd == hwnd) out.push_back(l.message);
    }
    return out;
  }
  // Widens each char to one UTF-16 unit, which is right for ASCII text such as the test names.
  static std::u16string Utf16(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

  std::u16string className_;
};

TEST_F(WindowTest, DuplicateClassNameIsRefusedWithoutCase) {
  std::u16string upper;
  // Upper-cases ASCII letters only: 'a' (97) becomes 'A' (65), while digits and the underscore
  // stay.
  for (char16_t c : className_) upper.push_back(c >= u'a' && c <= u'z' ? c - 32 : c);
  WNDCLASSW wc{};
  wc.lpfnWndProc = LoggingProc;
  wc.lpszClassName = upper.c_str();
  SetLastError(0);
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  WNDCLASSEXW wcx{};
  wcx.cbSize = sizeof(wcx);
  wcx.lpfnWndProc = LoggingProc;
  wcx.lpszClassName = className_.c_str();
  // The Ex form is refused too, so both ways of registering share one set of names.
  EXPECT_EQ(RegisterClassExW(&wcx), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

  // A class with windows stays; without them it goes and its name is free again.
  HWND hwnd = Create();
  ASSERT_NE(hwnd, nullptr);
  // The null instance still finds the class, although SetUp registered it with the program's
  // module.
  EXPECT_FALSE(UnregisterClassW(upper.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  DestroyWindow(hwnd);
  EXPECT_TRUE(UnregisterClassW(upper.c_str(), nullptr));
  EXPECT_FALSE(UnregisterClassW(upper.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
  // Registers the upper-case spelling this time; TearDown still names it by className_, which
  // works because case is ignored.
  EXPECT_NE(RegisterClassW(&wc), 0);
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClassAnywhere", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST_F(WindowTest, CreationAndDestructionMessagesInOrder) {
  int param = 0;
  HWND hwnd = CreateWindowExW(0, className_.c_str(), nullptr, WS_POPUP, 5, 6, 10, 10, nullptr, nullptr,
                              GetModuleHandleW(nullptr), &param);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(g_createParam, &param);
  // The handle must survive being kept in 32 bits.
  EXPECT_LE(reinterpret_cast<uintptr_t>(hwnd), 0xFFFFFFFFu);
  EXPECT_TRUE(IsWindow(hwnd));
  // Size and position are announced after WM_CREATE, even though this window is hidden.
  EXPECT_EQ(Messages(hwnd), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE}));
  g_log.clear();
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(Messages(hwnd), (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(DestroyWindow(hwnd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, ChildrenAreDestroyedWithTheirParent) {
  HWND parent = Create();
  HWND child = Create(5, 5, WS_CHILD | WS_VISIBLE, parent);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetParent(child), parent);
  g_log.clear();
  DestroyWindow(parent);
  // The parent hears WM_DESTROY first, the child then goes completely, and the parent's
  // WM_NCDESTROY comes last. The full log is compared because filtering by window would lose this
  // interleaving.
  EXPECT_EQ(g_log, (std::vector<Logged>{{parent, WM_DESTROY}, {child, WM_DESTROY}, {child, WM_NCDESTROY},
                                        {parent, WM_NCDESTROY}}));
  EXPECT_FALSE(IsWindow(child));
}

TEST_F(WindowTest, FailedCreationReturnsNull) {
  struct Case {
    BOOL ncCreate;
    LRESULT create;
    std::vector<UINT> messages;
  };
  // A WM_CREATE answer of -1 is followed by both destruction messages. A refused WM_NCCREATE skips
  // WM_CREATE and WM_DESTROY and leaves only WM_NCDESTROY.
  const Case cases[] = {
      {TRUE, -1, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}},
      {FALSE, 0, {WM_NCCREATE, WM_NCDESTROY}},
  };
  for (const auto& c : cases) {
    g_log.clear();
    g_ncCreateResult = c.ncCreate;
    g_createResult = c.create;
    EXPECT_EQ(Create(), nullptr);
    ASSERT_FALSE(g_log.empty());
    // Create returned null, so the first log entry is the only source of the handle that was
    // tried.
    HWND attempted = g_log.front().hwnd;
    EXPECT_EQ(Messages(attempted), c.messages);
    EXPECT_FALSE(IsWindow(attempted));
  }
}

TEST_F(WindowTest, GeometryVisibilityAndLongs) {
  HWND hwnd = Create(10, 10);
  ASSERT_NE(hwnd, nullptr);
  RECT rc{};
  // The style asks for no border or caption, so the client area equals the full 10 by 10 window.
  ASSERT_TRUE(GetClientRect(hwnd, &rc));
  EXPECT_EQ(rc.left, 0);
  EXPECT_EQ(rc.top, 0);
  EXPECT_EQ(rc.right, 10);
  EXPECT_EQ(rc.bottom, 10);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  // ShowWindow returns whether the window was visible before the call, not whether it succeeded.
  EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));  // was hidden
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_TRUE(ShowWindow(hwnd, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(hwnd));

  g_log.clear();
  EXPECT_TRUE(MoveWindow(hwnd, 3, 4, 640, 480, FALSE));
  GetClientRect(hwnd, &rc);
  EXPECT_EQ(rc.right, 640);
  EXPECT_EQ(rc.bottom, 480);
  // Both size and position changed, and the size is reported first.
  EXPECT_EQ(Messages(hwnd), (std::vector<UINT>{WM_SIZE, WM_MOVE}));
  // SWP_NOMOVE makes the two 100s irrelevant; only 320 by 200 takes effect.
  EXPECT_TRUE(SetWindowPos(hwnd, nullptr, 100, 100, 320, 200, SWP_NOMOVE | SWP_NOZORDER));
  GetClientRect(hwnd, &rc);
  EXPECT_EQ(rc.right, 320);
  EXPECT_EQ(rc.bottom, 200);
  GetWindowRect(hwnd, &rc);
  EXPECT_EQ(rc.left, 3);  // SWP_NOMOVE kept the position

  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
  // The setter returns the previous value, which is 0 for a new window.
  EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 1234), 0);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 1234);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&LoggingProc));
  // The class reserves no extra window bytes, so offset 400 is out of range.
  EXPECT_EQ(GetWindowLongPtrW(hwnd, 400), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));

  DWORD process = 0;
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, &process), GetCurrentThreadId());
  EXPECT_EQ(process, GetCurrentProcessId());
  DestroyWindow(hwnd);
  EXPECT_FALSE(GetClientRect(hwnd, &rc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), 0u);
}

TEST_F(WindowTest, MessageOnlyWindowHasNoParent) {
  // HWND_MESSAGE is a marker and not a real window, so GetParent must not hand it back.
  HWND hwnd = Create(1, 1, 0, HWND_MESSAGE);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(GetParent(hwnd), nullptr);
  DestroyWindow(hwnd);
  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
  EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandleW(nullptr));
  // The program's module, as the module functions name it by an address inside it.
  EXPECT_EQ(GetModuleHandleW(nullptr), nimbrel::win::ModuleHandleFromAddress(reinterpret_cast<const void*>(&LoggingProc)));
}

TEST_F(WindowTest, PaintComesForVisibleInvalidWindowsOnly) {
  HWND hwnd = Create();
  MSG msg;
  // Empties this thread's queue first, so the peeks below can only find what this test causes.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  EXPECT_TRUE(InvalidateRect(hwnd, nullptr, FALSE));
  EXPECT_FALSE(PeekMessageW(&msg, hwnd, 0, 0, PM_NOREMOVE));  // hidden: no painting
  ShowWindow(hwnd, SW_SHOW);
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_PAINT));
  EXPECT_EQ(msg.hwnd, hwnd);
  EXPECT_FALSE(PeekMessageW(&msg, hwnd, 0, 0, PM_NOREMOVE));  // taken once
  g_log.clear();
  InvalidateRect(hwnd, nullptr, FALSE);
  EXPECT_TRUE(UpdateWindow(hwnd));  // paints at once, without the queue
  // The paint went straight to LoggingProc, and the peek after it shows that none is left pending.
  EXPECT_EQ(Messages(hwnd), (std::vector<UINT>{WM_PAINT}));
  EXPECT_FALSE(PeekMessageW(&msg, hwnd, 0, 0, PM_NOREMOVE));
  DestroyWindow(hwnd);
}

TEST_F(WindowTest, WindowTimerUsesGivenIdAndGoesToTheWindowProc) {
  // With the manual clock the 100 ms pass without waiting. The clock mode outlives the window, so
  // the end of the test switches it back.
  nimbrel::win::UseManualClock(true);
  HWND hwnd = Create();
  EXPECT_EQ(SetTimer(hwnd, 5, 100, nullptr), 5u);
  nimbrel::win::AdvanceManualClock(100);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, hwnd);
  EXPECT_EQ(msg.wParam, 5u);
  g_log.clear();
  // No timer callback was given, so dispatching delivers WM_TIMER to the window procedure.
  DispatchMessageW(&msg);
  EXPECT_EQ(Messages(hwnd), (std::vector<UINT>{WM_TIMER}));
  EXPECT_TRUE(KillTimer(hwnd, 5));
  SetTimer(hwnd, 6, 100, nullptr);
  DestroyWindow(hwnd);  // takes its timers along
  nimbrel::win::AdvanceManualClock(100);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
  nimbrel::win::UseManualClock(false);
}

// A window owned by a worker thread that pumps GetMessage until WM_QUIT.
DWORD g_procThread = 0;
// Written on the worker thread; the test reads it only after SendMessageW has returned, and reads
// g_procThread only after the join.
DWORD g_sendThread = 0;
// Records which thread ran the posted and the sent message. WM_DESTROY ends the worker's loop with
// exit code 17.
LRESULT CALLBACK WorkerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_APP:
      g_procThread = GetCurrentThreadId();
      return 0;
    case WM_APP + 1:
      g_sendThread = GetCurrentThreadId();
      return static_cast<LRESULT>(wParam * 2);
    case WM_DESTROY:
      PostQuitMessage(17);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

TEST(WindowThread, PostedAndSentMessagesRunOnTheOwningThread) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = WorkerProc;
  wc.lpszClassName = u"NimbrelTestWorkerWindow";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HWND hwnd = nullptr;
  DWORD workerId = 0;
  WPARAM quitCode = 0;
  // The lambda refers to the test's locals, so they must outlive the thread. The window is created
  // inside it because the creating thread becomes the owner.
  std::thread worker([&] {
    workerId = GetCurrentThreadId();
    hwnd = CreateWindowExW(0, u"NimbrelTestWorkerWindow", nullptr, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                           nullptr, nullptr);
    // Signalled only after workerId and hwnd are written; the test reads them after its wait.
    SetEvent(ready);
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on error, and the comparison ends the loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    quitCode = msg.wParam;
  });
  WaitForSingleObject(ready, INFINITE);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), workerId);
  EXPECT_FALSE(DestroyWindow(hwnd));  // only the owner may
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  EXPECT_TRUE(PostMessageW(hwnd, WM_APP, 0, 0));
  // Waits for the worker's answer, which is 21 * 2 = 42.
  EXPECT_EQ(SendMessageW(hwnd, WM_APP + 1, 21, 0), 42);
  EXPECT_EQ(g_sendThread, workerId);
  EXPECT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));  // DefWindowProc destroys, WM_DESTROY quits
  worker.join();
  EXPECT_EQ(g_procThread, workerId);
  EXPECT_EQ(quitCode, 17u);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(PostMessageW(hwnd, WM_APP, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  CloseHandle(ready);
  UnregisterClassW(u"NimbrelTestWorkerWindow", nullptr);
}

TEST_F(WindowTest, ActiveWindowIsPerThreadAndForgetsDestroyedWindows) {
  HWND first = Create();
  HWND second = Create();
  ASSERT_EQ(GetActiveWindow(), nullptr);
  EXPECT_EQ(SetActiveWindow(first), nullptr);
  EXPECT_EQ(SetActiveWindow(second), first);
  EXPECT_EQ(GetActiveWindow(), second);
  // A new thread has no active window, whatever this thread has set.
  std::thread([] { EXPECT_EQ(GetActiveWindow(), nullptr); }).join();

  SetLastError(0);
  EXPECT_EQ(SetActiveWindow(reinterpret_cast<HWND>(0x7777)), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(GetActiveWindow(), second) << "a refused handle changes nothing";

  DestroyWindow(second);
  // The active window becomes null and does not fall back to first.
  EXPECT_EQ(GetActiveWindow(), nullptr);
  DestroyWindow(first);
}

}  // namespace
