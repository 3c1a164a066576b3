/*
 * Asks the object model for the cache path and the default cache folder and turns each BSTR answer
 * into a string. A missing object, a failed call and a null BSTR all come out as an empty string.
 */
#include "display/DisplayCacheAccounting.h"

#include "platform/com/Bstr.h"
#include "platform/objectmodel/FileSystemHelpers.h"

namespace {

// The text of a BSTR, which is freed.
std::u16string TakeText(BSTR text) {
  // SysStringLen gives the length, so a null character inside the text does not cut it short.
  std::u16string s = text != nullptr ? std::u16string(text, SysStringLen(text)) : std::u16string();
  SysFreeString(text);
  return s;
}

}  // namespace

std::u16string DisplayCacheAccounting::GetCachePath() {
  if (!options_) return {};
  BSTR path = nullptr;
  if (FAILED(options_->GetCachePath(&path))) {
    // SysFreeString accepts null, so this holds whether or not the failed call set a string.
    SysFreeString(path);
    return {};
  }
  return TakeText(path);
}

std::u16string DisplayCacheAccounting::GetDefaultCacheFolder() {
  velmar::ComPtr<IUnknown> unknown(CLSID_DirectoryHelper);
  velmar::ComPtr<IDirectoryHelper> helper(unknown);
  if (!helper) return {};
  BSTR folder = nullptr;
  if (FAILED(helper->GetFolderPath(kDirectoryKindGlobeCache, &folder))) {
    SysFreeString(folder);
    return {};
  }
  return TakeText(folder);
}
