/*
 * Picks a PROJ operation between two spatial references and applies it to single positions.
 * ChooseTransformation turns each reference into PROJ text, builds both systems in a fresh context
 * and wraps the resulting operation in an object that owns the operation and the context.
 * ApplyTransformation gets that object back as a plain IUnknown, recognises it by an id private to
 * this code and runs the position through it.
 */
#include "platform/objectmodel/Transformations.h"

#include <proj.h>
#include <proj_experimental.h>

#include <cmath>
#include <mutex>
#include <string>

namespace nimbrel::om {
namespace {

inline constexpr IID IID_ProjTransformation = MakeGuid("5B0E7C61-3E44-4F55-9E2B-1E7A4C0D9F12");

// The PROJ text of a reference: "EPSG:h" or "EPSG:h+EPSG:v"; empty when the
// reference has no code.
std::string CrsText(ISpatialReference* sr, bool* vertical) {
  *vertical = false;
  LONG code = 0;
  if (sr == nullptr || FAILED(sr->get_FactoryCode(&code)) || code <= 0) return {};
  // Codes from 100000 up go to the ESRI authority and lower ones to EPSG: 102100 gives
  // ESRI:102100, 4326 gives EPSG:4326.
  std::string text = (code >= 100000 ? "ESRI:" : "EPSG:") + std::to_string(code);
  IPCSVertical* pv = nullptr;
  if (SUCCEEDED(sr->QueryInterface(__uuidof(IPCSVertical), reinterpret_cast<void**>(&pv))) && pv != nullptr) {
    IVerticalCoordinateSystem* vcs = nullptr;
    if (SUCCEEDED(pv->get_VerticalCoordinateSystem(&vcs)) && vcs != nullptr) {
      LONG v = -1;
      vcs->get_FactoryCode(&v);
      if (v > 0) text += "+EPSG:" + std::to_string(v);
      *vertical = v >= 0;
      vcs->Release();
    }
    pv->Release();
  }
  return text;
}

// A 2D system stands for its ellipsoidal-height 3D form.
PJ* CreateCrs(PJ_CONTEXT* ctx, const std::string& text) {
  PJ* crs = proj_create(ctx, text.c_str());
  if (crs == nullptr) return nullptr;
  // A compound system already has its vertical part, so only the others are promoted. If promotion
  // fails, the system is used as created.
  if (proj_get_type(crs) != PJ_TYPE_COMPOUND_CRS) {
    PJ* promoted = proj_crs_promote_to_3D(ctx, nullptr, crs);
    if (promoted != nullptr) {
      proj_destroy(crs);
      crs = promoted;
    }
  }
  return crs;
}

class ProjTransformation final : public IUnknown {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == IID_ProjTransformation ? static_cast<IUnknown*>(this) : nullptr;
  }
  ProjTransformation(PJ_CONTEXT* ctx, PJ* op) : ctx_(ctx), op_(op) {}
  ~ProjTransformation() {
    // The operation was made in the context, so it has to go first.
    proj_destroy(op_);
    proj_context_destroy(ctx_);
  }
  bool Apply(double* x, double* y, double* z) {
    // A PROJ operation and its context must not be used by two threads at once.
    std::lock_guard<std::mutex> hold(lock_);
    PJ_COORD c = proj_coord(*x, *y, *z, 0);
    // PROJ keeps an error number until it is cleared, so without this a failure on an earlier
    // point would also reject this one. The results are checked before x, y and z are written, so
    // a failure leaves them as they were.
    proj_errno_reset(op_);
    const PJ_COORD r = proj_trans(op_, PJ_FWD, c);
    if (proj_errno(op_) != 0 || !std::isfinite(r.xyz.x) || !std::isfinite(r.xyz.y) || !std::isfinite(r.xyz.z))
      return false;
    *x = r.xyz.x;
    *y = r.xyz.y;
    *z = r.xyz.z;
    return true;
  }

 private:
  std::mutex lock_;
  PJ_CONTEXT* ctx_;
  PJ* op_;
};

}  // namespace

HRESULT ChooseTransformation(ISpatialReference* from, ISpatialReference* to, IEnvelope* extent,
                             IUnknown** transformation) {
  if (transformation == nullptr) return E_POINTER;
  *transformation = nullptr;
  bool fromVertical = false, toVertical = false;
  const std::string source = CrsText(from, &fromVertical);
  const std::string target = CrsText(to, &toVertical);
  if (source.empty() || target.empty()) return E_INVALIDARG;
  PJ_CONTEXT* ctx = proj_context_create();
  if (ctx == nullptr) return E_OUTOFMEMORY;
  proj_context_set_enable_network(ctx, 0);
  proj_log_level(ctx, PJ_LOG_NONE);
  PJ* src = CreateCrs(ctx, source);
  PJ* dst = CreateCrs(ctx, target);
  PJ_AREA* area = nullptr;
  // PROJ wants the area in degrees of longitude and latitude, so the extent counts only when the
  // source is geographic. Otherwise area stays null and PROJ chooses without a region.
  if (extent != nullptr && from != nullptr) {
    IGeographicCoordinateSystem* gcs = nullptr;
    if (SUCCEEDED(from->QueryInterface(__uuidof(IGeographicCoordinateSystem), reinterpret_cast<void**>(&gcs))) &&
        gcs != nullptr) {
      double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
      extent->get_XMin(&xmin);
      extent->get_YMin(&ymin);
      extent->get_XMax(&xmax);
      extent->get_YMax(&ymax);
      if (std::isfinite(xmin) && std::isfinite(ymax)) {
        area = proj_area_create();
        proj_area_set_bbox(area, xmin, ymin, xmax, ymax);
      }
      gcs->Release();
    }
  }
  PJ* op = src != nullptr && dst != nullptr ? proj_create_crs_to_crs_from_pj(ctx, src, dst, area, nullptr) : nullptr;
  if (area != nullptr) proj_area_destroy(area);
  proj_destroy(src);
  proj_destroy(dst);
  // Normalising yields a second operation that takes longitude or easting first, whatever order
  // the authority declares (EPSG:4326 puts latitude first). The operation it came from can then be
  // destroyed.
  PJ* normalised = op != nullptr ? proj_normalize_for_visualization(ctx, op) : nullptr;
  proj_destroy(op);
  if (normalised == nullptr) {
    proj_context_destroy(ctx);
    return E_FAIL;
  }
  *transformation = new (std::nothrow) ProjTransformation(ctx, normalised);
  // Without the wrapper nothing else owns the operation and the context, so both are freed here.
  if (*transformation == nullptr) {
    proj_destroy(normalised);
    proj_context_destroy(ctx);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

bool ApplyTransformation(IUnknown* transformation, double* x, double* y, double* z) {
  if (transformation == nullptr) return false;
  IUnknown* t = nullptr;
  // An object of another class does not know this id and gives false, which is what makes the
  // downcast below valid.
  if (FAILED(transformation->QueryInterface(IID_ProjTransformation, reinterpret_cast<void**>(&t))) || t == nullptr)
    return false;
  const bool ok = static_cast<ProjTransformation*>(t)->Apply(x, y, z);
  t->Release();
  return ok;
}

}  // namespace nimbrel::om
