#pragma once
// Whether the service layers of a layer tree can deliver data in a spatial
// reference, and the page size rule of the drawn sources.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ServiceDescription.h"
#include "platform/objectmodel/SpatialReference.h"

// True when the service lists "EPSG:NONE" (code 0), the reference's own
// code (code = that code), or a reference of the same name (without case).
bool ServiceSupportsSpatialReference(IServiceDescription* service, ISpatialReference* sr, int* code);
// A null layer, a hidden layer and a layer without a service are accepted;
// a group when every member is; a service layer as its service says.
bool LayerTreeSupportsSpatialReference(IUnknown* layer, ISpatialReference* sr, int* code);

// The page of a drawn source for an extent of w x h cube-frame units:
// page[3] = (width, height, 3) and the signed scale value. Reads and writes
// the layer's drawing settings through the display. An extent without
// width or height gives a page of 1 x 1 and leaves the resolution alone.
void ComputeRenderPageSize(IUnknown* layer, IUnknown* display, double w, double h, int page[3], double* scale);

// The two layer-tree tests whose results the map source keeps: a renderer
// with text, a legend symbol the globe cannot draw, a set drawing flag or
// the flagged drawing interface anywhere in the tree; and a picture or
// gradient symbol in a legend anywhere in the tree.
bool LayerTreeHasFlaggedRenderer(IUnknown* layer);
bool LayerTreeHasFlaggedSymbols(IUnknown* layer);
