#pragma once
// The display a host command draws with, made through the library's class
// object as a COM host makes it.
#include <cstdio>
#include <string>

#include "display/ISkyvane3.h"
#include "host/ComQuery.h"
#include "host/ComponentLibrary.h"
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Viewer.h"

namespace nimbrel::host {

inline constexpr CLSID kSkyvaneDisplayClass = MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B");

// A new display (a reference for the caller); null after saying on standard
// error, as "nimbrel COMMAND: ...", why it could not be made.
inline ISkyvane3* CreateLibraryDisplay(DllGetClassObjectFn getClassObject, const char* command) {
  IClassFactory* factory = nullptr;
  ISkyvane3* display = nullptr;
  HRESULT hr = getClassObject(kSkyvaneDisplayClass, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr) && factory) {
    hr = factory->CreateInstance(nullptr, __uuidof(ISkyvane3), reinterpret_cast<void**>(&display));
    factory->Release();
  }
  if (FAILED(hr) || display == nullptr) {
    std::fprintf(stderr, "nimbrel %s: cannot create the display: 0x%08X\n", command, unsigned(hr));
    if (display) display->Release();
    return nullptr;
  }
  return display;
}

// Where a command's camera looks from, when its arguments place it.
struct HostView {
  int width = 0, height = 0;
  bool placed = false;
  double longitude = 0, latitude = 0, altitudeKm = 0;
};

// A new offscreen viewer of the view's size attached to display as its main
// viewer (and, with cameraViewer, the camera's: layers that draw themselves
// draw there), its camera placed where the view says. The viewer and camera
// are references for the caller (the camera may be null); false after
// saying on standard error why the viewer could not be made or attached
// (*viewer is then null or still to be released).
inline bool AttachHostViewer(ISkyvane3* display, const HostView& view, const char* command, bool cameraViewer,
                             ISceneViewer** viewer, ICamera** camera) {
  *viewer = nullptr;
  *camera = nullptr;
  const std::string title = std::string("nimbrel ") + command;
  const std::u16string caption(title.begin(), title.end());
  HRESULT hr = nimbrel::om::CreateOffscreenViewer(view.width, view.height, 0, caption.c_str(), viewer);
  if (FAILED(hr) || *viewer == nullptr) {
    std::fprintf(stderr, "nimbrel %s: cannot make a %d x %d viewer: 0x%08X\n", command, view.width, view.height,
                 unsigned(hr));
    return false;
  }
  if (FAILED(hr = display->AddViewer(*viewer))) {
    std::fprintf(stderr, "nimbrel %s: cannot attach the viewer: 0x%08X\n", command, unsigned(hr));
    return false;
  }
  display->putref_MainViewer(*viewer);
  if (cameraViewer) display->putref_CameraViewer(*viewer);
  (*viewer)->get_Camera(camera);
  if (view.placed && *camera != nullptr) {
    if (IGlobeCamera* globeCamera = Query<IGlobeCamera>(*camera)) {
      globeCamera->SetObserverLatLonAlt(view.latitude, view.longitude, view.altitudeKm);
      globeCamera->Release();
    }
    (*camera)->Apply();
  }
  return true;
}

}  // namespace nimbrel::host
