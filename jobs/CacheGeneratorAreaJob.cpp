// The area tile cache job: the layer's extent and the job's area in WGS 1984
// degrees, the area's pieces on the cube, the layer cache's data set, then
// the walk over the pieces (CacheGeneratorArea.cpp).
#include <cmath>
#include <string>

#include "datasources/TileExtent.h"
#include "datasources/ZyrDataSource.h"
#include "jobs/CacheGenerator.h"
#include "jobs/CubeAreaPieces.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/Resources.h"
#include "platform/tabulan/Tabulan.h"

using nimbrel::jobs::CubeRect;
using nimbrel::om::QueryAs;
using nimbrel::om::Ref;


// Searches the held pieces for the handed list as one unbroken run, in the same order and with
// bit-for-bit equal bounds; the same pieces in another order are appended again. An empty list
// matches at the first start and adds nothing.
void CacheGenerator::AddAreaPieces(const std::vector<CubeRect>& pieces) {
  // A job run in slices hands the same pieces with every call: they are held
  // once. Within one call a piece comes once for every face square it meets.
  auto same = [](const CubeRect& a, const CubeRect& b) {
    return a.xmin == b.xmin && a.xmax == b.xmax && a.ymin == b.ymin && a.ymax == b.ymax;
  };
  // With 5 pieces held and 2 handed over, the starts 0 to 3 are tried. When fewer are held than
  // handed over, the loop does not run and the list is appended.
  for (size_t start = 0; start + pieces.size() <= areaPieces_.size(); ++start) {
    bool all = true;
    for (size_t i = 0; i < pieces.size() && all; ++i) all = same(areaPieces_[start + i], pieces[i]);
    if (all) return;
  }
  areaPieces_.insert(areaPieces_.end(), pieces.begin(), pieces.end());
}

// The steps depend on each other: the pieces need both spatial references and the layer, and the
// walk needs the pieces, the open data set and the layout's path. The pieces are added before the
// data set is opened, so they stay held when opening fails, and a repeated call finds them instead
// of doubling them.
HRESULT CacheGenerator::GenerateTileCacheArea(IEnvelope* area, LONG fromLevel, LONG toLevel, LONG deleteMode,
                                              ITrackCancel* trackCancel, ILayerGlobeProperties* layerProperties) {
  // The properties handed over are released on return (the reference is ours).
  Ref<ILayerGlobeProperties> handed(layerProperties);
  Ref<ISpatialReference> geographic, cube;
  if (FAILED(nimbrel::om::CreateSpatialReferenceFromCode(4326, geographic.put())) || !geographic ||
      FAILED(nimbrel::om::CreateSpatialReferenceFromCode(54051, cube.put())) || !cube)
    return E_FAIL;
  PrepareSpatialReference(geographic.get());
  PrepareSpatialReference(cube.get());
  if (!layer_) return E_FAIL;

  std::vector<CubeRect> pieces;
  HRESULT hr = nimbrel::jobs::JobAreaPieces(layer_.get(), area, featureLayer_.get(), geographic.get(), cube.get(),
                                            &pieces);
  if (FAILED(hr)) return hr;
  AddAreaPieces(pieces);

  hr = OpenDataSet();
  if (FAILED(hr)) return hr;
  // OpenDataSet returns early, leaving layout_ as it is, when the data set and its source already
  // exist. The path is therefore taken from the layer's properties here, before the walk.
  const std::string path = CachePathOf(layerProperties_.get());
  if (path.empty()) return E_FAIL;
  layout_.path = path;
  return WalkArea(fromLevel, toLevel, deleteMode, trackCancel);
}

// The log entry is sent even when the text resource cannot be loaded; its message is then empty
// and only the resource number identifies it.
void CacheGenerator::ReportVectorOverflow(int fileLevel) {
  BSTR name = nullptr;
  if (layer_) layer_->get_Name(&name);
  const std::optional<std::u16string_view> text = nimbrel::plinthos::LoadStringResource(nimbrel::plinthos::kResVectorOverflow);
  String message;
  if (text) {
    // A string view need not end in a null character, which a format passed by bare pointer needs,
    // hence the copy.
    const std::u16string format(*text);
    message.Format(format.c_str(), name != nullptr ? name : u"", fileLevel);
  }
  // Freed only after formatting, which reads the name. SysFreeString accepts null, so a layer
  // without a name needs no branch.
  SysFreeString(name);
  AddMessageToOrvaneServerLog(1, static_cast<int>(nimbrel::plinthos::kResVectorOverflow), message.c_str());
}

