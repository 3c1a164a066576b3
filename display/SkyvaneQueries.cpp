// Services hosts call between frames: the pick tolerance, flashing a
// location or a feature, the globe point under a window position, surface
// heights and draped points, and the map scale of the view distance.
#include <chrono>
#include <cmath>
#include <thread>

#include "display/HostSlots.h"
#include "display/SkyvaneGlobeView.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Set.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/Scene.h"
#include "platform/tabulan/Tabulan.h"

namespace {

// Radians in one degree.
constexpr double kDegrees = 3.14159265358979323846 / 180.0;
constexpr IID kIdentifiedObjectIid = MakeGuid("809F7DA3-0778-463B-9112-FC1EAB6829C9");
constexpr IID kIdentifiedLayerIid = MakeGuid("3947C520-D34A-11D2-8CD0-00C04F5B951E");
constexpr IID kScaleDisplayIid = MakeGuid("9575D7B6-EF43-401C-BABD-AD6AB26EC3CD");
constexpr IID kTiledServiceLayerIid = MakeGuid("3397EAED-AA6F-4E64-AA43-B83175ADB59E");
constexpr CLSID kScaleServiceClass = MakeGuid("1CE3AC83-26E0-42CD-AF4D-213B72CEB864");

// The identifier comes from the same type as the cast, so the two cannot disagree. The caller
// releases a non-null result.
template <class I>
I* Query(IUnknown* object) {
  return static_cast<I*>(QueryHostInterface(object, I::kIID));
}
IUnknown* QueryIid(IUnknown* object, REFIID iid) { return QueryHostInterface(object, iid); }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The field of view of a viewer's camera (degrees).
void CameraFieldOfView(ISceneViewer* viewer, double* fieldOfView) {
  // On failure the output is left untouched, so the caller has to preset it, as FlashShape does
  // with 30 degrees.
  ICamera* camera = nullptr;
  if (viewer == nullptr || FAILED(viewer->get_Camera(&camera)) || camera == nullptr) return;
  camera->get_ViewFieldAngle(fieldOfView);
  camera->Release();
}

// Emits six separate segments, one each way along the three axes, and so must run between
// glBegin(GL_LINES) and glEnd. Example: around x = 1, from 0.1 to 0.2 gives 1.1 to 1.2 and 0.9 to
// 0.8.
void AxisSegments(const double p[3], double from, double to) {
  for (int axis = 0; axis < 3; ++axis) {
    for (int sign : {1, -1}) {
      double a[3] = {p[0], p[1], p[2]}, b[3] = {p[0], p[1], p[2]};
      a[axis] += sign * from;
      b[axis] += sign * to;
      glVertex3d(a[0], a[1], a[2]);
      glVertex3d(b[0], b[1], b[2]);
    }
  }
}

}  // namespace

HRESULT Skyvane::put_PickTolerance(LONG tolerance) {
  pickTolerance = tolerance;
  return S_OK;
}

HRESULT Skyvane::get_PickTolerance(LONG* tolerance) {
  if (tolerance == nullptr) return E_POINTER;
  *tolerance = static_cast<LONG>(pickTolerance);
  return S_OK;
}

HRESULT Skyvane::CanStartOperation(LONG* state) {
  if (state == nullptr) return E_INVALIDARG;
  return operationState != 0 ? E_FAIL : S_OK;
}

