/*
 * Holds the process-wide EGL state and the rules for sharing it between threads. GetState opens
 * the display and collects the pixel formats on first use; the DC and context tables it returns
 * are looked up by 32-bit handle keys. Surfaces are off-screen pbuffers that FitSurface keeps at
 * the client size of their window. What a thread has current lives in its own ThreadCurrent, and
 * ReleaseCurrent clears that together with the owner marks in the shared records, so it needs
 * state.lock held.
 */
#include "platform/opengl/GlState.h"

#include <EGL/eglext.h>

#include <algorithm>
#include <cstring>

#include "platform/windows/Window.h"

namespace nimbrel::gl::detail {
namespace {

bool HasWord(const char* list, const char* word) {
  if (list == nullptr) return false;
  const size_t n = std::strlen(word);
  // Matches whole words only: looking for "EGL_foo" in "EGL_foo_bar EGL_foo" passes over the first
  // hit, which is followed by "_", and accepts the second.
  for (const char* p = list; (p = std::strstr(p, word)) != nullptr; p += n) {
    const bool starts = p == list || p[-1] == ' ';
    const bool ends = p[n] == '\0' || p[n] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

EGLDisplay OpenDisplay() {
  // Headless first: the surfaceless platform needs no X server nor GPU.
  if (HasWord(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless")) {
    EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) return display;
  }
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) return display;
  return EGL_NO_DISPLAY;
}

EGLint Attrib(EGLDisplay display, EGLConfig config, EGLint name) {
  EGLint value = 0;
  eglGetConfigAttrib(display, config, name, &value);
  return value;
}

void Initialise(State& state) {
  state.display = OpenDisplay();
  // Any early return leaves state.ready as it was, and ChoosePixelFormat refuses to pick a format
  // unless it is set.
  if (state.display == EGL_NO_DISPLAY || !eglBindAPI(EGL_OPENGL_API)) return;
  const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                           EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                           EGL_DEPTH_SIZE, 24, EGL_STENCIL_SIZE, 8, EGL_NONE};
  EGLint count = 0;
  // The first call only counts the matches; the second fills an array of that size.
  if (!eglChooseConfig(state.display, wanted, nullptr, 0, &count) || count <= 0) return;
  std::vector<EGLConfig> configs(static_cast<size_t>(count));
  eglChooseConfig(state.display, wanted, configs.data(), count, &count);
  configs.resize(static_cast<size_t>(count));
  // eglChooseConfig gives "at least" matches; keep the exact layout.
  for (EGLConfig config : configs) {
    const EGLDisplay d = state.display;
    if (Attrib(d, config, EGL_RED_SIZE) == 8 && Attrib(d, config, EGL_GREEN_SIZE) == 8 &&
        Attrib(d, config, EGL_BLUE_SIZE) == 8 && Attrib(d, config, EGL_ALPHA_SIZE) == 8 &&
        Attrib(d, config, EGL_DEPTH_SIZE) == 24 && Attrib(d, config, EGL_STENCIL_SIZE) == 8)
      state.formats.push_back(config);
  }
  // Puts the fewest samples first, which is what lets ChoosePixelFormat answer 1. Equal counts
  // keep the order EGL gave them.
  std::stable_sort(state.formats.begin(), state.formats.end(), [&](EGLConfig a, EGLConfig b) {
    return Attrib(state.display, a, EGL_SAMPLES) < Attrib(state.display, b, EGL_SAMPLES);
  });
  state.ready = !state.formats.empty();
}

}  // namespace

State& GetState() {
  static State* state = [] {
    auto* s = new State;  // lives to the end of the process, past other static destructors
    Initialise(*s);
    return s;
  }();
  return *state;
}

std::shared_ptr<DeviceContext> FindDc(State& state, HDC dc) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(dc);
  // Without this check the cast below would cut a wider handle short, so that 0x100D00000 would
  // find the DC with key 0x00D00000.
  if (key > UINT32_MAX) return nullptr;
  auto it = state.dcs.find(static_cast<uint32_t>(key));
  return it == state.dcs.end() ? nullptr : it->second;
}

