/*
 * Writes and removes the registry entries that let COM find the classes of a class map, walking
 * the table record by record. A category record goes only to the component categories manager; a
 * class record first clears its old keys, then writes its class key and two ProgID keys, and last
 * its categories and error lookup. Creating, opening and deleting keys share one retry rule for
 * machine-wide paths. The first failure ends the walk, and nothing written before it is rolled
 * back. Removal must read the registered ProgID before deleting the class key that holds it.
 */
#include "framework/Registration.h"

#include <cstring>
#include <vector>

#include "framework/ComPtr.h"
#include "framework/SettingsKey.h"
#include "platform/com/ComRuntime.h"
#include "platform/com/ComponentCategories.h"
#include "platform/com/ProgId.h"
#include "platform/plinthos/String.h"
#include "platform/windows/Module.h"
#include "platform/windows/WinError.h"

namespace velmar {
namespace {

constexpr REGSAM kCreateAccess = KEY_READ | KEY_WRITE;  // 0x2001F
// Registry key names have at most 255 characters, so a buffer of this size takes any child name
// the enumeration returns.
constexpr DWORD kMaxKeyName = 260;
constexpr DWORD kMaxModulePath = 260;
// CATEGORYINFO::szDescription holds 128 characters, one of them for the terminator.
constexpr int kMaxCategoryDescription = 127;

// Closes a key on every path out.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() { Close(); }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  // Closes the held key before handing out the slot, so a holder can be reused for another open
  // without leaking the first handle.
  HKEY* Out() {
    Close();
    return &key_;
  }
  HKEY Get() const { return key_; }
  void Close() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

// A null name writes the key's default value. The size is in bytes and includes the terminator:
// "Both" gives (4 + 1) * 2 = 10.
LONG SetText(HKEY key, const char16_t* name, const String& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.Length() + 1) * sizeof(char16_t)));
}

// Creates parent\subKey with its default value.
bool CreateKeyWithDefault(HKEY parent, const char16_t* subKey, const String& value, KeyHolder* keep = nullptr) {
  // With keep, the key stays open in the caller's holder so that child keys can be created under
  // it; otherwise local closes it on return.
  KeyHolder local;
  KeyHolder& holder = keep ? *keep : local;
  DWORD disposition = 0;
  if (CreateRegistryKey(parent, subKey, holder.Out(), &disposition) != ERROR_SUCCESS) return false;
  return SetText(holder.Get(), nullptr, value) == ERROR_SUCCESS;
}

String GuidText(REFGUID guid) {
  char16_t text[40];
  return GuidToRegistryString(guid, text, 40) ? String(text) : String();
}

// The module that holds this code: the component library, or the program a
// test links it into.
String ServerModulePath() {
  char16_t path[kMaxModulePath + 1] = {};
  // The module is found by the address of this function, so a DLL gets its own path and not that
  // of the process that loaded it.
  const DWORD n = GetModuleFileNameW(nimbrel::win::ModuleHandleFromAddress(reinterpret_cast<const void*>(&ServerModulePath)),
                                     path, kMaxModulePath);
  // A count equal to the buffer size means the path was cut off, which is treated as a failure so
  // that no partial path gets registered.
  if (n == 0 || n >= kMaxModulePath) return String();
  return String(path, static_cast<int>(n));
}

ComPtr<ICatRegister> CategoryManager() { return ComPtr<ICatRegister>(CLSID_StdComponentCategoriesMgr); }

// Values other than the two named ones fall back to Apartment.
const char16_t* ThreadingModelText(uint32_t model) {
  switch (model) {
    case kThreadingFree: return u"Free";
    case kThreadingBoth: return u"Both";
    default: return u"Apartment";
  }
}

