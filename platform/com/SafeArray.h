#pragma once
// SAFEARRAY with the Windows descriptor layout.
//
// Order of dimensions (as on Windows):
// - SafeArrayCreate takes the bounds in dimension order: bounds[0] is
//   dimension 1, the left-most one.
// - The descriptor keeps them reversed: rgsabound[cDims - k] holds dimension k,
//   so rgsabound[0] is the last (right-most) dimension. A one-dimensional
//   array has its only bound in rgsabound[0]. SafeArrayAllocDescriptor callers
//   fill rgsabound in this descriptor order.
// - SafeArrayGetLBound/GetUBound take nDim in dimension order (1 = left-most).
// - Index vectors of SafeArrayGetElement/PutElement/PtrOfIndex are in
//   dimension order: indices[0] is dimension 1.
// - Dimension 1 varies fastest in memory: element (i1, i2) of a 2-D array of
//   n1 x n2 lies at (i1 - lb1) + (i2 - lb2) * n1.
// - SafeArrayRedim changes the last dimension (rgsabound[0]), the one that
//   varies slowest, so the data keeps its place.
//
// The element type is kept in the 16 bytes before the descriptor, as Windows
// keeps it: the VARTYPE at offset -4 (FADF_HAVEVARTYPE) or the interface id at
// offset -16 (FADF_HAVEIID, for arrays of interfaces).
#include "platform/com/Variant.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
using LPSAFEARRAYBOUND = SAFEARRAYBOUND*;

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];  // cDims entries
};
using LPSAFEARRAY = SAFEARRAY*;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800
#define FADF_RESERVED 0xF008

// Zero-filled array of the given element type; null for a type that cannot be
// an element (VT_EMPTY, VT_NULL, ...) or when memory runs out.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// A descriptor without data: the caller sets cbElements, fFeatures and
// rgsabound, then calls SafeArrayAllocData.
HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** out);
HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** out);
HRESULT SafeArrayAllocData(SAFEARRAY* psa);
// Frees the elements (strings, variants, interface references) and the data,
// then the descriptor. DISP_E_ARRAYISLOCKED while locked. Null is fine.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);

HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);  // E_UNEXPECTED when not locked
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);  // locks
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);              // unlocks

UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* lbound);  // DISP_E_BADINDEX for a bad nDim
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* ubound);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
HRESULT SafeArrayGetIID(SAFEARRAY* psa, GUID* iid);
HRESULT SafeArraySetIID(SAFEARRAY* psa, REFGUID iid);

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indices, void** element);
// Copies one element out: a new BSTR, a VariantCopy, an AddRef'd interface
// pointer, or the bytes of the element.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* value);
// Stores a copy; value is the BSTR or interface pointer itself for those
// types, else a pointer to the value. The old element is freed.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* value);

// A deep copy (null for a null source).
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);
// Copies the elements into a target of the same shape, freeing its old ones.
HRESULT SafeArrayCopyData(SAFEARRAY* source, SAFEARRAY* target);
// Resizes the last dimension; elements cut off are freed, new ones zeroed.
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* newBound);
