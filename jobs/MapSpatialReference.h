#pragma once
// The target spatial reference of a scene layer job, read from the map the
// layer comes from: a map document (".mapx", JSON whose "mapDefinition"
// holds "spatialReference" and the datum transformations
// "hVDatumTransforms" or "datumTransforms") or a map service definition
// package (".msd") with a fallback JSON object. The transformations read
// become the spatial reference environment's defaults and stay there for
// the rest of the process, so that every later projection uses them.
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/MapDefinitions.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/plinthos/BString.h"

namespace nimbrel::jobs {

struct MapSpatialReference {
  nimbrel::om::Ref<ISpatialReference> spatialReference;
  nimbrel::om::Ref<IVerticalCoordinateSystem> verticalCoordinateSystem;
  nimbrel::om::Ref<ITransformationSet> transformationSet;
  std::vector<nimbrel::om::Ref<IDatumTransformation>> transformations;

  MapSpatialReference() = default;
  MapSpatialReference(const MapSpatialReference&) = delete;
  MapSpatialReference& operator=(const MapSpatialReference&) = delete;
  // The list first, then the set, the vertical system and the reference.
  ~MapSpatialReference() {
    transformations.clear();
    transformationSet = nimbrel::om::Ref<ITransformationSet>();
    verticalCoordinateSystem = nimbrel::om::Ref<IVerticalCoordinateSystem>();
    spatialReference = nimbrel::om::Ref<ISpatialReference>();
  }
};

// The whole file as UTF-8 text in a new BSTR (a byte-order mark stays as
// U+FEFF). E_INVALIDARG when it cannot be opened, E_FAIL when it cannot be
// read whole, is empty or converts to nothing.
HRESULT ReadTextFileAsBstr(const OLECHAR* path, BSTR* text);

// Reads a map document into the record: spatial reference, vertical system
// and, when it lists transformations, those and the default set they were
// added to. An element of the transformation array that is not an object
// abandons the document (E_FAIL, nothing set, nothing added).
HRESULT ReadMapDefinitionSpatialReference(BString path, MapSpatialReference* record);

// Reads a package's layer definitions into the record, with the fallback
// object's "spatialReference" (codes 4326 and 3855 when it gives none)
// when the package gives no spatial reference.
void ReadPackageLayerSpatialReference(BString path, IJSONObject* fallback, MapSpatialReference* record);

}  // namespace nimbrel::jobs
