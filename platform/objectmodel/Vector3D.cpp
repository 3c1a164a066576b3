/*
 * Supplies a plain three-component vector and an encoder that squeezes a unit normal or a texture
 * coordinate pair into one double. The encoder holds no state: its pack methods quantise
 * components into an integer code and offset it by 2^52, and its unpack methods test the range
 * before undoing this. Normals take the negative side and texture pairs the positive, so a value
 * can be told apart by its sign and size. Both classes become creatable through
 * RegisterVector3DClasses.
 */
#include "platform/objectmodel/Vector3D.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// Between 2^52 and 2^53 doubles are exactly the consecutive integers, so a code of up to 52 bits
// added to 2^52 survives without rounding.
constexpr double kTwo52 = 4503599627370496.0;  // 2^52
constexpr double kTwo53 = 9007199254740992.0;

bool IsInteger(double v) { return std::isfinite(v) && std::floor(v) == v; }

class PropertyEncoder3D final : public IPropertyEncoder3D {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IPropertyEncoder3D::kIID) ? static_cast<IPropertyEncoder3D*>(this)
                                                                      : nullptr;
  }
  HRESULT PackNormal(double x, double y, double z, double* packed) override {
    if (packed == nullptr) return E_POINTER;
    const double length = std::sqrt(x * x + y * y + z * z);
    // The negated test also catches NaN. Components so large that the squares overflow give an
    // infinite length and are refused too.
    if (!(length > 0) || !std::isfinite(length)) return E_INVALIDARG;
    uint64_t code = 0;
    // Three 16-bit fields, x highest. For (0, 0, 1) the fields are 32768, 32768 and 65535, since
    // 32767.5 rounds away from zero; unpacking gives about 0.000015 instead of 0 for x and y.
    for (double c : {x / length, y / length, z / length})
      code = code << 16 | static_cast<uint64_t>(std::lround((c + 1) / 2 * 65535));
    *packed = -(kTwo52 + static_cast<double>(code));
    return S_OK;
  }
  HRESULT UnpackNormal(double packed, IUnknown* vector, VARIANT_BOOL* valid) override {
    if (valid) *valid = VARIANT_FALSE;
    if (!IsInteger(packed) || packed > -kTwo52 || packed <= -kTwo53) return S_FALSE;
    const uint64_t code = static_cast<uint64_t>(-packed - kTwo52);
    // The range test admits 52 bits but a normal fills only 48, so a value with higher bits set is
    // no normal.
    if (code >> 48) return S_FALSE;
    double c[3];
    for (int i = 0; i < 3; ++i) c[i] = double((code >> (32 - 16 * i)) & 0xFFFF) / 65535 * 2 - 1;
    IVector3D* v = nullptr;
    if (vector == nullptr || FAILED(vector->QueryInterface(IVector3D::kIID, reinterpret_cast<void**>(&v))) || !v)
      return E_INVALIDARG;
    v->PutComponents(c[0], c[1], c[2]);
    v->Release();
    if (valid) *valid = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT PackTextureCoordinates(double s, double t, double* packed) override {
    if (packed == nullptr) return E_POINTER;
    uint64_t code = 0;
    for (double c : {s, t}) {
      // Written as a negation so that NaN is refused as well.
      if (!(c >= -32 && c < 32)) return E_INVALIDARG;
      // Steps are 2^-20, so 0.5 becomes 32.5 x 2^20 = 34078720. A coordinate just below 32 can
      // round up to 2^26, which would spill out of its 26 bits; the cap holds it at the highest
      // code.
      code = code << 26 | std::min<uint64_t>(static_cast<uint64_t>(std::llround((c + 32) * 1048576.0)), 0x3FFFFFF);
    }
    *packed = kTwo52 + static_cast<double>(code);
    return S_OK;
  }
  HRESULT UnpackTextureCoordinates(double packed, double* s, double* t, void*) override {
    if (s == nullptr || t == nullptr) return E_POINTER;
    if (!IsInteger(packed) || packed < kTwo52 || packed >= kTwo53) return S_FALSE;
    const uint64_t code = static_cast<uint64_t>(packed - kTwo52);
    *s = double(code >> 26) / 1048576.0 - 32;
    *t = double(code & 0x3FFFFFF) / 1048576.0 - 32;
    return S_OK;
  }

 private:
  ~PropertyEncoder3D() = default;
};

}  // namespace

void RegisterVector3DClasses() {
  static std::once_flag once;
  std::call_once(once, [] { 
    RegisterCreatable<Vector3D>(CLSID_Vector3D);
    RegisterCreatable<PropertyEncoder3D>(CLSID_PropertyEncoder3D);
  });
}

}  // namespace nimbrel::om