// Draws the flash straight into the front buffer of the main viewer and blocks the caller
// meanwhile: 39 steps of 9 ms and 12 of 6 ms make at least 423 ms. The refresh at the end has the
// viewers painted again over what was drawn.
HRESULT Skyvane::FlashShape(IPoint* point) {
  if (point == nullptr) return E_INVALIDARG;
  if (mainViewer == nullptr) return S_FALSE;
  double lon = 0, lat = 0, z = 0;
  point->QueryCoords(&lon, &lat);
  // A height that cannot be read, is NaN or lies at or below -1e38 counts as 0, which puts the
  // flash on the globe's unit sphere.
  if (FAILED(point->get_Z(&z)) || std::isnan(z) || z <= -1e38) z = 0;
  lon *= kDegrees;
  lat *= kDegrees;
  // Positions are in globe radii. The factor 1000 brings z to the unit of globeRadius: with a
  // radius of 6371000, a z of 6.371 gives r = 1.001.
  const double r = globeRadius > 0 ? 1.0 + z * 1000.0 / globeRadius : 1.0;
  // Longitude 0 at latitude 0 lies on +x, longitude 90 on +y, and the north pole on +z.
  const double p[3] = {r * std::cos(lat) * std::cos(lon), r * std::cos(lat) * std::sin(lon), r * std::sin(lat)};
  double fov = 30.0;
  CameraFieldOfView(mainViewer, &fov);
  const double* o = frame.observer;  // placed by the frame from the camera
  const double dx = p[0] - o[0], dy = p[1] - o[1], dz = p[2] - o[2];
  // The size grows with the distance from the observer, so the flash looks about equally large
  // from near and far. Example: distance 2 and 30 degrees give 2 * 4 * sin(15 degrees), about
  // 2.07.
  const double size = std::sqrt(dx * dx + dy * dy + dz * dz) * 4.0 * std::sin(fov * kDegrees / 2.0);

  // The GL calls below act on whichever context is current, so this has to come first.
  mainViewer->MakeContextCurrent();
  // Drawing to the front buffer shows each step without a buffer swap.
  glDrawBuffer(GL_FRONT);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_LIGHTING);
  glLineWidth(2.0f);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  if (scene != nullptr) {
    double f[6] = {-1, 1, -1, 1, 1, 10};
    scene->GetFrustumParameters(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    double s = scene->GetMatrixScale();
    if (!(s > 0)) s = 1.0;
    // The same scaling as in the draw callbacks, so the flash lines up with the drawn scene.
    glFrustum(f[0] / s, f[1] / s, f[2] / s, f[3] / s, f[4] / s, f[5] / s);
  }
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glPushMatrix();
  if (scene != nullptr) {
    double m[16];
    scene->GetMatrix(m);
    glMultMatrixd(m);
  }
  // Converging: cyan segments closing in on the point.
  const double step = size / 80.0;
  // Each pass draws the next segment inward, from i to i + 1 steps away from the point, and
  // earlier ones stay because nothing is cleared. The colour brightens from 0.25 at i = 40 to
  // 0.9625 at i = 2.
  for (int i = 40; i >= 2; --i) {
    const double c = 1.0 - 0.75 * i / 40.0;
    glColor3d(0.0, c, c);
    glBegin(GL_LINES);
    AxisSegments(p, i * step, (i + 1) * step);
    glEnd();
    // Makes GL complete the segment before the sleep; otherwise several steps could appear at
    // once.
    glFinish();
    SleepMs(9);
  }
  // Burst: orange segments along the axes and the diagonals.
  static constexpr int kSigns[8][3] = {{1, 1, 1},  {-1, -1, -1}, {-1, 1, 1},  {1, -1, 1},
                                       {1, 1, -1}, {-1, -1, 1},  {-1, 1, -1}, {1, -1, -1}};
  // Twelve steps together reach one hundredth of the size, so the burst is much smaller than the
  // converging lines: for a size of 2.07 it extends about 0.02 along each axis.
  const double t = size * 0.01 / 12.0;
  for (int j = 0; j <= 11; ++j) {
    const double a = j * t, b = (j + 1) * t;
    glColor3d(1.0, 0.2, 0.0);
    glBegin(GL_LINES);
    AxisSegments(p, a, b);
    for (const auto& sign : kSigns) {
      glVertex3d(p[0] + a * sign[0], p[1] + a * sign[1], p[2] + a * sign[2]);
      glVertex3d(p[0] + b * sign[0], p[1] + b * sign[1], p[2] + b * sign[2]);
    }
    glEnd();
    glFinish();
    SleepMs(6);
  }
  glPopMatrix();
  // Later drawing expects the back buffer, so the target is put back before the viewers are
  // refreshed.
  glDrawBuffer(GL_BACK);
  glLineWidth(1.0f);
  RefreshViewers();
  return S_OK;
}

