#pragma once
// velmar::Unknown: the base of every COM class of the library, creatable or
// internal. It counts references, answers the non-delegating QueryInterface of
// aggregation, names the class, and keeps GlobalObjectCount, from which the
// server decides whether it may be unloaded.
//
// A class implements its COM interfaces by deriving from them and putting
// VELMAR_DELEGATING_UNKNOWN in its body: the three IUnknown slots of every
// interface then forward to the controlling unknown (the outer object when
// aggregated, else the object's own non-delegating unknown). It answers its
// interfaces in InternalQueryInterface, passing other ids to the base.
#include <atomic>

#include "platform/com/ComTypes.h"

namespace velmar {

// Live framework objects plus server locks. The class factories are not counted.
extern std::atomic<LONG> GlobalObjectCount;

// The internal vtable: the non-delegating unknown, then the class hooks.
class IVELMARInternalUnknown {
 public:
  virtual HRESULT InternalQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG InternalAddRef() = 0;
  virtual ULONG InternalRelease() = 0;
  virtual const WCHAR* GetClassName() = 0;
  virtual ~IVELMARInternalUnknown() = default;  // the deleting destructor
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
  virtual void FinalRelease() = 0;
};

// Error-info hooks: no class of the library grants ISupportErrorInfo.
class UnknownErrorBase {
 public:
  virtual bool SupportsErrorInfo(REFIID) { return false; }
  virtual bool ProvidesErrorDescription() { return false; }

 protected:
  ~UnknownErrorBase() = default;
};

class Unknown : public IVELMARInternalUnknown, public UnknownErrorBase {
 public:
  // outer: the controlling unknown when the object is aggregated, else null.
  explicit Unknown(IUnknown* outer = nullptr);
  ~Unknown() override;

  Unknown(const Unknown&) = delete;
  Unknown& operator=(const Unknown&) = delete;

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  ULONG InternalAddRef() override;
  ULONG InternalRelease() override;
  const WCHAR* GetClassName() override { return u"Unknown"; }
  // The base writes nothing; creatable classes copy their class id.
  HRESULT GetClassID(CLSID*) override { return S_OK; }
  void FinalRelease() override {}

  // The IUnknown that counts on this object itself (handed to an aggregating outer).
  IUnknown* GetNonDelegatingUnknown() { return &nonDelegating_; }
  IUnknown* GetControllingUnknown() const { return controllingUnknown; }
  ULONG GetReferenceCount() const { return referenceCount.load(); }

 protected:
  // Helper for InternalQueryInterface: hands out itf (a sub-object of this
  // object) counted through the controlling unknown.
  static HRESULT GiveInterface(IUnknown* itf, void** ppv) {
    *ppv = itf;
    itf->AddRef();
    return S_OK;
  }

  IUnknown* controllingUnknown;
  std::atomic<ULONG> referenceCount{1};

 private:
  class NonDelegatingUnknown final : public IUnknown {
   public:
    explicit NonDelegatingUnknown(Unknown* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->InternalQueryInterface(riid, ppv); }
    ULONG AddRef() override { return owner_->InternalAddRef(); }
    ULONG Release() override { return owner_->InternalRelease(); }

   private:
    Unknown* owner_;
  };

  NonDelegatingUnknown nonDelegating_{this};
};

}  // namespace velmar

// The IUnknown slots of a class's COM interfaces: all go to the controlling unknown.
#define VELMAR_DELEGATING_UNKNOWN                                     \
  HRESULT QueryInterface(REFIID riid, void** ppv) override {          \
    return controllingUnknown->QueryInterface(riid, ppv);             \
  }                                                                   \
  ULONG AddRef() override { return controllingUnknown->AddRef(); }    \
  ULONG Release() override { return controllingUnknown->Release(); }
