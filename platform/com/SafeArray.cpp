/*
 * Implements SAFEARRAY: descriptors, element data, locks, access by index, copying and resizing.
 * Each descriptor sits behind a 16-byte header that records the interface id or the element type,
 * and its feature flags decide how elements are copied and freed. Bounds are stored in reverse
 * order, so the last dimension is rgsabound[0]. Locks are a plain count: while it is above zero,
 * destroying and resizing are refused. Creation makes the descriptor first and the data second,
 * and destruction goes the other way.
 */
#include "platform/com/SafeArray.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com/Dispatch.h"

namespace {

// The interface id (16 bytes) or the VARTYPE (last 4 bytes) before the descriptor.
constexpr size_t kHeader = 16;
// Data with one of these flags lives in memory that is not from this heap, so it is neither freed
// nor reallocated here.
constexpr USHORT kNotOwnedData = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
constexpr ULONG kMaxLocks = 65535;

// Steps back from the descriptor to the start of its allocation. This holds only for descriptors
// made by SafeArrayAllocDescriptor, which puts the header there.
uint8_t* BlockOf(SAFEARRAY* psa) { return reinterpret_cast<uint8_t*>(psa) - kHeader; }

// SAFEARRAY already contains one bound, so three dimensions add two. cDims must be at least 1, or
// the subtraction wraps.
size_t DescriptorSize(UINT cDims) { return sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND); }

// Element size and feature flags of an element type; 0 when vt cannot be an element.
ULONG ElementSize(VARTYPE vt, USHORT* features) {
  *features = FADF_HAVEVARTYPE;
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_DECIMAL: return sizeof(DECIMAL);
    case VT_BSTR: *features |= FADF_BSTR; return sizeof(BSTR);
    case VT_VARIANT: *features |= FADF_VARIANT; return sizeof(VARIANT);
    // Replaces FADF_HAVEVARTYPE instead of adding to it: the interface id fills the whole header,
    // including the four bytes where a type would be.
    case VT_UNKNOWN: *features = FADF_HAVEIID | FADF_UNKNOWN; return sizeof(IUnknown*);
    case VT_DISPATCH: *features = FADF_HAVEIID | FADF_DISPATCH; return sizeof(IDispatch*);
    default: return 0;
  }
}

// Total element count; false on overflow of the addressable size.
bool ElementCount(const SAFEARRAY* psa, size_t* count) {
  // The product is tested before each multiplication. A dimension of 0 makes the total 0 without a
  // division by zero. The last test covers the element size, so callers may multiply the count by
  // cbElements without overflow.
  size_t n = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    size_t c = psa->rgsabound[i].cElements;
    if (c != 0 && n > std::numeric_limits<size_t>::max() / c) return false;
    n *= c;
  }
  if (psa->cbElements != 0 && n > std::numeric_limits<size_t>::max() / psa->cbElements) return false;
  *count = n;
  return true;
}

size_t CountOrZero(const SAFEARRAY* psa) {
  size_t n = 0;
  // A count that overflows is treated as 0, so clearing or copying touches nothing.
  return ElementCount(psa, &n) ? n : 0;
}

void ClearElements(SAFEARRAY* psa, size_t first, size_t count) {
  // Releases what the elements own and leaves them empty, so clearing them again does no harm.
  // Elements of plain types own nothing and keep their values.
  if (!psa->pvData) return;
  uint8_t* base = static_cast<uint8_t*>(psa->pvData) + first * psa->cbElements;
  if (psa->fFeatures & FADF_BSTR) {
    auto* items = reinterpret_cast<BSTR*>(base);
    for (size_t i = 0; i < count; ++i) {
      SysFreeString(items[i]);
      items[i] = nullptr;
    }
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* items = reinterpret_cast<IUnknown**>(base);
    for (size_t i = 0; i < count; ++i) {
      if (items[i]) items[i]->Release();
      items[i] = nullptr;
    }
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* items = reinterpret_cast<VARIANT*>(base);
    for (size_t i = 0; i < count; ++i) VariantClear(&items[i]);
  }
}

