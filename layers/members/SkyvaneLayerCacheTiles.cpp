// Invalidating a region of a layer's tile cache, and the per-feature
// transformation and visibility of 3D feature data sets.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "datasources/CubeWkt.h"
#include "display/Skyvane.h"
#include "layers/members/LayerQuery.h"
#include "layers/LayerInfo.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Vector3D.h"
#include "datasources/ZyrDataSource.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "tilecache/TileFile.h"

namespace fs = std::filesystem;

using layer_query::Answers;
using layer_query::AnswersAny;
using layer_query::Held;
using layer_query::QueryAs;

namespace {

// The lower-left corner of each cube face, as x and y in face units, where a face is 90 wide.
// Faces 0 to 3 lie side by side from -45 to 45; face 4 sits above face 0 and face 5 below face 1.
constexpr double kFaceOrigin[6][2] = {{-180, -45}, {-90, -45}, {0, -45}, {90, -45}, {-180, 45}, {-90, -135}};
// Metres per degree on the equator of a sphere of radius 6378137: cube
// coordinates into face units.
constexpr double kMetresPerFaceUnit = 111319.49079327357;
constexpr IID kGroupVisibilityRefresh = MakeGuid("DEEA9365-5F63-440B-BF93-0C7C4A44CDC0");


// The data set's paths are joined with backslashes, which are turned into forward slashes so that
// the path splits into folders on any platform.
fs::path FilePath(const std::u16string& path) {
  std::u16string text(path);
  std::replace(text.begin(), text.end(), u'\\', u'/');
  return fs::path(String(text).ToUtf8());
}

// Slot 6 of a group's visibility refresh.
struct IGroupVisibilityRefresh : IUnknown {
  // The three placeholders follow the three methods of IUnknown and keep Refresh at slot 6.
  // Removing or reordering them would make the call land on another method.
  virtual HRESULT GroupRefreshReserved3() = 0;
  virtual HRESULT GroupRefreshReserved4() = 0;
  virtual HRESULT GroupRefreshReserved5() = 0;
  virtual HRESULT Refresh() = 0;  // 6
};

// The 3D feature data set of the layer's record, or null.
vozDataSet* FeatureDataSet(Skyvane* sky, IUnknown* layer) {
  // No record, no data set and a data set of another type all give null, which the four feature
  // methods below report as S_FALSE.
  LayerInfo* record = sky->FindLayerInfo(layer);
  if (record == nullptr || record->dataSet == nullptr) return nullptr;
  const int type = record->dataSet->GetDataType();
  return (type == 4 || type == 5) ? record->dataSet : nullptr;
}

}  // namespace

