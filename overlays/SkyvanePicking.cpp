// The display's picking: the pick render pass, the resolution of a picked
// (layer, id), group containment, the scene-point conversion, the two element
// queries and the list of pick-class hit nodes that hosts walk after a pick.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "display/HostSlots.h"
#include "display/Skyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "layers/LayerInfo.h"
#include "layers/members/LayerQuery.h"
#include "overlays/SelectionRecords.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/DefaultSymbols.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GraphicsLayer.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/PickObjects.h"
#include "platform/objectmodel/PickResolution.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Set.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/ScenePoint.h"

namespace {

using layer_query::Answers;
using layer_query::Held;

constexpr HRESULT kSelectionOverflow = static_cast<HRESULT>(0x80260503);
constexpr LONG kCreateContext = 0x17;

// COM gives one fixed IUnknown pointer per object, which makes the result usable as the object's
// identity. It carries a reference the caller must release; a null object gives null.
IUnknown* Identity(IUnknown* object) {
  IUnknown* identity = nullptr;
  if (object != nullptr) object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  return identity;
}

// Two interface pointers to one object can differ in address, so unequal pointers are compared
// again by identity. Both identities are held until after the comparison, and a null matches
// nothing but another null.
bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  IUnknown* ia = Identity(a);
  IUnknown* ib = Identity(b);
  const bool same = ia != nullptr && ia == ib;
  if (ia) ia->Release();
  if (ib) ib->Release();
  return same;
}

