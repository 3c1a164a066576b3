#pragma once
// WGL and the window device contexts of the host's viewer windows, over EGL.
//
// A window's device context is one record per window (as with CS_OWNDC):
// GetDC returns the same HDC each time, ReleaseDC keeps it, and it goes away
// with the window. Setting its pixel format gives it an offscreen surface (an
// EGL pbuffer) of the window's client size; SwapBuffers copies the surface into
// the window's last frame, which the host reads with nimbrel::gl::ReadWindowPixels.
// HDC and HGLRC values are small numbers from tables (they fit in 32 bits),
// never pointers.
#include <cstdint>
#include <vector>

#include "platform/windows/Handles.h"
#include "platform/windows/WinError.h"
#include "platform/windows/WinTypes.h"
#include "platform/windows/Window.h"

#ifndef ERROR_BUSY
#define ERROR_BUSY 170L
#endif
#ifndef ERROR_INVALID_PIXEL_FORMAT
#define ERROR_INVALID_PIXEL_FORMAT 2000L
#endif
#ifndef ERROR_DC_NOT_FOUND
#define ERROR_DC_NOT_FOUND 1425L
#endif
#ifndef ERROR_INVALID_OPERATION
#define ERROR_INVALID_OPERATION 4317L
#endif

// The pixel format descriptor, with Windows' layout (40 bytes).
struct PIXELFORMATDESCRIPTOR {
  WORD nSize;
  WORD nVersion;
  DWORD dwFlags;
  BYTE iPixelType;
  BYTE cColorBits;
  BYTE cRedBits;
  BYTE cRedShift;
  BYTE cGreenBits;
  BYTE cGreenShift;
  BYTE cBlueBits;
  BYTE cBlueShift;
  BYTE cAlphaBits;
  BYTE cAlphaShift;
  BYTE cAccumBits;
  BYTE cAccumRedBits;
  BYTE cAccumGreenBits;
  BYTE cAccumBlueBits;
  BYTE cAccumAlphaBits;
  BYTE cDepthBits;
  BYTE cStencilBits;
  BYTE cAuxBuffers;
  BYTE iLayerType;
  BYTE bReserved;
  DWORD dwLayerMask;
  DWORD dwVisibleMask;
  DWORD dwDamageMask;
};
using PPIXELFORMATDESCRIPTOR = PIXELFORMATDESCRIPTOR*;
using LPPIXELFORMATDESCRIPTOR = PIXELFORMATDESCRIPTOR*;
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40, "Windows layout");

#define PFD_TYPE_RGBA 0
#define PFD_TYPE_COLORINDEX 1
#define PFD_MAIN_PLANE 0
#define PFD_OVERLAY_PLANE 1
#define PFD_UNDERLAY_PLANE (-1)

#define PFD_DOUBLEBUFFER 0x00000001u
#define PFD_STEREO 0x00000002u
#define PFD_DRAW_TO_WINDOW 0x00000004u
#define PFD_DRAW_TO_BITMAP 0x00000008u
#define PFD_SUPPORT_GDI 0x00000010u
#define PFD_SUPPORT_OPENGL 0x00000020u
#define PFD_GENERIC_FORMAT 0x00000040u
#define PFD_NEED_PALETTE 0x00000080u
#define PFD_NEED_SYSTEM_PALETTE 0x00000100u
#define PFD_SWAP_EXCHANGE 0x00000200u
#define PFD_SWAP_COPY 0x00000400u
#define PFD_SWAP_LAYER_BUFFERS 0x00000800u
#define PFD_GENERIC_ACCELERATED 0x00001000u
#define PFD_SUPPORT_DIRECTDRAW 0x00002000u
#define PFD_DIRECT3D_ACCELERATED 0x00004000u
#define PFD_SUPPORT_COMPOSITION 0x00008000u
#define PFD_DEPTH_DONTCARE 0x20000000u
#define PFD_DOUBLEBUFFER_DONTCARE 0x40000000u
#define PFD_STEREO_DONTCARE 0x80000000u

// Pixel formats are numbered from 1. Every format has 8-bit red, green,
// blue and alpha, a 24-bit depth and an 8-bit stencil buffer; they differ in
// multisampling (format 1 has none). A window's format is set once.
int ChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR* descriptor);
BOOL SetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR* descriptor);
int GetPixelFormat(HDC dc);
// Returns the number of formats; fills *descriptor when it is given and bytes
// is at least its size.
int DescribePixelFormat(HDC dc, int format, UINT bytes, LPPIXELFORMATDESCRIPTOR descriptor);

// GetDC(NULL) gives a screen DC (no pixel format, no surface), freed by ReleaseDC.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
HWND WindowFromDC(HDC dc);
HDC BeginPaint(HWND window, LPPAINTSTRUCT paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
// Needs a context current on this DC on the calling thread: the frame is read
// back through it.
BOOL SwapBuffers(HDC dc);

// Windows declares PROC as returning INT_PTR; every caller casts it to the
// entry point's own type, and void() is the type GCC lets such casts go from
// without -Wcast-function-type warnings.
using PROC = void(WINAPI*)();

HGLRC wglCreateContext(HDC dc);
BOOL wglDeleteContext(HGLRC context);
BOOL wglMakeCurrent(HDC dc, HGLRC context);
HGLRC wglGetCurrentContext();
HDC wglGetCurrentDC();
PROC wglGetProcAddress(LPCSTR name);
BOOL wglShareLists(HGLRC first, HGLRC second);

namespace nimbrel::gl {

// The last frame swapped on the window's device context: RGBA8, top row
// first. False when the window has no device context or nothing was swapped.
bool ReadWindowPixels(HWND window, std::vector<uint8_t>& rgba, int& width, int& height);

}  // namespace nimbrel::gl
