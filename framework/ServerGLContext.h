#pragma once
// An OpenGL context of its own for a worker thread, without a visible window:
// a hidden 10 x 10 window with an OpenGL pixel format and a context on it, or
// a context on a window the caller gives. Window, device context and context
// stay together until released. A ServerGLContext belongs to the thread that
// made it current.
#include "platform/opengl/Wgl.h"
#include "platform/windows/Window.h"

struct ServerGLContext {
  bool ownsWindow = false;  // the window is the hidden one made here
  HDC dc = nullptr;
  HGLRC rc = nullptr;
  HWND window = nullptr;

  // Makes the kept context current again; without one, creates it on window,
  // or with a null window on a new hidden window. Null on failure, with
  // everything made in the attempt released.
  HGLRC MakeCurrent(HWND window);
  // True at once when any context is current on the calling thread; else
  // MakeCurrent with the kept window (a new hidden one when there is none).
  bool EnsureCurrent();
  void Release();
};

// With both a device context and a context: makes no context current,
// releases the device context and deletes the context (both cleared); then,
// with a window and destroyWindow, destroys the window (cleared).
void ReleaseGLContext(HWND* window, HDC* dc, HGLRC* rc, bool destroyWindow);

// The hidden windows' procedure.
LRESULT CALLBACK ServerGLWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
