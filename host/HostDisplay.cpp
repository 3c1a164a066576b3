/*
 * Builds and takes down what a host command draws with: the display, its globe, an offscreen
 * viewer and that viewer's camera. HostSession runs in the order Open, Attach, DrawUntilComplete,
 * Detach, and its public pointers hold the references that the destructor releases. Drawing needs
 * a successful Attach, since it uses the viewer without a null test.
 */
#include "host/HostDisplay.h"

#include <chrono>
#include <string>
#include <thread>

#include "host/ComQuery.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Registration.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/Wgl.h"

namespace nimbrel::host {

bool AttachHostViewer(ISkyvane3* display, const HostView& view, const char* command, bool cameraViewer,
                      ISceneViewer** viewer, ICamera** camera) {
  *viewer = nullptr;
  *camera = nullptr;
  const std::string title = std::string("nimbrel ") + command;
  const std::u16string caption(title.begin(), title.end());
  HRESULT hr = nimbrel::om::CreateOffscreenViewer(view.width, view.height, 0, caption.c_str(), viewer);
  // Success with a null viewer is also a failure, because the attach below needs the object.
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
      // Latitude comes first here, unlike in the command line's order.
      globeCamera->SetObserverLatLonAlt(view.latitude, view.longitude, view.altitudeKm);
      globeCamera->Release();
    }
    (*camera)->Apply();
  }
  return true;
}

// The viewer comes off while display and viewer are both still held, and the display drops the
// globe before the session does.
HostSession::~HostSession() {
  Detach();
  ReleaseIf(camera);
  ReleaseIf(viewer);
  if (display != nullptr) display->putref_Globe(nullptr);
  ReleaseIf(globe);
  ReleaseIf(display);
  // The library stays loaded: its thread-local destructors still run at exit.
}

bool HostSession::Open(const char* name) {
  command = name;
  getClassObject = LoadComponentLibrary();
  if (!getClassObject) return false;
  nimbrel::om::RegisterObjectModelClasses();
  display = CreateLibraryDisplay(getClassObject, command);
  if (display == nullptr) return false;
  PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, reinterpret_cast<void**>(&globe));
  if (globe != nullptr) display->putref_Globe(globe);
  return true;
}

bool HostSession::Attach(const HostView& view, bool cameraViewer) {
  attached_ = AttachHostViewer(display, view, command, cameraViewer, &viewer, &camera);
  return attached_;
}

void HostSession::Detach() {
  // The flag makes a second call, such as the destructor's after a command's own, do nothing.
  if (attached_) display->RemoveViewer(viewer);
  attached_ = false;
}

HostSession::Drawing HostSession::DrawUntilComplete(int maxFrames, double seconds) {
  Drawing drawing;
  HDC dc = nullptr;
  viewer->get_hDC(&dc);
  const auto first = std::chrono::steady_clock::now();
  // The time is tested only before a frame, so one slow frame can run past the limit.
  while (drawing.frames < maxFrames &&
         (drawing.frames == 0 ||
          std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count() < seconds)) {
    viewer->MakeContextCurrent();
    const auto started = std::chrono::steady_clock::now();
    drawing.drawn = display->Redraw(camera);
    // A failed redraw counts neither as a frame nor in drawSeconds.
    if (FAILED(drawing.drawn)) break;
    // Waiting for OpenGL to finish puts the drawing itself into the measured time.
    glFinish();
    SwapBuffers(dc);
    drawing.drawSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ++drawing.frames;
    // S_OK means complete; S_FALSE goes round again.
    if (drawing.drawn == S_OK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return drawing;
}

}  // namespace nimbrel::host
