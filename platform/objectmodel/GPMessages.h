#pragma once
// Geoprocessing messages: the list of informative, warning and error
// messages (each with a code) that a job hands back to its caller, and the
// message utility that adds the system's numbered messages to it.
#include <string>

#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_GPMessages = MakeGuid("0D1A4C55-6E2B-4F80-9C3D-7A5B8E1F2A40");

struct IGPMessages : IUnknown {
  NIMBREL_IID("0D1A4C55-6E2B-4F80-9C3D-7A5B8E1F2A41")
  virtual HRESULT AddMessage(BSTR text) = 0;             // 3: informative, code 0
  virtual HRESULT AddWarning(BSTR text) = 0;             // 4
  virtual HRESULT AddError(LONG code, BSTR text) = 0;    // 5
  virtual HRESULT get_Count(LONG* count) = 0;            // 6
  // 7: type 0 informative, 1 warning, 2 error; E_INVALIDARG outside.
  virtual HRESULT GetMessage(LONG index, LONG* type, LONG* code, BSTR* text) = 0;
};

namespace nimbrel::om {

void RegisterGPMessagesClass();
// The message utility: adds numbered message id as an error with that code
// (value is the utility's call value, kept for the caller's record). The
// numbers it knows: 1691 (the managed NoSQL data store cannot be used).
HRESULT AddNumberedMessage(IUnknown* messages, LONG value, LONG id);
// The text of a numbered message (empty for an unknown number).
std::u16string NumberedMessageText(LONG id);

}  // namespace nimbrel::om
