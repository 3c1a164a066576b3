#pragma once
// A feature class held in memory (ours): generated data sets (a city of
// textured buildings, extruded footprints with textures) reach a layer
// without a file. Features have object ids 1, 2, ... in the order added and
// one field besides the shape, "OBJECTID" (type 6). A search hands the
// features out in id order: a spatial filter keeps those whose shape's
// bounds meet the filter geometry's bounds; where clauses are not read. The
// class answers IFeatureClass, ILayerExtentSource (its reference and the
// bounds of every shape) and IDataset (its name, no workspace); selection
// sets are not made (E_NOTIMPL). A feature's shape is a copy of the one
// added (a multipatch keeps its skin).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/SpatialReference.h"

namespace nimbrel::om {

// shapeType as IFeatureClass slot 19 gives it (9 for multipatches).
HRESULT CreateMemoryFeatureClass(LONG shapeType, ISpatialReference* sr, const char16_t* name, IFeatureClass** out);
// Adds a feature (the class keeps the shape itself; callers do not change
// it afterwards); its id when id is given. E_INVALIDARG for a class not made
// here or a null shape.
HRESULT AddMemoryFeature(IFeatureClass* featureClass, IGeometry* shape, LONGLONG* id);

}  // namespace nimbrel::om
