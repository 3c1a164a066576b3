#include "overlays/GvRubberbandOutline.h"

GvRubberbandOutline::GvRubberbandOutline(IUnknown* outer) : velmar::Unknown(outer) {}

GvRubberbandOutline::~GvRubberbandOutline() = default;

const WCHAR* GvRubberbandOutline::GetClassName() { return u"GvRubberbandOutline"; }

HRESULT GvRubberbandOutline::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GvRubberbandOutline;
  return S_OK;
}
