#include "framework/GlobeAdvancedOptions.h"

GlobeAdvancedOptions::GlobeAdvancedOptions(IUnknown* outer) : velmar::Unknown(outer) {}

GlobeAdvancedOptions::~GlobeAdvancedOptions() = default;

const WCHAR* GlobeAdvancedOptions::GetClassName() { return u"GlobeAdvancedOptions"; }

HRESULT GlobeAdvancedOptions::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GlobeAdvancedOptions;
  return S_OK;
}
