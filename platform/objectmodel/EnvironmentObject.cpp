/*
 * Registers an environment object whose PrepareLayerData ignores its argument and answers success
 * without doing any work. The registration runs once per process, however often and from whichever
 * thread it is asked for.
 */
#include "platform/objectmodel/EnvironmentObject.h"

#include <mutex>

#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

class EnvironmentObject final : public IEnvironmentObject {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IEnvironmentObject::kIID) ? static_cast<IEnvironmentObject*>(this)
                                                                     : nullptr;
  }
  HRESULT PrepareLayerData(VARIANT_BOOL) override { return S_OK; }

 private:
  ~EnvironmentObject() = default;
};

}  // namespace

void RegisterEnvironmentObjectClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<EnvironmentObject>(CLSID_EnvironmentObject); });
}

}  // namespace nimbrel::om
