/*
 * Builds an outer object that answers IUnknown and ICookingHost itself and passes other interface
 * requests to an inner display aggregated into it. The class creator constructs the host, runs
 * Init to make the inner display, then hands out the requested interface; registration ties that
 * creator to the class id.
 */
#include "platform/objectmodel/CookingHost.h"

#include <atomic>
#include <mutex>
#include <new>

#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

class CookingHostDisplay final : public ICookingHost {
 public:
  HRESULT Init() {
    // Passes this as the controlling unknown; COM aggregation then requires the inner object to be
    // asked for IID_IUnknown.
    return PlinCreateInstance(CLSID_SkyvaneDisplay, this, CLSCTX_INPROC_SERVER, IID_IUnknown,
                              reinterpret_cast<void**>(&m_inner));
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == ICookingHost::kIID) {
      *ppv = static_cast<ICookingHost*>(this);
      AddRef();
      return S_OK;
    }
    return m_inner != nullptr ? m_inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) {
      // With the count back at 1, an AddRef and Release pair made during teardown goes 1, 2, 1 and
      // cannot start a second delete.
      m_refs = 1;  // the inner object's teardown may count on the outer
      if (m_inner != nullptr) m_inner->Release();
      delete this;
    }
    return n;
  }

 private:
  ~CookingHostDisplay() = default;
  std::atomic<ULONG> m_refs{1};
  IUnknown* m_inner = nullptr;  // the display's non-delegating unknown
};

HRESULT CreateCookingHost(IUnknown* outer, REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* host = new (std::nothrow) CookingHostDisplay();
  if (host == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = host->Init();
  if (FAILED(hr)) {
    // The host starts with one reference, so this Release destroys it.
    host->Release();
    return hr;
  }
  return HandOut(host, iid, ppv);
}

}  // namespace

void RegisterCookingHostClasses() {
  static std::once_flag once;
  std::call_once(once, [] { nimbrel::com::RegisterClassCreator(CLSID_CookingHostDisplay, CreateCookingHost); });
}

}  // namespace nimbrel::om
