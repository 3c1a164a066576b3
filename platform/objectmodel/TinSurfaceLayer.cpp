// TIN surface layers over DEM rasters, and the surface query they answer.
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/Persist.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerExtensionList.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/SpatialReferenceData.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/objectmodel/Surface.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

// The heights at the DEM's cell centres (immutable once read: every thread
// may sample it).
struct HeightField {
  // Column and row counts; z holds w * h heights row by row, starting with the row at gt[3].
  int w = 0, h = 0;
  // GDAL's geotransform: gt[0] and gt[3] are the outer corner of the first cell, gt[1] and gt[5]
  // the column and row steps. Either step may be negative. ReadHeightField refuses rotated
  // rasters, so gt[2] and gt[4] are zero and x and y can be located separately.
  double gt[6] = {};
  std::vector<float> z;
  bool hasNoData = false;
  double noData = 0;
  bool wraps = false;  // 360 degrees of longitude: the columns close the ring
  // May be null, so users test it first; without it a query takes the envelope's coordinates as
  // the field's own.
  Ref<ISpatialReference> sr;

  bool Usable(float v) const { return !std::isnan(v) && !(hasNoData && static_cast<double>(v) == noData); }
  // No bounds check: the indexes must come from an Axis whose valid flag is true.
  float At(int row, int col) const { return z[static_cast<size_t>(row) * static_cast<size_t>(w) + static_cast<size_t>(col)]; }

  // Where a coordinate lies among the centres: the two neighbouring
  // indexes and the fraction between them (valid false outside the hull).
  struct Axis {
    int i0 = 0, i1 = 0;
    // Runs from 0 to 1 inclusive: the last centre is reached as fraction 1 of the last pair, which
    // keeps i1 inside the grid.
    double f = 0;
    bool valid = false;
  };
  Axis LocateX(double x) const {
    Axis a;
    if (w < 2 || !std::isfinite(x)) return a;
    // Subtracting 0.5 moves the origin from the cell's edge to its centre. With gt[0] = -180 and
    // gt[1] = 1, x = -179.5 gives u = 0 and x = -179.25 gives 0.25.
    double u = (x - gt[0]) / gt[1] - 0.5;
    if (wraps) {
      // fmod keeps the sign of u, so a negative remainder is lifted by w. With 360 one-degree
      // columns from -180, x = -180 gives -0.5, then 359.5, which blends column 359 with column 0
      // half and half.
      u = std::fmod(u, static_cast<double>(w));
      if (u < 0) u += w;
      // A tiny negative u can round to exactly w after the addition. The clamp then gives the last
      // column with fraction 1, which is still column 0's height.
      a.i0 = std::min(static_cast<int>(std::floor(u)), w - 1);
      a.i1 = (a.i0 + 1) % w;
    } else {
      // Nothing is extrapolated: the outer half cell, between the edge and the first or last
      // centre, has no height.
      if (u < 0 || u > w - 1) return a;
      a.i0 = std::min(static_cast<int>(std::floor(u)), w - 2);
      a.i1 = a.i0 + 1;
    }
    a.f = u - a.i0;
    a.valid = true;
    return a;
  }
  Axis LocateY(double y) const {
    Axis a;
    if (h < 2 || !std::isfinite(y)) return a;
    // With the usual negative gt[5], v grows from north to south, as the rows do. There is no
    // wrapping in this direction.
    const double v = (y - gt[3]) / gt[5] - 0.5;
    if (v < 0 || v > h - 1) return a;
    a.i0 = std::min(static_cast<int>(std::floor(v)), h - 2);
    a.i1 = a.i0 + 1;
    a.f = v - a.i0;
    a.valid = true;
    return a;
  }
  // The height in the quad (ax, ay), split along the diagonal from its
  // corner (ay.i0, ax.i0) to (ay.i1, ax.i1); NaN where there is none.
  double Interpolate(const Axis& ax, const Axis& ay) const {
    if (!ax.valid || !ay.valid) return NAN;
    const double fu = ax.f, fv = ay.f;
    // Both triangles share these two corners, so if either is unusable the whole quad has no
    // height.
    const float a = At(ay.i0, ax.i0), d = At(ay.i1, ax.i1);
    if (!Usable(a) || !Usable(d)) return NAN;
    // The triangle a, b, d. With a = 10, b = 20, d = 40, fu = 0.5 and fv = 0.25 the height is 10 +
    // 0.5 * 10 + 0.25 * 20 = 20. On the diagonal (fu = fv) both formulas reduce to a + fu * (d -
    // a), so the triangles meet without a step.
    if (fu >= fv) {
      const float b = At(ay.i0, ax.i1);
      if (!Usable(b)) return NAN;
      return a + fu * (static_cast<double>(b) - a) + fv * (static_cast<double>(d) - b);
    }
    // A missing b or c voids only its own triangle; the other half of the quad still answers.
    const float c = At(ay.i1, ax.i0);
    if (!Usable(c)) return NAN;
    return a + fv * (static_cast<double>(c) - a) + fu * (static_cast<double>(d) - c);
  }
  double Sample(double x, double y) const { return Interpolate(LocateX(x), LocateY(y)); }
};

