// Window device contexts, pixel formats, SwapBuffers and the host's frame read-back.
#include "platform/opengl/Wgl.h"

// Must come before the GL headers: it makes glext.h declare glBindFramebuffer and glBindBuffer,
// which are called directly below.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstring>

#include "platform/opengl/GlState.h"
#include "platform/opengl/Wgl.h"

using namespace nimbrel::gl::detail;

namespace {

// Keys go up in steps of 4 and start again at 0x00D00000 once one of 0x7FFFFFF0 or more has been
// handed out. Keys still in the table are skipped, so a live handle is not given to a second DC.
// The caller holds state.lock.
uint32_t AllocateDcKey(State& state) {
  for (;;) {
    const uint32_t key = state.nextDc;
    state.nextDc = state.nextDc >= 0x7FFFFFF0u ? 0x00D00000u : state.nextDc + 4;
    if (state.dcs.count(key) == 0) return key;
  }
}

// Forgets the DCs of destroyed windows. A DC still current somewhere waits
// for the next sweep, so that no thread loses its surface under it.
void SweepClosedWindows(State& state) {
  for (auto it = state.windowDcs.begin(); it != state.windowDcs.end();) {
    auto dc = state.dcs.find(it->second);
    if (IsWindow(it->first) || (dc != state.dcs.end() && dc->second->Bound())) {
      ++it;
      continue;
    }
    if (dc != state.dcs.end()) {
      for (const auto& surface : dc->second->surfaces)
        if (surface->egl != EGL_NO_SURFACE) eglDestroySurface(state.display, surface->egl);
      state.dcs.erase(dc);
    }
    // Continuing from the iterator that erase returns keeps the loop valid after the current
    // element is gone.
    it = state.windowDcs.erase(it);
  }
}

// Reads the colour buffer of the current surface, whatever framebuffer,
// pack state or pixel transfer the caller left bound, and restores them.
void ReadSurface(int width, int height, std::vector<uint8_t>& rgba) {
  rgba.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
  glPushAttrib(GL_PIXEL_MODE_BIT);
  // The attribute stacks do not cover the framebuffer binding, so it is saved and put back by
  // hand.
  GLint readFramebuffer = 0;
  GLint packBuffer = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
  if (readFramebuffer != 0) glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  // With a pack buffer bound, glReadPixels would take the pointer for an offset into that buffer
  // instead of writing to rgba.
  if (packBuffer != 0) glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glReadBuffer(GL_BACK);
  // Rows must be packed tightly to fit rgba. With an alignment of 8 left by the caller, a row of 3
  // pixels would take 16 bytes instead of 12 and the read would run past the end.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_SKIP_ROWS, 0);
  glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_PACK_SWAP_BYTES, GL_FALSE);
  glPixelStorei(GL_PACK_LSB_FIRST, GL_FALSE);
  glPixelTransferi(GL_MAP_COLOR, GL_FALSE);
  for (GLenum scale : {GL_RED_SCALE, GL_GREEN_SCALE, GL_BLUE_SCALE, GL_ALPHA_SCALE}) glPixelTransferf(scale, 1.0f);
  for (GLenum bias : {GL_RED_BIAS, GL_GREEN_BIAS, GL_BLUE_BIAS, GL_ALPHA_BIAS}) glPixelTransferf(bias, 0.0f);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  if (packBuffer != 0) glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(packBuffer));
  // The caller's framebuffer is bound again before glPopAttrib, because the read buffer which that
  // call restores applies to the framebuffer bound at the time.
  if (readFramebuffer != 0) glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer));
  glPopAttrib();
  glPopClientAttrib();
  // OpenGL's first row is the bottom one; the host wants the top row first.
  const size_t stride = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> row(stride);
  // Swaps rows from both ends towards the middle: with 5 rows, 0 and 4, then 1 and 3, while row 2
  // stays where it is.
  for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    uint8_t* a = rgba.data() + static_cast<size_t>(top) * stride;
    uint8_t* b = rgba.data() + static_cast<size_t>(bottom) * stride;
    std::memcpy(row.data(), a, stride);
    std::memcpy(a, b, stride);
    std::memcpy(b, row.data(), stride);
  }
}

}  // namespace

HDC GetDC(HWND window) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  // Each call with a null window makes a new screen DC, which lives until ReleaseDC; a window
  // keeps one DC for all its calls.
  if (window == nullptr) {
    const uint32_t key = AllocateDcKey(state);
    state.dcs.emplace(key, std::make_shared<DeviceContext>());
    return HandleOf<HDC>(key);
  }
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  SweepClosedWindows(state);
  auto existing = state.windowDcs.find(window);
  if (existing != state.windowDcs.end()) {
    // The window entry and its DC record are added together below and removed together by the
    // sweep, which at() relies on. Asking again also brings the surfaces to the window's present
    // size.
    auto dc = state.dcs.at(existing->second);
    for (const auto& surface : dc->surfaces) FitSurface(state, *dc, *surface);
    return HandleOf<HDC>(existing->second);
  }
  const uint32_t key = AllocateDcKey(state);
  auto dc = std::make_shared<DeviceContext>();
  dc->window = window;
  state.dcs.emplace(key, dc);
  state.windowDcs.emplace(window, key);
  return HandleOf<HDC>(key);
}

int ReleaseDC(HWND, HDC dc) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  auto record = FindDc(state, dc);
  if (!record) return 0;
  // A window's DC belongs to the window; only screen DCs are freed here.
  if (record->window == nullptr)
    state.dcs.erase(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dc)));
  return 1;
}

