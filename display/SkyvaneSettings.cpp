// The display's rendering settings that hosts set and read between frames.
#include <cmath>

#include "display/SkyvaneGlobeView.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"

namespace {

// The scale change is too small to redraw the terrain for.
bool NegligibleScaleChange(double s, double o) {
  // The absolute test comes first because a ratio says little near zero: 0.01 against 0.0 differs
  // by 0.01 and counts as no change.
  if (std::fabs(s - o) < 0.02) return true;
  // Larger scales are judged by proportion, so 10.0 to 10.1 (ratio 1.01) is skipped while 1.0 to
  // 1.03 is not. Requiring both above 0.02 keeps zero out of the division and leaves negative
  // scales to the absolute test alone.
  return s > 0.02 && o > 0.02 && s / o > 0.98 && s / o < 1.02;
}

}  // namespace

// Walks the layer records and refreshes the data sets on one side of the split: view 0 for the
// main view, the views from 1 up otherwise. A record with a negative view index passes both
// filters.
void Skyvane::RefreshLayersForTerrainScale(bool mainView) {
  if (engineManager == nullptr) return;
  for (int i = 0; i < layerRecords.GetCount(); ++i) {
    LayerInfo* record = layerRecords[i];
    if (record == nullptr || record->dataSet == nullptr) continue;
    if (mainView ? record->viewIndex >= 1 : record->viewIndex == 0) continue;
    const int type = record->dataSet->GetDataType();
    // Types 0 and 1 are left out for the main view only.
    if (mainView && type < 2) continue;
    if (type == 4) {
      engineManager->RefreshDataSet(record->dataSet, true);
    } else {
      engineManager->RefreshFeaturesXYZ(record->dataSet, true);
    }
  }
}

HRESULT Skyvane::put_TerrainScale(double scale) {
  // A scale that is not a finite number would make every height infinite.
  if (!std::isfinite(scale)) return E_INVALIDARG;
  // The comparison is with the stored scale, which a skipped call leaves alone, so small steps add
  // up: from 1.0, 1.015 is skipped, and a following 1.03 is still measured against 1.0 and
  // applied. S_FALSE is a success code, so SUCCEEDED does not reveal the skip.
  if (NegligibleScaleChange(scale, terrainScale)) return S_FALSE;
  terrainScale = scale;
  if (viewRecords.GetCount() > 0 && viewRecords[0] != nullptr && viewRecords[0]->view != nullptr)
    viewRecords[0]->view->SetTerrainScale(static_cast<float>(scale));
  RefreshLayersForTerrainScale(true);
  return S_OK;
}

HRESULT Skyvane::get_TerrainScale(double* scale) {
  if (scale == nullptr) return E_POINTER;
  *scale = terrainScale;
  return S_OK;
}

// Unlike put_TerrainScale, this applies every finite value, however small the change. The value is
// stored as well as applied, because AddView reads it for views created later.
HRESULT Skyvane::put_TerrainScaleEx(double scale) {
  if (!std::isfinite(scale)) return E_INVALIDARG;
  otherViewsTerrainScale = scale;
  // Slot 0 is the main view and keeps its own scale. The other slots can be null, since
  // RemoveLayerFromViews empties a slot without closing the gap.
  for (int i = 1; i < viewRecords.GetCount(); ++i) {
    if (viewRecords[i] != nullptr && viewRecords[i]->view != nullptr)
      viewRecords[i]->view->SetTerrainScale(static_cast<float>(scale));
  }
  RefreshLayersForTerrainScale(false);
  return S_OK;
}

HRESULT Skyvane::get_TerrainScaleEx(double* scale) {
  if (scale == nullptr) return E_POINTER;
  *scale = otherViewsTerrainScale;
  return S_OK;
}

HRESULT Skyvane::get_GlobeRadius(double* radius) {
  if (radius == nullptr) return E_POINTER;
  *radius = globeRadius;
  return S_OK;
}

HRESULT Skyvane::putref_AdvancedOptions(IUnknown* object) {
  if (object == nullptr) return E_INVALIDARG;
  // An object without the options interface is refused here, before the current options are
  // replaced.
  velmar::ComPtr<IGlobeAdvancedOptions3> given(object);
  if (!given) return E_INVALIDARG;
  options = given;
  // Runs after the assignment so that the quotas are set with the new options in place.
  SetTextureMemoryQuotas();
  return S_OK;
}

HRESULT Skyvane::get_AdvancedOptions(IUnknown** object) {
  if (object == nullptr) return E_POINTER;
  *object = options.GetInterfacePtr();
  // The caller receives its own reference and has to release it; with no options set it gets null
  // and S_OK.
  if (*object) (*object)->AddRef();
  return S_OK;
}

