/*
 * Takes the place of a real display so that tests can see a layer's drawing calls as data. The
 * layer sets a symbol and a draw parameter, then calls a geometry method; the four geometry
 * methods meet in Record, which joins the geometry's type with the state set last and appends it
 * to a list. Tests set the public fields beforehand to steer the answers and read them afterwards.
 * Calls with no part in this mostly answer E_NOTIMPL, so a layer that comes to rely on one sees a
 * failure.
 */
#pragma once
// A screen display double for layer drawing tests: it records what a layer
// draws (the symbol set before each geometry, the draw parameter, the
// geometry type and its object id) and can answer a drawing extent, a
// display transformation, or a failure from a chosen drawing call.
#include <vector>

#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"

namespace omtest {

// A copy of the state at one moment, so later symbol or parameter changes leave earlier entries
// alone. Record fills it by position: swapping the two LONG fields would still compile but mix up
// their values.
struct DrawnFeature {
  LONG type;       // 1 point, 2 multipoint, 3 polyline, 4 polygon
  LONG parameter;  // the draw parameter when drawn
  IUnknown* symbol;  // not counted: compared by identity only
};

class RecordingDisplay : public IScreenDisplay, public IDraw {
 public:
  virtual ~RecordingDisplay() = default;
  // Told of every geometry drawn (after it was recorded).
  virtual void OnDrawn(LONG, IGeometry*) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // IUnknown is answered through the same base each time, because COM tells objects apart by
    // that pointer. The casts matter, since the two bases lie at different addresses and void*
    // would lose the adjustment.
    if (riid == IID_IUnknown || riid == IDisplay::kIID || riid == IScreenDisplay::kIID) return static_cast<IScreenDisplay*>(this);
    // With answersDraw off the object looks like a display without IDraw. Pointers given out
    // earlier keep working.
    if (riid == IDraw::kIID) return answersDraw ? static_cast<IDraw*>(this) : nullptr;
    return nullptr;
  }
  std::vector<DrawnFeature> drawn;
  // Null until the first SetSymbol, so a null in an entry can reveal a geometry drawn before its
  // symbol was set.
  IUnknown* symbol = nullptr;
  // Stays -1 until a layer puts a parameter.
  LONG parameter = -1;
  bool answersDraw = true;
  nimbrel::om::Ref<IEnvelope> extent;       // the IDraw drawing extent (none: S_FALSE)
  nimbrel::om::Ref<IUnknown> transform;     // the display transformation
  // The default 0 matches none of the types 1 to 4, so nothing fails unless a test asks for it.
  LONG failOnType = 0;                      // that drawing call fails with E_FAIL
  // Counts repeated settings of the same symbol too.
  int symbolCalls = 0;

