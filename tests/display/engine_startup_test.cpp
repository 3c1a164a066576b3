// Engine start-up of the display: the callback registration order, the
// memory quotas, the start-up without viewers, and one or two displays with
// viewers started and destroyed in every order while the process-wide GL
// thread, tile loader and heartbeat keep serving the survivors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DisplayTestSupport.h"
#include "datasources/TileLoader.h"
#include "display/SkyvaneGlobeView.h"
#include "display/EngineCallbacks.h"
#include "framework/GlobeAdvancedOptions.h"
#include "display/GLThread.h"
#include "display/Heartbeat.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/orbicon/Orbicon.h"
#include "platform/windows/Messages.h"
#include "platform/windows/Sync.h"

using namespace display_test;

namespace {

// Starts the engine through AddViewer or StartEngine and checks what a display builds for itself
// and what it shares with others in the process. A null viewer leads to the manager, scene,
// callbacks and memory quotas alone, while a real viewer also brings the GL thread, the heartbeat
// and, if helper threads are asked for, the tile loader. The fixture expects no GL thread before
// and after each test, so displays must be gone before TearDown. Tests release their viewers after
// the displays that use them.
const std::vector<std::string> kSetterOrder = {
    "SetTileLoadingCallback", "SetSymbolLoadingCallback", "SetTextureLoadingCallback",
    "SetSymbolCleaningCallback", "SetTextureCleaningCallback", "SetSymbolCallback", "SetObjectConvertCallback",
    "SetObjectDrawCallback", "SetObjectDeleteCallback", "SetFeatureSelectionCallback",
    "SetRemainingTileCountCallback", "SetCustomLayerDrawCallback", "SetDrawVectorContainerCallback",
    "SetAdjustGlobeViewPropsCallback", "SetIsBillboardSymbolCallback", "GetHelperTexturesCallback",
    "SetClearGlobeServerLayerTileRequests", "SetRebalanceMemoryQuotasCallback", "SetSkyvane",
    "SetIsFetchingSuspendedWhenNavigating", "SetDeferredDrawContainer", "SetRequestTexturesCallback",
    "SetKillTextureRequestsCallback", "SetGetBoundingsphereParamsCallback", "SetGetTextureIDsCallback",
    "SetOutOfMemoryCallback", "SetUpdateCachedObjectsCallback", "gmxtManager::SetObjectSimplifyCallback",
    "gmxtManager::SetGenerateTileCallback", "gmxtManager::SetSkyvane", "gmxtManager::SetOutOfMemoryCallback"};

// One display as the host holds it.
struct Display {
  // The reference that comes with new belongs to this struct and is given up in Release.
  Skyvane* sky = new Skyvane();
  ~Display() { Release(); }
  // Clearing the pointer lets a test release the display early, after which the destructor finds
  // null and does nothing.
  void Release() {
    if (sky != nullptr) sky->GetNonDelegatingUnknown()->Release();
    sky = nullptr;
  }
  // Adds no reference, so the caller must not release the result.
  ISkyvane3* Viewers() { return static_cast<ISkyvane3*>(sky); }
};

struct EngineFixture : ::testing::Test {
  // As a member it exists before SetUp registers the object model classes, and it outlives the
  // displays made in a test body.
  ScratchRegistry registry;
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    // A fatal failure in SetUp makes gtest skip the test body, so a leftover thread is reported
    // here and does not disturb the checks of an unrelated test.
    ASSERT_FALSE(GLThreadExists()) << "a thread was left running by another test";
  }
  void TearDown() override {
    // Switched off here and not in the test that turns it on, so that a failed ASSERT there cannot
    // leave logging on for the next test.
    SetEngineStartupCallLogging(false);
    EXPECT_FALSE(GLThreadExists());
    EXPECT_EQ(GetGlobeTileLoader(), nullptr);
  }
};

