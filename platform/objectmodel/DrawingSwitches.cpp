/*
 * Switch objects hold no value of their own: each switch class keeps one atomic flag for the whole
 * process, so what is set through one object is read through any other of its class.
 * ProcessSwitchOn reads a flag by making a short-lived object and asking it.
 */
#include "platform/objectmodel/DrawingSwitches.h"

#include <atomic>

namespace nimbrel::om {
namespace {

// The number makes two distinct types, each with its own static flag in Value.
template <int kWhich>
class ProcessSwitch final : public IProcessSwitch {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IProcessSwitch::kIID) return static_cast<IProcessSwitch*>(this);
    return nullptr;
  }
  HRESULT get_On(VARIANT_BOOL* on) override {
    if (!on) return E_POINTER;
    *on = Value().load() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_On(VARIANT_BOOL on) override {
    // Any nonzero value counts as on, not just VARIANT_TRUE.
    Value().store(on != VARIANT_FALSE);
    return S_OK;
  }

 private:
  static std::atomic<bool>& Value() {
    static std::atomic<bool> value{true};
    return value;
  }
};

}  // namespace

bool ProcessSwitchOn(REFCLSID clsid) {
  Ref<IProcessSwitch> s;
  if (FAILED(PlinCreateInstance(clsid, nullptr, CLSCTX_ALL, IProcessSwitch::kIID, s.put_void())) || !s) return true;
  VARIANT_BOOL on = VARIANT_TRUE;
  s->get_On(&on);
  return on != VARIANT_FALSE;
}

void RegisterDrawingSwitchClasses() {
  RegisterCreatable<ProcessSwitch<0>>(CLSID_DrawingSwitch);
  RegisterCreatable<ProcessSwitch<1>>(CLSID_SelectionPersistenceSwitch);
}

}  // namespace nimbrel::om
