#include "layers/GlobeDocument.h"

GlobeDocument::GlobeDocument(IUnknown* outer) : velmar::Unknown(outer) {}

GlobeDocument::~GlobeDocument() = default;

const WCHAR* GlobeDocument::GetClassName() { return u"GlobeDocument"; }

HRESULT GlobeDocument::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GlobeDocument;
  return S_OK;
}
