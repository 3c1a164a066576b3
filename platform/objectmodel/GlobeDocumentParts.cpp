/*
 * Holds what a globe keeps for its document: bookmarks, animation object, folder and display. The
 * object has no reference count of its own; AddRef, Release and QueryInterface go to the owning
 * globe, which in turn asks Find for the interfaces implemented here. Bookmarks enter through
 * AddBookmark or LoadBookmarks, which apply the same limits, and leave through GetBookmark or
 * SaveBookmarks. The display is created the first time GetDisplay needs one, unless putref_Display
 * supplied it before.
 */
#include "platform/objectmodel/GlobeDocumentParts.h"

#include <cmath>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/CookingHost.h"
#include "platform/plinthos/ObjectStream.h"

namespace nimbrel::om {
namespace {

// Shared by AddBookmark and LoadBookmarks, so a list built by adding can be saved and read back.
constexpr uint32_t kMaxBookmarks = 100000;
constexpr uint32_t kMaxNameUnits = 4096;

}  // namespace

GlobeDocumentParts::~GlobeDocumentParts() = default;

// Answers the four interfaces of this object and null for the rest. IUnknown is not among them,
// which leaves the object's identity to the owner.
void* GlobeDocumentParts::Find(REFIID riid) {
  if (riid == IGlobeBookmarks::kIID) return static_cast<IGlobeBookmarks*>(this);
  if (riid == IGlobeAnimationAccess::kIID) return static_cast<IGlobeAnimationAccess*>(this);
  if (riid == IGlobeDocumentFolder::kIID) return static_cast<IGlobeDocumentFolder*>(this);
  if (riid == IGlobeDisplaySite::kIID) return static_cast<IGlobeDisplaySite*>(this);
  return nullptr;
}

// The folder is kept too, besides what the header names.
void GlobeDocumentParts::ResetDocument() {
  m_bookmarks.clear();
}

HRESULT GlobeDocumentParts::GetDisplay(IUnknown** display) {
  if (display == nullptr) return E_POINTER;
  *display = nullptr;
  // A display that is already held is handed out again. A failed creation leaves m_display empty,
  // so the next call tries once more.
  if (!m_display) {
    Ref<IUnknown> made;
    const HRESULT hr =
        PlinCreateInstance(CLSID_SkyvaneDisplay, nullptr, CLSCTX_INPROC_SERVER, IID_GlobeDisplay, made.put_void());
    if (FAILED(hr)) return hr;
    m_display = made;
  }
  m_display.CopyTo(display);
  return S_OK;
}

HRESULT GlobeDocumentParts::putref_Display(IUnknown* display) {
  Ref<IUnknown> asked;
  // The display is stored under the pointer it returns for IID_GlobeDisplay. One that lacks this
  // interface is refused and the current display stays; null drops the current one, and the next
  // GetDisplay makes a new one.
  if (display != nullptr && FAILED(display->QueryInterface(IID_GlobeDisplay, asked.put_void()))) return E_NOINTERFACE;
  m_display = asked;
  return S_OK;
}

// Each bookmark takes 4 bytes for the name length, two per unit and 24 for the three doubles, so
// one named "ab" takes 32. LoadBookmarks depends on this order.
HRESULT GlobeDocumentParts::SaveBookmarks(IStream* s) {
  if (s == nullptr) return E_POINTER;
  HRESULT hr = PlinStreamWrite(s, static_cast<uint16_t>(1));
  if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<uint32_t>(m_bookmarks.size()));
  for (const auto& b : m_bookmarks) {
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<uint32_t>(b.name.size()));
    if (SUCCEEDED(hr) && !b.name.empty()) hr = PlinStreamWrite(s, b.name.data(), static_cast<ULONG>(b.name.size() * 2));
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, b.latitude);
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, b.longitude);
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, b.altitudeKm);
  }
  return hr;
}

