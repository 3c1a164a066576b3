/*
 * Manages the compound file behind a globe document and makes globes for it. OpenDocument closes
 * whatever was open, gets a root storage from GetStorage when asked to, and records the path;
 * CloseDocument drops all of it and gives the current folder back. Later calls reuse the held
 * storage, or open the file from the recorded path when none is held. Making a globe does not need
 * an open file: it leaves a head-less flag and, for a globe with a window, a shared viewer that
 * the globe's display depends on.
 */
#include "layers/GMxDocument.h"

#include <new>

#include "layers/DisplayCalls.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/orbiframe/GlobeViewerBase.h"
#include "platform/windows/Window.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

constexpr CLSID CLSID_SimpleSkyvane = MakeGuid("C41A00B4-15D4-4A07-BCFB-70CB961DD594");
constexpr IID IID_SimpleSkyvaneImpl = MakeGuid("5BCAE50F-0BFC-4EF2-A003-381F1AFAA53E");
// Slots count from zero and include the three IUnknown methods, so 9 is the tenth entry of the
// table.
constexpr int kSupportsDirectDrawSlot = 9;

// Copies by stored length, not up to a terminator, so embedded zero characters survive.
BSTR CopyBstr(BSTR text) { return text == nullptr ? nullptr : SysAllocStringLen(text, SysStringLen(text)); }

// A new globe that answers the scene interface (E_FAIL otherwise).
HRESULT NewGlobe(Ref<IGlobeObject>* globe) {
  HRESULT hr = PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_INPROC_SERVER, IGlobeObject::kIID, globe->put_void());
  if (FAILED(hr) || !*globe) return E_FAIL;
  // Only a probe, its reference drops at once: the writer stores a globe through this interface,
  // so one without it could never be saved.
  if (!QueryAs<IGlobeScene>(globe->get())) return E_FAIL;
  return S_OK;
}

// A globe's viewer on its hidden window: the viewer lets the display go (and
// leaves its viewers) before the window goes.
struct GlobeWindowViewer {
  GlobeViewerBase viewer{nullptr};
  HWND window = nullptr;
  ~GlobeWindowViewer() {
    viewer.putref_Display(nullptr);
    // The window is null when CreateGlobe gives up on a holder whose window could not be made.
    if (window != nullptr) DestroyWindow(window);
  }
};

}  // namespace

CGMxDocument::CGMxDocument() = default;

CGMxDocument::~CGMxDocument() {
  SysFreeString(m_path);
  if (m_storage != nullptr) m_storage->Release();
  // m_folder gives back the folder it saved.
}

CGMxDocument::CGMxDocument(const CGMxDocument& other)
    : m_path(CopyBstr(other.m_path)),
      m_open(other.m_open),
      m_storage(other.m_storage),
      m_folder(other.m_folder),
      m_headLess(other.m_headLess),
      m_skipAnimation(other.m_skipAnimation),
      m_globeViewer(other.m_globeViewer) {
  // The initializer copied the bare pointer; this reference pays for the Release in the copy's
  // destructor.
  if (m_storage != nullptr) m_storage->AddRef();
}

CGMxDocument& CGMxDocument::operator=(const CGMxDocument& other) {
  if (this == &other) return *this;
  BSTR path = CopyBstr(other.m_path);
  SysFreeString(m_path);
  m_path = path;
  // Taken before the old storage is released, so the count never dips when both documents already
  // share one storage.
  if (other.m_storage != nullptr) other.m_storage->AddRef();
  if (m_storage != nullptr) m_storage->Release();
  m_storage = other.m_storage;
  m_open = other.m_open;
  m_folder = other.m_folder;
  m_headLess = other.m_headLess;
  m_skipAnimation = other.m_skipAnimation;
  m_globeViewer = other.m_globeViewer;
  return *this;
}

