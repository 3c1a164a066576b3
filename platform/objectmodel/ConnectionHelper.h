#pragma once
// The host's connection helper: connects a target to an event source's
// connection point without the source holding a reference to the target.
// The source holds a small forwarder instead, which hands out the target's
// interfaces when the source asks for them; Disconnect (or ClearTarget)
// cuts the link.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_ConnectionHelper = MakeGuid("90723D28-8C8B-11D3-9F50-00C04F6BC979");

struct IEventConnectionHelper : IUnknown {
  NIMBREL_IID("DD94E2FF-873B-11D3-9F69-00C04F6BC61A")
  virtual HRESULT Connect(IUnknown* target, REFIID iid, IUnknown* source) = 0;  // 3
  virtual HRESULT Disconnect(IUnknown* source) = 0;                             // 4
  virtual HRESULT GetTarget(IUnknown** target) = 0;                             // 5
  virtual HRESULT ClearTarget() = 0;                                            // 6
};

namespace nimbrel::om {
void RegisterConnectionHelperClasses();
}  // namespace nimbrel::om