// Tells whether a tile lies wholly off the job's area. Without area mode or an area geometry no
// tile is outside, and on failure the flag stays false, so callers must look at the result as
// well.
HRESULT CacheGenerator::TileFootprint(int face, int level, int64_t row, int64_t column, bool* outside) {
  *outside = false;
  if (!areaMode_ || !areaGeometry_) return S_OK;
  if (dataSet_ == nullptr) return E_FAIL;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  const bool elevation = dataSet_->GetDataType() == 1;
  // Elevation tiles are measured with one sample more than the tile size: a size of 256 is passed
  // as 257, while a texture tile of 512 stays 512. The results come back as y0, y1, x0, x1, not in
  // the order PutCoords takes them.
  ComputeTileExtent(face, level, static_cast<int32_t>(row), static_cast<int32_t>(column),
                    dataSet_->GetTileSize() + (elevation ? 1 : 0),
                    elevation ? kTileExtentElevation : kTileExtentTexture, y0, y1, x0, x1);
  Ref<ISpatialReference> geographic, cube;
  if (FAILED(nimbrel::om::CreateSpatialReferenceFromCode(4326, geographic.put())) ||
      FAILED(nimbrel::om::CreateSpatialReferenceFromCode(54051, cube.put())))
    return E_FAIL;
  Ref<IEnvelope> tile;
  if (FAILED(PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, IEnvelope::kIID, tile.put_void())) ||
      !tile)
    return E_FAIL;
  // The tile's extent is in degrees on the cube, while the envelope is to carry the cube reference
  // in metres, so each bound is scaled first.
  const double k = nimbrel::om::kCubeMetresPerDegree;
  tile->PutCoords(x0 * k, y0 * k, x1 * k, y1 * k);
  // The reference must be set before Project, which converts from the envelope's current
  // reference.
  tile->putref_SpatialReference(cube.get());
  tile->Project(geographic.get());
  // The area's own outline decides; the tile is taken into the area's
  // reference when it has another one.
  if (Ref<IRelationalOperator> relation = QueryAs<IRelationalOperator>(areaGeometry_.get()); relation) {
    Ref<ISpatialReference> own;
    areaGeometry_->get_SpatialReference(own.put());
    if (own && !nimbrel::om::SameSpatialReference(own.get(), geographic.get())) tile->Project(own.get());
    VARIANT_BOOL disjoint = VARIANT_FALSE;
    const HRESULT hr = relation->Disjoint(tile.get(), &disjoint);
    if (SUCCEEDED(hr)) {
      *outside = disjoint != VARIANT_FALSE;
      return S_OK;
    }
  }
  // A geometry that cannot answer: the tile meets the area when their
  // bounds meet.
  Ref<IEnvelope> bounds;
  if (FAILED(areaGeometry_->get_Envelope(bounds.put())) || !bounds) return E_FAIL;
  nimbrel::jobs::InReference(bounds.get(), geographic.get());
  double ax0 = 0, ay0 = 0, ax1 = 0, ay1 = 0, tx0 = 0, ty0 = 0, tx1 = 0, ty1 = 0;
  bounds->QueryCoords(&ax0, &ay0, &ax1, &ay1);
  // The comparisons are strict, so bounds that only touch count as meeting: a tile ending at x =
  // 10 is not outside an area starting at x = 10.
  tile->QueryCoords(&tx0, &ty0, &tx1, &ty1);
  *outside = tx1 < ax0 || tx0 > ax1 || ty1 < ay0 || ty0 > ay1;
  return S_OK;
}

// Works on the area's bounding rectangle, not its outline, so tiles beside an irregular shape but
// within its bounds are covered too. The area must not be null.
HRESULT CacheGenerator::DeleteTilesInAreaOf(IEnvelope* area, LONG fromLevel, LONG toLevel, ITrackCancel* trackCancel) {
  Ref<ISpatialReference> geographic, cube;
  if (FAILED(nimbrel::om::CreateSpatialReferenceFromCode(4326, geographic.put())) ||
      FAILED(nimbrel::om::CreateSpatialReferenceFromCode(54051, cube.put())))
    return E_FAIL;
  Ref<IEnvelope> envelope;
  if (FAILED(area->get_Envelope(envelope.put())) || !envelope) return E_FAIL;
  nimbrel::jobs::InReference(envelope.get(), geographic.get());
  CubeRect rect;
  if (!nimbrel::jobs::CubeRectOf(envelope.get(), cube.get(), &rect)) return E_FAIL;
  // Must come before the levels are clamped and the tiles deleted, since both use layout_, which
  // is filled when the data set is opened.
  const HRESULT hr = OpenDataSet();
  if (FAILED(hr)) return hr;
  // Narrows the two levels in place; they are this method's own copies, so the caller's values do
  // not change.
  layout_.ClampTileLevels(&fromLevel, &toLevel);
  return DeleteTiles(layout_.path, fromLevel, toLevel, rect, 1, trackCancel);
}
