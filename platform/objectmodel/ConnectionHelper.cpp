/*
 * Connects an event source to a target through a Forwarder that holds the target uncounted.
 * Connect advises the source's connection point with the forwarder and keeps the cookie and the
 * source, which Disconnect needs to undo it. The target must be cleared, by ClearTarget or
 * Disconnect, before it is destroyed. A helper carries one connection at a time.
 */
#include "platform/objectmodel/ConnectionHelper.h"

#include <mutex>

#include "platform/com/ConnectionPoints.h"
#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

// What the source holds: answers the connection's interface with the
// target's (while there is one).
class Forwarder final : public IUnknown {
 public:
  Forwarder(IUnknown* target, const IID& iid) : target_(target), iid_(iid) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The caller gets the target's own interface, so later calls go straight to the target. The
    // lock keeps Clear from finishing halfway through the query.
    if (riid == iid_ && target_ != nullptr) return target_->QueryInterface(riid, ppv);
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = nullptr;
  }
  IUnknown* Target() {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_;
  }

 private:
  // Starts at 1 for the creator: Connect keeps that reference in forwarder_ or releases it on
  // failure.
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  IUnknown* target_;  // not counted
  IID iid_;
};

class ConnectionHelper final : public IEventConnectionHelper {
 public:
  ~ConnectionHelper() {
    // The source may still hold the forwarder, so it is cleared before the release; later queries
    // then get E_NOINTERFACE.
    if (forwarder_) {
      forwarder_->Clear();
      forwarder_->Release();
    }
  }
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IEventConnectionHelper::kIID) return static_cast<IEventConnectionHelper*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN

  HRESULT Connect(IUnknown* target, REFIID iid, IUnknown* source) override {
    if (target == nullptr || source == nullptr) return E_POINTER;
    if (forwarder_ != nullptr) return E_UNEXPECTED;
    Ref<IConnectionPointContainer> container = QueryAs<IConnectionPointContainer>(source);
    if (!container) return E_NOINTERFACE;
    Ref<IConnectionPoint> point;
    HRESULT hr = container->FindConnectionPoint(iid, point.put());
    if (FAILED(hr)) return hr;
    auto* forwarder = new (std::nothrow) Forwarder(target, iid);
    if (forwarder == nullptr) return E_OUTOFMEMORY;
    DWORD cookie = 0;
    hr = point->Advise(forwarder, &cookie);
    if (FAILED(hr)) {
      // Nothing has been stored yet, so the helper stays unconnected and Connect may be tried
      // again.
      forwarder->Release();
      return hr;
    }
    forwarder_ = forwarder;
    cookie_ = cookie;
    iid_ = iid;
    source_ = QueryAs<IUnknown>(source);
    return S_OK;
  }
  HRESULT Disconnect(IUnknown* source) override {
    if (source == nullptr) return E_POINTER;
    if (forwarder_ == nullptr) return E_UNEXPECTED;
    // Compares IUnknown pointers, since two interface pointers of one object may differ.
    if (QueryAs<IUnknown>(source).get() != source_.get()) return E_POINTER;
    Ref<IConnectionPointContainer> container = QueryAs<IConnectionPointContainer>(source);
    Ref<IConnectionPoint> point;
    if (container) container->FindConnectionPoint(iid_, point.put());
    // The helper's state is reset below even when the connection point can no longer be found.
    if (point) point->Unadvise(cookie_);
    forwarder_->Clear();
    forwarder_->Release();
    forwarder_ = nullptr;
    source_ = Ref<IUnknown>();
    cookie_ = 0;
    return S_OK;
  }
  HRESULT GetTarget(IUnknown** target) override {
    if (target == nullptr) return E_POINTER;
    *target = forwarder_ ? forwarder_->Target() : nullptr;
    if (*target) (*target)->AddRef();
    return S_OK;
  }
  HRESULT ClearTarget() override {
    // The forwarder stays advised, so Connect is still refused until Disconnect is called.
    if (forwarder_) forwarder_->Clear();
    return S_OK;
  }

 private:
  Forwarder* forwarder_ = nullptr;
  DWORD cookie_ = 0;
  IID iid_{};
  Ref<IUnknown> source_;
};

}  // namespace

void RegisterConnectionHelperClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<ConnectionHelper>(CLSID_ConnectionHelper); });
}

}  // namespace nimbrel::om
