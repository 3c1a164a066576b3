#pragma once
// The cancel tracker of a long host command: the work stops once SIGINT or
// SIGTERM arrived (OnStopSignal installed as their handler).
#include <signal.h>

#include <atomic>

#include "platform/objectmodel/ProgressObjects.h"

namespace nimbrel::host {

// The stop signal received, 0 while none.
inline std::atomic<int> g_signal{0};

inline void OnStopSignal(int signal) { g_signal.store(signal); }

class SignalTracker final : public ICancelTracker {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == ICancelTracker::kIID) {
      *ppv = static_cast<ICancelTracker*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT putref_Progressor(IUnknown*) override { return S_OK; }
  HRESULT get_Progressor(IUnknown** p) override {
    if (p) *p = nullptr;
    return S_FALSE;
  }
  HRESULT Continue(VARIANT_BOOL* goOn) override {
    if (goOn == nullptr) return E_POINTER;
    *goOn = g_signal.load() == 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_ShowDialog(VARIANT_BOOL) override { return S_OK; }
  HRESULT Cancel() override {
    g_signal.store(SIGINT);
    return S_OK;
  }
};

}  // namespace nimbrel::host
