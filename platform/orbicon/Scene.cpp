/*
 * Links scenes, globes and the views that join them, and answers ray and surface queries from
 * elevation tiles that are already loaded. A view enters itself in its scene and its globe when it
 * is made and leaves them when it dies; a scene or globe that goes first clears the view's pointer
 * to it instead. The scene matrix supplies the observer and the view rotation, while the frustums
 * and the width give the pixel focal length from which a view picks its elevation level. Ray hits
 * and terrain points both get their heights through SurfaceAt, which works under the manager's
 * render lock. Drawing a frame is handed to the SceneRenderer.
 */
#include "platform/orbicon/Scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/orbicon/Camera.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/SceneRenderer.h"
#include "platform/orbicon/Terrain.h"
#include "platform/orbicon/ViewMath.h"

// ---------------------------------------------------------------- vozMath

void vozMath::TransformVertex(const double m[16], const WKSPointZ& in, WKSPointZ& out) {
  // The coordinates are copied before the first write, so in and out may be the same point.
  const double x = in.X, y = in.Y, z = in.Z;
  const double w = m[3] * x + m[7] * y + m[11] * z + m[15];
  // A point with w = 0 has no finite image; dividing by 1 instead keeps the raw sums and avoids a
  // division by zero.
  const double d = w != 0 ? w : 1.0;
  out.X = (m[0] * x + m[4] * y + m[8] * z + m[12]) / d;
  out.Y = (m[1] * x + m[5] * y + m[9] * z + m[13]) / d;
  out.Z = (m[2] * x + m[6] * y + m[10] * z + m[14]) / d;
}

void vozMath::TransformVertex(const double m[16], double* xyz) {
  WKSPointZ p{xyz[0], xyz[1], xyz[2]}, q{};
  TransformVertex(m, p, q);
  xyz[0] = q.X;
  xyz[1] = q.Y;
  xyz[2] = q.Z;
}

// Reduces the left half of a 4 x 8 table to the identity, which turns the right half into the
// inverse. out is written only after the last column succeeds, so it stays untouched on false, and
// m and out may be the same array.
bool vozMath::Invert(const double m[16], double out[16]) {
  // Gauss-Jordan on the 4 x 4 matrix with partial pivoting.
  double a[4][8];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // m is column-major while the table is indexed by row, hence c * 4 + r here and again when
      // the result is copied out.
      a[r][c] = m[c * 4 + r];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    // The pivot is the largest entry left in the column, so a value this small means that no
    // usable row remains and the matrix counts as singular.
    if (std::fabs(a[pivot][c]) < 1e-300) return false;
    if (pivot != c)
      for (int k = 0; k < 8; ++k) std::swap(a[c][k], a[pivot][k]);
    const double inv = 1.0 / a[c][c];
    for (int k = 0; k < 8; ++k) a[c][k] *= inv;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      // The factor needs its own copy, because the loop below sets a[r][c] to zero at k = c and
      // still needs the old value for the later columns.
      const double f = a[r][c];
      for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
    }
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[c * 4 + r] = a[r][c + 4];
  return true;
}

// ---------------------------------------------------------------- vozScene

vozScene::vozScene(vozManager* manager) : manager_(manager), renderer_(new orbicon::SceneRenderer(this)) {
  if (manager_) manager_->RegisterScene(this);
}
vozScene::~vozScene() {
  // The renderer holds a pointer back to this scene, so it goes first, while the scene's members
  // still exist.
  renderer_.reset();
  // DetachScene only clears the view's pointer. The list is therefore not changed during the loop,
  // and a view destroyed later does not call back into this scene.
  for (vozGlobeView* v : views_) v->DetachScene();
  if (manager_) manager_->UnregisterScene(this);
}

// An index outside 0..7 is ignored here and reads as false in GetModeFlag.
void vozScene::SetModeFlag(int index, bool on) {
  if (index >= 0 && index < 8) modeFlags_[index] = on;
}
bool vozScene::GetModeFlag(int index) const { return index >= 0 && index < 8 && modeFlags_[index]; }
void vozScene::SetMatrix(const double m[16]) { std::memcpy(matrix_, m, sizeof matrix_); }
void vozScene::GetMatrix(double m[16]) const { std::memcpy(m, matrix_, sizeof matrix_); }

void vozScene::SetSizeDims(int width, int height, double focal) {
  width_ = width;
  height_ = height;
  focal_ = focal;
}
void vozScene::GetSizeDims(int* width, int* height, double* focal) const {
  if (width) *width = width_;
  if (height) *height = height_;
  if (focal) *focal = focal_;
}

