// Preparing a new data set from its layer's source, packaged caches, and the
// destruction of every data source on the thread that owns it, and the
// data sets a group is composed from.
#include <algorithm>
#include <cstdlib>
#include <vector>
#include "datasources/GroupSource.h"
#include "datasources/TablePath.h"
#include "datasources/ZyrDataSource.h"
#include "display/DisplaySettingsGuard.h"
#include "display/Skyvane.h"
#include "layers/members/LayerQuery.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"

using layer_query::Answers;
using layer_query::AnswersAny;
using layer_query::Held;
using layer_query::QueryAs;

namespace {


}  // namespace

void Skyvane::DestroyAllDataSources() {
  auto clearRecords = [this](vozDataSource* source) {
    for (int i = 0; i < layerRecords.GetCount(); ++i)
      if (layerRecords[i] != nullptr && layerRecords[i]->dataSource == source) layerRecords[i]->dataSource = nullptr;
    if (pendingRecord != nullptr && pendingRecord->dataSource == source) pendingRecord->dataSource = nullptr;
  };
  if (dataSourceManager != nullptr) {
    while (vozDataSource* source = dataSourceManager->FirstSource()) {
      clearRecords(source);
      LayerInfo::DestroySource(source);
      // A source another thread could not destroy stays first: stop there.
      if (dataSourceManager->FirstSource() == source) break;
    }
  }
  for (int i = 0; i < layerRecords.GetCount(); ++i) {
    LayerInfo* record = layerRecords[i];
    if (record == nullptr || record->dataSet == nullptr || record->dataSource == nullptr) continue;
    vozDataSource* source = record->dataSource;
    clearRecords(source);
    LayerInfo::DestroySource(source);
  }
  cachingSource = nullptr;
}

HRESULT Skyvane::QueryLayerFlag(ILayerGlobeProperties* properties, IUnknown* layer, VARIANT_BOOL* out) {
  if (out == nullptr) return E_POINTER;
  *out = VARIANT_FALSE;
  if (IUnknown* group = QueryAs<IUnknown>(layer, IGroupLayerTag::kIID)) {
    group->Release();
    if (auto* settings = QueryAs<ILayerCacheSettings>(properties, ILayerCacheSettings::kIID)) {
      settings->get_RasterizeGroup(out);
      settings->Release();
    }
    return S_FALSE;
  }
  if (IUnknown* collection = QueryAs<IUnknown>(layer, IID_RasterCatalogLayer)) {
    collection->Release();
    if (auto* rasterize = QueryAs<ILayerRasterizeSetting>(properties, ILayerRasterizeSetting::kIID)) {
      rasterize->get_RasterizeCollection(out);
      rasterize->Release();
    }
    return S_FALSE;
  }
  return S_OK;
}

bool Skyvane::ExtractPackagedCache(ILayer*, BSTR) { return false; }

bool Skyvane::CacheLayerFully(vozDataSet* dataSet, ILayer* layer, bool full, bool forSelection) {
  if (dataSet == nullptr || layer == nullptr) return false;
  if (engineManager != nullptr) engineManager->EnterDataLock();
  struct Unlock {
    vozManager* manager;
    ~Unlock() {
      if (manager != nullptr) manager->LeaveDataLock();
    }
  } unlock{engineManager};
  DisplaySettingsGuard guard(this, !full);
  if (dataSourceManager != nullptr) dataSourceManager->SetTargetDataSet(dataSet);
  DestroyAllDataSources();
  if (!ConfigureDataSet(dataSet, layer)) return false;

  ZyrDataSource* source = nullptr;
  if (!CreateDataSource(false, true, forSelection, dataSet, layer, &source)) return false;
  if (source == nullptr) return true;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr && pendingRecord != nullptr && pendingRecord->layer == layer) record = pendingRecord;
  if (record != nullptr) record->dataSource = source;
  cachingSource = source;
  vozDataSet* sourceSet = source->GetDataSet();
  TablePathStack::Push(sourceSet != nullptr ? String(sourceSet->GetDataPath()) + u"\\Tables" : String());

  dataSet->SetFullyCached(full);
  ILayerGlobeProperties* properties = nullptr;
  GetLayerGlobeProperties(layer, &properties);
  bool result = false;
  if (properties != nullptr) {
    const int type = dataSet->GetDataType();
    if (type == 0 || type == 1) {
      VARIANT_BOOL flag = VARIANT_FALSE;
      // A group drawn from its members' data sets, handed to its source.
      const bool composed = QueryLayerFlag(properties, layer, &flag) == S_FALSE && flag == 0;
      if (composed) UpdateGroupMaxLevel(source, dataSet, layer);
      VARIANT_BOOL anyType = 0;
      properties->get_Draped(&anyType);
      LONG maxLevel = -1;
      if (anyType) properties->get_MaxLevel(&maxLevel);
      if (dataSourceManager != nullptr) {
        dataSourceManager->SetTargetDataSet(dataSet);
        result = dataSourceManager->ProcessDataSet(full, composed, maxLevel);
      }
      if (anyType && maxLevel == -1) properties->put_MaxLevel(dataSet->GetMaxLevel());
    } else {
      result = true;
      if (dataSourceManager != nullptr) dataSourceManager->SetTargetDataSet(dataSet);
      properties->LayerAdded(layer);
    }
  }

  // Clean-up.
  DestroyAllDataSources();
  TablePathStack::Pop();
  if (record != nullptr) record->dataSource = nullptr;
  if (properties == nullptr) return false;

  VARIANT_BOOL keep = 0;
  if (auto* settings = QueryAs<ILayerCacheSettings>(properties, ILayerCacheSettings::kIID)) {
    settings->get_KeepCache(&keep);
    settings->Release();
  }
  if (keep && result && !forSelection) {
    properties->put_FullyCached(full ? VARIANT_TRUE : VARIANT_FALSE);
    dataSet->SetFullyCached(full);
  } else if (full || !keep) {
    properties->put_CacheFully(VARIANT_FALSE);
    properties->put_FullyCached(VARIANT_TRUE);
    properties->put_FullyCached(VARIANT_FALSE);
    dataSet->SetFullyCached(false);
  }
  properties->Release();
  return result;
}

