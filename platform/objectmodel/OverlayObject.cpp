#include "platform/objectmodel/OverlayObject.h"

#include <atomic>
#include <mutex>

namespace nimbrel::om {
namespace {

class OverlayObject final : public IOverlayObject {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IOverlayObject::kIID) ? static_cast<IOverlayObject*>(this) : nullptr;
  }
  HRESULT Reset() override {
    m_cancelled = false;
    ++m_resets;
    return S_OK;
  }
  HRESULT put_CheckInterval(LONG ms) override {
    m_interval = ms;
    return S_OK;
  }
  HRESULT get_Cancelled(VARIANT_BOOL* v) override {
    return v ? (*v = m_cancelled ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER;
  }
  HRESULT Cancel() override {
    m_cancelled = true;
    return S_OK;
  }
  HRESULT get_ResetCount(LONG* count) override { return count ? (*count = m_resets, S_OK) : E_POINTER; }

 private:
  ~OverlayObject() = default;
  std::atomic<bool> m_cancelled{false};
  std::atomic<LONG> m_interval{0};
  std::atomic<LONG> m_resets{0};
};

}  // namespace

void RegisterOverlayObjectClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<OverlayObject>(CLSID_OverlayObject); });
}

}  // namespace nimbrel::om
