#pragma once
// JSON objects of the object model: a JSON document that loads itself from
// text and gives its text back. The class is registered for creation by class
// id (RegisterJsonClasses, called by the object model's start-up, and safe to
// call again).
#include "platform/com/ComTypes.h"

// Class of the JSON object.
inline constexpr CLSID CLSID_JSONObject = MakeGuid("DB25E387-8D9F-4D79-B1DF-8F65694465F0");

struct IJSONObject : IUnknown {
  NIMBREL_IID("EEA70515-FA6B-4DEE-AB79-D7935BF3A838")
  // Slot 3: replaces the content with the JSON object in text (UTF-16).
  // E_INVALIDARG when the text is not one JSON object (the content is then
  // unchanged); E_POINTER for a null text.
  virtual HRESULT FromString(BSTR text) = 0;
  // Slot 4: the content as compact JSON text; the caller frees it.
  virtual HRESULT ToString(BSTR* text) = 0;
};

namespace nimbrel::om {

// Registers the JSON classes with PlinCreateInstance (once per process).
void RegisterJsonClasses();

}  // namespace nimbrel::om
