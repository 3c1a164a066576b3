// Visibility, the fetch pause, the tile-loading suspension, navigation and
// draft mode as the host drives them, and the guard that silences the
// display around long layer work.
#include <stdexcept>

#include "ViewsTestSupport.h"
#include "datasources/TileLoader.h"
#include "display/DisplaySettingsGuard.h"
#include "display/GLThread.h"
#include "framework/GlobeAdvancedOptions.h"
#include "framework/SettingsKey.h"
#include "framework/SkyvaneEvents.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Messages.h"
#include "platform/windows/Registry.h"
#include "platform/windows/Sync.h"
#include "platform/windows/Threads.h"

namespace {

using namespace views_test;

// Counts the display's navigation-stopped events.
struct EventCounter : EventSink {
  // Runs as a total over the whole test: 1 after the first real stop, 2 after the stop made under
  // an explicit suspension.
  int stopped = 0;
  HRESULT OnNavigationStopped() override {
    ++stopped;
    return S_OK;
  }
};

// Reads the same state from two sides, the display's interface and the viewer itself, so that a
// test notices when one changes without the other.
struct Navigation : ViewsFixture {
  VARIANT_BOOL Visible() {
    VARIANT_BOOL v = 0;
    EXPECT_EQ(S()->get_Visible(&v), S_OK);
    return v;
  }
  // Asks the offscreen viewer rather than the display, which proves that put_Visible passed the
  // change on and did not merely store it.
  VARIANT_BOOL ViewerVisible() {
    nimbrel::om::OffscreenViewerInfo info;
    EXPECT_TRUE(nimbrel::om::GetOffscreenViewerInfo(viewer, &info));
    return info.visible;
  }
  // A failed ASSERT_EQ leaves only this helper, so nothing is written through a null key, but the
  // calling test runs on.
  void WriteSetting(const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    velmar::WriteRegistryDword(key, name, value);
    RegCloseKey(key);
  }
};

TEST_F(Navigation, VisibleAnswersForThePreviousStateAndTellsTheViewers) {
  Attach(32, 24);
  ASSERT_NE(Visible(), 0) << "attaching a viewer shows the display";
  EXPECT_NE(ViewerVisible(), 0);
  // The answer tells whether the display was visible before the call, not whether the call worked.
  // From visible: hiding gives S_OK, hiding again S_FALSE, showing still S_FALSE because it was
  // hidden, showing again S_OK. The steps build on one another, so their order matters.
  const struct {
    VARIANT_BOOL value;
    HRESULT expected;
  } steps[] = {{VARIANT_FALSE, S_OK}, {VARIANT_FALSE, S_FALSE}, {VARIANT_TRUE, S_FALSE}, {VARIANT_TRUE, S_OK}};
  for (const auto& step : steps) {
    EXPECT_EQ(S()->put_Visible(step.value), step.expected);
    // Compared as truth values, because VARIANT_TRUE is -1 and a plain comparison with 1 would
    // fail.
    EXPECT_EQ(Visible() != 0, step.value != 0);
    EXPECT_EQ(ViewerVisible() != 0, step.value != 0);
    VARIANT_BOOL ready = 0;
    S()->get_IsReady(&ready);
    EXPECT_EQ(ready != 0, step.value != 0);
  }
  EXPECT_EQ(S()->get_Visible(nullptr), E_POINTER);
  EXPECT_EQ(S()->get_IsReady(nullptr), E_POINTER);
}

TEST_F(Navigation, CookingKeepsTheDisplayHidden) {
  Attach(32, 24);
  sky->frame.cooking = VARIANT_TRUE;  // the cooking switch of the private interface
  EXPECT_EQ(S()->put_Visible(VARIANT_TRUE), S_FALSE);  // refused, whatever the state
  EXPECT_NE(Visible(), 0);
  // Cooking blocks showing but not hiding. S_OK also confirms that the refused call above left the
  // display visible.
  EXPECT_EQ(S()->put_Visible(VARIANT_FALSE), S_OK);
  // S_FALSE is also the normal answer when a hidden display is shown, so the check that Visible()
  // is still 0 is what proves the refusal.
  EXPECT_EQ(S()->put_Visible(VARIANT_TRUE), S_FALSE);
  EXPECT_EQ(Visible(), 0);
  sky->frame.cooking = VARIANT_FALSE;
}

TEST_F(Navigation, FetchPausePostsOneEscapeToTheGLThread) {
  GLThreadState& state = GetGLThreadState();
  const uint32_t savedThread = state.threadId;
  // The test thread poses as the GL thread, so that the posted key lands in its own queue, where
  // PeekMessageW can read it. The real id is put back at the end.
  state.threadId = GetCurrentThreadId();
  MSG msg;
  // Empties the queue first; an Escape left over from earlier would spoil the count.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  // Paused twice in a row: only the change from running to paused may post, so the count below is
  // 1 and not 2.
  EXPECT_EQ(S()->put_FetchPause(VARIANT_TRUE), S_OK);
  EXPECT_EQ(S()->put_FetchPause(VARIANT_TRUE), S_OK);
  int escapes = 0;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE && msg.lParam == 1) ++escapes;
  }
  EXPECT_EQ(escapes, 1);
  VARIANT_BOOL paused = 0;
  S()->get_FetchPause(&paused);
  EXPECT_NE(paused, 0);
  S()->put_FetchPause(VARIANT_FALSE);
  state.threadId = savedThread;
}

