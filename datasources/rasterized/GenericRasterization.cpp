/*
 * Reads a settings value and stores the default when that fails, so later reads find it; the
 * outcome of that write does not affect the answer.
 */
#include "datasources/rasterized/GenericRasterization.h"

#include "framework/SettingsKey.h"

long SettingsDwordValue(const char16_t* name, uint32_t missingValue) {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key) != ERROR_SUCCESS || key == nullptr) return -1;
  DWORD value = 0;
  if (!velmar::ReadRegistryDword(key, name, &value)) {
    value = missingValue;
    velmar::WriteRegistryDword(key, name, missingValue);
  }
  RegCloseKey(key);
  return static_cast<long>(value);
}

long GenericRasterizationValue() { return SettingsDwordValue(u"Use Generic Rasterization for RasterCatalogs", 0); }
