#pragma once
// ProgID <-> CLSID through HKEY_CLASSES_ROOT, as registration writes them:
// CLSID\{clsid}\ProgID (default value) and <ProgID>\CLSID (default value).
#include "platform/com/ComTypes.h"

// The ProgID in memory from CoTaskMemAlloc (free with CoTaskMemFree);
// REGDB_E_CLASSNOTREG when the class has none.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);
// CO_E_CLASSSTRING when the ProgID is not registered or its CLSID text is bad.
HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
