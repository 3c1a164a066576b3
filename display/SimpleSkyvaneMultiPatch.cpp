// The display's multipatch drawing (IDisplay3DPriv3 slot 50), as far as the
// tree recording needs it: while a feature scan runs, every multipatch goes
// to the multi-LOD tree handler, which records it into the current leaf.
// Outside a scan the handler may take it; the drawer and the vector
// containers are the frame drawing's (S_FALSE: nothing drawn here).
#include "display/IMultiLODTree.h"
#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/objectmodel/Geometry.h"

HRESULT SimpleSkyvane::DrawMultiPatch(IGeometry* multipatch) {
  if (multipatch == nullptr) return E_INVALIDARG;
  MLT::MLT_Handler* h = Handler();
  if (h == nullptr) return S_FALSE;
  IMultiLODTree* tree = static_cast<IMultiLODTree*>(this);
  if (featureScanFlag != 0) {
    if (h->RecordingDepth() == 0) {
      h->DrawMultiPatch(multipatch, tree, true);
      return S_OK;
    }
    h->ClearRecordingDepth();
  }
  return h->DrawMultiPatch(multipatch, tree, false) ? S_OK : S_FALSE;
}
