// Navigation, the fetch pause, the tile-loading suspension, visibility and
// draft mode of the display.
#include <cmath>

#include "datasources/TileLoader.h"
#include "display/FireSkyvaneEvent.h"
#include "display/GLThread.h"
#include "display/Skyvane.h"
#include "framework/SettingsKey.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/Scene.h"
#include "platform/windows/Messages.h"
#include "platform/windows/Registry.h"
#include "platform/windows/Sync.h"

namespace {

// The tile loading suspension of the display that last started navigating
// with fetching suspended.
VARIANT_BOOL g_suspendedAtNavigationStart = 0;

// Slot n (no arguments) of the view-event object.
void TellViewEventObject(IUnknown* object, int slot) {
  // The null test has to come first because the function table is read through the pointer. Slots
  // count from 0 at QueryInterface, so a wrong number would call a different method.
  if (object == nullptr) return;
  using Fn = HRESULT (*)(IUnknown*);
  (*reinterpret_cast<Fn**>(object))[slot](object);
}

// Pauses the loader and the GL thread's fetching passes without waiting for
// the workers or a running pass.
void QuickPause() {
  // There may be no loader, in which case just the GL thread's flag is cleared.
  if (MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader()) loader->QuickPause();
  GLThreadState& state = GetGLThreadState();
  if (state.fetchEnabled) state.fetchEnabled = 0;
}

// Counterpart of QuickPause: sets the loader's run event and allows fetching again. The GL thread
// is woken only if its flag was off, tiles remain and its event exists, so a repeated call does
// not wake it again.
void QuickResume() {
  if (MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader()) SetEvent(loader->GetRunEvent());
  GLThreadState& state = GetGLThreadState();
  if (!state.fetchEnabled) {
    state.fetchEnabled = 1;
    if (state.remainingTiles > 0 && state.wakeEvent != nullptr) SetEvent(state.wakeEvent);
  }
}

}  // namespace

// Shared by all displays. It remembers that put_DraftMode has applied the level-of-detail offsets,
// so that switching draft mode on twice does not apply them twice.
bool& Skyvane::DraftLodApplied() {
  static bool applied = false;
  return applied;
}

HRESULT Skyvane::get_IsNavigating(VARIANT_BOOL* navigating) {
  if (navigating == nullptr) return E_POINTER;
  *navigating = isNavigating;
  return S_OK;
}

// Acts on the change between zero and non-zero. A start informs the engine and the view-event
// object and may pause fetching; an end informs them and the event sinks, measures the target
// distance anew, refreshes features and viewers, and then lifts the pause.
HRESULT Skyvane::put_IsNavigating(VARIANT_BOOL navigating) {
  const bool starting = isNavigating == 0 && navigating != 0;
  const bool ending = isNavigating != 0 && navigating == 0;
  // Going from one non-zero value to another, such as 1 to -1, stores the value but sends no
  // second start notice.
  if (!starting && !ending) {
    isNavigating = navigating;
    return S_OK;
  }
  if (starting) {
    // Stored before anyone is told, so that a handler asking get_IsNavigating during the notice
    // sees the new state.
    isNavigating = navigating;
    if (engineManager) engineManager->SetIsNavigating(true);
    TellViewEventObject(viewEventObject.GetInterfacePtr(), 14);
    if (suspendFetchWhenNavigating) {
      // Remembers whether loading was already suspended. If it was, neither the start nor the end
      // touches the loader, so a suspension set earlier outlasts the navigation.
      g_suspendedAtNavigationStart = tileLoadingSuspended;
      if (engineManager) engineManager->ClearFetchQueue();
      if (!g_suspendedAtNavigationStart) QuickPause();
    }
    return S_OK;
  }
  isNavigating = 0;
  if (engineManager) engineManager->SetIsNavigating(false);
  FireSkyvaneEvent(this, [](ISkyvaneEvents* sink) { sink->OnNavigationStopped(); });
  TellViewEventObject(viewEventObject.GetInterfacePtr(), 15);
  // Without a main viewer the first one in the list is adopted, and the AddRef gives the member
  // its own reference.
  if (mainViewer == nullptr && viewers.GetCount() > 0 && viewers[0] != nullptr) {
    mainViewer = viewers[0];
    mainViewer->AddRef();
  }
  if (mainViewer != nullptr && currentCamera != nullptr) {
    // Example: a viewport of 0, 0, 800, 600 is picked at 400, 300.
    const LONG cx = (frame.viewport[0] + frame.viewport[2]) / 2;
    const LONG cy = (frame.viewport[1] + frame.viewport[3]) / 2;
    ICameraPick* pick = nullptr;
    currentCamera->QueryInterface(ICameraPick::kIID, reinterpret_cast<void**>(&pick));
    if (pick != nullptr) {
      double x = 0, y = 0, z = 0;
      // Compared with S_OK and not tested with SUCCEEDED, so an S_FALSE answer leaves the target
      // distance as it was.
      if (pick->GetSurfacePoint(static_cast<ISkyvane3*>(this), mainViewer, cx, cy, VARIANT_TRUE, &x, &y, &z) == S_OK) {
        IGlobeViewer* globeViewer = nullptr;
        mainViewer->QueryInterface(IGlobeViewer::kIID, reinterpret_cast<void**>(&globeViewer));
        if (globeViewer != nullptr) {
          // The distance is the length of the picked vector: 3, 4, 12 gives 13.
          globeViewer->put_TargetDistance(std::sqrt(x * x + y * y + z * z));
          globeViewer->Release();
        }
      }
      pick->Release();
    }
    mainViewer->Redraw(VARIANT_TRUE);
  }
  for (int i = 0; i < layerRecords.GetCount(); ++i) {
    LayerInfo* record = layerRecords[i];
    // Records without a data set and disabled data sets are passed over; of the rest, types 2 to 5
    // have their feature coordinates refreshed.
    if (record == nullptr || record->dataSet == nullptr || !record->dataSet->GetEnable()) continue;
    const int type = record->dataSet->GetDataType();
    if (type >= 2 && type <= 5 && engineManager) engineManager->RefreshFeaturesXYZ(record->dataSet, false);
  }
  RefreshViewers();
  // Comes last, so fetching starts again after the features and viewers have been refreshed.
  if (suspendFetchWhenNavigating && !g_suspendedAtNavigationStart) QuickResume();
  return S_OK;
}

