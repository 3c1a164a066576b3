#pragma once
// MDr_BITMAP: 32-bit pixel access to a GDI bitmap section. Built on a
// bitmap handle with the access flag 1, it gives the section's own pixel
// block (one 32-bit blue, green, red, fourth-byte value per pixel, rows as
// the section stores them, a pitch of width x 4 bytes) with its width and
// height; nothing is copied, so the bitmap must outlive the object. Any
// other flag, a null or unknown handle, or a section that is not 32 bits per
// pixel gives an empty object (no pixels, width and height 0).
#include <cstdint>

#include "platform/windows/WinTypes.h"

namespace nimbrel::rendalia {

class MDr_BITMAP {
 public:
  static constexpr int kDirectAccess = 1;
  MDr_BITMAP(HBITMAP bitmap, int flags);
  MDr_BITMAP(const MDr_BITMAP&) = delete;
  MDr_BITMAP& operator=(const MDr_BITMAP&) = delete;

  bool IsValid() const { return pixels_ != nullptr; }
  const uint32_t* Pixels() const { return pixels_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Whether the first row of the block is the picture's top row.
  bool TopDown() const { return topDown_; }

 private:
  const uint32_t* pixels_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  bool topDown_ = false;
};

}  // namespace nimbrel::rendalia
