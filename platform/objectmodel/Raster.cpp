// Rasters over GDAL, pixel blocks and the raster renderer.
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/com/Persist.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/objectmodel/SpatialReferenceData.h"

namespace nimbrel::om {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Types without a case of their own, the complex ones among them, share code 11, for which
// SampleSize gives 0.
LONG CodeOfGdalType(GDALDataType t) {
  switch (t) {
    case GDT_Byte: return 3;
    case GDT_UInt16: return 5;
    case GDT_Int16: return 6;
    case GDT_UInt32: return 7;
    case GDT_Int32: return 8;
    case GDT_Float32: return 9;
    case GDT_Float64: return 10;
    default: return 11;
  }
}

// Bytes flagged as signed (a GeoTIFF's PIXELTYPE=SIGNEDBYTE) are code 4.
bool IsSignedByte(GDALRasterBand* band) {
  if (band->GetRasterDataType() != GDT_Byte) return false;
  const char* kind = band->GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
  return kind != nullptr && std::strcmp(kind, "SIGNEDBYTE") == 0;
}

LONG CodeOfBand(GDALRasterBand* band) {
  return IsSignedByte(band) ? 4 : CodeOfGdalType(band->GetRasterDataType());
}

// Bytes one sample takes in a block. Codes 0 to 3 each use a whole byte. The 0 for other codes
// doubles as the validity test in Create and put_PixelType.
size_t SampleSize(LONG code) {
  switch (code) {
    case 0: case 1: case 2: case 3: case 4: return 1;
    case 5: case 6: return 2;
    case 7: case 8: case 9: return 4;
    case 10: return 8;
    default: return 0;
  }
}

VARTYPE VarTypeOf(LONG code) {
  switch (code) {
    case 4: return VT_I1;
    case 5: return VT_UI2;
    case 6: return VT_I2;
    case 7: return VT_UI4;
    case 8: return VT_I4;
    case 9: return VT_R4;
    case 10: return VT_R8;
    default: return VT_UI1;
  }
}

// Writes v as sample number k, which is an index and not a byte offset. Values are clamped before
// the cast because converting an out-of-range double to an integer is undefined; fractions are cut
// off. For code 3, 300 becomes 255, -5 becomes 0 and 12.9 becomes 12. Clamping does not catch NaN,
// so callers must replace it first.
void StoreSample(void* base, size_t k, LONG code, double v) {
  switch (code) {
    case 0: case 1: case 2: case 3: static_cast<uint8_t*>(base)[k] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); break;
    case 4: static_cast<int8_t*>(base)[k] = static_cast<int8_t>(std::clamp(v, -128.0, 127.0)); break;
    case 5: static_cast<uint16_t*>(base)[k] = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0)); break;
    case 6: static_cast<int16_t*>(base)[k] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)); break;
    case 7: static_cast<uint32_t*>(base)[k] = static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0)); break;
    case 8: static_cast<int32_t*>(base)[k] = static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0)); break;
    case 9: static_cast<float*>(base)[k] = static_cast<float>(v); break;
    case 10: static_cast<double*>(base)[k] = v; break;
    default: break;
  }
}