// Reads the whole first band into memory as floats and closes the dataset on return, so later
// queries never touch the file. Null on failure.
std::shared_ptr<const HeightField> ReadHeightField(const char* path) {
  QuietGdalErrors();
  GDALAllRegister();
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path, GDAL_OF_RASTER | GDAL_OF_READONLY));
  if (!ds || ds->GetRasterCount() < 1) return nullptr;
  auto f = std::make_shared<HeightField>();
  f->w = ds->GetRasterXSize();
  f->h = ds->GetRasterYSize();
  // The product is taken in double so that it cannot overflow int. The limit is 400 million cells,
  // about 1.6 GB of floats; 20000 x 20000 just passes.
  if (f->w <= 0 || f->h <= 0 || static_cast<double>(f->w) * f->h > 4.0e8) return nullptr;
  // Zero steps are refused because LocateX and LocateY divide by them.
  if (ds->GetGeoTransform(f->gt) != CE_None || f->gt[2] != 0 || f->gt[4] != 0 || f->gt[1] == 0 || f->gt[5] == 0)
    return nullptr;
  GDALRasterBand* band = ds->GetRasterBand(1);
  int has = 0;
  f->noData = band->GetNoDataValue(&has);
  f->hasNoData = has != 0;
  try {
    f->z.resize(static_cast<size_t>(f->w) * static_cast<size_t>(f->h));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (band->RasterIO(GF_Read, 0, 0, f->w, f->h, f->z.data(), f->w, f->h, GDT_Float32, 0, 0, nullptr) != CE_None)
    return nullptr;
  // A raster that names no reference is taken as longitude and latitude in degrees (4326), so it
  // may wrap too.
  bool geographic = true;
  if (const OGRSpatialReference* sr = ds->GetSpatialRef()) {
    geographic = sr->IsGeographic() != 0;
    WrapSpatialReference(DataFromOgr(*sr), f->sr.put());
  } else {
    CreateSpatialReferenceFromCode(4326, f->sr.put());
  }
  // The tolerance (3.6e-7 degrees) absorbs rounding in the step: 3600 columns of 0.1 close the
  // ring, 3599 do not.
  f->wraps = geographic && std::fabs(std::fabs(f->w * f->gt[1]) - 360.0) < 1e-9 * 360.0;
  return f;
}

// The checks of a query's arguments; the grid's data and shape on success.
HRESULT OpenGrid(IEnvelope* envelope, VARIANT* noData, VARIANT* grid, SAFEARRAY** array, LONG* rows, LONG* cols,
                 double box[4]) {
  if (envelope == nullptr || noData == nullptr || grid == nullptr) return E_INVALIDARG;
  // The grid must be passed by reference, since the heights are written into the caller's own
  // array.
  if (noData->vt != VT_R4 || grid->vt != (VT_BYREF | VT_ARRAY | VT_R4) || grid->pparray == nullptr) return E_INVALIDARG;
  SAFEARRAY* a = *grid->pparray;
  if (a == nullptr || SafeArrayGetDim(a) != 2 || SafeArrayGetElemsize(a) != 4) return E_INVALIDARG;
  // The starting bounds describe an empty range, so a bound that cannot be read does not leave a
  // random count.
  LONG lo1 = 0, hi1 = -1, lo2 = 0, hi2 = -1;
  // Dimension 1 of a SAFEARRAY varies fastest in memory, so it counts columns and each row is a
  // contiguous run of floats. Lower bounds need not be zero: 1 to 256 counts 256.
  SafeArrayGetLBound(a, 1, &lo1);
  SafeArrayGetUBound(a, 1, &hi1);
  SafeArrayGetLBound(a, 2, &lo2);
  SafeArrayGetUBound(a, 2, &hi2);
  *cols = hi1 - lo1 + 1;
  *rows = hi2 - lo2 + 1;
  if (*cols <= 0 || *rows <= 0) return E_INVALIDARG;
  envelope->QueryCoords(&box[0], &box[1], &box[2], &box[3]);
  for (int i = 0; i < 4; ++i)
    if (!std::isfinite(box[i])) return E_INVALIDARG;
  // A box without width or height is refused, which keeps the cell steps in QueryField positive.
  if (!(box[2] > box[0]) || !(box[3] > box[1])) return E_INVALIDARG;
  *array = a;
  return S_OK;
}