// The layer a display record's data set shows (not counted), or null.
IUnknown* LayerOfRecord(gmxiDataSet* record) {
  // The null checks run along the chain from record to engine data set to layer info, and a gap at
  // any step gives null. The pointer is borrowed from the info, so callers must not release it.
  vozDataSet* engineSet = record != nullptr ? record->GetDataSet() : nullptr;
  const auto* info = engineSet != nullptr ? static_cast<const LayerInfo*>(engineSet->GetInternalGlobeLayer()) : nullptr;
  return info != nullptr ? info->layer : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- the pass

bool Skyvane::BindSelectionBuffer() {
  // A missing buffer is never selected into: the query fails instead.
  if (PickBuffer() == nullptr || PickBufferSize() == 0) return false;
  // OpenGL needs the buffer before selection mode is entered, and refuses a change while in it.
  // This call must therefore come before RenderPickPass.
  glSelectBuffer(static_cast<GLsizei>(PickBufferSize()), PickBuffer());
  return true;
}

// The walk over the selection buffer uses this to turn two 32-bit words back into a record. The
// cast hands over the address of the SimpleSkyvane base, which need not equal this.
gmxiDataSet* Skyvane::FindOwnDataSetRecord(uint32_t low, uint32_t high) const {
  return gmxiDataSet::FindLive(static_cast<const SimpleSkyvane*>(this), low, high);
}

// The caller binds the selection buffer and holds its mutex beforehand, as PickElements does. S_OK
// means at least one hit record, S_FALSE none, and an overflow fails. The count is zeroed first,
// so an early return does not leave an old one behind.
HRESULT Skyvane::RenderPickPass(ISceneViewer* viewer, double x, double y, double w, double h, LONG* hits) {
  if (hits != nullptr) *hits = 0;
  if (viewer == nullptr) return E_POINTER;
  // std::max further down would let a NaN width through, and NaN or infinity would spoil the
  // camera window and the integer conversions.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return E_INVALIDARG;
  Held<ICamera> camera;
  viewer->get_Camera(camera.put());
  if (!camera) return E_FAIL;

  // 1. The viewport (the GL viewport when the camera has none yet).
  LONG vp[4] = {0, 0, 0, 0};
  if (FAILED(camera->get_Viewport(&vp[0], &vp[1], &vp[2], &vp[3]))) {
    GLint gl[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, gl);
    for (int i = 0; i < 4; ++i) vp[i] = gl[i];
  }
  // A viewport side of zero becomes 1, because both sides are divisors for the window below.
  const double W = vp[2] > 0 ? vp[2] : 1, H = vp[3] > 0 ? vp[3] : 1;
  // A window without width or height gives a degenerate frustum, which
  // OpenGL refuses and the pass would then select the whole view.
  w = std::max(w, 1.0);
  h = std::max(h, 1.0);

  // 2.-3. The window narrowed to the rectangle, y counted from the top.
  glMatrixMode(GL_PROJECTION);
  // The pop in step 5 takes back what the selection draw does to the projection matrix.
  glPushMatrix();
  Held<IGlobeCamera> globeCamera(camera.p, IGlobeCamera::kIID);
  // These defaults are the full window. They stay in place when the camera has no IGlobeCamera
  // interface.
  double saved[4] = {0, 1, 0, 1};
  if (globeCamera) {
    globeCamera->GetCameraWindow(&saved[0], &saved[1], &saved[2], &saved[3]);
    // The window is in fractions of the viewport. With an 800 by 600 viewport, x 400, y 150 and a
    // 4 by 4 rectangle, it runs from 0.4975 to 0.5025 across and from 448/600 to 452/600 up, since
    // y 150 from the top is 450 from the bottom.
    globeCamera->SetCameraWindow((x - w / 2) / W, (x + w / 2) / W, ((H - y) - h / 2) / H, ((H - y) + h / 2) / H);
  }

  // 4. The selection draw.
  glRenderMode(GL_SELECT);
  pickPassRunning = 1;
  DrawScene(camera.p, true);
  pickPassRunning = 0;
  // Leaving selection mode returns the number of hit records, or a negative value when the buffer
  // was too small. The value is kept until the end so that the restoring steps run in either case.
  const GLint n = glRenderMode(GL_RENDER);
  // Drawing after the pass is not selecting, whoever draws next.
  frame.selecting = 0;
  if (engineManager != nullptr) engineManager->SetSelecting(false);

  // 5. Everything back as it was.
  if (globeCamera) globeCamera->SetCameraWindow(saved[0], saved[1], saved[2], saved[3]);
  // The frame's copy of the window gets the same values as the camera; without a globe camera that
  // is the full window.
  std::copy(saved, saved + 4, frame.cameraWindow);
  // The pop works on the current matrix stack, and the draw may have left another one selected.
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);

  // 6. The multi-LOD handler's own pick, while it drew in the selection draw.
  if (multiLODHitInPick != 0 && multiLODHandler != nullptr) {
    int viewport[4] = {static_cast<int>(vp[0]), static_cast<int>(vp[1]), static_cast<int>(vp[2]),
                       static_cast<int>(vp[3])};
    multiLODHandler->SetPickRenderMode(true, viewport);
    MLT::_PickDataQuery query;
    // NaN cannot be mistaken for a real coordinate while the query has no answer yet.
    query.point = WKSPointZ{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::quiet_NaN()};
    query.x = static_cast<int32_t>(std::trunc(x));
    // The row is counted from the bottom, after the fraction is dropped: with height 600, y 150.7
    // becomes 150 and then 450.
    query.y = static_cast<int32_t>(vp[3] - static_cast<LONG>(std::trunc(y)));
    multiLODHandler->RegisterPickQuery(&query, true);
    // This second draw runs in normal render mode and with the full camera window back in place,
    // because the query carries the pixel itself.
    DrawScene(camera.p, false);
    if (query.found) {
      IHitRecord* hit = nullptr;
      PlinCreateInstance(CLSID_HitRecord, nullptr, kCreateContext, IHitRecord::kIID, reinterpret_cast<void**>(&hit));
      if (hit != nullptr) {
        IUnknown* owner = Identity(query.layer);
        hit->putref_Owner(owner);
        IUnknown* object = nullptr;
        // The picked object stays null when the layer is no feature layer or the feature cannot be
        // fetched. The hit is still recorded, with its owner and point.
        if (Held<IFeatureLayer> featureLayer{query.layer, IFeatureLayer::kIID}) {
          IFeatureClass* fc = nullptr;
          featureLayer->get_FeatureClass(&fc);
          if (fc != nullptr) {
            IFeature* feature = nullptr;
            if (SUCCEEDED(fc->GetFeature(query.id, &feature)) && feature != nullptr) {
              object = Identity(feature);
              feature->Release();
            }
            fc->Release();
          }
        }
        hit->putref_Object(object);
        IPoint* point = nullptr;
        PlinCreateInstance(CLSID_Point, nullptr, kCreateContext, IPoint::kIID, reinterpret_cast<void**>(&point));
        if (point != nullptr) {
          if (Held<IZAware> aware{point, IZAware::kIID}) aware->put_ZAware(VARIANT_TRUE);
          point->PutCoords(query.point.X, query.point.Y);
          point->put_Z(query.point.Z);
          hit->putref_Point(point);
          point->Release();
        }
        hit->put_Distance(0.0);
        hit->put_SecondDistance(0.0);
        hit->put_Depths(0.0, 0.0);
        hit->put_Resolved(VARIANT_TRUE);
        // The list is made at the first hit and kept in the member, so later passes append to it.
        if (multiLODHits == nullptr)
          PlinCreateInstance(CLSID_Array, nullptr, kCreateContext, IID_IUnknown,
                             reinterpret_cast<void**>(&multiLODHits));
        if (Held<IArray> list{multiLODHits, IArray::kIID}) list->Add(hit);
        if (object) object->Release();
        if (owner) owner->Release();
        hit->Release();
      }
    }
    // The query lives on this function's stack, so the handler has to let go of it before the
    // function returns.
    multiLODHandler->RegisterPickQuery(nullptr, true);
    multiLODHandler->SetPickRenderMode(false, nullptr);
    // The layer in the query came with a reference. It is dropped here, after the owner and the
    // feature have been read from it.
    if (query.layer != nullptr) query.layer->Release();
  }

  // 7.
  if (n < 0) return kSelectionOverflow;
  if (n == 0) return S_FALSE;
  if (hits != nullptr) *hits = n;
  return S_OK;
}

