// Showing a feature layer's selection: the selected ids go into the layer's
// record; a draped layer draws them through a selection record with its own
// data set in the "Selection" subfolder of its cache, any other layer
// through the multi-LOD handler, or the engine and its vector containers.
#include <climits>
#include <thread>
#include <vector>

#include "display/DisplaySettingsGuard.h"
#include "display/GLThread.h"
#include "display/GLThreadReselect.h"
#include "display/HostSlots.h"
#include "display/Skyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "layers/LayerInfo.h"
#include "layers/members/LayerQueries.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"
#include "platform/plinthos/ConversionErrors.h"
#include "platform/windows/Files.h"
#include "render/VectorContainers.h"
#include "tilecache/CacheControl.h"

using namespace layer_queries;

namespace {

constexpr HRESULT kIdOutOfRange = static_cast<HRESULT>(0x80040959);

bool InSigned32(LONGLONG id) { return id >= INT32_MIN && id <= INT32_MAX; }

// The selection record's type code from the layer's feature class: 3 for
// feature type 11, else 5 for points (shape 1, 2), 2 for lines and polygons
// (3, 4), 4 for multipatches (9); -1 for none.
int32_t SelectionTypeCode(ILayer* layer) {
  IFeatureLayer* feature = Query<IFeatureLayer>(layer);
  if (feature == nullptr) return -1;
  IFeatureClass* featureClass = nullptr;
  feature->get_FeatureClass(&featureClass);
  feature->Release();
  if (featureClass == nullptr) return -1;
  LONG featureType = 0, shapeType = 0;
  featureClass->get_FeatureType(&featureType);
  featureClass->get_ShapeType(&shapeType);
  featureClass->Release();
  if (featureType == 11) return 3;
  switch (shapeType) {
    case 1:
    case 2: return 5;
    case 3:
    case 4: return 2;
    case 9: return 4;
    default: return -1;
  }
}

// Reads the selected ids in order into the record's hash. kIdOutOfRange
// (after logging it) at the first id outside the signed 32-bit range, the
// ids before it kept; otherwise the number of ids read in *read.
HRESULT ReadSelectedIds(ISelectionSet* set, LayerInfo* record, int* read) {
  *read = 0;
  record->selection.RemoveAll();
  IEnumIDs* ids = nullptr;
  if (set == nullptr || FAILED(set->get_IDs(&ids)) || ids == nullptr) return S_OK;
  HRESULT result = S_OK;
  LONGLONG id = 0;
  while (ids->Next(&id) == S_OK) {
    if (!InSigned32(id)) {
      LogOIDConversionError(id);
      result = kIdOutOfRange;
      break;
    }
    record->selection.SetAt(static_cast<uint32_t>(static_cast<int32_t>(id)), static_cast<uint8_t>(id));
    ++*read;
  }
  ids->Release();
  return result;
}

// The selected ids as 32-bit values for a source of another thread; false
// when an id is out of range or the enumeration fails.
bool SelectedIdsForSource(ISelectionSet* set, std::vector<int32_t>* out) {
  LONG count = 0;
  set->get_Count(&count);
  IEnumIDs* ids = nullptr;
  if (FAILED(set->get_IDs(&ids)) || ids == nullptr) return false;
  out->clear();
  out->reserve(count > 0 ? size_t(count) : 0);
  LONGLONG id = 0;
  bool ok = true;
  while (ok && int(out->size()) < count && ids->Next(&id) == S_OK) {
    if (!InSigned32(id)) {
      LogOIDConversionError(id);
      ok = false;
    } else {
      out->push_back(static_cast<int32_t>(id));
    }
  }
  ids->Release();
  return ok;
}

}  // namespace

int Skyvane::FindVectorContainer(vozDataSet* dataSet, const velmar::Hash<uint32_t, uint8_t, velmar::HashProcIdentity>& selection) {
  if (dataSet == nullptr) return 0;
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& list) {
    if (list == nullptr || list->dataSet != dataSet) return;
    for (GCVertices* container : list->snapshots) {
      if (container == nullptr || container->parts == nullptr) continue;
      for (GCPart* part : *container->parts) {
        if (part == nullptr) continue;
        part->selected = selection.Lookup(static_cast<uint32_t>(part->featureId)) != nullptr ? 1 : 0;
      }
    }
  });
  return 0;
}

