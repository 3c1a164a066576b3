/*
 * Reads the look of a text symbol by filling in the defaults first and then replacing those the
 * symbol answers with a usable value.
 */
#include "platform/objectmodel/TextStyle.h"

#include <cmath>

#include "platform/com/Bstr.h"
#include "platform/gdi/FontFiles.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/OverlayElements.h"
#include "platform/plinthos/String.h"

namespace nimbrel::om {

TextStyle ReadTextStyle(IUnknown* symbol) {
  TextStyle style;
  style.family = nimbrel::gdi::DefaultSansFamily();
  style.points = kTextElementDefaultSize;
  Ref<IOverlayTextStyle> look = QueryAs<IOverlayTextStyle>(symbol);
  if (!look) return style;
  BSTR name = nullptr;
  if (SUCCEEDED(look->get_FontFamily(&name)) && name != nullptr && SysStringLen(name) > 0)
    style.family = String(name, SysStringLen(name)).ToUtf8();
  // Reached for an empty name too, which must be freed although it is not used; SysFreeString
  // accepts null.
  SysFreeString(name);
  double points = 0;
  if (SUCCEEDED(look->get_Size(&points)) && std::isfinite(points)) style.points = points;
  ULONG colour = 0;
  if (SUCCEEDED(look->get_Colour(&colour))) style.colour = colour;
  return style;
}

}  // namespace nimbrel::om