// Chooses the way to flash from the arguments: a feature of a feature layer by toggling its
// selection, a point on another layer through FlashShape, and an identified object through the
// engine's selection by number. S_FALSE remains when no case applies or nothing could be flashed.
HRESULT Skyvane::FlashFeature(IUnknown* layer, IUnknown* object) {
  if (layer == nullptr) return E_INVALIDARG;
  // Without a globe there is no scene reference to flash in.
  IGlobeScene* globeScene = Query<IGlobeScene>(globe);
  if (globeScene == nullptr) return S_FALSE;
  ISpatialReference* reference = nullptr;
  globeScene->get_SpatialReference(&reference);
  globeScene->Release();
  HRESULT result = S_FALSE;
  if (IFeatureLayer* featureLayer = Query<IFeatureLayer>(layer)) {
    // The query only tests the kind of layer, so its reference is given back at once; the caller's
    // own keeps the layer alive.
    featureLayer->Release();
    IFeature* feature = nullptr;
    if (object == nullptr) {
      result = E_FAIL;
    } else if (IGeometry* geometry = Query<IGeometry>(object)) {
      geometry->Release();
      result = S_OK;
    } else if ((feature = Query<IFeature>(object)) == nullptr) {
      result = E_FAIL;
    } else {
      ILayerGlobeProperties* properties = LayerGlobeProperties(layer);
      VARIANT_BOOL draped = VARIANT_FALSE;
      if (properties) properties->get_Draped(&draped);
      LONGLONG id = 0;
      feature->get_OID(&id);
      ILayerSelection* selection = Query<ILayerSelection>(layer);
      ISelectionSet* set = nullptr;
      // The selection set is fetched only for layers that are not draped; otherwise it stays null
      // and the result is S_FALSE.
      if (properties != nullptr && draped == 0 && selection != nullptr) selection->get_SelectionSet(&set);
      if (set != nullptr) {
        bool member = false;
        IEnumIDs* ids = nullptr;
        set->get_IDs(&ids);
        if (ids != nullptr) {
          // The loop stops at the first match or when the ids run out, so a long selection is not
          // read further than needed.
          LONGLONG each = -1;
          while (!member && ids->Next(&each) == S_OK) member = each == id;
          ids->Release();
        }
        ILayer* asLayer = Query<ILayer>(layer);
        // Works on the set itself and then refreshes both the layer's selection and the viewers,
        // so that the change can be seen.
        auto toggle = [&](bool add) {
          if (add) {
            set->Add(id);
          } else {
            set->RemoveList(1, &id);
          }
          RefreshSelection(asLayer);
          RefreshViewers();
        };
        // The two calls are opposites and leave the set as it was found: an unselected feature is
        // added and then removed, a selected one removed and then added.
        toggle(!member);
        // Keeps the changed selection on view for a fifth of a second, blocking the calling
        // thread.
        SleepMs(200);
        toggle(member);
        if (asLayer) asLayer->Release();
        set->Release();
        result = S_OK;
      }
      if (selection) selection->Release();
      if (properties) properties->Release();
      feature->Release();
    }
  } else if (IPoint* point = Query<IPoint>(object)) {
    // Projecting changes a point in place, so a copy is projected and the caller's point keeps its
    // coordinates. If no copy can be made, the point is flashed as it stands.
    IClone* clone = Query<IClone>(point);
    IClone* copy = nullptr;
    if (clone) clone->Clone(&copy);
    IPoint* projected = Query<IPoint>(copy);
    if (projected != nullptr) {
      if (reference) projected->Project(reference);
      result = FlashShape(projected);
      projected->Release();
    } else {
      result = FlashShape(point);
    }
    if (copy) copy->Release();
    if (clone) clone->Release();
    point->Release();
  } else if (IUnknown* identified = QueryIid(object, kIdentifiedObjectIid)) {
    LONG id = 0;
    IUnknown* identifiedLayer = nullptr;
    // Ids below 1 are left out: the calls below tell on from off by the sign, and 0 has no
    // distinct negative.
    if (SUCCEEDED(CallHostSlot(identified, 6, &id)) && id >= 1) {
      IUnknown* layerItf = QueryIid(layer, kIdentifiedLayerIid);
      if (layerItf) {
        CallHostSlot(layerItf, 6, &identifiedLayer);
        layerItf->Release();
      }
    }
    LayerInfo* record = identifiedLayer ? FindLayerInfo(identifiedLayer) : nullptr;
    if (record != nullptr && record->dataSet != nullptr && engineManager != nullptr) {
      // Example: id 17 is passed as 17 and, after the pause, as -17.
      engineManager->SelectOID(record->dataSet, id);
      RefreshViewers();
      SleepMs(200);
      engineManager->SelectOID(record->dataSet, -id);
      RefreshViewers();
      result = S_OK;
    }
    if (identifiedLayer) identifiedLayer->Release();
    identified->Release();
  }
  if (reference) reference->Release();
  return result;
}

