/*
 * Helpers for rasterizing whole layers, in two groups. The first queries layers and selections
 * through optional interfaces and answers with null, zero or false when one is absent; owned
 * references travel in Ref objects. The second cuts an image into pages: MakePageGrid finds the
 * last page and its remainder, and AreaOfPage turns a page index into an extent using that grid.
 */
#include "datasources/rasterized/RasterizedLayerSupport.h"

#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/com/Bstr.h"
#include "datasources/CubeWkt.h"
#include "datasources/DataSourceHost.h"
#include "datasources/ZyrDataSource.h"
#include "platform/objectmodel/Globe.h"
#include "platform/orbicon/DataSource.h"
#include <cstring>
#include <string>
#include "platform/objectmodel/DrawingSwitches.h"
#include "platform/objectmodel/Geometry.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace velmar::rasterized {

// The pointer only proves that the interface exists, so its reference is given back at once.
bool Answers(IUnknown* object, REFIID iid) {
  if (object == nullptr) return false;
  IUnknown* p = nullptr;
  if (FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(&p))) || p == nullptr) return false;
  p->Release();
  return true;
}

// Saving leaves the stream positioned after the written data; CopyLayer needs this step before it
// can load from the beginning.
void Rewind(IStream* stream) {
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
}

Ref<IPersistenceService> PersistenceService() {
  Ref<IPersistenceService> p;
  PlinCreateInstance(CLSID_PersistenceService, nullptr, 0x17, IPersistenceService::kIID, p.put_void());
  return p;
}

// The selection set's count, 64-bit when the set gives one.
LONGLONG SelectionCount(ISelectionSet* set) {
  if (set == nullptr) return 0;
  LONGLONG count = 0;
  if (Ref<ISelectionSetCount64> wide = QueryAs<ISelectionSetCount64>(set)) {
    if (SUCCEEDED(wide->get_Count64(&count))) return count;
  }
  // Reached when the wide interface is missing or its call fails.
  LONG narrow = 0;
  set->get_Count(&narrow);
  return narrow;
}

Ref<ISelectionSet> SelectionOf(IUnknown* layer) {
  Ref<ISelectionSet> set;
  if (Ref<ILayerSelection> selection = QueryAs<ILayerSelection>(layer)) selection->get_SelectionSet(set.put());
  return set;
}

void SetEnvelope(IEnvelope* e, double xmin, double ymin, double xmax, double ymax, ISpatialReference* sr) {
  if (e == nullptr) return;
  e->PutCoords(xmin, ymin, xmax, ymax);
  if (sr != nullptr) e->putref_SpatialReference(sr);
}

// The drawing-option interface of a layer with its flag turned off.
Ref<IUnknown> DrawingOptionOf(ILayer* layer) {
  Ref<IDrawingOption> option = QueryAs<IDrawingOption>(layer);
  if (option) option->put_Flag(VARIANT_FALSE);
  return Ref<IUnknown>(option.get());
}

// Walks the selected features and unites their envelopes. The limit on count bounds the work, and
// count comes from the caller rather than from the set.
LayerRef<IEnvelope> SelectedShapesExtent(ILayer* layer, ISelectionSet* set, int count) {
  Ref<IFeatureLayer> feature = QueryAs<IFeatureLayer>(layer);
    bool united = false;
    Ref<IEnvelope> all;
    PlinCreateInstance(CLSID_Envelope, nullptr, 0x17, IEnvelope::kIID, all.put_void());
    if (feature && set && all && count >= 1 && count <= 99) {
      Ref<IQueryFilter> filter;
      Ref<IFeatureClass> fc;
      feature->get_FeatureClass(fc.put());
      if (SUCCEEDED(PlinCreateInstance(CLSID_QueryFilter, nullptr, 0x17, IQueryFilter::kIID, filter.put_void())) &&
          filter && fc) {
        BSTR shapeField = nullptr;
        fc->get_ShapeFieldName(&shapeField);
        // Restricts the search to the geometry, the one field the loop uses.
        filter->put_SubFields(shapeField);
        SysFreeString(shapeField);
      }
      Ref<IFeatureCursor> cursor;
      if (SUCCEEDED(set->Search(filter.get(), VARIANT_TRUE, cursor.put())) && cursor) {
        for (;;) {
          Ref<IFeature> f;
          if (cursor->NextFeature(f.put()) != S_OK || !f) break;
          Ref<IGeometry> shape;
          Ref<IEnvelope> e;
          VARIANT_BOOL empty = VARIANT_TRUE;
          // A feature without a usable shape is skipped and does not end the search.
          if (FAILED(f->get_Shape(shape.put())) || !shape || FAILED(shape->get_Envelope(e.put())) || !e ||
              FAILED(e->get_IsEmpty(&empty)) || empty)
            continue;
          // The result takes its spatial reference from the first usable envelope, before anything
          // is united into it.
          if (!united) {
            Ref<ISpatialReference> sr;
            e->get_SpatialReference(sr.put());
            if (sr) all->putref_SpatialReference(sr.get());
          }
          all->Union(e.get());
          united = true;
        }
      }
    }
    // Gives null instead of an envelope that was created but never filled.
    if (!united) all = Ref<IEnvelope>();
    return all;
}

// For a width of 1000 and pages of 256, the last column is 3 and 232 wide; for 1024 it is also 3
// but a full 256. A page size of 0 or less gives a grid of zeros.
PageGrid MakePageGrid(int width, int height, int pageSize) {
  PageGrid g;
  if (pageSize <= 0) return g;
  g.lastColumn = width / pageSize - 1 + (width % pageSize != 0 ? 1 : 0);
  g.lastColumnWidth = width % pageSize == 0 ? pageSize : width % pageSize;
  g.lastRow = height / pageSize - 1 + (height % pageSize != 0 ? 1 : 0);
  g.lastRowHeight = height % pageSize == 0 ? pageSize : height % pageSize;
  return g;
}

// Index 0 of origin and pixel size belongs to the row axis, index 1 to the column axis.
PageArea AreaOfPage(vozDataSource& source, const PageGrid& grid, int r, int c, int P) {
  PageArea a;
  a.rows = r == grid.lastRow ? grid.lastRowHeight : P;
  a.cols = c == grid.lastColumn ? grid.lastColumnWidth : P;
  double o0 = 0, o1 = 0, p0 = 0, p1 = 0;
  source.GetOrigin(&o0, &o1);
  source.GetPixelSize(&p0, &p1);
  // Edges are computed from whole pixel counts, so neighbouring pages share exactly the same edge.
  // With P = 256, page row 3 and 232 rows, y runs from 768 to 1000 pixels past the origin.
  // Converting r to double first keeps the product from overflowing an int.
  a.yMin = o0 + static_cast<double>(r) * P * p0;
  a.yMax = o0 + (static_cast<double>(r) * P + a.rows) * p0;
  a.xMin = o1 + static_cast<double>(c) * P * p1;
  a.xMax = o1 + (static_cast<double>(c) * P + a.cols) * p1;
  return a;
}

}  // namespace velmar::rasterized
