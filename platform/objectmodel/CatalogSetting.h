#pragma once
// The catalog setting of the object model: one process-wide 32-bit value
// (default 0) that a cache job of a raster catalog layer sets to 1 for its
// run and puts back afterwards. Every object of the class reads and writes
// the same value. The interface's slots are ours.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_CatalogSetting = MakeGuid("53B7C0B9-41FB-4B00-B51A-FA5CC5B785FE");

struct ICatalogSetting : IUnknown {
  NIMBREL_IID("C64AB0F7-F876-405F-A35D-BBD9A1E7BA65")
  virtual HRESULT get_Value(LONG* value) = 0;  // 3
  virtual HRESULT put_Value(LONG value) = 0;   // 4
};

namespace nimbrel::om {
void RegisterCatalogSettingClass();
}  // namespace nimbrel::om