// ---------------------------------------------------------------- resolving

HRESULT Skyvane::ResolvePickedObject(IUnknown* layer, LONG id, IUnknown** object) {
  // The first matching case decides, in the order opt-out, feature layer, indexed elements, point
  // ids. A returned object carries a reference for the caller. S_OK can come with a null object,
  // as for a feature search with id 0 or a point-id layer without a lookup, so callers must test
  // the pointer too.
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (layer == nullptr) return E_FAIL;
  // 1. A layer whose picks are not resolved.
  ILayerGlobeProperties* properties = LayerGlobeProperties(layer);
  // The holder has its own reference from the interface query, so the properties can be released
  // at once.
  Held<ILayerPickResolution> resolution(properties, ILayerPickResolution::kIID);
  if (properties) properties->Release();
  VARIANT_BOOL noResolution = VARIANT_FALSE, byObjectId = VARIANT_FALSE;
  if (resolution) {
    resolution->get_NoResolution(&noResolution);
    resolution->get_ResolveByObjectId(&byObjectId);
  }
  if (noResolution) return S_FALSE;
  // 2. A feature layer: the feature of that object id when the layer says
  // so, else the id-th feature of an unfiltered search (id 0 fetches nothing).
  if (Held<IFeatureLayer> featureLayer{layer, IFeatureLayer::kIID}) {
    Held<IFeatureClass> featureClass;
    if (byObjectId) featureLayer->get_FeatureClass(featureClass.put());
    // A layer that asks for object ids but yields no feature class falls through to the counted
    // search.
    if (featureClass) {
      IFeature* feature = nullptr;
      const HRESULT hr = featureClass->GetFeature(id, &feature);
      if (FAILED(hr)) return hr;
      *object = Identity(feature);
      if (feature) feature->Release();
      return S_OK;
    }
    if (id <= 0) return S_OK;
    IQueryFilter* filter = nullptr;
    PlinCreateInstance(CLSID_QueryFilter, nullptr, kCreateContext, IQueryFilter::kIID,
                       reinterpret_cast<void**>(&filter));
    Held<IFeatureCursor> cursor;
    HRESULT hr = featureLayer->Search(filter, VARIANT_TRUE, cursor.put());
    if (filter) filter->Release();
    if (FAILED(hr)) return hr;
    if (!cursor) return E_FAIL;
    IFeature* last = nullptr;
    // The id counts from 1 here: id 3 fetches three features and keeps the third.
    for (LONG i = 0; i < id; ++i) {
      IFeature* next = nullptr;
      hr = cursor->NextFeature(&next);
      // The previous feature is released before the result is checked. Since last then takes
      // whatever was fetched, the error exits have one reference to drop.
      if (last) last->Release();
      last = next;
      if (FAILED(hr)) {
        if (last) last->Release();
        return hr;
      }
      // The search ended before reaching the id, so the id names no feature of this layer.
      if (hr != S_OK || next == nullptr) {
        if (last) last->Release();
        return E_FAIL;
      }
    }
    *object = Identity(last);
    last->Release();
    return S_OK;
  }
  // 3. A layer of indexed elements: the element at the index.
  if (Held<IElementContainer> elements{layer, IElementContainer::kIID}) {
    // The id is passed on unchanged as the index, unlike the count from 1 used for features. The
    // reference from get_Element goes to the caller.
    IUnknown* element = nullptr;
    if (FAILED(elements->get_Element(id, &element)) || element == nullptr) return E_FAIL;
    *object = element;
    return S_OK;
  }
  // 4. A layer whose ids are point identifiers: the object its lookup finds
  // for a point carrying the id (none without a lookup).
  Held<IPointIdLookup> lookup(layer, IPointIdLookup::kIID);
  // A layer that offers point-id picking but no lookup is a success without an object, whereas a
  // layer matching no case at all fails.
  if (lookup || Answers(layer, IPointIdPicking::kIID)) {
    if (!lookup) return S_OK;
    IPoint* point = nullptr;
    PlinCreateInstance(CLSID_Point, nullptr, kCreateContext, IPoint::kIID, reinterpret_cast<void**>(&point));
    Held<IPointIdentifier> identifier(point, IPointIdentifier::kIID);
    if (point == nullptr || !identifier) {
      if (point) point->Release();
      return E_OUTOFMEMORY;
    }
    // The coordinates are the same for every lookup, so the id is what tells one request from
    // another.
    point->PutCoords(0.0, 0.0);
    identifier->put_PointId(id);
    IUnknown* found = nullptr;
    const HRESULT hr = lookup->FindByPoint(point, nullptr, &found);
    point->Release();
    // Success codes other than S_OK count as not found too, and an object handed back with one is
    // released.
    if (hr != S_OK) {
      if (found) found->Release();
      return E_FAIL;
    }
    *object = found;
    return S_OK;
  }
  return E_FAIL;
}