// A block of cells with one or more planes, each with its own pixel type. Samples lie row by row.
// The mask has one bit a cell, highest bit first, and a set bit means the cell has a value. Both
// buffers are sized from m_w and m_h, so these may change only together with a Reshape of each
// plane.
class PixelBlock final : public IPixelBlock, public IPixelBlockCreate {
 public:
  PixelBlock() : m_w(0), m_h(0) {}
  struct Plane {
    LONG type = 3;
    std::vector<uint8_t> samples;
    std::vector<uint8_t> mask;
  };
  // A plane of code 11 is accepted here, unlike in Create, so that plane numbers keep matching the
  // raster's band numbers.
  PixelBlock(LONG w, LONG h, const std::vector<LONG>& types) : m_w(w), m_h(h) {
    for (LONG t : types) {
      m_planes.emplace_back();
      Reshape(m_planes.back(), t);
    }
  }
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IPixelBlockCreate::kIID) return static_cast<IPixelBlockCreate*>(this);
    return (riid == IID_IUnknown || riid == IPixelBlock::kIID) ? static_cast<IPixelBlock*>(this) : nullptr;
  }
  HRESULT Create(LONG planes, LONG rows, LONG cols, LONG type) override {
    if (planes < 1 || rows < 0 || cols < 0 || SampleSize(type) == 0) return E_INVALIDARG;
    // Limits a plane to 2^28 cells. The product is taken in 64 bits, since 65536 x 65536 would
    // wrap to 0 in 32 bits and pass the test.
    if (static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) > (uint64_t{1} << 28)) return E_OUTOFMEMORY;
    // The size has to be set before the loop below, because Reshape computes the buffers from it.
    m_w = cols;
    m_h = rows;
    m_planes.assign(static_cast<size_t>(planes), Plane{});
    for (Plane& p : m_planes) Reshape(p, type);
    return S_OK;
  }
  HRESULT Reset(LONG plane) override {
    Plane* p = At(plane);
    if (!p) return E_INVALIDARG;
    std::fill(p->samples.begin(), p->samples.end(), 0);
    // With the mask cleared, all cells of the plane count as having no value.
    std::fill(p->mask.begin(), p->mask.end(), 0);
    return S_OK;
  }
  HRESULT put_FillState(VARIANT value) override {
    // Only a byte of value 0 has an effect: it marks each cell of each plane as valid and leaves
    // the samples alone. Other values are accepted and ignored.
    if (value.vt == VT_UI1 && value.bVal == 0) {
      for (Plane& p : m_planes) std::fill(p.mask.begin(), p.mask.end(), 0xFF);
    }
    return S_OK;
  }
  // Gives the plane fresh zeroed buffers, so earlier samples are dropped and not converted. A 10 x
  // 3 block of code 6 takes 30 x 2 = 60 sample bytes and (30 + 7) / 8 = 4 mask bytes. A code
  // without a sample size still gets one byte a cell.
  void Reshape(Plane& p, LONG type) {
    const size_t n = static_cast<size_t>(m_w) * m_h;
    p.type = type;
    p.samples.assign(n * std::max<size_t>(SampleSize(type), 1), 0);
    p.mask.assign((n + 7) / 8, 0);
  }
  Plane* At(LONG plane) { return plane >= 0 && static_cast<size_t>(plane) < m_planes.size() ? &m_planes[plane] : nullptr; }
  HRESULT get_Width(LONG* w) override { return w ? (*w = m_w, S_OK) : E_POINTER; }
  HRESULT get_Height(LONG* h) override { return h ? (*h = m_h, S_OK) : E_POINTER; }
  HRESULT get_PlaneCount(LONG* n) override { return n ? (*n = static_cast<LONG>(m_planes.size()), S_OK) : E_POINTER; }
  HRESULT get_PixelType(LONG plane, LONG* type) override {
    if (!type) return E_POINTER;
    Plane* p = At(plane);
    if (!p) return E_INVALIDARG;
    *type = p->type;
    return S_OK;
  }
  HRESULT put_PixelType(LONG plane, LONG type) override {
    Plane* p = At(plane);
    if (!p || SampleSize(type) == 0) return E_INVALIDARG;
    Reshape(*p, type);
    return S_OK;
  }
  HRESULT get_SafeArray(LONG plane, VARIANT* v) override {
    if (!v) return E_POINTER;
    Plane* p = At(plane);
    if (!p) return E_INVALIDARG;
    const ULONG n = static_cast<ULONG>(m_w) * m_h;
    SAFEARRAY* sa = SafeArrayCreateVector(VarTypeOf(p->type), 0, n);
    if (!sa) return E_OUTOFMEMORY;
    void* data = nullptr;
    SafeArrayAccessData(sa, &data);
    // The smaller of the two sizes bounds the copy; for code 11 the second one is 0 and nothing is
    // copied.
    std::memcpy(data, p->samples.data(), std::min<size_t>(p->samples.size(), n * SampleSize(p->type)));
    SafeArrayUnaccessData(sa);
    // Whatever v held is overwritten without being freed, so callers pass an empty VARIANT.
    // Afterwards the array belongs to them and goes with VariantClear.
    VariantInit(v);
    v->vt = static_cast<VARTYPE>(VT_ARRAY | VarTypeOf(p->type));
    v->parray = sa;
    return S_OK;
  }
  HRESULT get_Mask(LONG plane, VARIANT* v) override {
    if (!v) return E_POINTER;
    Plane* p = At(plane);
    if (!p) return E_INVALIDARG;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(p->mask.size()));
    if (!sa) return E_OUTOFMEMORY;
    void* data = nullptr;
    SafeArrayAccessData(sa, &data);
    if (!p->mask.empty()) std::memcpy(data, p->mask.data(), p->mask.size());
    SafeArrayUnaccessData(sa);
    VariantInit(v);
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = sa;
    return S_OK;
  }
  // Hands out pointers into the plane's own buffers for writing in place. They hold until Create,
  // a put_PixelType on this plane or the end of the block; either argument may be null.
  HRESULT get_PixelData(LONG plane, void** samples, BYTE** mask) override {
    Plane* p = At(plane);
    if (!p) return E_INVALIDARG;
    if (samples) *samples = p->samples.data();
    if (mask) *mask = p->mask.data();
    return S_OK;
  }

  LONG m_w, m_h;
  std::vector<Plane> m_planes;

 private:
  ~PixelBlock() = default;
};

