#include "overlays/GvArray.h"

GvArray::GvArray(IUnknown* outer) : velmar::Unknown(outer) {}

GvArray::~GvArray() = default;

const WCHAR* GvArray::GetClassName() { return u"GvArray"; }

HRESULT GvArray::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GvArray;
  return S_OK;
}
