// The redraw's answers: skipped frames of a hidden display, a missing camera,
// the render lock held by a client on another thread, and the bias that a
// frame hands every view.
#include <future>
#include <thread>

#include "FrameTestSupport.h"
#include "display/IGlobeStatInfo.h"
#include "display/ISkyvanePriv.h"
#include "framework/GlobeAdvancedOptions.h"
#include "platform/orbicon/Manager.h"
#include "overlays/RateMeters.h"
#include "render/Redraw.h"

using namespace render_test;

namespace {

TEST_F(FrameFixture, HiddenDisplayDrawsOnceInNineteenCalls) {
  Attach(32, 24);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  ASSERT_TRUE(Visible());
  ASSERT_EQ(S()->put_Visible(VARIANT_FALSE), S_OK);
  for (int call = 1; call <= 18; ++call) {
    HRESULT hr = S_OK;
    EXPECT_FALSE(RedrawPaints(&hr)) << "call " << call;
    EXPECT_EQ(hr, S_FALSE) << "call " << call;
  }
  EXPECT_TRUE(RedrawPaints());
  EXPECT_TRUE(Visible()) << "a drawn frame shows the display again";
}

TEST_F(FrameFixture, VisibleDisplayDrawsEveryCall) {
  Attach(32, 24);
  IGlobeStatInfo* stats = static_cast<IGlobeStatInfo*>(sky);
  stats->ResetStatistic(0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RedrawPaints()) << i;
  double frames = 0;
  stats->get_StatisticDelta(0, &frames);
  EXPECT_DOUBLE_EQ(frames, 3.0);
}

TEST_F(FrameFixture, MissingCameraIsRejectedAndTheDisplayStaysVisible) {
  Attach(32, 24);
  EXPECT_EQ(S()->Redraw(nullptr), E_INVALIDARG);
  EXPECT_TRUE(Visible());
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
  HRESULT hr = S_OK;
  EXPECT_FALSE(RedrawPaints(&hr));
  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_TRUE(Visible());
  release.set_value();
  client.join();
  EXPECT_EQ(DrawUntilComplete(), S_OK);
  EXPECT_TRUE(RedrawPaints());
}

TEST_F(FrameFixture, RenderLockHeldByTheDrawingThreadStillDraws) {
  Attach(32, 24);
  ISkyvanePriv* priv = static_cast<ISkyvanePriv*>(sky);
  ASSERT_EQ(priv->put_RenderLock(VARIANT_TRUE), S_OK);
  HRESULT hr = S_OK;
  EXPECT_TRUE(RedrawPaints(&hr));
  EXPECT_NE(hr, E_ACCESSDENIED);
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

// Without fixed detail, many tiles still to load coarsen the detail of a
// still view; while navigating the frame rate decides instead, and before
// any rate is measured the biases stay as they are.
TEST_F(FrameFixture, NavigatingFramesFollowTheFrameRateNotTheRemainingTiles) {
  Attach(32, 24);
  auto* made = new GlobeAdvancedOptions();
  made->PutFixedLevelOfDetail(0);
  ASSERT_EQ(S()->putref_AdvancedOptions(static_cast<IGlobeAdvancedOptions3*>(made)), S_OK);
  made->GetNonDelegatingUnknown()->Release();
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  vozGlobeView* view = sky->viewRecords[0]->view;
  const float still = view->GetLodBias(0);
  // The count the engine last reported, the process-wide statistic (set here
  // without waking the GL thread).
  rate_meters::RateTable()[2] = 100;
  viewer->MakeContextCurrent();
  S()->Redraw(camera);
  const float coarser = view->GetLodBias(0);
  EXPECT_LT(coarser, still);
  ASSERT_EQ(S()->put_IsNavigating(VARIANT_TRUE), S_OK);
  for (int i = 0; i < 3; ++i) {
    rate_meters::RateTable()[2] = 100;
    viewer->MakeContextCurrent();
    S()->Redraw(camera);
    EXPECT_FLOAT_EQ(view->GetLodBias(0), coarser) << i;
    EXPECT_TRUE(std::isfinite(view->GetLodBias(1)));
  }
  S()->put_IsNavigating(VARIANT_FALSE);
}

}  // namespace
