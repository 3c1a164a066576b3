#pragma once
// The host's viewer windows as the display sees them, over the offscreen
// windows of platform/opengl: a window of a given size with a pixel format
// set on its device context, a camera, a caption, the OpenGL context the
// display gives it, and a frozen and a visible flag. Redraw counts the
// requests and calls a handler the host may set (the frame itself is the
// display's to draw).
//
// The GL context helper makes the viewers' contexts: each context is made
// on the viewer's device context and never made current by the helper, so
// that wglShareLists can still put it into the first viewer's share group.
#include <functional>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/opengl/Wgl.h"

// Ours: the offscreen viewer class (made through CreateOffscreenViewer).
inline constexpr CLSID CLSID_OffscreenViewer = MakeGuid("0F3E8C1B-5D2A-4B67-A1C4-7E9B2D6F3A85");
inline constexpr CLSID CLSID_GlContextHelper = MakeGuid("93316404-4D3C-4333-87B2-A82413338699");

#define NIMBREL_VIEWER_RESERVED(n) \
  virtual HRESULT ViewerReserved##n() { return E_NOTIMPL; }

// Documents reach a viewer as this id; it is the scene viewer itself.
inline constexpr IID IID_DocumentViewer = MakeGuid("03485A91-59D0-11D3-8172-0080C7597E71");

struct ISceneViewer : IUnknown {
  NIMBREL_IID("2BC3BF4E-6A8B-4C27-9E3E-5B0C7F1D2A61")
  virtual HRESULT get_Caption(BSTR* caption) = 0;  // 3
  virtual HRESULT put_Caption(BSTR caption) = 0;   // 4
  NIMBREL_VIEWER_RESERVED(5)
  NIMBREL_VIEWER_RESERVED(6)
  virtual HRESULT get_Camera(ICamera** camera) = 0;  // 7
  NIMBREL_VIEWER_RESERVED(8)
  virtual HRESULT MakeContextCurrent() = 0;              // 9: E_FAIL without a context
  virtual HRESULT Redraw(VARIANT_BOOL full) = 0;         // 10
  NIMBREL_VIEWER_RESERVED(11)
  NIMBREL_VIEWER_RESERVED(12)
  NIMBREL_VIEWER_RESERVED(13)
  // 14: the viewer's window (E_NOTIMPL for a viewer without one).
  virtual HRESULT get_hWnd(HWND* window) { return window == nullptr ? E_POINTER : E_NOTIMPL; }
  NIMBREL_VIEWER_RESERVED(15)
  virtual HRESULT get_hDC(HDC* dc) = 0;                  // 16
  virtual HRESULT put_hGLRC(HGLRC context) = 0;          // 17: not owned
  virtual HRESULT get_hGLRC(HGLRC* context) = 0;         // 18
  virtual HRESULT get_Frozen(VARIANT_BOOL* frozen) = 0;  // 19
  NIMBREL_VIEWER_RESERVED(20)
  virtual HRESULT put_Frozen(VARIANT_BOOL frozen) = 0;   // 21
};

// The globe view of a viewer.
struct IGlobeViewer : IUnknown {
  NIMBREL_IID("365A110B-B13F-4314-A3E8-1EDF9B7DDF31")
  NIMBREL_VIEWER_RESERVED(3)
  NIMBREL_VIEWER_RESERVED(4)
  NIMBREL_VIEWER_RESERVED(5)
  NIMBREL_VIEWER_RESERVED(6)
  NIMBREL_VIEWER_RESERVED(7)
  virtual HRESULT putref_Globe(IUnknown* globe) = 0;         // 8 (null detaches)
  NIMBREL_VIEWER_RESERVED(9)
  virtual HRESULT put_TargetDistance(double distance) = 0;   // 10
  NIMBREL_VIEWER_RESERVED(11)
  // 12 (ours), 13: the north rose of the head-up display; 14 (ours), 15: its
  // instrument panel (both off unless set).
  virtual HRESULT put_ShowRose(VARIANT_BOOL on) = 0;
  virtual HRESULT get_ShowRose(VARIANT_BOOL* on) = 0;
  virtual HRESULT put_ShowPanel(VARIANT_BOOL on) = 0;
  virtual HRESULT get_ShowPanel(VARIANT_BOOL* on) = 0;
  virtual HRESULT Invalidate() = 0;                          // 16
  virtual HRESULT OnAllTilesLoaded() = 0;                    // 17
};

