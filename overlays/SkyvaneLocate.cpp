// The display's locate at a pixel: what the pick pass named there (data
// sets of the display and their elements, the display's own graphics and
// edit snapshots through their vector container records, other drawers'
// records as hit nodes), what every view's visible layers have at the
// surface point under the pixel, the bare globe, the multi-LOD trees' hits
// and, when all of those lie well behind the surface point, the surface
// point itself.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "display/HostSlots.h"
#include "display/SkyvaneGlobeView.h"
#include "layers/LayerInfo.h"
#include "overlays/SkyvaneLocatePass.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/CachePackage.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Identify.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/Vector3D.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/ScenePoint.h"
#include "render/VectorContainers.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

constexpr LONG kCreateContext = 0x17;
constexpr int kVectorContainerKind = 7;
constexpr int kPointsDataSetKind = 4;
// Multiplied by the distance from the observer to the surface point to give the identify search
// scale: a distance of 0.5 gives 30000000.
constexpr double kIdentifyScale = 60000000.0;
// Feature layers that drape by their own interface, and the other layer kinds a surface pass asks.
constexpr IID kDrapedFeatureLayerIid = MakeGuid("605BC37A-15E9-40A0-90FB-DE4CC376838C");
// A layer that answers one of these takes part in the surface pass without any further test of its
// kind; the others must qualify as a feature layer or through their drawing flags.
constexpr IID kSurfaceLayerIids[] = {MakeGuid("D02371C7-35F7-11D2-B1F2-00C04F8EDEFF"),
                                     MakeGuid("FE308F36-BDCA-11D1-A523-0000F8774F0F"),
                                     MakeGuid("5A0F220D-614F-4C72-AFF2-7EA0BE2C8513"),
                                     MakeGuid("AF9930F0-F61E-11D3-8D6C-00C04F5B87B2")};
constexpr IID kElementShapeIid = MakeGuid("9B001319-9ED7-11D0-859E-0800091A2A72");

// The creation result is dropped, so failure shows only as an empty Ref, which callers have to
// test before use.
template <class I>
Ref<I> Create(REFCLSID clsid) {
  Ref<I> made;
  PlinCreateInstance(clsid, nullptr, kCreateContext, I::kIID, made.put_void());
  return made;
}

// The reference gained by the query is released at once; afterwards the pointer is only compared
// with null, never followed.
bool Answers(IUnknown* object, REFIID iid) {
  IUnknown* found = QueryHostInterface(object, iid);
  if (found) found->Release();
  return found != nullptr;
}

// The shape of a located object: an element's shape, else a feature's.
Ref<IGeometry> ShapeOf(IUnknown* object) {
  Ref<IGeometry> shape;
  // An element that yields no usable geometry does not end the search: control falls through to
  // the feature query below. The raw geometry pointer is released here once QueryAs has produced
  // the Ref that is returned.
  if (IUnknown* element = QueryHostInterface(object, kElementShapeIid)) {
    IUnknown* geometry = nullptr;
    CallHostSlot(element, 3, &geometry);
    element->Release();
    shape = QueryAs<IGeometry>(geometry);
    if (geometry) geometry->Release();
    if (shape) return shape;
  }
  if (Ref<IFeature> feature = QueryAs<IFeature>(object)) feature->get_Shape(shape.put());
  return shape;
}

}  // namespace

