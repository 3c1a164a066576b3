/*
 * An abstract COM interface to numbered statistics, where the index in each call picks the one
 * read, reset or windowed.
 */
#pragma once
#include "display/DisplayTypes.h"

struct IGlobeStatInfo : IUnknown {
  NIMBREL_IID("1641C885-17EF-4531-A507-518CE994A17E")
  virtual HRESULT get_Statistic(LONG index, double* value) = 0;  // 3
  virtual HRESULT ResetStatistic(LONG index) = 0;  // 4
  virtual HRESULT get_StatisticDelta(LONG index, double* value) = 0;  // 5
  virtual HRESULT put_StatisticWindow(LONG index, LONG samples) = 0;  // 6
};