  // Both refusals return before anything is stored, so the list holds successful drawings only.
  // With failOnType 3 a polyline gives E_FAIL and no entry, while a polygon is still recorded.
  HRESULT Record(LONG type, IGeometry* g) {
    if (!g) return E_INVALIDARG;
    if (type == failOnType) return E_FAIL;
    drawn.push_back({type, parameter, symbol});
    OnDrawn(type, g);
    return S_OK;
  }
  HRESULT SetSymbol(IUnknown* s) override { ++symbolCalls; symbol = s; return S_OK; }
  HRESULT DrawPoint(IGeometry* g) override { return Record(1, g); }
  HRESULT DrawMultipoint(IGeometry* g) override { return Record(2, g); }
  HRESULT DrawPolyline(IGeometry* g) override { return Record(3, g); }
  HRESULT DrawPolygon(IGeometry* g) override { return Record(4, g); }
  // Accepted without an entry, so counts of the list cover geometries only.
  HRESULT DrawText(IGeometry*, BSTR) override { return S_OK; }
  // Answers S_OK whether or not a transformation was set, unlike get_DrawExtent.
  HRESULT get_Transform(IUnknown** t) override { return t ? (transform.CopyTo(t), S_OK) : E_POINTER; }
  // IDraw
  HRESULT DrawReserved3() override { return E_NOTIMPL; }
  HRESULT DrawReserved4() override { return E_NOTIMPL; }
  // Records nothing: entries come only from the four typed drawing calls.
  HRESULT Draw(IGeometry*) override { return E_NOTIMPL; }
  // Overwrites the variant without clearing it, so it must not hold anything that needs freeing.
  HRESULT get_DrawParameter(VARIANT* v) override { return v ? (v->vt = VT_I4, v->lVal = parameter, S_OK) : E_POINTER; }
  // A variant of another type is refused and the former parameter stays.
  HRESULT put_DrawParameter(VARIANT v) override { return v.vt == VT_I4 ? (parameter = v.lVal, S_OK) : E_INVALIDARG; }
  HRESULT get_DrawExtent(IEnvelope** e) override {
    if (!e) return E_POINTER;
    extent.CopyTo(e);
    // S_FALSE passes SUCCEEDED, so a caller has to compare with S_OK or look at the pointer.
    return extent ? S_OK : S_FALSE;
  }
  // The transformation is the test's choice, through the field; a layer cannot replace it.
  HRESULT putref_Transform(IUnknown*) override { return E_NOTIMPL; }
  HRESULT DisplayReserved5() override { return E_NOTIMPL; }
  HRESULT DisplayReserved6() override { return E_NOTIMPL; }
  HRESULT DisplayReserved7() override { return E_NOTIMPL; }
  HRESULT DisplayReserved8() override { return E_NOTIMPL; }
  HRESULT DisplayReserved9() override { return E_NOTIMPL; }
  HRESULT DisplayReserved10() override { return E_NOTIMPL; }
  HRESULT DisplayReserved11() override { return E_NOTIMPL; }
  HRESULT DisplayReserved12() override { return E_NOTIMPL; }
  HRESULT DisplayReserved13() override { return E_NOTIMPL; }
  HRESULT DisplayReserved14() override { return E_NOTIMPL; }
  HRESULT DisplayReserved15() override { return E_NOTIMPL; }
  // Like the other refused getters, leaves its output argument unwritten.
  HRESULT get_DeviceValue(LONG*) override { return E_NOTIMPL; }
  HRESULT DisplayReserved17() override { return E_NOTIMPL; }
  HRESULT DisplayReserved18() override { return E_NOTIMPL; }
  HRESULT DisplayReserved21() override { return E_NOTIMPL; }
  HRESULT DisplayReserved26() override { return E_NOTIMPL; }
  HRESULT DisplayReserved27() override { return E_NOTIMPL; }
  HRESULT DisplayReserved28() override { return E_NOTIMPL; }
  HRESULT get_MainViewerWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT DisplayReserved30() override { return E_NOTIMPL; }
  HRESULT DisplayNop31() override { return E_NOTIMPL; }
  HRESULT DisplayNop32() override { return E_NOTIMPL; }
  HRESULT DisplayReserved33() override { return E_NOTIMPL; }
  HRESULT DisplayNop34() override { return E_NOTIMPL; }
  HRESULT DisplayReserved35() override { return E_NOTIMPL; }
  HRESULT DisplayReserved36() override { return E_NOTIMPL; }
  HRESULT DisplayReserved37() override { return E_NOTIMPL; }
  HRESULT DisplayReserved38() override { return E_NOTIMPL; }
  HRESULT DisplayReserved39() override { return E_NOTIMPL; }
  HRESULT DisplayReserved40() override { return E_NOTIMPL; }
  HRESULT DisplayReserved41() override { return E_NOTIMPL; }
  HRESULT DisplayReserved42() override { return E_NOTIMPL; }
  HRESULT DisplayReserved43() override { return E_NOTIMPL; }
  HRESULT DisplayReserved44() override { return E_NOTIMPL; }
  HRESULT DisplayReserved45() override { return E_NOTIMPL; }
  HRESULT DisplayReserved46() override { return E_NOTIMPL; }
  HRESULT DisplayReserved47() override { return E_NOTIMPL; }
  HRESULT DisplayReserved48() override { return E_NOTIMPL; }
  HRESULT GetZeroValue(LONG*) override { return E_NOTIMPL; }
  HRESULT DisplayReserved50() override { return E_NOTIMPL; }
  HRESULT get_OverlayObject(IUnknown**) override { return E_NOTIMPL; }
  HRESULT putref_OverlayObject(IUnknown*) override { return E_NOTIMPL; }
  HRESULT DisplayReserved53() override { return E_NOTIMPL; }
  HRESULT DisplayReserved54() override { return E_NOTIMPL; }
  HRESULT InvalidateRect(LONG, LONG, RECT*) override { return E_NOTIMPL; }
  HRESULT DisplayReserved56() override { return E_NOTIMPL; }
  HRESULT DisplayReserved57() override { return E_NOTIMPL; }
  HRESULT DisplayReserved58() override { return E_NOTIMPL; }
  HRESULT DisplayReserved59() override { return E_NOTIMPL; }
  HRESULT DisplayReserved60() override { return E_NOTIMPL; }
  HRESULT DisplayReserved61() override { return E_NOTIMPL; }
  HRESULT DisplayReserved62() override { return E_NOTIMPL; }
  HRESULT DisplayReserved63() override { return E_NOTIMPL; }
  HRESULT DisplayReserved64() override { return E_NOTIMPL; }
  HRESULT DisplayReserved65() override { return E_NOTIMPL; }
  HRESULT DisplayReserved66() override { return E_NOTIMPL; }
};

}  // namespace omtest
