#pragma once
// The display's overlay drawing display: the object-model display on which
// the screen overlays' text elements are laid out and drawn. It draws over
// the current OpenGL frame, in the device frame of the display
// transformation it is given; an element is drawn while it is active, at the
// envelope its geometry holds, its text passed through the text formatter
// attached for the draw.
#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/OverlayElements.h"

// Ours.
struct IOverlayDrawingDisplay : IUnknown {
  NIMBREL_IID("7A1D4C90-3E52-4B8F-9C06-1F84D2B6E311")
  virtual HRESULT ActivateElement(IUnknown* element) = 0;        // 3
  virtual HRESULT DeactivateElement() = 0;                       // 4
  // 5: the formatter (IDynamicTextFormatter) the texts drawn from now on
  // go through; null detaches it (the texts are drawn as they are).
  virtual HRESULT putref_TextFormatter(IUnknown* formatter) = 0;
  // 6: draws the active text element into the device rectangle its envelope
  // geometry covers: S_OK drawn, S_FALSE nothing to draw (an empty text or
  // rectangle), E_UNEXPECTED for an element that is not the active one,
  // E_INVALIDARG for one that is not a text element or has no envelope.
  virtual HRESULT DrawElement(IUnknown* element) = 0;
};

namespace nimbrel::overlays {

// A new overlay drawing display (reference count 1), as IUnknown.
HRESULT CreateOverlayDrawingDisplay(IUnknown** display);

// A device rectangle (pixels, y down) as a map envelope through a display
// transformation (IScreenTransformation: its visible bounds, or its bounds
// without them, fill its device frame), and back (edges to the nearest
// pixel). E_FAIL for a transformation without bounds or frame.
HRESULT DeviceRectToEnvelope(IUnknown* transform, const RECT& rect, IEnvelope** envelope);
HRESULT EnvelopeToDeviceRect(IUnknown* transform, IEnvelope* envelope, RECT* rect);

}  // namespace nimbrel::overlays
