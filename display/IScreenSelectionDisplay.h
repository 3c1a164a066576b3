#pragma once
#include "display/DisplayTypes.h"

struct IScreenSelectionDisplay : IUnknown {
  NIMBREL_IID("B658F84B-E665-4806-B98C-0BAB56AA23F7")
  // 3: the shape (window pixels) the head-up display outlines in colour
  // with a line width; a null shape clears it.
  virtual HRESULT SetSelectionShape(IUnknown* shape, IUnknown* colour, float width) = 0;
  // 4: what lies inside the rectangle of corners (x0, y0) and (x1, y1), in
  // any order (pixels of the viewer's window, y downwards): the features of
  // the globe's feature layers under it and the display's items drawn there,
  // in a hit set whose list holds one hit record per item (layer, 32-bit
  // id). S_FALSE and a null result when nothing lies there; reservedA and
  // reservedB are not used.
  virtual HRESULT SelectByScreenShape(ISceneViewer* viewer, LONG x0, LONG y0, LONG x1, LONG y1, LONG reservedA,
                                      LONG reservedB, IUnknown** result) = 0;
  virtual HRESULT SelectionReserved5() = 0;  // 5 (not implemented)
};