namespace {
void Put6(double* dst, double l, double r, double b, double t, double n, double f) {
  dst[0] = l, dst[1] = r, dst[2] = b, dst[3] = t, dst[4] = n, dst[5] = f;
}
// Null outputs are skipped, so a caller can ask for just some of the six values.
void Get6(const double* src, double* l, double* r, double* b, double* t, double* n, double* f) {
  double* out[6] = {l, r, b, t, n, f};
  for (int i = 0; i < 6; ++i)
    if (out[i]) *out[i] = src[i];
}
}  // namespace

void vozScene::SetFullFrustum(double l, double r, double b, double t, double n, double f) { Put6(full_, l, r, b, t, n, f); }
void vozScene::GetFullFrustum(double* l, double* r, double* b, double* t, double* n, double* f) const {
  Get6(full_, l, r, b, t, n, f);
}
void vozScene::SetNarrowFrustum(double l, double r, double b, double t, double n, double f) {
  Put6(narrow_, l, r, b, t, n, f);
}
void vozScene::GetNarrowFrustum(double* l, double* r, double* b, double* t, double* n, double* f) const {
  Get6(narrow_, l, r, b, t, n, f);
}
void vozScene::SetFrustumParameters(double l, double r, double b, double t, double n, double f) {
  Put6(frustum_, l, r, b, t, n, f);
}
void vozScene::GetFrustumParameters(double* l, double* r, double* b, double* t, double* n, double* f) const {
  Get6(frustum_, l, r, b, t, n, f);
}
void vozScene::SetViewParameters(const double v[6]) { SetViewParameters(v, viewDistance_); }
// Overwrites a matrix set earlier through SetMatrix. The radius is read at this moment: a later
// SetRadius does not rebuild the matrix, so set the radius first.
void vozScene::SetViewParameters(const double v[6], double distanceKm) {
  std::memcpy(viewParameters_, v, sizeof viewParameters_);
  viewDistance_ = distanceKm;
  orbicon::ViewMatrixFromParameters(viewParameters_, viewDistance_, radius_, matrix_, nullptr);
}
// Derived from the matrix rather than the view parameters, so it also follows a matrix set
// directly with SetMatrix.
void vozScene::GetObserver(double xyz[3]) const {
  const orbicon::Vec3 e = orbicon::EyeOfViewMatrix(matrix_);
  xyz[0] = e.x;
  xyz[1] = e.y;
  xyz[2] = e.z;
}
void vozScene::GetViewParameters(double v[6]) const { std::memcpy(v, viewParameters_, sizeof viewParameters_); }

// Ignores null and views already listed. orders_ runs parallel to views_, index by index, and both
// must change together; a new view gets its index as order, so the third one added gets 2.
void vozScene::AddGlobeView(vozGlobeView* view) {
  if (!view || std::find(views_.begin(), views_.end(), view) != views_.end()) return;
  views_.push_back(view);
  orders_.push_back(int(views_.size()) - 1);
}
void vozScene::RemoveGlobeView(vozGlobeView* view) {
  auto it = std::find(views_.begin(), views_.end(), view);
  if (it == views_.end()) return;
  // The order goes first because its position is computed from the iterator, which erasing from
  // views_ invalidates.
  orders_.erase(orders_.begin() + (it - views_.begin()));
  views_.erase(it);
  // The reference view is a plain pointer and would otherwise outlive the view it names.
  if (referenceView_ == view) referenceView_ = nullptr;
}
// Adds the view if it is not listed yet, then sorts both lists together. With A, B, C at 0, 1, 2,
// giving A the order 2 yields B (1), A (2), C (2): A stays ahead of C because the sort is stable.
void vozScene::SetGlobeViewOrder(vozGlobeView* view, int order) {
  AddGlobeView(view);
  auto it = std::find(views_.begin(), views_.end(), view);
  orders_[size_t(it - views_.begin())] = order;
  // Keep views sorted by order (stable for equal orders).
  std::vector<std::pair<int, vozGlobeView*>> sorted;
  for (size_t i = 0; i < views_.size(); ++i) sorted.emplace_back(orders_[i], views_[i]);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    orders_[i] = sorted[i].first;
    views_[i] = sorted[i].second;
  }
}
int vozScene::GetGlobeViewOrder(vozGlobeView* view) const {
  auto it = std::find(views_.begin(), views_.end(), view);
  return it == views_.end() ? -1 : orders_[size_t(it - views_.begin())];
}

