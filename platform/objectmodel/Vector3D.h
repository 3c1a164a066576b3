#pragma once
// A three-component vector of the object model (offsets, scales and
// rotations of single features); slots 28 and 29 read and set it.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_Vector3D = MakeGuid("B3FA5973-ADA3-11D2-9FAE-00C04F8ECE3D");

struct IVector3D : IUnknown {
  NIMBREL_IID("B3FA5971-ADA3-11D2-9FAE-00C04F8ECE3D")
#define NIMBREL_VECTOR_RESERVED(n) \
  virtual HRESULT VectorReserved##n() { return E_NOTIMPL; }
  NIMBREL_VECTOR_RESERVED(3)
  NIMBREL_VECTOR_RESERVED(4)
  NIMBREL_VECTOR_RESERVED(5)
  NIMBREL_VECTOR_RESERVED(6)
  NIMBREL_VECTOR_RESERVED(7)
  NIMBREL_VECTOR_RESERVED(8)
  NIMBREL_VECTOR_RESERVED(9)
  NIMBREL_VECTOR_RESERVED(10)
  NIMBREL_VECTOR_RESERVED(11)
  NIMBREL_VECTOR_RESERVED(12)
  NIMBREL_VECTOR_RESERVED(13)
  NIMBREL_VECTOR_RESERVED(14)
  NIMBREL_VECTOR_RESERVED(15)
  NIMBREL_VECTOR_RESERVED(16)
  NIMBREL_VECTOR_RESERVED(17)
  NIMBREL_VECTOR_RESERVED(18)
  NIMBREL_VECTOR_RESERVED(19)
  NIMBREL_VECTOR_RESERVED(20)
  NIMBREL_VECTOR_RESERVED(21)
  NIMBREL_VECTOR_RESERVED(22)
  NIMBREL_VECTOR_RESERVED(23)
  NIMBREL_VECTOR_RESERVED(24)
  NIMBREL_VECTOR_RESERVED(25)
  NIMBREL_VECTOR_RESERVED(26)
  NIMBREL_VECTOR_RESERVED(27)
  virtual HRESULT QueryComponents(double* x, double* y, double* z) = 0;  // 28
  virtual HRESULT PutComponents(double x, double y, double z) = 0;       // 29
};

// Ours: the 3D property encoder, which packs a unit normal or a texture
// coordinate pair into the one double (M value) a vertex carries. Packed
// values are integers beyond 2^52, which no measure a geometry carries
// reaches in practice:
//   - a normal: -(2^52 + (qx << 32 | qy << 16 | qz)), each component of the
//     unit normal quantised as q = round((c + 1) / 2 x 65535);
//   - a texture pair: 2^52 + (qs << 26 | qt), each coordinate quantised as
//     q = round((c + 32) x 2^20), for coordinates in [-32, 32).
// Any other value holds neither.
inline constexpr CLSID CLSID_PropertyEncoder3D = MakeGuid("6A1E2C40-3B7D-4F52-9C18-5D0E7A9B3F21");

struct IPropertyEncoder3D : IUnknown {
  NIMBREL_IID("6A1E2C41-3B7D-4F52-9C18-5D0E7A9B3F21")
  // 3: the normal (scaled to unit length first; E_INVALIDARG for a zero or
  // non-finite one).
  virtual HRESULT PackNormal(double x, double y, double z, double* packed) = 0;
  // 4: into a 3D vector (IVector3D); valid (may be null) tells whether the
  // value held a normal: S_OK, else S_FALSE with the vector untouched.
  virtual HRESULT UnpackNormal(double packed, IUnknown* vector, VARIANT_BOOL* valid) = 0;
  // 5: E_INVALIDARG outside [-32, 32) or non-finite.
  virtual HRESULT PackTextureCoordinates(double s, double t, double* packed) = 0;
  // 6: S_OK, else S_FALSE with s and t untouched (reserved not read).
  virtual HRESULT UnpackTextureCoordinates(double packed, double* s, double* t, void* reserved) = 0;
};

namespace nimbrel::om {

void RegisterVector3DClasses();

}  // namespace nimbrel::om
