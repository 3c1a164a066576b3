// Bodies of the display's slots that answer without doing anything of
// their own: the shared not-implemented answer, the slots that succeed
// without effect, and the operations of the display's later work, which
// answer NotYetAvailable() until they are written.
#include "display/Skyvane.h"

HRESULT Skyvane::SkyvaneReserved37() { return NotImplemented(); }
HRESULT Skyvane::LocateEx() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::Locate() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::LocateWithMode() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::LocateLayer() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::LocateMultiple() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::LocateSurface() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::get_DrawLock(VARIANT_BOOL*) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::put_DrawLock(VARIANT_BOOL) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::get_ImageBuffer() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::LayersNop12() { return S_OK; }
HRESULT Skyvane::ViewEventsNop7() { return S_OK; }
HRESULT Skyvane::ViewEventsReserved9() { return NotImplemented(); }
HRESULT Skyvane::ViewEventsNop10() { return S_OK; }
HRESULT Skyvane::ViewEventsReserved11() { return NotImplemented(); }
HRESULT Skyvane::putref_SceneGraph(IUnknown*) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::get_SceneGraph(IUnknown**) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::get_IsInternal(VARIANT_BOOL*) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::SceneGraphReserved6() { return NotImplemented(); }
HRESULT Skyvane::SceneGraphReserved7() { return NotImplemented(); }
HRESULT Skyvane::SceneGraphReserved8() { return NotImplemented(); }
HRESULT Skyvane::SceneGraphReserved9() { return NotImplemented(); }
HRESULT Skyvane::Display3DReserved5() { return NotImplemented(); }
HRESULT Skyvane::Display3DReserved6() { return NotImplemented(); }
HRESULT Skyvane::Display3DReserved7() { return NotImplemented(); }
HRESULT Skyvane::Display3DReserved8() { return NotImplemented(); }
HRESULT Skyvane::Display3DNop10() { return S_OK; }
HRESULT Skyvane::get_HasLayerRecords(VARIANT_BOOL*) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::put_GlobalFlag() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::put_LayerAlphaThreshold() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::put_LayerDistanceThresholds() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::ForwardQuery() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::ScreenToGlobePoint() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::AttachLayerToGroup() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::put_LayerDistanceThresholdsEx() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::put_CookingMode(VARIANT_BOOL) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::DrawDrapedContainer() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::SupportsDirectDrawForLayer() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::ClearCloakedFeatures(LONG) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::PrivNop36() { return S_OK; }
HRESULT Skyvane::GetVectorArrays() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::PrivOp38() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::put_VideoLayerState() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::ApplyVideoLayerState() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::CloakAndDrawFeatures() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::DrawFeatureGeometries() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::CloakFeatures() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::PrivOp44() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::ClearPendingVectorItems() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::AddLayerVectorContainer() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::UncloakLayerFeature() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::CloakLayerFeature() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::PrivOp58() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::GetCloakedExtent() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::UncloakAll() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::PrivOp63() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::putref_Listener(IUnknown*) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::ReleaseListener() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::PrivOp74() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::ReportProgress() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::CookLayerTextures() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::PrivOp80() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::PrivOp81() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::PrivOp82() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::ToggleCustomMode() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::RefreshGroupMembers() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::OpenCacheFolder() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::get_VectorContainer() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::FindVectorIndex() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::SelectByScreenShape() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::SelectionReserved5() { return NotImplemented(); }
HRESULT Skyvane::put_CursorUpdating(VARIANT_BOOL) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::get_CursorUpdating(VARIANT_BOOL*) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::put_CursorUpdateEnabled(VARIANT_BOOL) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::get_CursorUpdateEnabled(VARIANT_BOOL*) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::AdminReserved3() { return NotImplemented(); }
HRESULT Skyvane::get_AdminFlags() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::OnActivateRequest() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::OnActiveStateQuery() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::OnDeactivate() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::AdminReserved8() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved9() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved10() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved11() { return NotImplemented(); }
HRESULT Skyvane::get_ActiveState() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::AdminReserved13() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved14() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved15() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved16() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved17() { return NotImplemented(); }
HRESULT Skyvane::get_MainViewerWindow(HWND*) { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::LeaveDrawScope() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::ScreenToSurfacePoint() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::Priv3DOp11() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::ScreenToGlobeRay() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::ScreenToGlobeRay2() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::CopyImageToBuffer() { return NotYetAvailable(); }  // placeholder
HRESULT Skyvane::EnableBackFaceCulling() { return NotImplemented(); }