bool vozScene::Draw() { return renderer_->Draw(); }
void vozScene::ReleaseGraphics() { renderer_->Release(); }
// Near distance over frustum width, times the width in pixels: 1000 pixels with l = -0.5, r = 0.5,
// n = 1 give 1000. The narrow frustum is tried first, then the frustum parameters; 0 means that
// neither is usable or the width is not set, and WantedElevationGrid then takes the finest level.
double vozScene::GetPixelFocal() const {
  double l = 0, r = 0, b = 0, t = 0, n = 0, f = 0;
  GetNarrowFrustum(&l, &r, &b, &t, &n, &f);
  if (!(r > l) || !(n > 0)) GetFrustumParameters(&l, &r, &b, &t, &n, &f);
  if (!(r > l) || !(n > 0) || width_ <= 0) return 0;
  return width_ * n / (r - l);
}

// ---------------------------------------------------------------- vozGlobe

vozGlobe::~vozGlobe() {
  // Views keep a plain pointer to the globe, so each one is told before the globe's memory goes.
  for (vozDataView* v : dataViews_) v->ForgetGlobe();
  for (vozGlobeView* v : globeViews_) v->DetachGlobe();
}
void vozGlobe::AddDataView(vozDataView* view) {
  if (view && std::find(dataViews_.begin(), dataViews_.end(), view) == dataViews_.end()) dataViews_.push_back(view);
}
void vozGlobe::RemoveDataView(vozDataView* view) {
  dataViews_.erase(std::remove(dataViews_.begin(), dataViews_.end(), view), dataViews_.end());
}
void vozGlobe::AddGlobeView(vozGlobeView* view) {
  if (view && std::find(globeViews_.begin(), globeViews_.end(), view) == globeViews_.end())
    globeViews_.push_back(view);
}
void vozGlobe::RemoveGlobeView(vozGlobeView* view) {
  globeViews_.erase(std::remove(globeViews_.begin(), globeViews_.end(), view), globeViews_.end());
}

// ---------------------------------------------------------------- vozGlobeView

vozGlobeView::vozGlobeView(vozGlobe* globe, vozScene* scene) : globe_(globe), scene_(scene) {
  if (scene_) scene_->AddGlobeView(this);
  if (globe_) globe_->AddGlobeView(this);
}
// A pointer is null here if that scene or globe was destroyed earlier and detached this view, so
// either order of destruction works.
vozGlobeView::~vozGlobeView() {
  if (scene_) scene_->RemoveGlobeView(this);
  if (globe_) globe_->RemoveGlobeView(this);
}

void vozGlobeView::SetLodBias(int kind, float bias) {
  if (kind >= 0 && kind < kLodKinds) lodBias_[kind] = bias;
}
// An unknown kind reads as 0, not as the default bias of 1.
float vozGlobeView::GetLodBias(int kind) const { return kind >= 0 && kind < kLodKinds ? lodBias_[kind] : 0.0f; }
void vozGlobeView::SetLodFallOff(int kind, double f) {
  if (kind >= 0 && kind < kLodKinds) lodFallOff_[kind] = f;
}
double vozGlobeView::GetLodFallOff(int kind) const { return kind >= 0 && kind < kLodKinds ? lodFallOff_[kind] : 0.0; }
void vozGlobeView::SetDataFlag(int dataType, bool on) {
  if (dataType >= 0 && dataType < 7) dataFlags_[dataType] = on;
}
bool vozGlobeView::GetDataFlag(int dataType) const { return dataType >= 0 && dataType < 7 && dataFlags_[dataType]; }
void vozGlobeView::SetMatrix(const double m[16]) { std::memcpy(matrix_, m, sizeof matrix_); }
void vozGlobeView::GetMatrix(double m[16]) const { std::memcpy(m, matrix_, sizeof matrix_); }
void vozGlobeView::GetInvMatrix(double m[16]) const {
  if (!vozMath::Invert(matrix_, m)) {
    // A singular matrix gives the identity: indices 0, 5, 10 and 15 are the diagonal.
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0 : 0.0;
  }
}
void vozGlobeView::UpdateFromScene() {
  if (!scene_) return;
  double m[16];
  scene_->GetMatrix(m);
  // The rotation only: the observer sits at the origin of the view frame.
  m[12] = m[13] = m[14] = 0;
  // Clearing the bottom row and setting m[15] to 1 leaves a pure 3 x 3 rotation, which
  // FindIntersection relies on when it uses the transpose as the inverse.
  m[3] = m[7] = m[11] = 0;
  m[15] = 1;
  std::memcpy(matrix_, m, sizeof matrix_);
}

