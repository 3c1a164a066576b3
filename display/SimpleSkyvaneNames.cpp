// The display's name list, the rotation angles of 3D marker symbols and
// the time display with its change events.
#include <cfenv>

#include "display/HostSlots.h"
#include "display/IScreenDisplay.h"
#include "display/SimpleSkyvane.h"
#include "platform/com/Bstr.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/Variant.h"

namespace {

constexpr IID kNamedItemIid = MakeGuid("79DD6360-268D-47EE-A4FC-384F2CBE1AA5");
constexpr IID kItemDefinitionsIid = MakeGuid("D787B54E-6AD9-4D7F-9B1D-8BCB667F6A46");
constexpr IID kMarker3DIid = MakeGuid("773F7276-AEFB-11D5-8112-00C04FA0ADF8");
constexpr IID kLayeredSymbolIid = MakeGuid("7914E5E4-C892-11D0-8BB6-080009EE4E41");
constexpr IID kMarkerSymbolIid = MakeGuid("E6BDAA7C-4D35-11D0-98BE-00805F7CED21");
constexpr IID kCloneIid = MakeGuid("9BFF8AEB-E415-11D0-943C-080009EEBECB");
constexpr IID kTimeServiceAIid = MakeGuid("4CE86E17-E819-4C72-BD98-E55AE59B0317");
constexpr IID kTimeServiceBIid = MakeGuid("F6CBA4A3-BC48-47BC-9F15-2A561B9E6C71");

// A non-null result carries its own reference, which the callers below release.
IUnknown* QueryIid(IUnknown* object, REFIID iid) { return QueryHostInterface(object, iid); }

// Neither the slot number nor the argument types are checked against the target interface. A
// caller must pass exactly the types that the slot takes, such as a LONG rather than a size_t.
template <class... A>
HRESULT Slot(IUnknown* object, int slot, A... arguments) {
  return CallHostSlot(object, slot, arguments...);
}

// Gives out what slot 3 of the object's clone interface returns, queried for iid, rather than the
// object passed in. The caller owns the reference left in out. A null object succeeds with a null
// result, which lets the put methods clear a member; an object without the clone interface gives
// E_NOINTERFACE.
HRESULT FindService(IUnknown* object, REFIID iid, IUnknown** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (object == nullptr) return S_OK;
  IUnknown* clone = QueryIid(object, kCloneIid);
  if (clone == nullptr) return E_NOINTERFACE;
  IUnknown* inner = nullptr;
  Slot(clone, 3, &inner);
  clone->Release();
  if (inner == nullptr) return E_FAIL;
  const HRESULT hr = inner->QueryInterface(iid, reinterpret_cast<void**>(out));
  inner->Release();
  return hr;
}

// A VARIANT holding the object's IUnknown (empty for null).
VARIANT UnknownVariant(IUnknown* object) {
  VARIANT v;
  VariantInit(&v);
  IUnknown* identity = QueryIid(object, IID_IUnknown);
  if (identity != nullptr) {
    // The reference from the query moves into the variant, so VariantClear is what releases it.
    v.vt = VT_UNKNOWN;
    v.punkVal = identity;
  }
  return v;
}

// Walks a symbol to the interface that holds its angles: a 3D marker, the
// first 3D marker layer of a multi-layer symbol, or a plain marker (found
// set false when the symbol has none of them).
template <class Marker3D, class Plain>
HRESULT WithMarker(IUnknown* symbol, Marker3D marker3D, Plain plain) {
  // The order of the queries decides which callback runs. A layered symbol never falls through to
  // the plain marker case, even when none of its layers is a 3D marker.
  if (IUnknown* m = QueryIid(symbol, kMarker3DIid)) {
    const HRESULT hr = marker3D(m);
    m->Release();
    return hr;
  }
  if (IUnknown* layered = QueryIid(symbol, kLayeredSymbolIid)) {
    LONG count = 0;
    Slot(layered, 13, &count);
    HRESULT result = S_OK;
    for (LONG i = 0; i < count; ++i) {
      IUnknown* layer = nullptr;
      const HRESULT hr = Slot(layered, 14, i, &layer);
      if (FAILED(hr)) {
        result = hr;
        break;
      }
      IUnknown* m = QueryIid(layer, kMarker3DIid);
      // The layer can go before m is used, because m holds a reference of its own.
      if (layer) layer->Release();
      if (m != nullptr) {
        result = marker3D(m);
        m->Release();
        break;
      }
    }
    layered->Release();
    return result;
  }
  if (IUnknown* m = QueryIid(symbol, kMarkerSymbolIid)) {
    const HRESULT hr = plain(m);
    m->Release();
    return hr;
  }
  // Nothing matched, so neither callback ran and the symbol is untouched, yet the call counts as a
  // success.
  return S_OK;
}

}  // namespace