HRESULT RegisterCategoryRecord(const ClassMapEntry& record) {
  // The category's own id is in the first slot. The record's clsid is not used here, but it must
  // be non-null because the table walk stops at a null one.
  if (!record.implementedCategories[0]) return E_FAIL;
  ComPtr<ICatRegister> manager = CategoryManager();
  if (!manager) return E_FAIL;
  CATEGORYINFO info{};
  info.catid = *record.implementedCategories[0];
  info.lcid = 1033;
  const String name(record.className ? record.className : u"");
  // A 200-character name keeps its first 127 characters, and the terminator goes to index 127.
  const int n = std::min(name.Length(), kMaxCategoryDescription);
  std::memcpy(info.szDescription, name.c_str(), static_cast<size_t>(n) * sizeof(OLECHAR));
  info.szDescription[n] = 0;
  return manager->RegisterCategories(1, &info);
}

HRESULT UnregisterCategoryRecord(const ClassMapEntry& record) {
  if (!record.implementedCategories[0]) return E_FAIL;
  ComPtr<ICatRegister> manager = CategoryManager();
  if (!manager) return E_FAIL;
  CATID catid = *record.implementedCategories[0];
  return manager->UnRegisterCategories(1, &catid);
}

HRESULT RegisterClassRecord(const ClassMapEntry& record) {
  const String name(record.className ? record.className : u"");
  // A className of "Globe" gives "velmarOrbicon.Globe" here and "velmarOrbicon.Globe.1" for the
  // versioned form.
  const String progId = String::Formatted(u"%s.%s", kProgIdPrefix, name.c_str());
  const String versioned = String::Formatted(u"%s.%s.%ld", kProgIdPrefix, name.c_str(), kProgIdVersion);
  // The result is ignored: a leftover key does not stop registration, since creating an existing
  // key just opens it and its values are then overwritten.
  RemoveProgIdKeys(progId.c_str(), *record.clsid);  // what an earlier registration left

  const String clsidText = GuidText(*record.clsid);
  if (clsidText.IsEmpty()) return SELFREG_E_CLASS;
  const String classKey = String::Formatted(u"CLSID\\%s", clsidText.c_str());

  {
    KeyHolder key;
    if (!CreateKeyWithDefault(HKEY_CLASSES_ROOT, classKey.c_str(), progId, &key)) return SELFREG_E_CLASS;
    KeyHolder server;
    DWORD disposition = 0;
    if (CreateRegistryKey(key.Get(), u"InprocServer32", server.Out(), &disposition) != ERROR_SUCCESS)
      return SELFREG_E_CLASS;
    const String module = ServerModulePath();
    if (module.IsEmpty() || SetText(server.Get(), nullptr, module) != ERROR_SUCCESS) return SELFREG_E_CLASS;
    if (SetText(server.Get(), u"ThreadingModel", ThreadingModelText(record.threadingModel)) != ERROR_SUCCESS)
      return SELFREG_E_CLASS;
  }
  {
    KeyHolder key;
    if (!CreateKeyWithDefault(HKEY_CLASSES_ROOT, progId.c_str(), progId, &key)) return SELFREG_E_CLASS;
    if (!CreateKeyWithDefault(key.Get(), u"CLSID", clsidText)) return SELFREG_E_CLASS;
    if (!CreateKeyWithDefault(key.Get(), u"CurVer", versioned)) return SELFREG_E_CLASS;
  }
  {
    KeyHolder key;
    if (!CreateKeyWithDefault(HKEY_CLASSES_ROOT, versioned.c_str(), progId, &key)) return SELFREG_E_CLASS;
    if (!CreateKeyWithDefault(key.Get(), u"CLSID", clsidText)) return SELFREG_E_CLASS;
  }
  {
    KeyHolder key;
    // The first block's holder has closed the class key, so it is opened again. ProgIDFromCLSID
    // reads the ProgID value written here, so RemoveProgIdKeys can find this class only once this
    // step has succeeded.
    if (OpenRegistryKey(HKEY_CLASSES_ROOT, classKey.c_str(), key.Out()) != ERROR_SUCCESS) return SELFREG_E_CLASS;
    if (!CreateKeyWithDefault(key.Get(), u"VersionIndependentProgID", progId) ||
        !CreateKeyWithDefault(key.Get(), u"ProgID", versioned) ||
        !CreateKeyWithDefault(key.Get(), u"TypeLib", GuidText(LIBID_Skyvane)))
      return SELFREG_E_CLASS;
  }
  // Categories are stored beneath the class key, so they must be added after RemoveProgIdKeys,
  // which deletes that whole tree.
  if (FAILED(RegisterImplementedCategories(*record.clsid, CATID_Programmable))) return SELFREG_E_CLASS;
  for (const CATID* catid : record.implementedCategories) {
    if (catid && FAILED(RegisterImplementedCategories(*record.clsid, *catid))) return E_FAIL;
  }

  if (record.errorLookupClass) {
    const String lookupText = GuidText(*record.errorLookupClass);
    if (lookupText.IsEmpty()) return E_FAIL;
    const String errorsKey = String::Formatted(u"CLSID\\%s\\ExtendedErrors", clsidText.c_str());
    KeyHolder errors;
    DWORD disposition = 0;
    if (CreateRegistryKey(HKEY_CLASSES_ROOT, errorsKey.c_str(), errors.Out(), &disposition) != ERROR_SUCCESS)
      return E_FAIL;
    // This text stays when the lookup class has no ProgID yet, so the name written can depend on
    // whether that class was registered earlier.
    String lookupName(u"Error Lookup Service");
    LPOLESTR lookupProgId = nullptr;
    if (SUCCEEDED(ProgIDFromCLSID(*record.errorLookupClass, &lookupProgId)) && lookupProgId)
      lookupName = String(lookupProgId);
    CoTaskMemFree(lookupProgId);
    if (!CreateKeyWithDefault(errors.Get(), lookupText.c_str(), lookupName)) return E_FAIL;
  }
  return S_OK;
}

