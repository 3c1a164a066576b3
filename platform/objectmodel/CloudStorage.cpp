/*
 * Registers one factory class under two class ids, so creating either gives the same kind of
 * object, which answers only for IUnknown and its own interface.
 */
#include "platform/objectmodel/CloudStorage.h"

#include <mutex>

#include "platform/objectmodel/ObjectBase.h"

namespace {

class CloudStorageFactory final : public ICloudStorageFactory {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == ICloudStorageFactory::kIID) ? static_cast<ICloudStorageFactory*>(this)
                                                                        : nullptr;
  }
};

// Its constructor runs during static initialization; later explicit calls find the once flag set
// and do nothing.
struct AutoRegister {
  AutoRegister() { nimbrel::om::RegisterCloudStorageClasses(); }
} g_autoRegister;

}  // namespace

namespace nimbrel::om {

void RegisterCloudStorageClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<CloudStorageFactory>(CLSID_CloudStorageFactoryNoGdal);
    RegisterCreatable<CloudStorageFactory>(CLSID_CloudStorageFactory);
  });
}

}  // namespace nimbrel::om