HRESULT SimpleSkyvane::FindServiceA(IUnknown* object, IUnknown** out) { return FindService(object, kTimeServiceAIid, out); }
HRESULT SimpleSkyvane::FindServiceB(IUnknown* object, IUnknown** out) { return FindService(object, kTimeServiceBIid, out); }

// Rebuilds the two parallel arrays in two passes: the first keeps the elements that have both
// interfaces, the second builds a text for each one marked for inclusion. The old list is cleared
// first, so a source without a collection leaves it empty.
HRESULT SimpleSkyvane::SetNameList(IUnknown* source, IUnknown* labels) {
  if (source == nullptr) return E_INVALIDARG;
  ClearNameList();
  LONG labelCount = 0;
  if (labels != nullptr) Slot(labels, 3, &labelCount);
  IUnknown* collection = nullptr;
  Slot(source, 6, &collection);
  if (collection == nullptr) return S_OK;
  struct Kept {
    IUnknown* item;
    IUnknown* definition;
  };
  std::vector<Kept> kept;
  LONG count = 0;
  Slot(collection, 3, &count);
  for (LONG i = 0; i < count; ++i) {
    IUnknown* element = nullptr;
    Slot(collection, 4, i, &element);
    IUnknown* item = QueryIid(element, kNamedItemIid);
    if (element) element->Release();
    if (item == nullptr) continue;
    IUnknown* definitionObject = nullptr;
    Slot(item, 5, &definitionObject);
    IUnknown* definition = QueryIid(definitionObject, kItemDefinitionsIid);
    if (definitionObject) definitionObject->Release();
    if (definition == nullptr) {
      item->Release();
      continue;
    }
    // Both references stay with kept until the loop at the end releases them.
    kept.push_back({item, definition});
  }
  collection->Release();
  for (size_t k = 0; k < kept.size(); ++k) {
    IUnknown* entry = nullptr;
    Slot(kept[k].definition, 7, kept[k].item, &entry);
    VARIANT_BOOL include = VARIANT_FALSE, prefix = VARIANT_FALSE;
    if (entry != nullptr) {
      Slot(entry, 10, &include);
      Slot(entry, 8, &prefix);
      entry->Release();
    }
    // A skipped entry still uses up its label, since k moves on regardless. Labels are matched by
    // position in kept, not in the collection: if the second of three elements was dropped above,
    // the third has k = 1 and takes label 1.
    if (!include) continue;
    // Leaves by break rather than return so that the references in kept are still released. With
    // null labels the count is 0, so slot 4 is never called on a null pointer.
    if (static_cast<LONG>(k) >= labelCount) break;
    BSTR name = nullptr;
    Slot(kept[k].item, 3, &name);
    BSTR label = nullptr;
    Slot(labels, 4, static_cast<LONG>(k), &label);
    // The list owns this string until ClearNameList or RemoveNameFromList deletes it. With the
    // prefix on, name "Depth" and label "40" give "Depth: 40"; without it, just "40".
    auto* text = new String();
    if (prefix) {
      text->Append(String(name ? static_cast<const char16_t*>(name) : u""));
      text->Append(String(u": "));
    }
    text->Append(String(label ? static_cast<const char16_t*>(label) : u""));
    SysFreeString(name);
    SysFreeString(label);
    nameListNames.Add(text);
    // The list needs its own reference, as the one in kept is released below.
    kept[k].item->AddRef();
    nameListItems.Add(kept[k].item);
  }
  for (Kept& each : kept) {
    each.item->Release();
    each.definition->Release();
  }
  return S_OK;
}

HRESULT SimpleSkyvane::ClearNameList() {
  for (int i = 0; i < nameListNames.GetCount(); ++i) delete nameListNames[i];
  for (int i = 0; i < nameListItems.GetCount(); ++i)
    if (nameListItems[i]) nameListItems[i]->Release();
  nameListNames.FreeMemory();
  nameListItems.FreeMemory();
  return S_OK;
}

// Compares raw pointers, not COM identity, so the caller must pass the same interface pointer that
// the list holds. Only the first match goes, and S_FALSE means there was none.
HRESULT SimpleSkyvane::RemoveNameFromList(IUnknown* item) {
  for (int i = 0; i < nameListItems.GetCount(); ++i) {
    if (nameListItems[i] != item) continue;
    if (item) item->Release();
    nameListItems.RemoveAt(i);
    // Removing the same index from both arrays keeps each later name paired with its item.
    if (i < nameListNames.GetCount()) {
      delete nameListNames[i];
      nameListNames.RemoveAt(i);
    }
    return S_OK;
  }
  return S_FALSE;
}

