/*
 * Sets up GL extensions, converts or cooks tiles named by plain wide-character strings, and
 * returns the current entry.
 */
#pragma once
#include "display/DisplayTypes.h"

struct ISimpleSkyvanePriv : IUnknown {
  NIMBREL_IID("B1350B36-D182-498E-BA63-47BDAFD5713D")
  virtual HRESULT InitGLExtensions() = 0;  // 3
  virtual HRESULT ConvertToDDT(const WCHAR* path) = 0;  // 4
  virtual HRESULT CookTile(const WCHAR* line) = 0;  // 5
  virtual HRESULT GetCurrentEntry(IUnknown** entry) = 0;  // 6
};