namespace {
// Radius in metres from the globe, else from the scene, else a fixed value. The result is always
// positive, so callers divide by it without a check.
double GlobeMetres(const vozGlobe* globe, const vozScene* scene) {
  if (globe && globe->GetRadius() > 0) return globe->GetRadius() * 1000.0;
  if (scene && scene->GetRadius() > 0) return scene->GetRadius() * 1000.0;
  return 6378137.0;
}
}  // namespace

// Picks the grid level by the size of a sample on screen, kept within the levels of the set.
// Without a scene, a focal length or a distance there is nothing to measure, and the finest level
// is returned.
int vozGlobeView::WantedElevationGrid(vozDataSet* set, const double point[3]) const {
  int lo = 0, hi = 0;
  orbicon::GridLevelRange(set, &lo, &hi);
  if (!scene_) return hi;
  const double focal = scene_->GetPixelFocal();
  double eye[3];
  scene_->GetObserver(eye);
  const double dx = eye[0] - point[0], dy = eye[1] - point[1], dz = eye[2] - point[2];
  const double dist = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (!(focal > 0) || !(dist > 0)) return hi;
  // The same rule as the drawing: refine while a sample covers more pixels
  // than 2^(8 - bias).
  const double threshold = std::exp2(8.0 - GetLodBias(1));
  // Pixels covered by one level 0 sample: a cube face spans a quarter turn, shared among the
  // samples of one tile side. The distance is in globe radii, so the quotient needs no unit
  // conversion.
  const double perLevel0 = (orbicon::kPi / 2) / std::max(1, set->GetTileSize()) * focal / dist;
  // Each level halves the sample. With bias 1 the threshold is 128, so 1000 pixels shrink to 500,
  // 250 and 125 and the loop stops at level 3; bias 2 halves the threshold to 64 and gives level
  // 4.
  int level = 0;
  while (level < hi && perLevel0 / std::ldexp(1.0, level) > threshold) ++level;
  return std::max(lo, level);
}

// Finds the terrain height at a position. The first elevation layer that yields a height wins; if
// none does, the height stays 0 and level -1, which callers treat as the zero surface. The result
// is true in either case, so callers must look at level to tell them apart.
bool vozGlobeView::SurfaceAt(double lat, double lon, bool fine, double* metres, int* level, int* wanted) {
  *metres = 0;
  *level = -1;
  *wanted = -1;
  if (!globe_ || !globe_->GetManager()) return true;
  vozManager* manager = globe_->GetManager();
  const orbicon::GlobeLayers layers = orbicon::CollectLayers(globe_);
  const int face = orbicon::FaceOfGeographic(lon, lat);
  double x = 0, y = 0;
  orbicon::GeographicToFrame(face, lon, lat, x, y);
  // The level is chosen by the distance to the unit sphere, because the height is not known yet.
  const orbicon::Vec3 u = orbicon::GeoToUnit(lon, lat);
  const double p[3] = {u.x, u.y, u.z};
  // Held from the tile search until the samples are read. The loop below ends with break rather
  // than return so that the lock is always released.
  manager->EnterRenderLock();
  for (vozDataView* v : layers.elevations) {
    vozDataSet* ds = v->GetDataSet();
    const int g = WantedElevationGrid(ds, p);
    const int s = ds->GetTileLogSize();
    int row = 0, col = 0, found = -1;
    orbicon::TileOfFramePoint(face, g, x, y, &row, &col);
    // Engine levels are grid levels plus the log of the tile size. The first layer's wish is kept
    // in case no layer answers; a layer that does answer replaces it with its own.
    if (*wanted < 0) *wanted = g + s;
    Tile* t = orbicon::FindLoadedTile(manager, ds, face, g, row, col, &found);
    // Queues the wanted tile only when a different level or nothing was found, the set does not
    // report the place as empty, and the tile found is not one without data. A coarser tile can
    // still answer this call while the finer one is queued.
    if (fine && found != g && !ds->IsVirtuallyEmpty(face, g + s, row, col) && !(t && !t->HasData()))
      manager->RequestTile(ds, face, g + s, row, col, 100.0 - g);
    double m = 0;
    if (t && orbicon::ElevationFromTile(t, ds, found, x, y, &m)) {
      *metres = m;
      *level = found + s;
      *wanted = g + s;
      break;
    }
  }
  manager->LeaveRenderLock();
  return true;
}