TEST_F(Navigation, GuardSilencesTheDisplayAndRestoresItAlsoOnAnException) {
  Attach(32, 24);
  // The second round starts from what the first guard restored, so an incomplete restoration also
  // shows up there.
  for (bool hide : {true, false}) {
    try {
      // Must live inside the try block: unwinding destroys the guard before the handler is
      // entered, so the checks after the catch see the restored state.
      DisplaySettingsGuard guard(sky, hide);
      EXPECT_EQ(Visible() != 0, !hide);
      VARIANT_BOOL paused = 0, suspended = 0;
      S()->get_FetchPause(&paused);
      S()->get_FetchPauseState(&suspended);
      EXPECT_NE(paused, 0);
      EXPECT_NE(suspended, 0);
      EXPECT_TRUE(IsTileLoadingSuspended());
      throw std::runtime_error("layer work failed");
    } catch (const std::runtime_error&) {
    }
    // Start at 1, so that a getter that writes nothing cannot pass for a restored 0.
    VARIANT_BOOL paused = 1, suspended = 1;
    S()->get_FetchPause(&paused);
    S()->get_FetchPauseState(&suspended);
    EXPECT_EQ(paused, 0);
    EXPECT_EQ(suspended, 0);
    EXPECT_FALSE(IsTileLoadingSuspended());
    EXPECT_NE(Visible(), 0);
  }
  DisplaySettingsGuard inert(nullptr, true);  // no display: nothing to do
}