// Saves each scene's factor in walking order before overwriting it. ApplyCullFactors pairs factors
// with scenes by position alone, so both walks must meet the scenes in the same order.
HRESULT Skyvane::put_CullFactors(double factor) {
  if (engineManager == nullptr) return S_OK;
  for (vozScene* s = engineManager->FirstScene(); s != nullptr; s = engineManager->GetScene()) {
    savedCullFactors.Add(s->GetCullFactor());
    s->SetCullFactor(factor);
  }
  return S_OK;
}

HRESULT Skyvane::ApplyCullFactors() {
  if (engineManager == nullptr) return S_OK;
  int position = 0;
  for (vozScene* s = engineManager->FirstScene(); s != nullptr; s = engineManager->GetScene(), ++position) {
    // Scenes past the end of the saved list keep the factor they have.
    if (position < savedCullFactors.GetCount()) s->SetCullFactor(savedCullFactors[position]);
  }
  return S_OK;
}

HRESULT Skyvane::put_SuppressRedraw(VARIANT_BOOL suppress) {
  suppressRedraw = suppress;
  return S_OK;
}

HRESULT Skyvane::put_CoordinateOrigin(WKSPointZ origin) {
  frame.coordinateOrigin[0] = origin.X;
  frame.coordinateOrigin[1] = origin.Y;
  frame.coordinateOrigin[2] = origin.Z;
  if (multiLODHandler) multiLODHandler->SetCoordinateOrigin(origin);
  return S_OK;
}

HRESULT Skyvane::get_CoordinateOrigin(WKSPointZ* origin) {
  if (origin != nullptr) *origin = WKSPointZ{frame.coordinateOrigin[0], frame.coordinateOrigin[1], frame.coordinateOrigin[2]};
  return S_OK;
}

HRESULT Skyvane::put_BoolOption28(VARIANT_BOOL on) {
  boolOption28 = on;
  return S_OK;
}

HRESULT Skyvane::get_BoolOption28(VARIANT_BOOL* on) {
  if (on != nullptr) *on = boolOption28;
  return S_OK;
}

HRESULT Skyvane::put_ViewportRect(LONG columns, LONG rows, LONG column, LONG row) {
  viewportRect[0] = columns;
  viewportRect[1] = rows;
  viewportRect[2] = column;
  viewportRect[3] = row;
  return S_OK;
}

HRESULT Skyvane::put_TargetPoint(IPoint* point) {
  // Reset before the point is examined, so a null point clears it too. put_NearValue writes this
  // same field and must therefore be called after the target is set.
  symbolHeading = 0.0;
  if (point == nullptr) {
    targetPointValid = VARIANT_FALSE;
    return S_OK;
  }
  double x = 0, y = 0;
  point->QueryCoords(&x, &y);
  double height = 0;
  // A position the surface query refuses leaves no valid target; the point
  // needs no known globe radius, only the height would.
  const HRESULT hr = IsGlobePosition(x, y)
                         ? QuerySurfacePoint(false, x, y, 0.0, false, 1.2f, &height, &targetPoint)
                         : E_INVALIDARG;
  // A failed query is reported only through this flag; the method itself still answers S_OK, and
  // get_TargetPoint hands the flag out.
  targetPointValid = SUCCEEDED(hr) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT Skyvane::put_TargetPointXYZ(WKSPointZ* point, VARIANT_BOOL valid) {
  // With a null point only the flag changes, and the earlier coordinates stay.
  if (point != nullptr) targetPoint = *point;
  targetPointValid = valid;
  return S_OK;
}

HRESULT Skyvane::get_TargetPoint(WKSPointZ* point, VARIANT_BOOL* valid) {
  if (point == nullptr || valid == nullptr) return E_POINTER;
  // Without a valid target the caller's point is left untouched, so the flag must be checked
  // before the point is read.
  if (targetPointValid) *point = targetPoint;
  *valid = targetPointValid;
  return S_OK;
}

HRESULT Skyvane::GetZeroSurfaceHeight(double longitude, double latitude, double z, double* height, WKSPointZ* point) {
  if (height == nullptr) return E_POINTER;
  *height = 0.0;
  return QuerySurfacePoint(true, longitude, latitude, z, false, 1.2f, height, point);
}

HRESULT Skyvane::ClearDirty() {
  vectorDrawingOff = 0;
  return S_OK;
}

// The state is a flag and not a count: one ClearDirty undoes any number of these calls.
HRESULT Skyvane::SetDirty() {
  vectorDrawingOff = 1;
  return S_OK;
}

HRESULT Skyvane::put_NearValue(double value) {
  symbolHeading = value;
  return S_OK;
}

HRESULT Skyvane::put_FarValue(double value) {
  symbolSize = value;
  return S_OK;
}
