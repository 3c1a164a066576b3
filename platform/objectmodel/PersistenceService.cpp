/*
 * Counts how saves and loaded copies pass through it: PrepareSave hands out a guard, the guard's
 * Begin and End each raise a counter, and FinishLoad raises a third. The object and the copy are
 * checked for null and otherwise left untouched.
 */
#include "platform/objectmodel/PersistenceService.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace nimbrel::om {
namespace {

struct Counts {
  std::atomic<LONG> begun{0}, ended{0}, finished{0};
};

class PersistGuard final : public IPersistGuard {
 public:
  // Shared ownership lets a guard outlive the service that made it: Begin and End then still write
  // to live counters.
  explicit PersistGuard(std::shared_ptr<Counts> counts) : m_counts(std::move(counts)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IPersistGuard::kIID) ? static_cast<IPersistGuard*>(this) : nullptr;
  }
  HRESULT Begin() override {
    ++m_counts->begun;
    return S_OK;
  }
  HRESULT End() override {
    ++m_counts->ended;
    return S_OK;
  }

 private:
  ~PersistGuard() = default;
  std::shared_ptr<Counts> m_counts;  // shared with the service
};

class PersistenceService final : public IPersistenceService {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IPersistenceService::kIID) ? static_cast<IPersistenceService*>(this)
                                                                       : nullptr;
  }
  HRESULT PrepareSave(IUnknown* object, IPersistGuard** guard) override {
    if (guard == nullptr) return E_POINTER;
    *guard = nullptr;
    // The guard is already null here, so a caller that ignores the failure holds no stray pointer.
    if (object == nullptr) return E_INVALIDARG;
    *guard = new PersistGuard(m_counts);
    return S_OK;
  }
  HRESULT FinishLoad(IUnknown* copy) override {
    if (copy == nullptr) return E_INVALIDARG;
    ++m_counts->finished;
    return S_OK;
  }
  HRESULT get_Counts(LONG* begun, LONG* ended, LONG* finished) override {
    // A null pointer skips its count. Each atomic is read by itself, so counts taken while another
    // thread saves may not belong to one moment.
    if (begun) *begun = m_counts->begun;
    if (ended) *ended = m_counts->ended;
    if (finished) *finished = m_counts->finished;
    return S_OK;
  }

 private:
  ~PersistenceService() = default;
  std::shared_ptr<Counts> m_counts = std::make_shared<Counts>();
};

}  // namespace

void RegisterPersistenceServiceClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<PersistenceService>(CLSID_PersistenceService); });
}

}  // namespace nimbrel::om
