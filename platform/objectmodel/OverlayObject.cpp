/*
 * Keeps a cancel flag, a reset count and one progressor for a drawing and its host. A drawing
 * clears the flag with Reset, then polls Continue, which answers no once Cancel has been called.
 * The flag and the numbers are atomics, so those calls take no lock; the mutex guards only the
 * progressor pointer.
 */
#include "platform/objectmodel/OverlayObject.h"

#include "platform/objectmodel/ProgressObjects.h"

#include <atomic>
#include <mutex>

namespace nimbrel::om {
namespace {

// Also the host's cancel tracker: long work asks it whether to go on and
// reaches the step progressor through it.
class OverlayObject final : public IOverlayObject, public ICancelTracker {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Each base carries its own IUnknown, so the cast picks the right one. IID_IUnknown must keep
    // giving the IOverlayObject pointer, since COM compares objects by it.
    if (riid == IID_IUnknown || riid == IOverlayObject::kIID) return static_cast<IOverlayObject*>(this);
    if (riid == ICancelTracker::kIID) return static_cast<ICancelTracker*>(this);
    return nullptr;
  }
  HRESULT putref_Progressor(IUnknown* progressor) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    // AddRef comes first: setting the progressor already held could otherwise release its last
    // reference before it is taken again.
    if (progressor) progressor->AddRef();
    if (m_progressor) m_progressor->Release();
    m_progressor = progressor;
    return S_OK;
  }
  HRESULT get_Progressor(IUnknown** progressor) override {
    if (progressor == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_mutex);
    *progressor = m_progressor;
    // With no progressor the caller gets null and S_FALSE, which still passes SUCCEEDED, so the
    // pointer has to be tested.
    if (m_progressor == nullptr) return S_FALSE;
    m_progressor->AddRef();
    return S_OK;
  }
  HRESULT Continue(VARIANT_BOOL* goOn) override {
    return goOn ? (*goOn = m_cancelled ? VARIANT_FALSE : VARIANT_TRUE, S_OK) : E_POINTER;
  }
  HRESULT put_ShowDialog(VARIANT_BOOL show) override {
    m_show = show != 0;
    return S_OK;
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
  ~OverlayObject() {
    if (m_progressor) m_progressor->Release();
  }
  std::mutex m_mutex;
  IUnknown* m_progressor = nullptr;
  std::atomic<bool> m_show{false};
  std::atomic<bool> m_cancelled{false};
  std::atomic<LONG> m_interval{0};
  std::atomic<LONG> m_resets{0};
};

}  // namespace

void RegisterOverlayObjectClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<OverlayObject>(CLSID_OverlayObject);
    RegisterCreatable<OverlayObject>(CLSID_CancelTracker);
  });
}

}  // namespace nimbrel::om
