#pragma once
// What the sources that rasterize whole layers share: the private copy of a
// layer through a memory stream, the selection helpers, the drawing-option
// flag, the envelope of selected shapes and the projected bounding box of a
// geographic extent.
#include <cstdint>

#include "platform/com/Persist.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/PersistenceService.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/plinthos/ObjectStream.h"

class vozDataSource;

namespace velmar::rasterized {

template <class I>
using LayerRef = nimbrel::om::Ref<I>;

bool Answers(IUnknown* object, REFIID iid);
void Rewind(IStream* stream);
LayerRef<IPersistenceService> PersistenceService();
// The selection set's count, 64-bit when the set gives one.
LONGLONG SelectionCount(ISelectionSet* set);
LayerRef<ISelectionSet> SelectionOf(IUnknown* layer);
void SetEnvelope(IEnvelope* e, double xmin, double ymin, double xmax, double ymax, ISpatialReference* sr);
// The drawing-option interface of a layer with its flag turned off.
LayerRef<IUnknown> DrawingOptionOf(ILayer* layer);

// The layer saved and loaded through a memory stream, the persistence guard
// told when saving begins and ends; around the saving alone, beforeSave and
// afterSave run. Null when the layer cannot be saved or loaded.
template <class Before, class After>
LayerRef<ILayer> CopyLayer(ILayer* layer, IPersistenceService* persistence, Before beforeSave, After afterSave) {
  LayerRef<ILayer> copy;
  IStream* stream = nullptr;
  if (FAILED(CreateMemoryStream(&stream)) || stream == nullptr) return copy;
  LayerRef<IPersistGuard> guard;
  if (persistence != nullptr && SUCCEEDED(persistence->PrepareSave(layer, guard.put())) && guard) guard->Begin();
  beforeSave();
  HRESULT hr = SaveObject(stream, layer, FALSE);
  afterSave();
  if (guard) guard->End();
  if (SUCCEEDED(hr)) {
    Rewind(stream);
    if (FAILED(LoadObject(stream, ILayer::kIID, copy.put_void()))) copy = LayerRef<ILayer>();
  }
  stream->Release();
  return copy;
}

// The union of the envelopes of the selected features' shapes, searched
// with the shape field alone, for a feature layer with 1 to 99 selected;
// null when there is no such feature (or fewer than 1 or more than 99).
LayerRef<IEnvelope> SelectedShapesExtent(ILayer* layer, ISelectionSet* set, int count);

// The page grid of a source image: the last page column and row and their
// widths (a remainder of 0 makes the last page a whole one).
struct PageGrid {
  int lastColumn = 0, lastColumnWidth = 0, lastRow = 0, lastRowHeight = 0;
};
PageGrid MakePageGrid(int width, int height, int pageSize);
// The area of page (r, c) of size P from the source's origin and pixel size:
// rows and columns (the last row's and column's remainders), extent on the
// face's axes.
struct PageArea {
  int rows = 0, cols = 0;
  double yMin = 0, yMax = 0, xMin = 0, xMax = 0;
};
PageArea AreaOfPage(vozDataSource& source, const PageGrid& grid, int r, int c, int P);

}  // namespace velmar::rasterized
