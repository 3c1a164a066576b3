// Object-model geometries converted into the display's vertex containers:
// the per-layer records with their picking id blocks, the vertex runs of
// lines and polygons, containers filled from graphics on the unit sphere,
// colours from symbols, and a layer's z factor.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer3DProperties.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "render/DrapeGeometry.h"
#include "render/OriginRelative.h"
#include "render/cachetree/GCacheTree.h"
#include "render/VectorContainers.h"

namespace {

// All parts of a container share one vertex array, and a record with an empty globe position
// separates two of them. Code that walks or extends the array has to test for it before using a
// position.
bool IsBreak(const GCVertex& v) { return v.globe.IsEmpty(); }

void SetColor(GCPart* part, const double color[4], float width) {
  for (int i = 0; i < 4; ++i) part->color[i] = static_cast<float>(color[i]);
  part->width = width;
}

// The colour of an IColor as four values in 0..1 (0xC8C8C8 and opaque
// when it gives none).
void ColorOf(IUnknown* colorObject, double out[4]) {
  LONG rgb = 0xC8C8C8;
  BYTE alpha = 255;
  velmar::ComPtr<IColor> color;
  if (colorObject) colorObject->QueryInterface(__uuidof(IColor), reinterpret_cast<void**>(&color));
  if (color) {
    LONG value = 0;
    if (SUCCEEDED(color->get_RGB(&value))) rgb = value;
    BYTE t = 255;
    if (SUCCEEDED(color->get_Transparency(&t))) alpha = t;
  }
  // The lowest byte is red, then green, then blue. The default 0xC8C8C8 gives 200 / 255, about
  // 0.784, in all three channels, and the transparency byte is used directly as alpha, so 255
  // means opaque.
  out[0] = (rgb & 0xFF) / 255.0;
  out[1] = ((rgb >> 8) & 0xFF) / 255.0;
  out[2] = ((rgb >> 16) & 0xFF) / 255.0;
  out[3] = alpha / 255.0;
}

// Grows a container's vertex array to hold capacity records, keeping its
// parts; false (the container as it was) when memory runs out.
bool Grow(GCVertices* c, int capacity) { return c->Reserve(capacity, c->PartCount()); }

}  // namespace

// Ties the current vector list to a layer and copies the layer's 3D settings into it as -1 or 0
// flags, which the conversion methods read later. A getter that fails leaves its flag as it was,
// and a layer without these settings still gets its id base, hash entry and data set.
void Skyvane::RegisterVectorContainer(IUnknown* layer) {
  VectorContainerList* L = currentVectorList;
  if (layer == nullptr || L == nullptr) return;
  L->idBase = NextVectorIdBase();
  // The key is the layer's address, so a lookup must use the same interface pointer that was
  // passed here.
  recordHash.SetAt(static_cast<int64_t>(reinterpret_cast<intptr_t>(layer)), L);
  if (L->internalDataSet == nullptr) L->internalDataSet = new gmxiDataSet(static_cast<SimpleSkyvane*>(this));
  velmar::ComPtr<ILayerEditSettings3D> settings;
  layer->QueryInterface(__uuidof(ILayerEditSettings3D), reinterpret_cast<void**>(&settings));
  LONG surfaceCount = 0, heightMode = 0;
  if (settings) {
    VARIANT_BOOL b = 0;
    if (SUCCEEDED(settings->get_UseFeatureTransform(&b))) L->useFeatureTransform = b ? -1 : 0;
    b = 0;
    if (SUCCEEDED(settings->get_PerFeatureCloaking(&b))) L->perFeatureCloaking = b ? -1 : 0;
    IUnknown* heightObject = nullptr;
    if (SUCCEEDED(settings->get_FeatureTransform(&heightObject)) && heightObject != nullptr) {
      L->featureTransform = velmar::ComPtr<IUnknown>(heightObject);
      // The smart pointer now holds its own reference, so the one handed over by the getter is
      // given back here.
      heightObject->Release();
    }
    settings->get_SurfaceCount(&surfaceCount);
    settings->get_HeightMode(&heightMode);
    L->absoluteHeights = surfaceCount != 0 ? -1 : 0;
    b = 0;
    if (SUCCEEDED(settings->get_HeightSourceFlag(&b))) L->heightSourceFlag = b ? -1 : 0;
    if (L->heightSourceFlag) {
      b = 0;
      if (SUCCEEDED(settings->get_PointHeightsFromGeometry(&b))) L->pointHeightsFromGeometry = b ? -1 : 0;
    }
  }
  // These four flags are derived rather than read, so they restart from zero and a second
  // registration does not inherit the results of the first.
  L->zeroSurfaceAnchor = L->forceDrape = L->polygonLayer = L->pointLayer = 0;
  if (settings && L->useFeatureTransform) {
    LONG shapeType = 0;
    settings->get_FeatureShapeType(&shapeType);
    if (shapeType == 4) L->polygonLayer = -1;
    if (shapeType == 1 || shapeType == 2) L->pointLayer = -1;
    // The zero-surface anchor needs a feature transformation, no surfaces, and height mode 3 or 4.
    // A layer that sets the height source flag must also take point heights from the geometry; one
    // without that flag passes this part of the test at once.
    if ((L->pointHeightsFromGeometry || !L->heightSourceFlag) && surfaceCount == 0 &&
        (heightMode == 3 || heightMode == 4))
      L->zeroSurfaceAnchor = -1;
  }
  // Draping stays forced except on a layer that has the height source flag and was not marked as a
  // polygon layer above. The polygon mark is set only with a feature transformation in use, so
  // other layers are decided by the height source flag alone.
  L->forceDrape = (!L->polygonLayer && L->heightSourceFlag) ? 0 : -1;
}