class Statistics final : public IRasterStatistics {
 public:
  Statistics(double mn, double mx, double mean) : m_min(mn), m_max(mx), m_mean(mean) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IRasterStatistics::kIID) ? static_cast<IRasterStatistics*>(this) : nullptr;
  }
  HRESULT get_Minimum(double* v) override { return v ? (*v = m_min, S_OK) : E_POINTER; }
  HRESULT get_Maximum(double* v) override { return v ? (*v = m_max, S_OK) : E_POINTER; }
  HRESULT get_Mean(double* v) override { return v ? (*v = m_mean, S_OK) : E_POINTER; }

 private:
  ~Statistics() = default;
  double m_min, m_max, m_mean;
};

// What is shared by the raster and its bands: the open data set.
struct Source {
  std::mutex mutex;  // GDAL data sets are not for two threads at once
  // Owned here and closed by the destructor, which runs when the last raster or band sharing this
  // Source lets go.
  GDALDataset* ds = nullptr;
  std::string path;
  Ref<ISpatialReference> nativeSr;
  // GDAL's affine transform: x = gt[0] + gt[1] * column + gt[2] * row and y = gt[3] + gt[4] *
  // column + gt[5] * row, with the origin at the outer corner of the top left pixel.
  double gt[6] = {0, 1, 0, 0, 0, -1};
  int w = 0, h = 0;
  // Eight bytes a pixel, kept until the Source ends: a band of 10000 x 10000 pixels takes 800 MB.
  std::vector<std::vector<double>> cache;  // whole bands, read on first use
  ~Source() {
    if (ds) GDALClose(ds);
  }
  // Sample (band b, 0-based) at a native pixel; NaN outside or for no data.
  const std::vector<double>* Band(int b) {
    // The caller must already hold mutex; it is not recursive, so this function cannot lock it
    // again for callers that do.
    if (b < 0 || b >= ds->GetRasterCount()) return nullptr;
    // Sized once for all bands, so pointers returned earlier stay valid while other bands are
    // read.
    if (cache.size() < static_cast<size_t>(ds->GetRasterCount())) cache.resize(ds->GetRasterCount());
    auto& c = cache[b];
    if (c.empty()) {
      c.resize(static_cast<size_t>(w) * h);
      GDALRasterBand* band = ds->GetRasterBand(b + 1);
      if (band->RasterIO(GF_Read, 0, 0, w, h, c.data(), w, h, GDT_Float64, 0, 0) != CE_None) {
        // An emptied entry makes the next call try the read again; left filled, it would pass for
        // a band of zeros.
        c.clear();
        return nullptr;
      }
      // GDAL delivers these bytes as 0 to 255, so 200 has to become -56. This comes before the
      // no-data test, which then compares signed values.
      if (IsSignedByte(band))
        for (double& v : c)
          if (v > 127) v -= 256;
      int has = 0;
      const double nodata = band->GetNoDataValue(&has);
      // Turning no-data into NaN gives later code a single test for "no value". A no-data value
      // that is itself NaN equals nothing, but such samples are NaN already.
      if (has)
        for (double& v : c)
          if (v == nodata) v = kNaN;
    }
    return &c;
  }
};