namespace locate {

// Falls back to 6378137 metres while the display holds no positive radius, so conversions never
// run with a zero or negative one.
double GlobeRadiusMetres(const Skyvane* display) {
  return display->globeRadius > 0 ? display->globeRadius : 6378137.0;
}

// The height comes out as drawn, terrain scale included; RecordHitPoint and ViewSurfacePoint
// divide that scale out themselves.
void ToGeographic(const Skyvane* display, double x, double y, double z, double* longitude, double* latitude,
                  double* heightKm) {
  ScenePointToGeographic(GlobeRadiusMetres(display), 1.0, x, y, z, longitude, latitude, heightKm);
}

// Straight-line distance through space, not along the surface. Both points must be in the same
// scene coordinates as the observer.
double Distance(const double a[3], const double b[3]) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// COM guarantees one IUnknown pointer per object whichever interface is asked, so owners stored
// this way can be compared by pointer. A null object gives an empty Ref.
Ref<IUnknown> IdentityOf(IUnknown* object) {
  Ref<IUnknown> identity;
  if (object != nullptr) object->QueryInterface(IID_IUnknown, identity.put_void());
  return identity;
}

// Must run before anything that uses the camera, the observer or the depth conversions. Only a
// missing camera fails; without an observer point the pass keeps the position it was created with.
bool ReadView(LocatePass& pass) {
  pass.viewer->get_Camera(pass.camera.put());
  if (!pass.camera) return false;
  Ref<IPoint> observer;
  pass.camera->get_Observer(observer.put());
  if (observer) {
    observer->QueryCoords(&pass.observer[0], &pass.observer[1]);
    observer->get_Z(&pass.observer[2]);
  }
  const FrameState& f = pass.display->frame;
  pass.depths.nearDistance = f.full[4];
  pass.depths.farDistance = f.full[5];
  // A scale of zero or less is replaced by 1 so that the depth conversions have a usable factor.
  pass.depths.matrixScale = f.matrixScale > 0 ? f.matrixScale : 1.0;
  return true;
}

// Renders the pick pass and decodes its buffer into candidates and foreign nodes. The pick result
// and the multi-LOD count are reported separately, because multi-LOD hits collect in the display's
// own array and can exist even when the buffer gave no records.
LocateRecords PickAndDecode(LocatePass& pass, HRESULT* pick, LONG* multiLODCount) {
  LocateRecords records;
  Skyvane* d = pass.display;
  {
    // The selection buffer is shared, so the lock spans both the render and the decode; releasing
    // it in between would let another pick overwrite the records before they are read.
    std::lock_guard<std::mutex> buffer(SelectionBufferMutex());
    if (!Skyvane::BindSelectionBuffer()) {
      *pick = E_OUTOFMEMORY;
    } else {
      LONG count = 0;
      // Cleared before the pass so that it starts without a stale mark, and again after it so that
      // none is left for later code.
      d->multiLODHitInPick = 0;
      *pick = d->RenderPickPass(pass.viewer, double(pass.x), double(pass.y), d->PickSize(), d->PickSize(), &count);
      d->multiLODHitInPick = 0;
      // Any other result, S_FALSE included, leaves the records empty, as the buffer is then not
      // decoded.
      if (*pick == S_OK)
        records = DecodeLocateRecords(Skyvane::PickBuffer(), Skyvane::PickBufferSize(), count,
                                      [d](uint32_t low, uint32_t high) { return d->FindOwnDataSetRecord(low, high); });
    }
  }
  *multiLODCount = 0;
  if (Ref<IArray> lod = QueryAs<IArray>(d->multiLODHits)) lod->get_Count(multiLODCount);
  return records;
}

// The list is attached to the set here, so hits added to pass.list later are already part of what
// Locate returns. The spatial reference is optional: if the scene is no globe scene it stays empty
// and points are made without one.
HRESULT CreateHitSet(LocatePass& pass) {
  pass.set = Create<IHitSet>(CLSID_HitSet);
  pass.list = Create<IArray>(CLSID_Array);
  if (!pass.set || !pass.list) return E_OUTOFMEMORY;
  pass.set->putref_HitList(pass.list.get());
  IUnknown* scene = nullptr;
  pass.display->get_Scene(&scene);
  if (Ref<IGlobeScene> globeScene = QueryAs<IGlobeScene>(scene)) globeScene->get_SpatialReference(pass.reference.put());
  if (scene) scene->Release();
  return S_OK;
}

// Geographic points are made Z aware and get the scene's spatial reference; points in globe
// coordinates get their three numbers only. Returns an empty Ref if the point cannot be created.
Ref<IPoint> MakePoint(LocatePass& pass, double x, double y, double z, bool geographic) {
  Ref<IPoint> point = Create<IPoint>(CLSID_Point);
  if (!point) return point;
  point->PutCoords(x, y);
  point->put_Z(z);
  if (geographic) {
    if (Ref<IZAware> aware = QueryAs<IZAware>(point.get())) aware->put_ZAware(VARIANT_TRUE);
    if (pass.reference) point->putref_SpatialReference(pass.reference.get());
  }
  return point;
}

// Builds one hit and appends it to the pass's list. The point may be null, as it is for records
// when points are not computed, and a null owner marks a hit on the ground rather than on a layer.
// It does not update best or the resolved flags: each caller does that where it matters.
Ref<IHitRecord> AddHit(LocatePass& pass, IPoint* point, IUnknown* owner, IUnknown* object, double distance,
                       double second, bool resolved, double zmin, double zmax) {
  Ref<IHitRecord> hit = Create<IHitRecord>(CLSID_HitRecord);
  if (!hit) return hit;
  hit->putref_Point(point);
  Ref<IUnknown> ownerIdentity = IdentityOf(owner);
  hit->putref_Owner(ownerIdentity.get());
  hit->putref_Object(object);
  hit->put_Distance(distance);
  hit->put_SecondDistance(second);
  hit->put_Depths(zmin, zmax);
  hit->put_Resolved(resolved ? VARIANT_TRUE : VARIANT_FALSE);
  pass.list->Add(hit.get());
  return hit;
}

// Gives 0 when the list was never created.
LONG HitCount(LocatePass& pass) {
  LONG n = 0;
  if (pass.list) pass.list->get_Count(&n);
  return n;
}

// Called before the picked object is resolved, so a layer with this interface already knows which
// element is meant. Other layers are passed over silently.
void TellPickAware(IUnknown* layer, LONG element) {
  if (Ref<ICachePackageProvider> aware = QueryAs<ICachePackageProvider>(layer)) aware->put_LocatedElement(element);
}
// Completes TellPickAware once the hit point is known; the point is null when points are not
// computed.
void TellPickAwarePoint(IUnknown* layer, IPoint* point) {
  if (Ref<ICachePackageProvider> aware = QueryAs<ICachePackageProvider>(layer)) aware->putref_LocatedPoint(point);
}

// Turns a decoded candidate into layer, element and object. A container record is first redirected
// to the feature's own record, then both kinds go the same way. False means that the candidate is
// to be skipped, not that the locate failed.
bool ResolveRecord(LocatePass& pass, const LocateCandidate& candidate, bool selecting, ResolvedRecord* out) {
  Skyvane* d = pass.display;
  gmxiDataSet* record = candidate.dataSet;
  int32_t e = candidate.element;
  // The display's own graphics and snapshots: the vector container record
  // whose block holds the id names the feature's own record and id.
  bool containerRecord = record->GetKind() == kVectorContainerKind;
  // The kind alone does not settle it: a record that serves as some list's internal data set is
  // treated as a container record too.
  d->recordHash.ForEach([&](int64_t, VectorContainerList* list) {
    if (list != nullptr && list->internalDataSet == record) containerRecord = true;
  });
  if (containerRecord) {
    VectorContainerList* matched = nullptr;
    // ForEach runs over all entries, so the test of matched keeps the first fit. A list owns the
    // ids from idBase up to its snapshot count: with idBase 100 and 5 snapshots, id 103 gives
    // index 3, while 105 gives index 5 and is refused.
    d->recordHash.ForEach([&](int64_t key, VectorContainerList* list) {
      if (matched != nullptr || key == 0 || list == nullptr) return;
      const int64_t index = int64_t(e) - list->idBase;
      if (index >= 0 && index < int64_t(list->snapshots.size())) matched = list;
    });
    if (matched == nullptr) return false;
    const size_t index = size_t(int64_t(e) - matched->idBase);
    // Part 0 stands for the whole snapshot here: its owner and feature id are the ones followed,
    // and a snapshot without parts is skipped.
    GCVertices* snapshot = matched->snapshots[index];
    const GCPart* part = snapshot != nullptr && snapshot->PartCount() > 0 ? snapshot->Part(0) : nullptr;
    if (part == nullptr) return false;
    // The part's owner is an address the display wrote: only a live record of its own is followed.
    record = d->FindOwnDataSetRecord(uint32_t(part->pickOwner & 0xFFFFFFFFu), uint32_t(part->pickOwner >> 32));
    if (record == nullptr) return false;
    // From here on the id is the feature's in its own record; the container id survives only as
    // the snapshot index in the result.
    e = part->featureId;
    out->containerRecord = matched;
    out->snapshot = int64_t(index);
  }
  vozDataSet* engineSet = record->GetDataSet();
  const auto* info = engineSet != nullptr ? static_cast<const LayerInfo*>(engineSet->GetInternalGlobeLayer()) : nullptr;
  IUnknown* layer = info != nullptr ? info->layer : nullptr;
  if (layer == nullptr) return false;
  // While selecting, only feature layers that report themselves selectable may be hit; a failing
  // query counts as not selectable.
  if (selecting) {
    Ref<IFeatureLayer> featureLayer = QueryAs<IFeatureLayer>(layer);
    VARIANT_BOOL selectable = VARIANT_FALSE;
    if (!featureLayer || FAILED(featureLayer->get_Selectable(&selectable)) || selectable == VARIANT_FALSE) return false;
  }
  TellPickAware(layer, e);
  out->resolution = d->ResolvePickedObject(layer, e, out->object.put());
  // Only failure codes end it here. A success code other than S_OK passes, and Locate then records
  // the hit as unresolved.
  if (FAILED(out->resolution)) return false;
  out->layer = Ref<IUnknown>(layer);
  out->element = e;
  return true;
}

// Finds the point at distance t from the observer along the view ray. The ray need not have unit
// length, as t is divided by it: ray (0, 3, 4) has length 5, so t = 10 gives k = 2 and an offset
// of (0, 6, 8).
Ref<IPoint> RecordHitPoint(LocatePass& pass, IUnknown* layer, double t) {
  if (!pass.computePoints) return Ref<IPoint>();
  const double n = std::sqrt(pass.ray[0] * pass.ray[0] + pass.ray[1] * pass.ray[1] + pass.ray[2] * pass.ray[2]);
  // A ray of zero length would divide by zero; k = 0 places the point at the observer instead.
  const double k = n > 0 ? t / n : 0.0;
  const double P[3] = {pass.observer[0] + pass.ray[0] * k, pass.observer[1] + pass.ray[1] * k,
                       pass.observer[2] + pass.ray[2] * k};
  if (pass.globeCoordinates) return MakePoint(pass, P[0], P[1], P[2], false);
  // A layer without a record converts with the terrain scale of view 0.
  const LayerInfo* info = pass.display->FindLayerInfo(layer);
  int view = info != nullptr ? info->viewIndex : 0;
  auto& views = pass.display->viewRecords;
  // A view index that is out of range, or whose record is gone, also falls back to view 0.
  if (view < 0 || view >= views.GetCount() || views[view] == nullptr) view = 0;
  const double k2 = views.GetCount() > view && views[view] && views[view]->view
                        ? double(views[view]->view->GetTerrainScale())
                        : 1.0;
  double lon = 0, lat = 0, h = 0;
  ToGeographic(pass.display, P[0], P[1], P[2], &lon, &lat, &h);
  // Heights are drawn multiplied by the terrain scale, so a drawn 6 at scale 3 is a real 2. A
  // scale of 0 cannot be undone and leaves the height as it is.
  if (k2 != 0.0) h /= k2;
  return MakePoint(pass, lon, lat, h, true);
}

// Gives the surface point of one view in globe coordinates and in geographic ones. The caller must
// pass an index whose view record exists, since views[view] is followed without a test; Locate
// checks this first.
bool ViewSurfacePoint(LocatePass& pass, int view, double P[3], double geographic[3]) {
  LONG vx = 0, vy = 0, W = 0, H = 0;
  if (FAILED(pass.camera->get_Viewport(&vx, &vy, &W, &H)) || W <= 0 || H <= 0) return false;
  Ref<IPoint> point;
  // The pixel becomes fractions of the viewport with y turned over, as rows count from the top and
  // the fraction from the bottom: row 150 of 600 gives 0.75.
  if (pass.display->ScreenToGlobe(double(pass.x) / W, (double(H) - double(pass.y)) / H, view, point.put()) != S_OK || !point)
    return false;
  point->QueryCoords(&P[0], &P[1]);
  point->get_Z(&P[2]);
  const auto& views = pass.display->viewRecords;
  const double k = views[view]->view != nullptr ? double(views[view]->view->GetTerrainScale()) : 1.0;
  ToGeographic(pass.display, P[0], P[1], P[2], &geographic[0], &geographic[1], &geographic[2]);
  // Heights are drawn times the terrain scale: the located height is the real one.
  if (k != 0.0) geographic[2] /= k;
  return true;
}

// A layer can be hit only if its first data view is enabled. Data sets of type 1 count in view 0
// alone, so they are refused for higher views.
bool LayerRecordUsable(const LayerInfo* record, int view) {
  if (record == nullptr || record->dataSet == nullptr || record->layer == nullptr) return false;
  if (record->dataViews.GetCount() == 0 || record->dataViews[0] == nullptr || record->dataViews[0]->view == nullptr)
    return false;
  if (!record->dataViews[0]->view->GetEnable()) return false;
  return !(view > 0 && record->dataSet->GetDataType() == 1);
}

// Ownership of each node passes to the display's hitNodes through detach. Locate clears that list
// at its start, so the nodes last until the next locate.
void AddHitNodes(LocatePass& pass, const std::vector<PickClassRecord>& nodes) {
  for (const PickClassRecord& n : nodes) {
    Ref<IPickClassHitNode> node = Create<IPickClassHitNode>(CLSID_PickClassHitNode);
    if (!node) continue;
    node->put_MinDepth(n.zmin);
    node->put_MaxDepth(n.zmax);
    node->put_PickClass(n.pickClass);
    for (int32_t name : n.names) node->AddName(name);
    pass.display->hitNodes.Add(node.detach());
  }
}

void MoveMultiLODHits(LocatePass& pass) {
  Ref<IArray> lod = QueryAs<IArray>(pass.display->multiLODHits);
  if (!lod) return;
  LONG n = 0;
  lod->get_Count(&n);
  // Runs from the last entry to the first, so that removing one does not shift those still to be
  // visited. The hits therefore reach the list in reverse order, and the display's array ends up
  // empty for the next pick.
  for (LONG i = n - 1; i >= 0; --i) {
    Ref<IUnknown> hit;
    lod->get_Element(i, hit.put());
    if (hit) pass.list->Add(hit.get());
    lod->Remove(i);
    pass.resolvedSeen = true;
  }
}

// Unresolved hits are dropped only when there are resolved ones as well; if all are unresolved
// they are the best answer available and stay.
void PruneUnresolved(LocatePass& pass) {
  if (!(pass.resolvedSeen && pass.unresolvedSeen)) return;
  const LONG n = HitCount(pass);
  // Entries start out as resolved, so an element that is no hit record is never pruned.
  std::vector<bool> resolved(size_t(std::max<LONG>(n, 0)), true);
  for (LONG i = 0; i < n; ++i) {
    Ref<IUnknown> element;
    pass.list->get_Element(i, element.put());
    VARIANT_BOOL r = VARIANT_TRUE;
    if (Ref<IHitRecord> hit = QueryAs<IHitRecord>(element.get())) hit->get_Resolved(&r);
    resolved[size_t(i)] = r != VARIANT_FALSE;
  }
  // Every removal shifts the entries behind it, so this loop depends on the indices coming in an
  // order that allows for that, such as highest first.
  for (size_t i : UnresolvedToPrune(resolved)) pass.list->Remove(LONG(i));
}

// Rules out layers cheaply before the identify call. A layer whose extent cannot be learned counts
// as inside, leaving the decision to the later steps, and a point exactly on the border is inside
// too.
bool InsideLayerExtent(Skyvane* display, IUnknown* layer, double longitude, double latitude) {
  Ref<ILayer> asLayer = QueryAs<ILayer>(layer);
  Ref<ILayerGlobeProperties> extension;
  if (asLayer) display->GetLayerGlobeProperties(asLayer.get(), extension.put());
  if (!extension) return true;
  Ref<IEnvelope> extent;
  if (extension->get_LayerExtent(layer, extent.put()) != S_OK || !extent) return true;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  extent->QueryCoords(&x0, &y0, &x1, &y1);
  return !(longitude < x0 || longitude > x1 || latitude < y0 || latitude > y1);
}

// The search shape for identify: the surface point's envelope, widened by grow on both axes. Empty
// if the point or its envelope cannot be made.
Ref<IGeometry> ProbeEnvelope(LocatePass& pass, const double geographic[3], double grow) {
  Ref<IPoint> probe = MakePoint(pass, geographic[0], geographic[1], geographic[2], true);
  Ref<IEnvelope> envelope;
  if (probe) probe->get_Envelope(envelope.put());
  if (!envelope) return Ref<IGeometry>();
  // A negative or non-finite growth (a caller's tolerance) leaves the probe point alone.
  if (std::isfinite(grow) && grow > 0) envelope->Expand(grow, grow, VARIANT_FALSE);
  return QueryAs<IGeometry>(envelope.get());
}

}  // namespace locate

