#include "datasources/rasterized/GenericRasterization.h"

#include "framework/SettingsKey.h"

long GenericRasterizationValue() {
  static constexpr char16_t kName[] = u"Use Generic Rasterization for RasterCatalogs";
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key) != ERROR_SUCCESS || key == nullptr) return -1;
  DWORD value = 0;
  if (!velmar::ReadRegistryDword(key, kName, &value)) {
    value = 0;
    velmar::WriteRegistryDword(key, kName, 0);
  }
  RegCloseKey(key);
  return static_cast<long>(value);
}