class RasterBand final : public IRasterBand {
 public:
  RasterBand(std::shared_ptr<Source> src, int index) : m_src(std::move(src)), m_index(index) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IRasterBand::kIID) ? static_cast<IRasterBand*>(this) : nullptr;
  }
  // Goes over the whole band at native resolution on each call, skipping NaN; a band without a
  // single value gives E_FAIL.
  HRESULT get_Statistics(IRasterStatistics** stats) override {
    if (!stats) return E_POINTER;
    *stats = nullptr;
    std::lock_guard lock(m_src->mutex);
    const std::vector<double>* b = m_src->Band(m_index);
    if (!b) return E_FAIL;
    // Starting from +infinity and -infinity lets the first sample set both limits.
    double mn = std::numeric_limits<double>::infinity(), mx = -mn, sum = 0;
    size_t n = 0;
    for (double v : *b)
      if (!std::isnan(v)) mn = std::min(mn, v), mx = std::max(mx, v), sum += v, ++n;
    if (n == 0) return E_FAIL;
    *stats = new Statistics(mn, mx, sum / n);
    return S_OK;
  }

 private:
  ~RasterBand() = default;
  std::shared_ptr<Source> m_src;
  int m_index;
};

// A view of a Source through an output grid of its own: size, extent and spatial reference start
// out as the file's and can be changed one by one. Changing them touches no pixels; Sample maps
// each output cell back to a native pixel when it is read. Several views can share a Source
// without affecting each other's grid.
class Raster final : public IRaster, public IRasterProps, public IRasterBandCollection {
 public:
  explicit Raster(std::shared_ptr<Source> src) : m_src(std::move(src)) {
    m_sr = m_src->nativeSr;
    m_w = m_src->w, m_h = m_src->h;
    const double* g = m_src->gt;
    // All four corners are needed because a rotated transform can put the extremes at any of them.
    // With gt = {100, 2, 0, 500, 0, -2} and 50 x 40 pixels the extent is x 100 to 200 and y 420 to
    // 500.
    const double xs[4] = {g[0], g[0] + g[1] * m_w, g[0] + g[2] * m_h, g[0] + g[1] * m_w + g[2] * m_h};
    const double ys[4] = {g[3], g[3] + g[4] * m_w, g[3] + g[5] * m_h, g[3] + g[4] * m_w + g[5] * m_h};
    m_ext = {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
             *std::max_element(ys, ys + 4)};
  }
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IRaster::kIID) return static_cast<IRaster*>(this);
    if (riid == IRasterProps::kIID) return static_cast<IRasterProps*>(this);
    if (riid == IRasterBandCollection::kIID) return static_cast<IRasterBandCollection*>(this);
    return nullptr;
  }
  const std::string& Path() const { return m_src->path; }

  // ---- IRasterProps
  HRESULT get_Width(LONG* v) override { return v ? (*v = m_w, S_OK) : E_POINTER; }
  // The extent stays as it is, so the cells change size: an extent 100 units wide has cells of 2
  // at width 50 and of 4 at width 25.
  HRESULT put_Width(LONG v) override { return v > 0 ? (m_w = v, S_OK) : E_INVALIDARG; }
  HRESULT get_Height(LONG* v) override { return v ? (*v = m_h, S_OK) : E_POINTER; }
  HRESULT put_Height(LONG v) override { return v > 0 ? (m_h = v, S_OK) : E_INVALIDARG; }
  // Answers for the first band only; CreatePixelBlock looks at each band.
  HRESULT get_PixelType(LONG* v) override {
    if (!v) return E_POINTER;
    *v = CodeOfBand(m_src->ds->GetRasterBand(1));
    return S_OK;
  }
  HRESULT get_NoDataValue(VARIANT* v) override {
    if (!v) return E_POINTER;
    VariantInit(v);
    int has = 0;
    const double nd = m_src->ds->GetRasterBand(1)->GetNoDataValue(&has);
    // Without a no-data value the VARIANT stays VT_EMPTY and the call still succeeds.
    if (has) v->vt = VT_R8, v->dblVal = nd;
    return S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    m_sr.CopyTo(sr);
    return S_OK;
  }
  HRESULT put_SpatialReference(ISpatialReference* sr) override {
    // The numbers of the extent are not projected. From here on they are read in the new
    // reference, so a caller changing it normally sets a matching extent as well.
    m_sr = Ref<ISpatialReference>(sr);
    return S_OK;
  }
  HRESULT get_MeanCellSize(IPoint** p) override {
    // The point is only a carrier: its x is the cell width and its y the cell height.
    if (!p) return E_POINTER;
    return CreatePoint(m_ext.Width() / m_w, m_ext.Height() / m_h, m_sr.get(), p);
  }
  HRESULT get_Extent(IEnvelope** e) override {
    if (!e) return E_POINTER;
    return CreateEnvelope(m_ext.XMin, m_ext.YMin, m_ext.XMax, m_ext.YMax, m_sr.get(), e);
  }
  HRESULT put_Extent(IEnvelope* e) override {
    if (!e) return E_POINTER;
    VARIANT_BOOL empty = VARIANT_TRUE;
    e->get_IsEmpty(&empty);
    if (empty) return E_INVALIDARG;
    e->QueryCoords(&m_ext.XMin, &m_ext.YMin, &m_ext.XMax, &m_ext.YMax);
    return S_OK;
  }

  // ---- IRasterBandCollection
  HRESULT get_Count(LONG* n) override { return n ? (*n = m_src->ds->GetRasterCount(), S_OK) : E_POINTER; }
  HRESULT Item(LONG index, IRasterBand** band) override {
    if (!band) return E_POINTER;
    *band = nullptr;
    if (index < 0 || index >= m_src->ds->GetRasterCount()) return E_INVALIDARG;
    *band = new RasterBand(m_src, index);
    return S_OK;
  }

  // ---- IRaster
  HRESULT CreatePixelBlock(LONG width, LONG height, IPixelBlock** block) override {
    if (!block) return E_POINTER;
    *block = nullptr;
    // At most 2^26 cells, multiplied in 64 bits: 8192 x 8192 is exactly the limit and still
    // allowed.
    if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > (1 << 26)) return E_INVALIDARG;
    std::vector<LONG> types;
    for (int b = 1; b <= m_src->ds->GetRasterCount(); ++b)
      types.push_back(CodeOfBand(m_src->ds->GetRasterBand(b)));  // complex: 11, no samples
    *block = new PixelBlock(width, height, types);
    return S_OK;
  }

  // Native pixel positions of the block's cell centres, or NaN.
  void NativePositions(LONG x0, LONG y0, LONG w, LONG h, std::vector<double>& px, std::vector<double>& py) {
    const size_t n = static_cast<size_t>(w) * h;
    px.resize(n), py.resize(n);
    // Cell size of the output grid, which differs from the file's once the width, height or extent
    // has been set.
    const double cw = m_ext.Width() / m_w, ch = m_ext.Height() / m_h;
    for (LONG i = 0; i < h; ++i)
      for (LONG j = 0; j < w; ++j) {
        // The 0.5 aims at the cell centre, and rows count down from YMax. With XMin 100, YMax 500
        // and cells of 2, column 3 of row 0 lies at x = 107, y = 499.
        px[i * w + j] = m_ext.XMin + (x0 + j + 0.5) * cw;
        py[i * w + j] = m_ext.YMax - (y0 + i + 0.5) * ch;
      }
    // Projection is needed only if both references are known and differ; otherwise the coordinates
    // are taken as already being in the file's system.
    if (m_sr && m_src->nativeSr && !SameSpatialReference(m_sr.get(), m_src->nativeSr.get()))
      ProjectPoints(m_sr.get(), m_src->nativeSr.get(), n, px.data(), py.data(), nullptr);
    double inv[6];
    // Inverts the pixel-to-world transform. The position 107, 499 from above becomes column 3.5,
    // row 0.5 under gt = {100, 2, 0, 500, 0, -2}. If there is no inverse, NaN positions make
    // Sample skip each cell.
    if (!GDALInvGeoTransform(m_src->gt, inv)) {
      std::fill(px.begin(), px.end(), kNaN);
      return;
    }
    for (size_t k = 0; k < n; ++k) {
      // Both values are copied first, because px[k] is overwritten before py[k] is computed from
      // the old x.
      const double x = px[k], y = py[k];
      px[k] = inv[0] + inv[1] * x + inv[2] * y;
      py[k] = inv[3] + inv[4] * x + inv[5] * y;
    }
  }

  // Samples of every band at the block's cells; false when nothing can be read.
  bool Sample(LONG x0, LONG y0, LONG w, LONG h, std::vector<std::vector<double>>& bands) {
    // Nearest-neighbour sampling: each cell takes the native pixel that contains its centre,
    // without interpolation. Cells that fall outside the file keep the NaN they start with, and
    // one unreadable band fails the whole call.
    std::vector<double> px, py;
    NativePositions(x0, y0, w, h, px, py);
    std::lock_guard lock(m_src->mutex);
    const int count = m_src->ds->GetRasterCount();
    bands.assign(count, std::vector<double>(px.size(), kNaN));
    for (int b = 0; b < count; ++b) {
      const std::vector<double>* data = m_src->Band(b);
      if (!data) return false;
      for (size_t k = 0; k < px.size(); ++k) {
        if (!std::isfinite(px[k]) || !std::isfinite(py[k])) continue;
        // Floor, not a plain cast: -0.3 becomes -1 and is refused below, where a cast would give 0
        // and smear the first column or row outwards.
        const double fx = std::floor(px[k]), fy = std::floor(py[k]);
        if (fx < 0 || fy < 0 || fx >= m_src->w || fy >= m_src->h) continue;
        bands[b][k] = (*data)[static_cast<size_t>(fy) * m_src->w + static_cast<size_t>(fx)];
      }
    }
    return true;
  }

  // Fills the block from the output grid. The origin is a cell position in that grid, column and
  // row from the top left, not a map coordinate.
  HRESULT Read(IPoint* origin, IPixelBlock* block) override {
    if (!origin || !block) return E_POINTER;
    double ox = 0, oy = 0;
    origin->QueryCoords(&ox, &oy);
    LONG w = 0, h = 0, planes = 0;
    block->get_Width(&w);
    block->get_Height(&h);
    block->get_PlaneCount(&planes);
    std::vector<std::vector<double>> bands;
    if (!Sample(static_cast<LONG>(ox), static_cast<LONG>(oy), w, h, bands)) return E_FAIL;
    // Stops at the smaller count; surplus planes of the block keep their contents.
    for (LONG p = 0; p < planes && static_cast<size_t>(p) < bands.size(); ++p) {
      void* samples = nullptr;
      BYTE* mask = nullptr;
      LONG type = 0;
      // The block's type decides how samples are stored, so a plane set to another type than the
      // band receives converted and clamped values.
      block->get_PixelType(p, &type);
      if (FAILED(block->get_PixelData(p, &samples, &mask))) return E_INVALIDARG;
      const size_t n = static_cast<size_t>(w) * h;
      std::memset(mask, 0, (n + 7) / 8);
      for (size_t k = 0; k < n; ++k) {
        const double v = bands[p][k];
        if (std::isnan(v)) {
          // A missing value is stored as 0 and told apart from a real 0 only by its mask bit.
          StoreSample(samples, k, type, 0);
          continue;
        }
        StoreSample(samples, k, type, v);
        // Cell 10 sets byte 1, bit 0x80 >> 2 = 0x20.
        mask[k / 8] |= static_cast<BYTE>(0x80 >> (k % 8));
      }
    }
    return S_OK;
  }

  GDALDataset* Dataset() { return m_src->ds; }
  std::shared_ptr<Source> m_src;

 private:
  ~Raster() = default;
  Ref<ISpatialReference> m_sr;
  LONG m_w = 0, m_h = 0;
  WKSEnvelope m_ext{};
};