TEST_F(EngineFixture, WithoutViewersOnlyTheEngineObjectsAreMade) {
  // Must be on before AddViewer, since the calls read back below are made during that start-up.
  SetEngineStartupCallLogging(true);
  Display d;
  // An options object of our own (the display's constructor did not get one
  // by class id here).
  auto* options = new GlobeAdvancedOptions();
  d.sky->options = static_cast<IGlobeAdvancedOptions3*>(options);
  // Gives up the reference from new; from here on the display's options field keeps the object.
  options->GetNonDelegatingUnknown()->Release();
  ASSERT_EQ(d.Viewers()->AddViewer(nullptr), S_OK);
  vozManager* manager = d.sky->engineManager;
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(d.sky->scene, nullptr);
  ASSERT_NE(d.sky->dataSourceManager, nullptr);
  ASSERT_NE(d.sky->fontManager, nullptr);

  std::vector<std::string> setters, memory;
  for (const std::string& e : manager->GetCallLog()->Entries()) {
    // rfind with position 0 is a starts-with test. Quota calls go into one list, tile mode and
    // custom mode calls are dropped, and whatever remains must be the callback setters.
    if (e.rfind("SetMemory", 0) == 0 || e.rfind("SetMaxTextureUsage", 0) == 0) {
      // Cuts an entry down to the part that is compared. The bracket of SetMemory( is at index 9,
      // so three characters from there turn a call for kind 5 into "SetMemory(5,", while a texture
      // maximum keeps just the text before its bracket.
      memory.push_back(e.substr(0, e.find('(')) + (e.rfind("SetMemory(", 0) == 0 ? e.substr(9, 3) : ""));
    } else if (e.rfind("SetTileMode", 0) != 0 && e.rfind("ToggleCustomMode", 0) != 0) {
      setters.push_back(e);
    }
  }
  // Comparing whole vectors also catches a missing, extra or repeated registration, not just a
  // swapped pair.
  EXPECT_EQ(setters, kSetterOrder);
  // Engine kinds 0, 1, 2, 5, 3, 4 after the texture maxima.
  EXPECT_EQ(memory, (std::vector<std::string>{"SetMaxTextureUsage", "SetMemory(0,", "SetMemory(1,",
                                               "SetMemory(2,", "SetMemory(5,", "SetMemory(3,", "SetMemory(4,"}));

  const vozManager::Callbacks callbacks = manager->GetCallbacks();
  EXPECT_EQ(callbacks.remainingTiles, &RemainingTileCountCallback);
  EXPECT_EQ(callbacks.featureSelection, &FeatureSelectionCallback);
  EXPECT_EQ(callbacks.clearRequests, &ClearGlobeServerLayerTileRequestsCallback);
  EXPECT_EQ(manager->GetSkyvane(), static_cast<void*>(d.sky));
  EXPECT_EQ(d.sky->dataSourceManager->GetSkyvane(), static_cast<void*>(d.sky));

  // No viewer: no thread, loader, heartbeat; tile mode 0.
  EXPECT_EQ(manager->GetTileMode(), 0);
  EXPECT_FALSE(GLThreadExists());
  EXPECT_EQ(GetGlobeTileLoader(), nullptr);
  EXPECT_EQ(d.sky->heartbeatTimerId, 0u);
  EXPECT_EQ(d.sky->scene->GetCullFactor(), 1.1);
  // One view record exists although the viewer was null. The count is asserted because the next
  // lines index it.
  ASSERT_EQ(d.sky->viewRecords.GetCount(), 1);
  EXPECT_EQ(d.sky->scene->GetReferenceView(), d.sky->viewRecords[0]->view);
  EXPECT_TRUE(d.sky->viewRecords[0]->globe->GetEnable());
  EXPECT_FALSE(d.sky->viewRecords[0]->view->GetShowTerrain());

  // A second start-up does nothing.
  gmxvScene* scene = d.sky->scene;
  EXPECT_EQ(d.sky->StartEngine(), S_OK);
  EXPECT_EQ(d.sky->scene, scene);
  EXPECT_EQ(d.sky->engineManager, manager);
}

TEST_F(EngineFixture, TheDepthClampProgramIsMadeWithAContext) {
  Display d;
  ASSERT_EQ(d.sky->StartEngine(), S_OK);
  // Mesa offers the ARB fragment programs: the program compiles.
  EXPECT_EQ(d.sky->hasDepthClampProgram, 1);
  // OpenGL does not use 0 as the name of a program object, so a nonzero id has to go with the
  // flag.
  EXPECT_NE(d.sky->depthClampProgramId, 0u);
}

