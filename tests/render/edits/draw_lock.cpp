// The host's draw lock between two threads: the lock belongs to the thread
// that took it. Threads meet through promises and the lock itself, never
// through sleeps.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "display/Skyvane.h"
#include "tests/render/FrameTestSupport.h"

using render_test::FrameFixture;

TEST_F(FrameFixture, DrawLockBelongsToTheThreadThatTookIt) {
  ISkyvane3* s = S();
  VARIANT_BOOL held = 0;
  EXPECT_EQ(s->get_DrawLock(nullptr), E_POINTER);
  // Not held: releasing does nothing.
  EXPECT_EQ(s->put_DrawLock(VARIANT_FALSE), S_OK);
  ASSERT_EQ(s->put_DrawLock(VARIANT_TRUE), S_OK);  // thread A takes it
  EXPECT_EQ(s->get_DrawLock(&held), S_OK);
  EXPECT_EQ(held, VARIANT_TRUE);
  // The owner asking again enters nothing more.
  EXPECT_EQ(s->put_DrawLock(1), S_OK);

  std::promise<void> bWaits, aReleased;
  std::future<void> released = aReleased.get_future();
  HRESULT tryOnce = E_FAIL, releaseWithout = E_FAIL, wait = E_FAIL, releaseOwn = E_FAIL;
  VARIANT_BOOL heldByB = 0, heldAfterTry = -1;
  std::thread b([&] {
    tryOnce = s->put_DrawLock(1);  // busy: S_FALSE, nothing held
    s->get_DrawLock(&heldAfterTry);
    releaseWithout = s->put_DrawLock(VARIANT_FALSE);  // not B's to leave
    bWaits.set_value();
    wait = s->put_DrawLock(VARIANT_TRUE);  // waits until A leaves
    s->get_DrawLock(&heldByB);
    released.wait();
    releaseOwn = s->put_DrawLock(VARIANT_FALSE);
  });
  bWaits.get_future().wait();
  // B's release did not leave A's section: A still holds it (the state
  // is the value A gave last).
  EXPECT_EQ(s->get_DrawLock(&held), S_OK);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(s->put_DrawLock(VARIANT_FALSE), S_OK);  // A leaves; B gets in
  aReleased.set_value();
  b.join();
  EXPECT_EQ(tryOnce, S_FALSE);
  EXPECT_EQ(heldAfterTry, VARIANT_FALSE);
  EXPECT_EQ(releaseWithout, S_OK);
  EXPECT_EQ(wait, S_OK);
  EXPECT_EQ(heldByB, VARIANT_TRUE);
  EXPECT_EQ(releaseOwn, S_OK);
  // Free again: A tries once and gets it.
  EXPECT_EQ(s->put_DrawLock(1), S_OK);
  EXPECT_EQ(s->put_DrawLock(VARIANT_FALSE), S_OK);
}