// The raster objects made here answer this (inside the folder only).
Raster* AsOurRaster(IRaster* r) {
  Ref<IRasterProps> props = QueryAs<IRasterProps>(r);
  // The downcast holds only while Raster is the sole class that answers IRasterProps; a second one
  // would break it. The result carries no reference, so the caller's own must last as long as it
  // is used.
  return props ? static_cast<Raster*>(props.get()) : nullptr;
}

// Persisted as u16 version 1 and the i32 kind.
class Renderer final : public IRasterRenderer, public IPersistStream {
 public:
  // Kinds as Draw treats them: 0 composes colour from three or four bands, 1 stretches the first
  // band to grey between its lowest and highest value, 2 looks the first band up in its colour
  // table, 3 shows the first band as grey unchanged.
  Renderer() : m_kind(1) {}
  explicit Renderer(LONG kind) : m_kind(kind) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IRasterRenderer::kIID) return static_cast<IRasterRenderer*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_RasterRenderer, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream* s, BOOL) override {
    if (s == nullptr) return E_POINTER;
    // Two bytes and four bytes, the 6 that GetSizeMax reports; Load reads them in the same order.
    return io::Write<uint16_t>(s, 1) && io::Write<int32_t>(s, m_kind) ? S_OK : STG_E_WRITEFAULT;
  }
  HRESULT Load(IStream* s) override {
    if (s == nullptr) return E_POINTER;
    uint16_t version = 0;
    int32_t kind = 0;
    // m_kind is set only after everything has been read and checked, so a bad stream leaves the
    // renderer as it was.
    if (!io::Read(s, version) || version != 1 || !io::Read(s, kind) || kind < 0 || kind > 3) return E_FAIL;
    m_kind = kind;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (size == nullptr) return E_POINTER;
    size->QuadPart = 6;
    return S_OK;
  }
  HRESULT get_Kind(LONG* k) override { return k ? (*k = m_kind, S_OK) : E_POINTER; }
  // Kind 3 cannot be set here; it comes from CreateDefaultRenderer or from a stream.
  HRESULT put_Kind(LONG k) override { return (k >= 0 && k <= 2) ? (m_kind = k, S_OK) : E_INVALIDARG; }
  HRESULT put_Option(LONG, LONG) override { return S_OK; }
  HRESULT Draw(IRaster* raster, IPoint* origin, IPixelBlock* block) override {
    if (!raster || !origin || !block) return E_POINTER;
    Raster* r = AsOurRaster(raster);
    if (!r) return E_INVALIDARG;
    LONG type = 0, w = 0, h = 0;
    // Plane 0 is written below as 32-bit words, so only a block of code 7 has room for them.
    if (FAILED(block->get_PixelType(0, &type)) || type != 7) return E_INVALIDARG;
    block->get_Width(&w);
    block->get_Height(&h);
    double ox = 0, oy = 0;
    origin->QueryCoords(&ox, &oy);
    std::vector<std::vector<double>> bands;
    // Sample takes and releases the lock itself, so it has to run before the locked section below.
    if (!r->Sample(static_cast<LONG>(ox), static_cast<LONG>(oy), w, h, bands) || bands.empty()) return E_FAIL;
    void* samples = nullptr;
    BYTE* mask = nullptr;
    block->get_PixelData(0, &samples, &mask);
    auto* out = static_cast<uint32_t*>(samples);
    const size_t n = static_cast<size_t>(w) * h;
    std::memset(mask, 0, (n + 7) / 8);
    GDALDataset* ds = r->Dataset();
    // This range makes the grey formula leave values as they are, which is what kind 3 and the
    // fallbacks of kinds 0 and 2 rely on.
    double lo = 0, hi = 255;
    const GDALColorTable* table = nullptr;
    {
      std::lock_guard lock(r->m_src->mutex);
      GDALRasterBand* b1 = ds->GetRasterBand(1);
      table = b1->GetColorTable();
      if (m_kind == 1) {
        // The range comes from the whole band and not from this block, so blocks drawn side by
        // side share one stretch.
        const std::vector<double>* all = r->m_src->Band(0);
        lo = std::numeric_limits<double>::infinity(), hi = -lo;
        if (all)
          for (double v : *all)
            if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
      }
    }
    auto byte = [](double v) { return static_cast<uint32_t>(std::clamp(v, 0.0, 255.0)); };
    for (size_t k = 0; k < n; ++k) {
      uint32_t colour = 0;
      bool valid = false;
      // With fewer than three bands, kind 0 falls through to the grey branch, as does kind 2
      // without a colour table.
      if (m_kind == 0 && bands.size() >= 3) {
        valid = !std::isnan(bands[0][k]) && !std::isnan(bands[1][k]) && !std::isnan(bands[2][k]);
        // The fourth band is the alpha, and without one the cell is opaque. A missing alpha makes
        // the cell fully transparent but still valid.
        const uint32_t a = bands.size() >= 4 ? (std::isnan(bands[3][k]) ? 0 : byte(bands[3][k])) : 255;
        // Packed as alpha, red, green, blue from the top byte down: 255, 128, 0 without an alpha
        // band gives 0xFFFF8000.
        if (valid) colour = a << 24 | byte(bands[0][k]) << 16 | byte(bands[1][k]) << 8 | byte(bands[2][k]);
      } else if (m_kind == 2 && table) {
        valid = !std::isnan(bands[0][k]);
        const GDALColorEntry* e = valid ? table->GetColorEntry(static_cast<int>(bands[0][k])) : nullptr;
        // GetColorEntry gives null for an index outside the table, and such a cell is treated as
        // having no value.
        valid = e != nullptr;
        if (e) colour = uint32_t(e->c4) << 24 | uint32_t(e->c1) << 16 | uint32_t(e->c2) << 8 | uint32_t(e->c3);
      } else {
        valid = !std::isnan(bands[0][k]);
        if (valid) {
          // With lo 10 and hi 60, a sample of 35 gives 127.5, rounded to 128 and written as
          // 0xFF808080. For kind 1 a band with a single value has no range to divide by and is
          // drawn white.
          const double t = hi > lo ? (bands[0][k] - lo) / (hi - lo) * 255.0 : (m_kind == 1 ? 255.0 : bands[0][k]);
          const uint32_t g = byte(std::round(t));
          colour = 0xFF000000u | g << 16 | g << 8 | g;
        }
      }
      out[k] = valid ? colour : 0;
      if (valid) mask[k / 8] |= static_cast<BYTE>(0x80 >> (k % 8));
    }
    return S_OK;
  }

 private:
  ~Renderer() = default;
  LONG m_kind;
};

}  // namespace

