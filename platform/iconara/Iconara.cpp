/*
 * Makes GDI bitmaps from images found by id, first in a map filled at run time and then in the
 * compiled-in table. Both ways end in MakeBitmap, which copies the pixels into a new DIB section,
 * so a bitmap outlives the replacement or removal of its image.
 */
#include "platform/iconara/Iconara.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/plinthos/Resources.h"

namespace {

struct InstalledImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
};

std::mutex& InstalledLock() {
  static std::mutex lock;
  return lock;
}
std::map<UINT, InstalledImage>& Installed() {
  // Never freed, so the map is still there for calls made while static objects are being
  // destroyed.
  static auto* images = new std::map<UINT, InstalledImage>;
  return *images;
}

HBITMAP MakeBitmap(int width, int height, const uint8_t* bgra) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down, as the table keeps its rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Rows of 32-bit pixels need no padding, so one copy moves the whole image.
  if (bitmap != nullptr) std::memcpy(bits, bgra, static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  return bitmap;
}

}  // namespace

HBITMAP LoadImageResource(HINSTANCE, UINT id) {
  {
    std::lock_guard<std::mutex> guard(InstalledLock());
    auto it = Installed().find(id);
    // The lock stays held during the copy, since installing or removing this id meanwhile would
    // free the pixels.
    if (it != Installed().end()) return MakeBitmap(it->second.width, it->second.height, it->second.bgra.data());
  }
  const nimbrel::plinthos::ImageResource* image = nimbrel::plinthos::LoadImageResourcePixels(id);
  if (image == nullptr || image->width <= 0 || image->height <= 0) return nullptr;
  return MakeBitmap(image->width, image->height, image->bgra.data());
}

namespace nimbrel::iconara {

bool InstallImageResource(UINT id, int width, int height, std::vector<uint8_t> bgra) {
  // MakeBitmap copies by width and height without looking at the vector's size, so the two must
  // agree here: 2 x 3 pixels need 24 bytes.
  if (width <= 0 || height <= 0 || bgra.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
    return false;
  std::lock_guard<std::mutex> guard(InstalledLock());
  Installed()[id] = InstalledImage{width, height, std::move(bgra)};
  return true;
}

void RemoveImageResource(UINT id) {
  std::lock_guard<std::mutex> guard(InstalledLock());
  Installed().erase(id);
}

}  // namespace nimbrel::iconara
