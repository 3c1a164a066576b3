// The locate over a host's own layer set: the pick pass's hits as in every
// locate, then what the named layers (or, nearest-only, their members) have
// within a tolerance of the surface point under the pixel, a globe hit per
// view on request, the hit resolver's owners, a cancel tracker, and the
// nearest hit with an owner alone when asked.
#include <cmath>
#include <vector>

#include "display/SkyvaneGlobeView.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "layers/LayerInfo.h"
#include "overlays/SkyvaneLocatePass.h"
#include "platform/objectmodel/CachePackage.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Identify.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Vector3D.h"
#include "platform/objectmodel/ViewEventCompanion.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/orbicon/DataSet.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
using namespace locate;

namespace {

// Runs one locate at a pixel in two stages that fill the same hit set. The first turns the pick
// pass's records into hits; the second asks the layers of the caller's set what lies near the
// surface point of each view. LocateMultiple carries the state of both in a LocatePass, while the
// helpers before it decide which layers are asked and whether the resolver replaces an owner. The
// order matters: camera and pick, hit set, records, surface hits, multi-LOD hits, pruning, then
// the nearest-only choice. A cancel or an empty result returns S_FALSE with a null hit set.
constexpr double kIdentifyScale = 60000000.0;
// Has two effects: one such layer in the set turns the resolver's redirection on for the hits of
// both stages, and such a layer is left out of the surface pass unless it is a feature layer too.
constexpr IID kRedirectedLayerIid = MakeGuid("AE6CEDEC-E20F-4DFE-96C7-3109E524903B");
constexpr IID kElementLayerIid = MakeGuid("AEF6D91B-E8EB-440F-A50F-3830AB00F6C3");
constexpr IID kEmptyGroupIid = MakeGuid("B059B902-5C7A-4287-982E-EF0BC77C6AAB");
constexpr IID kDrapedFeatureLayerIid = MakeGuid("605BC37A-15E9-40A0-90FB-DE4CC376838C");
constexpr IID kGroupTagIid = MakeGuid("EDAD6644-1810-11D1-86AE-0000F8751720");
// One of these interfaces is enough for a layer to take part in the surface pass; feature layers
// and groups are tested apart from the list. The draping, redirect and extent tests still follow.
constexpr IID kTakingPartIids[] = {
    MakeGuid("D02371C7-35F7-11D2-B1F2-00C04F8EDEFF"), MakeGuid("FE308F36-BDCA-11D1-A523-0000F8774F0F"),
    MakeGuid("5A0F220D-614F-4C72-AFF2-7EA0BE2C8513"), MakeGuid("AF9930F0-F61E-11D3-8D6C-00C04F5B87B2"),
    kRedirectedLayerIid,
    kElementLayerIid,
    MakeGuid("3397EAED-AA6F-4E64-AA43-B83175ADB59E"), MakeGuid("E9B56157-7EB7-4DB3-9958-AFBF3B5E1470"),
    MakeGuid("8C19B114-1168-41A3-9E14-FC30CA5A4E9D"), kEmptyGroupIid,
    MakeGuid("02EBC734-A162-49EB-A324-C7923A8E357B"), ILayerIdentify2::kIID,
    ILayerIdentify::kIID};

bool Answers(IUnknown* object, REFIID iid) {
  Ref<IUnknown> found;
  if (object != nullptr) object->QueryInterface(iid, found.put_void());
  return static_cast<bool>(found);
}

// Compares by COM identity, since two interface pointers to one object may differ in value. Two
// nulls count as the same through the first test.
bool Same(IUnknown* a, IUnknown* b) {
  if (a == b) return true;
  Ref<IUnknown> ia = IdentityOf(a), ib = IdentityOf(b);
  return ia && ia.get() == ib.get();
}

// The group-exclusion flag of a layer's globe layer extension: false when
// the extension lacks the flag's interface.
bool GroupExcluded(ILayerGlobeProperties* extension) {
  Ref<ILayerCacheSettings> settings = QueryAs<ILayerCacheSettings>(extension);
  if (!settings) return false;
  VARIANT_BOOL on = VARIANT_FALSE;
  settings->get_RasterizeGroup(&on);
  return on != VARIANT_FALSE;
}

// Stays null when the object is not an ILayer or the display gives no extension; the surface pass
// then tries the record layer's extension.
Ref<ILayerGlobeProperties> ExtensionOf(Skyvane* display, IUnknown* layer) {
  Ref<ILayerGlobeProperties> extension;
  if (Ref<ILayer> asLayer = QueryAs<ILayer>(layer)) display->GetLayerGlobeProperties(asLayer.get(), extension.put());
  return extension;
}

// The members a layer of the set is asked as.
std::vector<Ref<IUnknown>> MembersToAsk(Skyvane* display, IUnknown* layer, bool nearestOnly) {
  std::vector<Ref<IUnknown>> out;
  Ref<ILayerGroupMembers> group = QueryAs<ILayerGroupMembers>(layer);
  // A group whose flag is set counts as a single layer, so it is asked whole even in a
  // nearest-only locate.
  const bool isGroup = group && !GroupExcluded(ExtensionOf(display, layer).get());
  if (!nearestOnly || !isGroup) {
    out.emplace_back(layer);
    return out;
  }
  LONG count = 0;
  group->get_Count(&count);
  for (LONG i = 0; i < count; ++i) {
    ILayer* member = nullptr;
    group->get_Layer(i, &member);
    // The member arrives with a counted reference; false makes the Ref adopt it without another
    // AddRef.
    if (member != nullptr) out.emplace_back(member, false);
  }
  // A group without members would otherwise leave nothing to ask, so one with this interface is
  // asked itself.
  if (count <= 0 && Answers(layer, kEmptyGroupIid)) out.emplace_back(layer);
  return out;
}

// A missing tracker means go on, and so does a call that leaves the flag unwritten, because the
// flag starts true.
bool Continue(ICancelTracker* tracker) {
  if (tracker == nullptr) return true;
  VARIANT_BOOL goOn = VARIANT_TRUE;
  tracker->Continue(&goOn);
  return goOn != VARIANT_FALSE;
}

// The owner and object the hit resolver reports instead (slot 18 or 19).
void Redirect(IViewEventCompanion* resolver, bool record, IUnknown* layer, IUnknown* pointOrObject, LONG element,
              Ref<IUnknown>* owner, Ref<IUnknown>* object) {
  Ref<IUnknown> newOwner, newObject;
  if (record)
    resolver->ResolveRecordHit(layer, pointOrObject, element, newOwner.put(), newObject.put());
  else
    resolver->ResolveIdentifyHit(layer, pointOrObject, element, newOwner.put(), newObject.put());
  // Without a new owner both outputs keep their values. With one, the object is replaced as well,
  // even by null.
  if (!newOwner) return;
  *owner = IdentityOf(newOwner.get());
  *object = newObject;
}

}  // namespace