// A nonzero value makes DrawMultiPatch take its base height from the envelope's ZMin; with 0 the
// base stays 0.
HRESULT SimpleSkyvane::put_StoredShort(SHORT value) {
  storedShort = value;
  return S_OK;
}

HRESULT SimpleSkyvane::get_StoredShort(SHORT* value) {
  if (value == nullptr) return E_POINTER;
  *value = storedShort;
  return S_OK;
}

// The angles are zeroed first, so a symbol without a marker reads as 0, 0, 0. A plain marker fills
// in z alone.
HRESULT SimpleSkyvane::GetRotationAngles(IUnknown* symbol, double* x, double* y, double* z) {
  if (symbol == nullptr || x == nullptr || y == nullptr || z == nullptr) return E_POINTER;
  *x = *y = *z = 0;
  return WithMarker(
      symbol, [&](IUnknown* m) { return Slot(m, 21, x, y, z); }, [&](IUnknown* m) { return Slot(m, 7, z); });
}

// A plain marker takes only z: setting 10, 20, 30 passes on just the 30.
HRESULT SimpleSkyvane::SetRotationAngles(IUnknown* symbol, double x, double y, double z) {
  if (symbol == nullptr) return E_POINTER;
  return WithMarker(
      symbol, [&](IUnknown* m) { return Slot(m, 22, x, y, z); }, [&](IUnknown* m) { return Slot(m, 8, z); });
}

// Calls slot 3 of each connected sink in turn. The variants remain the caller's to clear.
void SimpleSkyvane::FireTimeDisplayChanged(const VARIANT& oldValue, const VARIANT& newValue) {
  IConnectionPoint* point = nullptr;
  if (FAILED(FindConnectionPoint(IID_ITimeDisplayEvents, &point)) || point == nullptr) return;
  IUnknown* display = QueryIid(static_cast<IDisplay3DPriv3*>(this), __uuidof(IScreenDisplay));
  IEnumConnections* connections = nullptr;
  if (SUCCEEDED(point->EnumConnections(&connections)) && connections != nullptr) {
    CONNECTDATA data{};
    ULONG fetched = 0;
    while (connections->Next(1, &data, &fetched) == S_OK && fetched == 1) {
      if (data.pUnk != nullptr) {
        // An exception from one sink must not keep the others from being told. The floating-point
        // environment is put back to its default before going on.
        try {
          Slot(data.pUnk, 3, display, oldValue, newValue);
        } catch (...) {
          std::feclearexcept(FE_ALL_EXCEPT);
          std::fesetenv(FE_DFL_ENV);
        }
        // Next hands over a counted pointer, released here whether or not the sink threw.
        data.pUnk->Release();
      }
    }
    connections->Release();
  }
  if (display) display->Release();
  point->Release();
}

HRESULT SimpleSkyvane::get_TimeObjectA(IUnknown** value) { return FindServiceA(timeObjectA, value); }
HRESULT SimpleSkyvane::get_TimeObjectB(IUnknown** value) { return FindServiceB(timeObjectB, value); }

// The old object stays alive until the sinks have been called, and the member is already replaced
// by then. The event carries the object passed in, while the member holds what find made from it.
HRESULT SimpleSkyvane::PutTimeObject(IUnknown** held, HRESULT (*find)(IUnknown*, IUnknown**), IUnknown* value) {
  IUnknown* old = *held;
  *held = nullptr;
  find(value, held);
  VARIANT before = UnknownVariant(old), after = UnknownVariant(value);
  FireTimeDisplayChanged(before, after);
  VariantClear(&before);
  VariantClear(&after);
  if (old) old->Release();
  return S_OK;
}

HRESULT SimpleSkyvane::put_TimeObjectA(IUnknown* value) { return PutTimeObject(&timeObjectA, FindServiceA, value); }
HRESULT SimpleSkyvane::put_TimeObjectB(IUnknown* value) { return PutTimeObject(&timeObjectB, FindServiceB, value); }

HRESULT SimpleSkyvane::get_TimeValue(LONG* value) {
  if (value == nullptr) return E_POINTER;
  *value = timeValue;
  return S_OK;
}

HRESULT SimpleSkyvane::put_TimeValue(LONG value) {
  VARIANT before, after;
  VariantInit(&before);
  VariantInit(&after);
  before.vt = VT_I4;
  before.lVal = timeValue;
  after.vt = VT_I4;
  after.lVal = value;
  // Stored before the event, so a sink that calls get_TimeValue sees the new value. Going from 5
  // to 8 sends 5 and 8; setting an equal value fires as well.
  timeValue = value;
  FireTimeDisplayChanged(before, after);
  return S_OK;
}