TEST_F(Navigation, NavigationPausesAndResumesFetchingUnlessSuspendedExplicitly) {
  Attach(32, 24);
  EventCounter counter;
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(static_cast<IConnectionPointContainer*>(sky)->FindConnectionPoint(IID_ISkyvaneEvents, &point), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&counter, &cookie), S_OK);
  // Switched on before navigation starts, as the pause and resume checked below belong to this
  // mode.
  S()->put_SuspendFetchWhenNavigating(VARIANT_TRUE);
  GLThreadState& state = GetGLThreadState();
  MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader();
  ASSERT_NE(loader, nullptr);

  ASSERT_EQ(S()->put_IsNavigating(VARIANT_TRUE), S_OK);
  EXPECT_TRUE(sky->engineManager->GetIsNavigating());
  EXPECT_EQ(state.fetchEnabled.load(), 0);
  // A zero timeout only polls the event. WAIT_TIMEOUT means it is not signalled, so a thread
  // waiting on it is held; after the stop the same poll has to give WAIT_OBJECT_0.
  EXPECT_EQ(WaitForSingleObject(loader->GetRunEvent(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(S()->put_IsNavigating(VARIANT_TRUE), S_OK);  // already navigating: nothing more
  // Starting to navigate, even twice, raises no stopped event.
  EXPECT_EQ(counter.stopped, 0);
  ASSERT_EQ(S()->put_IsNavigating(VARIANT_FALSE), S_OK);
  EXPECT_FALSE(sky->engineManager->GetIsNavigating());
  EXPECT_EQ(counter.stopped, 1);
  EXPECT_EQ(state.fetchEnabled.load(), 1);
  EXPECT_EQ(WaitForSingleObject(loader->GetRunEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(S()->put_IsNavigating(VARIANT_FALSE), S_OK);  // not navigating: no second event
  EXPECT_EQ(counter.stopped, 1);

  // Suspended explicitly: navigation neither pauses nor resumes.
  S()->put_FetchPauseState(VARIANT_TRUE);
  // Takes the flag as the explicit suspension left it instead of assuming a value; the point is
  // that navigation does not touch it.
  const uint8_t enabled = state.fetchEnabled.load();
  S()->put_IsNavigating(VARIANT_TRUE);
  EXPECT_EQ(state.fetchEnabled.load(), enabled);
  S()->put_IsNavigating(VARIANT_FALSE);
  EXPECT_EQ(state.fetchEnabled.load(), enabled);
  // The event is independent of fetching: this stop is still reported, making 2 with the earlier
  // one.
  EXPECT_EQ(counter.stopped, 2);
  S()->put_FetchPauseState(VARIANT_FALSE);
  // The sink lives on the stack, so the connection has to end before the test returns. Release
  // then gives back the reference from FindConnectionPoint.
  point->Unadvise(cookie);
  point->Release();
}

TEST_F(Navigation, DraftModeHandsTheSettingsToTheEngineAndOffsetsTheDetail) {
  Attach(32, 24);
  auto* made = new GlobeAdvancedOptions();
  EXPECT_EQ(S()->putref_AdvancedOptions(nullptr), E_INVALIDARG);
  ASSERT_EQ(S()->putref_AdvancedOptions(static_cast<IGlobeAdvancedOptions3*>(made)), S_OK);
  // Drops the reference from creation, so from here on the display's own reference keeps the
  // object alive for the checks below.
  made->GetNonDelegatingUnknown()->Release();
  IUnknown* held = nullptr;
  ASSERT_EQ(S()->get_AdvancedOptions(&held), S_OK);
  // The cast goes through one named interface, because an object with several COM bases has
  // several IUnknown subobjects and a direct cast would be ambiguous.
  EXPECT_EQ(held, static_cast<IUnknown*>(static_cast<IGlobeAdvancedOptions3*>(made)));
  held->Release();
  // Both values differ from the defaults of 4 and 1 that the next test expects, so finding 10 and
  // 0 proves that the settings were read. The other three flags are left unset and come back as 1.
  WriteSetting(u"Draft Mode: Feature Reduction #", 10);
  WriteSetting(u"Draft Mode: Remove Textures", 0);
  ASSERT_EQ(S()->put_DraftMode(VARIANT_TRUE), S_OK);
  vozDraftModeParams params{};
  EXPECT_TRUE(sky->engineManager->GetDraftMode(&params));
  EXPECT_EQ(params.reduction, 10);
  EXPECT_EQ(params.remove3D, 1);
  EXPECT_EQ(params.removeTextures, 0);
  EXPECT_EQ(params.simplifyLines, 1);
  EXPECT_EQ(params.drawLess, 1);
  double offset = 0;
  sky->options->GetLevelOfDetailOffset(0, &offset);
  EXPECT_DOUBLE_EQ(offset, 0.2);
  sky->options->GetLevelOfDetailOffset(1, &offset);
  EXPECT_DOUBLE_EQ(offset, 0.2);
  EXPECT_TRUE(Skyvane::DraftLodApplied());
  VARIANT_BOOL on = 0;
  S()->get_DraftMode(&on);
  EXPECT_NE(on, 0);
  ASSERT_EQ(S()->put_DraftMode(VARIANT_FALSE), S_OK);
  // Null is passed for the parameters, since just the on or off answer is wanted.
  EXPECT_FALSE(sky->engineManager->GetDraftMode(nullptr));
  sky->options->GetLevelOfDetailOffset(0, &offset);
  EXPECT_DOUBLE_EQ(offset, 0.0);
  EXPECT_FALSE(Skyvane::DraftLodApplied());
  EXPECT_FALSE(sky->engineManager->GetIsNavigating()) << "the navigation transitions ran";
}

TEST_F(Navigation, DraftModeDefaultsWhenTheSettingsAreMissingOrOfAnotherType) {
  Attach(32, 24);
  HKEY key = nullptr;
  ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
  // The right name with the wrong type: text instead of a DWORD. A conversion would give a
  // reduction of 10; the default of 4 shows that the value was passed over.
  velmar::WriteRegistryText(key, u"Draft Mode: Feature Reduction #", u"10");
  RegCloseKey(key);
  S()->put_DraftMode(VARIANT_TRUE);
  vozDraftModeParams params{};
  sky->engineManager->GetDraftMode(&params);
  EXPECT_EQ(params.reduction, 4);
  // With flags of 0 or 1, a sum of 4 means that all four are on.
  EXPECT_EQ(params.remove3D + params.removeTextures + params.simplifyLines + params.drawLess, 4);
  // The applied level-of-detail state is asked of the class, not of one display, so draft mode is
  // switched off before the test ends.
  S()->put_DraftMode(VARIANT_FALSE);
}

}  // namespace
