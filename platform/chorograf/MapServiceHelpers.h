#pragma once
// Colour conversions between the object model's colours and the colour
// descriptions of map servers. The red, green and blue values and the
// transparency pass unchanged.
#include "platform/objectmodel/MapService.h"
#include "platform/objectmodel/Symbols.h"

namespace nimbrel::chorograf {

class MapServiceHelpers {
 public:
  // A new colour (null for a null description or when none can be made).
  static IColor* ColorDescriptionToColor(IColorDescription* description);
  // A new colour description (null for a null colour or when none can be made).
  static IColorDescription* ColorToColorDescription(IColor* colour);
};

}  // namespace nimbrel::chorograf