// A layer does not contain itself: equal pointers give false before any walk starts.
bool Skyvane::LayerContains(IUnknown* container, IUnknown* layer) {
  if (container == nullptr || layer == nullptr || container == layer) return false;
  // Depth first through member groups; a group met again (a cycle) is not entered twice.
  std::vector<IUnknown*> visited;
  // A lambda cannot name itself, so it receives itself as an argument in order to recurse. The
  // visited list is shared by all levels of the walk.
  auto contains = [&](auto&& self, IUnknown* group) -> bool {
    // A layer that answers for its members itself.
    if (Held<ILayerMembership> membership{group, ILayerMembership::kIID}) {
      VARIANT_BOOL holds = VARIANT_FALSE;
      // A no or a failure here is not final; the group's members are still walked.
      if (SUCCEEDED(membership->HoldsLayer(layer, &holds)) && holds == VARIANT_TRUE) return true;
    }
    Held<ILayerGroupMembers> members(group, ILayerGroupMembers::kIID);
    if (!members) return false;
    // A group drawn as one image does not show its members as layers of their own.
    ILayerGlobeProperties* properties = LayerGlobeProperties(group);
    Held<ILayerCacheSettings> settings(properties, ILayerCacheSettings::kIID);
    if (properties) properties->Release();
    VARIANT_BOOL asOneImage = VARIANT_FALSE;
    if (settings) settings->get_RasterizeGroup(&asOneImage);
    // This test applies to the outermost container as well, so a group drawn as one image reports
    // none of its members through the walk.
    if (asOneImage) return false;
    IUnknown* identity = Identity(group);
    const bool seen = std::find(visited.begin(), visited.end(), identity) != visited.end();
    if (identity) identity->Release();
    if (seen) return false;
    // The stored pointers hold no reference. They serve for comparison and are not called through.
    visited.push_back(identity);
    LONG count = 0;
    members->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
      ILayer* member = nullptr;
      members->get_Layer(i, &member);
      if (member == nullptr) continue;
      // The member is compared before it is entered, so a plain layer is found without recursion.
      // Its reference is dropped before either outcome is acted on.
      const bool found = SameObject(member, layer) || self(self, member);
      member->Release();
      if (found) return true;
    }
    return false;
  };
  return contains(contains, container);
}