// Readiness is the visible flag brought to VARIANT_TRUE or VARIANT_FALSE; get_Visible hands out
// the stored value unchanged.
HRESULT Skyvane::get_IsReady(VARIANT_BOOL* ready) {
  if (ready == nullptr) return E_POINTER;
  *ready = visible ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Showing the display is refused while a frame is cooking; hiding it is allowed. The return code
// otherwise tells the former state, S_OK if it was visible, so S_FALSE can mean either refused or
// previously hidden.
HRESULT Skyvane::put_Visible(VARIANT_BOOL value) {
  if (frame.cooking && value != 0) return S_FALSE;
  const VARIANT_BOOL old = visible;
  visible = value;
  // Viewers are told only when the value changes, and those without the visibility interface are
  // skipped.
  if (old != value) {
    for (int i = viewers.GetCount() - 1; i >= 0; --i) {
      if (viewers[i] == nullptr) continue;
      IViewerVisibility* visibility = nullptr;
      viewers[i]->QueryInterface(IViewerVisibility::kIID, reinterpret_cast<void**>(&visibility));
      if (visibility == nullptr) continue;
      visibility->put_Visible(value);
      visibility->Release();
    }
  }
  return old ? S_OK : S_FALSE;
}

HRESULT Skyvane::get_Visible(VARIANT_BOOL* value) {
  if (value == nullptr) return E_POINTER;
  *value = visible;
  return S_OK;
}

HRESULT Skyvane::get_FetchPause(VARIANT_BOOL* pause) {
  if (pause == nullptr) return E_POINTER;
  *pause = fetchPause;
  return S_OK;
}

HRESULT Skyvane::put_FetchPause(VARIANT_BOOL pause) {
  // Work on the GL thread that polls for cancellation sees an Escape.
  if (pause != 0 && fetchPause == 0) PostThreadMessageW(GetGLThreadState().threadId, WM_KEYDOWN, VK_ESCAPE, 1);
  // The engine is told on every call, whereas the Escape above is posted only when the pause goes
  // from off to on.
  if (engineManager) engineManager->SetFetchPause(pause != 0);
  fetchPause = pause;
  return S_OK;
}

HRESULT Skyvane::get_FetchPauseState(VARIANT_BOOL* suspended) {
  if (suspended == nullptr) return E_POINTER;
  *suspended = tileLoadingSuspended;
  return S_OK;
}

HRESULT Skyvane::put_FetchPauseState(VARIANT_BOOL suspended) {
  // Setting the same value again must not suspend or resume a second time.
  if (suspended == tileLoadingSuspended) return S_OK;
  tileLoadingSuspended = suspended;
  if (suspended != 0) {
    SuspendTileLoading();
  } else {
    ResumeTileLoading();
  }
  return S_OK;
}

HRESULT Skyvane::get_DraftMode(VARIANT_BOOL* on) {
  if (on == nullptr) return E_POINTER;
  *on = draftMode;
  return S_OK;
}

// Collects the draft settings, hands them to the engine, adjusts the level of detail and finally
// runs through a navigation change so that the new mode reaches the layers and viewers.
HRESULT Skyvane::put_DraftMode(VARIANT_BOOL on) {
  const VARIANT_BOOL old = draftMode;
  draftMode = on;
  // Lowering the level of detail follows the switch unless the registry value read below turns it
  // off.
  bool decreaseLod = on != 0;
  vozDraftModeParams params{};
  // These defaults hold for a setting whose registry value, or whose whole key, is absent.
  params.remove3D = true;
  params.removeTextures = true;
  params.simplifyLines = true;
  params.drawLess = true;
  params.reduction = 4;
  if (on != 0) {
    HKEY key = nullptr;
    const String path = MapRegistryKeyPath(u"SOFTWARE\\VELMAR\\Nimbrel\\Settings");
    // Read each time the mode is switched on, so changed settings take effect the next time.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      DWORD value = 0;
      if (velmar::ReadRegistryDword(key, u"Draft Mode: Decrease LOD", &value)) decreaseLod = value != 0;
      if (velmar::ReadRegistryDword(key, u"Draft Mode: Remove 3D Symbols", &value)) params.remove3D = value != 0;
      if (velmar::ReadRegistryDword(key, u"Draft Mode: Remove Textures", &value)) params.removeTextures = value != 0;
      if (velmar::ReadRegistryDword(key, u"Draft Mode: Simplify Lines", &value)) params.simplifyLines = value != 0;
      if (velmar::ReadRegistryDword(key, u"Draft Mode: Draw Less Features", &value)) params.drawLess = value != 0;
      if (velmar::ReadRegistryDword(key, u"Draft Mode: Feature Reduction #", &value))
        params.reduction = static_cast<int32_t>(value);
      RegCloseKey(key);
    }
  }
  if (engineManager) engineManager->SetDraftMode(draftMode != 0, params);
  if (decreaseLod && on != 0) {
    // With no options object the mark stays false, so a later call can still apply the offsets.
    if (!DraftLodApplied() && options) {
      options->PutLevelOfDetailOffset(0, 0.2);
      options->PutLevelOfDetailOffset(1, 0.2);
      DraftLodApplied() = true;
    }
  } else if (old != 0) {
    // Reached on switching off, and also when draft mode is set again after the setting has been
    // turned off; both drop the earlier offsets.
    if (options) options->ResetLevelOfDetail();
    DraftLodApplied() = false;
  }
  // Both orders pass through the end of a navigation, which refreshes features and viewers, and
  // leave the display navigating or not as before. Event sinks do see a navigation stop.
  if (isNavigating == 0) {
    put_IsNavigating(VARIANT_TRUE);
    put_IsNavigating(VARIANT_FALSE);
  } else {
    put_IsNavigating(VARIANT_FALSE);
    put_IsNavigating(VARIANT_TRUE);
  }
  return S_OK;
}

HRESULT Skyvane::get_SuspendFetchWhenNavigating(VARIANT_BOOL* on) {
  if (on == nullptr) return E_POINTER;
  *on = suspendFetchWhenNavigating;
  return S_OK;
}

HRESULT Skyvane::put_SuspendFetchWhenNavigating(VARIANT_BOOL on) {
  suspendFetchWhenNavigating = on;
  if (engineManager) engineManager->SetIsFetchingSuspendedWhenNavigating(on == VARIANT_TRUE);
  return S_OK;
}

HRESULT Skyvane::put_SceneModeFlag(VARIANT_BOOL on) {
  // Stored even without a scene, so the getter still reports what was asked for.
  sceneModeFlag = on;
  if (scene) scene->SetModeFlag(0, on != 0);
  RefreshViewers();
  return S_OK;
}

HRESULT Skyvane::get_SceneModeFlag(VARIANT_BOOL* on) {
  if (on == nullptr) return E_POINTER;
  *on = sceneModeFlag;
  return S_OK;
}
