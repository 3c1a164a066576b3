// What a frame tells others and what it reads of the process: the companion
// object hears of every frame (also a denied one, never a skipped one),
// get_CanRedraw redraws incomplete frames in the viewers unless the active
// window has just changed, the adaptive level of detail reads the
// process-wide remaining-tile statistic, the navigation meter counts only
// while navigating, and a low-memory frame beeps.
#include <atomic>
#include <future>
#include <thread>

#include "FrameTestSupport.h"
#include "tests/display/DisplayTestSupport.h"
#include "display/Heartbeat.h"
#include "display/ISkyvanePriv.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ViewEventCompanion.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Beep.h"
#include "platform/windows/Window.h"
#include "overlays/RateMeters.h"
#include "render/Redraw.h"
#include "render/SceneDraw.h"

using namespace render_test;

namespace {

// A companion that counts the frames it hears of and checks what it is given.
struct Companion final : IViewEventCompanion {
  std::atomic<ULONG> refs{1};
  int frames = 0;
  bool givenTheDisplay = true;
  IUnknown* expected = nullptr;

  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == __uuidof(IViewEventCompanion)) {
      *ppv = static_cast<IViewEventCompanion*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives in the fixture
  HRESULT OnFrameDrawn(IUnknown* display) override {
    ++frames;
    if (display == nullptr || display != expected) givenTheDisplay = false;
    return S_OK;
  }
};

struct CompanionFixture : FrameFixture {
  Companion companion;
  void SetUp() override {
    nimbrel::com::RegisterClassCreator(CLSID_ViewEventCompanion, [this](IUnknown*, REFIID iid, void** ppv) {
      return companion.QueryInterface(iid, ppv);
    });
    FrameFixture::SetUp();
    companion.expected = static_cast<ISkyvane3*>(sky);
  }
  void TearDown() override {
    FrameFixture::TearDown();
    nimbrel::com::UnregisterClassFactory(CLSID_ViewEventCompanion);
    EXPECT_EQ(companion.refs.load(), 1u) << "the display released its companion";
  }
};

TEST_F(CompanionFixture, EveryDrawnFrameIsHandedToTheCompanion) {
  Attach(32, 24);
  S()->Redraw(camera);
  S()->Redraw(camera);
  EXPECT_EQ(companion.frames, 2);
  EXPECT_TRUE(companion.givenTheDisplay) << "the display's ISkyvane3 interface";
  EXPECT_EQ(companion.refs.load(), 2u) << "the display's own reference only";
}

TEST_F(CompanionFixture, SkippedFramesAreNotHandedOnButDeniedOnesAre) {
  Attach(32, 24);
  S()->Redraw(camera);
  sky->visible = VARIANT_FALSE;
  EXPECT_EQ(S()->Redraw(camera), S_FALSE);  // skipped by the frame test
  EXPECT_EQ(companion.frames, 1);

  sky->visible = VARIANT_TRUE;
  ISkyvanePriv* priv = static_cast<ISkyvanePriv*>(sky);
  std::promise<void> held, release;
  std::thread client([&] {
    priv->put_RenderLock(VARIANT_TRUE);
    held.set_value();
    release.get_future().wait();
    priv->put_RenderLock(VARIANT_FALSE);
  });
  held.get_future().wait();
  viewer->MakeContextCurrent();
  EXPECT_EQ(S()->Redraw(camera), E_ACCESSDENIED);
  EXPECT_EQ(companion.frames, 2);
  release.set_value();
  client.join();
}

// get_CanRedraw over one attached viewer whose redraw draws through the display.
struct CanRedrawFixture : FrameFixture {
  HWND window = nullptr;
  int draws = 0;
  HRESULT answer = S_OK;  // what the viewer's redraw answers (S_OK: the frame's own)

