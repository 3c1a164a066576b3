#pragma once
// GlobeViewerBase: the viewer framework's globe viewer. It is made without an
// outer object, attached to a window (which gives its size) and handed the
// display that draws into it. Its COM side is the object model's scene viewer
// (ISceneViewer, IGlobeViewer and the documents' viewer id), made when the
// viewer is attached, or at 1 x 1 when it is asked for before that.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/windows/WinTypes.h"

class GlobeViewerBase {
 public:
  explicit GlobeViewerBase(IUnknown* outer = nullptr);
  virtual ~GlobeViewerBase();
  GlobeViewerBase(const GlobeViewerBase&) = delete;
  GlobeViewerBase& operator=(const GlobeViewerBase&) = delete;

  static const WCHAR* GetClassNameW();

  // Makes the viewer over window's client size (at least 1 x 1). E_INVALIDARG
  // for a window that does not exist; E_UNEXPECTED when already attached.
  HRESULT AttachToWindow(HWND window);
  // Keeps display (counted; null lets it go) and draws for it: the viewer is
  // added to the display's viewers, as its main viewer when it has none, and
  // removed again when the display is let go (also on destruction). A display
  // that refuses the viewer gives its error (the display is still kept).
  HRESULT putref_Display(IUnknown* display);
  // The viewer's interfaces (the scene viewer's; E_FAIL when it cannot be made).
  HRESULT QueryInterface(REFIID iid, void** ppv);

  HWND Window() const { return m_window; }
  IUnknown* Display() const { return m_display; }

 private:
  HRESULT EnsureViewer(int width, int height);

  ISceneViewer* m_viewer = nullptr;
  IUnknown* m_display = nullptr;
  HWND m_window = nullptr;
  bool m_registered = false;  // m_viewer is among m_display's viewers
};
