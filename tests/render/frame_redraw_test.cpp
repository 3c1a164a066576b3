// The redraw's answers: skipped frames of a hidden display, a missing camera,
// the render lock held by a client on another thread, and the bias that a
// frame hands every view.
#include <future>
#include <thread>

#include "FrameTestSupport.h"
#include "display/ISkyvanePriv.h"
#include "platform/orbicon/Manager.h"

using namespace render_test;

namespace {

TEST_F(FrameFixture, HiddenDisplayDrawsOnceInNineteenCalls) {
  Attach(32, 24);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  sky->visible = VARIANT_FALSE;
  const uint32_t before = sky->frame.frameNumber;
  for (int call = 1; call <= 18; ++call) {
    EXPECT_EQ(S()->Redraw(camera), S_FALSE) << "call " << call;
    EXPECT_EQ(sky->frame.frameNumber, before) << "call " << call;
  }
  S()->Redraw(camera);
  EXPECT_EQ(sky->frame.frameNumber, before + 1);
  EXPECT_NE(sky->visible, 0) << "a drawn frame shows the display again";
}

TEST_F(FrameFixture, VisibleDisplayDrawsEveryCall) {
  Attach(32, 24);
  const uint32_t before = sky->frame.frameNumber;
  for (int i = 0; i < 3; ++i) S()->Redraw(camera);
  EXPECT_EQ(sky->frame.frameNumber, before + 3);
  EXPECT_EQ(sky->frame.drawnFrameNumber, sky->frame.frameNumber);
}

TEST_F(FrameFixture, MissingCameraIsRejectedAndTheDisplayStaysVisible) {
  Attach(32, 24);
  EXPECT_EQ(S()->Redraw(nullptr), E_INVALIDARG);
  EXPECT_NE(sky->visible, 0);
}

TEST_F(FrameFixture, RenderLockHeldElsewhereDeniesTheFrameWithoutDrawing) {
  Attach(32, 24);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  ISkyvanePriv* priv = static_cast<ISkyvanePriv*>(sky);
  std::promise<void> held, release;
  std::thread client([&] {
    priv->put_RenderLock(VARIANT_TRUE);
    held.set_value();
    release.get_future().wait();
    priv->put_RenderLock(VARIANT_FALSE);
  });
  held.get_future().wait();
  VARIANT_BOOL flag = 0;
  EXPECT_EQ(priv->get_RenderLock(&flag), S_OK);
  EXPECT_NE(flag, 0);
  const uint32_t drawn = sky->frame.drawnFrameNumber;
  viewer->MakeContextCurrent();
  EXPECT_EQ(S()->Redraw(camera), E_ACCESSDENIED);
  EXPECT_EQ(sky->frame.drawnFrameNumber, drawn);
  EXPECT_NE(sky->visible, 0);
  release.set_value();
  client.join();
  EXPECT_EQ(DrawUntilComplete(), S_OK);
  EXPECT_GT(sky->frame.drawnFrameNumber, drawn);
}

TEST_F(FrameFixture, RenderLockHeldByTheDrawingThreadStillDraws) {
  Attach(32, 24);
  ISkyvanePriv* priv = static_cast<ISkyvanePriv*>(sky);
  ASSERT_EQ(priv->put_RenderLock(VARIANT_TRUE), S_OK);
  const uint32_t drawn = sky->frame.drawnFrameNumber;
  EXPECT_NE(S()->Redraw(camera), E_ACCESSDENIED);
  EXPECT_EQ(sky->frame.drawnFrameNumber, drawn + 1);
  ASSERT_EQ(priv->put_RenderLock(VARIANT_FALSE), S_OK);
  // Left once per hold: another thread can take the lock now.
  std::thread other([&] {
    EXPECT_TRUE(TryEnterCriticalSection(sky->engineManager->GetRenderLock()));
    LeaveCriticalSection(sky->engineManager->GetRenderLock());
  });
  other.join();
}

TEST_F(FrameFixture, FixedDetailSetsTheOptionsBiasOnEveryView) {
  Attach(32, 24);
  S()->Redraw(camera);
  ASSERT_GT(sky->viewRecords.GetCount(), 0);
  vozGlobeView* view = sky->viewRecords[0]->view;
  ASSERT_NE(view, nullptr);
  EXPECT_FLOAT_EQ(view->GetLodBias(0), 0.0625f);
  EXPECT_FLOAT_EQ(view->GetLodBias(1), 5.9375f);
}

}  // namespace