// Converts one geometry into the current list. Points and multipatches go to
// SymbolToVectorContainers; other types that expose a vertex array become runs of records, in the
// edit container while in edit line mode and otherwise in the primary. Snapshots holding the same
// feature are then hidden. The list, its feature and its symbol must be set beforehand, as
// PrepareFeatureSymbol does.
void Skyvane::GeometryToVectorContainers(IUnknown* geometryObject) {
  VectorContainerList* L = currentVectorList;
  if (vectorDrawingOff || L == nullptr || geometryObject == nullptr) return;
  if (markerMode && !featureEditing) L->featureId = -1;
  velmar::ComPtr<IGeometry> geometry;
  if (FAILED(geometryObject->QueryInterface(__uuidof(IGeometry), reinterpret_cast<void**>(&geometry))) || !geometry)
    return;
  // The layer's feature transformation gives the geometry to draw from the
  // geometry in the display's reference.
  bool transformed = false;
  velmar::ComPtr<IFeatureTransform3D> transform(L->featureTransform.GetInterfacePtr());
  if (L->useFeatureTransform && L->feature && transform) {
    velmar::ComPtr<IGeometry> projected = GeometryInReference(geometry, spatialReference);
    IUnknown* drawn = nullptr;
    // The replacement is taken only when the call succeeds and returns an object that is a
    // geometry; otherwise the original is drawn. A replaced geometry counts as transformed, which
    // later turns off the z factor and draping for it.
    if (SUCCEEDED(transform->GetDrawnGeometry(static_cast<ISkyvane3*>(this), L->feature.GetInterfacePtr(), &drawn, VARIANT_FALSE,
                                              projected.GetInterfacePtr())) &&
        drawn != nullptr) {
      velmar::ComPtr<IGeometry> replaced(drawn);
      drawn->Release();
      if (replaced) {
        geometry = replaced;
        transformed = true;
      }
    }
  }
  LONG type = 0;
  if (FAILED(geometry->get_GeometryType(&type))) return;
  if (type == 1) {
    // A point draws as the record's symbol, or not at all.
    if (!L->symbol) return;
    if (markerMode && symbolHeading == 0 && !transformed) geometry = GeometryInReference(geometry, spatialReference);
  }
  if (type == 1 || type == 9) {
    redrawPending = 1;
    SymbolToVectorContainers(geometry.GetInterfacePtr(), type == 1, transformed);
    return;
  }
  velmar::ComPtr<IVertexArray> view;
  geometry->QueryInterface(__uuidof(IVertexArray), reinterpret_cast<void**>(&view));
  if (!view) return;
  redrawPending = 1;
  drape::ShapeBuffer shape(view.GetInterfacePtr(), nullptr, 0);
  if (!shape.Usable()) return;
  const int parts = shape.partCount, points = shape.pointCount;
  const double R = globeRadius > 0 ? globeRadius : 6378137.0;
  // The count decides where this geometry goes in the primary: the first one uses part 0 from
  // record 0, and later ones are appended behind the existing records with a part of their own.
  L->geometryCount += 1;

  bool alreadyCloaked = false;
  // Looks for snapshots of this feature. One that is already cloaked prevents a second
  // CloakFeature call below, and one whose superseded generation lies beyond the current edit
  // generation is marked with 32767 and, outside edit line mode, hidden.
  for (auto it = L->snapshots.rbegin(); it != L->snapshots.rend(); ++it) {
    GCVertices* s = *it;
    if (s == nullptr || s->PartCount() < 1 || s->Part(0)->featureId != L->featureId) continue;
    GCPart* first = s->Part(0);
    if (first->cloakedHere && first->cloaked) alreadyCloaked = true;
    if (first->supersededGen > editGeneration && L->featureId >= 0) {
      first->supersededGen = 32767;
      if (!editLineMode) s->hidden = -1;
    }
  }

  double color[4];
  float width;
  if (useListColor) {
    std::copy(L->color, L->color + 4, color);
    width = L->width;
  } else {
    std::copy(currentGLColor, currentGLColor + 4, color);
    width = currentLineWidth;
  }
  width = std::max(width, 3.0f);

  bool cloakedNow = false;
  if (!alreadyCloaked && featureEditing && L->featureId >= 0 && engineManager)
    cloakedNow = engineManager->CloakFeature(L->dataSet, L->featureId);
  // Transformed geometry is not draped. Otherwise draping is off only when the layer has absolute
  // heights and draping is not forced; for example, absolute heights with forceDrape at -1 still
  // give -1.
  const int16_t draped = transformed ? 0 : ((L->absoluteHeights && !L->forceDrape) ? 0 : -1);
  // Besides part 0 this sets the draped flag and kind of the whole container, so it is meant for
  // the geometry that starts at record 0. Applied to an appended one, it would overwrite the
  // feature id and colour of the first.
  auto firstPartSettings = [&](GCVertices* c) {
    GCPart* f = c->Part(0);
    f->selected = -1;
    f->featureId = L->featureId;
    f->cloakedHere = f->cloaked = cloakedNow ? -1 : 0;
    SetColor(f, color, width);
    c->draped = draped;
    c->kind = type;
  };

  GCVertices* target = nullptr;
  int base = 0;
  if (editLineMode) {
    if (L->editContainer == nullptr) L->editContainer = new GCVertices(parts + points);
    target = L->editContainer;
    firstPartSettings(target);
  } else {
    target = L->primary;
    if (L->geometryCount <= 1) {
      if (target) firstPartSettings(target);
    } else if (target && target->vertices && target->count >= -1 && target->count <= target->capacity - 1) {
      // New records start after the last real vertex, so trailing breaks are overwritten. With a
      // count of 5 and a break in record 4, base becomes 4, and the new part's firstVertex marks
      // where the geometries divide.
      base = std::max(target->count, 0);
      while (base > 0 && IsBreak(target->vertices[base - 1])) --base;
      // The part normally follows the geometry number, but it steps back over parts that start at
      // the same base, so a predecessor that added no records gives up its part. For the third
      // geometry in a container with two parts, index is 2 and a part is added.
      int index = std::min(L->geometryCount - 1, target->PartCount());
      while (index > 0 && index - 1 < target->PartCount() && target->Part(index - 1)->firstVertex == base) --index;
      if (index >= target->PartCount()) {
        target->SetPartCount(target->PartCount() + 1);
        index = target->PartCount() - 1;
      }
      // The pointer is fetched after SetPartCount, which may move the parts. Picking and symbol
      // fields are reset because the part may have served another geometry.
      GCPart* part = target->Part(index);
      SetColor(part, color, width);
      part->pickOwner = L->pickOwner;
      part->featureId = L->featureId;
      part->symbolIndex = -1;
      part->symbolByte = 255;
      part->queryId = 0;
      part->symbolSize = 0;
      part->labels = 0;
      part->secondPass = 0;
      part->selected = -1;
      if (cloakedNow) part->cloakedHere = part->cloaked = -1;
      part->firstVertex = base;
    }
  }

  // Room for every point and a break after each part. Growing keeps the
  // parts set up above; a container that cannot grow ends the conversion.
  const int need = parts + base + points;
  bool createdOrGrown = false;
  bool created = false;
  if (target == nullptr) {
    target = new GCVertices();
    created = createdOrGrown = true;
  } else if (target->capacity < need - 1) {
    // The last part needs no break, so need is one more than the records written: 3 parts with 10
    // points take 12 records while need is 13. That is why a capacity of need - 1 is accepted
    // without growing.
    if (!Grow(target, need)) return;
    createdOrGrown = true;
  }
  if (createdOrGrown) {
    // With base above 0, part 0 belongs to an earlier geometry and keeps its settings.
    if (base == 0) {
      firstPartSettings(target);
      target->scale = 1.0 / R;
    }
    if (target->vertices == nullptr) {
      target->vertices = static_cast<GCVertex*>(std::malloc(sizeof(GCVertex) * size_t(need)));
      if (target->vertices == nullptr) {
        // Only a container made in this call is destroyed on failure. One that existed before
        // still belongs to the list, which goes on pointing to it.
        if (created) {
          target->Free();
          delete target;
        }
        return;
      }
      target->capacity = need;
    }
    if (editLineMode) L->editContainer = target;
    else L->primary = target;
  }
  target->draped = draped;

  // Records are rewritten when the container is new, has grown, is the edit line, or holds fewer
  // than this geometry can need. Two parts with ten points need 11 records, so a first geometry
  // that finds 11 or more in the primary leaves them untouched.
  const bool fill = createdOrGrown || editLineMode || target->count < points - 1 + base + parts;
  if (fill) {
    GCVertex* records = target->vertices;
    int v = 0;
    for (LONG p = 0; p < parts; ++p) {
      int64_t start = 0, end = 0;
      if (!shape.Part(p, &start, &end)) start = end = 0;  // a part out of range is empty
      for (int64_t j = start; j < end; ++j) {
        // The record is written in place before it is known whether it will be kept. If it is
        // dropped, v does not advance and the next vertex or break overwrites it.
        GCVertex& r = records[base + v];
        r.lon = shape.X(j);
        r.lat = shape.Y(j);
        double z = shape.HasZ() ? shape.Z(j) : 0.0;
        if (std::isnan(z)) z = 0.0;
        else if (!transformed) z *= L->zFactor;
        r.height = z;
        double placedHeight = z;
        WKSPointZ globe{0, 0, 0};
        // Absolute heights are measured from the zero surface, others from the terrain surface.
        // Both calls return the placed height and the globe position, which replace the raw z
        // below.
        const HRESULT hr = L->absoluteHeights
                               ? GetZeroSurfaceHeight(r.lon, r.lat, z, &placedHeight, &globe)
                               : SurfaceHeightEx(r.lon, r.lat, z, VARIANT_FALSE, VARIANT_TRUE, &placedHeight, &globe);
        if (FAILED(hr)) {
          // No terrain to place on: the vertex sits at its height over the bare globe.
          double g[3];
          GlobePosition(r.lon, r.lat, z, g);
          globe = WKSPointZ{g[0], g[1], g[2]};
          placedHeight = z;
        }
        r.height = placedHeight;
        r.globe = globe;
        // Consecutive points that land on exactly the same globe position collapse into one
        // record. The test on v comes first so that the first vertex is kept without looking at
        // the record before base, which belongs to another geometry or lies outside the array.
        const bool kept = v == 0 || records[base + v - 1].globe.X != globe.X ||
                          records[base + v - 1].globe.Y != globe.Y || records[base + v - 1].globe.Z != globe.Z;
        if (kept) {
          r.state = GCVertexState{};
          r.state.selected = 0;
          r.state.cloaked = 0;
          r.state.shared = 0;
          ++v;
        }
      }
      if (p + 1 < parts) {
        // The break follows the last vertex written: after an empty part
        // it replaces the break before it, so no record is left unwritten.
        int k = base + v;
        while (k > 1 && k - 1 >= base && IsBreak(records[k - 1])) --k;
        if (k >= 0 && k <= target->capacity - 1) {
          // With base 0 and three vertices, the break goes to record 3 and v becomes 4. If the
          // next part is empty, k steps back from 4 to 3, the same break is written again and v
          // stays 4.
          records[k] = GCVertex{};
          records[k].globe.SetEmpty();
          v = k - base + 1;
        }
      }
    }
    target->count = base + v;
  }

  // The live polygon ring: the primary draws the closing segment from its
  // last vertex to the edit container's first.
  if (!editLineMode && L->editContainer && L->primary && L->editContainer->kind == 4 && L->editContainer->count > 2) {
    GCVertices* P = L->primary;
    if (P->count < 2) {
      // A primary with fewer than two vertices has no segment to extend, so it draws nothing while
      // the ring is live.
      P->count = 0;
    } else if (P->capacity >= 3 || Grow(P, 3)) {
      // The last vertex is copied after any growth, since growing may move the array. From five
      // vertices, record 4 moves to record 1, the edit container's first vertex goes to record 2,
      // and three records remain.
      const GCVertex last = P->vertices[P->count - 1];
      P->vertices[1] = last;
      P->vertices[2] = L->editContainer->vertices[0];
      P->count = 3;
    }
  }

  for (GCVertices* s : L->snapshots) {
    if (s == nullptr || s->PartCount() < 1) continue;
    // Without a feature id nothing is being replaced, so all snapshots become visible again. With
    // one, the snapshots of that feature are hidden so that they do not show beside its new
    // geometry.
    if (L->featureId < 0) {
      s->hidden = 0;
    } else if (s->Part(0)->featureId == L->featureId) {
      s->hidden = -1;
      if (s->Part(0)->supersededGen > editGeneration) s->Part(0)->supersededGen = 32767;
    }
  }
}


