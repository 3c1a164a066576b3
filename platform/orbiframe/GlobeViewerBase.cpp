/*
 * Wraps one offscreen scene viewer, created on first need, and keeps it registered with at most
 * one display. Attaching a window, setting a display and asking for an interface all go through
 * the same creation helper, and the first to succeed decides the size it is created with. The
 * window handle is only remembered, while viewer and display are held by reference.
 */
#include "platform/orbiframe/GlobeViewerBase.h"

#include <algorithm>

#include "platform/windows/Window.h"

GlobeViewerBase::GlobeViewerBase(IUnknown*) {}

namespace {

// The display as the viewer framework reaches it: its ISkyvane3 interface,
// called by slot number (the framework sits below the display).
constexpr IID kDisplayIid = MakeGuid("A08BD3FA-8D60-42A3-BD2A-50B013E3F6DA");
constexpr int kAddViewerSlot = 5;
constexpr int kRemoveViewerSlot = 6;
constexpr int kPutrefMainViewerSlot = 9;
constexpr int kGetMainViewerSlot = 10;

// A COM object starts with a pointer to its function table, which the slot indexes; the object
// itself goes first as the this argument. Argument types are deduced from the call, so they must
// match the slot's signature exactly.
template <class... Args>
HRESULT CallDisplay(IUnknown* display, int slot, Args... args) {
  using Fn = HRESULT (*)(IUnknown*, Args...);
  return (*reinterpret_cast<Fn**>(display))[slot](display, args...);
}

// The caller must release the result, which is null for a null display or one without the
// interface.
IUnknown* DisplayInterface(IUnknown* display) {
  void* p = nullptr;
  if (display == nullptr || FAILED(display->QueryInterface(kDisplayIid, &p))) return nullptr;
  return static_cast<IUnknown*>(p);
}

}  // namespace

GlobeViewerBase::~GlobeViewerBase() {
  // The display goes first, because unregistering still passes m_viewer to it.
  putref_Display(nullptr);
  if (m_viewer != nullptr) m_viewer->Release();
}

const WCHAR* GlobeViewerBase::GetClassNameW() { return u"GlobeViewerBase"; }

HRESULT GlobeViewerBase::EnsureViewer(int width, int height) {
  if (m_viewer != nullptr) return S_OK;
  return nimbrel::om::CreateOffscreenViewer(std::max(width, 1), std::max(height, 1), 0, u"GlobeViewerBase",
                                            &m_viewer);
}

HRESULT GlobeViewerBase::AttachToWindow(HWND window) {
  if (!IsWindow(window)) return E_INVALIDARG;
  if (m_window != nullptr) return E_UNEXPECTED;
  RECT client{};
  GetClientRect(window, &client);
  const HRESULT hr = EnsureViewer(client.right - client.left, client.bottom - client.top);
  if (SUCCEEDED(hr)) m_window = window;
  return hr;
}

HRESULT GlobeViewerBase::putref_Display(IUnknown* display) {
  if (display == m_display) return S_OK;
  // The display this viewer drew for lets it go.
  if (IUnknown* old = DisplayInterface(m_display)) {
    if (m_registered) CallDisplay(old, kRemoveViewerSlot, m_viewer);
    old->Release();
  }
  m_registered = false;
  if (m_display != nullptr) m_display->Release();
  m_display = display;
  if (display == nullptr) return S_OK;
  display->AddRef();
  // The new display draws into this viewer, its main viewer when it has none.
  IUnknown* itf = DisplayInterface(display);
  // The display stays held here but m_registered stays false, so letting it go later skips the
  // removal call.
  if (itf == nullptr || FAILED(EnsureViewer(1, 1))) {
    if (itf != nullptr) itf->Release();
    return S_OK;
  }
  HRESULT hr = CallDisplay(itf, kAddViewerSlot, m_viewer);
  if (SUCCEEDED(hr)) {
    m_registered = true;
    ISceneViewer* main = nullptr;
    CallDisplay(itf, kGetMainViewerSlot, &main);
    if (main == nullptr) {
      hr = CallDisplay(itf, kPutrefMainViewerSlot, m_viewer);
    } else {
      // The getter hands back a counted reference, needed here only for the null test.
      main->Release();
    }
  }
  itf->Release();
  return hr;
}

HRESULT GlobeViewerBase::QueryInterface(REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // The pointer handed out belongs to the inner viewer, so references taken on it do not keep this
  // wrapper alive.
  const HRESULT hr = EnsureViewer(1, 1);
  if (FAILED(hr)) return hr;
  if (m_viewer == nullptr) return E_FAIL;
  return m_viewer->QueryInterface(iid, ppv);
}
