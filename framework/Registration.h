#pragma once
// Class registration from the class map: the COM class keys, ProgIDs, type
// library reference, component categories and extended-error lookup keys
// under HKEY_CLASSES_ROOT (all REG_SZ):
//   CLSID\{K}                          = P
//   CLSID\{K}\InprocServer32           = module path, ThreadingModel
//   CLSID\{K}\VersionIndependentProgID = P,  ...\ProgID = V,  ...\TypeLib
//   CLSID\{K}\ExtendedErrors\{L}       (only with an error lookup class)
//   P = "velmarOrbicon.<class>"  with CLSID = {K}, CurVer = V
//   V = "velmarOrbicon.<class>.1" with CLSID = {K}
// plus the Programmable category and the record's own categories through the
// standard component categories manager. Category records register their
// category (description = the record's name).
#include "framework/ClassMap.h"
#include "platform/windows/Registry.h"

namespace velmar {

inline constexpr char16_t kProgIdPrefix[] = u"velmarOrbicon";
inline constexpr LONG kProgIdVersion = 1;
inline constexpr CLSID LIBID_Skyvane = MakeGuid("CA94C30E-C0C7-4831-9C0B-70D97F8D618E");

// Registers / unregisters the records of table (ended by a null record) in
// order, stopping at the first failure, which is returned.
HRESULT RegisterClassMap(const ClassMapEntry* table);
HRESULT UnregisterClassMap(const ClassMapEntry* table);

// The pieces, for the tests and for other registration code.
LONG CreateRegistryKey(HKEY parent, const char16_t* subKey, HKEY* key, DWORD* disposition);
LONG OpenRegistryKey(HKEY parent, const char16_t* subKey, HKEY* key);
bool DeleteRegistryKeyTree(HKEY parent, const char16_t* subKey);
bool RemoveProgIdKeys(const char16_t* progIdOrClassName, REFCLSID clsid);
HRESULT RegisterImplementedCategories(REFCLSID clsid, REFGUID catid);
HRESULT UnregisterImplementedCategory(REFCLSID clsid, REFGUID catid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case; false when it does
// not fit (chars counts the NUL).
bool GuidToRegistryString(REFGUID guid, char16_t* out, int chars);

}  // namespace velmar
