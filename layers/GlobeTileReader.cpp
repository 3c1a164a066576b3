#include "layers/GlobeTileReader.h"

GlobeTileReader::GlobeTileReader(IUnknown* outer) : velmar::Unknown(outer) {}

GlobeTileReader::~GlobeTileReader() = default;

const WCHAR* GlobeTileReader::GetClassName() { return u"GlobeTileReader"; }

HRESULT GlobeTileReader::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GlobeTileReader;
  return S_OK;
}
