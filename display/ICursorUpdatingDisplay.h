/*
 * An abstract COM interface with two VARIANT_BOOL properties, each written and read through its
 * own pair of slots.
 */
#pragma once
#include "display/DisplayTypes.h"

struct ICursorUpdatingDisplay : IUnknown {
  NIMBREL_IID("9D88DCF1-BE5A-4CC7-BC8F-3B4B63B8C848")
  virtual HRESULT put_CursorUpdating(VARIANT_BOOL on) = 0;  // 3
  virtual HRESULT get_CursorUpdating(VARIANT_BOOL* on) = 0;  // 4
  virtual HRESULT put_CursorUpdateEnabled(VARIANT_BOOL on) = 0;  // 5
  virtual HRESULT get_CursorUpdateEnabled(VARIANT_BOOL* on) = 0;  // 6
};