// toleranceFactor widens only the surface pass's probe; the pick pass uses the display's own
// tolerance. A null layers is allowed and leaves the pick records, the multi-LOD hits and any
// requested globe hits.
HRESULT Skyvane::LocateMultiple(ISceneViewer* viewer, LONG x, LONG y, LONG toleranceFactor, IEnumLayer* layers,
                                VARIANT_BOOL computePoints, VARIANT_BOOL globeCoordinates,
                                VARIANT_BOOL addGlobeHits, VARIANT_BOOL featuresOnly, VARIANT_BOOL nearestOnly,
                                IHitSet** hits, ICancelTracker* tracker) {
  if (hits == nullptr) return E_POINTER;
  *hits = nullptr;
  if (viewer == nullptr) return E_INVALIDARG;
  viewer->MakeContextCurrent();
  ClearHitNodes();
  // The argument checks return before this call, so a suspend is matched by the resume at the end.
  SuspendHeartbeat();
  LocatePass pass;
  pass.display = this;
  pass.viewer = viewer;
  pass.x = x;
  pass.y = y;
  pass.computePoints = computePoints != VARIANT_FALSE;
  pass.globeCoordinates = globeCoordinates != VARIANT_FALSE;
  const bool features = featuresOnly != VARIANT_FALSE, nearest = nearestOnly != VARIANT_FALSE;
  // Globe hits need points, so the request is dropped when computePoints is false.
  const bool globeHits = addGlobeHits != VARIANT_FALSE && pass.computePoints;
  bool picked = false;
  HRESULT result = S_FALSE;
  // The steps run in a lambda so that an early return, such as a cancel deep in the loops, still
  // reaches the closing calls after it.
  [&] {
    if (!ReadView(pass)) {
      result = E_FAIL;
      return;
    }
    HRESULT pick = S_FALSE;
    LONG lodCount = 0;
    const LocateRecords records = PickAndDecode(pass, &pick, &lodCount);
    // A pick that is not S_OK still goes on when the display holds multi-LOD hits, as those join
    // the result later without a record.
    if (pick != S_OK && lodCount == 0) {
      result = pick;
      return;
    }
    picked = true;
    Ref<IRay> ray;
    pass.camera->GetRay(x, y, ray.put());
    Ref<IVector3D> direction;
    if (ray) ray->get_Vector(direction.put());
    if (direction) direction->QueryComponents(&pass.ray[0], &pass.ray[1], &pass.ray[2]);
    if (FAILED(CreateHitSet(pass))) {
      result = E_OUTOFMEMORY;
      return;
    }
    // 4. Pick-aware layers start from no element; the redirect mark.
    Ref<IViewEventCompanion> resolver = QueryAs<IViewEventCompanion>(viewEventObject.GetInterfacePtr());
    bool redirect = false;
    if (layers != nullptr) {
      layers->Reset();
      for (ILayer* layer = nullptr; layers->Next(&layer) == S_OK && layer != nullptr; layer = nullptr) {
        TellPickAware(layer, -1);
        layer->Release();
      }
      if (resolver) {
        layers->Reset();
        for (ILayer* layer = nullptr; layers->Next(&layer) == S_OK && layer != nullptr; layer = nullptr) {
          redirect = redirect || Answers(layer, kRedirectedLayerIid);
          layer->Release();
        }
      }
      layers->Reset();
    }
    // 5.-7. The records.
    AddHitNodes(pass, records.nodes);
    for (const LocateCandidate& c : records.candidates) {
      ResolvedRecord r;
      if (!ResolveRecord(pass, c, false, &r)) continue;
      // With features only, a cache package counts when its record names an element other than 0,
      // while a feature layer counts with any element.
      if (features && !((Answers(r.layer.get(), IID_CachePackageProvider) && r.element != 0) ||
                        Answers(r.layer.get(), IFeatureLayer::kIID)))
        continue;
      // The distance comes from zmin alone; zmax is just carried into the hit.
      const double t = DepthToDistance(pass.depths, c.zmin);
      Ref<IPoint> point = RecordHitPoint(pass, r.layer.get(), t);
      TellPickAwarePoint(r.layer.get(), point.get());
      Ref<IUnknown> owner = IdentityOf(r.layer.get()), object = r.object;
      // Comes after the point is made, because the resolver is given it, and before the array is
      // unwrapped, so that an array from the resolver is unwrapped too.
      if (redirect && resolver) {
        Ref<ILayer> asLayer = QueryAs<ILayer>(r.layer.get());
        Ref<IUnknown> pointIdentity = IdentityOf(point.get());
        Redirect(resolver.get(), true, asLayer.get(), pointIdentity.get(), r.element, &owner, &object);
      }
      if (Ref<IArray> inner = QueryAs<IArray>(object.get())) {
        LONG count = 0;
        inner->get_Count(&count);
        // An array stands for its first element; an empty one is kept as the object.
        if (count > 0) {
          Ref<IUnknown> first;
          inner->get_Element(0, first.put());
          object = first;
        }
      }
      // Anything but S_OK marks the hit unresolved. Such hits are pruned at the end if a resolved
      // one exists, and surface and globe hits count as resolved.
      const bool resolved = r.resolution == S_OK;
      Ref<IHitRecord> hit = AddHit(pass, point.get(), owner.get(), object.get(), t, 0.0, resolved, c.zmin, c.zmax);
      if (!hit) continue;
      if (Ref<IHitRecordId> id = QueryAs<IHitRecordId>(hit.get())) id->put_ObjectId(r.element);
      (resolved ? pass.resolvedSeen : pass.unresolvedSeen) = true;
    }
    // 8. The surface pass over the set.
    if (!features || globeHits) {
      for (int i = 0; i < viewRecords.GetCount(); ++i) {
        ViewRecord* view = viewRecords[i];
        if (view == nullptr || view->view == nullptr) continue;
        double P[3], geographic[3];
        // A view without a surface point gives neither layer hits nor a globe hit.
        if (!ViewSurfacePoint(pass, i, P, geographic)) continue;
        const double d = Distance(P, pass.observer);
        const double w = DistanceToDepth(pass.depths, d);
        // One point is made per view and handed to each of its surface hits: the cartesian P for
        // globe coordinates, otherwise longitude, latitude and height.
        Ref<IPoint> shared = pass.globeCoordinates ? MakePoint(pass, P[0], P[1], P[2], false)
                                                   : MakePoint(pass, geographic[0], geographic[1], geographic[2], true);
        if (!features && layers != nullptr) {
          layers->Reset();
          bool viewHit = false;
          // viewHit is tested before Next, so no further layer is fetched once a nearest-only
          // search has its hit. Otherwise the flag is cleared after each layer and the whole set
          // is walked.
          for (ILayer* raw = nullptr; !viewHit && layers->Next(&raw) == S_OK && raw != nullptr; raw = nullptr) {
            Ref<IUnknown> L(raw, false);
            for (const Ref<IUnknown>& m : MembersToAsk(this, L.get(), nearest)) {
              const int layerCount = view->layers != nullptr ? view->layers->GetCount() : 0;
              for (int j = 0; j < layerCount; ++j) {
                // Asked again for each layer record. Cancelling abandons the hits gathered so far:
                // the pass releases the set and the caller's pointer stays null.
                if (!Continue(tracker)) {
                  result = S_FALSE;
                  return;
                }
                LayerInfo* record = (*view->layers)[j];
                if (!LayerRecordUsable(record, i)) continue;
                IUnknown* recordLayer = record->layer;
                // The set's layer may hold the drawn layer or lie inside it. If it holds it, the
                // drawn layer is asked, so a group can be asked once for each usable record in it;
                // otherwise the set's own layer is asked.
                const bool memberOfM = LayerContains(m.get(), recordLayer);
                if (!(Same(recordLayer, m.get()) || LayerContains(recordLayer, m.get()) || memberOfM)) continue;
                Ref<ILayer> mLayer = QueryAs<ILayer>(m.get());
                VARIANT_BOOL visible = VARIANT_FALSE;
                // Visibility is read from the set's layer even when a layer inside it is asked. If
                // it cannot be read, the layer is skipped.
                if (!mLayer || FAILED(mLayer->get_Visible(&visible)) || visible == VARIANT_FALSE) continue;
                IUnknown* asked = memberOfM ? recordLayer : m.get();
                Ref<ILayerGlobeProperties> extension = ExtensionOf(this, asked);
                if (!extension) extension = ExtensionOf(this, recordLayer);
                bool takesPart = Answers(asked, IFeatureLayer::kIID);
                for (const IID& iid : kTakingPartIids) takesPart = takesPart || Answers(asked, iid);
                if (!takesPart && Answers(asked, kGroupTagIid)) takesPart = !GroupExcluded(extension.get());
                if (!takesPart) continue;
                const bool featureLayer = Answers(asked, IFeatureLayer::kIID);
                // A feature layer takes part only when it lies on the surface, shown by this
                // interface or by its extension's draped flag. Without an extension to read the
                // flag from, it is skipped.
                if (featureLayer && !Answers(asked, kDrapedFeatureLayerIid)) {
                  VARIANT_BOOL draped = VARIANT_FALSE;
                  if (!extension || FAILED(extension->get_Draped(&draped)) || draped == VARIANT_FALSE) continue;
                }
                if (Answers(asked, kRedirectedLayerIid) && !featureLayer) continue;
                // Tested before the probe is built, so a layer whose envelope does not hold the
                // point costs no identify call.
                if (!InsideLayerExtent(this, asked, geographic[0], geographic[1])) continue;
                // The half-width grows with the observer's distance. Factor 3 at d = 0.5 gives 3 /
                // 3 * 0.1 * 0.5 = 0.05; factor 6 doubles that to 0.1.
                const double grow = double(toleranceFactor) / 3.0 * 0.1 * d;
                Ref<IGeometry> envelope = ProbeEnvelope(pass, geographic, grow);
                Ref<IArray> found;
                Ref<ILayerIdentify> identify = QueryAs<ILayerIdentify>(asked);
                // With a tracker, ILayerIdentify comes first because its call takes the tracker.
                // Without one, ILayerIdentify2 is preferred and ILayerIdentify is the fallback.
                // The search scale is set before Identify runs: d = 0.5 gives 30,000,000.
                if (identify && tracker != nullptr) {
                  identify->put_SearchScale(d * kIdentifyScale);
                  const HRESULT hr = identify->Identify(envelope.get(), tracker, found.put());
                  VARIANT_BOOL goOn = VARIANT_TRUE;
                  // The tracker is asked before hr is looked at, so a cancelled identify ends the
                  // whole locate instead of skipping one layer. A result other than S_OK from the
                  // tracker also counts as a cancel here.
                  if (tracker->Continue(&goOn) != S_OK || goOn == VARIANT_FALSE) {
                    result = S_FALSE;
                    return;
                  }
                  if (hr != S_OK) continue;
                } else if (Ref<ILayerIdentify2> second = QueryAs<ILayerIdentify2>(asked)) {
                  if (second->Identify(envelope.get(), found.put()) != S_OK) continue;
                } else if (identify) {
                  identify->put_SearchScale(d * kIdentifyScale);
                  if (identify->Identify(envelope.get(), nullptr, found.put()) != S_OK) continue;
                } else {
                  continue;
                }
                LONG elements = 0;
                if (found) found->get_Count(&elements);
                const bool elementLayer = Answers(asked, kElementLayerIid);
                for (LONG k = 0; k < elements; ++k) {
                  Ref<IUnknown> element;
                  found->get_Element(k, element.put());
                  if (!element) continue;
                  Ref<IUnknown> owner, object, ownerLayer;
                  // An element layer returns the objects themselves and is their owner. Other
                  // layers return results that name a layer; a result without one is skipped, and
                  // so is a row that is no feature. A result that is no row makes a hit with an
                  // owner but no object.
                  if (elementLayer) {
                    owner = IdentityOf(asked);
                    object = element;
                  } else {
                    Ref<IIdentifyResult> named = QueryAs<IIdentifyResult>(element.get());
                    if (named) named->get_Layer(ownerLayer.put());
                    if (!ownerLayer) continue;
                    owner = IdentityOf(ownerLayer.get());
                    if (Ref<IIdentifyRow> row = QueryAs<IIdentifyRow>(element.get())) {
                      Ref<IUnknown> rowObject;
                      row->get_Row(rowObject.put());
                      Ref<IFeature> feature = QueryAs<IFeature>(rowObject.get());
                      if (!feature) continue;
                      object = IdentityOf(feature.get());
                    }
                  }
                  if (redirect && resolver &&
                      (elementLayer || Answers(owner.get(), MakeGuid("D02371C7-35F7-11D2-B1F2-00C04F8EDEFF"))))
                    Redirect(resolver.get(), false, elementLayer ? asked : ownerLayer.get(), object.get(), 0, &owner,
                             &object);
                  // A surface point has a single depth, so w serves as both ends of the range.
                  if (AddHit(pass, shared.get(), owner.get(), object.get(), d, 0.0, true, w, w)) {
                    pass.resolvedSeen = true;
                    viewHit = true;
                  }
                  // Skipped elements do not get here, so nearest-only takes the first usable
                  // element of this answer. The member's remaining layer records are still
                  // searched.
                  if (nearest) break;
                }
              }
              if (nearest && viewHit) break;
            }
            if (!nearest) viewHit = false;
          }
        }
        // Has no owner or object and carries the view's index as its second value. Without an
        // owner it loses the nearest-only choice to a hit that has one.
        if (globeHits && AddHit(pass, shared.get(), nullptr, nullptr, d, double(i), true, w, w))
          pass.resolvedSeen = true;
      }
    }
    // 9.-10.
    MoveMultiLODHits(pass);
    if (HitCount(pass) == 0) return;
    PruneUnresolved(pass);
    if (HitCount(pass) == 0) return;
    // 11. Nearest only: the nearest hit that has an owner, else the last.
    if (nearest && HitCount(pass) > 1) {
      const LONG n = HitCount(pass);
      std::vector<OwnedDistance> owned;
      std::vector<Ref<IUnknown>> all;
      // Both lists grow in step, even for an element that is no hit record, so the chosen index
      // fits both. The references in the second list keep the hits alive through RemoveAll.
      for (LONG i = 0; i < n; ++i) {
        Ref<IUnknown> element;
        pass.list->get_Element(i, element.put());
        OwnedDistance o;
        if (Ref<IHitRecord> hit = QueryAs<IHitRecord>(element.get())) {
          Ref<IUnknown> owner;
          hit->get_Owner(owner.put());
          o.hasOwner = static_cast<bool>(owner);
          hit->get_Distance(&o.distance);
        }
        owned.push_back(o);
        all.push_back(element);
      }
      // Distances of 0.2 without an owner and 0.5 and 0.3 with owners give index 2, the hit at
      // 0.3.
      const int64_t keep = NearestOwnedIndex(owned);
      pass.list->RemoveAll();
      pass.list->Add(all[size_t(keep)].get());
    }
    *hits = pass.set.detach();
    result = S_OK;
  }();
  if (picked && multiLODHandler != nullptr) multiLODHandler->SetPicking(false);
  ResumeHeartbeat();
  return result;
}
