/*
 * Gives COM access to two time objects and a time value. The second interface adds no slots, so
 * one pointer can answer for either interface id.
 */
#pragma once
#include "display/DisplayTypes.h"

struct ITimeDisplay : IUnknown {
  NIMBREL_IID("DAAD3027-1474-40E2-8908-E27CEF24A526")
  virtual HRESULT get_TimeObjectA(IUnknown** value) = 0;  // 3
  virtual HRESULT put_TimeObjectA(IUnknown* value) = 0;  // 4
  virtual HRESULT get_TimeObjectB(IUnknown** value) = 0;  // 5
  virtual HRESULT put_TimeObjectB(IUnknown* value) = 0;  // 6
  virtual HRESULT get_TimeValue(LONG* value) = 0;  // 7
  virtual HRESULT put_TimeValue(LONG value) = 0;  // 8
};
struct ITimeDisplay2 : ITimeDisplay {
  NIMBREL_IID("2045F389-B48E-4CB6-A63B-D1232C1AF39D")
};
