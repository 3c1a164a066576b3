#pragma once
// Calls into objects of the host's object model that the display knows only
// by interface id and slot number: the interface asked for, then the slot
// called with its arguments (the interface pointer first, as its vtable
// expects).
#include "platform/com/ComTypes.h"

// The object as that interface (counted), or null.
inline IUnknown* QueryHostInterface(IUnknown* object, REFIID iid) {
  void* p = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(iid, &p))) return nullptr;
  return static_cast<IUnknown*>(p);
}

template <class... A>
HRESULT CallHostSlot(IUnknown* itf, int slot, A... arguments) {
  using Fn = HRESULT (*)(IUnknown*, A...);
  return (*reinterpret_cast<Fn**>(itf))[slot](itf, arguments...);
}
