#include "overlays/GvContainer.h"

GvContainer::GvContainer(IUnknown* outer) : velmar::Unknown(outer) {}

GvContainer::~GvContainer() = default;

const WCHAR* GvContainer::GetClassName() { return u"GvContainer"; }

HRESULT GvContainer::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GvContainer;
  return S_OK;
}
