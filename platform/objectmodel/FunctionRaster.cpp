// Function rasters, raster transformations and the projected raster.
#include "platform/objectmodel/FunctionRaster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace nimbrel::om {
namespace {

// Limit on each side of the source block that one projected read asks for. At 4 bytes a value, a
// full block takes 4096 * 4096 * 4 bytes, or 64 MiB.
constexpr LONG kMaxBlockSide = 4096;

struct Box {
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  // False means that there are no usable coordinates, which keeps a missing extent apart from one
  // lying at the origin.
  bool set = false;
};

Box BoxOf(IEnvelope* e) {
  Box b;
  if (e != nullptr && SUCCEEDED(e->QueryCoords(&b.xmin, &b.ymin, &b.xmax, &b.ymax))) b.set = true;
  return b;
}

// Stores a new envelope, so later changes to the caller's own do not reach the raster. A null
// source clears the stored one. Only the x and y bounds and the spatial reference are carried
// over.
HRESULT CopyEnvelope(IEnvelope* from, Ref<IEnvelope>& to) {
  if (from == nullptr) {
    to = Ref<IEnvelope>();
    return S_OK;
  }
  Box b = BoxOf(from);
  Ref<ISpatialReference> sr;
  from->get_SpatialReference(sr.put());
  return CreateEnvelope(b.xmin, b.ymin, b.xmax, b.ymax, sr.get(), to.put());
}

HRESULT HandOutEnvelope(const Ref<IEnvelope>& e, IEnvelope** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // No stored extent is S_FALSE with a null result, so a caller has to test the pointer and not
  // just SUCCEEDED.
  if (!e) return S_FALSE;
  Ref<IEnvelope> copy;
  const HRESULT hr = CopyEnvelope(e.get(), copy);
  if (FAILED(hr)) return hr;
  *out = copy.detach();
  return S_OK;
}

// A raster described by its setters, whose pixels come from the reader it is given. It checks the
// level and passes the read on, without computing pixels itself.
class FunctionRaster final : public IFunctionRaster {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IFunctionRaster::kIID) ? static_cast<IFunctionRaster*>(this) : nullptr;
  }
  HRESULT put_PixelType(LONG type) override {
    m_type = type;
    return S_OK;
  }
  HRESULT put_BandCount(LONG count) override {
    if (count < 1) return E_INVALIDARG;
    m_bands = count;
    return S_OK;
  }
  HRESULT putref_Extent(IEnvelope* extent) override { return CopyEnvelope(extent, m_extent); }
  HRESULT putref_CellSize(IPoint* cell) override {
    if (cell == nullptr) return E_POINTER;
    return cell->QueryCoords(&m_cellX, &m_cellY);
  }
  HRESULT put_PyramidLevelCount(LONG count) override {
    if (count < 1 || count > 62) return E_INVALIDARG;
    m_levels = count;
    return S_OK;
  }
  HRESULT putref_PixelReader(IRawPixelReader* reader) override {
    m_reader = Ref<IRawPixelReader>(reader);
    return S_OK;
  }
  HRESULT get_CurrentLevel(LONG* level) override { return level ? (*level = m_current, S_OK) : E_POINTER; }
  HRESULT ReadAtLevel(LONG level, IPoint* position, IPixelBlock* block) override {
    if (!m_reader) return E_FAIL;
    // Levels count from 0, so with a level count of 3 the levels 0, 1 and 2 are accepted.
    if (level < 0 || level >= m_levels) return E_INVALIDARG;
    // Read has no level argument, so the level is stored first and the reader can ask for it
    // through get_CurrentLevel during the call.
    m_current = level;
    return m_reader->Read(position, block);
  }
  HRESULT get_Extent(IEnvelope** extent) override { return HandOutEnvelope(m_extent, extent); }
  HRESULT get_CellSize(double* x, double* y) override {
    if (x == nullptr || y == nullptr) return E_POINTER;
    *x = m_cellX;
    *y = m_cellY;
    return S_OK;
  }
  HRESULT get_PyramidLevelCount(LONG* count) override { return count ? (*count = m_levels, S_OK) : E_POINTER; }
  HRESULT get_PixelType(LONG* type) override { return type ? (*type = m_type, S_OK) : E_POINTER; }

 private:
  ~FunctionRaster() = default;
  LONG m_type = 7;
  LONG m_bands = 1;
  Ref<IEnvelope> m_extent;
  double m_cellX = 0, m_cellY = 0;
  LONG m_levels = 1;
  LONG m_current = 0;
  Ref<IRawPixelReader> m_reader;
};

