/*
 * Checks that a bitmap handle is a 32-bit section with pixel memory, then borrows its pointer. The
 * members are set only after the last check, so a refused handle leaves them at their empty
 * defaults.
 */
#include "platform/rendalia/MDrBitmap.h"

#include "platform/windows/Bitmaps.h"

namespace nimbrel::rendalia {

MDr_BITMAP::MDr_BITMAP(HBITMAP bitmap, int flags) {
  if (flags != kDirectAccess || bitmap == nullptr) return;
  DIBSECTION section{};
  if (GetObjectW(bitmap, int(sizeof(section)), &section) != int(sizeof(section))) return;
  const LONG w = section.dsBm.bmWidth;
  const LONG h = section.dsBm.bmHeight < 0 ? -section.dsBm.bmHeight : section.dsBm.bmHeight;
  if (section.dsBm.bmBitsPixel != 32 || section.dsBm.bmBits == nullptr || w <= 0 || h <= 0) return;
  pixels_ = static_cast<const uint32_t*>(section.dsBm.bmBits);
  width_ = int(w);
  height_ = int(h);
  topDown_ = section.dsBmih.biHeight < 0;
}

}  // namespace nimbrel::rendalia
