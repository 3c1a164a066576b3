#include "platform/objectmodel/ProgressObjects.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/OverlayObject.h"

namespace nimbrel::om {
namespace {

class StepProgressor final : public IStepProgressor {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == IProgressor::kIID || iid == IStepProgressor::kIID)
      return static_cast<IStepProgressor*>(this);
    return nullptr;
  }
  HRESULT put_Message(BSTR m) override {
    std::lock_guard<std::mutex> hold(lock_);
    message_ = m != nullptr ? std::u16string(m, SysStringLen(m)) : std::u16string();
    ++messages_;
    return S_OK;
  }
  HRESULT get_Message(BSTR* m) override {
    if (m == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> hold(lock_);
    *m = SysAllocStringLen(message_.data(), static_cast<UINT>(message_.size()));
    return S_OK;
  }
  HRESULT Show() override { return S_OK; }
  HRESULT Step() override {
    std::lock_guard<std::mutex> hold(lock_);
    position_ += step_;
    return S_OK;
  }
  HRESULT Hide() override { return S_OK; }
  HRESULT put_MinRange(LONG v) override { return Put(&min_, v); }
  HRESULT get_MinRange(LONG* v) override { return Get(v, min_); }
  HRESULT put_MaxRange(LONG v) override {
    std::lock_guard<std::mutex> hold(lock_);
    max_ = v;
    ++maxPuts_;
    return S_OK;
  }
  HRESULT get_MaxRange(LONG* v) override { return Get(v, max_); }
  HRESULT put_StepValue(LONG v) override { return Put(&step_, v); }
  HRESULT get_StepValue(LONG* v) override { return Get(v, step_); }
  HRESULT put_Position(LONG v) override {
    std::lock_guard<std::mutex> hold(lock_);
    position_ = v;
    ++positionPuts_;
    return S_OK;
  }
  HRESULT get_Position(LONG* v) override { return Get(v, position_); }
  HRESULT get_MessageCount(LONG* count) override { return Get(count, messages_); }
  HRESULT GetPutCounts(LONG* maxPuts, LONG* positionPuts) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (maxPuts != nullptr) *maxPuts = maxPuts_;
    if (positionPuts != nullptr) *positionPuts = positionPuts_;
    return S_OK;
  }

 private:
  ~StepProgressor() = default;
  HRESULT Get(LONG* v, const LONG& field) {
    if (v == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> hold(lock_);
    *v = field;
    return S_OK;
  }
  HRESULT Put(LONG* field, LONG v) {
    std::lock_guard<std::mutex> hold(lock_);
    *field = v;
    return S_OK;
  }
  std::mutex lock_;
  std::u16string message_;
  LONG min_ = 0, max_ = 100, step_ = 1, position_ = 0, maxPuts_ = 0, positionPuts_ = 0, messages_ = 0;
};

class ProgressTimer final : public IProgressTimer {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IProgressTimer::kIID) ? static_cast<IProgressTimer*>(this) : nullptr;
  }
  HRESULT Start(LONG* id) override {
    if (id == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_mutex);
    *id = ++m_next;
    m_starts[*id] = std::chrono::steady_clock::now();
    return S_OK;
  }
  HRESULT Elapsed(LONG id, double* seconds) override {
    if (seconds == nullptr) return E_POINTER;
    *seconds = 0.0;
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_starts.find(id);
    if (found == m_starts.end()) return E_INVALIDARG;
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - found->second).count();
    return S_OK;
  }

 private:
  ~ProgressTimer() = default;
  std::mutex m_mutex;
  LONG m_next = 0;
  std::map<LONG, std::chrono::steady_clock::time_point> m_starts;
};

}  // namespace

HRESULT CreateCancelTracker(ICancelTracker** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  RegisterProgressObjectClasses();
  return PlinCreateInstance(CLSID_CancelTracker, nullptr, CLSCTX_INPROC_SERVER, ICancelTracker::kIID,
                            reinterpret_cast<void**>(out));
}

HRESULT CreateStepProgressor(IStepProgressor** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  RegisterProgressObjectClasses();
  return PlinCreateInstance(CLSID_StepProgressor, nullptr, CLSCTX_INPROC_SERVER, IStepProgressor::kIID,
                            reinterpret_cast<void**>(out));
}

void RegisterProgressObjectClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterOverlayObjectClasses();
    RegisterCreatable<StepProgressor>(CLSID_StepProgressor);
    RegisterCreatable<ProgressTimer>(CLSID_ProgressTimer);
  });
}

}  // namespace nimbrel::om
