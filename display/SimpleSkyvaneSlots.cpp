// Bodies of the display's slots that answer without doing anything of
// their own: the shared not-implemented answer, the slots that succeed
// without effect, and the operations of the display's later work, which
// answer NotYetAvailable() until they are written.
#include "display/SimpleSkyvane.h"

// Gives the display's remaining slots their bodies, nearly all of them a single return without
// reading or changing the display. A slot either passes on the answer of NotImplemented() or
// returns S_OK as a harmless no-op, and a caller can tell the two apart only by the result. The
// few with real work hand out zeros, the overlay object, or pointers to the engine manager, the
// data library and the multi-LOD handler. Only the overlay is handed out with a reference for the
// caller; the other pointers are not counted here.
HRESULT SimpleSkyvane::DisplayReserved5() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved6() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved7() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved8() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved9() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved10() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved11() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved12() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved13() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved14() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved15() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved17() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved18() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved21() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved26() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved27() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved28() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved30() { return NotImplemented(); }
// Answers S_OK, unlike its neighbours, so a caller that checks results carries on as if the step
// were done. Changing it to NotImplemented() would make such callers stop.
HRESULT SimpleSkyvane::DisplayNop31() { return S_OK; }
HRESULT SimpleSkyvane::DisplayNop32() { return S_OK; }
HRESULT SimpleSkyvane::DisplayReserved33() { return NotImplemented(); }
// Another slot that succeeds without effect in the middle of a run that does not, so the run
// cannot be treated as uniform.
HRESULT SimpleSkyvane::DisplayNop34() { return S_OK; }
HRESULT SimpleSkyvane::DisplayReserved35() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved36() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved37() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved38() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved39() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved40() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved41() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved42() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved43() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved44() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved45() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved46() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved47() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved48() { return NotImplemented(); }
// Zero is the whole answer and does not depend on the display's state. A null pointer is accepted
// and still succeeds, unlike in get_OverlayObject.
HRESULT SimpleSkyvane::GetZeroValue(LONG* value) {
  if (value) *value = 0;
  return S_OK;
}
HRESULT SimpleSkyvane::DisplayReserved50() { return NotImplemented(); }
// An overlay that was never set, or was set to null, is no error: the caller gets null with S_OK
// and must test the pointer as well as the result.
HRESULT SimpleSkyvane::get_OverlayObject(IUnknown** overlay) {
  if (overlay == nullptr) return E_POINTER;
  *overlay = overlayObject.GetInterfacePtr();
  // The reference is added for the caller, who has to release it; the display keeps its own.
  if (*overlay) (*overlay)->AddRef();
  return S_OK;
}
HRESULT SimpleSkyvane::putref_OverlayObject(IUnknown* overlay) {
  // Null is accepted and clears the overlay. The object is not asked for any other interface here,
  // so get_OverlayObject returns what was stored.
  overlayObject = overlay;
  return S_OK;
}
HRESULT SimpleSkyvane::DisplayReserved53() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved54() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved56() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved57() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved58() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved59() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved60() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved61() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved62() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved63() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved64() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved65() { return NotImplemented(); }
HRESULT SimpleSkyvane::DisplayReserved66() { return NotImplemented(); }
// The number 67 occurs under two prefixes, so this and the next slot are separate methods; keep
// the prefix when looking for callers.
HRESULT SimpleSkyvane::AppDisplayNop67() { return S_OK; }
HRESULT SimpleSkyvane::ScreenDisplay2Nop67() { return S_OK; }
HRESULT SimpleSkyvane::ScreenDisplay2Nop68() { return S_OK; }
// Each pointer is tested by itself, so a caller may ask for one value and pass null for the other;
// even two nulls succeed.
HRESULT SimpleSkyvane::GetZeroValues(LONG* first, LONG* second) {
  if (first) *first = 0;
  if (second) *second = 0;
  return S_OK;
}
HRESULT SimpleSkyvane::ScreenDisplay2Nop70() { return S_OK; }
HRESULT SimpleSkyvane::ScreenDisplay2Nop73() { return S_OK; }
HRESULT SimpleSkyvane::DrawReserved3() { return NotImplemented(); }
HRESULT SimpleSkyvane::DrawReserved4() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved3() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved8() { return NotImplemented(); }
// None of the arguments is used, so the flag keeps whatever the caller had in it. Read it only
// after a success.
HRESULT SimpleSkyvane::UnpackNormal(double, IUnknown*, VARIANT_BOOL*) { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved10() { return NotImplemented(); }
// As with the normal, nothing is written: both coordinates keep the caller's values and must not
// be taken for unpacked ones.
HRESULT SimpleSkyvane::UnpackTextureCoordinates(double, double*, double*, void*) { return NotImplemented(); }
// Takes no vertices from the arrays. A strip is drawn one vertex at a time instead:
// BeginTriangleStrip, BeginPrimitive, one of the AddVertices methods for each vertex, then
// EndTriangleStripPrimitive.
HRESULT SimpleSkyvane::AddTriangleStrip(LONG, LONG, double*, double*, double*) { return NotImplemented(); }
// The same holds for fans, with BeginTriangleFan and EndTriangleFanPrimitive around the vertices.
HRESULT SimpleSkyvane::AddTriangleFan(LONG, LONG, double*, double*, double*) { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved15() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved16() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved17() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved18() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved19() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved20() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved21() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved22() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved23() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved24() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved25() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved26() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved27() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved28() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved29() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved30() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved31() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved34() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved35() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved42() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved43() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved44() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved47() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved48() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved49() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved51() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved52() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved53() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved56() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved57() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved59() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved60() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved61() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved62() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved63() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved64() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved68() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved76() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved77() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved98() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved99() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved100() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved101() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved105() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved107() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved108() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved109() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved110() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved113() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved116() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved117() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved130() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved131() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved135() { return NotImplemented(); }
HRESULT SimpleSkyvane::Priv3DReserved138() { return NotImplemented(); }
// The caller borrows the pointer and must not release it as it would a COM result.
HRESULT SimpleSkyvane::get_EngineManager(vozManager** manager) {
  if (manager == nullptr) return E_POINTER;
  *manager = engineManager;  // not counted
  return S_OK;
}
// Handed out as stored, without a reference being added here; a null library also comes back with
// S_OK, so success alone does not prove that there is one.
HRESULT SimpleSkyvane::get_DataLibrary(DataLibrary** library) {
  if (library == nullptr) return E_POINTER;
  *library = dataLibrary;
  return S_OK;
}
// The handler goes out as an MLT::MLT_Handler*.
HRESULT SimpleSkyvane::get_MultiLODHandler(void** handler) {
  // Only the place for the answer is tested; whether the handler is recording makes no difference
  // here, in contrast to RecordingHandler.
  if (handler == nullptr) return E_POINTER;
  *handler = Handler();
  return S_OK;
}
HRESULT SimpleSkyvane::OverlaysNop3() { return S_OK; }