// While a feature is drawn for editing, the symbol's anchor is moved by the
// difference between where it is and what the view shows at its pixel, and
// the geometry with it, when the camera asks for it (its screen-correction
// query). Without a camera, a viewer or a surface point the anchor stays.
void Skyvane::CorrectAnchorOnScreen(IUnknown* geometry, bool zeroSurface, double z, double* x, double* y) {
  using nimbrel::om::Ref;
  const Ref<ICamera> camera = currentCamera ? nimbrel::om::QueryAs<ICamera>(currentCamera) : Ref<ICamera>();
  VARIANT_BOOL wanted = VARIANT_FALSE;
  if (!camera || camera->get_ScreenCorrection(&wanted) != S_OK || wanted == 0 || mainViewer == nullptr) return;
  double placed = z;
  WKSPointZ globe{0, 0, 0};
  const HRESULT hr = zeroSurface ? GetZeroSurfaceHeight(*x, *y, z, &placed, &globe)
                                 : SurfaceHeightEx(*x, *y, z, VARIANT_FALSE, VARIANT_TRUE, &placed, &globe);
  if (FAILED(hr)) return;
  // The frame's view: its scene matrix and narrow frustum.
  const double s = frame.matrixScale != 0 ? frame.matrixScale : 1.0;
  // The stored frustum is in scaled units, so its six values are divided by the matrix scale
  // before they are combined with the scene matrix.
  const double l = frame.narrow[0] / s, r = frame.narrow[1] / s, b = frame.narrow[2] / s, t = frame.narrow[3] / s;
  const double n = frame.narrow[4] / s, f = frame.narrow[5] / s;
  // Each difference is a divisor in the projection matrix, so a frustum without width, height or
  // depth leaves the anchor where it is.
  if (!(r != l && t != b && f != n)) return;
  // This is the OpenGL perspective frustum matrix in column order, as gluProject expects it.
  const double projection[16] = {2 * n / (r - l), 0, 0, 0, 0, 2 * n / (t - b), 0, 0, (r + l) / (r - l),
                                 (t + b) / (t - b), -(f + n) / (f - n), -1, 0, 0, -2 * f * n / (f - n), 0};
  const GLint viewport[4] = {frame.viewport[0], frame.viewport[1], frame.viewport[2], frame.viewport[3]};
  double wx = 0, wy = 0, wz = 0;
  if (gluProject(globe.X, globe.Y, globe.Z, frame.sceneMatrix, projection, viewport, &wx, &wy, &wz) != GL_TRUE)
    return;
  Ref<IPoint> hit;
  Ref<IUnknown> owner, object;
  // gluProject counts y from the bottom of the window while the lookup takes it from the top, so y
  // is flipped: in a viewport 600 high, 150 becomes 450.
  const HRESULT located = LocateEx(mainViewer, LONG(wx), LONG(viewport[3] - wy), VARIANT_FALSE, VARIANT_TRUE,
                                   hit.put(), owner.put(), object.put());
  lastLocatedPixel[0] = lastLocatedPixel[1] = -99;
  double x2 = 0, y2 = 0;
  if (located != S_OK || !hit || FAILED(hit->QueryCoords(&x2, &y2)) || !std::isfinite(x2) || !std::isfinite(y2))
    return;
  // The anchor moves away from the point found by the full difference. If it is at x = 10 and the
  // view shows 10.2 at its pixel, dx is -0.2 and the anchor goes to 9.8. The geometry is moved by
  // the same amount so that both stay together.
  const double dx = *x - x2, dy = *y - y2;
  *x += dx;
  *y += dy;
  if (const Ref<ITransform2D> move = nimbrel::om::QueryAs<ITransform2D>(geometry)) move->Move(dx, dy);
}

