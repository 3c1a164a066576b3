#pragma once
// One locate of the display at a pixel, shared by the locate over every
// layer and the locate over a host's layer set: the observer and the view
// ray, the pick pass and its records, the hit set being filled, and the
// steps both take (record resolution, hit records, the surface point of a
// view, the multi-LOD hits, the pruning). Members of the display only.
#include <cfloat>
#include <cstdint>
#include <vector>

#include "display/Skyvane.h"
#include "overlays/LocateRecords.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/PickObjects.h"
#include "platform/objectmodel/Set.h"

struct LayerInfo;

struct LocatePass {
  Skyvane* display = nullptr;
  ISceneViewer* viewer = nullptr;
  LONG x = 0, y = 0;
  bool computePoints = false;
  bool globeCoordinates = false;
  nimbrel::om::Ref<ICamera> camera;
  double observer[3] = {0, 0, 0};
  double ray[3] = {0, 0, 0};  // direction of the view ray (not of unit length)
  DepthRange depths;
  nimbrel::om::Ref<IHitSet> set;
  nimbrel::om::Ref<IArray> list;
  nimbrel::om::Ref<ISpatialReference> reference;  // the scene's
  double best = DBL_MAX;
  bool resolvedSeen = false, unresolvedSeen = false;
};

// A data-set record turned into its layer and object.
struct ResolvedRecord {
  nimbrel::om::Ref<IUnknown> layer;  // the layer object the record's data set shows
  int32_t element = 0;
  nimbrel::om::Ref<IUnknown> object;
  HRESULT resolution = E_FAIL;
  // Redirected through a vector container record: that record and the snapshot's index.
  VectorContainerList* containerRecord = nullptr;
  int64_t snapshot = -1;
};

namespace locate {

// The camera, the observer and the view ray of the pixel. False without a camera.
bool ReadView(LocatePass& pass);
// The pick pass at the pixel with the display's pick tolerance, its records
// decoded (under the selection buffer's lock); *pick gets its result and
// *multiLODCount the display's multi-LOD hits afterwards.
LocateRecords PickAndDecode(LocatePass& pass, HRESULT* pick, LONG* multiLODCount);
// The hit set and list, attached, and the scene's reference. E_OUTOFMEMORY.
HRESULT CreateHitSet(LocatePass& pass);
// The record's layer (after a vector container redirection) and object; false
// when the record gives no hit.
bool ResolveRecord(LocatePass& pass, const LocateCandidate& candidate, bool selecting, ResolvedRecord* out);
// The hit point at distance t along the ray (null without computePoints).
nimbrel::om::Ref<IPoint> RecordHitPoint(LocatePass& pass, IUnknown* layer, double t);
// A new point: geographic (x = longitude, y = latitude, z = height km, z
// flag and the scene's reference) or as given.
nimbrel::om::Ref<IPoint> MakePoint(LocatePass& pass, double x, double y, double z, bool geographic);
// Appends a hit record; null when it cannot be made.
nimbrel::om::Ref<IHitRecord> AddHit(LocatePass& pass, IPoint* point, IUnknown* owner, IUnknown* object,
                                    double distance, double second, bool resolved, double zmin, double zmax);
// The surface point P of view i at the pixel (globe frame) and its
// longitude, latitude and height by the view's terrain scale.
bool ViewSurfacePoint(LocatePass& pass, int view, double P[3], double geographic[3]);
// Whether a layer record of a view takes part in a surface pass.
bool LayerRecordUsable(const LayerInfo* record, int view);
// The records of other drawers into the display's hit-node list.
void AddHitNodes(LocatePass& pass, const std::vector<PickClassRecord>& nodes);
// Moves the display's multi-LOD hits into the result (last first).
void MoveMultiLODHits(LocatePass& pass);
// Removes the unresolved hits when resolved ones were found too.
void PruneUnresolved(LocatePass& pass);
LONG HitCount(LocatePass& pass);
// A pick-aware layer of a host told the element being located and its point.
void TellPickAware(IUnknown* layer, LONG element);
void TellPickAwarePoint(IUnknown* layer, IPoint* point);
// The display's globe radius (metres; the WGS 84 one while no globe gave it).
double GlobeRadiusMetres(const Skyvane* display);
// A globe point as longitude, latitude (degrees) and height (km) above the unit sphere.
void ToGeographic(const Skyvane* display, double x, double y, double z, double* longitude, double* latitude,
                  double* heightKm);
// Distance between two globe points.
double Distance(const double a[3], const double b[3]);
// The layer's identity (counted reference holder).
nimbrel::om::Ref<IUnknown> IdentityOf(IUnknown* object);
// The layer's globe layer extension's envelope test at (longitude, latitude):
// false when the extension gives an envelope that does not hold the point.
bool InsideLayerExtent(Skyvane* display, IUnknown* layer, double longitude, double latitude);
// The probe envelope at the point, grown by half-width `grow` in x and y.
nimbrel::om::Ref<IGeometry> ProbeEnvelope(LocatePass& pass, const double geographic[3], double grow);

}  // namespace locate