// Turns the screen position into a ray from the observer and intersects it with the unit sphere,
// or marches along it when there is terrain. It refreshes the view matrix first, so a matrix set
// with SetMatrix is lost.
bool vozGlobeView::FindIntersection(double x, double y, WKSPointZ* hit) {
  if (hit) hit->SetEmpty();
  if (!scene_ || !hit) return false;
  UpdateFromScene();
  double l = 0, r = 0, b = 0, t = 0, n = 0, f = 0;
  scene_->GetFrustumParameters(&l, &r, &b, &t, &n, &f);
  // The frustum parameters come first here and the narrow frustum is the fallback, the reverse of
  // GetPixelFocal.
  if (!(r > l) || !(t > b) || !(n > 0)) scene_->GetNarrowFrustum(&l, &r, &b, &t, &n, &f);
  if (!(r > l) || !(t > b) || !(n > 0)) return false;
  // x = -1 maps to l, 0 to the middle and 1 to r, likewise y from b to t. Eye space looks along
  // negative z, hence -n.
  const orbicon::Vec3 eyeDir{l + (x + 1) / 2 * (r - l), b + (y + 1) / 2 * (t - b), -n};
  // The view matrix is a rotation: its transpose takes view directions to
  // globe directions.
  const double* m = matrix_;
  // Unit length makes the ray parameter a distance in globe radii, comparable with the sphere
  // radii below.
  const orbicon::Vec3 dir = orbicon::Normalized(
      {m[0] * eyeDir.x + m[1] * eyeDir.y + m[2] * eyeDir.z, m[4] * eyeDir.x + m[5] * eyeDir.y + m[6] * eyeDir.z,
       m[8] * eyeDir.x + m[9] * eyeDir.y + m[10] * eyeDir.z});
  double e[3];
  scene_->GetObserver(e);
  const orbicon::Vec3 eye{e[0], e[1], e[2]};
  const double radiusM = GlobeMetres(globe_, scene_);
  const double ts = terrainScale_;
  const bool terrain = globe_ && ts != 0 && !orbicon::CollectLayers(globe_).elevations.empty();
  double tHit = -1;
  if (!terrain) {
    tHit = orbicon::RaySphere(eye, dir, 1.0);
  } else {
    // March from the top of the highest terrain to below the lowest, then
    // bisect the crossing of the surface.
    const double top = 1.0 + orbicon::kMaxTerrainMetres * std::fabs(ts) / radiusM;
    // An observer already inside the shell starts marching at once; otherwise the march starts
    // where the ray enters the shell, and a ray that misses the shell cannot hit terrain.
    const double t0 = Length(eye) <= top ? 0.0 : orbicon::RaySphere(eye, dir, top);
    if (t0 < 0) return false;
    // The floor lies 500 m below the zero surface, scaled like the terrain: with scale 2 and a
    // radius of 6378137 m it is 1000 m down, about 0.999843.
    const double bottom = 1.0 - 500.0 * std::fabs(ts) / radiusM;
    double t1 = orbicon::RaySphere(eye + dir * t0, dir, bottom);
    if (t1 < 0) {
      // The ray leaves the terrain shell without going below it: up to the
      // far side of the top sphere.
      const orbicon::Vec3 o = eye + dir * (t0 + 1e-12);
      t1 = orbicon::RaySphere(o, dir, top);
      if (t1 < 0) t1 = 0;
    }
    // Both branches measured t1 from the entry point; adding t0 makes it a distance from the
    // observer again.
    t1 += t0;
    // Signed height over the terrain in globe radii, zero or negative at or under the surface. It
    // passes fine = false, so a ray query queues no tiles.
    auto above = [&](double tt) {
      const orbicon::Vec3 p = eye + dir * tt;
      double lon = 0, lat = 0;
      orbicon::UnitToGeo(p, lon, lat);
      double metres = 0;
      int level = -1, wanted = -1;
      SurfaceAt(lat, lon, false, &metres, &level, &wanted);
      return Length(p) - (1.0 + metres * ts / radiusM);
    };
    const int steps = 256;
    double prevT = t0, prevF = above(t0);
    // A start at or below the surface is itself the hit, and the march is skipped.
    if (prevF <= 0) tHit = t0;
    for (int i = 1; i <= steps && tHit < 0; ++i) {
      const double tt = t0 + (t1 - t0) * i / steps;
      const double fv = above(tt);
      if (fv <= 0) {
        // lo stays above the surface and hi at or below it. Forty halvings shrink one step by
        // 2^40: a range of 0.5 has steps of about 0.002, which end near 1.8e-15.
        double lo = prevT, hi = tt;
        for (int k = 0; k < 40; ++k) {
          const double mid = (lo + hi) / 2;
          if (above(mid) > 0) lo = mid;
          else hi = mid;
        }
        tHit = hi;
      }
      prevT = tt;
      prevF = fv;
    }
    (void)prevF;
  }
  if (tHit < 0) return false;
  const orbicon::Vec3 rel = dir * tHit;
  const orbicon::Vec3 v = orbicon::TransformDirection(matrix_, rel);
  hit->X = v.x;
  hit->Y = v.y;
  hit->Z = v.z;
  return true;
}

