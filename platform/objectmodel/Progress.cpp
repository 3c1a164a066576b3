/*
 * Holds progress and cancellation state for long work; nothing is drawn, and Show and Hide just
 * succeed. The work moves the step progressor along and asks the tracker's Continue whether to go
 * on, while Cancel may come from another thread. The tracker carries a counted progressor but does
 * not drive it. Each object guards its fields with its own non-recursive mutex, so a method
 * holding it must not call another that locks.
 */
#include "platform/objectmodel/Progress.h"

#include <mutex>

#include "platform/com/Bstr.h"

namespace nimbrel::om {
namespace {

class StepProgressor final : public IStepProgressor {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == __uuidof(IProgressor) || iid == __uuidof(IStepProgressor))
      return static_cast<IStepProgressor*>(this);
    return nullptr;
  }
  HRESULT put_Message(BSTR m) override {
    std::lock_guard<std::mutex> hold(lock_);
    // A null BSTR stands for an empty string, and the u16string constructor needs a valid pointer,
    // so null is turned into an empty message here.
    message_ = m != nullptr ? std::u16string(m) : std::u16string();
    return S_OK;
  }
  HRESULT get_Message(BSTR* m) override {
    if (m == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> hold(lock_);
    *m = SysAllocString(message_.c_str());
    return S_OK;
  }
  HRESULT Show() override { return S_OK; }
  HRESULT Step() override {
    std::lock_guard<std::mutex> hold(lock_);
    // Not held to the range: with max_ 100, position_ 98 and step_ 5 the next position is 103.
    // positionPuts_ stays as it is, since it counts only put_Position.
    position_ += step_;
    return S_OK;
  }
  HRESULT Hide() override { return S_OK; }
  HRESULT get_MinRange(LONG* v) override { return Get(v, min_); }
  HRESULT put_MinRange(LONG v) override { return Put(&min_, v); }
  HRESULT get_MaxRange(LONG* v) override { return Get(v, max_); }
  HRESULT put_MaxRange(LONG v) override {
    std::lock_guard<std::mutex> hold(lock_);
    max_ = v;
    ++maxPuts_;
    return S_OK;
  }
  HRESULT get_StepValue(LONG* v) override { return Get(v, step_); }
  HRESULT put_StepValue(LONG v) override { return Put(&step_, v); }
  HRESULT get_Position(LONG* v) override { return Get(v, position_); }
  HRESULT put_Position(LONG v) override {
    std::lock_guard<std::mutex> hold(lock_);
    position_ = v;
    ++positionPuts_;
    return S_OK;
  }
  HRESULT GetPutCounts(LONG* maxPuts, LONG* positionPuts) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (maxPuts != nullptr) *maxPuts = maxPuts_;
    if (positionPuts != nullptr) *positionPuts = positionPuts_;
    return S_OK;
  }

 private:
  // The field comes by reference so that it is read after the lock is taken; by value it would be
  // read at the call, before it.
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
  LONG min_ = 0, max_ = 100, step_ = 1, position_ = 0, maxPuts_ = 0, positionPuts_ = 0;
};

class CancelTracker final : public ITrackCancel {
 public:
  NIMBREL_OM_UNKNOWN
  ~CancelTracker() {
    if (progressor_ != nullptr) progressor_->Release();
  }
  void* Find(REFIID iid) {
    if (iid == IID_IUnknown || iid == __uuidof(ITrackCancel)) return static_cast<ITrackCancel*>(this);
    return nullptr;
  }
  HRESULT Cancel() override {
    std::lock_guard<std::mutex> hold(lock_);
    cancelled_ = true;
    return S_OK;
  }
  HRESULT Reset() override {
    std::lock_guard<std::mutex> hold(lock_);
    cancelled_ = false;
    return S_OK;
  }
  HRESULT put_CheckTime(LONG v) override {
    std::lock_guard<std::mutex> hold(lock_);
    checkTime_ = v;
    return S_OK;
  }
  HRESULT get_CheckTime(LONG* v) override {
    if (v == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> hold(lock_);
    *v = checkTime_;
    return S_OK;
  }
  HRESULT putref_Progressor(IUnknown* p) override {
    if (p != nullptr) p->AddRef();
    IUnknown* old = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      old = progressor_;
      progressor_ = p;
    }
    // Released outside the lock: a last Release may run the progressor's destructor, and code
    // there that came back to this tracker would block on the held mutex.
    if (old != nullptr) old->Release();
    return S_OK;
  }
  HRESULT get_Progressor(IUnknown** p) override {
    if (p == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> hold(lock_);
    *p = progressor_;
    // Counted under the lock, or another thread could swap the progressor out and free it first.
    if (*p != nullptr) (*p)->AddRef();
    return S_OK;
  }
  HRESULT Continue(VARIANT_BOOL* goOn) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++continues_;
    // A stopAfter_ of 0 or less sets no limit. With 3 on a fresh tracker, the first two calls
    // answer true and the third cancels. Reset clears cancelled_ but keeps continues_, so a limit
    // already reached cancels again at the next call.
    if (stopAfter_ > 0 && continues_ >= stopAfter_) cancelled_ = true;
    if (goOn != nullptr) *goOn = cancelled_ ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
  }
  HRESULT put_StopAfter(LONG count) override {
    std::lock_guard<std::mutex> hold(lock_);
    stopAfter_ = count;
    return S_OK;
  }
  HRESULT get_ContinueCount(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> hold(lock_);
    *count = continues_;
    return S_OK;
  }

 private:
  std::mutex lock_;
  IUnknown* progressor_ = nullptr;
  bool cancelled_ = false;
  LONG checkTime_ = 0, stopAfter_ = 0, continues_ = 0;
};

}  // namespace

HRESULT CreateCancelTracker(ITrackCancel** out) {
  return HandOut(new (std::nothrow) CancelTracker(), __uuidof(ITrackCancel), reinterpret_cast<void**>(out));
}

HRESULT CreateStepProgressor(IStepProgressor** out) {
  return HandOut(new (std::nothrow) StepProgressor(), __uuidof(IStepProgressor), reinterpret_cast<void**>(out));
}

void RegisterProgressClasses() {
  // The language runs a static local's initialiser once, even with threads racing here, so
  // repeated calls register nothing more.
  static const bool once = [] {
    RegisterCreatable<CancelTracker>(CLSID_CancelTracker);
    RegisterCreatable<StepProgressor>(CLSID_StepProgressor);
    return true;
  }();
  (void)once;
}

}  // namespace nimbrel::om