std::shared_ptr<RenderContext> FindContext(State& state, HGLRC context) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(context);
  if (key > UINT32_MAX) return nullptr;
  auto it = state.contexts.find(static_cast<uint32_t>(key));
  return it == state.contexts.end() ? nullptr : it->second;
}

EGLConfig ConfigOf(const State& state, int format) {
  // Format numbers start at 1, so 0, negative numbers and those above the count have no config.
  if (format < 1 || static_cast<size_t>(format) > state.formats.size()) return nullptr;
  return state.formats[static_cast<size_t>(format) - 1];
}

// For a DC with a window and a format, the result tells whether the surface is usable, not whether
// its size now matches: when resizing fails, the old pbuffer stays and the answer is still true.
bool FitSurface(State& state, const DeviceContext& dc, Surface& surface) {
  if (dc.format == 0 || dc.window == nullptr) return false;
  RECT client{};
  if (!GetClientRect(dc.window, &client)) return surface.egl != EGL_NO_SURFACE;
  // A window with an empty client area still gets a 1 by 1 surface.
  const int width = std::max<int>(1, client.right - client.left);
  const int height = std::max<int>(1, client.bottom - client.top);
  if (surface.egl != EGL_NO_SURFACE && width == surface.width && height == surface.height) return true;
  const bool boundHere = surface.boundThread == std::this_thread::get_id();
  // A surface current on another thread is left alone, as replacing it would take it away from
  // under that thread.
  if (surface.boundThread != std::thread::id() && !boundHere) return surface.egl != EGL_NO_SURFACE;

  const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
  EGLSurface egl = eglCreatePbufferSurface(state.display, ConfigOf(state, dc.format), size);
  if (egl == EGL_NO_SURFACE) return surface.egl != EGL_NO_SURFACE;
  // The new surface must become current before the old one is destroyed; if that fails, the new
  // one is dropped and drawing goes on with the old.
  if (boundHere) {
    auto context = FindContext(state, Current().context);
    if (!context || !eglMakeCurrent(state.display, egl, egl, context->egl)) {
      eglDestroySurface(state.display, egl);
      return true;
    }
  }
  if (surface.egl != EGL_NO_SURFACE) eglDestroySurface(state.display, surface.egl);
  surface.egl = egl;
  surface.width = width;
  surface.height = height;
  return true;
}

void DropIdleExtraSurfaces(State& state, DeviceContext& dc) {
  // Runs from the back down to index 1, so an erase only moves elements already visited and the
  // first surface always stays. With 3 surfaces it visits 2, then 1.
  for (size_t i = dc.surfaces.size(); i-- > 1;) {
    if (dc.surfaces[i]->boundThread != std::thread::id()) continue;
    if (dc.surfaces[i]->egl != EGL_NO_SURFACE) eglDestroySurface(state.display, dc.surfaces[i]->egl);
    dc.surfaces.erase(dc.surfaces.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void ReleaseCurrent(State& state) { ReleaseCurrent(state, Current()); }

void ReleaseCurrent(State& state, ThreadCurrent& current) {
  if (current.context == nullptr) return;
  eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (auto context = FindContext(state, current.context)) {
    context->owner = std::thread::id();
    context->dc = nullptr;
  }
  // The mark has to be cleared before DropIdleExtraSurfaces, which skips bound surfaces and would
  // otherwise keep the one just released.
  if (current.surface) current.surface->boundThread = std::thread::id();
  if (auto dc = FindDc(state, current.dc)) DropIdleExtraSurfaces(state, *dc);
  current.context = nullptr;
  current.dc = nullptr;
  current.surface.reset();
}

ThreadCurrent::~ThreadCurrent() {
  // A thread that ends with a context current gives it up, so that another
  // thread can take it.
  if (context == nullptr) return;
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  // Passes itself instead of calling Current(), whose thread-local object is the one being
  // destroyed.
  ReleaseCurrent(state, *this);
  eglReleaseThread();
}

ThreadCurrent& Current() {
  thread_local ThreadCurrent current;
  return current;
}

}  // namespace nimbrel::gl::detail
