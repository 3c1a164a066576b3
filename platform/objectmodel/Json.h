#pragma once
// JSON objects of the object model: a JSON document that loads itself from
// text and gives its text back. The class is registered for creation by class
// id (RegisterJsonClasses, called by the object model's start-up, and safe to
// call again).
#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"

// Class of the JSON object.
inline constexpr CLSID CLSID_JSONObject = MakeGuid("DB25E387-8D9F-4D79-B1DF-8F65694465F0");

struct IJSONArray;
struct IJSONReader;

struct IJSONObject : IUnknown {
  NIMBREL_IID("EEA70515-FA6B-4DEE-AB79-D7935BF3A838")
  // Slot 3: replaces the content with the JSON object in text (UTF-16).
  // E_INVALIDARG when the text is not one JSON object (the content is then
  // unchanged); E_POINTER for a null text.
  virtual HRESULT FromString(BSTR text) = 0;
  // Slot 4: the content as compact JSON text; the caller frees it.
  virtual HRESULT ToString(BSTR* text) = 0;
  // Slot 5: a copy of the array member; S_FALSE and null when the member is
  // missing or not an array.
  virtual HRESULT GetArray(BSTR name, IJSONArray** array) = 0;
  // Slot 6: the text member; S_FALSE and null when missing or not a text.
  virtual HRESULT GetString(BSTR name, BSTR* text) = 0;
  // Slots 7 to 11 add a member (replacing one of that name); objects and
  // arrays are copied as they are at the call.
  virtual HRESULT AddDouble(BSTR name, double value) = 0;
  virtual HRESULT AddInt32(BSTR name, LONG value) = 0;
  virtual HRESULT AddString(BSTR name, BSTR value) = 0;
  virtual HRESULT AddObject(BSTR name, IJSONObject* value) = 0;
  virtual HRESULT AddArray(BSTR name, IJSONArray* value) = 0;
  // Slot 12: replaces the content with the object the reader read (as
  // FromString; E_FAIL when the reader holds no text).
  virtual HRESULT LoadFromReader(IJSONReader* reader) = 0;
  // Slots 13/14 (ours): the number of members, and the member at an index in
  // member order (E_INVALIDARG outside). The value converts as: text
  // VT_BSTR, true/false VT_BOOL, integers VT_I4 (VT_I8 beyond 32 bits),
  // other numbers VT_R8, null VT_NULL, objects and arrays VT_BSTR of their
  // compact JSON text.
  virtual HRESULT get_MemberCount(LONG* count) = 0;
  virtual HRESULT GetMember(LONG index, BSTR* name, VARIANT* value) = 0;
};

// Class of the JSON array.
inline constexpr CLSID CLSID_JSONArray = MakeGuid("6C1E9F3B-2F43-4F4B-9E51-3B7A0C5D8E21");

struct IJSONArray : IUnknown {
  NIMBREL_IID("6C1E9F3B-2F43-4F4B-9E51-3B7A0C5D8E22")
  virtual HRESULT get_Count(LONG* count) = 0;  // 3
  // 4: a copy of the element object; S_FALSE and null for an element that
  // is not an object; E_INVALIDARG out of range.
  virtual HRESULT GetObjectAt(LONG index, IJSONObject** object) = 0;
  virtual HRESULT AppendObject(IJSONObject* object) = 0;  // 5 (copied)
  virtual HRESULT AppendInt32(LONG value) = 0;            // 6
};

// Class of the JSON reader, which holds a text for a JSON object to load.
inline constexpr CLSID CLSID_JSONReader = MakeGuid("B4578901-05DE-4BDA-AAEB-849EC52102B1");

struct IJSONReader : IUnknown {
  NIMBREL_IID("48105A80-E0DC-4D69-BB61-3DF74CAFA52C")
  virtual HRESULT ReadFromString(BSTR text) = 0;  // 3: E_POINTER for null
  virtual HRESULT get_Text(BSTR* text) = 0;       // 4: S_FALSE and null before a read
};

namespace nimbrel::om {

// Registers the JSON classes with PlinCreateInstance (once per process).
void RegisterJsonClasses();

}  // namespace nimbrel::om