void Skyvane::CollectGroupMemberDataSets(IUnknown* groupLayer, GroupMemberDataSets& collected, int* maxLevel) {
  ILayerGroupMembers* members = QueryAs<ILayerGroupMembers>(groupLayer, ILayerGroupMembers::kIID);
  if (members == nullptr) return;
  LONG count = 0;
  members->get_Count(&count);
  for (LONG i = 0; i < count; ++i) {
    ILayer* member = nullptr;
    members->get_Layer(i, &member);
    if (member == nullptr) continue;
    if (IUnknown* group = QueryAs<IUnknown>(member, IGroupLayerTag::kIID)) {
      group->Release();
      CollectGroupMemberDataSets(member, collected, maxLevel);
      member->Release();
      continue;
    }
    VARIANT_BOOL visible = 0, valid = 0;
    member->get_Visible(&visible);
    member->get_Valid(&valid);
    ILayerGlobeProperties* properties = nullptr;
    GetLayerGlobeProperties(member, &properties);
    LONG heightMode = 0;
    if (properties != nullptr) {
      ILayerHeightProperties* heights = nullptr;
      properties->get_HeightProperties(&heights);
      if (heights) {
        heights->get_HeightMode(&heightMode);
        heights->Release();
      }
    }
    LayerInfo* record = FindLayerInfo(member);
    if (visible && valid && heightMode == 0 && record != nullptr && !record->isGroupRecord &&
        record->dataSet != nullptr && record->dataSet->GetDataType() == 0) {
      *maxLevel = std::max(*maxLevel, record->dataSet->GetMaxLevel());
      LONG priority = 0;
      if (properties) properties->get_DrawingPriority(&priority);
      collected.dataSets.push_back(record->dataSet);
      // The renderer's own flag of raster members comes with the group source.
      collected.flags.push_back(1);
      collected.keys.push_back(priority);
    }
    if (properties) properties->Release();
    member->Release();
  }
  members->Release();
}

void Skyvane::UpdateGroupMaxLevel(ZyrDataSource* source, vozDataSet* groupDataSet, IUnknown* groupLayer,
                                  GroupMemberDataSets* collected) {
  GroupMemberDataSets local;
  GroupMemberDataSets& sets = collected != nullptr ? *collected : local;
  int maxLevel = -1;
  CollectGroupMemberDataSets(groupLayer, sets, &maxLevel);
  if (maxLevel > -1 && groupDataSet != nullptr) groupDataSet->SetMaxLevel(maxLevel);
  // The group source draws from the members' data sets; it owns the two
  // arrays it keeps.
  auto* group = dynamic_cast<GroupSource*>(source);
  if (group == nullptr) return;
  const size_t count = sets.dataSets.size();
  auto* children = static_cast<vozDataSet**>(std::malloc(std::max<size_t>(count, 1) * sizeof(vozDataSet*)));
  auto* flags = static_cast<int32_t*>(std::malloc(std::max<size_t>(count, 1) * sizeof(int32_t)));
  if (children == nullptr || flags == nullptr) {
    std::free(children);
    std::free(flags);
    return;
  }
  std::vector<int> keys(sets.keys.begin(), sets.keys.end());
  for (size_t i = 0; i < count; ++i) {
    children[i] = sets.dataSets[i];
    flags[i] = sets.flags[i];
  }
  group->PutChildrenDatasets(groupDataSet, static_cast<int>(count), children, flags, keys.data());
}