// Null stands both for an unknown handle and for a screen DC. Like the other calls here it takes
// state.lock, which is not recursive, so it must not be called with the lock held.
HWND WindowFromDC(HDC dc) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  auto record = FindDc(state, dc);
  return record ? record->window : nullptr;
}

HDC BeginPaint(HWND window, LPPAINTSTRUCT paint) {
  if (paint == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A null window is turned away here because GetDC would answer it with a new screen DC, which
  // EndPaint does not release.
  HDC dc = window != nullptr ? GetDC(window) : nullptr;
  if (dc == nullptr) return nullptr;
  std::memset(paint, 0, sizeof(*paint));
  paint->hdc = dc;
  GetClientRect(window, &paint->rcPaint);
  ValidateRect(window, nullptr);
  return dc;
}

// Nothing needs freeing: the handle from BeginPaint is the window's own DC and outlives the
// painting.
BOOL EndPaint(HWND, const PAINTSTRUCT*) { return TRUE; }

int ChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR* descriptor) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!FindDc(state, dc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!state.ready) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return 0;
  }
  // Every format meets what callers ask for (RGBA, up to 8 bits a channel,
  // depth and stencil); the first one has no multisampling, the cheapest.
  return 1;
}

BOOL SetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR*) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  auto record = FindDc(state, dc);
  if (!record) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A window's format can be set only once: the same number again succeeds, a different one is
  // refused.
  if (record->window == nullptr || ConfigOf(state, format) == nullptr ||
      (record->format != 0 && record->format != format)) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return FALSE;
  }
  if (record->format == format) return TRUE;
  // The format has to be stored before FitSurface runs, since that fails while it is 0. If no
  // surface can be made, both changes are undone so that a later call can try again.
  record->format = format;
  record->surfaces.push_back(std::make_shared<Surface>());
  if (!FitSurface(state, *record, *record->surfaces[0])) {
    record->surfaces.clear();
    record->format = 0;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

int GetPixelFormat(HDC dc) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  auto record = FindDc(state, dc);
  if (!record) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (record->format == 0) SetLastError(ERROR_INVALID_PIXEL_FORMAT);
  return record->format;
}

int DescribePixelFormat(HDC dc, int format, UINT bytes, LPPIXELFORMATDESCRIPTOR descriptor) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!FindDc(state, dc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Success returns the highest format number, as formats count from 1; a null descriptor asks for
  // nothing else.
  const int count = static_cast<int>(state.formats.size());
  if (descriptor == nullptr) return count;
  if (ConfigOf(state, format) == nullptr) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return 0;
  }
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof(pfd);
  pfd.nVersion = 1;
  // One description serves every format, because Initialise keeps only configs with exactly these
  // channel, depth and stencil sizes. PFD_SWAP_COPY fits SwapBuffers, which copies the pixels out
  // and does not exchange buffers.
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER | PFD_SWAP_COPY |
                PFD_SUPPORT_COMPOSITION;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  pfd.cRedBits = 8;
  pfd.cRedShift = 16;
  pfd.cGreenBits = 8;
  pfd.cGreenShift = 8;
  pfd.cBlueBits = 8;
  pfd.cBlueShift = 0;
  pfd.cAlphaBits = 8;
  pfd.cAlphaShift = 24;
  pfd.cDepthBits = 24;
  pfd.cStencilBits = 8;
  pfd.iLayerType = PFD_MAIN_PLANE;
  // Writes no more than the caller has room for: with bytes at 20, only the first 20 bytes of the
  // structure are filled.
  std::memcpy(descriptor, &pfd, std::min<size_t>(bytes, sizeof(pfd)));
  return count;
}

// Nothing is shown on a screen here: the back buffer is copied into the DC record, where
// ReadWindowPixels finds it. The DC must be current on the calling thread.
BOOL SwapBuffers(HDC dc) {
  State& state = GetState();
  // These shared pointers keep the record and the surface alive while the lock is released for the
  // read-back.
  std::shared_ptr<DeviceContext> record;
  std::shared_ptr<Surface> surface;
  int width = 0;
  int height = 0;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    record = FindDc(state, dc);
    if (!record) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    const ThreadCurrent& current = Current();
    if (current.context == nullptr || current.dc != dc || !current.surface) {
      SetLastError(ERROR_INVALID_OPERATION);
      return FALSE;
    }
    surface = current.surface;
    width = surface->width;
    height = surface->height;
  }
  // The surface is current here, so no other thread replaces it meanwhile.
  std::vector<uint8_t> frame;
  ReadSurface(width, height, frame);
  std::lock_guard<std::mutex> guard(state.lock);
  record->frame = std::move(frame);
  record->frameWidth = width;
  record->frameHeight = height;
  record->hasFrame = true;
  // Refitting comes after the read, since a resized window gets a new surface without the pixels
  // just drawn. The stored frame keeps the size it was drawn at.
  FitSurface(state, *record, *surface);
  return TRUE;
}

namespace nimbrel::gl {

// Hands out a copy of the last swapped frame, so the size returned can lag behind a window resized
// since. Before the first SwapBuffers it returns false and leaves the outputs alone.
bool ReadWindowPixels(HWND window, std::vector<uint8_t>& rgba, int& width, int& height) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  auto it = state.windowDcs.find(window);
  if (it == state.windowDcs.end() || !IsWindow(window)) return false;
  const DeviceContext& dc = *state.dcs.at(it->second);
  if (!dc.hasFrame) return false;
  rgba = dc.frame;
  width = dc.frameWidth;
  height = dc.frameHeight;
  return true;
}

}  // namespace nimbrel::gl