// Takes the window position as fractions and returns a point in Cartesian globe radii, not in
// longitude and latitude. The output is null on each failure that gets past the pointer check, and
// on success the caller owns the new point.
HRESULT Skyvane::ScreenToGlobe(double x, double y, LONG viewIndex, IPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  // Removed views leave empty slots: neither they nor indices beyond the list are views.
  if (viewIndex < 0 || viewIndex >= viewRecords.GetCount() || viewRecords[viewIndex] == nullptr ||
      viewRecords[viewIndex]->view == nullptr)
    return E_INVALIDARG;
  SetupViewFrustum(1.0);
  if (mainViewer == nullptr) return S_FALSE;
  SkyvaneGlobeView* view = viewRecords[viewIndex]->view;
  WKSPointZ hit{0, 0, 0};
  // Maps 0 to 1 onto -1 to 1: x = 0.75 becomes 0.5, and 0.5 is the middle of the view.
  if (!view->FindIntersection(2.0 * x - 1.0, 2.0 * y - 1.0, &hit)) return S_FALSE;
  double inverse[16];
  view->GetInvMatrix(inverse);
  WKSPointZ world{0, 0, 0};
  vozMath::TransformVertex(inverse, hit, world);
  // The observer the frame placed from the main viewer's camera (globe radii).
  const double* observer = frame.observer;
  IPoint* made = nullptr;
  HRESULT hr = PlinCreateInstance(CLSID_Point, nullptr, CLSCTX_ALL, IPoint::kIID, reinterpret_cast<void**>(&made));
  // A creation that reports success but gives no object is turned into E_FAIL, so S_OK always
  // comes with a point.
  if (FAILED(hr) || made == nullptr) return FAILED(hr) ? hr : E_FAIL;
  // The transformed hit is relative to the observer, so the observer's position is added to get
  // globe coordinates.
  made->PutCoords(world.X + observer[0], world.Y + observer[1]);
  made->put_Z(world.Z + observer[2]);
  *point = made;
  return S_OK;
}

// The short form of SurfaceHeightEx: it starts from z = 0, does not keep the exaggeration and
// throws the surface point away.
HRESULT Skyvane::SurfaceHeight(double longitude, double latitude, VARIANT_BOOL fine, double* height) {
  WKSPointZ discarded{0, 0, 0};
  return GetSurfaceHeight(longitude, latitude, 0.0, fine, VARIANT_FALSE, height, &discarded);
}

HRESULT Skyvane::SurfaceHeightEx(double longitude, double latitude, double z, VARIANT_BOOL fine,
                                 VARIANT_BOOL keepExaggeration, double* height, WKSPointZ* point) {
  return GetSurfaceHeight(longitude, latitude, z, fine, keepExaggeration, height, point);
}

