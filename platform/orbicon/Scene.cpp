#include "platform/orbicon/Scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/orbicon/Manager.h"

// ---------------------------------------------------------------- vozMath

void vozMath::TransformVertex(const double m[16], const WKSPointZ& in, WKSPointZ& out) {
  const double x = in.X, y = in.Y, z = in.Z;
  const double w = m[3] * x + m[7] * y + m[11] * z + m[15];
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

bool vozMath::Invert(const double m[16], double out[16]) {
  // Gauss-Jordan on the 4 x 4 matrix with partial pivoting.
  double a[4][8];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m[c * 4 + r];
      a[r][c + 4] = r == c ? 1.0 : 0.0;
    }
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    if (std::fabs(a[pivot][c]) < 1e-300) return false;
    if (pivot != c)
      for (int k = 0; k < 8; ++k) std::swap(a[c][k], a[pivot][k]);
    const double inv = 1.0 / a[c][c];
    for (int k = 0; k < 8; ++k) a[c][k] *= inv;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
    }
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[c * 4 + r] = a[r][c + 4];
  return true;
}

// ---------------------------------------------------------------- vozScene

vozScene::vozScene(vozManager* manager) : manager_(manager) {
  if (manager_) manager_->RegisterScene(this);
}
vozScene::~vozScene() {
  if (manager_) manager_->UnregisterScene(this);
}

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
void vozScene::SetViewParameters(const double v[6]) { std::memcpy(viewParameters_, v, sizeof viewParameters_); }
void vozScene::GetViewParameters(double v[6]) const { std::memcpy(v, viewParameters_, sizeof viewParameters_); }

void vozScene::AddGlobeView(vozGlobeView* view) {
  if (!view || std::find(views_.begin(), views_.end(), view) != views_.end()) return;
  views_.push_back(view);
  orders_.push_back(int(views_.size()) - 1);
}
void vozScene::RemoveGlobeView(vozGlobeView* view) {
  auto it = std::find(views_.begin(), views_.end(), view);
  if (it == views_.end()) return;
  orders_.erase(orders_.begin() + (it - views_.begin()));
  views_.erase(it);
  if (referenceView_ == view) referenceView_ = nullptr;
}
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

bool vozScene::Draw() { return false; }

// ---------------------------------------------------------------- vozGlobeView

vozGlobeView::vozGlobeView(vozGlobe* globe, vozScene* scene) : globe_(globe), scene_(scene) {
  if (scene_) scene_->AddGlobeView(this);
}
vozGlobeView::~vozGlobeView() {
  if (scene_) scene_->RemoveGlobeView(this);
}

void vozGlobeView::SetLodBias(int kind, float bias) {
  if (kind >= 0 && kind < kLodKinds) lodBias_[kind] = bias;
}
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
    for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0 : 0.0;
  }
}

bool vozGlobeView::FindIntersection(double, double, WKSPointZ* hit) {
  if (hit) hit->SetEmpty();
  return false;
}
bool vozGlobeView::FindSurfacePoint(const double*, double, bool, double*, double* extra) {
  if (extra) *extra = 0;
  return false;
}
bool vozGlobeView::FindSurfacePointExt(DrapedVertex* vertex, bool) {
  if (vertex) vertex->found = false;
  return false;
}
bool vozGlobeView::FindZeroSurfacePoint(const double*, double, bool, double*, double* extra) {
  if (extra) *extra = 0;
  return false;
}
