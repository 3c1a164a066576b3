#include "platform/orbiframe/GlobeViewerBase.h"

#include <algorithm>

#include "platform/windows/Window.h"

GlobeViewerBase::GlobeViewerBase(IUnknown*) {}

GlobeViewerBase::~GlobeViewerBase() {
  if (m_display != nullptr) m_display->Release();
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
  if (display != nullptr) display->AddRef();
  if (m_display != nullptr) m_display->Release();
  m_display = display;
  return S_OK;
}

HRESULT GlobeViewerBase::QueryInterface(REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  const HRESULT hr = EnsureViewer(1, 1);
  if (FAILED(hr)) return hr;
  if (m_viewer == nullptr) return E_FAIL;
  return m_viewer->QueryInterface(iid, ppv);
}
