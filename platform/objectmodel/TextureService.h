#pragma once
// The connection of a layer's service that delivers texture files of the
// layer's "Tables" folder on demand.
#include "platform/com/ComTypes.h"

struct ITextureServiceConnection : IUnknown {
  NIMBREL_IID("A0534365-9CCE-4E17-B70C-0D576CAFD05F")
  virtual HRESULT Reserved3() { return E_NOTIMPL; }
  virtual HRESULT Reserved4() { return E_NOTIMPL; }
  virtual HRESULT Reserved5() { return E_NOTIMPL; }
  virtual HRESULT Reserved6() { return E_NOTIMPL; }
  virtual HRESULT Reserved7() { return E_NOTIMPL; }
  virtual HRESULT Reserved8() { return E_NOTIMPL; }
  virtual HRESULT Reserved9() { return E_NOTIMPL; }
  virtual HRESULT Reserved10() { return E_NOTIMPL; }
  virtual HRESULT Reserved11() { return E_NOTIMPL; }
  virtual HRESULT Reserved12() { return E_NOTIMPL; }
  virtual HRESULT Reserved13() { return E_NOTIMPL; }
  virtual HRESULT Reserved14() { return E_NOTIMPL; }
  virtual HRESULT Reserved15() { return E_NOTIMPL; }
  virtual HRESULT Reserved16() { return E_NOTIMPL; }
  virtual HRESULT Reserved17() { return E_NOTIMPL; }
  virtual HRESULT Reserved18() { return E_NOTIMPL; }
  // 19: the texture files of the listed numbers (an IIndexList) of the
  // layer's number in the service: a byte array of, per listed number in
  // order, a u32 size and that many bytes, optionally followed by 7 bytes of
  // layer settings. Negative: failed; 1: the request flag is to be cleared.
  virtual HRESULT RequestTextures(LONG layerNumber, IUnknown* numbers, VARIANT_BOOL requestFlag, VARIANT* bytes) = 0;
};
