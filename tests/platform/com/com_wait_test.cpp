/*
 * Checks CoWaitForMultipleHandles on two manual-reset events, which stay set once signalled, so
 * each step builds on the one before.
 */
#include <thread>

#include <gtest/gtest.h>

#include "platform/com/ComWait.h"
#include "platform/windows/Sync.h"

namespace {

TEST(ComWait, ReturnsTheSignalledHandleOrCallPending) {
  HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  DWORD index = 99;
  EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 2, events, &index), RPC_S_CALLPENDING);
  std::thread setter([&] { SetEvent(events[1]); });
  EXPECT_EQ(CoWaitForMultipleHandles(COWAIT_ALERTABLE, 60000, 2, events, &index), S_OK);
  EXPECT_EQ(index, WAIT_OBJECT_0 + 1);
  setter.join();
  // Event 1 is still set but event 0 is not, so a wait for both runs out at once.
  EXPECT_EQ(CoWaitForMultipleHandles(COWAIT_WAITALL, 0, 2, events, &index), RPC_S_CALLPENDING);
  SetEvent(events[0]);
  EXPECT_EQ(CoWaitForMultipleHandles(COWAIT_WAITALL, 60000, 2, events, &index), S_OK);
  EXPECT_EQ(index, WAIT_OBJECT_0);
  // A count of zero is refused, even though the array is valid.
  EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 0, events, &index), E_INVALIDARG);
  CloseHandle(events[0]);
  CloseHandle(events[1]);
}

}  // namespace
