#include "overlays/GvRubberband.h"

GvRubberband::GvRubberband(IUnknown* outer) : velmar::Unknown(outer) {}

GvRubberband::~GvRubberband() = default;

const WCHAR* GvRubberband::GetClassName() { return u"GvRubberband"; }

HRESULT GvRubberband::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GvRubberband;
  return S_OK;
}
