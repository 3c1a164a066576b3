#pragma once
// Typed reads of property set values as the jobs and their server objects
// take them: a text counts only when read with S_OK as VT_BSTR, a boolean
// only as VT_BOOL holding the platform's true value (all bits set).
#include "platform/com/ComTypes.h"
#include "platform/plinthos/BString.h"

struct IPropertySet;

namespace nimbrel::om {

// True with the text in value. *read (when given) is the set's answer,
// S_OK also for a property that is not set.
bool ReadTextProperty(IPropertySet* set, const char16_t* name, BString& value, HRESULT* read = nullptr);
bool ReadTrueProperty(IPropertySet* set, const char16_t* name);
// Sets the property to the text as VT_BSTR (an empty text when text holds
// none); the set's answer.
HRESULT WriteTextProperty(IPropertySet* set, const char16_t* name, const BString& text);
// Whether the property is set (to anything but VT_EMPTY).
bool HasProperty(IPropertySet* set, const char16_t* name);

}  // namespace nimbrel::om
