#pragma once
// The process-wide state behind the device contexts and WGL: the EGL display,
// the pixel formats, and the tables of device contexts and rendering
// contexts, all under one lock. Private to platform/opengl.
#include <EGL/egl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/windows/WinTypes.h"

namespace nimbrel::gl::detail {

// An offscreen surface of a window. EGL lets a surface be current on one
// thread at a time, while Windows lets several threads draw into one window
// with contexts of their own; so a window has its main surface and, while
// more threads draw into it at once, one more surface for each of them.
struct Surface {
  EGLSurface egl = EGL_NO_SURFACE;
  int width = 0;
  int height = 0;
  std::thread::id boundThread;  // the thread it is current on, or none
};

struct DeviceContext {
  HWND window = nullptr;  // null for a screen DC
  int format = 0;         // 0 until SetPixelFormat
  // surfaces[0] is the main surface, made with the pixel format; the others
  // live while they are current.
  std::vector<std::shared_ptr<Surface>> surfaces;
  bool hasFrame = false;
  int frameWidth = 0;
  int frameHeight = 0;
  std::vector<uint8_t> frame;  // RGBA8, top row first

  bool Bound() const {
    for (const auto& surface : surfaces)
      if (surface->boundThread != std::thread::id()) return true;
    return false;
  }
};

struct RenderContext {
  EGLContext egl = EGL_NO_CONTEXT;
  int format = 0;
  uint32_t shareGroup = 0;
  // Set once the context has been current: from then on it may hold objects,
  // so it can no longer join another share group.
  bool used = false;
  std::thread::id owner;  // thread it is current on, or none
  HDC dc = nullptr;       // the DC it is current with
};

struct State {
  std::mutex lock;
  EGLDisplay display = EGL_NO_DISPLAY;
  bool ready = false;
  std::vector<EGLConfig> formats;  // format n is formats[n - 1]
  std::unordered_map<uint32_t, std::shared_ptr<DeviceContext>> dcs;
  std::unordered_map<HWND, uint32_t> windowDcs;
  std::unordered_map<uint32_t, std::shared_ptr<RenderContext>> contexts;
  uint32_t nextDc = 0x00D00000;
  uint32_t nextContext = 0x00C00000;
  uint32_t nextShareGroup = 1;
};

// Initialises EGL on first use; state.ready tells whether it worked.
State& GetState();

std::shared_ptr<DeviceContext> FindDc(State& state, HDC dc);
std::shared_ptr<RenderContext> FindContext(State& state, HGLRC context);
template <class H>
H HandleOf(uint32_t key) {
  return reinterpret_cast<H>(static_cast<uintptr_t>(key));
}
EGLConfig ConfigOf(const State& state, int format);
// Brings a surface of the DC to its window's client size (making it when it
// has none yet), when that is safe: when it is current nowhere, or current on
// the calling thread (whose context then moves to the new surface). Needs the
// lock. False when the surface has no EGL surface afterwards.
bool FitSurface(State& state, const DeviceContext& dc, Surface& surface);
// Destroys the DC's extra surfaces that are current nowhere. Needs the lock.
void DropIdleExtraSurfaces(State& state, DeviceContext& dc);

// The calling thread's current context and DC.
struct ThreadCurrent {
  HGLRC context = nullptr;
  HDC dc = nullptr;
  std::shared_ptr<Surface> surface;
  ~ThreadCurrent();
};
ThreadCurrent& Current();
// Makes the calling thread's context not current. Needs the lock.
void ReleaseCurrent(State& state);
void ReleaseCurrent(State& state, ThreadCurrent& current);

}  // namespace nimbrel::gl::detail