// Collects the bookmarks in a local list and swaps it in at the end, so an error in any record
// keeps the existing bookmarks.
HRESULT GlobeDocumentParts::LoadBookmarks(IStream* s) {
  if (s == nullptr) return E_POINTER;
  uint16_t version = 0;
  uint32_t count = 0;
  HRESULT hr = PlinStreamRead(s, &version);
  if (SUCCEEDED(hr) && version != 1) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &count);
  if (SUCCEEDED(hr) && count > kMaxBookmarks) hr = E_FAIL;
  std::vector<Bookmark> read;
  for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    uint32_t units = 0;
    Bookmark b{};
    hr = PlinStreamRead(s, &units);
    if (SUCCEEDED(hr) && units > kMaxNameUnits) hr = E_FAIL;
    // Gives the string its full length first, because the next step reads straight into its
    // buffer.
    if (SUCCEEDED(hr)) b.name.assign(units, u' ');
    if (SUCCEEDED(hr) && units) hr = PlinStreamRead(s, b.name.data(), units * 2);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &b.latitude);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &b.longitude);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &b.altitudeKm);
    // The same test as in AddBookmark, so a stream cannot bring in NaN or infinite positions.
    if (SUCCEEDED(hr) && !(std::isfinite(b.latitude) && std::isfinite(b.longitude) && std::isfinite(b.altitudeKm)))
      hr = E_FAIL;
    if (SUCCEEDED(hr)) read.push_back(std::move(b));
  }
  if (FAILED(hr)) return hr;
  m_bookmarks = std::move(read);
  return S_OK;
}

// Positions must be finite, but their ranges are not tested: a latitude of 200 is stored. A null
// name becomes an empty one.
HRESULT GlobeDocumentParts::AddBookmark(BSTR name, double latitude, double longitude, double altitudeKm) {
  if (!(std::isfinite(latitude) && std::isfinite(longitude) && std::isfinite(altitudeKm))) return E_INVALIDARG;
  std::u16string n = name ? std::u16string(name, SysStringLen(name)) : std::u16string();
  if (n.size() > kMaxNameUnits) return E_INVALIDARG;
  if (m_bookmarks.size() >= kMaxBookmarks) return E_FAIL;
  m_bookmarks.push_back({std::move(n), latitude, longitude, altitudeKm});
  return S_OK;
}

HRESULT GlobeDocumentParts::get_BookmarkCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<LONG>(m_bookmarks.size());
  return S_OK;
}

HRESULT GlobeDocumentParts::GetBookmark(LONG index, BSTR* name, double* latitude, double* longitude,
                                        double* altitudeKm) {
  if (name == nullptr || latitude == nullptr || longitude == nullptr || altitudeKm == nullptr) return E_POINTER;
  *name = nullptr;
  // On a bad index the name has already been set to null, while the three numbers are left
  // untouched.
  if (index < 0 || static_cast<size_t>(index) >= m_bookmarks.size()) return E_INVALIDARG;
  const Bookmark& b = m_bookmarks[static_cast<size_t>(index)];
  *name = SysAllocStringLen(b.name.data(), static_cast<UINT>(b.name.size()));
  *latitude = b.latitude, *longitude = b.longitude, *altitudeKm = b.altitudeKm;
  return S_OK;
}

HRESULT GlobeDocumentParts::get_AnimationObject(IUnknown** animation) {
  if (animation == nullptr) return E_POINTER;
  m_animation.CopyTo(animation);
  // With no animation object the caller gets a null pointer and S_FALSE, which still passes a
  // SUCCEEDED test.
  return m_animation ? S_OK : S_FALSE;
}

HRESULT GlobeDocumentParts::putref_AnimationObject(IUnknown* animation) {
  m_animation = Ref<IUnknown>(animation);
  return S_OK;
}

HRESULT GlobeDocumentParts::put_DocumentFolder(BSTR folder) {
  // A null folder clears the stored one.
  m_folder = folder ? std::u16string(folder, SysStringLen(folder)) : std::u16string();
  return S_OK;
}

HRESULT GlobeDocumentParts::get_DocumentFolder(BSTR* folder) {
  if (folder == nullptr) return E_POINTER;
  *folder = SysAllocStringLen(m_folder.data(), static_cast<UINT>(m_folder.size()));
  return S_OK;
}

}  // namespace nimbrel::om
