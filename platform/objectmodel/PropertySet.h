#pragma once
// The object model's property set: named VARIANT values. Names compare
// without case and keep the spelling they were first set with; members keep
// the order in which they were first set. Values are copied in and out
// (VariantCopy); objects in values are shared, not copied.
//
// Slots (ours: no caller names them): 3 count; 4 the values of given names;
// 5 one value; 6 every name and value; 7 set several; 8 set one; 9 remove
// one; 10 equality. Name lists and value lists are one-dimensional arrays
// (VT_ARRAY | VT_VARIANT of VT_BSTR and of the values; name lists given to
// 4 and 7 may also be VT_ARRAY | VT_BSTR).
//
// Persisted (IPersistStream): u16 version 1, u32 count, then per member the
// name (u32 UTF-16 unit count, the units) and the value as
// WritePersistedVariant writes it. Objects inside values persist through
// SaveObject; a value that cannot persist (an object without
// IPersistStream, a VT_BYREF value, a record) makes Save fail with
// E_INVALIDARG or the object's error.
#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"

inline constexpr CLSID CLSID_PropertySet = MakeGuid("588E5A11-D09B-11D1-AA7C-00C04FA33A15");

struct IPropertySet : IUnknown {
  NIMBREL_IID("F0BA6ABC-8E9F-11D0-B4AB-0000F8037368")
  virtual HRESULT get_Count(LONG* count) = 0;  // 3
  // 4: values (VT_ARRAY | VT_VARIANT) of the given names, VT_EMPTY for a
  // name that is not set.
  virtual HRESULT GetProperties(VARIANT names, VARIANT* values) = 0;
  // 5: a copy of the value; a name that is not set gives VT_EMPTY and E_FAIL.
  virtual HRESULT GetProperty(BSTR name, VARIANT* value) = 0;
  virtual HRESULT GetAllProperties(VARIANT* names, VARIANT* values) = 0;  // 6
  // 7: names and values of the same length (E_INVALIDARG otherwise).
  virtual HRESULT SetProperties(VARIANT names, VARIANT values) = 0;
  // 8: sets or replaces (an empty or null name: E_INVALIDARG).
  virtual HRESULT SetProperty(BSTR name, VARIANT value) = 0;
  virtual HRESULT RemoveProperty(BSTR name) = 0;  // 9: S_FALSE when not set
  // 10: the same names (without case) with equal values, in any order.
  virtual HRESULT IsEqual(IPropertySet* other, VARIANT_BOOL* equal) = 0;
};

namespace nimbrel::om {

// A VARIANT in a stream: u16 type, then the value: numbers in their width,
// VT_BOOL as i16, VT_BSTR as u32 unit count and units (0xFFFFFFFF for a
// null BSTR), VT_UNKNOWN / VT_DISPATCH as an object (SaveObject),
// VT_DECIMAL as its 16 bytes, one-dimensional arrays (VT_ARRAY with any of
// these element types, VT_VARIANT included) as i32 lower bound, u32 count
// and the elements. Read refuses counts above 2^24 and nesting deeper than
// kMaxLoadDepth (STG_E_DOCFILECORRUPT); a bare VT_VARIANT followed by a
// value reads as that value. Write refuses a bare VT_VARIANT (E_INVALIDARG).
HRESULT WritePersistedVariant(IStream* stream, const VARIANT& value);
HRESULT ReadPersistedVariant(IStream* stream, VARIANT* value);
// Equal type and value (texts with case, objects by identity, arrays
// element by element).
bool VariantsEqual(const VARIANT& a, const VARIANT& b);

// Registers the property set class with PlinCreateInstance (once per process).
void RegisterPropertySetClasses();

}  // namespace nimbrel::om
