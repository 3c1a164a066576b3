/*
 * An abstract COM interface whose calls report flags and an active state and take activation,
 * state query and deactivation requests, some with a position.
 */
#pragma once
#include "display/DisplayTypes.h"

// The declaration order fixes the vtable: IUnknown takes slots 0 to 2, so the first method here is
// slot 3. The reserved methods hold places; without AdminReserved8, get_ActiveState would move
// from slot 12 to 11 and callers would reach the wrong method.
struct IActiveViewAdmin : IUnknown {
  NIMBREL_IID("29D89512-AC82-4ECD-B566-6AB28FFAD548")
  virtual HRESULT AdminReserved3() = 0;  // 3 (not implemented)
  virtual HRESULT get_AdminFlags(LONG* flags) = 0;  // 4
  virtual HRESULT OnActivateRequest(LONG kind, LONG unused, LONG x, LONG y, VARIANT_BOOL* handled) = 0;  // 5
  virtual HRESULT OnActiveStateQuery(LONG kind, LONG unused, LONG x, LONG y) = 0;  // 6
  virtual HRESULT OnDeactivate(LONG kind, LONG unused1, LONG unused2, LONG unused3, VARIANT_BOOL* out) = 0;  // 7
  virtual HRESULT AdminReserved8() = 0;  // 8 (not implemented)
  virtual HRESULT AdminReserved9() = 0;  // 9 (not implemented)
  virtual HRESULT AdminReserved10() = 0;  // 10 (not implemented)
  virtual HRESULT AdminReserved11() = 0;  // 11 (not implemented)
  virtual HRESULT get_ActiveState(LONG* state) = 0;  // 12
  virtual HRESULT AdminReserved13() = 0;  // 13 (not implemented)
  virtual HRESULT AdminReserved14() = 0;  // 14 (not implemented)
  virtual HRESULT AdminReserved15() = 0;  // 15 (not implemented)
  virtual HRESULT AdminReserved16() = 0;  // 16 (not implemented)
  virtual HRESULT AdminReserved17() = 0;  // 17 (not implemented)
};
