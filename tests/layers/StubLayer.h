#pragma once
// The base of the tests' own layers: every ILayer slot but the name answers
// E_NOTIMPL (the document and layer file code only names and persists them).
#include "platform/objectmodel/Layer.h"

namespace layers_test {

struct StubLayer : ILayer {
  HRESULT get_Valid(VARIANT_BOOL* v) override { return v ? (*v = VARIANT_TRUE, S_OK) : E_POINTER; }
  HRESULT get_AreaOfInterest(IEnvelope**) override { return E_NOTIMPL; }
  HRESULT get_MinimumScale(double*) override { return E_NOTIMPL; }
  HRESULT put_MinimumScale(double) override { return E_NOTIMPL; }
  HRESULT get_MaximumScale(double*) override { return E_NOTIMPL; }
  HRESULT put_MaximumScale(double) override { return E_NOTIMPL; }
  HRESULT get_Visible(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Visible(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_Cached(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Cached(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT putref_SpatialReference(ISpatialReference*) override { return E_NOTIMPL; }
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
};

}  // namespace layers_test
