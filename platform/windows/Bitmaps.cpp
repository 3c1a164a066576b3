/*
 * Keeps 32-bit pixel sections in a process-wide table and hands out table numbers as handles, not
 * pointers. CreateDIBSection checks the header, allocates zeroed pixels and enters them;
 * GetObjectW looks the number up and copies a description out; DeleteObject takes the entry away.
 * One mutex guards the map and the next number, and shared pointers let a lookup finish after its
 * entry was erased.
 */
#include "platform/windows/Bitmaps.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/windows/Handles.h"
#include "platform/windows/WinError.h"

namespace {

struct DibSection {
  BITMAPINFOHEADER header{};
  std::vector<BYTE> pixels;
};

struct BitmapTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<DibSection>> bitmaps;
  uintptr_t next = 0x0B000010;  // apart from the kernel handles' numbers
};

BitmapTable& Table() {
  static BitmapTable* table = new BitmapTable;  // outlives other static destructors
  return *table;
}

std::shared_ptr<DibSection> Find(HGDIOBJ object) {
  BitmapTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.bitmaps.find(reinterpret_cast<uintptr_t>(object));
  return it == t.bitmaps.end() ? nullptr : it->second;
}

constexpr LONG kMaxSide = 32768;

}  // namespace

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE, DWORD) {
  if (bits != nullptr) *bits = nullptr;
  if (info == nullptr || usage != DIB_RGB_COLORS || info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) ||
      info->bmiHeader.biBitCount != 32 || info->bmiHeader.biCompression != BI_RGB ||
      info->bmiHeader.biPlanes != 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const LONG width = info->bmiHeader.biWidth;
  const LONG height = info->bmiHeader.biHeight;
  // Widened before negating, because the smallest LONG has no positive counterpart in 32 bits. A
  // top-down height of -480 gives 480 rows, while the stored header keeps the sign.
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  if (width <= 0 || width > kMaxSide || rows == 0 || rows > kMaxSide) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto dib = std::make_shared<DibSection>();
  dib->header = info->bmiHeader;
  dib->header.biSize = sizeof(BITMAPINFOHEADER);
  dib->header.biSizeImage = static_cast<DWORD>(width) * static_cast<DWORD>(rows) * 4;
  try {
    dib->pixels.assign(dib->header.biSizeImage, 0);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  BitmapTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  uintptr_t value;
  // Numbers step by 4 and start over near the end of their range, so after a wrap one may still
  // belong to a living bitmap; the loop passes over those.
  do {
    value = t.next;
    t.next += 4;
    if (t.next >= 0x0BFFFFF0u) t.next = 0x0B000010;
  } while (t.bitmaps.count(value) != 0);
  // Taken before dib is moved into the map. The address stays good until the bitmap is deleted,
  // since the vector is not resized after this.
  if (bits != nullptr) *bits = dib->pixels.data();
  t.bitmaps.emplace(value, std::move(dib));
  return reinterpret_cast<HBITMAP>(value);
}

BOOL DeleteObject(HGDIOBJ object) {
  // Must be declared before the guard: locals are destroyed in reverse order, so the lock is
  // released first and the pixels go afterwards.
  std::shared_ptr<DibSection> doomed;  // freed outside the table lock
  BitmapTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.bitmaps.find(reinterpret_cast<uintptr_t>(object));
  if (it == t.bitmaps.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  doomed = std::move(it->second);
  t.bitmaps.erase(it);
  return TRUE;
}

int GetObjectW(HGDIOBJ object, int size, LPVOID buffer) {
  auto dib = Find(object);
  if (!dib) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (buffer == nullptr) return static_cast<int>(sizeof(BITMAP));
  if (size < static_cast<int>(sizeof(BITMAP))) return 0;
  const LONG height = dib->header.biHeight;
  BITMAP bm{};
  bm.bmType = 0;
  bm.bmWidth = dib->header.biWidth;
  bm.bmHeight = height < 0 ? -height : height;
  bm.bmWidthBytes = dib->header.biWidth * 4;
  bm.bmPlanes = 1;
  bm.bmBitsPixel = 32;
  bm.bmBits = dib->pixels.data();
  if (size >= static_cast<int>(sizeof(DIBSECTION))) {
    DIBSECTION ds{};
    ds.dsBm = bm;
    ds.dsBmih = dib->header;
    std::memcpy(buffer, &ds, sizeof ds);
    return static_cast<int>(sizeof(DIBSECTION));
  }
  std::memcpy(buffer, &bm, sizeof bm);
  return static_cast<int>(sizeof(BITMAP));
}