  void AttachDrawingViewer() {
    Attach(32, 24);
    nimbrel::om::OffscreenViewerInfo info;
    ASSERT_TRUE(nimbrel::om::GetOffscreenViewerInfo(viewer, &info));
    window = info.window;
    nimbrel::om::SetOffscreenViewerRedrawHandler(viewer, [this](ISceneViewer* v) {
      ++draws;
      v->MakeContextCurrent();
      const HRESULT drawn = S()->Redraw(camera);
      return answer == S_OK ? drawn : answer;
    });
    ASSERT_EQ(DrawUntilComplete(), S_OK);
    // The window remembered from earlier calls is the process's: start from none.
    SetActiveWindow(nullptr);
    sky->redrawPending = 1;
    ASSERT_EQ(S()->get_CanRedraw(nullptr), S_OK);
    draws = 0;
  }
  void TearDown() override {
    SetActiveWindow(nullptr);
    FrameFixture::TearDown();
  }
};

TEST_F(CanRedrawFixture, HiddenOrPickingDisplayWantsNoRedraw) {
  AttachDrawingViewer();
  struct Case {
    VARIANT_BOOL visible, selecting;
  } cases[] = {{VARIANT_FALSE, 0}, {VARIANT_TRUE, VARIANT_TRUE}};
  for (const Case& c : cases) {
    sky->visible = c.visible;
    sky->frame.selectingFlag = c.selecting;
    sky->redrawPending = 1;
    VARIANT_BOOL can = VARIANT_TRUE;
    EXPECT_EQ(S()->get_CanRedraw(&can), S_FALSE);
    EXPECT_EQ(can, VARIANT_FALSE);
    EXPECT_EQ(draws, 0);
    EXPECT_NE(sky->redrawPending, 0);
  }
}

TEST_F(CanRedrawFixture, PendingRedrawDrawsEveryViewerAndClearsWhenComplete) {
  AttachDrawingViewer();
  sky->redrawPending = 1;
  VARIANT_BOOL can = VARIANT_FALSE;
  EXPECT_EQ(S()->get_CanRedraw(&can), S_OK);
  EXPECT_EQ(can, VARIANT_TRUE);
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(sky->redrawPending, 0);
  // Nothing pending: nothing drawn.
  EXPECT_EQ(S()->get_CanRedraw(nullptr), S_OK);
  EXPECT_EQ(draws, 1);
}

TEST_F(CanRedrawFixture, IncompleteViewerFrameKeepsTheRedrawPending) {
  AttachDrawingViewer();
  answer = S_FALSE;
  sky->redrawPending = 1;
  EXPECT_EQ(S()->get_CanRedraw(nullptr), S_OK);
  EXPECT_EQ(draws, 1);
  EXPECT_NE(sky->redrawPending, 0);
}

TEST_F(CanRedrawFixture, FrozenOrNavigatingViewersAreNotRedrawn) {
  AttachDrawingViewer();
  for (int which = 0; which < 2; ++which) {
    sky->viewersFrozen = which == 0 ? VARIANT_TRUE : 0;
    sky->isNavigating = which == 1 ? VARIANT_TRUE : 0;
    sky->redrawPending = 1;
    EXPECT_EQ(S()->get_CanRedraw(nullptr), S_OK) << which;
    EXPECT_EQ(draws, 0) << which;
    EXPECT_NE(sky->redrawPending, 0) << which;
  }
}

TEST_F(CanRedrawFixture, ChangedActiveWindowWaitsOneCall) {
  AttachDrawingViewer();
  ASSERT_EQ(SetActiveWindow(window), nullptr);
  sky->redrawPending = 1;
  EXPECT_EQ(S()->get_CanRedraw(nullptr), S_OK);
  EXPECT_EQ(draws, 0) << "the active window has just changed";
  EXPECT_NE(sky->redrawPending, 0);
  EXPECT_EQ(S()->get_CanRedraw(nullptr), S_OK);
  EXPECT_EQ(draws, 1) << "the same active window as last time";
  EXPECT_EQ(sky->redrawPending, 0);
}

// Adaptive detail, camera standing still: more than 50 tiles outstanding
// lowers both biases by the level-of-detail values.
struct AdaptiveFixture : FrameFixture {
  vozGlobeView* view = nullptr;
  display_test::RegisteredOptionsClass optionsClass;  // outlives the display
  void SetUp() override {
    FrameFixture::SetUp();
    ASSERT_TRUE(sky->options);
  }
  void Prepare() {
    Attach(32, 24);
    S()->Redraw(camera);  // the engine's views exist from the first frame
    ASSERT_EQ(sky->options->PutFixedLevelOfDetail(0), S_OK);
    ASSERT_GT(sky->viewRecords.GetCount(), 0);
    view = sky->viewRecords[0]->view;
    ASSERT_NE(view, nullptr);
    view->SetLodBias(0, 2.0f);
    view->SetLodBias(1, 6.0f);
  }
  // One frame after the engine reported `remaining` tiles to come.
  void FrameAfterReport(LONG remaining) {
    RemainingTileCountCallback(remaining, false, false, nullptr);
    viewer->MakeContextCurrent();
    S()->Redraw(camera);
  }
};

TEST_F(AdaptiveFixture, ReadsTheProcessWideRemainingTileStatistic) {
  Prepare();
  RemainingTileCountCallback(51, false, false, nullptr);
  EXPECT_EQ(rate_meters::RateTable()[2], 51.0);
  FrameAfterReport(51);
  EXPECT_FLOAT_EQ(view->GetLodBias(0), 2.0f - 0.45f);
  EXPECT_FLOAT_EQ(view->GetLodBias(1), 6.0f - 0.5f);
}

TEST_F(AdaptiveFixture, FiftyTilesOrTheDisplaysOwnCountChangeNothing) {
  Prepare();
  sky->remainingTiles = 1000;  // this display's share, not the statistic
  FrameAfterReport(50);
  EXPECT_FLOAT_EQ(view->GetLodBias(0), 2.0f);
  EXPECT_FLOAT_EQ(view->GetLodBias(1), 6.0f);
}

uint32_t g_meterNow = 0;

TEST_F(FrameFixture, NavigationMeterCountsOnlyWhileNavigating) {
  Attach(32, 24);
  ASSERT_EQ(rate_meters::NavigatingFlag(), &sky->isNavigating);
  rate_meters::SetRateClock([] { return g_meterNow; });
  rate_meters::ResetRateMeters();
  g_meterNow = 1000;
  S()->Redraw(camera);  // not navigating: the interval only restarts
  EXPECT_EQ(rate_meters::RateTable()[1], 0.0);
  sky->isNavigating = VARIANT_TRUE;
  g_meterNow = 1100;
  S()->Redraw(camera);  // one frame in 100 ms, averaged over five samples
  EXPECT_DOUBLE_EQ(rate_meters::RateTable()[1], 2.0);
  sky->isNavigating = 0;
  g_meterNow = 1200;
  S()->Redraw(camera);
  EXPECT_DOUBLE_EQ(rate_meters::RateTable()[1], 2.0) << "the last rate stays";
  rate_meters::SetRateClock(nullptr);
}

TEST_F(FrameFixture, LowMemoryFrameBeepsAndDropsTheFlag) {
  Attach(32, 24);
  const unsigned long beeps = nimbrel::win::GetBeepCount();
  S()->Redraw(camera);
  EXPECT_EQ(nimbrel::win::GetBeepCount(), beeps) << "memory is fine";
  OutOfMemoryFlag() = 1;
  S()->Redraw(camera);
  EXPECT_EQ(nimbrel::win::GetBeepCount(), beeps + 1);
  EXPECT_EQ(nimbrel::win::GetLastBeepFrequency(), 5555u);
  EXPECT_EQ(nimbrel::win::GetLastBeepDuration(), 1u);
  EXPECT_EQ(OutOfMemoryFlag(), 0);
}

}  // namespace
