// The cook steps whose own work comes later: the driver calls them in their
// order already. The scan records nothing.
#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"

HRESULT SimpleSkyvane::ScanFeatures(SimpleSkyvane*, IUnknown*) { return S_OK; }