namespace {

using namespace locate;

// Whether a draped hit lies on its feature's outline: a point at the
// surface position under the pixel no farther from the outline (densified
// to pieces of about 3 units) than the surface point is from the observer.
bool DrapedHitOnOutline(LocatePass& pass, IUnknown* object, gmxiDataSet* record) {
  // Where the test cannot be applied, for want of a shape or of the camera's surface interface,
  // the hit is kept.
  Ref<IGeometry> shape = ShapeOf(object);
  if (!shape) return true;
  LONG type = 0;
  shape->get_GeometryType(&type);
  // These shapes and point data sets are not measured against an outline; their hits stand as
  // picked.
  if (type == 1 || type == 9 || record->GetKind() == kPointsDataSetKind) return true;
  Ref<ICameraPick> surface = QueryAs<ICameraPick>(pass.camera.get());
  if (!surface) return true;
  double S2[3] = {0, 0, 0}, L = 0, B = 0, h = 0;
  // Without a surface point under the pixel there is nothing for a draped feature to lie on, so
  // the hit is dropped.
  if (surface->GetSurfacePoint(static_cast<ISkyvane3*>(pass.display), pass.viewer, pass.x, pass.y, VARIANT_TRUE,
                               &S2[0], &S2[1], &S2[2]) != S_OK)
    return false;
  surface->GlobeToGeographic(S2[0], S2[1], S2[2], &L, &B, &h);
  const double d2 = Distance(S2, pass.observer);
  Ref<IGeometry> outline = shape;
  Ref<ISegmentCollection> segments = QueryAs<ISegmentCollection>(shape.get());
  LONG count = 0;
  if (segments) segments->get_SegmentCount(&count);
  // Only shapes of type 3 and 4 with segments are rebuilt with extra points; other shapes are
  // measured as they are. The rebuilt copy leaves the feature's own geometry untouched.
  if (segments && (type == 3 || type == 4) && count > 0) {
    Ref<IGeometry> copy = type == 3 ? QueryAs<IGeometry>(Create<IPolyline>(CLSID_Polyline).get())
                                    : QueryAs<IGeometry>(Create<IPolygon>(CLSID_Polygon).get());
    Ref<IPointCollection> points = QueryAs<IPointCollection>(copy.get());
    if (points) {
      Ref<ISpatialReference> sr;
      shape->get_SpatialReference(sr.put());
      copy->putref_SpatialReference(sr.get());
      for (LONG i = 0; i < count; ++i) {
        Ref<ISegment> segment;
        segments->get_Segment(i, segment.put());
        if (!segment) continue;
        WKSPoint from{0, 0}, to{0, 0};
        segment->QueryWKSFromPoint(&from);
        segment->QueryWKSToPoint(&to);
        // Only the first segment adds its start; every segment adds its end, so three segments
        // without inner points give four points.
        if (i == 0) points->AddWKSPoints(1, &from);
        const double dx = to.X - from.X, dy = to.Y - from.Y;
        // The squared length is handed over, not the length. An empty result means that the
        // segment is short enough to keep as it is.
        const std::vector<double> inner = DensifyFractions(dx * dx + dy * dy);
        if (!inner.empty()) {
          double a[3], b[3];
          surface->GeographicToGlobe(from.X, from.Y, 1.0, &a[0], &a[1], &a[2]);
          surface->GeographicToGlobe(to.X, to.Y, 1.0, &b[0], &b[1], &b[2]);
          // Inner points are interpolated between the ends in globe coordinates and converted
          // back, so a long segment bends with the globe instead of running straight in longitude
          // and latitude. At u = 0.25 the point is three quarters from and one quarter to.
          for (double u : inner) {
            WKSPoint p{0, 0};
            double hh = 0;
            surface->GlobeToGeographic(b[0] * u + a[0] * (1 - u), b[1] * u + a[1] * (1 - u), b[2] * u + a[2] * (1 - u),
                                       &p.X, &p.Y, &hh);
            points->AddWKSPoints(1, &p);
          }
        }
        points->AddWKSPoints(1, &to);
      }
      outline = copy;
    }
  }
  // Unlike the early exits above, a failure from here on, such as a shape that offers no proximity
  // operator, drops the hit.
  Ref<IProximityOperator> proximity = QueryAs<IProximityOperator>(outline.get());
  Ref<IPoint> at = MakePoint(pass, L, B, 0.0, false);
  double distance = 0;
  return proximity && at && proximity->ReturnDistance(at.get(), &distance) == S_OK && distance <= d2;
}

// The snapshot the record was redirected through shows selected.
void MarkSnapshotSelected(const ResolvedRecord& r) {
  // Records that were not redirected through a container carry no list, so nothing is marked for
  // them. Otherwise every part is marked, not just the one that named the feature.
  VectorContainerList* list = r.containerRecord;
  if (list == nullptr || r.snapshot < 0 || r.snapshot >= int64_t(list->snapshots.size())) return;
  GCVertices* snapshot = list->snapshots[size_t(r.snapshot)];
  if (snapshot == nullptr) return;
  for (int i = 0; i < snapshot->PartCount(); ++i)
    if (GCPart* part = snapshot->Part(i)) part->selected = VARIANT_TRUE;
}

}  // namespace

