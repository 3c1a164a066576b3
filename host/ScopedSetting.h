#pragma once
// A DWORD of the settings key set for one command's run: the old value is
// put back afterwards (removed when there was none).
#include "framework/SettingsKey.h"

namespace nimbrel::host {

class ScopedSettingsDword {
 public:
  ScopedSettingsDword(const char16_t* name, DWORD value, bool on = true) : name_(name) {
    if (!on) return;
    if (velmar::OpenSettingsKey(&key_, true) != ERROR_SUCCESS) return;
    had_ = velmar::ReadRegistryDword(key_, name_, &old_);
    velmar::WriteRegistryDword(key_, name_, value);
  }
  ~ScopedSettingsDword() {
    if (!key_) return;
    if (had_)
      velmar::WriteRegistryDword(key_, name_, old_);
    else
      RegDeleteValueW(key_, name_);
    RegCloseKey(key_);
  }
  ScopedSettingsDword(const ScopedSettingsDword&) = delete;
  ScopedSettingsDword& operator=(const ScopedSettingsDword&) = delete;

 private:
  const char16_t* name_;
  HKEY key_ = nullptr;
  bool had_ = false;
  DWORD old_ = 0;
};

}  // namespace nimbrel::host
