#pragma once
// The few display operations the globe documents call. The document is not
// part of the display: it reaches the display only through the display's
// COM interface (ISkyvane3), whose declaration belongs to the display, so
// these calls go by the interface's slot numbers.
#include "platform/com/ComTypes.h"

namespace velmar::display_calls {

inline constexpr IID IID_Skyvane3 = MakeGuid("A08BD3FA-8D60-42A3-BD2A-50B013E3F6DA");
inline constexpr int kPutrefMainViewerSlot = 9;
inline constexpr int kGetMainViewerSlot = 10;
inline constexpr int kPutVisibleSlot = 46;

template <class... Args>
HRESULT CallSlot(IUnknown* display, int slot, Args... args) {
  using Fn = HRESULT (*)(IUnknown*, Args...);
  return (*reinterpret_cast<Fn**>(display))[slot](display, args...);
}

// display is an ISkyvane3 pointer.
inline HRESULT PutVisible(IUnknown* display, bool visible) {
  return CallSlot(display, kPutVisibleSlot, static_cast<VARIANT_BOOL>(visible ? VARIANT_TRUE : VARIANT_FALSE));
}
inline HRESULT GetMainViewer(IUnknown* display, IUnknown** viewer) {
  return CallSlot(display, kGetMainViewerSlot, viewer);
}
inline HRESULT PutrefMainViewer(IUnknown* display, IUnknown* viewer) {
  return CallSlot(display, kPutrefMainViewerSlot, viewer);
}

}  // namespace velmar::display_calls
