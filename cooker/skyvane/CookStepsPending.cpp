// The cook steps whose own work comes later: the driver calls them in their
// order already. The scan records nothing, the index levels report that no
// interior nodes are to be built.
#include "display/SimpleSkyvane.h"

HRESULT SimpleSkyvane::ScanFeatures(SimpleSkyvane*, IUnknown*) { return S_OK; }
void SimpleSkyvane::ClusterLeafNodes(SimpleSkyvane*) {}
int SimpleSkyvane::ClusterIndexLevels(SimpleSkyvane*) { return 1; }
int SimpleSkyvane::PopulateInteriorNodes(SimpleSkyvane*) { return 0; }
