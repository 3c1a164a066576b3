#include "platform/objectmodel/ViewEventCompanion.h"

#include <mutex>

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
  std::call_once(once, [] { RegisterCreatable<LeastCompanion>(CLSID_ViewEventCompanion); });
}

}  // namespace nimbrel::om
