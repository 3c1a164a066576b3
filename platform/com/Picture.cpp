/*
 * Wraps a GDI bitmap in a reference-counted picture and writes it out as a complete BMP file.
 * OleCreatePictureIndirect checks the description and the handle and passes on who owns the
 * bitmap. SaveAsFile builds headers and pixel rows in one buffer and sends it to the stream in a
 * single write.
 */
#include "platform/com/Picture.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "platform/windows/WinError.h"

namespace {

class BitmapPicture final : public IPicture {
 public:
  BitmapPicture(HBITMAP bitmap, bool own) : m_bitmap(bitmap), m_own(own) {}
  ~BitmapPicture() {
    if (m_own) DeleteObject(m_bitmap);
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IPicture) return E_NOINTERFACE;
    *ppv = static_cast<IPicture*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }

  HRESULT get_Type(SHORT* type) override {
    if (type == nullptr) return E_POINTER;
    *type = PICTYPE_BITMAP;
    return S_OK;
  }

  HRESULT SaveAsFile(IStream* stream, BOOL, LONG* size) override {
    // Cleared first, so a failed save reports 0 bytes.
    if (size != nullptr) *size = 0;
    if (stream == nullptr) return E_POINTER;
    DIBSECTION ds{};
    // The full DIBSECTION is required because the pixel pointer and the sign of the height are
    // both taken from it.
    if (GetObjectW(m_bitmap, sizeof ds, &ds) != static_cast<int>(sizeof ds)) return E_FAIL;
    const LONG width = ds.dsBm.bmWidth;
    const LONG height = ds.dsBm.bmHeight;
    // Rows of four bytes per pixel already meet the 4-byte row alignment of BMP. A 3 by 2 image
    // has 12-byte rows, 24 image bytes and a 78-byte file.
    const DWORD rowBytes = static_cast<DWORD>(width) * 4;
    const DWORD imageBytes = rowBytes * static_cast<DWORD>(height);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    file.bfSize = file.bfOffBits + imageBytes;
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;  // bottom-up in the file
    info.biPlanes = 1;
    info.biBitCount = 32;
    info.biCompression = BI_RGB;
    info.biSizeImage = imageBytes;
    info.biXPelsPerMeter = info.biYPelsPerMeter = 2835;  // 72 dots per inch
    std::vector<BYTE> bytes(file.bfSize);
    std::memcpy(bytes.data(), &file, sizeof file);
    std::memcpy(bytes.data() + sizeof file, &info, sizeof info);
    const bool topDown = ds.dsBmih.biHeight < 0;
    const BYTE* pixels = static_cast<const BYTE*>(ds.dsBm.bmBits);
    for (LONG row = 0; row < height; ++row) {
      // The file wants the bottom row first, so a top-down bitmap is read from its end: with
      // height 3, file row 0 comes from source row 2.
      const LONG source = topDown ? height - 1 - row : row;
      std::memcpy(bytes.data() + file.bfOffBits + static_cast<size_t>(row) * rowBytes,
                  pixels + static_cast<size_t>(source) * rowBytes, rowBytes);
    }
    ULONG written = 0;
    const HRESULT hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    if (FAILED(hr)) return hr;
    // A stream may report success after taking only part of the data, so the count is checked too.
    if (written != bytes.size()) return STG_E_WRITEFAULT;
    if (size != nullptr) *size = static_cast<LONG>(bytes.size());
    return S_OK;
  }

 private:
  std::atomic<ULONG> m_refs{1};
  HBITMAP m_bitmap;
  bool m_own;
};

}  // namespace

HRESULT OleCreatePictureIndirect(LPPICTDESC desc, REFIID iid, BOOL own, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (desc == nullptr || desc->cbSizeofstruct != sizeof(PICTDESC) || desc->picType != PICTYPE_BITMAP)
    return E_INVALIDARG;
  BITMAP bm{};
  // Only tests that the handle names a GDI object; the values in bm are not used.
  if (GetObjectW(desc->bmp.hbitmap, sizeof bm, &bm) == 0) return E_INVALIDARG;
  auto* picture = new (std::nothrow) BitmapPicture(desc->bmp.hbitmap, own != FALSE);
  if (picture == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = picture->QueryInterface(iid, ppv);
  // Drops the creation reference. If QueryInterface refused iid, this deletes the picture, and the
  // bitmap with it when own is set.
  picture->Release();
  return hr;
}
