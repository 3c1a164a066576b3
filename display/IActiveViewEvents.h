#pragma once
#include "display/DisplayTypes.h"

// The globe's view events, received through the connection helper. The display answers them by slot;
// their names on the host's side are not used.
struct IActiveViewEvents : IUnknown {
  NIMBREL_IID("E79C5940-52DD-11D0-98BE-00805F7CED21")
  virtual HRESULT ViewEvents3() = 0;  // 3
  virtual HRESULT ViewEvents4() = 0;  // 4
  virtual HRESULT ViewEvents5() = 0;  // 5
  virtual HRESULT ViewEvents6() = 0;  // 6
  virtual HRESULT ViewEventsNop7() = 0;  // 7 (S_OK, nothing done)
  virtual HRESULT ViewEvents8() = 0;  // 8
  virtual HRESULT ViewEventsReserved9() = 0;  // 9 (not implemented)
  virtual HRESULT ViewEventsNop10() = 0;  // 10 (S_OK, nothing done)
  virtual HRESULT ViewEventsReserved11() = 0;  // 11 (not implemented)
  virtual HRESULT ViewEvents12() = 0;  // 12
  virtual HRESULT ViewEvents13() = 0;  // 13
};
