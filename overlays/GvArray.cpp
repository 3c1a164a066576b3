/*
 * Makes an ordered list of scene drawables that is itself a drawable, so a list can stand where a
 * single drawable is expected. Storage is an object-model array made in the constructor and
 * released in the destructor, and the list calls are forwarded to it. Draw asks each element for
 * IGvDrawable again on every pass, because put_Element can bring in elements that Add and Insert
 * would refuse.
 */
#include "overlays/GvArray.h"

#include "platform/com/ClassRegistry.h"

namespace {
// Only the answer to the query matters, so the reference it yields is given back at once. A null
// element counts as not drawable.
bool IsDrawable(IUnknown* element) {
  if (element == nullptr) return false;
  IGvDrawable* drawable = nullptr;
  if (FAILED(element->QueryInterface(__uuidof(IGvDrawable), reinterpret_cast<void**>(&drawable))) ||
      drawable == nullptr)
    return false;
  drawable->Release();
  return true;
}
}  // namespace

GvArray::GvArray(IUnknown* outer) : velmar::Unknown(outer) {
  if (FAILED(PlinCreateInstance(CLSID_Array, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IArray),
                                reinterpret_cast<void**>(&inner))))
    inner = nullptr;
}

GvArray::~GvArray() {
  if (inner != nullptr) inner->Release();
}

const WCHAR* GvArray::GetClassName() { return u"GvArray"; }

HRESULT GvArray::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GvArray;
  return S_OK;
}

// Each interface is a separate base with its own vtable pointer, so the cast must name the base
// that was asked for.
HRESULT GvArray::InternalQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == __uuidof(IGvDrawable)) return GiveInterface(static_cast<IGvDrawable*>(this), ppv);
  if (riid == __uuidof(IArray)) return GiveInterface(static_cast<IArray*>(this), ppv);
  if (riid == __uuidof(IArray2)) return GiveInterface(static_cast<IArray2*>(this), ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

HRESULT GvArray::Draw(IUnknown* context) {
  if (inner == nullptr) return E_FAIL;
  LONG n = 0;
  HRESULT hr = inner->get_Count(&n);
  if (FAILED(hr)) return hr;
  for (LONG i = 0; i < n; ++i) {
    IUnknown* element = nullptr;
    hr = inner->get_Element(i, &element);
    if (FAILED(hr)) return hr;
    if (element == nullptr) continue;
    IGvDrawable* drawable = nullptr;
    element->QueryInterface(__uuidof(IGvDrawable), reinterpret_cast<void**>(&drawable));
    // The query took its own reference, so the array's can go before drawing. Releasing here also
    // covers the E_FAIL exit below.
    element->Release();
    if (drawable == nullptr) return E_FAIL;
    hr = drawable->Draw(context);
    drawable->Release();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT GvArray::get_Count(LONG* count) { return inner ? inner->get_Count(count) : E_FAIL; }
HRESULT GvArray::get_Element(LONG index, IUnknown** element) {
  return inner ? inner->get_Element(index, element) : E_FAIL;
}

HRESULT GvArray::Add(IUnknown* element) {
  // The element is checked first, so a null one answers E_INVALIDARG even without an inner array.
  if (!IsDrawable(element)) return E_INVALIDARG;
  return inner ? inner->Add(element) : E_FAIL;
}

HRESULT GvArray::Insert(LONG index, IUnknown* element) {
  if (!IsDrawable(element)) return E_INVALIDARG;
  return inner ? inner->Insert(index, element) : E_FAIL;
}

HRESULT GvArray::Remove(LONG index) { return inner ? inner->Remove(index) : E_FAIL; }
HRESULT GvArray::RemoveAll() { return inner ? inner->RemoveAll() : E_FAIL; }

HRESULT GvArray::put_Element(LONG index, IUnknown* element) {
  if (inner == nullptr) return E_FAIL;
  IArray2* second = nullptr;
  if (FAILED(inner->QueryInterface(__uuidof(IArray2), reinterpret_cast<void**>(&second))) || second == nullptr)
    return E_FAIL;
  const HRESULT hr = second->put_Element(index, element);
  second->Release();
  return hr;
}