// Fills the grid with heights at its cell centres, top row first. A null field is no error: each
// cell gets the noData value.
HRESULT QueryField(const HeightField* field, IEnvelope* envelope, VARIANT* noData, VARIANT* grid) {
  SAFEARRAY* array = nullptr;
  LONG rows = 0, cols = 0;
  double box[4];
  HRESULT hr = OpenGrid(envelope, noData, grid, &array, &rows, &cols, box);
  if (FAILED(hr)) return hr;
  Ref<ISpatialReference> from;
  envelope->get_SpatialReference(from.put());
  const bool project = field != nullptr && from && field->sr && !SameSpatialReference(from.get(), field->sr.get());
  float* data = nullptr;
  // From here a failure sets hr and breaks instead of returning, so that the access is released at
  // the end.
  if (FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data))) || data == nullptr) return E_INVALIDARG;
  const float none = noData->fltVal;
  std::vector<double> xs(static_cast<size_t>(cols)), ys(static_cast<size_t>(cols));
  // Size of one output cell. A box from -180 to 180 over 4 columns has dx = 90 and samples at
  // -135, -45, 45 and 135.
  const double dx = (box[2] - box[0]) / cols, dy = (box[3] - box[1]) / rows;
  hr = S_OK;
  // In the field's own reference the columns lie at the same places on
  // every line: located once.
  std::vector<HeightField::Axis> columns;
  if (field != nullptr && !project) {
    columns.resize(static_cast<size_t>(cols));
    for (LONG c = 0; c < cols; ++c) columns[c] = field->LocateX(box[0] + (c + 0.5) * dx);
  }
  for (LONG r = 0; r < rows && SUCCEEDED(hr); ++r) {
    float* line = data + static_cast<size_t>(r) * static_cast<size_t>(cols);
    if (field == nullptr) {
      for (LONG c = 0; c < cols; ++c) line[c] = none;
      continue;
    }
    if (!project) {
      const HeightField::Axis ay = field->LocateY(box[3] - (r + 0.5) * dy);
      for (LONG c = 0; c < cols; ++c) {
        const double v = field->Interpolate(columns[c], ay);
        line[c] = std::isnan(v) ? none : static_cast<float>(v);
      }
      continue;
    }
    // ProjectPoints replaces the coordinates in place, so both arrays are filled afresh for each
    // line. After a failure the lines already written keep their heights.
    for (LONG c = 0; c < cols; ++c) {
      xs[c] = box[0] + (c + 0.5) * dx;
      ys[c] = box[3] - (r + 0.5) * dy;
    }
    if (!ProjectPoints(from.get(), field->sr.get(), xs.size(), xs.data(), ys.data(), nullptr)) {
      hr = E_FAIL;
      break;
    }
    for (LONG c = 0; c < cols; ++c) {
      // A point projected to a non-finite coordinate fails the test in LocateX or LocateY and ends
      // as noData.
      const double v = field->Sample(xs[c], ys[c]);
      line[c] = std::isnan(v) ? none : static_cast<float>(v);
    }
  }
  SafeArrayUnaccessData(array);
  return hr;
}

