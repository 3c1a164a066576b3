#include "platform/objectmodel/Registration.h"

#include "platform/objectmodel/ConnectionHelper.h"
#include "platform/objectmodel/DataStore.h"
#include "platform/objectmodel/DocumentParts.h"
#include "platform/objectmodel/EnvironmentObject.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/FileSystemHelpers.h"
#include "platform/objectmodel/FunctionRaster.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/OverlayObject.h"
#include "platform/objectmodel/PersistenceService.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/SourceTable.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/objectmodel/Viewer.h"

namespace nimbrel::om {

// The two progress stand-ins declare types of the same names; their
// registrations are all this file needs of them.
void RegisterProgressClasses();
void RegisterProgressObjectClasses();

void RegisterObjectModelClasses() {
  // Each family registers once per process on its own.
  RegisterFileSystemHelperClasses();
  RegisterMemoryBlobClasses();
  RegisterJsonClasses();
  RegisterGeometryClasses();
  RegisterSpatialReferenceClasses();
  RegisterFeatureClasses();
  RegisterLayerClasses();
  RegisterObjectStreamClasses();
  RegisterGlobePropertiesClasses();
  RegisterPropertySetClasses();
  RegisterSetClasses();
  RegisterSourceTableClasses();
  RegisterStringArrayClasses();
  RegisterViewerClasses();
  RegisterRasterClasses();
  RegisterFunctionRasterClasses();
  RegisterOverlayObjectClasses();
  RegisterPersistenceServiceClasses();
  RegisterProgressObjectClasses();
  RegisterEnvironmentObjectClasses();
  RegisterGlobeClasses();
  RegisterDataStoreClasses();
  RegisterConnectionHelperClasses();
  RegisterDocumentPartClasses();
  RegisterProgressClasses();
}

}  // namespace nimbrel::om
