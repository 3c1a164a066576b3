#include "jobs/CacheGenerator.h"

CacheGenerator::CacheGenerator(IUnknown* outer) : velmar::Unknown(outer) {}

CacheGenerator::~CacheGenerator() = default;

const WCHAR* CacheGenerator::GetClassName() { return u"CacheGenerator"; }

HRESULT CacheGenerator::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_CacheGenerator;
  return S_OK;
}
