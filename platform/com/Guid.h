#pragma once
// GUID text in the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// (upper-case hexadecimal, 38 characters) and random GUIDs.
#include <string>
#include <string_view>

#include "platform/com/ComTypes.h"

// Writes the braced text and its NUL into buf; returns the count written
// including the NUL (39), or 0 when cchMax is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR buf, int cchMax);
// The braced text in memory from CoTaskMemAlloc (free with CoTaskMemFree).
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
// Parses the braced text (hexadecimal without regard to case). A text that
// does not start with '{' is taken as a ProgID and looked up with
// CLSIDFromProgID, as Windows does. A null text gives CLSID_NULL.
// Bad text: CO_E_CLASSSTRING.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// Braced text only; bad text: E_INVALIDARG. A null text gives IID_NULL.
HRESULT IIDFromString(LPCOLESTR text, IID* iid);

// A random (version 4) GUID from the kernel's random source.
HRESULT CoCreateGuid(GUID* guid);

namespace nimbrel::com {

// The braced, upper-case text of a GUID.
std::u16string GuidToString(REFGUID guid);
// Parses a GUID with or without braces; false (and guid untouched) on bad text.
bool GuidFromString(std::u16string_view text, GUID& guid);

}  // namespace nimbrel::com
