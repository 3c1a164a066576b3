/*
 * Checks how a handler runs a cook and which status it reports afterwards. SelectCurrentLODRoot
 * starts the cook, which calls the build function each test puts into its FakeTree; WaitForCook
 * then ends the wait and gives the status. Variables that the build function sets without atomics
 * are read only after that wait. The tests also cover calls that are refused or that start no
 * cook.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/arborell/MLTHandler.h"
#include "tests/platform/arborell/FakeTree.h"

namespace {

// Lives on the stack, so Release only counts and does not delete. The count starts at 1 for the
// test itself, and a return to 1 shows that the handler gave back what it took.
struct Layer : IUnknown {
  std::atomic<ULONG> refs{1};
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

// Gives the tree a leaf, so that finishing succeeds.
void AddLeaf(MLT::MLT_Handler& h) {
  // Called from inside the build function, as it uses the cooker context without a null check.
  MLT::SphereNode n;
  n.NodeId() = 1;
  n.radius = 1.0f;
  h.AttachLODNode(&n);
  h.GetCookerContext()->leafCount = 1;
}

TEST(MLTCook, RunsOnItsOwnThreadWithTheCookingFlag) {
  nimbrel::test::FakeTree tree;
  MLT::MLT_Handler h(&tree);
  Layer layer;
  std::thread::id cookThread;
  std::atomic<uint8_t> flagDuring{0};
  IUnknown* seen = nullptr;
  tree.build = [&](IUnknown* l) {
    cookThread = std::this_thread::get_id();
    flagDuring = h.CookingFlag().load();
    seen = l;
    AddLeaf(h);
    // Finishing has to happen on the cook thread, before the build function returns its result.
    return h.FinishBuildingMLT(false) ? S_OK : S_FALSE;
  };
  ASSERT_EQ(h.SelectCurrentLODRoot(nullptr, &layer, nullptr, true), S_OK);
  EXPECT_EQ(h.WaitForCook(), MLT::kCookCompleted);
  EXPECT_NE(cookThread, std::this_thread::get_id());
  EXPECT_EQ(flagDuring.load(), 1);
  EXPECT_EQ(seen, &layer);
  EXPECT_FALSE(h.IsCookingNow());
  EXPECT_EQ(layer.refs.load(), 1u);
}

TEST(MLTCook, StatusTable) {
  // A result alone does not decide the status: S_FALSE means failed without a leaf but cancelled
  // when the cancel byte is set, and S_OK still becomes out of memory when that flag was raised
  // during the cook.
  struct Case {
    const char* name;
    HRESULT result;
    bool leaf, cancel, outOfMemory;
    int status;
  } cases[] = {
      {"completed", S_OK, true, false, false, MLT::kCookCompleted},
      {"no leaf", S_FALSE, false, false, false, MLT::kCookFailed},
      {"cancel byte", S_FALSE, true, true, false, MLT::kCookCancelled},
      {"aborted", E_ABORT, true, false, false, MLT::kCookCancelled},
      {"out of memory in this cook", S_OK, true, false, true, MLT::kCookOutOfMemory},
      {"failed entry", E_FAIL, true, false, false, MLT::kCookFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::test::FakeTree tree;
    MLT::MLT_Handler h(&tree);
    Layer layer;
    tree.build = [&](IUnknown*) {
      if (c.leaf) AddLeaf(h);
      if (c.cancel) h.GetCancelHolder()->SetCancelled();
      if (c.outOfMemory) MLT::SetOutOfMemory();
      // The cases with E_ABORT and E_FAIL return without finishing, so their status comes from the
      // result alone.
      if (c.result == S_OK || c.result == S_FALSE) {
        const bool ok = h.FinishBuildingMLT(h.GetCancelHolder()->IsCancelled());
        EXPECT_EQ(ok, c.result == S_OK);
      }
      return c.result;
    };
    ASSERT_EQ(h.SelectCurrentLODRoot(nullptr, &layer, nullptr, true), S_OK);
    EXPECT_EQ(h.WaitForCook(), c.status);
    EXPECT_EQ(h.GetLastCookResult(), c.result);
  }
  // The flag another cook left set does not mark the next cook.
  ASSERT_NE(MLT::OutOfMemoryFlag().load(), 0);
  // A new handler, so that only the process-wide flag is carried over from the cases above.
  nimbrel::test::FakeTree tree;
  MLT::MLT_Handler h(&tree);
  Layer layer;
  tree.build = [&](IUnknown*) {
    AddLeaf(h);
    return h.FinishBuildingMLT(false) ? S_OK : S_FALSE;
  };
  h.SelectCurrentLODRoot(nullptr, &layer, nullptr, true);
  EXPECT_EQ(h.WaitForCook(), MLT::kCookCompleted);
}

TEST(MLTCook, RefusalsAndTheFlagOff) {
  nimbrel::test::FakeTree tree;
  MLT::MLT_Handler h(&tree);
  Layer layer, tracker;
  EXPECT_EQ(h.SelectCurrentLODRoot(nullptr, nullptr, nullptr, true), E_INVALIDARG);
  // With the last argument false the tracker is kept but no cook starts, hence S_FALSE and a
  // status of none.
  EXPECT_EQ(h.SelectCurrentLODRoot(nullptr, &layer, &tracker, false), S_FALSE);
  EXPECT_EQ(h.GetCancelTracker(), &tracker);
  EXPECT_EQ(h.GetCookStatus(), MLT::kCookNone);
  // Holds the first cook open, so the second call is sure to meet a running one. It must be set
  // before WaitForCook, or the wait would not end.
  std::atomic<bool> release{false};
  tree.build = [&](IUnknown*) {
    while (!release.load()) std::this_thread::yield();
    return S_FALSE;
  };
  ASSERT_EQ(h.SelectCurrentLODRoot(nullptr, &layer, nullptr, true), S_OK);
  EXPECT_EQ(h.SelectCurrentLODRoot(nullptr, &layer, nullptr, true), E_UNEXPECTED) << "one cook at a time";
  release = true;
  EXPECT_EQ(h.WaitForCook(), MLT::kCookFailed);
  // A handler without a tree to call back has nothing that could build, so even a valid layer is
  // refused.
  MLT::MLT_Handler noCallbacks(nullptr);
  EXPECT_EQ(noCallbacks.SelectCurrentLODRoot(nullptr, &layer, nullptr, true), E_INVALIDARG);
}

}  // namespace
