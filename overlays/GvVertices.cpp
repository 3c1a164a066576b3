#include "overlays/GvVertices.h"

GvVertices::GvVertices(IUnknown* outer) : velmar::Unknown(outer) {}

GvVertices::~GvVertices() = default;

const WCHAR* GvVertices::GetClassName() { return u"GvVertices"; }

HRESULT GvVertices::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GvVertices;
  return S_OK;
}
