// The layer analysis before a layer's textures are cooked (the helper's
// mode 0) is not available in this build: its callers get E_NOTIMPL and cook
// without it.
#include "display/SimpleSkyvane.h"

HRESULT SimpleSkyvane::AnalyzeLayerFile(const String&) { return E_NOTIMPL; }
