#pragma once
// IClassID and its tear-off ClassIDImpl: every object of the library tells
// its class id and ProgID through it.
#include <atomic>

#include "platform/com/ComTypes.h"

struct IClassID : IUnknown {
  NIMBREL_IID("9F9650F1-5F49-4041-BA0F-D10BAFF1D7BC")
  virtual HRESULT GetCLSID(CLSID* clsid) = 0;
  virtual HRESULT GetProgID(BSTR* progId) = 0;
};

namespace velmar {

class Unknown;

// A tear-off: counted on its own, holding one reference on its owner for its
// whole life. Queries go to the owner's non-delegating QueryInterface.
class ClassIDImpl final : public IClassID {
 public:
  explicit ClassIDImpl(Unknown* owner);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetCLSID(CLSID* clsid) override;
  HRESULT GetProgID(BSTR* progId) override;

 private:
  ~ClassIDImpl();

  Unknown* owner_;
  std::atomic<ULONG> count_{1};
};

}  // namespace velmar