// Copies count elements from one data block into a zeroed or cleared one.
HRESULT CopyElements(const SAFEARRAY* from, void* target, size_t count) {
  const size_t size = from->cbElements;
  if (from->fFeatures & FADF_BSTR) {
    auto* src = static_cast<BSTR*>(from->pvData);
    auto* dst = static_cast<BSTR*>(target);
    for (size_t i = 0; i < count; ++i) {
      dst[i] = nullptr;
      if (src[i]) {
        // Copied by byte length, which keeps embedded NULs and odd lengths. On failure the
        // elements not yet reached remain empty, so the caller can clear the whole target.
        dst[i] = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src[i]), SysStringByteLen(src[i]));
        if (!dst[i]) return E_OUTOFMEMORY;
      }
    }
  } else if (from->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* src = static_cast<IUnknown**>(from->pvData);
    auto* dst = static_cast<IUnknown**>(target);
    for (size_t i = 0; i < count; ++i) {
      dst[i] = src[i];
      if (dst[i]) dst[i]->AddRef();
    }
  } else if (from->fFeatures & FADF_VARIANT) {
    auto* src = static_cast<VARIANT*>(from->pvData);
    auto* dst = static_cast<VARIANT*>(target);
    for (size_t i = 0; i < count; ++i) {
      VariantInit(&dst[i]);
      HRESULT hr = VariantCopy(&dst[i], &src[i]);
      if (FAILED(hr)) return hr;
    }
  } else if (count) {
    // Skipped for a count of 0, where there is nothing to copy.
    std::memcpy(target, from->pvData, count * size);
  }
  return S_OK;
}

// Offset in elements of the element at indices (dimension order), or false
// when an index is out of its bounds.
bool ElementOffset(const SAFEARRAY* psa, const LONG* indices, size_t* offset) {
  // The first dimension varies fastest. With 3 elements from 0 and 4 from 1, indices {2, 3} give 2
  // + (3 - 1) * 3 = 8.
  size_t result = 0;
  size_t stride = 1;
  for (UINT dim = 1; dim <= psa->cDims; ++dim) {
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - dim];
    // Computed in 64 bits, since the difference of two LONG values may not fit in 32.
    int64_t rel = int64_t(indices[dim - 1]) - int64_t(b.lLbound);
    if (rel < 0 || rel >= int64_t(b.cElements)) return false;
    result += size_t(rel) * stride;
    stride *= b.cElements;
  }
  *offset = result;
  return true;
}

}  // namespace

HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // cDims is stored in 16 bits, so a larger number would be cut.
  if (cDims == 0 || cDims > 65535) return E_INVALIDARG;
  // Zeroed memory gives a descriptor with no locks, no data and empty bounds. The pointer returned
  // lies past the header, so it must be freed through BlockOf.
  auto* block = static_cast<uint8_t*>(std::calloc(1, kHeader + DescriptorSize(cDims)));
  if (!block) return E_OUTOFMEMORY;
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHeader);
  psa->cDims = USHORT(cDims);
  *out = psa;
  return S_OK;
}

HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** out) {
  USHORT features = 0;
  ULONG size = ElementSize(vt, &features);
  if (size == 0) {
    if (out) *out = nullptr;
    return E_INVALIDARG;
  }
  HRESULT hr = SafeArrayAllocDescriptor(cDims, out);
  if (FAILED(hr)) return hr;
  SAFEARRAY* psa = *out;
  psa->cbElements = size;
  psa->fFeatures = features;
  if (features & FADF_HAVEIID) {
    SafeArraySetIID(psa, vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown);
  } else {
    // Stored as four bytes at the end of the header, where SafeArrayGetVartype reads it back.
    DWORD type = vt;
    std::memcpy(BlockOf(psa) + kHeader - sizeof(DWORD), &type, sizeof type);
  }
  return S_OK;
}

HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  size_t count = 0;
  if (!ElementCount(psa, &count)) return E_OUTOFMEMORY;
  size_t bytes = count * psa->cbElements;
  // Asks for at least one byte, so an array with no elements still has a non-null pvData. Zeroed
  // elements are valid empty ones: null strings, null interfaces and VT_EMPTY variants.
  void* data = std::calloc(1, bytes ? bytes : 1);
  if (!data) return E_OUTOFMEMORY;
  psa->pvData = data;
  return S_OK;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* bounds) {
  if (!bounds && cDims) return nullptr;
  SAFEARRAY* psa = nullptr;
  if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa))) return nullptr;
  // The caller lists dimensions first to last and the descriptor keeps them last to first.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = bounds[i];
  if (FAILED(SafeArrayAllocData(psa))) {
    // No data exists yet, so only the descriptor has to go.
    SafeArrayDestroyDescriptor(psa);
    return nullptr;
  }
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  // Elements are released even when the memory is not owned; in that case pvData stays set and its
  // elements are empty.
  ClearElements(psa, 0, CountOrZero(psa));
  if (!(psa->fFeatures & kNotOwnedData)) {
    std::free(psa->pvData);
    psa->pvData = nullptr;
  }
  return S_OK;
}

HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  // Frees header and descriptor together without looking at pvData, so the data has to be
  // destroyed before this.
  std::free(BlockOf(psa));
  return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  // The data goes first because clearing it needs the flags, bounds and element size in the
  // descriptor.
  HRESULT hr = SafeArrayDestroyData(psa);
  if (FAILED(hr)) return hr;
  return SafeArrayDestroyDescriptor(psa);
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks >= kMaxLocks) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (!psa || !data) return E_INVALIDARG;
  // The lock stays after return and keeps the pointer valid until SafeArrayUnaccessData. If no
  // lock can be taken, the caller gets null.
  HRESULT hr = SafeArrayLock(psa);
  *data = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* lbound) {
  if (!psa || !lbound) return E_INVALIDARG;
  // Dimensions are numbered from 1, and nDim 1 is the last stored bound.
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *lbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* ubound) {
  if (!psa || !ubound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  // An empty dimension has an upper bound one below its lower: lower bound 1 with 0 elements gives
  // 0.
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *ubound = LONG(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (!psa || !vt) return E_INVALIDARG;
  // The type in the header comes first. Interface arrays have none there, so their type is told
  // from the flags.
  if (psa->fFeatures & FADF_HAVEVARTYPE) {
    DWORD type;
    std::memcpy(&type, BlockOf(psa) + kHeader - sizeof(DWORD), sizeof type);
    *vt = VARTYPE(type);
  } else if (psa->fFeatures & FADF_BSTR) {
    *vt = VT_BSTR;
  } else if (psa->fFeatures & FADF_UNKNOWN) {
    *vt = VT_UNKNOWN;
  } else if (psa->fFeatures & FADF_DISPATCH) {
    *vt = VT_DISPATCH;
  } else if (psa->fFeatures & FADF_VARIANT) {
    *vt = VT_VARIANT;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT SafeArrayGetIID(SAFEARRAY* psa, GUID* iid) {
  if (!psa || !iid || !(psa->fFeatures & FADF_HAVEIID)) return E_INVALIDARG;
  std::memcpy(iid, BlockOf(psa), sizeof(GUID));
  return S_OK;
}

HRESULT SafeArraySetIID(SAFEARRAY* psa, REFGUID iid) {
  if (!psa || !(psa->fFeatures & FADF_HAVEIID)) return E_INVALIDARG;
  std::memcpy(BlockOf(psa), &iid, sizeof(GUID));
  return S_OK;
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indices, void** element) {
  if (!psa || !indices || !element) return E_INVALIDARG;
  size_t offset = 0;
  // The result points into the array itself and no lock is taken, so a later resize or destroy
  // makes it invalid.
  if (!ElementOffset(psa, indices, &offset)) return DISP_E_BADINDEX;
  *element = static_cast<uint8_t*>(psa->pvData) + offset * psa->cbElements;
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* value) {
  if (!psa || !indices || !value) return E_INVALIDARG;
  void* element = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &element);
  if (FAILED(hr)) return hr;
  // While locked, the array cannot be destroyed or resized by code that runs during the copy.
  SafeArrayLock(psa);
  if (psa->fFeatures & FADF_BSTR) {
    BSTR src = *static_cast<BSTR*>(element);
    BSTR copy = nullptr;
    if (src) {
      // The caller gets its own copy and must free it; a null string stays null.
      copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src));
      if (!copy) hr = E_OUTOFMEMORY;
    }
    *static_cast<BSTR*>(value) = copy;
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* src = *static_cast<IUnknown**>(element);
    if (src) src->AddRef();
    *static_cast<IUnknown**>(value) = src;
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* dst = static_cast<VARIANT*>(value);
    // The destination is treated as uninitialised memory, so anything it held is not freed.
    VariantInit(dst);
    hr = VariantCopy(dst, static_cast<VARIANT*>(element));
  } else {
    std::memcpy(value, element, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* value) {
  if (!psa || !indices) return E_INVALIDARG;
  void* element = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &element);
  if (FAILED(hr)) return hr;
  SafeArrayLock(psa);
  if (psa->fFeatures & FADF_BSTR) {
    // For strings and interfaces, value is the BSTR or pointer itself, not its address, and null
    // stores an empty element. Other types pass an address.
    auto src = static_cast<BSTR>(value);
    BSTR copy = nullptr;
    if (src) copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src));
    if (src && !copy) {
      hr = E_OUTOFMEMORY;
    } else {
      // The old string is freed only after the copy succeeded, so running out of memory leaves the
      // element as it was.
      SysFreeString(*static_cast<BSTR*>(element));
      *static_cast<BSTR*>(element) = copy;
    }
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* src = static_cast<IUnknown*>(value);
    // The new reference is taken before the old one is dropped, so storing the same pointer again
    // cannot destroy the object in between.
    if (src) src->AddRef();
    IUnknown* old = *static_cast<IUnknown**>(element);
    *static_cast<IUnknown**>(element) = src;
    if (old) old->Release();
  } else if (psa->fFeatures & FADF_VARIANT) {
    if (!value) hr = E_INVALIDARG;
    else hr = VariantCopy(static_cast<VARIANT*>(element), static_cast<VARIANT*>(value));
  } else if (!value) {
    hr = E_INVALIDARG;
  } else {
    std::memcpy(element, value, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!psa) return S_OK;
  if (psa->fFeatures & FADF_RECORD) return E_NOTIMPL;
  SAFEARRAY* copy = nullptr;
  HRESULT hr = SafeArrayAllocDescriptor(psa->cDims, &copy);
  if (FAILED(hr)) return hr;
  // Carries over the interface id or element type, whichever the header holds.
  std::memcpy(BlockOf(copy), BlockOf(psa), kHeader);
  // The copy's data comes from this heap, so the flags that mark foreign memory must go, or it
  // would never be freed.
  copy->fFeatures = USHORT(psa->fFeatures & ~kNotOwnedData);
  copy->cbElements = psa->cbElements;
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  // A source without data gives a copy of the descriptor alone.
  if (psa->pvData) {
    hr = SafeArrayAllocData(copy);
    if (SUCCEEDED(hr)) hr = CopyElements(psa, copy->pvData, CountOrZero(psa));
    if (FAILED(hr)) {
      // Frees the elements copied so far; the rest are still zero.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

HRESULT SafeArrayCopyData(SAFEARRAY* source, SAFEARRAY* target) {
  // Sizes and lower bounds must match in every dimension, because elements are copied by position
  // and the target is not resized.
  if (!source || !target || source->cDims != target->cDims || source->cbElements != target->cbElements ||
      std::memcmp(source->rgsabound, target->rgsabound, source->cDims * sizeof(SAFEARRAYBOUND)) != 0 ||
      !source->pvData || !target->pvData)
    return E_INVALIDARG;
  size_t count = CountOrZero(source);
  // The target's old strings, references and variants are released first, since CopyElements
  // overwrites without freeing.
  ClearElements(target, 0, count);
  return CopyElements(source, target->pvData, count);
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* newBound) {
  if (!psa || !newBound) return E_INVALIDARG;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  if (psa->fFeatures & FADF_FIXEDSIZE) return E_INVALIDARG;
  size_t slice = 1;  // elements per step of the last dimension
  // Only the last dimension can change. It varies slowest, so existing elements keep their
  // offsets. Going from 3 by 4 to 3 by 6, slice is 3 and the count grows from 12 to 18.
  for (USHORT i = 1; i < psa->cDims; ++i) slice *= psa->rgsabound[i].cElements;
  const size_t oldCount = slice * psa->rgsabound[0].cElements;
  const size_t newCount = slice * newBound->cElements;
  // Elements cut off must be released while their memory still exists, as realloc just drops it.
  if (newCount < oldCount) ClearElements(psa, newCount, oldCount - newCount);
  // Data that is not owned may shrink: it keeps its memory and only the bound changes.
  if (!(psa->fFeatures & kNotOwnedData) || newCount > oldCount) {
    if (psa->fFeatures & kNotOwnedData) return E_INVALIDARG;  // cannot grow memory we do not own
    size_t bytes = newCount * psa->cbElements;
    void* data = std::realloc(psa->pvData, bytes ? bytes : 1);
    if (!data) return E_OUTOFMEMORY;
    // realloc leaves the added part unset, and garbage there would later be freed as strings or
    // interfaces.
    if (newCount > oldCount)
      std::memset(static_cast<uint8_t*>(data) + oldCount * psa->cbElements, 0, (newCount - oldCount) * psa->cbElements);
    psa->pvData = data;
  }
  // Set last, so a failed resize keeps the old bound. The lower bound is replaced as well.
  psa->rgsabound[0] = *newBound;
  return S_OK;
}
