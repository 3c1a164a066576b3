/*
 * Runs through the class families of the object model and has each one register its classes, after
 * which PlinCreateInstance can create them by class id. No object is created here and no result is
 * looked at, so a caller learns of a missing class only when creating it fails. The renderer and
 * screen shape families, for instance, hold their own std::once_flag, so going through the list
 * again adds nothing for them. A new family needs both its header and its call in the list.
 */
#include "platform/objectmodel/Labels.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/objectmodel/Registration.h"

#include "platform/objectmodel/CatalogSetting.h"
#include "platform/objectmodel/ConnectionHelper.h"
#include "platform/objectmodel/CoordinateFormatter.h"
#include "platform/objectmodel/DataStore.h"
#include "platform/objectmodel/DocumentParts.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/DrawingSwitches.h"
#include "platform/objectmodel/MapDrawing.h"
#include "platform/objectmodel/GraphicsLayer.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/FileSystemHelpers.h"
#include "platform/objectmodel/FunctionRaster.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/GraphicsSettings.h"
#include "platform/objectmodel/ByteCompressor.h"
#include "platform/objectmodel/IndexList.h"
#include "platform/objectmodel/ImageCodec.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/OverlayObject.h"
#include "platform/objectmodel/PersistenceService.h"
#include "platform/objectmodel/PickObjects.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/RasterCatalogLayer.h"
#include "platform/objectmodel/ScreenShape.h"
#include "platform/objectmodel/ProximityTriangulation.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/SourceTable.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/objectmodel/TextureCodec.h"
#include "platform/objectmodel/ImageService.h"
#include "platform/objectmodel/MapService.h"
#include "platform/objectmodel/Surface.h"
#include "platform/objectmodel/TiledServiceLayer.h"
#include "platform/objectmodel/OverlayElements.h"
#include "platform/objectmodel/Vector3D.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/objectmodel/ViewEventCompanion.h"
#include "platform/objectmodel/ZipArchive.h"

namespace nimbrel::om {

// Holds no lock or flag of its own, so two threads may walk the list together. In a family guarded
// by std::call_once, the later thread waits until the first has finished registering, and so finds
// the classes ready when the call returns.
void RegisterObjectModelClasses() {
  // Each family registers once per process on its own.
  RegisterFileSystemHelperClasses();
  RegisterOverlayElementClasses();
  RegisterMemoryBlobClasses();
  RegisterJsonClasses();
  RegisterGeometryClasses();
  RegisterSpatialReferenceClasses();
  RegisterFeatureClasses();
  RegisterLayerClasses();
  // CreateDefaultFeatureRenderer creates a marker, line or fill symbol by class id, so it fails
  // until those symbol classes are registered.
  RegisterSymbolClasses();
  // Covers the simple, unique value and wrapper renderers. Their legend groups and classes have no
  // class id and are made with new.
  RegisterRendererClasses();
  RegisterLabelClasses();
  RegisterObjectStreamClasses();
  RegisterGlobePropertiesClasses();
  RegisterPropertySetClasses();
  RegisterSetClasses();
  RegisterSourceTableClasses();
  RegisterStringArrayClasses();
  RegisterViewerClasses();
  RegisterRasterClasses();
  // A saved catalog layer is loaded through its class id, so this must run before such a layer is
  // read back.
  RegisterRasterCatalogLayerClasses();
  RegisterFunctionRasterClasses();
  RegisterOverlayObjectClasses();
  RegisterPersistenceServiceClasses();
  RegisterProgressObjectClasses();
  RegisterVector3DClasses();
  RegisterGlobeClasses();
  RegisterDataStoreClasses();
  RegisterConnectionHelperClasses();
  RegisterDocumentPartClasses();
  RegisterGraphicsSettingsClass();
  RegisterByteCompressorClass();
  RegisterIndexListClass();
  RegisterZipArchiveClass();
  RegisterImageCodecClass();
  RegisterTextureCodecClass();
  RegisterProximityTriangulationClasses();
  RegisterTiledServiceClasses();
  RegisterMapServiceClasses();
  RegisterImageServiceClasses();
  RegisterDrawingDisplayClasses();
  RegisterDrawingSwitchClasses();
  RegisterMapDrawingClasses();
  RegisterGraphicsLayerClasses();
  RegisterPickObjectClasses();
  RegisterViewEventCompanionClass();
  RegisterCoordinateFormatterClasses();
  // The screen shape header offers no function that makes a shape, so callers create one by class
  // id and then fill it with SetPoints.
  RegisterScreenShapeClasses();
  RegisterCatalogSettingClass();
  RegisterSurfaceClasses();
}

}  // namespace nimbrel::om
