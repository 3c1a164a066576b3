/*
 * Translates between class ids and ProgIDs by reading the default values of registry keys, with
 * text conversion left to the GUID helpers.
 */
#include "platform/com/ProgId.h"

#include <cstring>
#include <string>

#include "platform/com/ComRuntime.h"
#include "platform/com/Guid.h"
#include "platform/com/RegistryText.h"

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  if (!progId) return E_INVALIDARG;
  *progId = nullptr;
  std::u16string text;
  if (!nimbrel::com::detail::ReadRegistryText(HKEY_CLASSES_ROOT,
                                                u"CLSID\\" + nimbrel::com::GuidToString(clsid) + u"\\ProgID",
                                                nullptr, text) ||
      text.empty())
    return REGDB_E_CLASSNOTREG;
  // One more character than the text, for the NUL that the copy below takes along from c_str().
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(OLECHAR));
  *progId = out;
  return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  std::u16string text;
  GUID parsed;
  // An empty ProgID is refused before a path is built from it. The text must start with a brace,
  // and parsing goes into a local so that *clsid stays unchanged on failure.
  if (!*progId ||
      !nimbrel::com::detail::ReadRegistryText(HKEY_CLASSES_ROOT, std::u16string(progId) + u"\\CLSID", nullptr,
                                                text) ||
      text.empty() || text.front() != u'{' || !nimbrel::com::GuidFromString(text, parsed))
    return CO_E_CLASSSTRING;
  *clsid = parsed;
  return S_OK;
}