// The viewer's marker point.
struct IViewerMarker : IUnknown {
  NIMBREL_IID("7D0C646E-4D4E-41D5-A425-4D68F989D990")
#define NIMBREL_MARKER_RESERVED(n) NIMBREL_VIEWER_RESERVED(n)
  NIMBREL_MARKER_RESERVED(3)
  NIMBREL_MARKER_RESERVED(4)
  NIMBREL_MARKER_RESERVED(5)
  NIMBREL_MARKER_RESERVED(6)
  NIMBREL_MARKER_RESERVED(7)
  NIMBREL_MARKER_RESERVED(8)
  NIMBREL_MARKER_RESERVED(9)
  NIMBREL_MARKER_RESERVED(10)
  NIMBREL_MARKER_RESERVED(11)
  NIMBREL_MARKER_RESERVED(12)
  NIMBREL_MARKER_RESERVED(13)
  NIMBREL_MARKER_RESERVED(14)
  NIMBREL_MARKER_RESERVED(15)
  NIMBREL_MARKER_RESERVED(16)
  NIMBREL_MARKER_RESERVED(17)
  NIMBREL_MARKER_RESERVED(18)
  NIMBREL_MARKER_RESERVED(19)
  NIMBREL_MARKER_RESERVED(20)
  NIMBREL_MARKER_RESERVED(21)
  NIMBREL_MARKER_RESERVED(22)
  NIMBREL_MARKER_RESERVED(23)
  NIMBREL_MARKER_RESERVED(24)
  NIMBREL_MARKER_RESERVED(25)
  NIMBREL_MARKER_RESERVED(26)
  NIMBREL_MARKER_RESERVED(27)
#undef NIMBREL_MARKER_RESERVED
  // 28 (ours): sets the marker point (globe radii) and its flag.
  virtual HRESULT SetMarker(double x, double y, double z, VARIANT_BOOL shown) = 0;
  // 29: two values (0 here), the marker point xyz[3] and its flag.
  virtual HRESULT GetMarker(double* first, double* second, double* xyz, VARIANT_BOOL* shown) = 0;
};

struct IViewerVisibility : IUnknown {
  NIMBREL_IID("42C89D08-17F1-4C88-B129-5B58AA6B88BE")
  NIMBREL_VIEWER_RESERVED(3)
  NIMBREL_VIEWER_RESERVED(4)
  NIMBREL_VIEWER_RESERVED(5)
  NIMBREL_VIEWER_RESERVED(6)
  NIMBREL_VIEWER_RESERVED(7)
  NIMBREL_VIEWER_RESERVED(8)
  NIMBREL_VIEWER_RESERVED(9)
  NIMBREL_VIEWER_RESERVED(10)
  NIMBREL_VIEWER_RESERVED(11)
  NIMBREL_VIEWER_RESERVED(12)
  NIMBREL_VIEWER_RESERVED(13)
  NIMBREL_VIEWER_RESERVED(14)
  NIMBREL_VIEWER_RESERVED(15)
  NIMBREL_VIEWER_RESERVED(16)
  virtual HRESULT get_Visible(VARIANT_BOOL* visible) = 0;  // 17
  virtual HRESULT put_Visible(VARIANT_BOOL visible) = 0;   // 18
};

struct IGlContextHelper : IUnknown {
  NIMBREL_IID("E7A017C9-B7F1-4E25-9E89-3637F1CD6E83")
  // 3: a new context on dc. *pixelFormat 0 on entry: this is the first
  // context (the flag becomes VARIANT_TRUE and *pixelFormat the dc's
  // format); otherwise the dc's format must equal *pixelFormat
  // (E_INVALIDARG if not) and the flag is VARIANT_FALSE.
  virtual HRESULT CreateContext(HDC dc, HGLRC* context, LONG* pixelFormat, VARIANT_BOOL* first) = 0;
  virtual HRESULT DeleteContext(HGLRC context) = 0;  // 4
};

namespace nimbrel::om {

// What a test or the host reads of an offscreen viewer made here.
struct OffscreenViewerInfo {
  HWND window = nullptr;
  int redraws = 0;
  int invalidations = 0;
  int allTilesLoaded = 0;
  VARIANT_BOOL visible = 0;
  VARIANT_BOOL frozen = 0;
};

// A viewer over a new offscreen window of width x height pixels whose
// device context gets the pixel format (0: the one ChoosePixelFormat picks).
// Null with an error when the window or its format cannot be made.
HRESULT CreateOffscreenViewer(int width, int height, int pixelFormat, const char16_t* caption,
                              ISceneViewer** viewer);
// False for a viewer not made here.
bool GetOffscreenViewerInfo(ISceneViewer* viewer, OffscreenViewerInfo* info);
// Called by every Redraw of the viewer (after counting it).
bool SetOffscreenViewerRedrawHandler(ISceneViewer* viewer, std::function<HRESULT(ISceneViewer*)> handler);

void RegisterViewerClasses();

}  // namespace nimbrel::om
