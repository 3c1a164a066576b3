// The display's scene graph: its own root handed out, and the listener the
// host registers, which is initialised at each viewer attach and draws
// "/BeforeDraw" and "/AfterDraw" in every frame.
#include "display/Skyvane.h"
#include "overlays/GvInterfaces.h"

HRESULT Skyvane::putref_Listener(IUnknown* newListener) {
  if (newListener != nullptr) newListener->AddRef();
  IUnknown* old = listener;
  listener = newListener;
  if (old != nullptr) old->Release();
  return S_OK;
}

HRESULT Skyvane::ReleaseListener() {
  IUnknown* old = listener;
  listener = nullptr;
  if (old != nullptr) old->Release();
  return S_OK;
}

HRESULT Skyvane::get_VectorContainer(IUnknown** container) {
  if (container == nullptr) return E_POINTER;
  *container = nullptr;
  if (sceneGraphRoot) sceneGraphRoot->QueryInterface(__uuidof(IGvContainer), reinterpret_cast<void**>(container));
  return S_OK;
}
