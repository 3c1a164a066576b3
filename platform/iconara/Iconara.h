#pragma once
// The image helpers of the in-house image library: resource images as GDI
// bitmaps.
#include <cstdint>
#include <vector>

#include "platform/windows/Bitmaps.h"

// The image resource id of module's resource table as a new 32-bit DIB
// section (rows top-down, B, G, R, A), which the caller deletes with
// DeleteObject; null when the table has no such image. Every module handle
// serves the same table (platform/plinthos/Resources.h); images installed
// with InstallImageResource come first.
HBITMAP LoadImageResource(HINSTANCE module, UINT id);

namespace nimbrel::iconara {

// Installs (or replaces) the image of id: width x height pixels, rows
// top-down, 4 bytes B, G, R, A each (bgra.size() must be width * height * 4,
// else nothing is installed and false is answered).
bool InstallImageResource(UINT id, int width, int height, std::vector<uint8_t> bgra);
// Removes an installed image (the compiled-in table is not touched).
void RemoveImageResource(UINT id);

}  // namespace nimbrel::iconara
