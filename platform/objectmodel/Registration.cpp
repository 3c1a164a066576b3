#include "platform/objectmodel/Registration.h"

#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/FileSystemHelpers.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/objectmodel/SpatialReference.h"

namespace nimbrel::om {

void RegisterObjectModelClasses() {
  // Each family registers once per process on its own.
  RegisterFileSystemHelperClasses();
  RegisterMemoryBlobClasses();
  RegisterJsonClasses();
  RegisterGeometryClasses();
  RegisterSpatialReferenceClasses();
  RegisterFeatureClasses();
  RegisterLayerClasses();
}

}  // namespace nimbrel::om
