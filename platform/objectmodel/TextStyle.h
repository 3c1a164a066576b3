#pragma once
// The look of a text symbol as the overlay drawings read it: its face, size
// in points and colour (IOverlayTextStyle); a symbol without it, or a value
// it does not give, keeps the defaults (the default sans face, the text
// element's default size, black).
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/windows/WinTypes.h"

namespace nimbrel::om {

struct TextStyle {
  std::string family;  // UTF-8
  double points = 0;
  ULONG colour = 0;    // 0x00BBGGRR
};

TextStyle ReadTextStyle(IUnknown* symbol);

}  // namespace nimbrel::om
