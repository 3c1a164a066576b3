// Bodies of the display's slots that answer without doing anything of
// their own: the shared not-implemented answer, the slots that succeed
// without effect, and the operations of the display's later work, which
// answer NotYetAvailable() until they are written.
#include "display/Skyvane.h"

HRESULT Skyvane::SkyvaneReserved37() { return NotImplemented(); }
HRESULT Skyvane::LayersNop12() { return S_OK; }
HRESULT Skyvane::ViewEventsNop7() { return S_OK; }
HRESULT Skyvane::ViewEventsReserved9() { return NotImplemented(); }
HRESULT Skyvane::ViewEventsNop10() { return S_OK; }
HRESULT Skyvane::ViewEventsReserved11() { return NotImplemented(); }
HRESULT Skyvane::SceneGraphReserved6() { return NotImplemented(); }
HRESULT Skyvane::SceneGraphReserved7() { return NotImplemented(); }
HRESULT Skyvane::SceneGraphReserved8() { return NotImplemented(); }
HRESULT Skyvane::SceneGraphReserved9() { return NotImplemented(); }
HRESULT Skyvane::Display3DReserved5() { return NotImplemented(); }
HRESULT Skyvane::Display3DReserved6() { return NotImplemented(); }
HRESULT Skyvane::Display3DReserved7() { return NotImplemented(); }
HRESULT Skyvane::Display3DReserved8() { return NotImplemented(); }
HRESULT Skyvane::Display3DNop10() { return S_OK; }
HRESULT Skyvane::PrivNop36() { return S_OK; }
HRESULT Skyvane::SelectionReserved5() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved3() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved8() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved9() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved10() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved11() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved13() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved14() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved15() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved16() { return NotImplemented(); }
HRESULT Skyvane::AdminReserved17() { return NotImplemented(); }
