/*
 * Builds COM font objects from a font description and makes their GDI handle only when it is asked
 * for. The setters store new values under one mutex and then call Changed, which drops the cached
 * handle unless it is locked, so the next get_hFont builds one from the present values.
 * AddRefHfont and ReleaseHfont count the locks on that handle. OleCreateFontIndirect checks the
 * description, makes the object and hands it out through QueryInterface.
 */
#include "platform/com/OleFont.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>

#include "platform/com/Bstr.h"
#include "platform/windows/WinError.h"

namespace {

class OleFont final : public IFont, public IFontDisp {
 public:
  explicit OleFont(const FONTDESC& desc) : size_(desc.cySize.int64) {
    font_ = LOGFONTW{};
    font_.lfWeight = desc.sWeight;
    font_.lfCharSet = static_cast<BYTE>(desc.sCharset);
    font_.lfItalic = desc.fItalic ? 1 : 0;
    font_.lfUnderline = desc.fUnderline ? 1 : 0;
    font_.lfStrikeOut = desc.fStrikethrough ? 1 : 0;
    // Copies at most LF_FACESIZE - 1 characters. The zeroed structure above supplies the
    // terminator, and a null name leaves the face name empty.
    for (int i = 0; desc.lpstrName != nullptr && desc.lpstrName[i] != 0 && i + 1 < LF_FACESIZE; ++i)
      font_.lfFaceName[i] = desc.lpstrName[i];
  }
  ~OleFont() {
    // The lock count is not looked at here, so a handle from get_hFont must not be used after the
    // last reference to the font goes.
    if (handle_ != nullptr) nimbrel::gdi::DestroyFont(handle_);
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Both bases derive from IUnknown, so the object holds two of them. IUnknown is answered
    // through the IFont one each time, which keeps the pointer comparable as the object's
    // identity.
    if (riid == IID_IUnknown || riid == IID_IFont) {
      *ppv = static_cast<IFont*>(this);
    } else if (riid == IID_IFontDisp || riid == IID_IDispatch) {
      *ppv = static_cast<IFontDisp*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because the members are gone after delete.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // ---- IFont ----
  HRESULT get_Name(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    UINT n = 0;
    while (n < LF_FACESIZE && font_.lfFaceName[n] != 0) ++n;
    *name = SysAllocStringLen(font_.lfFaceName, n);
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_Name(BSTR name) override {
    if (name == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    // Face names longer than a logical font holds are cut, as GDI does.
    for (auto& c : font_.lfFaceName) c = 0;
    // One place is left for the terminator, and the loop above has already zeroed it.
    const UINT n = std::min<UINT>(SysStringLen(name), LF_FACESIZE - 1);
    for (UINT i = 0; i < n; ++i) font_.lfFaceName[i] = name[i];
    Changed();
    return S_OK;
  }
  HRESULT get_Size(CY* size) override {
    if (size == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    size->int64 = size_;
    return S_OK;
  }
  HRESULT put_Size(CY size) override {
    if (size.int64 <= 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    size_ = size.int64;
    Changed();
    return S_OK;
  }
  HRESULT get_Bold(BOOL* bold) override {
    if (bold == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *bold = font_.lfWeight >= 600 ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT put_Bold(BOOL bold) override {
    std::lock_guard<std::mutex> lock(mutex_);
    font_.lfWeight = bold ? 700 : FW_NORMAL;
    Changed();
    return S_OK;
  }
  HRESULT get_hFont(HFONT* font) override {
    if (font == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    // A null handle means none was made yet or Changed dropped it. A locked handle survives a
    // change, and this method goes on returning it.
    if (handle_ == nullptr) {
      // Points to HIMETRIC (2540 per inch, 72 points per inch), then to pixels.
      const double himetric = double(size_) / 10000.0 * 2540.0 / 72.0;
      LOGFONTW f = font_;
      // A negative height asks GDI for character height rather than cell height. With 12 points
      // (size_ 120000) himetric is 423.33, and at the default ratio 423.33 * 96 / 2540 gives 16,
      // so lfHeight is -16.
      f.lfHeight = -LONG(std::lround(himetric * double(logical_) / double(himetric_)));
      // Zero would ask GDI for its default height, so a size that rounds to nothing becomes one
      // pixel.
      if (f.lfHeight == 0) f.lfHeight = -1;
      handle_ = CreateFontIndirectW(&f);
      if (handle_ == nullptr) return E_OUTOFMEMORY;
    }
    *font = handle_;
    return S_OK;
  }
  HRESULT SetRatio(LONG cyLogical, LONG cyHimetric) override {
    if (cyLogical <= 0 || cyHimetric <= 0) return E_FAIL;
    std::lock_guard<std::mutex> lock(mutex_);
    // An unchanged ratio keeps the present handle, so repeated calls cost no new font.
    if (cyLogical == logical_ && cyHimetric == himetric_) return S_OK;
    logical_ = cyLogical;
    himetric_ = cyHimetric;
    Changed();
    return S_OK;
  }
  HRESULT AddRefHfont(HFONT font) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (font == nullptr || font != handle_) return E_INVALIDARG;
    ++locks_;
    return S_OK;
  }
  HRESULT ReleaseHfont(HFONT font) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (font == nullptr || font != handle_ || locks_ == 0) return E_INVALIDARG;
    // Only the count goes down. The handle itself goes at a later Changed with no locks left, or
    // in the destructor.
    --locks_;
    return S_OK;
  }

  // ---- IDispatch: no properties by name here ----
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 private:
  // The handle made for the former description goes unless it is locked
  // (then it stays until the font object goes). Called with the lock held.
  void Changed() {
    if (handle_ != nullptr && locks_ == 0) {
      nimbrel::gdi::DestroyFont(handle_);
      handle_ = nullptr;
    }
  }
  std::atomic<ULONG> refs_{1};
  // Guards the description, size, ratio, handle and lock count together; refs_ is atomic and stays
  // outside it.
  std::mutex mutex_;
  LOGFONTW font_;
  LONGLONG size_;
  LONG logical_ = 96;
  LONG himetric_ = 2540;
  HFONT handle_ = nullptr;
  ULONG locks_ = 0;
};

}  // namespace

HRESULT OleCreateFontIndirect(LPFONTDESC desc, REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (desc == nullptr || desc->cbSizeofstruct != sizeof(FONTDESC) || desc->cySize.int64 <= 0) return E_INVALIDARG;
  OleFont* font = new (std::nothrow) OleFont(*desc);
  if (font == nullptr) return E_OUTOFMEMORY;
  // The new object starts with one reference and QueryInterface adds the caller's. The Release
  // below drops the first, which deletes the font when iid is not supported.
  const HRESULT hr = static_cast<IFont*>(font)->QueryInterface(iid, ppv);
  static_cast<IFont*>(font)->Release();
  return hr;
}