HRESULT MakeViewer(int size, ISceneViewer** viewer, const char16_t* caption = u"v") {
  return nimbrel::om::CreateOffscreenViewer(size, size, 0, caption, viewer);
}

TEST_F(EngineFixture, AViewerStartsTheThreadTheLoaderAndTheHeartbeat) {
  Display d;
  // Reached through the class and not through d, so the setting is not tied to one display. Each
  // test with a real viewer sets its own thread count before AddViewer.
  Skyvane::Loader().helperLoaderThreads = 2;
  ISceneViewer* viewer = nullptr;
  ASSERT_EQ(MakeViewer(64, &viewer), S_OK);
  EXPECT_EQ(d.Viewers()->AddViewer(viewer), S_OK);
  EXPECT_TRUE(GLThreadExists());
  EXPECT_TRUE(IsGLThreadClient(d.sky));
  EXPECT_EQ(d.sky->engineManager->GetTileMode(), 1);
  ASSERT_NE(GetGlobeTileLoader(), nullptr);
  // The loader works with this display's render lock and with the address of its redraw flag, so
  // it must be pointed elsewhere or stopped before the display goes.
  EXPECT_EQ(GetGlobeTileLoader()->GetRenderLock(), d.sky->engineManager->GetRenderLock());
  EXPECT_EQ(GetGlobeTileLoader()->GetRedrawFlag(), &d.sky->redrawPending);
  EXPECT_NE(d.sky->heartbeatTimerId, 0u);
  EXPECT_EQ(GetHeartbeatDisplay(), static_cast<void*>(d.sky));
  EXPECT_TRUE(d.sky->multiLODHandler->IsInitialised());
  EXPECT_EQ(d.sky->multiLODHandler->GetViewerCount(), 1);
  d.Release();
  viewer->Release();
}

TEST_F(EngineFixture, WithoutLoaderThreadsNoLoaderIsMade) {
  Display d;
  Skyvane::Loader().helperLoaderThreads = 0;
  ISceneViewer* viewer = nullptr;
  ASSERT_EQ(MakeViewer(32, &viewer), S_OK);
  // Zero helper threads is a valid setting: the start succeeds and simply leaves the loader
  // pointer null.
  EXPECT_EQ(d.Viewers()->AddViewer(viewer), S_OK);
  EXPECT_EQ(GetGlobeTileLoader(), nullptr);
  d.Release();
  viewer->Release();
}

TEST_F(EngineFixture, ALoaderWhoseWorkersCannotStartIsGoneAndTheStartFails) {
  Display d;
  Skyvane::Loader().helperLoaderThreads = 3;
  // Arranged before AddViewer, whose start-up makes the loader. The failure must show both in the
  // result and in a null loader pointer, so that nothing can queue requests to a loader without
  // its workers.
  MultithreadedGlobeTileLoader::FailWorkerStartAfterForTests(1);
  ISceneViewer* viewer = nullptr;
  ASSERT_EQ(MakeViewer(32, &viewer), S_OK);
  EXPECT_EQ(d.Viewers()->AddViewer(viewer), E_FAIL);
  EXPECT_EQ(GetGlobeTileLoader(), nullptr) << "no half-started loader stays installed";
  d.Release();
  viewer->Release();
}