void Skyvane::XYZToGeo(double referenceRadius, double x, double y, double z, double* longitude, double* latitude,
                       double* height) const {
  ScenePointToGeographic(globeRadius, referenceRadius, x, y, z, longitude, latitude, height);
}

// ---------------------------------------------------------------- element queries

void Skyvane::ReleaseElementHits(std::vector<ElementHit>& hits) {
  // Each hit with a container owns one reference to it. Emptying the list afterwards keeps a
  // second call from releasing it again.
  for (ElementHit& hit : hits)
    if (hit.container) hit.container->Release();
  hits.clear();
}

// Appends one hit per picked element, each owning a reference to its container, which the caller
// drops with ReleaseElementHits. The mutex covers the walk as well as the draw, because another
// pass would overwrite the buffer being read. S_OK can leave the list empty when the picked layers
// hold no elements.
HRESULT Skyvane::PickElements(ISceneViewer* viewer, LONG x, LONG y, std::vector<ElementHit>* hits) {
  std::lock_guard<std::mutex> buffer(SelectionBufferMutex());
  if (!BindSelectionBuffer()) return E_OUTOFMEMORY;
  LONG count = 0;
  multiLODHitInPick = 0;
  // The rectangle is a square of PickSize centred on the pixel.
  const HRESULT hr = RenderPickPass(viewer, double(x), double(y), PickSize(), PickSize(), &count);
  multiLODHitInPick = 0;
  if (hr != S_OK) return hr;
  const std::vector<QueryCandidate> candidates =
      WalkQueryRecords(PickBuffer(), PickBufferSize(), count,
                       [this](uint32_t low, uint32_t high) { return FindOwnDataSetRecord(low, high); });
  for (const QueryCandidate& c : candidates) {
    // The reference obtained here moves into the hit, so it is not released in this loop.
    IUnknown* container = QueryHostInterface(LayerOfRecord(c.dataSet), IElementContainer::kIID);
    if (container == nullptr) continue;
    // The sum of the nearest and farthest depth orders hits just as their mean would.
    hits->push_back({container, c.index, c.zmin + c.zmax});
  }
  return S_OK;
}

HRESULT Skyvane::LocateFeature(ISceneViewer* viewer, LONG x, LONG y, IUnknown** container, LONG* index) {
  if (viewer == nullptr || container == nullptr || index == nullptr) return E_POINTER;
  std::vector<ElementHit> hits;
  const HRESULT hr = PickElements(viewer, x, y, &hits);
  if (hr != S_OK) {
    ReleaseElementHits(hits);
    return hr;
  }
  // The result points into the hit list, so its container and index are copied out, and the
  // container counted, before the list is released.
  const ElementHit* best = NearestHit(hits);
  *container = nullptr;
  if (best == nullptr) return S_FALSE;
  *container = best->container;
  best->container->AddRef();
  *index = best->index;
  ReleaseElementHits(hits);
  return S_OK;
}

