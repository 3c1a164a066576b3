#include "platform/objectmodel/Vector3D.h"

#include <mutex>

#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

class Vector3D final : public IVector3D {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IVector3D::kIID) ? static_cast<IVector3D*>(this) : nullptr;
  }
  HRESULT QueryComponents(double* x, double* y, double* z) override {
    if (x == nullptr || y == nullptr || z == nullptr) return E_POINTER;
    *x = m_v[0], *y = m_v[1], *z = m_v[2];
    return S_OK;
  }
  HRESULT PutComponents(double x, double y, double z) override {
    m_v[0] = x, m_v[1] = y, m_v[2] = z;
    return S_OK;
  }

 private:
  ~Vector3D() = default;
  double m_v[3] = {0, 0, 0};
};

}  // namespace

void RegisterVector3DClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<Vector3D>(CLSID_Vector3D); });
}

}  // namespace nimbrel::om