bool vozGlobeView::FindSurfacePoint(const double latLon[2], double z, bool fine, double point[3], double* extra) {
  if (extra) *extra = 0;
  if (!latLon || !point) return false;
  const double lat = latLon[0], lon = latLon[1];
  // The range test is written negated so that a NaN latitude fails too. extra has already been set
  // to 0 by then, but point is untouched.
  if (!(lat >= -90.0 && lat <= 90.0) || !std::isfinite(lon)) return false;
  double metres = 0;
  int level = -1, wanted = -1;
  SurfaceAt(lat, lon, fine, &metres, &level, &wanted);
  const double ts = terrainScale_;
  // Terrain height and z are both scaled: 1000 m of terrain and z = 10 with scale 2 lift the point
  // 2020 m, or r = 1.000317 on a globe of 6378137 m, while extra reports 1000.
  const double r = 1.0 + (metres + z) * ts / GlobeMetres(globe_, scene_);
  const orbicon::Vec3 u = orbicon::GeoToUnit(lon, lat);
  point[0] = u.x * r;
  point[1] = u.y * r;
  point[2] = u.z * r;
  if (extra) *extra = metres;
  return true;
}

// Uses only the direction of the point; its length is replaced by that of the surface. found is
// cleared first, so it is false on each failure that has a vertex to report it.
bool vozGlobeView::FindSurfacePointExt(DrapedVertex* vertex, bool fine) {
  if (!vertex) return false;
  vertex->found = false;
  const orbicon::Vec3 p{vertex->point.X, vertex->point.Y, vertex->point.Z};
  // Rejects the zero vector, which has no direction, as well as infinite and NaN coordinates.
  if (!(Length(p) > 0) || !std::isfinite(Length(p))) return false;
  double lon = 0, lat = 0;
  orbicon::UnitToGeo(p, lon, lat);
  double metres = 0;
  int level = -1, wanted = -1;
  SurfaceAt(lat, lon, fine, &metres, &level, &wanted);
  const double ts = terrainScale_;
  const double r = 1.0 + metres * ts / GlobeMetres(globe_, scene_);
  // Scales the given direction itself instead of going back through latitude and longitude, which
  // would add rounding.
  const orbicon::Vec3 u = orbicon::Normalized(p) * r;
  vertex->point.X = u.x;
  vertex->point.Y = u.y;
  vertex->point.Z = u.z;
  vertex->height = metres;
  vertex->level = level;
  vertex->wantedLevel = wanted;
  // Without elevation layers both levels stay -1, so the zero surface counts as exact.
  vertex->exact = level == wanted;
  vertex->found = true;
  return true;
}

// Looks at no tiles and takes no lock. Unlike FindSurfacePoint it does not apply the terrain scale
// to z, and the unnamed flag has no effect.
bool vozGlobeView::FindZeroSurfacePoint(const double latLon[2], double z, bool, double point[3], double* extra) {
  if (extra) *extra = 0;
  if (!latLon || !point) return false;
  const double lat = latLon[0], lon = latLon[1];
  if (!(lat >= -90.0 && lat <= 90.0) || !std::isfinite(lon)) return false;
  const double r = 1.0 + z / GlobeMetres(globe_, scene_);
  const orbicon::Vec3 u = orbicon::GeoToUnit(lon, lat);
  point[0] = u.x * r;
  point[1] = u.y * r;
  point[2] = u.z * r;
  return true;
}
