/*
 * Tests the COM start-up calls and the task memory allocator. Initialization is counted per
 * thread, so these tests run in fresh threads that start at zero and leave the test runner's own
 * thread alone. The injected failure is visible from other threads and stays until it is set back.
 */
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/com/ComRuntime.h"

namespace {

TEST(ComRuntime, InitializeCountsPerThread) {
  std::thread([] {
    // The first call on a thread returns S_OK and nested ones S_FALSE. All three variants share
    // one count, so three calls to undo them are needed.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(OleInitialize(nullptr), S_FALSE);
    std::thread([] {  // another thread starts from nothing
      EXPECT_EQ(CoInitialize(nullptr), S_OK);
      CoUninitialize();
    }).join();
    OleUninitialize();
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_OK);  // all undone: first again
    CoUninitialize();
    CoUninitialize();  // one too many is harmless
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
}

TEST(ComRuntime, InitializeFailureCanBeInjected) {
  const HRESULT kFailure = E_OUTOFMEMORY;
  nimbrel::com::SetCoInitializeResultForTests(kFailure);
  std::thread([&] {
    EXPECT_EQ(CoInitialize(nullptr), kFailure);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), kFailure);
    EXPECT_EQ(OleInitialize(nullptr), kFailure);
  }).join();
  // Must be restored, or initialization in later tests would fail as well.
  nimbrel::com::SetCoInitializeResultForTests(S_OK);
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);  // the failures did not count
    CoUninitialize();
  }).join();
}

TEST(ComRuntime, TaskMemoryKeepsContentOnRealloc) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(4));
  ASSERT_NE(p, nullptr);
  // Four bytes include the terminator, so the text can be compared as a string after the block has
  // grown and perhaps moved.
  std::memcpy(p, "abc", 4);
  p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
  void* zero = CoTaskMemAlloc(0);
  EXPECT_NE(zero, nullptr);
  CoTaskMemFree(zero);
}

}  // namespace