// The surface: both query interfaces and the intermediate one.
class Surface final : public ISurfaceQuery, public ISurfaceQuery2, public ISurfaceIntermediate {
 public:
  // Shares the heights with the layer, so a surface stays usable after the layer is released or
  // reloaded.
  explicit Surface(std::shared_ptr<const HeightField> field) : field_(std::move(field)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // IUnknown is reached through one fixed base, because COM compares that pointer to tell
    // whether two interfaces belong to the same object.
    if (riid == IID_IUnknown || riid == ISurfaceQuery::kIID) return static_cast<ISurfaceQuery*>(this);
    if (riid == ISurfaceQuery2::kIID) return static_cast<ISurfaceQuery2*>(this);
    if (riid == ISurfaceIntermediate::kIID) return static_cast<ISurfaceIntermediate*>(this);
    return nullptr;
  }
  HRESULT QueryGrid(IEnvelope* envelope, IUnknown*, VARIANT* noData, VARIANT* grid) override {
    return QueryField(field_.get(), envelope, noData, grid);
  }
  HRESULT get_IsEmpty(VARIANT_BOOL* empty) override {
    return empty ? (*empty = field_ ? VARIANT_FALSE : VARIANT_TRUE, S_OK) : E_POINTER;
  }

 private:
  ~Surface() = default;
  std::shared_ptr<const HeightField> field_;
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Searched after the directories are cut off, so a dot in a folder name does not count.
  // "/data/alps.v2.tif" gives "alps.v2", and ".dem" stays whole.
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// A layer whose data is one HeightField, read by Open either directly or through Load. Until that
// succeeds get_Valid answers false, and get_Extent and get_Surface fail.
class TinSurfaceLayer final : public ILayer,
                              public ILayerExtentSource,
                              public ITinSurfaceLayer,
                              public ILayerExtensions,
                              public IPersistStream {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ILayer::kIID) return static_cast<ILayer*>(this);
    if (riid == ILayerExtentSource::kIID) return static_cast<ILayerExtentSource*>(this);
    if (riid == ITinSurfaceLayer::kIID) return static_cast<ITinSurfaceLayer*>(this);
    if (riid == ILayerExtensions::kIID) return static_cast<ILayerExtensions*>(this);
    if (riid == IPersistStream::kIID || riid == IPersist::kIID) return static_cast<IPersistStream*>(this);
    return nullptr;
  }

  HRESULT Open(const std::string& path) {
    field_ = ReadHeightField(path.c_str());
    if (!field_) return E_FAIL;
    path_ = path;
    // Only an empty name is filled in, so the name that Load has just restored survives.
    if (name_.empty()) name_ = BaseName(path);
    return S_OK;
  }

  // ---- ILayer: it draws nothing itself (its heights are its data).
  HRESULT get_Name(BSTR* n) override {
    if (!n) return E_POINTER;
    const std::u16string w = nimbrel::win::Utf8ToUtf16(name_);
    *n = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return S_OK;
  }
  HRESULT put_Name(BSTR n) override {
    name_ = n ? nimbrel::win::Utf16ToUtf8(std::u16string_view(n, SysStringLen(n))) : std::string();
    return S_OK;
  }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return v ? (*v = field_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return get_Extent(e); }
  HRESULT get_MinimumScale(double* s) override { return s ? (*s = 0, S_OK) : E_POINTER; }
  // Scale limits are accepted but not kept; both getters answer 0.
  HRESULT put_MinimumScale(double) override { return S_OK; }
  HRESULT get_MaximumScale(double* s) override { return s ? (*s = 0, S_OK) : E_POINTER; }
  HRESULT put_MaximumScale(double) override { return S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return v ? (*v = visible_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_Visible(VARIANT_BOOL v) override { return visible_ = v != VARIANT_FALSE, S_OK; }
  HRESULT get_Cached(VARIANT_BOOL* v) override { return v ? (*v = cached_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_Cached(VARIANT_BOOL v) override { return cached_ = v != VARIANT_FALSE, S_OK; }
  // Accepted without effect: the layer stays in the raster's own reference.
  HRESULT putref_SpatialReference(ISpatialReference*) override { return S_OK; }
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override { return E_NOTIMPL; }

  // ---- ILayerExtentSource: the raster's own extent and reference.
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    *sr = nullptr;
    if (!field_ || !field_->sr) return S_FALSE;
    field_->sr.CopyTo(sr);
    return S_OK;
  }
  HRESULT get_Extent(IEnvelope** e) override {
    if (!e) return E_POINTER;
    *e = nullptr;
    if (!field_) return E_FAIL;
    const double* gt = field_->gt;
    // These are the outer cell edges, half a cell beyond the centres where heights begin. The
    // steps can have either sign, hence fmin and fmax below.
    const double xa = gt[0], xb = gt[0] + field_->w * gt[1], ya = gt[3], yb = gt[3] + field_->h * gt[5];
    return CreateEnvelope(std::fmin(xa, xb), std::fmin(ya, yb), std::fmax(xa, xb), std::fmax(ya, yb),
                          field_->sr.get(), e);
  }

  // ---- ITinSurfaceLayer
  HRESULT get_Surface(IUnknown** surface) override {
    if (!surface) return E_POINTER;
    *surface = nullptr;
    if (!field_) return E_FAIL;
    // Each call makes a new surface over the same shared heights.
    return HandOut(static_cast<ISurfaceQuery*>(new (std::nothrow) Surface(field_)), IID_IUnknown,
                   reinterpret_cast<void**>(surface));
  }

  // ---- ILayerExtensions
  HRESULT get_ExtensionCount(LONG* n) override { return extensions_.Count(n); }
  HRESULT get_Extension(LONG i, IUnknown** e) override { return extensions_.Get(i, e); }
  HRESULT AddExtension(IUnknown* e) override { return extensions_.Add(e); }
  HRESULT RemoveExtension(LONG i) override { return extensions_.Remove(i); }

  // ---- IPersistStream: version, name, path, visibility (extensions are the
  // display's and are not carried).
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_TinSurfaceLayer, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    // Load reads these fields in the same order. Only the path is stored, not the heights, so the
    // raster must still be readable at that path when the layer is loaded.
    const bool ok = io::Write<uint16_t>(s, 1) && io::WriteString(s, name_) && io::WriteString(s, path_) &&
                    io::Write<uint8_t>(s, visible_ ? 1 : 0);
    return ok ? S_OK : E_FAIL;
  }
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    uint8_t visible = 1;
    std::string name, path;
    // Read into locals first, so a short stream or a version other than 1 leaves the layer
    // unchanged.
    if (!io::Read(s, version) || version != 1 || !io::ReadString(s, name) || !io::ReadString(s, path) ||
        !io::Read(s, visible))
      return E_FAIL;
    name_ = name;
    visible_ = visible != 0;
    // Name and visibility are already replaced here, and they stay so even when the raster cannot
    // be opened.
    return Open(path);
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    size->QuadPart = 16 + name_.size() + path_.size();
    return S_OK;
  }

 private:
  ~TinSurfaceLayer() = default;
  std::shared_ptr<const HeightField> field_;
  std::string name_, path_;
  bool visible_ = true, cached_ = false;
  LayerExtensionList extensions_;
};