// On S_OK the caller owns a reference to the container and an index array to be freed with
// CoTaskMemFree. On S_FALSE the container is null, and the count and indexes are left untouched.
HRESULT Skyvane::PickSortedByDepth(ISceneViewer* viewer, LONG x, LONG y, IUnknown** container, LONG* count,
                                   LONG** indexes) {
  if (viewer == nullptr || container == nullptr || count == nullptr || indexes == nullptr) return E_POINTER;
  std::vector<ElementHit> hits;
  const HRESULT hr = PickElements(viewer, x, y, &hits);
  if (hr != S_OK) {
    ReleaseElementHits(hits);
    return hr;
  }
  if (hits.empty()) {
    // Nothing named under the pixel: ask the element containers for what
    // lies near the surface point there.
    Held<ICamera> camera;
    viewer->get_Camera(camera.put());
    LONG vx = 0, vy = 0, W = 0, H = 0;
    double O[3] = {0, 0, 0};
    // Width and height must be positive because the pixel is divided by them below.
    bool ready = camera && SUCCEEDED(camera->get_Viewport(&vx, &vy, &W, &H)) && W > 0 && H > 0;
    if (ready) {
      IPoint* observer = nullptr;
      camera->get_Observer(&observer);
      // Without an observer there is no distance, and both the search radius and the depth depend
      // on it.
      ready = observer != nullptr;
      if (observer) {
        observer->get_X(&O[0]);
        observer->get_Y(&O[1]);
        observer->get_Z(&O[2]);
        observer->Release();
      }
    }
    // When the camera is not ready this stays empty, the loop below does not run and the result is
    // S_FALSE.
    Held<ICameraPick> conversion(ready ? camera.p : nullptr, ICameraPick::kIID);
    // This value stands when the defaults object cannot be created.
    LONG tolerance = 1;
    ISymbolDefaults* settings = nullptr;
    PlinCreateInstance(CLSID_SymbolDefaults, nullptr, kCreateContext, ISymbolDefaults::kIID,
                       reinterpret_cast<void**>(&settings));
    if (settings) {
      settings->get_DefaultsValue(&tolerance);
      settings->Release();
    }
    for (int i = 0; conversion && i < layerRecords.GetCount(); ++i) {
      LayerInfo* record = layerRecords[i];
      if (record == nullptr) continue;
      Held<IElementContainer> elements(record->layer, IElementContainer::kIID);
      LONG elementCount = 0;
      if (!elements || FAILED(elements->get_ElementCount(&elementCount)) || elementCount <= 0) continue;
      Held<IPoint> P;
      // The pixel goes in as fractions with y counted from the bottom: x 200 and y 150 in an 800
      // by 600 viewport give 0.25 and 0.75.
      if (ScreenToGlobe(double(x) / W, double(H - y) / H, 0, P.put()) != S_OK || !P) continue;
      double px = 0, py = 0, pz = 0, lon = 0, lat = 0, height = 0;
      P->QueryCoords(&px, &py);
      P->get_Z(&pz);
      if (FAILED(conversion->GlobeToGeographic(px, py, pz, &lon, &lat, &height))) continue;
      // The same point object now carries longitude, latitude and height for the search. The globe
      // coordinates remain in px, py and pz for the distance.
      P->PutCoords(lon, lat);
      P->put_Z(height);
      const double d = std::sqrt((px - O[0]) * (px - O[0]) + (py - O[1]) * (py - O[1]) + (pz - O[2]) * (pz - O[2]));
      Held<IEnumElement> located;
      // The radius grows with the distance, so the tolerance covers a similar share of the view
      // near and far. A tolerance of 3 at distance 2 gives 0.2. Dividing by 3.0 keeps a tolerance
      // of 1 from becoming zero.
      if (FAILED(elements->LocateElements(P.p, (tolerance / 3.0) * (d * 0.1), located.put())) || !located) continue;
      IUnknown* element = nullptr;
      while (located->Next(&element) == S_OK && element != nullptr) {
        // The enumerator yields elements without their indexes, so each one is looked for by
        // identity among the container's elements.
        for (LONG k = 0; k < elementCount; ++k) {
          IUnknown* candidate = nullptr;
          elements->get_Element(k, &candidate);
          if (candidate != nullptr && SameObject(candidate, element)) {
            hits.push_back({static_cast<IUnknown*>(static_cast<IElementContainer*>(elements.p)), k, d});
            // The hit needs its own reference, since the holder drops its one at the end of this
            // pass through the loop.
            elements->AddRef();
          }
          if (candidate) candidate->Release();
        }
        element->Release();
        // Cleared so that the loop condition cannot see the released element if Next leaves the
        // pointer alone.
        element = nullptr;
      }
    }
  }
  *container = nullptr;
  if (hits.empty()) return S_FALSE;
  // The reported container is that of the last hit collected; the indexes
  // handed out are that container's only, since an index of another
  // container would name the wrong element.
  IUnknown* reported = hits.back().container;
  // The kept hits are copies that add no references; the full list still owns them. With hits A:2,
  // B:5 and B:7, the container is B and the indexes are 5 and 7.
  const std::vector<ElementHit> kept = HitsOfLastContainer(hits, SameObject);
  auto* array = static_cast<LONG*>(CoTaskMemAlloc(sizeof(LONG) * kept.size()));
  if (array == nullptr) {
    ReleaseElementHits(hits);
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < kept.size(); ++i) array[i] = kept[i].index;
  *indexes = array;
  *count = static_cast<LONG>(kept.size());
  *container = reported;
  // The container is borrowed from the hit list, so it is counted for the caller before the list
  // lets go of it.
  reported->AddRef();
  ReleaseElementHits(hits);
  return S_OK;
}

