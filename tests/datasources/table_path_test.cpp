/*
 * Nests owned scopes on a path stack and then lets two threads interleave their pushes and pops.
 * Two events fix the order: the worker pushes last, the main thread pops first, and each must
 * still find its own entry.
 */
#include <gtest/gtest.h>

#include <thread>

#include "datasources/TablePath.h"
#include "platform/windows/Sync.h"

namespace {

constexpr DWORD kLongWait = 20000;

TEST(TablePath, ScopeWithOwnerPushesAndPops) {
  TablePathStack::Clear();
  int owner = 0;
  {
    TablePathScope outer(&owner, String(u"a/Tables"));
    EXPECT_EQ(TablePathStack::Top(), String(u"a/Tables"));
    {
      TablePathScope inner(&owner, String(u"b/Tables"));
      EXPECT_EQ(TablePathStack::Top(), String(u"b/Tables"));
      // A null owner pushes nothing: the size stays at 2, and the end of this scope has no entry
      // to pop.
      TablePathScope none(nullptr, String(u"ignored"));
      EXPECT_EQ(TablePathStack::Size(), 2);
    }
    EXPECT_EQ(TablePathStack::Top(), String(u"a/Tables"));
  }
  EXPECT_EQ(TablePathStack::Size(), 0);
  EXPECT_EQ(TablePathStack::Top(), String());
  TablePathStack::Pop();  // on an empty stack: nothing
}

TEST(TablePath, ThreadsPopTheirOwnEntries) {
  TablePathStack::Clear();
  TablePathStack::Push(String(u"main"));
  // Manual-reset events stay signaled, so it does not matter whether SetEvent or the wait comes
  // first.
  HANDLE pushed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE popNow = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  String seenByWorker;
  std::thread worker([&] {
    TablePathStack::Push(String(u"worker"));
    SetEvent(pushed);
    WaitForSingleObject(popNow, kLongWait);
    seenByWorker = TablePathStack::Top();
    TablePathStack::Pop();
  });
  WaitForSingleObject(pushed, kLongWait);
  // The main thread reads and pops its own entry although the worker's is last.
  EXPECT_EQ(TablePathStack::Top(), String(u"main"));
  TablePathStack::Pop();
  SetEvent(popNow);
  // The join makes the worker's unlocked write to seenByWorker visible here.
  worker.join();
  EXPECT_EQ(seenByWorker, String(u"worker"));
  EXPECT_EQ(TablePathStack::Size(), 0);
  CloseHandle(pushed);
  CloseHandle(popNow);
}

}  // namespace
