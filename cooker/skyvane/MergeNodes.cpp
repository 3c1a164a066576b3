// The display's node merge: the merge itself works on the handler's data;
// the display gives it its cooker lock, globe, spatial reference and its own
// node setters.
#include "cooker/NodeMerge.h"
#include "display/SimpleSkyvane.h"
#include "platform/arborell/MLTHandler.h"

namespace {

// Adapts a display to NodeMerge, so that the merge can run without knowing the display class.
// Three entry points reject a null display, build a fresh MergeEnvironment from its current fields
// and pass it on with their own arguments; GeoToXYZ needs just the radius. Meshes, regions and
// region ids made by the merge come back through callbacks into the display's setters, which
// forward them to its multi-LOD handler.
bool IsGeographicWkid(LONG wkid) { return wkid == 4326 || wkid == 4490 || wkid == 42047; }

// The result borrows from display: lock points at its cookerLock and the callbacks capture the raw
// pointer, so the environment must not outlive it.
MergeEnvironment EnvironmentOf(SimpleSkyvane* display, MLT::MLT_Handler* handler) {
  MergeEnvironment env;
  env.lock = &display->cookerLock;
  // A radius of zero or less is replaced by 6378137.0; 6371000 would pass unchanged.
  env.globeRadius = display->globeRadius > 0 ? display->globeRadius : 6378137.0;
  env.geographic = IsGeographicWkid(display->wkid);
  env.unitSphere = handler != nullptr && handler->unitSphere;
  env.setMesh = [display](int64_t id, LONG size, const uint8_t* data) {
    return display->SetLODNodeMeshData(id, size, data);
  };
  env.setRegions = [display](int64_t id, LONG size, const uint8_t* data) {
    return display->SetLODNodeRegionsData(id, size, data);
  };
  env.setRegionIDs = [display](int64_t id, LONG size, const uint8_t* data) {
    return display->SetLODNodeRegionIDsData(id, size, data);
  };
  return env;
}

}  // namespace

bool SimpleSkyvane::MergeNodes(SimpleSkyvane* display, NodeBuildContext* context, MLT::MLT_Handler* handler,
                               MLT::SphereNode* node, MeshBuffers* buffers, bool interiorLOD) {
  if (display == nullptr) return false;
  return NodeMerge::MergeNodes(EnvironmentOf(display, handler), context, handler, node, buffers, interiorLOD);
}

bool SimpleSkyvane::PopulateInteriorNode(SimpleSkyvane* display, NodeBuildContext* context,
                                         MLT::MLT_Handler* handler, MLT::SphereNode* node, MeshBuffers* buffers,
                                         bool interiorLOD) {
  if (display == nullptr) return false;
  return NodeMerge::PopulateInteriorNode(EnvironmentOf(display, handler), context, handler, node, buffers,
                                         interiorLOD);
}

int SimpleSkyvane::BakeNodeTexture(SimpleSkyvane* display, NodeBuildContext* context, int channel) {
  // context is tested too because its handler is read in this call; 1 is the answer for either
  // null.
  if (display == nullptr || context == nullptr) return 1;
  return NodeMerge::BakeNodeTexture(EnvironmentOf(display, context->handler), context, channel);
}

void SimpleSkyvane::GeoToXYZ(SimpleSkyvane* display, double longitude, double latitude, double height, double* x,
                             double* y, double* z) {
  NodeMerge::GeoToXYZ(display->globeRadius, longitude, latitude, height, x, y, z);
}
