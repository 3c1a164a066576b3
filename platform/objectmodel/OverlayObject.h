#pragma once
// The display's overlay object: a cancel tracker the drawing paths reset
// before a layer draws itself. Ours: created by CLSID_OverlayObject.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

inline constexpr CLSID CLSID_OverlayObject = MakeGuid("4F2B8D31-6A0C-4E57-B9D2-7C1E3A5F8B01");

struct IOverlayObject : IUnknown {
  NIMBREL_IID("4F2B8D32-6A0C-4E57-B9D2-7C1E3A5F8B01")
  virtual HRESULT Reset() = 0;                      // 3: a new drawing starts (not cancelled)
  virtual HRESULT put_CheckInterval(LONG ms) = 0;   // 4: how often a drawing asks (0: every time)
  virtual HRESULT get_Cancelled(VARIANT_BOOL* cancelled) = 0;  // 5
  virtual HRESULT Cancel() = 0;                     // 6
  virtual HRESULT get_ResetCount(LONG* count) = 0;  // 7: Reset calls so far
};

namespace nimbrel::om {

void RegisterOverlayObjectClasses();

}  // namespace nimbrel::om