HRESULT OpenRaster(const char* path, IRaster** raster) {
  if (!raster) return E_POINTER;
  *raster = nullptr;
  if (!path || !*path) return E_INVALIDARG;
  QuietGdalErrors();
  GDALAllRegister();
  auto src = std::make_shared<Source>();
  src->ds = GDALDataset::Open(path, GDAL_OF_RASTER | GDAL_OF_READONLY);
  // On failure the shared Source is dropped on return, and its destructor closes the data set if
  // one was opened.
  if (!src->ds || src->ds->GetRasterCount() < 1) return E_FAIL;
  src->path = path;
  src->w = src->ds->GetRasterXSize();
  src->h = src->ds->GetRasterYSize();
  if (src->ds->GetGeoTransform(src->gt) != CE_None) {
    // No georeferencing: the pixel grid itself (one unit a pixel, top row at y = height).
    const double gt[6] = {0, 1, 0, static_cast<double>(src->h), 0, -1};
    std::memcpy(src->gt, gt, sizeof gt);
  }
  // The file's own reference comes first. The guess from coordinates cannot hit the plain pixel
  // grid set above, because its cell size is exactly 1 and the test wants less.
  if (const OGRSpatialReference* sr = src->ds->GetSpatialRef()) {
    WrapSpatialReference(DataFromOgr(*sr), src->nativeSr.put());
  } else if (std::fabs(src->gt[0]) <= 360 && std::fabs(src->gt[3]) <= 90.0001 && src->gt[1] < 1 && src->gt[1] > 0) {
    // A world file in degrees without a projection file: taken as WGS 84.
    CreateSpatialReferenceFromCode(4326, src->nativeSr.put());
  }
  *raster = static_cast<IRaster*>(new Raster(std::move(src)));
  return S_OK;
}