// Gives each point or multipatch one part and one anchor record in the edit container, both at
// index n - 1, and records its drawing into a tree owned through that part. The anchor is placed
// first, because the multipatch tree takes its origin from it.
void Skyvane::SymbolToVectorContainers(IGeometry* geometry, bool point, bool transformed) {
  VectorContainerList* L = currentVectorList;
  const double R = globeRadius > 0 ? globeRadius : 6378137.0;
  L->geometryCount += 1;
  const int n = L->geometryCount;
  double color[4];
  if (useListColor) std::copy(L->color, L->color + 4, color);
  else std::copy(currentGLColor, currentGLColor + 4, color);

  GCVertices* E = L->editContainer;
  // A part that was recorded before is refilled in place: cloaking and container setup are
  // skipped, and its tree is cleared and recorded again further down.
  const bool reuse = E && E->PartCount() > 0 && E->Part(0)->drawable && n <= E->count;
  if (!reuse) {
    bool alreadyCloaked = false;
    for (auto it = L->snapshots.rbegin(); it != L->snapshots.rend(); ++it) {
      GCVertices* s = *it;
      if (s == nullptr || s->PartCount() < 1 || s->Part(0)->featureId != L->featureId) continue;
      // In edit line mode an existing snapshot of the feature is enough, so no symbol is recorded
      // for it.
      if (editLineMode) return;
      GCPart* first = s->Part(0);
      if (first->cloakedHere && first->cloaked) alreadyCloaked = true;
      if (first->supersededGen > editGeneration) {
        first->supersededGen = 32767;
        s->hidden = -1;
      }
    }
    if (E == nullptr) {
      E = new GCVertices(n);
      if (E->vertices == nullptr) {
        E->Free();
        delete E;
        return;
      }
      L->editContainer = E;
    } else if (n > E->capacity && !E->Reserve(n, n)) {
      return;
    }
    E->kind = 9;
    E->scale = 1.0 / R;
    if (!E->Reserve(n, n)) return;
    GCPart* part = E->Part(n - 1);
    // The old drawable is released before the new tree takes its place, and the part is fetched
    // after Reserve because growing may move the parts.
    part->DropDrawable();
    part->shared = 0;
    part->drawable = new GCacheTree();
    part->featureId = L->featureId;
    if (!alreadyCloaked && L->dataSet && engineManager) {
      // The first flag notes that cloaking was tried for this part; the second is set only when
      // the engine reports success.
      part->cloakedHere = -1;
      if (engineManager->CloakFeature(L->dataSet, L->featureId)) part->cloaked = -1;
    }
  }
  E->kind = 9;
  if (!E->Reserve(n, n) || E->capacity < n) return;
  GCPart* part = E->Part(n - 1);
  if (part->drawable == nullptr) part->drawable = new GCacheTree();
  GCacheTree* tree = part->drawable;
  tree->Clear(false);
  part->selected = -1;
  part->firstVertex = n - 1;
  part->pickOwner = L->pickOwner;
  part->featureId = L->featureId;
  if (transformed)
    for (int i = 0; i < 4; ++i) part->color[i] = static_cast<float>(color[i]);

  // The anchor: the centre of the envelope; a point's height from the
  // geometry when the layer places points by their heights.
  IEnvelope* e = nullptr;
  if (FAILED(geometry->get_Envelope(&e)) || e == nullptr) return;
  velmar::ComPtr<IEnvelope> box;
  box.Attach(e);
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0, zmin = 0;
  box->get_XMin(&xmin), box->get_YMin(&ymin), box->get_XMax(&xmax), box->get_YMax(&ymax);
  if (FAILED(box->get_ZMin(&zmin)) || std::isnan(zmin)) zmin = 0.0;
  double ax = 0.5 * (xmin + xmax), ay = 0.5 * (ymin + ymax);
  // A multipatch gets 0 here, as does a point on a layer that does not use geometry heights.
  // Otherwise a point at 50 with a z factor of 2 is anchored at 100.
  const double az = point && (L->absoluteHeights || L->pointHeightsFromGeometry) ? zmin * L->zFactor : 0.0;
  if (screenCorrection && !transformed) CorrectAnchorOnScreen(geometry, L->absoluteHeights != 0, az, &ax, &ay);

  // For a newly added part the count is raised only now, so the early returns above leave it
  // uncounted instead of exposing a part without an anchor.
  E->count = n;
  GCVertex& record = E->vertices[n - 1];
  record = GCVertex{};
  record.lon = ax;
  record.lat = ay;
  double placed = az;
  WKSPointZ globe{0, 0, 0};
  // The terrain is used unless the layer has absolute heights, or the geometry was transformed and
  // the layer anchors on the zero surface.
  const bool onTerrain = (!transformed || !L->zeroSurfaceAnchor) && !L->absoluteHeights;
  const HRESULT hr = onTerrain ? SurfaceHeightEx(ax, ay, az, VARIANT_FALSE, VARIANT_TRUE, &placed, &globe)
                               : GetZeroSurfaceHeight(ax, ay, az, &placed, &globe);
  if (FAILED(hr)) {
    double g[3];
    GlobePosition(ax, ay, az, g);
    globe = WKSPointZ{g[0], g[1], g[2]};
    placed = az;
  }
  record.height = placed;
  record.globe = globe;
  E->draped = 0;

  // Record the symbol or the multipatch into the part's tree under the
  // draw lock, then put the display's drawing state back.
  const uint8_t savedMode = drawMode;
  GCacheTree* savedDrawTree = drawTree;
  GCacheTree* savedRecordingTree = recordingTree;
  const int16_t savedOrigin = ::DrawOverlayMatrixFlag();
  double savedColor[4], savedFactors[4];
  // Recording overwrites the display's current colour and draw factors, so both are copied and put
  // back afterwards; otherwise the next geometry would pick up this symbol's colour.
  std::copy(currentGLColor, currentGLColor + 4, savedColor);
  std::copy(drawFactors + 4, drawFactors + 8, savedFactors);
  VARIANT_BOOL savedLock = VARIANT_FALSE;
  get_DrawLock(&savedLock);
  ::DrawOverlayMatrixFlag() = 0;
  drawTree = tree;
  put_DrawLock(-1);
  if (point) {
    drawMode = 1;
    recordingTree = tree;
    RecordSymbol(L->symbol.GetInterfacePtr(), 0);
    // The tree is read back from the display rather than from the local pointer, so the part holds
    // whichever tree the recording ended with.
    part->drawable = recordingTree;
    part->shared = -1;
    part->ownsShared = -1;  // recorded for this part alone: it goes with the part
    part->heading = markerMode ? static_cast<float>(symbolHeading) : 0.0f;
    part->worldSized = L->worldSizedSymbols;
    // Symbols that are not world sized replace the 1 / R scale with this fixed one. It is a field
    // of the container, so it applies to all of its parts.
    if (L->worldSizedSymbols == 0) E->scale = 0.0027;
    part->symbolSize = symbolSize;
  } else {
    drawMode = 2;
    std::copy(color, color + 4, currentGLColor);
    tree->AddGroupNode();
    // The graphics colour leads the tree; parts with a material of their
    // own give theirs.
    SetColor91(color[0], color[1], color[2], color[3]);
    tree->hasOrigin = 1;
    tree->origin[0] = ax;
    tree->origin[1] = ay;
    // On a layer placed on terrain without heights of its own, the origin lies at the lowest z of
    // the multipatch. A base at 120 gives an origin height of 120; in the other cases it is az,
    // which is 0 for a multipatch.
    tree->origin[2] = (!L->absoluteHeights && !L->zeroSurfaceAnchor && !L->pointHeightsFromGeometry) ? zmin : az;
    DrawWithMultiPatchDrawer(geometry, true);
    double low = DBL_MAX, high = -DBL_MAX;
    tree->ConvertToGlobe(R, transformed ? 1.0 : L->zFactor, 0.0, &low, &high);
  }
  drawTree = savedDrawTree;
  recordingTree = savedRecordingTree;
  drawMode = savedMode;
  std::copy(savedColor, savedColor + 4, currentGLColor);
  std::copy(savedFactors, savedFactors + 4, drawFactors + 4);
  ::DrawOverlayMatrixFlag() = savedOrigin;
  put_DrawLock(savedLock);
  drawMode = 0;

  // This pass also serves refilled parts, which skipped the snapshot search at the start.
  for (GCVertices* s : L->snapshots) {
    if (s == nullptr || s->PartCount() < 1 || s->Part(0)->featureId != L->featureId) continue;
    if (s->Part(0)->supersededGen > editGeneration) {
      s->Part(0)->supersededGen = 32767;
      s->hidden = -1;
    }
  }
}