// Searches in the first view alone, with its level-of-detail bias raised for the time of the
// search, and then turns the point found into a height. S_OK does not mean a hit: the caller has
// to look at the vertex's found field.
HRESULT Skyvane::FindDrapedSurfacePoint(DrapedVertex* vertex, VARIANT_BOOL fine, VARIANT_BOOL keepExaggeration) {
  if (vertex == nullptr) return E_POINTER;
  if (viewRecords.GetCount() == 0 || viewRecords[0] == nullptr || viewRecords[0]->view == nullptr) return E_FAIL;
  SkyvaneGlobeView* view = viewRecords[0]->view;
  const float bias = view->GetLodBias(1);
  // Example: a bias of 1 becomes 12 for a fine search and 1.2 otherwise. Between here and the
  // restoring call there must be no return, or the view would keep the raised bias.
  view->SetLodBias(1, fine ? bias * 12.0f : bias * 1.2f);
  view->FindSurfacePointExt(vertex, fine != 0);
  // A fine search that is not exact still reports at least the wanted level: level 9 with 12
  // wanted becomes 12.
  if (fine && !vertex->exact && vertex->level < vertex->wantedLevel) vertex->level = vertex->wantedLevel;
  if (vertex->found) {
    const WKSPointZ& p = vertex->point;
    // The point is in globe radii, so its length less 1 is the height above the unit sphere.
    // Example: length 1.001 and radius 6371000 give 6371, and a terrain scale of 2 then halves it
    // to 3185.5.
    double h = (std::sqrt(p.X * p.X + p.Y * p.Y + p.Z * p.Z) - 1.0) * globeRadius;
    // A scale of 0 is left out because it cannot be divided by.
    if (!keepExaggeration && terrainScale != 0.0) h /= terrainScale;
    vertex->height = h;
  }
  view->SetLodBias(1, bias);
  return S_OK;
}

HRESULT Skyvane::DrawScreenOverlaysNow() {
  DrawScreenOverlays();
  return S_OK;
}

// Takes the camera distance of the main viewer and asks the globe's tiled service layers in turn
// until one can convert it to a scale. S_OK with a scale of 0 means that none could, so the caller
// has to check the value.
HRESULT Skyvane::GetScaleForViewDistance(double* scale) {
  if (scale == nullptr) return E_OUTOFMEMORY;
  *scale = 0;
  double distance = 0;
  if (mainViewer != nullptr) {
    ICamera* camera = nullptr;
    mainViewer->get_Camera(&camera);
    if (ICameraPick* pick = Query<ICameraPick>(camera)) {
      pick->get_Distance(&distance);
      pick->Release();
    }
    if (camera) camera->Release();
  }
  IUnknown* scaleDisplay = nullptr;
  if (FAILED(QueryInterface(kScaleDisplayIid, reinterpret_cast<void**>(&scaleDisplay))) || scaleDisplay == nullptr)
    return S_OK;
  // Only the presence of this interface matters, so the reference is dropped straight away.
  scaleDisplay->Release();
  IMap* map = Query<IMap>(globe);
  IArray* layers = nullptr;
  if (map) FindMatchingLayers(map, kTiledServiceLayerIid, &layers);
  LONG count = 0;
  if (layers) layers->get_Count(&count);
  for (LONG i = 0; i < count; ++i) {
    IUnknown* layer = nullptr;
    layers->get_Element(i, &layer);
    IUnknown* tagged = QueryIid(layer, kTiledServiceLayerIid);
    IUnknown* service = nullptr;
    if (tagged) CallHostSlot(tagged, 5, &service);
    IPersistStream* persist = service ? Query<IPersistStream>(service) : nullptr;
    CLSID clsid{};
    // A service layer the display holds no data set for cannot say its scale.
    LayerInfo* record = FindLayerInfo(layer);
    // The order of the tests matters: the class identifier is compared only after GetClassID has
    // filled it, and the data set is used only after both null checks.
    const bool done = persist != nullptr && SUCCEEDED(persist->GetClassID(&clsid)) && clsid == kScaleServiceClass &&
                      record != nullptr && record->dataSet != nullptr &&
                      record->dataSet->CalculateScaleFromDistance(distance, scale);
    if (persist) persist->Release();
    if (service) service->Release();
    if (tagged) tagged->Release();
    if (layer) layer->Release();
    // Leaves the loop after the releases above, so the layer that gave the scale does not keep its
    // references.
    if (done) break;
  }
  if (layers) layers->Release();
  if (map) map->Release();
  return S_OK;
}