HRESULT CGMxDocument::GetStorage(IStorage** storage, CSwitchDir& folder, const WCHAR* path, int create,
                                 int denyWrite) {
  if (storage == nullptr) return E_POINTER;
  *storage = nullptr;
  const bool noPath = path == nullptr || path[0] == 0;
  // The held storage answers only when no path is named; an explicit path goes to the file. The
  // current folder stays as it is on this route.
  if (m_storage != nullptr && noPath) {
    *storage = m_storage;
    m_storage->AddRef();
    return S_OK;
  }
  const WCHAR* file = noPath ? m_path : path;
  if (file == nullptr || file[0] == 0) return STG_E_INVALIDNAME;
  const DWORD deny = denyWrite ? STGM_SHARE_DENY_WRITE : 0;
  HRESULT hr;
  if (create) {
    hr = StgCreateDocfile(file, kCreateMode, 0, storage);
  } else if (StgIsStorageFile(file) == S_FALSE) {
    // S_FALSE means the file exists but is no compound file. Converting puts its old bytes into a
    // stream named "Contents", the very stream IsEngineDocumentStorage looks for. A missing file
    // takes the other branch and fails to open.
    hr = StgCreateDocfile(file, kConvertMode | deny, 0, storage);
    if (FAILED(hr) || *storage == nullptr) {
      if (*storage != nullptr) (*storage)->Release(), *storage = nullptr;
      hr = StgCreateDocfile(file, kConvertMode, 0, storage);
    }
  } else {
    hr = StgOpenStorage(file, nullptr, kOpenMode | deny, nullptr, 0, storage);
    // denyWrite is a wish, not a guarantee: with it set, mode 0x10020 is tried first, then
    // 0x10040, which lets others write.
    if (FAILED(hr) && denyWrite) hr = StgOpenStorage(file, nullptr, kOpenSharedMode, nullptr, 0, storage);
  }
  if (FAILED(hr)) {
    if (*storage != nullptr) (*storage)->Release(), *storage = nullptr;
    return hr;
  }
  // Switched only after success, so a failed open leaves the current folder alone.
  folder.Switch(file);
  return hr;
}

HRESULT CGMxDocument::OpenDocument(const WCHAR* path, int openStorage, int create, int denyWrite) {
  // Closing first also drops the old path, so a null path with openStorage set ends in
  // STG_E_INVALIDNAME, and a failed open leaves the document closed.
  CloseDocument();
  HRESULT hr = S_OK;
  if (openStorage) {
    if (m_storage != nullptr) m_storage->Release(), m_storage = nullptr;
    IStorage* storage = nullptr;
    hr = GetStorage(&storage, m_folder, path, create, denyWrite);
    if (FAILED(hr)) return hr;
    // Takes over the reference GetStorage returned, hence no AddRef.
    m_storage = storage;
  }
  m_open = true;
  SysFreeString(m_path);
  m_path = path != nullptr ? SysAllocString(path) : nullptr;
  return hr;
}

HRESULT CGMxDocument::CloseDocument() {
  m_open = false;
  SysFreeString(m_path);
  m_path = nullptr;
  // Nothing is committed here: the storage is transacted, so changes not committed before its last
  // release are lost.
  if (m_storage != nullptr) m_storage->Release(), m_storage = nullptr;
  m_folder.Restore();
  return S_OK;
}

HRESULT CGMxDocument::GetInternalStorage(IStorage** storage) {
  if (storage == nullptr) return E_POINTER;
  *storage = m_storage;
  // With no storage held the answer is still S_OK with a null pointer; callers must test the
  // pointer.
  if (m_storage != nullptr) m_storage->AddRef();
  return S_OK;
}

HRESULT CGMxDocument::IsEngineDocumentStorage(IStorage* storage, int* isDocument) {
  if (storage == nullptr || isDocument == nullptr) return E_POINTER;
  *isDocument = 1;
  Ref<IStream> contents;
  if (SUCCEEDED(storage->OpenStream(u"Contents", nullptr, kStreamOpenMode, 0, contents.put())) && contents)
    *isDocument = 0;
  return S_OK;
}

