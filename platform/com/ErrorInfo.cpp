/*
 * Implements the error object and the per-thread slot that carries it from a failing method to its
 * caller. One class serves both sides: it is filled through ICreateErrorInfo and read through
 * IErrorInfo, with a mutex around the fields since the object may be shared between threads. The
 * slot owns one reference, which SetErrorInfo takes and GetErrorInfo passes on to the caller.
 */
#include "platform/com/ErrorInfo.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

namespace {

// Starts with one reference, which belongs to whoever called CreateErrorInfo.
class ErrorObject final : public ICreateErrorInfo, public IErrorInfo {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // Both bases derive from IUnknown, so the object has two IUnknown parts. Answering IUnknown
    // through ICreateErrorInfo every time keeps a single identity pointer for comparisons.
    if (riid == IID_IUnknown || riid == IID_ICreateErrorInfo) {
      *ppv = static_cast<ICreateErrorInfo*>(this);
    } else if (riid == IID_IErrorInfo) {
      *ppv = static_cast<IErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT SetGUID(REFGUID guid) override {
    std::lock_guard<std::mutex> guard(lock_);
    guid_ = guid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR text) override { return Set(source_, text); }
  HRESULT SetDescription(LPOLESTR text) override { return Set(description_, text); }
  HRESULT SetHelpFile(LPOLESTR text) override { return Set(helpFile_, text); }
  HRESULT SetHelpContext(DWORD context) override {
    std::lock_guard<std::mutex> guard(lock_);
    helpContext_ = context;
    return S_OK;
  }

  HRESULT GetGUID(GUID* guid) override {
    if (!guid) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    *guid = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* out) override { return Get(source_, out); }
  HRESULT GetDescription(BSTR* out) override { return Get(description_, out); }
  HRESULT GetHelpFile(BSTR* out) override { return Get(helpFile_, out); }
  HRESULT GetHelpContext(DWORD* context) override {
    if (!context) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    *context = helpContext_;
    return S_OK;
  }

 private:
  // The flag keeps a text that was never set, or was set to null, apart from one set to an empty
  // string.
  struct Text {
    bool set = false;
    std::u16string value;
  };

  // Private, so that the object can end only through Release.
  ~ErrorObject() = default;

  HRESULT Set(Text& field, LPOLESTR text) {
    std::lock_guard<std::mutex> guard(lock_);
    field.set = text != nullptr;
    field.value = text ? std::u16string(text) : std::u16string();
    return S_OK;
  }
  HRESULT Get(const Text& field, BSTR* out) {
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    *out = nullptr;
    // An unset text is a success with a null BSTR, not an error.
    if (!field.set) return S_OK;
    *out = SysAllocStringLen(field.value.data(), UINT(field.value.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  GUID guid_ = GUID_NULL;
  Text source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// Releases what a thread left behind when it ends.
struct ThreadError {
  IErrorInfo* error = nullptr;
  ~ThreadError() {
    if (error) error->Release();
  }
};
thread_local ThreadError t_error;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = new (std::nothrow) ErrorObject;
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* error) {
  if (reserved != 0) return E_INVALIDARG;
  // The new reference is taken before the old one is dropped, so setting the object that is
  // already in the slot cannot destroy it.
  if (error) error->AddRef();
  IErrorInfo* old = t_error.error;
  t_error.error = error;
  // Released last, when the slot already holds the new object: the release may run foreign code
  // that uses the slot again.
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** error) {
  if (!error) return E_INVALIDARG;
  *error = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  *error = t_error.error;
  // The slot's reference moves to the caller, hence no AddRef here. A second call in a row gives
  // S_FALSE.
  t_error.error = nullptr;
  return *error ? S_OK : S_FALSE;
}
