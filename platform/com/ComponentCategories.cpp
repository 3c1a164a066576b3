/*
 * Records component categories, and the classes that belong to them, as keys under
 * HKEY_CLASSES_ROOT. The factory function at the end creates a reference-counted manager whose
 * methods build a key path from GUID text and pass it to a few registry helpers. Implemented and
 * required categories share the same add and remove code and differ in one path segment. The
 * manager holds no state besides its reference count, so the registry is the sole record. Batches
 * are not transactions: entries handled before a failure stay changed.
 */
#include "platform/com/ComponentCategories.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "platform/com/Guid.h"
#include "platform/com/RegistryText.h"

namespace {

using nimbrel::com::GuidToString;

HRESULT FromWin32(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc); }

HRESULT CreateKey(const std::u16string& path, HKEY* key) {
  // Opens the key if it already exists, so registering twice succeeds, and creates missing parent
  // keys on the way. On success the caller must close the key.
  return FromWin32(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                                   key, nullptr));
}

// Deletes path with its subtree; a key that is not there is no failure.
HRESULT DeleteTree(const std::u16string& path) {
  LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(rc);
}

// Deletes a key when it has neither subkeys nor values left.
void DeleteIfEmpty(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  DWORD subKeys = 0;
  DWORD values = 0;
  LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr);
  RegCloseKey(key);
  // Both counts must be zero, so categories or values written by others keep the key alive. A
  // failure here is ignored, since the categories asked for are already gone.
  if (rc == ERROR_SUCCESS && subKeys == 0 && values == 0) RegDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
}

// For the kind "Required Categories" this gives CLSID\{clsid}\Required Categories, without a
// trailing separator; callers append the category id.
std::u16string ClassCategoriesPath(REFCLSID clsid, const char16_t* kind) {
  return u"CLSID\\" + GuidToString(clsid) + u"\\" + kind;
}

class ComponentCategoriesManager final : public ICatRegister {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICatRegister) {
      *ppv = static_cast<ICatRegister*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT RegisterCategories(ULONG count, CATEGORYINFO infos[]) override {
    if (count && !infos) return E_INVALIDARG;
    for (ULONG i = 0; i < count; ++i) {
      HKEY key = nullptr;
      HRESULT hr = CreateKey(u"Component Categories\\" + GuidToString(infos[i].catid), &key);
      if (FAILED(hr)) return hr;
      // An LCID has 32 bits, so at most eight hex digits and the terminator are needed. The digits
      // are ASCII, which lets the next step widen them char by char.
      char narrow[16];
      std::snprintf(narrow, sizeof narrow, "%x", unsigned(infos[i].lcid));
      std::u16string name(narrow, narrow + std::char_traits<char>::length(narrow));
      // Copies at most 127 characters, so a description that fills its 128-element array without a
      // terminator is not read past the end.
      const OLECHAR* d = infos[i].szDescription;
      size_t n = 0;
      while (n < 127 && d[n]) ++n;
      hr = FromWin32(nimbrel::com::detail::WriteRegistryText(key, name.c_str(), std::u16string(d, n)));
      // Closed before hr is examined, so the key is released on the failure path too.
      RegCloseKey(key);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT UnRegisterCategories(ULONG count, CATID catids[]) override {
    if (count && !catids) return E_INVALIDARG;
    for (ULONG i = 0; i < count; ++i) {
      // Removes the category's descriptions for all locales at once, since they are values of the
      // one key. Class registrations that refer to the category are left alone.
      HRESULT hr = DeleteTree(u"Component Categories\\" + GuidToString(catids[i]));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID catids[]) override {
    return AddClassCategories(ClassCategoriesPath(clsid, u"Implemented Categories"), count, catids);
  }
  HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID catids[]) override {
    return RemoveClassCategories(ClassCategoriesPath(clsid, u"Implemented Categories"), count, catids);
  }
  HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID catids[]) override {
    return AddClassCategories(ClassCategoriesPath(clsid, u"Required Categories"), count, catids);
  }
  HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID catids[]) override {
    return RemoveClassCategories(ClassCategoriesPath(clsid, u"Required Categories"), count, catids);
  }

 private:
  // Private, so the object can be destroyed only through Release and cannot live on the stack.
  ~ComponentCategoriesManager() = default;

  static HRESULT AddClassCategories(const std::u16string& base, ULONG count, CATID catids[]) {
    if (count && !catids) return E_INVALIDARG;
    for (ULONG i = 0; i < count; ++i) {
      HKEY key = nullptr;
      HRESULT hr = CreateKey(base + u"\\" + GuidToString(catids[i]), &key);
      if (FAILED(hr)) return hr;
      // The key's existence is the whole record; no value is written into it.
      RegCloseKey(key);
    }
    return S_OK;
  }

  static HRESULT RemoveClassCategories(const std::u16string& base, ULONG count, CATID catids[]) {
    if (count && !catids) return E_INVALIDARG;
    for (ULONG i = 0; i < count; ++i) {
      HRESULT hr = DeleteTree(base + u"\\" + GuidToString(catids[i]));
      if (FAILED(hr)) return hr;
    }
    // Reached after the whole batch succeeded, also for a count of zero, in which case it just
    // clears away an empty parent key.
    DeleteIfEmpty(base);
    return S_OK;
  }

  // Starts at one, the reference owned by whoever creates the object.
  std::atomic<ULONG> refs_{1};
};

}  // namespace

namespace nimbrel::com {

HRESULT CreateStdComponentCategoriesMgr(IUnknown* outer, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* manager = new (std::nothrow) ComponentCategoriesManager;
  if (!manager) return E_OUTOFMEMORY;
  HRESULT hr = manager->QueryInterface(iid, ppv);
  // Gives up the creation reference. After a successful QueryInterface the caller's reference
  // remains, so the count goes from 2 to 1; after a refused interface it reaches zero and the
  // manager is deleted.
  manager->Release();
  return hr;
}

}  // namespace nimbrel::com