HRESULT CGMxDocument::IsEngineDocument(int* isDocument) {
  if (isDocument == nullptr) return E_POINTER;
  if (!m_open) return E_FAIL;
  // A local switch, so that m_folder keeps the folder it saved when the document was opened.
  CSwitchDir folder;
  Ref<IStorage> storage;
  const HRESULT hr = GetStorage(storage.put(), folder, nullptr, 0, 0);
  if (FAILED(hr)) return hr;
  if (!storage) return E_POINTER;
  return IsEngineDocumentStorage(storage.get(), isDocument);
}

HRESULT CGMxDocument::CreateGlobe(IGlobe** globe) {
  if (globe == nullptr) return E_POINTER;
  *globe = nullptr;
  Ref<IGlobeObject> made;
  if (FAILED(NewGlobe(&made))) return E_FAIL;
  Ref<IUnknown> display;
  if (FAILED(made->get_Display(display.put())) || !display) return E_FAIL;

  Ref<IUnknown> simple;
  const HRESULT created =
      PlinCreateInstance(CLSID_SimpleSkyvane, nullptr, CLSCTX_INPROC_SERVER, IID_SimpleSkyvaneImpl, simple.put_void());
  if (SUCCEEDED(created) && simple) {
    VARIANT_BOOL direct = VARIANT_FALSE;
    const HRESULT asked = velmar::display_calls::CallSlot(simple.get(), kSupportsDirectDrawSlot, &direct);
    // Head-less needs a created object that does not say yes; when the object cannot be created,
    // the globe gets a window.
    if (asked != S_OK || direct == VARIANT_FALSE) {
      m_headLess = true;
      m_globeViewer.reset();
      *globe = made.detach();
      return S_OK;
    }
  }
  m_headLess = false;
  // The viewer stays with the display it is given while this object (or a
  // holder of GlobeViewer()) keeps it: made and let go here, it would leave
  // the display holding a viewer nobody owns.
  std::shared_ptr<GlobeWindowViewer> held(new (std::nothrow) GlobeWindowViewer);
  if (!held) return E_FAIL;
  held->window = CreateWindowExW(0, u"Static", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
  if (held->window == nullptr) return E_FAIL;
  HRESULT hr = held->viewer.AttachToWindow(held->window);
  if (SUCCEEDED(hr)) hr = held->viewer.putref_Display(display.get());
  if (FAILED(hr)) return hr;
  // Stored only once fully attached; on earlier returns the holder cleans up after itself. Storing
  // drops this object's share of the previous globe's viewer.
  m_globeViewer = std::move(held);
  *globe = made.detach();
  return S_OK;
}

HRESULT CGMxDocument::CreateGlobeForImport(int skipAnimation, IGlobe** globe) {
  if (globe == nullptr) return E_POINTER;
  *globe = nullptr;
  // Stays set on this object and makes its later reads leave the animation out.
  m_skipAnimation = skipAnimation != 0;
  Ref<IGlobeObject> made;
  if (FAILED(NewGlobe(&made))) return E_FAIL;
  Ref<IUnknown> display;
  if (FAILED(made->get_Display(display.put())) || !display) return E_FAIL;
  GlobeViewerBase viewerBase(nullptr);
  Ref<IUnknown> viewer;
  if (FAILED(viewerBase.QueryInterface(IID_DocumentViewer, viewer.put_void())) || !viewer) return E_FAIL;
  velmar::display_calls::PutrefMainViewer(display.get(), viewer.get());
  *globe = made.detach();
  return S_OK;
}

HRESULT CGMxDocument::IsHeadLessGlobe(int* headLess) {
  if (headLess == nullptr) return E_POINTER;
  *headLess = m_headLess ? 1 : 0;
  return S_OK;
}
