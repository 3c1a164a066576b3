#pragma once
#include "display/DisplayTypes.h"

// The deprecated form of ISkyvane3: the same operations (an implementation of ISkyvane3 fills both,
// the names being shared), with three more slots inserted: 28 and 55 to 56.
struct ISkyvaneDep : IUnknown {
  NIMBREL_IID("D8709526-3B10-49E2-907A-02FB2E21D027")
  virtual HRESULT get_Scene(IUnknown** scene) = 0;  // 3
  virtual HRESULT putref_Scene(IUnknown* scene) = 0;  // 4
  virtual HRESULT AddViewer(ISceneViewer* viewer) = 0;  // 5
  virtual HRESULT RemoveViewer(ISceneViewer* viewer) = 0;  // 6
  virtual HRESULT FindViewer(BSTR caption, ISceneViewer** viewer) = 0;  // 7
  virtual HRESULT get_Viewers(IUnknown** viewers) = 0;  // 8
  virtual HRESULT putref_MainViewer(ISceneViewer* viewer) = 0;  // 9
  virtual HRESULT get_MainViewer(ISceneViewer** viewer) = 0;  // 10
  virtual HRESULT RefreshViewers() = 0;  // 11
  virtual HRESULT get_IsNavigating(VARIANT_BOOL* navigating) = 0;  // 12
  virtual HRESULT put_IsNavigating(VARIANT_BOOL navigating) = 0;  // 13
  virtual HRESULT put_ViewersFrozen(VARIANT_BOOL frozen) = 0;  // 14
  virtual HRESULT get_ViewersFrozen(VARIANT_BOOL* frozen) = 0;  // 15
  virtual HRESULT put_SceneColorFactors(float r, float g, float b) = 0;  // 16
  virtual HRESULT get_SceneColorFactors(float* r, float* g, float* b) = 0;  // 17
  virtual HRESULT putref_CameraViewer(ISceneViewer* viewer) = 0;  // 18
  virtual HRESULT get_CameraViewer(ISceneViewer** viewer) = 0;  // 19
  virtual HRESULT Redraw(IUnknown* camera) = 0;  // 20: draws a frame of that camera
  virtual HRESULT get_Globe(IUnknown** globe) = 0;  // 21
  virtual HRESULT putref_Globe(IUnknown* globe) = 0;  // 22
  virtual HRESULT put_FetchEnabled(VARIANT_BOOL enabled) = 0;  // 23
  virtual HRESULT put_LayerCombinesMembers() = 0;  // 24
  virtual HRESULT ScreenToGlobe() = 0;  // 25
  virtual HRESULT SurfaceHeight() = 0;  // 26
  virtual HRESULT get_CanRedraw(VARIANT_BOOL* canRedraw) = 0;  // 27
  virtual HRESULT get_ImageBuffer() = 0;  // 28
  virtual HRESULT put_SelectionColor(IColor* color) = 0;  // 29
  virtual HRESULT get_SelectionColor(IColor** color) = 0;  // 30
  virtual HRESULT putref_AdvancedOptions(IUnknown* options) = 0;  // 31
  virtual HRESULT get_AdvancedOptions(IUnknown** options) = 0;  // 32
  virtual HRESULT put_PrintingExporting(VARIANT_BOOL on) = 0;  // 33
  virtual HRESULT get_PrintingExporting(VARIANT_BOOL* on) = 0;  // 34
  virtual HRESULT GetCacheFolderUsage() = 0;  // 35
  virtual HRESULT get_ShowCredits(VARIANT_BOOL* show) = 0;  // 36
  virtual HRESULT put_ShowCredits(VARIANT_BOOL show) = 0;  // 37
  virtual HRESULT SkyvaneReserved37() = 0;  // 38
  virtual HRESULT put_CullFactors() = 0;  // 39
  virtual HRESULT ApplyCullFactors() = 0;  // 40
  virtual HRESULT LocateEx() = 0;  // 41
  virtual HRESULT Locate() = 0;  // 42
  virtual HRESULT LocateWithMode() = 0;  // 43
  virtual HRESULT LocateLayer() = 0;  // 44
  virtual HRESULT get_IsReady(VARIANT_BOOL* ready) = 0;  // 45
  virtual HRESULT InitGLState() = 0;  // 46
  virtual HRESULT put_Visible(VARIANT_BOOL visible) = 0;  // 47
  virtual HRESULT get_Visible(VARIANT_BOOL* visible) = 0;  // 48
  virtual HRESULT SuspendTileLoading() = 0;  // 49
  virtual HRESULT ResumeTileLoading() = 0;  // 50
  virtual HRESULT get_FetchPause(VARIANT_BOOL* pause) = 0;  // 51
  virtual HRESULT put_FetchPause(VARIANT_BOOL pause) = 0;  // 52
  virtual HRESULT get_FetchPauseState(VARIANT_BOOL* suspended) = 0;  // 53
  virtual HRESULT put_FetchPauseState(VARIANT_BOOL suspended) = 0;  // 54
  virtual HRESULT get_ViewersFrozenDep(VARIANT_BOOL* frozen) = 0;  // 55
  virtual HRESULT put_ViewersFrozenDep(VARIANT_BOOL frozen) = 0;  // 56
  virtual HRESULT LocateMultiple() = 0;  // 57
  virtual HRESULT LocateSurface() = 0;  // 58
  virtual HRESULT get_DraftMode(VARIANT_BOOL* on) = 0;  // 59
  virtual HRESULT put_DraftMode(VARIANT_BOOL on) = 0;  // 60
  virtual HRESULT get_DrawLock(VARIANT_BOOL* held) = 0;  // 61
  virtual HRESULT put_DrawLock(VARIANT_BOOL hold) = 0;  // 62
  virtual HRESULT LocateFeature() = 0;  // 63
  virtual HRESULT get_SuspendFetchWhenNavigating(VARIANT_BOOL* on) = 0;  // 64
  virtual HRESULT put_SuspendFetchWhenNavigating(VARIANT_BOOL on) = 0;  // 65
};
struct ISkyvane2Dep : ISkyvaneDep {
  NIMBREL_IID("2773CD5D-8A85-42B5-9264-A5504BEDD708")
};
struct ISkyvane3Dep : ISkyvane2Dep {
  NIMBREL_IID("37F2DEFA-DB68-4FF5-825D-A4ED869CFBD1")
};