// Returns S_OK with a set only if at least one hit remains; S_FALSE means nothing was found, and
// the out pointer is null in every other case too. The numbered steps share one LocatePass and
// rely on their order: the view comes before any distance, the hit set before any hit, pruning
// last.
HRESULT Skyvane::Locate(ISceneViewer* viewer, LONG x, LONG y, VARIANT_BOOL computePoints,
                        VARIANT_BOOL globeCoordinates, VARIANT_BOOL addGlobeHit, VARIANT_BOOL recordsOnly,
                        IHitSet** hits) {
  if (hits == nullptr) return E_POINTER;
  *hits = nullptr;
  if (viewer == nullptr) return E_INVALIDARG;
  // The pick pass renders with OpenGL, which needs the viewer's context to be current.
  viewer->MakeContextCurrent();
  ClearHitNodes();
  const bool selecting = isSelecting != 0;
  // A selection has no use for the bare globe, so the request for a globe hit is ignored while
  // selecting.
  const bool globeHit = addGlobeHit != VARIANT_FALSE && !selecting;
  SuspendHeartbeat();
  HRESULT result = S_FALSE;
  LocatePass pass;
  pass.display = this;
  pass.viewer = viewer;
  pass.x = x;
  pass.y = y;
  pass.computePoints = computePoints != VARIANT_FALSE;
  pass.globeCoordinates = globeCoordinates != VARIANT_FALSE;
  // The steps run inside a lambda so that each early return still reaches ResumeHeartbeat below.
  [&] {
    if (!ReadView(pass)) {
      result = E_FAIL;
      return;
    }
    // 5. The surface point under the pixel.
    double S[3] = {0, 0, 0};
    // DBL_MAX stands for no surface point under the pixel; the later steps test for it.
    double D0 = DBL_MAX;
    Ref<ICameraPick> surface = QueryAs<ICameraPick>(pass.camera.get());
    if (surface && surface->GetSurfacePoint(static_cast<ISkyvane3*>(this), viewer, x, y, VARIANT_TRUE, &S[0], &S[1],
                                            &S[2]) == S_OK)
      D0 = Distance(S, pass.observer);
    // 6.-7. The pick pass.
    HRESULT pick = S_FALSE;
    LONG lodCount = 0;
    const LocateRecords records = PickAndDecode(pass, &pick, &lodCount);
    // When only records are wanted and the pick produced neither records nor multi-LOD hits, its
    // own result goes back to the caller. Without recordsOnly even a failed pick goes on, as the
    // surface pass can still find layers.
    if (recordsOnly != VARIANT_FALSE && pick != S_OK && lodCount == 0) {
      result = pick;
      return;
    }
    // 8. The view ray.
    Ref<IRay> ray;
    pass.camera->GetRay(x, y, ray.put());
    Ref<IVector3D> direction;
    if (ray) ray->get_Vector(direction.put());
    if (direction) {
      // Without a camera ray, the line from the observer to the surface point serves as the view
      // direction.
      direction->QueryComponents(&pass.ray[0], &pass.ray[1], &pass.ray[2]);
    } else if (D0 < DBL_MAX) {
      for (int i = 0; i < 3; ++i) pass.ray[i] = S[i] - pass.observer[i];
    }
    // 9.
    if (FAILED(CreateHitSet(pass))) {
      result = E_OUTOFMEMORY;
      return;
    }
    // 10. The records: other drawers' as hit nodes, the display's as hits.
    AddHitNodes(pass, records.nodes);
    for (const LocateCandidate& c : records.candidates) {
      ResolvedRecord r;
      if (!ResolveRecord(pass, c, selecting, &r)) continue;
      const double t = DepthToDistance(pass.depths, c.zmin);
      Ref<IPoint> point = RecordHitPoint(pass, r.layer.get(), t);
      TellPickAwarePoint(r.layer.get(), point.get());
      // A draped hit off its outline is dropped before it can count towards best or mark its
      // snapshot as selected.
      if (c.draped && !DrapedHitOnOutline(pass, r.object.get(), c.dataSet)) continue;
      if (selecting) MarkSnapshotSelected(r);
      const bool resolved = r.resolution == S_OK;
      Ref<IHitRecord> hit = AddHit(pass, point.get(), r.layer.get(), r.object.get(), t, 0.0, resolved, c.zmin, c.zmax);
      if (!hit) continue;
      // The nearest distance of all hits so far; step 14 weighs it against the surface point.
      pass.best = std::min(pass.best, t);
      (resolved ? pass.resolvedSeen : pass.unresolvedSeen) = true;
      if (Ref<ILayerDrawingKind> annotator = QueryAs<ILayerDrawingKind>(r.layer.get()))
        annotator->AnnotateHit(r.element, hit.get());
    }
    // 11. The surface pass.
    if (recordsOnly == VARIANT_FALSE) {
      VARIANT_BOOL visible = VARIANT_TRUE, paused = VARIANT_FALSE;
      get_Visible(&visible);
      // The display is hidden and fetching paused while layers are being asked. Both former states
      // are read first and put back after the loop, which therefore skips views with continue and
      // must not return.
      put_Visible(VARIANT_FALSE);
      get_FetchPauseState(&paused);
      put_FetchPauseState(VARIANT_TRUE);
      for (int i = 0; i < viewRecords.GetCount(); ++i) {
        ViewRecord* view = viewRecords[i];
        if (view == nullptr || view->view == nullptr) continue;
        double P[3], geographic[3];
        if (!ViewSurfacePoint(pass, i, P, geographic)) continue;
        const double toP[3] = {P[0] - pass.observer[0], P[1] - pass.observer[1], P[2] - pass.observer[2]};
        // A dot product of zero or less puts the point beside or behind the observer, where it
        // cannot be under the pixel. With a ray of zero length every view is skipped here.
        if (toP[0] * pass.ray[0] + toP[1] * pass.ray[1] + toP[2] * pass.ray[2] <= 0) continue;
        const double d = Distance(P, pass.observer);
        const double w = DistanceToDepth(pass.depths, d);
        // All hits of the view share one point.
        Ref<IPoint> shared = pass.globeCoordinates ? MakePoint(pass, P[0], P[1], P[2], false)
                                                   : MakePoint(pass, geographic[0], geographic[1], geographic[2], true);
        bool layerHit = false;
        const int layerCount = view->layers != nullptr ? view->layers->GetCount() : 0;
        for (int j = 0; j < layerCount; ++j) {
          LayerInfo* record = (*view->layers)[j];
          if (!LayerRecordUsable(record, i)) continue;
          IUnknown* layer = record->layer;
          Ref<ILayerDrawingKind> annotator = QueryAs<ILayerDrawingKind>(layer);
          // Layers without the drawing interface keep 4, the value that gives no claim to take
          // part below.
          LONG kind = 4;
          if (annotator) annotator->get_DrawingFlags(&kind);
          bool takesPart = false;
          for (const IID& iid : kSurfaceLayerIids) takesPart = takesPart || Answers(layer, iid);
          if (!takesPart && Answers(layer, IFeatureLayer::kIID))
            takesPart = Answers(layer, kDrapedFeatureLayerIid) || record->dataSet->GetDataType() == 0;
          if (!takesPart && annotator && kind != 4) takesPart = true;
          if (!takesPart) continue;
          if (!InsideLayerExtent(this, layer, geographic[0], geographic[1])) continue;
          // The search widens with distance, by a tenth of it: 0.05 at a distance of 0.5.
          Ref<IGeometry> envelope = ProbeEnvelope(pass, geographic, 0.1 * d);
          // Stays true for a layer with neither identify interface: lying inside its extent is
          // then enough for a hit.
          bool found = true;
          if (Ref<ILayerIdentify> identify = QueryAs<ILayerIdentify>(layer)) {
            identify->put_SearchScale(d * kIdentifyScale);
            Ref<IArray> result;
            found = identify->Identify(envelope.get(), nullptr, result.put()) == S_OK;
          } else if (Ref<ILayerIdentify2> second = QueryAs<ILayerIdentify2>(layer)) {
            Ref<IArray> result;
            found = second->Identify(envelope.get(), result.put()) == S_OK;
          }
          if (!found) continue;
          // These hits name a layer but no object, and -1 tells the annotator that no element is
          // known. Near and far depth are equal because the hit is a single point.
          Ref<IHitRecord> hit = AddHit(pass, shared.get(), layer, nullptr, d, 0.0, true, w, w);
          if (!hit) continue;
          layerHit = true;
          pass.best = std::min(pass.best, d);
          pass.resolvedSeen = true;
          if (annotator) annotator->AnnotateHit(-1, hit.get());
        }
        // The bare globe is reported only for view 0, and only when no layer of that view was hit
        // there. Its null owner sets it apart from layer hits.
        if (!layerHit && globeHit && i == 0) {
          if (AddHit(pass, shared.get(), nullptr, nullptr, d, 0.0, true, w, w)) {
            pass.best = std::min(pass.best, d);
            pass.resolvedSeen = true;
          }
        }
      }
      put_FetchPauseState(paused);
      put_Visible(visible);
    }
    // 12.
    MoveMultiLODHits(pass);
    // 13.
    if (HitCount(pass) == 0 && D0 == DBL_MAX) {
      result = S_FALSE;
      return;
    }
    // 14. The surface point when every hit lies well behind it. A point
    // that cannot be converted drops only this hit, not those found.
    if (NeedsFallbackHit(pass.best, D0)) {
      Ref<IPoint> point;
      if (pass.globeCoordinates) {
        point = MakePoint(pass, S[0], S[1], S[2], false);
        // MakePoint sets Z awareness for geographic points only, so it is added here for the globe
        // coordinates.
        if (Ref<IZAware> aware = QueryAs<IZAware>(point.get())) aware->put_ZAware(VARIANT_TRUE);
      } else {
        double lon = 0, lat = 0, h = 0;
        if (surface && surface->GlobeToGeographic(S[0], S[1], S[2], &lon, &lat, &h) == S_OK)
          point = MakePoint(pass, lon, lat, h, true);
      }
      const double w = DistanceToDepth(pass.depths, D0);
      if (point) AddHit(pass, point.get(), nullptr, nullptr, D0, 0.0, true, w, w);
    }
    // 15.
    PruneUnresolved(pass);
    // Still possible when the surface point could not be converted and nothing else had been hit.
    if (HitCount(pass) == 0) {
      result = S_FALSE;
      return;
    }
    // 16.
    *hits = pass.set.detach();
    result = S_OK;
  }();
  ResumeHeartbeat();
  return result;
}