void Skyvane::DestroySelectionRecord(LayerInfo* selection) {
  if (selection == nullptr) return;
  for (int i = 0; i < layerRecords.GetCount(); ++i)
    if (layerRecords[i] == selection) layerRecords[i] = nullptr;
  if (LayerInfo* parent = selection->parent) {
    for (int i = 0; i < parent->children.GetCount(); ++i) {
      if (parent->children[i] == selection) {
        parent->children.RemoveAt(i);
        break;
      }
    }
  }
  if (selection->ownerRecord != nullptr && selection->ownerRecord->selectionRecord == selection)
    selection->ownerRecord->selectionRecord = nullptr;
  RemoveLayerFromViews(selection);
  // The texture threads drained and the data set retired before it goes.
  RetireRecord(selection);
}

void Skyvane::ShowMissingDataViews(LayerInfo* record, const LayerInfo* zSource, int priority) {
  if (record == nullptr) return;
  for (int i = 0; i < record->dataViews.GetCount(); ++i) {
    DataViewEntry* entry = record->dataViews[i];
    if (entry == nullptr || entry->view != nullptr) continue;
    vozDataView* view = ShowDataView(record, entry, zSource);
    if (view != nullptr) view->SetTextureDrawingPriority(priority);
  }
}

HRESULT Skyvane::RefreshSelection(ILayer* layer) {
  // 1.
  if (layer == nullptr) return E_INVALIDARG;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  if (!Answers(layer, IFeatureLayer::kIID)) return S_OK;
  ILayerSelection* layerSelection = Query<ILayerSelection>(layer);
  if (layerSelection == nullptr) return S_FALSE;
  ISelectionSet* set = nullptr;
  layerSelection->get_SelectionSet(&set);
  layerSelection->Release();
  struct ReleaseSet {
    ISelectionSet*& p;
    ~ReleaseSet() {
      if (p) p->Release();
    }
  } releaseSet{set};

  // 2. The display silenced; put back on every path out.
  DisplaySettingsGuard guard(this, true);
  ILayerGlobeProperties* properties = nullptr;
  GetLayerGlobeProperties(layer, &properties);
  VARIANT_BOOL drape = 0;
  LONG heightMode = 0;
  if (properties != nullptr) {
    properties->get_Draped(&drape);
    ILayerHeightProperties* heights = nullptr;
    if (SUCCEEDED(properties->get_HeightProperties(&heights)) && heights != nullptr) {
      heights->get_HeightMode(&heightMode);
      heights->Release();
    }
    properties->Release();
  }

  if (!drape) {
    // 4. Not draped: no selection record; the ids go to the handler, or the
    // engine and the vector containers.
    if (record->selectionRecord != nullptr) {
      DestroySelectionRecord(record->selectionRecord);
      record = FindLayerInfo(layer);
      if (record == nullptr) return S_FALSE;
    }
    int read = 0;
    const HRESULT ids = ReadSelectedIds(set, record, &read);
    if (ids != S_OK) return ids;
    if (record->dataSet != nullptr) {
      std::vector<LONG> list;
      list.reserve(record->selection.GetCount());
      record->selection.ForEach([&](const uint32_t& id, const uint8_t&) { list.push_back(static_cast<int32_t>(id)); });
      const bool taken = multiLODHandler != nullptr &&
                         multiLODHandler->RefreshSelection(layer, list.data(), static_cast<int>(list.size()));
      if (!taken) {
        if (engineManager != nullptr) engineManager->RefreshSelection(record->dataSet, &record->selection);
        FindVectorContainer(record->dataSet, record->selection);
      }
    }
    guard.Restore();
    RefreshViewers();
    return S_OK;
  }

  // 3.1 Draped layers.
  int read = 0;
  const HRESULT ids = ReadSelectedIds(set, record, &read);
  if (ids != S_OK) return ids;

  // 3.2
  if (!(withinEditingSession && read > 0)) {
    LayerInfo* selection = record->selectionRecord;
    if (selection == nullptr) {
      const int32_t typeCode = SelectionTypeCode(layer);
      if (typeCode < 0) return S_FALSE;
      selection = new LayerInfo();
      selection->ownerRecord = record;
      selection->typeCode = typeCode;
      selection->parent = record->parent;
      if (record->parent != nullptr) record->parent->children.Add(selection);
      // One entry without a view for the layer's view.
      AttachLayerToView(selection, record->viewIndex);
      if (selection->dataViews.GetCount() == 0) selection->dataViews.Add(new DataViewEntry{nullptr, record->viewIndex, 0});
      int slot = -1;
      for (int i = layerRecords.GetCount() - 1; i >= 0 && slot < 0; --i)
        if (layerRecords[i] == nullptr) slot = i;
      if (slot >= 0)
        layerRecords[slot] = selection;
      else
        layerRecords.Add(selection);
      record->selectionRecord = selection;
    }
    LONG count = 0;
    if (set != nullptr) set->get_Count(&count);
    const bool hasSelection = count > 0;

    if (vozDataSource* source = selection->dataSource;
        source != nullptr && source->GetThreadId() != std::this_thread::get_id() && set != nullptr) {
      std::vector<int32_t> list;
      if (SelectedIdsForSource(set, &list)) {
        GLThreadSelection argument{static_cast<uint32_t>(list.size()), list.data()};
        RunOnGLThread(source, kGLJobReselect, &argument);
      }
    }
    selection->selectionFlag = hasSelection ? 1 : 0;

    if (hasSelection || selection->dataSet == nullptr) {
      std::u16string subfolder;
      if (record->dataSet != nullptr) subfolder = std::u16string(record->dataSet->GetDataPath()) + u"\\Selection";
      if (record->dataSet != nullptr && selection->dataSet == nullptr) {
        // The layer's own folder may not be there yet when its cache holds
        // nothing.
        _wmkdir(record->dataSet->GetDataPath());
        _wmkdir(subfolder.c_str());
        VARIANT_BOOL wasVisible = VARIANT_TRUE;
        layer->get_Visible(&wasVisible);
        layer->put_Visible(VARIANT_TRUE);
        BString folder{std::u16string_view(subfolder)};
        vozDataSet* made = nullptr;
        const int32_t created = CreateDataSetForLayer(layer, true, false, true, folder, made);
        layer->put_Visible(wasVisible);
        if (created != 0 || made == nullptr) {
          if (made != nullptr) delete made;
          return E_FAIL;
        }
        made->SetInternalGlobeLayer(selection);
        selection->dataSet = made;
      }
      if (vozDataSet* dataSet = selection->dataSet) {
        if (subfolder.empty()) subfolder = dataSet->GetDataPath();
        dataSet->SetIsDraped(heightMode == 2 || heightMode == 0);
        RefreshCacheUsage(cacheAccounting, subfolder.c_str(), true);
        if (engineManager != nullptr) engineManager->RetireDataSet(dataSet, false);
        _wmkdir(subfolder.c_str());
        if (CacheLayerFully(dataSet, layer, false, true)) {
          AddFolderToCacheUsage(subfolder.c_str());
        } else {
          // Emptied, not removed: the data set stays in its folder.
          double freed = 0.0;
          WalkCacheFolder(cacheAccounting, subfolder.c_str(), freed, CacheWalkMode{true});
          _wmkdir(subfolder.c_str());
        }
        if (dataSourceManager != nullptr) dataSourceManager->AddDataSet(dataSet);
        dataSet->Activate();
        if (AreAncestorsVisible(record) && [&] {
              VARIANT_BOOL v = VARIANT_TRUE;
              layer->get_Visible(&v);
              return v != 0;
            }())
          ShowMissingDataViews(selection, record, -1);
      }
    }
  }

  // 3.3
  if (record->dataSet != nullptr) FindVectorContainer(record->dataSet, record->selection);
  guard.Restore();
  RefreshViewers();
  return S_OK;
}