// Removes the tiles of a region and level range, in the engine and, for layers that keep a cache,
// on disk, then drops the layer's source. Arguments and projection are settled first, while the
// display is untouched; only then is it hidden, paused and locked for the removal.
HRESULT Skyvane::DeleteLayerCacheTiles(IUnknown* layer, IEnvelope* given, LONG fromLevel, LONG toLevel,
                                       VARIANT_BOOL refresh, VARIANT_BOOL refreshAllTiles) {
  {
    // This only tests that the globe offers its layers, so the reference is given back at once.
    IUnknown* layers = QueryAs<IUnknown>(globe, IGlobeLayers::kIID);
    if (layers == nullptr) return E_FAIL;
    layers->Release();
  }
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  if (record->dataSet == nullptr) {
    // A group without a data set has no tiles of its own. It is refreshed, and each member's
    // visible flag is applied again through put_LayerVisible. The result is still S_FALSE, because
    // no tile was removed.
    if (auto* group = QueryAs<IGroupVisibilityRefresh>(layer, kGroupVisibilityRefresh)) {
      group->Refresh();
      group->Release();
      if (auto* members = QueryAs<ILayerGroupMembers>(layer, ILayerGroupMembers::kIID)) {
        LONG count = 0;
        members->get_Count(&count);
        for (LONG i = 0; i < count; ++i) {
          ILayer* member = nullptr;
          members->get_Layer(i, &member);
          if (member == nullptr) continue;
          VARIANT_BOOL visible = VARIANT_FALSE;
          member->get_Visible(&visible);
          put_LayerVisible(member, visible);
          member->Release();
        }
        members->Release();
      }
    }
    return S_FALSE;
  }
  vozDataSet* ds = record->dataSet;

  IEnvelope* extent = nullptr;
  if (given != nullptr) {
    // Projected in place below: work on a copy of the caller's envelope.
    double x0, y0, x1, y1;
    given->QueryCoords(&x0, &y0, &x1, &y1);
    PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, IEnvelope::kIID,
                       reinterpret_cast<void**>(&extent));
    if (extent != nullptr) {
      extent->PutCoords(x0, y0, x1, y1);
      ISpatialReference* reference = nullptr;
      // The copy needs the caller's spatial reference as well, since the projection below starts
      // from it.
      given->get_SpatialReference(&reference);
      if (reference) {
        extent->putref_SpatialReference(reference);
        reference->Release();
      }
    }
  } else if (auto* source = QueryAs<ILayerExtentSource>(layer, ILayerExtentSource::kIID)) {
    source->get_Extent(&extent);
    source->Release();
  }
  if (extent == nullptr) return E_FAIL;
  // Releases the envelope on each later return, whether it is the copy or the layer's own extent.
  struct ReleaseExtent {
    IEnvelope* p;
    ~ReleaseExtent() { p->Release(); }
  } releaseExtent{extent};

  // Levels: a negative first level is level 0; none above the deepest.
  const int T = ds->GetTileLogSize();
  int highest;
  if (T > 0) {
    // Reversed ranges and ranges that start above the deepest level are refused before clamping.
    // With a maximum engine level of 20 and tiles of 256 (T is 8) the deepest is 12, so -2 to 15
    // becomes 0 to 12.
    if (fromLevel > toLevel || fromLevel > ds->GetMaxLevel() - T) return S_FALSE;
    highest = ds->GetMaxLevel() - T;
    fromLevel = std::max<LONG>(fromLevel, 0);
    toLevel = std::min<LONG>(toLevel, highest);
  } else {
    // Without a tile size there is a single level to work on, the cut level, whatever range was
    // asked for.
    fromLevel = toLevel = highest = ds->GetCutLevel();
  }

  ISpatialReferenceFactory* factory = nullptr;
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_INPROC_SERVER, ISpatialReferenceFactory::kIID,
                     reinterpret_cast<void**>(&factory));
  if (factory == nullptr) return E_FAIL;
  ISpatialReference* cube = nullptr;
  BSTR wkt = SysAllocString(kWorldCubeWktW);
  factory->CreateESRISpatialReference(wkt, &cube, nullptr);
  SysFreeString(wkt);
  factory->Release();
  if (cube == nullptr) return E_FAIL;
  if (auto* settings = QueryAs<ISpatialReferenceSettings>(cube, ISpatialReferenceSettings::kIID)) {
    settings->put_Setting(0);
    settings->Release();
  }
  extent->Project(cube);
  cube->Release();
  double xmin, ymin, xmax, ymax;
  extent->QueryCoords(&xmin, &ymin, &xmax, &ymax);
  // From metres to face units, the scale of kFaceOrigin: 10018754.17 metres become 90, the width
  // of one face.
  xmin /= kMetresPerFaceUnit, ymin /= kMetresPerFaceUnit;
  xmax /= kMetresPerFaceUnit, ymax /= kMetresPerFaceUnit;

  VARIANT_BOOL deleteFiles = VARIANT_FALSE;
  ILayer* asLayer = QueryAs<ILayer>(layer, ILayer::kIID);
  ILayerGlobeProperties* properties = nullptr;
  if (asLayer) GetLayerGlobeProperties(asLayer, &properties);
  if (asLayer) asLayer->Release();
  if (auto* settings = QueryAs<ILayerCacheSettings>(properties, ILayerCacheSettings::kIID)) {
    // Files are deleted only when this setting reads true. Without properties or settings the flag
    // stays false, and only the engine's copy of the region is retired.
    settings->get_KeepCache(&deleteFiles);
    settings->Release();
  }
  // Once tiles are deleted the layer can no longer count as fully cached.
  if (deleteFiles && properties) properties->put_FullyCached(VARIANT_FALSE);
  if (properties) properties->Release();

  // No return lies between here and the end of the method, so the saved states are put back
  // without a guard. A return added in between would have to restore both and leave the lock.
  VARIANT_BOOL wasVisible = VARIANT_FALSE, wasSuspended = VARIANT_FALSE;
  get_Visible(&wasVisible);
  get_FetchPauseState(&wasSuspended);
  put_Visible(VARIANT_FALSE);
  put_FetchPauseState(VARIANT_TRUE);

  EnterCriticalSection(&drawLock);
  for (int f = 0; f < 6; ++f) {
    const double lon0 = kFaceOrigin[f][0], lat0 = kFaceOrigin[f][1];
    // The comparison includes the edges, so an extent that only touches a border counts for both
    // faces: x of -90 at y 0 belongs to face 0 and face 1.
    if (!(xmin <= lon0 + 90 && lon0 <= xmax && ymin <= lat0 + 90 && lat0 <= ymax)) continue;
    // A range wholly below zero is reversed by the clamping, as when -5 to -2 becomes 0 to -2, and
    // then no file is touched.
    if (deleteFiles && fromLevel <= toLevel) {
      for (int L = fromLevel; L <= toLevel && L <= highest; ++L) {
        // A face has 2 to the power L tiles on each side: at level 3 that is 8 tiles of 11.25
        // units.
        const int n = 1 << L;
        const double step = 90.0 / n;
        // With this argument the file calls report an error instead of throwing, so a missing or
        // locked tile does not end the pass while the draw lock is held.
        std::error_code error;
        // Folders are named by engine level, hence L + T. Checking the level and then each row
        // avoids trying every tile name in folders that do not exist.
        if (!fs::is_directory(FilePath(FormatLevelFolder(ds->GetDataPath(), f, L + T)), error)) continue;
        // Positions outside the face are pulled to its first or last tile. On face 2 at level 3, x
        // from 30 to 50 gives 2.67 and 4.44, so columns 2 to 4 are removed, including those only
        // partly covered.
        auto index = [n](double v) { return std::clamp(static_cast<int>(std::trunc(v)), 0, n - 1); };
        const int r0 = index((ymin - lat0) / step), r1 = index((ymax - lat0) / step);
        const int c0 = index((xmin - lon0) / step), c1 = index((xmax - lon0) / step);
        for (int r = r0; r <= r1; ++r) {
          if (!fs::is_directory(FilePath(FormatRowFolder(ds->GetDataPath(), f, L + T, r)), error)) continue;
          // Only the names formatted here, inside the data set's folder.
          for (int c = c0; c <= c1; ++c) fs::remove(FilePath(FormatTilePath(ds->GetDataPath(), f, L + T, r, c)), error);
        }
      }
    }
    // This runs for each face touched, even when no files are deleted. The region is passed as
    // fractions of the face, so x of 30 on face 2 is 0.333, and values below 0 or above 1 mean
    // that it reaches past the face.
    if (engineManager != nullptr)
      engineManager->RetireDataSetExtent(ds, true, false, f, fromLevel, toLevel, (xmin - lon0) / 90,
                                         (ymin - lat0) / 90, (xmax - lon0) / 90, (ymax - lat0) / 90, false);
  }

  if (refresh) {
    if (!refreshAllTiles) {
      RefreshViewers();
    } else {
      // The navigating flag is raised only while the printing state is switched on, and is back to
      // its old value before the refresh. The printing state lasts through that refresh and is
      // restored afterwards.
      const VARIANT_BOOL printing = frame.printing, navigating = isNavigating;
      isNavigating = VARIANT_TRUE;
      put_PrintingExporting(VARIANT_TRUE);
      isNavigating = navigating;
      RefreshViewers();
      put_PrintingExporting(printing);
      if (auto* kind = QueryAs<ILayerDrawingKind>(layer, ILayerDrawingKind::kIID)) {
        LONG flags = 0;
        kind->get_DrawingFlags(&flags);
        kind->Release();
        // Bit 2 is the one for which ChooseDataSource picks the custom tile source. Such a layer
        // gets a second refresh, with the printing state already restored.
        if (flags & 2) RefreshViewers();
      }
    }
  }

  // Other records and cachingSource may point to the same source. All of these pointers are
  // cleared before it is destroyed, still under the draw lock, so none of them is left dangling.
  vozDataSource* source = record->dataSource;
  record->dataSource = nullptr;
  if (source != nullptr) {
    for (int i = 0; i < layerRecords.GetCount(); ++i)
      if (layerRecords[i] != nullptr && layerRecords[i]->dataSource == source) layerRecords[i]->dataSource = nullptr;
    if (static_cast<vozDataSource*>(cachingSource) == source) cachingSource = nullptr;
    LayerInfo::DestroySource(source);
  }
  LeaveCriticalSection(&drawLock);
  // The states go back in the reverse order of their change, and only after the draw lock has been
  // left.
  put_FetchPauseState(wasSuspended);
  put_Visible(wasVisible);
  return S_OK;
}