// Pumps the host thread's queue with the tick clock moved on by ticks x 100 ms.
void Heartbeats(int ticks) {
  for (int i = 0; i < ticks; ++i) {
    // Small steps with the queue emptied after each let timer messages be handled step by step;
    // after one large jump, pending timer messages would be merged.
    nimbrel::win::AdvanceManualClock(100);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
}

struct OrderCase {
  // Becomes the suffix of the test name, so it must be unique and consist of letters, digits or
  // underscores.
  const char* name;
  bool firstGoesFirst;
};

// EngineFixture already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class TwoStartedDisplays : public EngineFixture, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(TwoStartedDisplays, TheSurvivorKeepsThreadLoaderAndHeartbeat) {
  nimbrel::win::UseManualClock(true);
  // Both displays are on the heap so that the parameter can decide which is destroyed first; as
  // locals they would always go in reverse order.
  auto* first = new Display();
  auto* second = new Display();
  Skyvane::Loader().helperLoaderThreads = 2;
  ISceneViewer* v1 = nullptr;
  ISceneViewer* v2 = nullptr;
  ASSERT_EQ(MakeViewer(32, &v1), S_OK);
  ASSERT_EQ(MakeViewer(32, &v2), S_OK);
  ASSERT_EQ(first->Viewers()->AddViewer(v1), S_OK);
  MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader();
  ASSERT_EQ(second->Viewers()->AddViewer(v2), S_OK);
  EXPECT_EQ(GetGlobeTileLoader(), loader) << "one loader per process";
  EXPECT_EQ(GetGLThreadClientCount(), 2);
  EXPECT_EQ(GetHeartbeatDisplay(), static_cast<void*>(second->sky)) << "the latest start-up drives the heartbeat";
  Heartbeats(3);

  // The two orders test different handovers. If the first goes, the loader from its start-up must
  // go on serving the second; if the second goes, the heartbeat it had taken must pass back to the
  // first.
  Display* gone = GetParam().firstGoesFirst ? first : second;
  Display* stays = GetParam().firstGoesFirst ? second : first;
  delete gone;
  ASSERT_TRUE(GLThreadExists());
  EXPECT_EQ(GetGLThreadClientCount(), 1);
  EXPECT_TRUE(IsGLThreadClient(stays->sky));
  EXPECT_EQ(GetGlobeTileLoader(), loader);
  // Both pointers must now lead to the survivor. If they still led to the destroyed display, the
  // loader would use freed memory.
  EXPECT_EQ(loader->GetRenderLock(), stays->sky->engineManager->GetRenderLock());
  EXPECT_EQ(loader->GetRedrawFlag(), &stays->sky->redrawPending);
  EXPECT_EQ(GetHeartbeatDisplay(), static_cast<void*>(stays->sky));

  // The survivor's heartbeat, loader and thread still work (and touch
  // nothing of the destroyed display: the sanitizer build checks that).
  stays->sky->redrawPending = 0;
  // Hidden, so that the heartbeat's redraw check leaves the flag it set.
  stays->sky->visible = 0;
  const LONG before = GetHeartbeatTickCount();
  // Covers 66 x 100 = 6600 ms, within which a tick must set the redraw flag that was cleared
  // above.
  Heartbeats(66);
  EXPECT_GT(GetHeartbeatTickCount(), before);
  EXPECT_EQ(stays->sky->redrawPending, 1);
  TileLoadRequest request;
  request.sourceId = 0;
  loader->QueueRequest(request);
  // Wakes the GL thread while the survivor is its one client, before the delete below stops it.
  SetEvent(GetGLThreadState().wakeEvent);

  delete stays;
  EXPECT_FALSE(GLThreadExists());
  EXPECT_EQ(GetGlobeTileLoader(), nullptr);
  EXPECT_EQ(GetHeartbeatDisplay(), nullptr);
  Heartbeats(2);  // no display left: the ticks do nothing
  // The clock setting is process-wide and would otherwise carry over into later tests.
  nimbrel::win::UseManualClock(false);
  v1->Release();
  v2->Release();
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoStartedDisplays,
                         ::testing::Values(OrderCase{"FirstGoesFirst", true}, OrderCase{"SecondGoesFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineFixture, OneStartedDisplayStopsEverythingWhenDestroyed) {
  Skyvane::Loader().helperLoaderThreads = 1;
  auto* d = new Display();
  ISceneViewer* viewer = nullptr;
  ASSERT_EQ(MakeViewer(32, &viewer), S_OK);
  ASSERT_EQ(d->Viewers()->AddViewer(viewer), S_OK);
  ASSERT_TRUE(GLThreadExists());
  // There is no survivor to hand anything to, so thread, loader and heartbeat must already be gone
  // when delete returns; the checks below do not wait.
  delete d;
  EXPECT_FALSE(GLThreadExists());
  EXPECT_EQ(GetGlobeTileLoader(), nullptr);
  EXPECT_EQ(GetHeartbeatDisplay(), nullptr);
  viewer->Release();
}

}  // namespace