// ---------------------------------------------------------------- hit nodes

HRESULT Skyvane::NextHitNode(IUnknown** node) {
  // Hands out one node per call with a reference for the caller, and S_FALSE at the end. The
  // cursor and the class filter are kept between calls.
  if (node == nullptr) return E_POINTER;
  *node = nullptr;
  for (LONG i = std::max<LONG>(hitNodeCursor, 0); i < hitNodes.GetCount(); ++i) {
    IUnknown* candidate = hitNodes[i];
    if (candidate == nullptr) continue;
    // A filter of -1 lets every node through. With another filter, a node that cannot tell its
    // class keeps -1 and is skipped.
    if (hitNodeClassFilter != -1) {
      LONG pickClass = -1;
      if (Held<IPickClassHitNode> hit{candidate, IPickClassHitNode::kIID}) hit->get_PickClass(&pickClass);
      if (pickClass != hitNodeClassFilter) continue;
    }
    // The cursor moves on before the interface query, so a node that lacks the interface fails
    // this call but does not block the next one.
    hitNodeCursor = i + 1;
    return candidate->QueryInterface(IPickClassHitNode::kIID, reinterpret_cast<void**>(node));
  }
  return S_FALSE;
}

// This drops the filter along with the position, so the next walk covers all classes.
HRESULT Skyvane::ResetHitNodes() {
  hitNodeClassFilter = -1;
  hitNodeCursor = 0;
  return S_OK;
}

// A new filter restarts the walk, since nodes already passed under the old one may match now.
HRESULT Skyvane::put_HitNodeClassFilter(LONG pickClass) {
  hitNodeClassFilter = pickClass;
  hitNodeCursor = 0;
  return S_OK;
}

HRESULT Skyvane::RemoveHitNodesOfClass(LONG pickClass) {
  // Going backwards keeps the remaining indexes valid: removing node 2 of 5 shifts nodes 3 and 4,
  // which have been checked already.
  for (int i = hitNodes.GetCount() - 1; i >= 0; --i) {
    IUnknown* candidate = hitNodes[i];
    if (candidate == nullptr) continue;
    LONG nodeClass = -1;
    if (Held<IPickClassHitNode> hit{candidate, IPickClassHitNode::kIID}) hit->get_PickClass(&nodeClass);
    if (nodeClass != pickClass) continue;
    // The entry leaves the list before its reference is dropped, so the list does not hold a
    // pointer to a destroyed node.
    hitNodes.RemoveAt(i);
    candidate->Release();
  }
  return S_OK;
}

HRESULT Skyvane::ClearHitNodes() {
  // The list owns a reference to each node, and these must be dropped while the pointers are still
  // there, before the storage is freed.
  for (int i = 0; i < hitNodes.GetCount(); ++i)
    if (hitNodes[i] != nullptr) hitNodes[i]->Release();
  hitNodes.FreeMemory();
  return S_OK;
}