// Holds the two spatial references and an extent. It projects nothing; ProjectedRaster::Read takes
// the references from here and does the work.
class RasterTransformation final : public IRasterTransformation {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IRasterTransformation::kIID) ? static_cast<IRasterTransformation*>(this)
                                                                         : nullptr;
  }
  HRESULT putref_SpatialReference(ISpatialReference* source) override {
    m_source = Ref<ISpatialReference>(source);
    return S_OK;
  }
  HRESULT putref_TargetSpatialReference(ISpatialReference* target) override {
    m_target = Ref<ISpatialReference>(target);
    return S_OK;
  }
  HRESULT putref_Extent(IEnvelope* extent) override { return CopyEnvelope(extent, m_extent); }
  HRESULT get_SpatialReference(ISpatialReference** out) override {
    if (out == nullptr) return E_POINTER;
    m_source.CopyTo(out);
    return S_OK;
  }
  HRESULT get_TargetSpatialReference(ISpatialReference** out) override {
    if (out == nullptr) return E_POINTER;
    m_target.CopyTo(out);
    return S_OK;
  }
  HRESULT get_Extent(IEnvelope** extent) override { return HandOutEnvelope(m_extent, extent); }

 private:
  ~RasterTransformation() = default;
  Ref<ISpatialReference> m_source, m_target;
  Ref<IEnvelope> m_extent;
};

class ProjectedRaster final : public IProjectedRaster {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IProjectedRaster::kIID) ? static_cast<IProjectedRaster*>(this) : nullptr;
  }
  HRESULT putref_Source(IFunctionRaster* source) override {
    m_source = Ref<IFunctionRaster>(source);
    return S_OK;
  }
  HRESULT putref_Transformation(IRasterTransformation* transformation) override {
    m_transformation = Ref<IRasterTransformation>(transformation);
    return S_OK;
  }
  HRESULT putref_Extent(IEnvelope* extent) override {
    // Null clears the extent and succeeds. An envelope whose coordinates can't be read also leaves
    // it unset, and Read then fails until a new one is given.
    m_extent = BoxOf(extent);
    return extent == nullptr || m_extent.set ? S_OK : E_INVALIDARG;
  }
  HRESULT putref_CellSize(IPoint* cell) override {
    if (cell == nullptr) return E_POINTER;
    return cell->QueryCoords(&m_cellX, &m_cellY);
  }
  HRESULT Read(IPoint* position, IPixelBlock* block) override;

 private:
  ~ProjectedRaster() = default;
  Ref<IFunctionRaster> m_source;
  Ref<IRasterTransformation> m_transformation;
  Box m_extent;
  double m_cellX = 0, m_cellY = 0;
};

