/*
 * Gives COM callers a vector container and a layer's index through out-pointers.
 */
#pragma once
#include "display/DisplayTypes.h"

struct ISkyvaneVectors : IUnknown {
  NIMBREL_IID("B8CAEF96-5BAD-4DC1-9DDE-58E208EBDD62")
  virtual HRESULT get_VectorContainer(IUnknown** container) = 0;  // 3
  virtual HRESULT FindVectorIndex(IUnknown* layer, LONG* index) = 0;  // 4
};
