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

bool Answers(IUnknown* object, REFIID iid) {
  if (object == nullptr) return false;
  IUnknown* p = nullptr;
  if (FAILED(object->QueryInterface(iid, reinterpret_cast<void**>(&p))) || p == nullptr) return false;
  p->Release();
  return true;
}

void Rewind(IStream* stream) {
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
}

Ref<IPersistenceService> PersistenceService() {
  Ref<IPersistenceService> p;
  PlinCreateInstance(CLSID_PersistenceService, nullptr, 0x17, IPersistenceService::kIID, p.put_void());
  return p;
}

bool SwitchOn(IUnknown* s) {
  Ref<IProcessSwitch> sw = QueryAs<IProcessSwitch>(s);
  VARIANT_BOOL on = VARIANT_FALSE;
  if (sw) sw->get_On(&on);
  return on != VARIANT_FALSE;
}

void PutSwitch(IUnknown* s, bool on) {
  if (Ref<IProcessSwitch> sw = QueryAs<IProcessSwitch>(s)) sw->put_On(on ? VARIANT_TRUE : VARIANT_FALSE);
}

// The selection set's count, 64-bit when the set gives one.
LONGLONG SelectionCount(ISelectionSet* set) {
  if (set == nullptr) return 0;
  LONGLONG count = 0;
  if (Ref<ISelectionSetCount64> wide = QueryAs<ISelectionSetCount64>(set)) {
    if (SUCCEEDED(wide->get_Count64(&count))) return count;
  }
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
          if (FAILED(f->get_Shape(shape.put())) || !shape || FAILED(shape->get_Envelope(e.put())) || !e ||
              FAILED(e->get_IsEmpty(&empty)) || empty)
            continue;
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
    if (!united) all = Ref<IEnvelope>();
    return all;
}

void ProjectGeographicBox(const double box[4], ISpatialReference* geographic, ISpatialReference* target,
                          double out[4]) {
  out[0] = out[2] = DBL_MAX;
  out[1] = out[3] = -DBL_MAX;
  if (target == nullptr) return;
  Ref<IPoint> point;
  if (FAILED(PlinCreateInstance(CLSID_Point, nullptr, 0x17, IPoint::kIID, point.put_void())) || !point) return;
  const double xmin = box[0], xmax = box[1], ymin = box[2], ymax = box[3];
  std::vector<std::pair<double, double>> samples = {{xmin, ymin}, {xmin, ymax}, {xmax, ymax}, {xmax, ymin}};
  for (double m : {-180.0, -90.0, 0.0, 90.0, 180.0})
    if (m > xmin && m < xmax) samples.push_back({m, ymin}), samples.push_back({m, ymax});
  for (double p : {-45.0, 0.0, 45.0})
    if (p > ymin && p < ymax) samples.push_back({xmin, p}), samples.push_back({xmax, p});
  for (const auto& [x, y] : samples)
    for (int i = -1; i <= 1; ++i)
      for (int j = -1; j <= 1; ++j) {
        point->PutCoords(x + i * 0.00001, y + j * 0.00001);
        point->putref_SpatialReference(geographic);
        point->Project(target);
        double px = 0, py = 0;
        point->QueryCoords(&px, &py);
        if (std::isnan(px) || std::isnan(py)) continue;
        if (px < out[0]) out[0] = px;
        if (px > out[1]) out[1] = px;
        if (py < out[2]) out[2] = py;
        if (py > out[3]) out[3] = py;
      }
}


ISpatialReference* MakeReferenceFromText(IUnknown* factory, const char* wkt) {
  Ref<ISpatialReferenceFactory> f = QueryAs<ISpatialReferenceFactory>(factory);
  if (!f) return nullptr;
  const std::u16string text(wkt, wkt + std::strlen(wkt));
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  ISpatialReference* sr = nullptr;
  if (FAILED(f->CreateESRISpatialReference(b, &sr, nullptr))) sr = nullptr;
  SysFreeString(b);
  if (sr != nullptr) PrepareSpatialReference(sr);
  return sr;
}

LayerRef<ISpatialReference> MakeGeographicReference(IUnknown* factory, IUnknown* display) {
  Ref<ISpatialReference> gcs(MakeReferenceFromText(factory, kGcsWgs84Wkt), false);
  if (!gcs) {
    if (Ref<ISpatialReferenceFactory> f = QueryAs<ISpatialReferenceFactory>(factory)) {
      IGeographicCoordinateSystem* byCode = nullptr;
      if (SUCCEEDED(f->CreateGeographicCoordinateSystem(4326, &byCode)) && byCode != nullptr)
        gcs = Ref<ISpatialReference>(byCode, false);
    }
  }
  if (!gcs) {
    const DataSourceHostServices host = GetDataSourceHostServices();
    Ref<IUnknown> globe;
    if (host.getGlobe != nullptr && display != nullptr) host.getGlobe(display, globe.put());
    if (Ref<IGlobeScene> scene = QueryAs<IGlobeScene>(globe.get())) scene->get_SpatialReference(gcs.put());
  }
  if (gcs) PrepareSpatialReference(gcs.get());
  return gcs;
}

PageGrid MakePageGrid(int width, int height, int pageSize) {
  PageGrid g;
  if (pageSize <= 0) return g;
  g.lastColumn = width / pageSize - 1 + (width % pageSize != 0 ? 1 : 0);
  g.lastColumnWidth = width % pageSize == 0 ? pageSize : width % pageSize;
  g.lastRow = height / pageSize - 1 + (height % pageSize != 0 ? 1 : 0);
  g.lastRowHeight = height % pageSize == 0 ? pageSize : height % pageSize;
  return g;
}

PageArea AreaOfPage(vozDataSource& source, const PageGrid& grid, int r, int c, int P) {
  PageArea a;
  a.rows = r == grid.lastRow ? grid.lastRowHeight : P;
  a.cols = c == grid.lastColumn ? grid.lastColumnWidth : P;
  double o0 = 0, o1 = 0, p0 = 0, p1 = 0;
  source.GetOrigin(&o0, &o1);
  source.GetPixelSize(&p0, &p1);
  a.yMin = o0 + static_cast<double>(r) * P * p0;
  a.yMax = o0 + (static_cast<double>(r) * P + a.rows) * p0;
  a.xMin = o1 + static_cast<double>(c) * P * p1;
  a.xMax = o1 + (static_cast<double>(c) * P + a.cols) * p1;
  return a;
}

}  // namespace velmar::rasterized