// Works backwards from the output: each pixel centre is projected into the source, a pyramid level
// is picked from the spacing of the centres, one source block covering them is read, and each
// pixel takes the value of the cell its centre falls in. There is no interpolation.
HRESULT ProjectedRaster::Read(IPoint* position, IPixelBlock* block) {
  if (position == nullptr || block == nullptr) return E_POINTER;
  // The negated comparisons refuse a NaN cell size as well as zero and negative ones.
  if (!m_source || !m_transformation || !m_extent.set || !(m_cellX > 0) || !(m_cellY > 0)) return E_FAIL;
  LONG w = 0, h = 0, type = 0;
  block->get_Width(&w);
  block->get_Height(&h);
  if (FAILED(block->get_PixelType(0, &type)) || (type != 7 && type != 8 && type != 9)) return E_INVALIDARG;
  if (w <= 0 || h <= 0) return E_INVALIDARG;
  void* outData = nullptr;
  BYTE* outMask = nullptr;
  if (FAILED(block->get_PixelData(0, &outData, &outMask)) || outData == nullptr) return E_FAIL;
  auto* out = static_cast<uint32_t*>(outData);
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  // The values and the mask are cleared first, so a pixel that is skipped later, or a block that
  // misses the source, reads as no data.
  std::memset(out, 0, n * 4);
  // The mask has one bit for each pixel, rounded up to whole bytes: 10 pixels take 2 bytes.
  if (outMask != nullptr) std::memset(outMask, 0, (n + 7) / 8);

  double px = 0, py = 0;
  position->QueryCoords(&px, &py);
  Ref<ISpatialReference> from, to;
  // The references are swapped on purpose: the transformation leads from source to target, but the
  // pixel centres start in the target and have to be taken back to the source.
  m_transformation->get_TargetSpatialReference(from.put());
  m_transformation->get_SpatialReference(to.put());
  Ref<IEnvelope> sourceExtent;
  m_source->get_Extent(sourceExtent.put());
  const Box ext = BoxOf(sourceExtent.get());
  double cellX = 0, cellY = 0;
  LONG levels = 1;
  m_source->get_CellSize(&cellX, &cellY);
  m_source->get_PyramidLevelCount(&levels);
  if (!ext.set || !(cellX > 0) || !(cellY > 0) || !from || !to) return E_FAIL;

  // Every output pixel centre, mapped into the source.
  std::vector<double> xs(n), ys(n);
  for (LONG i = 0; i < h; ++i) {
    for (LONG j = 0; j < w; ++j) {
      const size_t k = static_cast<size_t>(i) * w + j;
      // The 0.5 moves from the pixel's corner to its centre. With xmin 100, cell size 10, px 0 and
      // j 2, x is 125. Rows count down from ymax, so with ymax 200 the first row lies at y 195.
      xs[k] = m_extent.xmin + (px + j + 0.5) * m_cellX;
      ys[k] = m_extent.ymax - (py + i + 0.5) * m_cellY;
    }
  }
  // A target nothing of which can be projected is a failed read; points
  // that project but miss the source are only no data.
  if (!ProjectPoints(from.get(), to.get(), n, xs.data(), ys.data(), nullptr)) return E_FAIL;
  bool anyProjected = false;
  for (size_t k = 0; k < n && !anyProjected; ++k) anyProjected = std::isfinite(xs[k]) && std::isfinite(ys[k]);
  if (!anyProjected) return E_FAIL;

  // The edges of the source extent count as inside. The same test serves the measuring pass and
  // the copying pass, so the block that is read is sized for the very pixels that are filled.
  auto inside = [&](size_t k) {
    return std::isfinite(xs[k]) && std::isfinite(ys[k]) && xs[k] >= ext.xmin && xs[k] <= ext.xmax &&
           ys[k] >= ext.ymin && ys[k] <= ext.ymax;
  };
  Box need;
  // Stays infinite when no two neighbouring centres inside the source lie apart, as with a block
  // of one pixel.
  double spacing = std::numeric_limits<double>::infinity();
  for (LONG i = 0; i < h; ++i) {
    for (LONG j = 0; j < w; ++j) {
      const size_t k = static_cast<size_t>(i) * w + j;
      if (!inside(k)) continue;
      if (!need.set) {
        need = Box{xs[k], ys[k], xs[k], ys[k], true};
      } else {
        need.xmin = std::min(need.xmin, xs[k]);
        need.xmax = std::max(need.xmax, xs[k]);
        need.ymin = std::min(need.ymin, ys[k]);
        need.ymax = std::max(need.ymax, ys[k]);
      }
      // The finest spacing of neighbouring centres sets the level.
      auto gap = [&](size_t other) {
        if (!inside(other)) return;
        // The larger of the x and y differences is taken, so the measure also holds where the
        // projection turns rows into slanted lines.
        const double d = std::max(std::fabs(xs[other] - xs[k]), std::fabs(ys[other] - ys[k]));
        // Centres that fall on the same point are passed over; a spacing of 0 would have no finite
        // logarithm below.
        if (d > 0) spacing = std::min(spacing, d);
      };
      // Looking only right and down is enough, since the left and upper neighbours have already
      // measured their gap to this pixel.
      if (j + 1 < w) gap(k + 1);
      if (i + 1 < h) gap(k + static_cast<size_t>(w));
    }
  }
  if (!need.set) return S_OK;  // the block misses the source
  const double finest = std::min(cellX, cellY);
  LONG level = 0;
  if (std::isfinite(spacing)) {
    // Rounding down keeps the level's cells no larger than the spacing. With spacing 50 and finest
    // cell 10, log2(5) is about 2.32, which gives level 2 with cells of 40. A spacing of 5 gives
    // -1, which the clamp raises to 0.
    level = static_cast<LONG>(std::floor(std::log2(spacing / finest)));
  } else {
    level = levels - 1;
  }
  level = std::clamp<LONG>(level, 0, levels - 1);
  LONG col0 = 0, row0 = 0, cols = 0, rows = 0;
  double cx = 0, cy = 0;
  // Moves to coarser levels until the block fits the limit. Each step doubles the cell size and
  // about halves the block: 10000 columns become about 5000, then 2500, which fits.
  for (;; ++level) {
    cx = std::ldexp(cellX, level);
    cy = std::ldexp(cellY, level);
    // Columns and rows are counted in cells of this level from the upper left corner of the source
    // extent. With cx 40, ext.xmin 0 and needed x from 90 to 210, the columns run from 2 to 5, so
    // cols is 4.
    col0 = static_cast<LONG>(std::floor((need.xmin - ext.xmin) / cx));
    row0 = static_cast<LONG>(std::floor((ext.ymax - need.ymax) / cy));
    const LONG col1 = static_cast<LONG>(std::floor((need.xmax - ext.xmin) / cx));
    const LONG row1 = static_cast<LONG>(std::floor((ext.ymax - need.ymin) / cy));
    cols = col1 - col0 + 1;
    rows = row1 - row0 + 1;
    if ((cols <= kMaxBlockSide && rows <= kMaxBlockSide) || level >= levels - 1) break;
  }
  // The loop also ends at the coarsest level, where the block may still be too large; such a read
  // fails before anything is allocated for it.
  if (cols > kMaxBlockSide || rows > kMaxBlockSide) return E_FAIL;

  Ref<IPixelBlockCreate> create;
  PlinCreateInstance(CLSID_PixelBlock, nullptr, 0x17, IPixelBlockCreate::kIID, create.put_void());
  if (!create || FAILED(create->Create(1, rows, cols, 7))) return E_OUTOFMEMORY;
  Ref<IPixelBlock> source = create.As<IPixelBlock>();
  Ref<IPoint> at;
  // The position given to the source is in cells of the chosen level, not in map units.
  if (FAILED(CreatePoint(col0, row0, nullptr, at.put()))) return E_OUTOFMEMORY;
  const HRESULT hr = m_source->ReadAtLevel(level, at.get(), source.get());
  if (FAILED(hr)) return hr;
  void* inData = nullptr;
  if (FAILED(source->get_PixelData(0, &inData, nullptr)) || inData == nullptr) return E_FAIL;
  const auto* in = static_cast<const uint32_t*>(inData);
  for (size_t k = 0; k < n; ++k) {
    if (!inside(k)) continue;
    // Subtracting col0 turns the source column into one within the block. With cx 40 and col0 2, a
    // centre 130 from the left edge is in column 3, which is block column 1.
    const LONG c = static_cast<LONG>(std::floor((xs[k] - ext.xmin) / cx)) - col0;
    const LONG r = static_cast<LONG>(std::floor((ext.ymax - ys[k]) / cy)) - row0;
    if (c < 0 || c >= cols || r < 0 || r >= rows) continue;
    // The 32 bits are copied as they are, with no conversion between pixel types.
    out[k] = in[static_cast<size_t>(r) * cols + c];
    // The first pixel of a byte is its highest bit: pixel 10 sets 0x20 in byte 1.
    if (outMask != nullptr) outMask[k / 8] |= static_cast<BYTE>(0x80 >> (k % 8));
  }
  return S_OK;
}

}  // namespace

// Has to run before these classes can be created by class id; repeated calls register nothing
// more.
void RegisterFunctionRasterClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<FunctionRaster>(CLSID_FunctionRaster);
    RegisterCreatable<ProjectedRaster>(CLSID_ProjectedRaster);
    RegisterCreatable<RasterTransformation>(CLSID_RasterTransformation);
  });
}

}  // namespace nimbrel::om