HRESULT CreateDefaultRenderer(IRaster* raster, IRasterRenderer** renderer) {
  if (!renderer) return E_POINTER;
  *renderer = nullptr;
  Raster* r = AsOurRaster(raster);
  if (!r) return E_INVALIDARG;
  GDALDataset* ds = r->Dataset();
  // The order of the tests matters: three or more bands win over a colour table, and a table over
  // plain bytes. Kind 1 remains for single bands of other types, whose values have no natural 0 to
  // 255 range.
  LONG kind = 1;
  if (ds->GetRasterCount() >= 3) kind = 0;
  else if (ds->GetRasterBand(1)->GetColorTable()) kind = 2;
  else if (ds->GetRasterBand(1)->GetRasterDataType() == GDT_Byte) kind = 3;  // grey as is
  *renderer = new Renderer(kind);
  return S_OK;
}

std::string RasterPath(IRaster* raster) {
  Raster* r = AsOurRaster(raster);
  // A raster that is not one of ours gives an empty string.
  return r ? r->Path() : std::string();
}

void RegisterRasterClasses() {
  // Repeated or concurrent calls register the classes once. Raster is not among them, as it needs
  // an opened Source and is made by OpenRaster.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<PixelBlock>(CLSID_PixelBlock);
    RegisterCreatable<Renderer>(CLSID_RasterRenderer);
  });
}

}  // namespace nimbrel::om
