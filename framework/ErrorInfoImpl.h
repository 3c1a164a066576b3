#pragma once
// ErrorInfoImpl: the ISupportErrorInfo tear-off, handed out only by a class
// whose SupportsErrorInfo hook agrees (none of the library's classes does).
#include <atomic>

#include "platform/com/ErrorInfo.h"

namespace velmar {

class Unknown;

class ErrorInfoImpl final : public ISupportErrorInfo {
 public:
  explicit ErrorInfoImpl(Unknown* owner);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

 private:
  ~ErrorInfoImpl();

  Unknown* owner_;
  std::atomic<ULONG> count_{1};
};

}  // namespace velmar
