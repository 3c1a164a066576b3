/*
 * Works out where a raster lies in the source's projections, hands its size to the source, and
 * copies drawn colours into tile buffers. FillRasterExtents compares references and answers which
 * case applied, which tells its caller whether polar extents are still to be computed. It may
 * change the extent it is given, and projections made afterwards start from the changed values.
 * The colour copies flip the rows, because a block counts them from the top and a tile buffer from
 * the bottom.
 */
#include "datasources/raster/RasterExtents.h"

#include <algorithm>
#include <cmath>

#include "datasources/ComQuery.h"
#include "datasources/DataSourceHost.h"
#include "platform/com/SafeArray.h"
#include "platform/gridanth/Gridanth.h"

namespace {

// Nulling the pointer makes a second call do nothing.
template <class I>
void Release(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

}  // namespace

RasterExtent ExtentOf(IEnvelope* e) {
  RasterExtent r;
  if (e != nullptr) e->QueryCoords(&r.xmin, &r.ymin, &r.xmax, &r.ymax);
  return r;
}

// Projects a copy, so the caller's envelope keeps its coordinates. The copy carries the envelope's
// own reference, which the projection starts from. Without an envelope or a target reference the
// answer is the all-zero extent.
RasterExtent ProjectedExtent(IEnvelope* e, ISpatialReference* sr) {
  RasterExtent r;
  if (e == nullptr || sr == nullptr) return r;
  IEnvelope* copy = nullptr;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  e->QueryCoords(&x0, &y0, &x1, &y1);
  ISpatialReference* own = nullptr;
  e->get_SpatialReference(&own);
  if (SUCCEEDED(nimbrel::om::CreateEnvelope(x0, y0, x1, y1, own, &copy))) {
    copy->Project(sr);
    r = ExtentOf(copy);
    copy->Release();
  }
  Release(own);
  return r;
}

// The cube's reference is tested first, so such a raster keeps its coordinates as the read extent
// and leaves early. The other two cases meet at the end, where the read extent is projected from
// the extent as it then stands.
RasterExtentCase FillRasterExtents(IEnvelope* extent, ISpatialReference* tested, ISpatialReference* readProjection,
                                   ISpatialReference* equatorialProjection, RasterExtent* equatorial,
                                   RasterExtent* read) {
  RasterExtentCase which = RasterExtentCase::kEquatorial;
  if (readProjection != nullptr && gridanth::IsEqualLeftLongitudeNoNames(readProjection, tested) != 0) {
    // Case A: the raster is in the world cube.
    *read = ExtentOf(extent);
    *equatorial = ProjectedExtent(extent, equatorialProjection);
    return RasterExtentCase::kReadProjection;
  } else {
    if (gridanth::IsEqualLeftLongitudeNoNames(equatorialProjection, tested) != 0) {
      // Case B: geographic; moved into -180 .. 180.
      RasterExtent e = ExtentOf(extent);
      while (e.xmin >= 180) e.xmin -= 360, e.xmax -= 360;
      while (e.xmax <= -180) e.xmin += 360, e.xmax += 360;
      // Whole turns come first and the cut second: 190 to 200 becomes -170 to -160, while -190 to
      // 190 cannot be shifted and is cut to -180 to 180. Cutting first would turn 190 to 200 into
      // 190 to 180, with its ends reversed.
      e.xmin = std::max(e.xmin, -180.0);
      e.xmax = std::min(e.xmax, 180.0);
      *equatorial = e;
      // The read extent below, and whatever the caller projects from this envelope later, start
      // from these longitudes.
      extent->PutCoords(e.xmin, e.ymin, e.xmax, e.ymax);
    } else {
      which = RasterExtentCase::kProjected;
      // Case C: projected into the equatorial projection, perhaps in pieces;
      // a piece that holds all but 5 % of the area stands for the whole.
      RasterExtent e = ProjectedExtent(extent, equatorialProjection);
      // The extent projected as one envelope remains the answer when it cannot be projected in
      // pieces.
      if (auto* projection = QueryFrom<IGeometryProjection>(extent)) {
        IGeometry* result = nullptr;
        if (SUCCEEDED(projection->ProjectToCollection(equatorialProjection, 0, nullptr, VARIANT_FALSE, 0, 0,
                                                      &result)) &&
            result != nullptr) {
          IEnvelope* whole = nullptr;
          if (SUCCEEDED(result->get_Envelope(&whole)) && whole != nullptr) e = ExtentOf(whole);
          Release(whole);
          if (auto* pieces = QueryFrom<IGeometryCollection>(result)) {
            LONG count = 0;
            pieces->get_GeometryCount(&count);
            if (count >= 2) {
              double largest = 0, total = 0;
              LONG largestIndex = -1;
              for (LONG i = 0; i < count; ++i) {
                IGeometry* piece = nullptr;
                double area = 0;
                if (SUCCEEDED(pieces->get_Geometry(i, &piece)) && piece != nullptr) {
                  if (auto* a = QueryFrom<IArea>(piece)) {
                    a->get_Area(&area);
                    a->Release();
                  }
                }
                // Only the size of an area counts, so a negative one cannot lower the total. When
                // all areas are zero, largestIndex stays -1 and the whole envelope is kept.
                area = std::fabs(area);
                total += area;
                if (area > largest) {
                  largest = area;
                  largestIndex = i;
                }
                Release(piece);
              }
              // With areas 96 and 4 the first piece wins, since 96 is above 95; with 95 and 5 none
              // does and the envelope spans both. This keeps a small distant sliver from
              // stretching the extent.
              if (largestIndex >= 0 && largest > 0.95 * total) {
                IGeometry* piece = nullptr;
                IEnvelope* pe = nullptr;
                if (SUCCEEDED(pieces->get_Geometry(largestIndex, &piece)) && piece != nullptr &&
                    SUCCEEDED(piece->get_Envelope(&pe)) && pe != nullptr) {
                  e = ExtentOf(pe);
                }
                Release(pe);
                Release(piece);
              }
            }
            pieces->Release();
          }
          result->Release();
        }
        projection->Release();
      }
      *equatorial = e;
    }
  }
  *read = ProjectedExtent(extent, readProjection);
  return which;
}

void SetupPageFromProps(RasterDataSource* source, IRasterProps* props, IUnknown* display, IUnknown* layer,
                        int enginePageSize) {
  IUnknown* settings = nullptr;
  const DataSourceHostServices host = GetDataSourceHostServices();
  if (host.getLayerGlobeProperties != nullptr) host.getLayerGlobeProperties(display, layer, &settings);
  IEnvelope* extent = nullptr;
  LONG width = 0, height = 0;
  if (props != nullptr) {
    props->get_Extent(&extent);
    props->get_Width(&width);
    props->get_Height(&height);
  }
  // Without properties the source is still set up, with a null extent and zero sizes.
  source->SetupPage(extent, width, height, settings, enginePageSize);
  Release(extent);
  Release(settings);
}

bool CopyColoursSwapped(const uint8_t* pixels, int w, int h, uint8_t* buffer, int samplesPerSide, int columnOffset,
                        int rowOffset) {
  bool any = false;
  for (int r = 0; r < h; ++r) {
    // With 256 samples a side, row offset 10 and column offset 16, block row 0 starts at byte (245
    // * 256 + 16) * 4 = 250944. The row offset plus h and the column offset plus w must not exceed
    // samplesPerSide.
    uint8_t* row = buffer + (static_cast<size_t>(samplesPerSide - 1 - rowOffset - r) * samplesPerSide + columnOffset) * 4;
    const uint8_t* from = pixels + static_cast<size_t>(r) * w * 4;
    for (int c = 0; c < w; ++c, row += 4, from += 4) {
      row[0] = from[2];
      row[1] = from[1];
      row[2] = from[0];
      row[3] = from[3];
      any = any || from[3] != 0;
    }
  }
  return any;
}

bool CopyPlaneSwapped(IPixelBlock* block, int w, int h, uint8_t* buffer, int samplesPerSide, int columnOffset,
                      int rowOffset, bool* anyAlpha) {
  if (block == nullptr) return false;
  VARIANT plane;
  VariantInit(&plane);
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  void* data = nullptr;
  // The tests run left to right, so the array is locked only after its type and size have passed;
  // a 2 x 2 block needs 16 bytes.
  const bool ok = SUCCEEDED(block->get_SafeArray(0, &plane)) && (plane.vt & VT_ARRAY) != 0 && plane.parray != nullptr &&
                  static_cast<size_t>(plane.parray->cbElements) * plane.parray->rgsabound[0].cElements >= n * 4 &&
                  SUCCEEDED(SafeArrayAccessData(plane.parray, &data)) && data != nullptr;
  if (ok) {
    *anyAlpha = CopyColoursSwapped(static_cast<const uint8_t*>(data), w, h, buffer, samplesPerSide, columnOffset,
                                   rowOffset);
    // The lock has to go before VariantClear, which cannot destroy a locked array.
    SafeArrayUnaccessData(plane.parray);
  }
  VariantClear(&plane);
  return ok;
}
