#pragma once
// Small COM objects on the framework base, shared by the framework tests.
#include <atomic>
#include <stdexcept>

#include "framework/Unknown.h"

namespace nimbrel::test {

struct IWidget : IUnknown {
  NIMBREL_IID("6A0C1F53-2E41-4C1B-9B0E-3D1F7A5C2B01")
  virtual HRESULT GetValue(LONG* value) = 0;
  virtual HRESULT SetValue(LONG value) = 0;
};

inline constexpr CLSID CLSID_Widget = MakeGuid("6A0C1F53-2E41-4C1B-9B0E-3D1F7A5C2B02");

// Counts its live instances so that tests can see destruction.
class Widget : public velmar::Unknown, public IWidget {
 public:
  static inline std::atomic<int> live{0};

  explicit Widget(IUnknown* outer = nullptr) : Unknown(outer) { ++live; }
  ~Widget() override { --live; }

  VELMAR_DELEGATING_UNKNOWN

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IWidget)) return GiveInterface(static_cast<IWidget*>(this), ppv);
    return Unknown::InternalQueryInterface(riid, ppv);
  }
  const WCHAR* GetClassName() override { return u"Widget"; }
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_Widget;
    return S_OK;
  }

  HRESULT GetValue(LONG* value) override {
    *value = value_;
    return S_OK;
  }
  HRESULT SetValue(LONG value) override {
    value_ = value;
    return S_OK;
  }

 private:
  LONG value_ = 0;
};

// A hand-written outer object that aggregates one inner object and answers
// an interface of its own, so that delegation can be observed.
struct IOuterOnly : IUnknown {
  NIMBREL_IID("6A0C1F53-2E41-4C1B-9B0E-3D1F7A5C2B03")
  virtual HRESULT Ping() = 0;
};

class Outer final : public IOuterOnly {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == __uuidof(IOuterOnly)) {
      *ppv = static_cast<IOuterOnly*>(this);
      AddRef();
      return S_OK;
    }
    if (inner) return inner->QueryInterface(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++count; }
  ULONG Release() override { return --count; }  // lives on the test's stack
  HRESULT Ping() override { return S_OK; }

  std::atomic<ULONG> count{1};
  IUnknown* inner = nullptr;  // the inner object's non-delegating unknown
};

}  // namespace nimbrel::test
