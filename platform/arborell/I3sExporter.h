#pragma once
// The layer information of a written scene layer: what the layer is (its
// URI, type, name, feature and node counts) and how many bytes of each
// resource kind its writer stored, as one JSON object.
#include "platform/com/ComTypes.h"

struct IJSONObject;
struct IPropertySet;

namespace MLT {
struct MLT_DataReadWriterParams;
}

class i3sExporter {
 public:
  // properties: "URI" and "layerType" (either may be missing); counters:
  // the writer's 15 byte counters (or null). True with *out a new object
  // the caller releases; false (and *out null) when no object could be
  // made or out is null.
  static bool GenerateI3SLayerInfo(IPropertySet* properties, MLT::MLT_DataReadWriterParams* params,
                                   const double* counters, IJSONObject** out);
};