// A null argument means "keep the current value", so at least one of the three must be given. With
// only a scale of 2, 2, 2 the feature's stored offset and rotation are written back unchanged.
HRESULT Skyvane::put_LayerFeatureTransformation(IUnknown* layer, LONG featureId, IUnknown* offset, IUnknown* scale,
                                                IUnknown* rotation) {
  if (layer == nullptr || (offset == nullptr && scale == nullptr && rotation == nullptr)) return E_INVALIDARG;
  vozDataSet* ds = FeatureDataSet(this, layer);
  if (ds == nullptr) return S_FALSE;
  // The starting values change nothing: no offset, a scale of 1 and no rotation. They are used if
  // the data set does not fill them in.
  double triples[3][3] = {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}};
  IUnknown* given[3] = {offset, scale, rotation};
  if (offset == nullptr || scale == nullptr || rotation == nullptr)
    ds->GetFeatureTransformation(featureId, triples[0], triples[1], triples[2]);
  for (int i = 0; i < 3; ++i) {
    // An object that does not answer as a vector leaves its triple as it stands, without an error.
    if (auto* v = QueryAs<IVector3D>(given[i], IVector3D::kIID)) {
      v->QueryComponents(&triples[i][0], &triples[i][1], &triples[i][2]);
      v->Release();
    }
  }
  ds->SetFeatureTransformation(featureId, triples[0], triples[1], triples[2]);
  return S_OK;
}

