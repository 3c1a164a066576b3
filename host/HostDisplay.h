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
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/Viewer.h"

namespace nimbrel::host {

inline constexpr CLSID kSkyvaneDisplayClass = MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B");

// A new object of the library's class clsid as interface I (a reference for
// the caller); null after saying on standard error, as "nimbrel COMMAND:
// cannot create the display: ...", why it could not be made.
template <class I>
I* CreateLibraryObject(DllGetClassObjectFn getClassObject, REFCLSID clsid, const char* command) {
  IClassFactory* factory = nullptr;
  I* made = nullptr;
  HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr) && factory) {
    hr = factory->CreateInstance(nullptr, __uuidof(I), reinterpret_cast<void**>(&made));
    factory->Release();
  }
  if (FAILED(hr) || made == nullptr) {
    std::fprintf(stderr, "nimbrel %s: cannot create the display: 0x%08X\n", command, unsigned(hr));
    if (made) made->Release();
    return nullptr;
  }
  return made;
}

// A new display (a reference for the caller); null after saying why not.
inline ISkyvane3* CreateLibraryDisplay(DllGetClassObjectFn getClassObject, const char* command) {
  return CreateLibraryObject<ISkyvane3>(getClassObject, kSkyvaneDisplayClass, command);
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
bool AttachHostViewer(ISkyvane3* display, const HostView& view, const char* command, bool cameraViewer,
                      ISceneViewer** viewer, ICamera** camera);

// The library, its display on a globe of the host's and the offscreen viewer
// the display draws into, as the commands that draw a view start them; let
// go in the opposite order.
class HostSession {
 public:
  HostSession() = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // Loads the library and makes the display with the host's globe (the
  // display takes its radius and scene from it); false after saying why.
  bool Open(const char* command);
  // The viewer (AttachHostViewer); false after saying why.
  bool Attach(const HostView& view, bool cameraViewer);
  // Takes the viewer off the display; the command's layers go out first.
  void Detach();

  // Draws frames until one is complete, a redraw fails, maxFrames are drawn
  // or seconds have passed since the first (one frame is always drawn),
  // each frame finished and swapped so that it can be read back; between
  // frames the fetch threads bring the tiles the frame asked for.
  struct Drawing {
    HRESULT drawn = S_FALSE;  // the last redraw's answer
    int frames = 0;
    double drawSeconds = 0;  // in the redraws and swaps, not the waits
  };
  Drawing DrawUntilComplete(int maxFrames, double seconds);

  const char* command = "";
  DllGetClassObjectFn getClassObject = nullptr;
  ISkyvane3* display = nullptr;
  IGlobeObject* globe = nullptr;
  ISceneViewer* viewer = nullptr;
  ICamera* camera = nullptr;

 private:
  bool attached_ = false;
};

}  // namespace nimbrel::host