// Makes a layer without heights, to be filled by Load.
HRESULT CreateTinSurfaceLayer(IUnknown* outer, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  return HandOut(static_cast<ILayer*>(new (std::nothrow) TinSurfaceLayer()), iid, ppv);
}

}  // namespace

HRESULT OpenTinSurfaceLayer(const char* path, ILayer** layer) {
  if (!layer) return E_POINTER;
  *layer = nullptr;
  if (!path || !*path) return E_INVALIDARG;
  // The local reference owns the layer, so a failed Open releases it on return; detach passes the
  // ownership to the caller.
  Ref<TinSurfaceLayer> l(new TinSurfaceLayer(), false);
  if (FAILED(l->Open(path))) return E_FAIL;
  *layer = static_cast<ILayer*>(l.detach());
  return S_OK;
}

// With no field, get_IsEmpty answers true and a valid grid query succeeds with noData throughout.
HRESULT CreateEmptySurface(IUnknown** surface) {
  if (!surface) return E_POINTER;
  *surface = nullptr;
  return HandOut(static_cast<ISurfaceQuery*>(new (std::nothrow) Surface(nullptr)), IID_IUnknown,
                 reinterpret_cast<void**>(surface));
}

void RegisterSurfaceClasses() { nimbrel::com::RegisterClassCreator(CLSID_TinSurfaceLayer, CreateTinSurfaceLayer); }

}  // namespace nimbrel::om
