/*
 * Copies colour and transparency between two kinds of COM object, each time into a new object that
 * the caller must release.
 */
#include "platform/chorograf/MapServiceHelpers.h"

#include "platform/com/ClassRegistry.h"

namespace nimbrel::chorograf {

IColor* MapServiceHelpers::ColorDescriptionToColor(IColorDescription* description) {
  if (description == nullptr) return nullptr;
  LONG rgb = 0;
  // These starting values, black and 255, stand when a getter fails without writing, as its result
  // is not checked.
  BYTE transparency = 255;
  description->get_RGB(&rgb);
  description->get_Transparency(&transparency);
  IColor* colour = nullptr;
  // The mask keeps the low three bytes: 0x12345678 becomes 0x345678.
  if (FAILED(nimbrel::om::CreateRgbColor(rgb & 0xFFFFFF, &colour)) || colour == nullptr) return nullptr;
  colour->put_Transparency(transparency);
  return colour;
}

IColorDescription* MapServiceHelpers::ColorToColorDescription(IColor* colour) {
  if (colour == nullptr) return nullptr;
  LONG rgb = 0;
  BYTE transparency = 255;
  colour->get_RGB(&rgb);
  colour->get_Transparency(&transparency);
  IColorDescription* description = nullptr;
  // 0x17 is 23, CLSCTX_ALL.
  if (FAILED(PlinCreateInstance(CLSID_ColorDescription, nullptr, 0x17, IColorDescription::kIID,
                                reinterpret_cast<void**>(&description))) ||
      description == nullptr)
    return nullptr;
  description->put_RGB(rgb & 0xFFFFFF);
  description->put_Transparency(transparency);
  return description;
}

}  // namespace nimbrel::chorograf
