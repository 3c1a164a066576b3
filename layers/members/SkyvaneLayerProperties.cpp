// How a recorded layer draws: its visibility, transparency and draping.
#include "display/HostSlots.h"
#include "display/SkyvaneGlobeView.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerTags.h"
#include "platform/orbicon/DataSet.h"

namespace {

template <class I>
I* Query(IUnknown* object) {
  return static_cast<I*>(QueryHostInterface(object, I::kIID));
}
bool Answers(IUnknown* object, REFIID iid) {
  IUnknown* itf = QueryHostInterface(object, iid);
  if (itf == nullptr) return false;
  itf->Release();
  return true;
}

// The alpha of a transparency percentage; the percentage the entry keeps.
int16_t StoredTransparency(SHORT t) { return t < 0 ? 0 : t > 100 ? 100 : t; }

}  // namespace

HRESULT Skyvane::put_LayerVisible(ILayer* layer, VARIANT_BOOL visible) {
  if (layer == nullptr || engineManager == nullptr) return S_FALSE;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) {
    VARIANT_BOOL valid = 0;
    layer->get_Valid(&valid);
    if (!valid) {
      ILayerGlobeProperties* properties = LayerGlobeProperties(layer);
      VARIANT_BOOL confirmed = 0;
      const HRESULT hr = properties ? properties->get_ValidWithoutData(&confirmed) : E_FAIL;
      if (properties) properties->Release();
      if (FAILED(hr) || !confirmed) return S_FALSE;
    }
    AddLayer(layer);
    record = FindLayerInfo(layer);
    if (record == nullptr) return S_FALSE;
  }

  // 3. The layer's own visibility.
  layer->put_Visible(visible);
  if (multiLODHandler) multiLODHandler->SetVisibility(layer, visible != 0);

  // 5. Members of a combining group.
  if (record->refreshesParent && record->visible != (visible != 0)) record->visible = visible != 0;

  // 7-8. The data views follow the effective visibility.
  const bool effective = visible && AreAncestorsVisible(record);
  for (LayerInfo* r : {record, record->selectionRecord}) {
    if (r == nullptr) continue;
    for (int i = 0; i < r->dataViews.GetCount(); ++i) {
      DataViewEntry* entry = r->dataViews[i];
      if (entry == nullptr) continue;
      const int v = entry->viewIndex;
      ViewRecord* view = v >= 0 && v < viewRecords.GetCount() ? viewRecords[v] : nullptr;
      if (effective) {
        if (r->dataSet == nullptr || view == nullptr) continue;
        ShowDataView(r, entry, record);
      } else if (entry->view != nullptr && entry->view->GetEnable()) {
        entry->view->SetEnable(false);
        ResetLayerDataFlags(v);
      }
    }
  }

  // 10. Told that it shows.
  if (effective) {
    if (ILayerGlobeProperties* properties = LayerGlobeProperties(layer)) {
      properties->LayerAdded(layer);
      properties->Release();
    }
  }
  // 12. Layers resting on elevation follow it.
  if (record->typeCode == 1 && viewEventObject) CallHostSlot(viewEventObject.GetInterfacePtr(), 16, LONG(0));
  return S_OK;
}

vozDataView* Skyvane::ShowDataView(LayerInfo* record, DataViewEntry* entry, const LayerInfo* zSource) {
  const int v = entry->viewIndex;
  ViewRecord* view = v >= 0 && v < viewRecords.GetCount() ? viewRecords[v] : nullptr;
  if (record->dataSet == nullptr || view == nullptr) return nullptr;
  if (view->view) view->view->SetDataFlag(record->dataSet->GetDataType(), true);
  const bool made = entry->view == nullptr;
  if (made) entry->view = new vozDataView(record->dataSet, view->globe);
  entry->view->SetEnable(true);
  entry->view->SetAlpha(entry->Alpha());
  entry->view->SetRenderingFlags(record->renderingFlags);
  entry->view->SetZParams(zSource->zScale, zSource->zOffset);
  return made ? entry->view : nullptr;
}

HRESULT Skyvane::put_LayerTransparency(ILayer* layer, SHORT percent) {
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  SHORT t = percent;
  if (record->dataViews.GetCount() > 0 && !Answers(layer, IID_KeepsOwnTransparency)) {
    // The outermost ancestor with a positive transparency wins.
    for (LayerInfo* up = record->parent; up != nullptr; up = up->parent) {
      IUnknown* transparency = QueryHostInterface(up->layer, IID_LayerTransparency);
      if (transparency == nullptr) continue;
      SHORT value = 0;
      CallHostSlot(transparency, 8, &value);
      transparency->Release();
      if (value > 0) t = value;
    }
  }
  const int16_t stored = StoredTransparency(t);
  for (int i = 0; i < record->dataViews.GetCount(); ++i) {
    DataViewEntry* entry = record->dataViews[i];
    if (entry == nullptr) continue;
    entry->transparency = stored;
    if (entry->view != nullptr) entry->view->SetAlpha(t < 0 ? 255 : entry->Alpha());
  }
  return S_OK;
}

HRESULT Skyvane::put_LayerDraped(ILayer* layer) {
  if (layer == nullptr) return E_INVALIDARG;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return E_FAIL;
  ILayerGlobeProperties* properties = LayerGlobeProperties(layer);
  if (properties == nullptr) return S_OK;
  ILayerHeightProperties* heights = nullptr;
  properties->get_HeightProperties(&heights);
  if (heights == nullptr) {
    properties->Release();
    return E_FAIL;
  }
  LONG mode = 0;
  heights->get_HeightMode(&mode);
  // A surface layer moved back onto the globe view.
  if (mode == 0 && record->viewIndex != 0) DetachLayer(record, 0, nullptr);
  VARIANT_BOOL drape = 0;
  properties->get_Draped(&drape);
  const bool draped = mode == 0 || mode == 2 || drape != 0;
  for (LayerInfo* r : {record, record->selectionRecord}) {
    if (r != nullptr && r->dataSet != nullptr) r->dataSet->SetIsDraped(draped);
  }
  heights->Release();
  properties->Release();
  return S_OK;
}
