#include "platform/objectmodel/ViewEventCompanion.h"

#include <mutex>

#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

// Hears every frame and leaves every hit as found (the resolver slots'
// defaults: no owner).
class LeastCompanion final : public IViewEventCompanion {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == IViewEventCompanion::kIID ? static_cast<IViewEventCompanion*>(this)
                                                                     : nullptr;
  }
  HRESULT OnFrameDrawn(IUnknown*) override { return S_OK; }
};

}  // namespace

void RegisterViewEventCompanionClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A host's own class, registered before the object model's, stays.
    Ref<IClassFactory> existing;
    if (FAILED(CoGetClassObject(CLSID_ViewEventCompanion, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                existing.put_void())) ||
        !existing)
      RegisterCreatable<LeastCompanion>(CLSID_ViewEventCompanion);
  });
}

}  // namespace nimbrel::om
