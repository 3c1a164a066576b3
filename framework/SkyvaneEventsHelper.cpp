#include "framework/SkyvaneEventsHelper.h"

SkyvaneEventsHelper::SkyvaneEventsHelper(IUnknown* outer) : velmar::Unknown(outer) {}

SkyvaneEventsHelper::~SkyvaneEventsHelper() = default;

const WCHAR* SkyvaneEventsHelper::GetClassName() { return u"SkyvaneEventsHelper"; }

HRESULT SkyvaneEventsHelper::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_SkyvaneEventsHelper;
  return S_OK;
}