HRESULT UnregisterClassRecord(const ClassMapEntry& record) {
  // The record's categories are withdrawn while the class key above them still exists.
  // CATID_Programmable, unless the record lists it, goes with the class key's tree.
  for (const CATID* catid : record.implementedCategories) {
    if (catid && FAILED(UnregisterImplementedCategory(*record.clsid, *catid))) return E_FAIL;
  }
  return RemoveProgIdKeys(record.className ? record.className : u"", *record.clsid) ? S_OK : SELFREG_E_CLASS;
}

// A Win32 call on parent\mapped subKey, retried under HKEY_CURRENT_USER when
// it failed under HKEY_LOCAL_MACHINE for a path the mapper rewrote.
template <class Call>
LONG WithMachineFallback(HKEY parent, const char16_t* subKey, Call call) {
  bool rewritten = false;
  const String mapped = MapRegistryKeyPath(subKey, &rewritten);
  LONG result = call(parent, mapped.c_str());
  // Other roots, and paths the mapper left alone, get one attempt. When both attempts fail, the
  // caller sees the error of the second.
  if (result != ERROR_SUCCESS && parent == HKEY_LOCAL_MACHINE && rewritten)
    result = call(HKEY_CURRENT_USER, mapped.c_str());
  return result;
}

}  // namespace

