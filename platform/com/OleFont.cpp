#include "platform/com/OleFont.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <new>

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
    for (int i = 0; desc.lpstrName != nullptr && desc.lpstrName[i] != 0 && i + 1 < LF_FACESIZE; ++i)
      font_.lfFaceName[i] = desc.lpstrName[i];
  }
  ~OleFont() {
    if (handle_ != nullptr) nimbrel::gdi::DestroyFont(handle_);
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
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
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // ---- IFont ----
  HRESULT get_hFont(HFONT* font) override {
    if (font == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ == nullptr) {
      // Points to HIMETRIC (2540 per inch, 72 points per inch), then to pixels.
      const double himetric = double(size_) / 10000.0 * 2540.0 / 72.0;
      LOGFONTW f = font_;
      f.lfHeight = -LONG(std::lround(himetric * double(logical_) / double(himetric_)));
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
    if (cyLogical == logical_ && cyHimetric == himetric_) return S_OK;
    logical_ = cyLogical;
    himetric_ = cyHimetric;
    // A handle made for the old ratio goes unless it is locked.
    if (handle_ != nullptr && locks_ == 0) {
      nimbrel::gdi::DestroyFont(handle_);
      handle_ = nullptr;
    }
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
  std::atomic<ULONG> refs_{1};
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
  const HRESULT hr = static_cast<IFont*>(font)->QueryInterface(iid, ppv);
  static_cast<IFont*>(font)->Release();
  return hr;
}