// Fills a container with the positions of a line or polygon on the unit sphere, without terrain,
// height or z factor. The kind is stored even for types it rejects, and ApplySymbolToContainer
// depends on it to choose the symbol interface. An empty geometry returns S_FALSE and leaves the
// old records.
HRESULT Skyvane::FillContainerFromGraphic(IUnknown* graphic, GCVertices* container) {
  if (graphic == nullptr || container == nullptr) return E_POINTER;
  velmar::ComPtr<IGeometry> geometry;
  HRESULT hr = graphic->QueryInterface(__uuidof(IGeometry), reinterpret_cast<void**>(&geometry));
  if (FAILED(hr) || !geometry) return FAILED(hr) ? hr : E_NOINTERFACE;
  LONG type = 0;
  if (FAILED(hr = geometry->get_GeometryType(&type))) return hr;
  container->kind = type;
  if (type != 3 && type != 4) return E_NOTIMPL;
  VARIANT_BOOL empty = 0;
  if (FAILED(hr = geometry->get_IsEmpty(&empty))) return hr;
  if (empty) return S_FALSE;
  velmar::ComPtr<IVertexArray> view;
  geometry->QueryInterface(__uuidof(IVertexArray), reinterpret_cast<void**>(&view));
  if (!view) return E_INVALIDARG;
  drape::ShapeBuffer shape(view.GetInterfacePtr(), nullptr, 0);
  if (FAILED(shape.result)) return shape.result;
  // Scratch of this thread: every display converts on its own thread.
  thread_local std::vector<WKSPointZ> positions;
  positions.clear();
  if (shape.Usable()) {
    positions.reserve(std::max<size_t>(512, size_t(shape.pointCount) + size_t(shape.partCount)));
    const double d2r = M_PI / 180.0;
    for (LONG p = 0; p < shape.partCount; ++p) {
      int64_t start = 0, end = 0;
      if (!shape.Part(p, &start, &end)) start = end = 0;
      bool havePrevious = false;
      WKSPointZ previous{0, 0, 0};
      for (int64_t j = start; j < end; ++j) {
        const double lon = shape.X(j) * d2r, lat = shape.Y(j) * d2r;
        // Longitude and latitude in degrees become a point at distance 1 from the centre:
        // longitude 90 on the equator gives (0, 1, 0).
        const WKSPointZ q{std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
        if (!havePrevious) {
          positions.push_back(q);
          previous = q;
          havePrevious = true;
          continue;
        }
        const double dx = q.X - previous.X, dy = q.Y - previous.Y, dz = q.Z - previous.Z;
        const double d2 = dx * dx + dy * dy + dz * dz;
        // A squared chord of 0.25 is an angle of about 29 degrees. Longer steps are split once and
        // not again, so a 90 degree step becomes two of 45.
        if (d2 >= 0.25) {
          // One midpoint on the great circle, at the mean of the two lengths.
          const double mx = previous.X + q.X, my = previous.Y + q.Y, mz = previous.Z + q.Z;
          const double ml = std::sqrt(mx * mx + my * my + mz * mz);
          const double la = std::sqrt(previous.X * previous.X + previous.Y * previous.Y + previous.Z * previous.Z);
          const double lb = std::sqrt(q.X * q.X + q.Y * q.Y + q.Z * q.Z);
          // For (1, 0, 0) and (0, 1, 0) the sum has length 1.414, so s is about 0.707 and the
          // midpoint lies back on the sphere. Opposite points whose sum has length zero have no
          // unique midpoint and get none.
          const double s = ml > 0 ? 0.5 * (la + lb) / ml : 0.0;
          if (ml > 0) positions.push_back(WKSPointZ{mx * s, my * s, mz * s});
        }
        // Repeated points are dropped, and previous moves only with a stored point, so the next
        // distance is measured from what is really in the list.
        if (d2 > 0) {
          positions.push_back(q);
          previous = q;
        }
      }
      if (p + 1 < shape.partCount) positions.push_back(WKSPointZ::Empty());
    }
  }
  const int n = static_cast<int>(positions.size());
  if (container->capacity < n && !Grow(container, n)) {
    // Running out of memory still returns S_OK, with a count of 0, so a caller that must tell
    // whether anything was stored has to look at the count.
    container->count = 0;
    return S_OK;
  }
  if (container->vertices == nullptr && n > 0) {
    container->vertices = static_cast<GCVertex*>(std::malloc(sizeof(GCVertex) * size_t(n)));
    if (container->vertices == nullptr) {
      container->count = 0;
      return S_OK;
    }
    container->capacity = n;
  }
  for (int i = 0; i < n; ++i) {
    // Each record is reset first because the array may hold old data; only the globe position is
    // filled in.
    container->vertices[i] = GCVertex{};
    container->vertices[i].globe = positions[size_t(i)];
  }
  container->count = n;
  return S_OK;
}

// Sets colour, and for lines width, on part 0. The container's kind must already be set, because 3
// asks for a line symbol, 4 for a fill symbol, and anything else is refused.
HRESULT Skyvane::ApplySymbolToContainer(IUnknown* symbol, GCVertices* container) {
  if (symbol == nullptr || container == nullptr) return E_POINTER;
  if (container->PartCount() < 1) container->SetPartCount(1);
  GCPart* part = container->Part(0);
  velmar::ComPtr<IColor> color;
  if (container->kind == 3) {
    velmar::ComPtr<ILineSymbol> line;
    symbol->QueryInterface(__uuidof(ILineSymbol), reinterpret_cast<void**>(&line));
    if (!line) return E_INVALIDARG;
    double w = 0.0;
    // The symbol's width is scaled by an eighth, so 16 becomes 2. If it cannot be read, the part
    // keeps the width it had.
    if (SUCCEEDED(line->get_Width(&w))) part->width = static_cast<float>(w * 0.125);
    line->get_Color(&color);
  } else if (container->kind == 4) {
    velmar::ComPtr<IFillSymbol> fill;
    symbol->QueryInterface(__uuidof(IFillSymbol), reinterpret_cast<void**>(&fill));
    if (!fill) return E_INVALIDARG;
    fill->get_Color(&color);
  } else {
    return E_NOTIMPL;
  }
  double c[4];
  // A symbol that gives no colour leaves the pointer null, and ColorOf then supplies its opaque
  // grey.
  ColorOf(color.GetInterfacePtr(), c);
  for (int i = 0; i < 4; ++i) part->color[i] = static_cast<float>(c[i]);
  return S_OK;
}

// Both factors become 1 before the layer is asked, so a layer without 3D settings still yields
// usable numbers. noSurface is written only when the surface count can be read; otherwise the
// caller's own value stands.
HRESULT Skyvane::GetLayerZFactor(IUnknown* layer, VARIANT_BOOL* noSurface, double* baseFactor, double* zFactor) {
  if (layer == nullptr || noSurface == nullptr || baseFactor == nullptr || zFactor == nullptr) return E_POINTER;
  *baseFactor = 1.0;
  *zFactor = 1.0;
  velmar::ComPtr<ILayerEditSettings3D> settings;
  layer->QueryInterface(__uuidof(ILayerEditSettings3D), reinterpret_cast<void**>(&settings));
  if (settings) {
    double z = 1.0;
    if (SUCCEEDED(settings->get_ZFactor(&z))) *zFactor = z;
    LONG surfaces = 0;
    if (SUCCEEDED(settings->get_SurfaceCount(&surfaces))) *noSurface = surfaces <= 0 ? VARIANT_TRUE : VARIANT_FALSE;
  }
  return S_OK;
}

// Loads the current list with the feature's symbol, colour and width, and then the layer and
// feature that GeometryToVectorContainers works from, so it has to run before that method. A null
// feature skips the symbol work but is still stored.
void Skyvane::PrepareFeatureSymbol(IUnknown* layer, IUnknown* feature) {
  VectorContainerList* L = currentVectorList;
  if (L == nullptr) return;
  if (feature) {
    velmar::ComPtr<IUnknown> symbol;
    GetFeatureSymbol(&symbol, layer, feature);
    if (symbol) {
      velmar::ComPtr<IColor> color;
      velmar::ComPtr<IFillSymbol> fill;
      velmar::ComPtr<ILineSymbol> line;
      // Fill is tried before line, so a symbol that offers both interfaces gives its fill colour
      // and leaves the list's width unchanged.
      symbol->QueryInterface(__uuidof(IFillSymbol), reinterpret_cast<void**>(&fill));
      if (fill) {
        fill->get_Color(&color);
      } else {
        symbol->QueryInterface(__uuidof(ILineSymbol), reinterpret_cast<void**>(&line));
        if (line) {
          line->get_Color(&color);
          double w = 0.0;
          if (SUCCEEDED(line->get_Width(&w))) L->width = static_cast<float>(w);
        }
      }
      // The symbol's entry in the display's symbol table (made when new:
      // the table's own entry point renders it, the symbol itself standing
      // in for its rendered form where that fails) becomes current.
      const int32_t found = FindSymbol(symbol.GetInterfacePtr());
      // Indices up to 0x7FFE fit the signed 16-bit field and are used directly. A missing or
      // larger one goes through SetSymbol instead.
      if (found >= 0 && found <= 0x7FFE) currentSymbolIndex = static_cast<int16_t>(found);
      else SetSymbol(symbol.GetInterfacePtr());
      velmar::ComPtr<IUnknown> rendered;
      {
        // The table is read under its mutex, and the smart pointer is filled while it is held, so
        // the entry can be used after the lock is released.
        std::lock_guard<std::mutex> lock(drawableSymbolsLock);
        const size_t index = static_cast<uint16_t>(currentSymbolIndex) & 0x7FFF;
        if (currentSymbolIndex >= 0 && index < drawableSymbols.size())
          rendered = velmar::ComPtr<IUnknown>(drawableSymbols[index]);
      }
      // A 3D marker is drawn as the record's symbol, in its colour and size.
      if (rendered && SymbolHasLayerOfType(rendered.GetInterfacePtr())) {
        L->symbol = rendered;
        useListColor = -1;
        velmar::ComPtr<IMarkerSymbol> marker(rendered.GetInterfacePtr());
        if (marker) {
          velmar::ComPtr<IColor> markerColor;
          // The marker's colour goes through a separate pointer, so a failed or null result keeps
          // the colour found earlier.
          if (SUCCEEDED(marker->get_Color(&markerColor)) && markerColor) color = markerColor;
          double size = 0.0;
          if (SUCCEEDED(marker->get_Size(&size))) L->width = static_cast<float>(size);
        }
        velmar::ComPtr<ILayerEditSettings3D> settings;
        if (layer) layer->QueryInterface(__uuidof(ILayerEditSettings3D), reinterpret_cast<void**>(&settings));
        VARIANT_BOOL worldSized = VARIANT_FALSE;
        if (settings && SUCCEEDED(settings->get_WorldSizedSymbols(&worldSized)))
          L->worldSizedSymbols = worldSized ? -1 : 0;
      }
      if (color) {
        ColorOf(color.GetInterfacePtr(), L->color);
        // With this flag set, the conversion methods take the list's own colour and width in place
        // of the display's current ones.
        useListColor = -1;
      }
    }
  }
  L->layer = layer;
  L->feature = feature;
}