bool GuidToRegistryString(REFGUID guid, char16_t* out, int chars) {
  // The text has 32 hex digits, 4 hyphens and 2 braces, which makes 38 characters, or 39 with the
  // terminator.
  if (!out || chars < 39) return false;
  const String text = String::Formatted(u"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                                        static_cast<uint32_t>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                                        guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                                        guid.Data4[6], guid.Data4[7]);
  if (text.Length() + 1 > chars) return false;
  std::memcpy(out, text.c_str(), static_cast<size_t>(text.Length() + 1) * sizeof(char16_t));
  return true;
}

LONG CreateRegistryKey(HKEY parent, const char16_t* subKey, HKEY* key, DWORD* disposition) {
  return WithMachineFallback(parent, subKey, [&](HKEY root, const char16_t* path) {
    return RegCreateKeyExW(root, path, 0, const_cast<LPWSTR>(u""), 0, kCreateAccess, nullptr, key, disposition);
  });
}

LONG OpenRegistryKey(HKEY parent, const char16_t* subKey, HKEY* key) {
  return WithMachineFallback(parent, subKey, [&](HKEY root, const char16_t* path) {
    // Full access is requested, so a key the user may only read fails to open here.
    return RegOpenKeyExW(root, path, 0, KEY_ALL_ACCESS, key);
  });
}

bool DeleteRegistryKeyTree(HKEY parent, const char16_t* subKey) {
  HKEY key = nullptr;
  if (OpenRegistryKey(parent, subKey, &key) != ERROR_SUCCESS) return false;
  for (;;) {
    char16_t child[kMaxKeyName + 1] = {};
    DWORD length = kMaxKeyName;
    // The index stays 0 because each pass deletes the first child and the next one takes its
    // place.
    if (RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // A child that cannot be deleted would come back at index 0 forever, so the loop stops.
    // RegDeleteKeyW then refuses the parent, which still has a subkey, and the result is false.
    if (!DeleteRegistryKeyTree(key, child)) break;
  }
  RegCloseKey(key);
  return WithMachineFallback(parent, subKey, [](HKEY root, const char16_t* path) {
           return RegDeleteKeyW(root, path);
         }) == ERROR_SUCCESS;
}

bool RemoveProgIdKeys(const char16_t* progIdOrClassName, REFCLSID clsid) {
  const String text(progIdOrClassName ? progIdOrClassName : u"");
  const int dot = text.Find(u'.');
  // "velmarOrbicon.Globe" gives "Globe"; UnregisterClassRecord passes the bare class name, which
  // is taken whole.
  const String name = dot >= 0 ? text.Mid(dot + 1) : text;

  LPOLESTR registered = nullptr;
  // Success here lets a first registration and a repeated unregistration pass.
  if (FAILED(ProgIDFromCLSID(clsid, &registered)) || !registered) return true;  // nothing registered
  const String progId(registered);
  CoTaskMemFree(registered);
  const int registeredDot = progId.Find(u'.');
  if (registeredDot < 0) return true;
  // The prefix comes from the registry and not from kProgIdPrefix, so keys are removed under the
  // prefix they were registered with: "velmarOrbicon.Globe.1" gives "velmarOrbicon".
  const String prefix = progId.Left(registeredDot);

  {
    KeyHolder classes;
    if (OpenRegistryKey(HKEY_CLASSES_ROOT, u"CLSID", classes.Out()) != ERROR_SUCCESS) return false;
    if (!DeleteRegistryKeyTree(classes.Get(), GuidText(clsid).c_str())) return false;
  }
  const String independent = prefix + u"." + name;
  if (!DeleteRegistryKeyTree(HKEY_CLASSES_ROOT, independent.c_str())) return false;
  // This suffix must match kProgIdVersion; if only one of them changed, the versioned key would
  // not be found.
  return DeleteRegistryKeyTree(HKEY_CLASSES_ROOT, (independent + u".1").c_str());
}

HRESULT RegisterImplementedCategories(REFCLSID clsid, REFGUID catid) {
  ComPtr<ICatRegister> manager = CategoryManager();
  if (!manager) return E_FAIL;
  CATID ids[1] = {catid};
  return manager->RegisterClassImplCategories(clsid, 1, ids);
}

HRESULT UnregisterImplementedCategory(REFCLSID clsid, REFGUID catid) {
  ComPtr<ICatRegister> manager = CategoryManager();
  if (!manager) return E_FAIL;
  CATID ids[1] = {catid};
  return manager->UnRegisterClassImplCategories(clsid, 1, ids);
}

HRESULT RegisterClassMap(const ClassMapEntry* table) {
  // A null table does nothing and returns S_OK.
  for (const ClassMapEntry* record = table; record && record->clsid; ++record) {
    const HRESULT hr = record->isCategory ? RegisterCategoryRecord(*record) : RegisterClassRecord(*record);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT UnregisterClassMap(const ClassMapEntry* table) {
  for (const ClassMapEntry* record = table; record && record->clsid; ++record) {
    const HRESULT hr = record->isCategory ? UnregisterCategoryRecord(*record) : UnregisterClassRecord(*record);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace velmar
