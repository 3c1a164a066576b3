/*
 * Keeps the value in one file-level atomic that every object reads and writes, so a setting
 * outlives the object that made it and threads can use it without a lock.
 */
#include "platform/objectmodel/CatalogSetting.h"

#include <atomic>
#include <mutex>

#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

std::atomic<LONG> g_value{0};

class CatalogSetting final : public ICatalogSetting {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT get_Value(LONG* value) override {
    if (!value) return E_POINTER;
    *value = g_value;
    return S_OK;
  }
  HRESULT put_Value(LONG value) override {
    g_value = value;
    return S_OK;
  }

 private:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(ICatalogSetting)) return static_cast<ICatalogSetting*>(this);
    return nullptr;
  }
};

}  // namespace

void RegisterCatalogSettingClass() {
  // Repeated or concurrent calls register the class once.
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<CatalogSetting>(CLSID_CatalogSetting); });
}

}  // namespace nimbrel::om