HRESULT Skyvane::get_LayerFeatureTransformation(IUnknown* layer, LONG featureId, IUnknown** offset, IUnknown** scale,
                                                IUnknown** rotation) {
  if (layer == nullptr) return E_INVALIDARG;
  if (offset == nullptr && scale == nullptr && rotation == nullptr) return E_POINTER;
  IUnknown** outs[3] = {offset, scale, rotation};
  // The outputs are cleared before the data set is looked up, so S_FALSE leaves null pointers, not
  // old values.
  for (IUnknown** out : outs)
    if (out) *out = nullptr;
  vozDataSet* ds = FeatureDataSet(this, layer);
  if (ds == nullptr) return S_FALSE;
  double triples[3][3] = {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}};
  ds->GetFeatureTransformation(featureId, triples[0], triples[1], triples[2]);
  for (int i = 0; i < 3; ++i) {
    if (outs[i] == nullptr) continue;
    IVector3D* v = nullptr;
    // Each requested output gets a new vector whose reference passes to the caller. If one cannot
    // be created, its output stays null and the others are still filled.
    PlinCreateInstance(CLSID_Vector3D, nullptr, CLSCTX_INPROC_SERVER, IVector3D::kIID, reinterpret_cast<void**>(&v));
    if (v == nullptr) continue;
    v->PutComponents(triples[i][0], triples[i][1], triples[i][2]);
    *outs[i] = v;
  }
  return S_OK;
}

HRESULT Skyvane::put_LayerFeatureVisibility(IUnknown* layer, LONG featureId, VARIANT_BOOL visible, LONG value) {
  vozDataSet* ds = FeatureDataSet(this, layer);
  if (ds == nullptr) return S_FALSE;
  // Any nonzero flag counts as visible, not just VARIANT_TRUE.
  ds->SetFeatureVisibility(featureId, visible != 0, value);
  return S_OK;
}

HRESULT Skyvane::get_LayerFeatureVisibility(IUnknown* layer, LONG featureId, VARIANT_BOOL* visible, LONG* value) {
  if (visible == nullptr || value == nullptr) return E_POINTER;
  vozDataSet* ds = FeatureDataSet(this, layer);
  // On this return the outputs keep what the caller had in them, unlike those of
  // get_LayerFeatureTransformation.
  if (ds == nullptr) return S_FALSE;
  bool on = false;
  int32_t v = 0;
  // A value of -1 from the data set is reported as 0; other values are passed on as they are.
  ds->GetFeatureVisibility(featureId, &on, &v);
  *visible = on ? VARIANT_TRUE : VARIANT_FALSE;
  *value = v == -1 ? 0 : v;
  return S_OK;
}
