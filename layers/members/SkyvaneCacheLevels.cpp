// Filling a layer's cache ahead of viewing, level by level, and counting the
// tiles such a range holds. Levels are the host's: the engine's level less
// the base-2 logarithm of the tile size.
#include <algorithm>

#include "datasources/TablePath.h"
#include "datasources/ZyrDataSource.h"
#include "display/FireSkyvaneEvent.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"

namespace {

// Holds the engine's data lock and the fetch pause for a scope.
struct LevelWorkScope {
  // Both callers return E_FAIL when engineManager is null before they build this scope, because
  // the constructor uses it at once. The lock is taken before the pause state is read and released
  // after that state is put back, so save and restore both happen under the lock.
  Skyvane* display;
  VARIANT_BOOL savedPause = 0;
  explicit LevelWorkScope(Skyvane* d) : display(d) {
    display->engineManager->EnterDataLock();
    display->get_FetchPause(&savedPause);
    display->put_FetchPause(VARIANT_TRUE);
  }
  ~LevelWorkScope() {
    display->put_FetchPause(savedPause);
    display->engineManager->LeaveDataLock();
  }
};

// One cube face with a depth of 1 or more is enough to count the data set as prepared; all six
// must be below 1 for a true result.
bool NeverPrepared(vozDataSet* dataSet) {
  for (int face = 0; face < 6; ++face)
    if (dataSet->GetFaceDepth(face) >= 1) return false;
  return true;
}

}  // namespace

// The output is set to -1 before the lookups, so a caller can tell "no levels" from the value
// alone, without looking at the S_FALSE that comes with it.
HRESULT Skyvane::GetLayerCacheLevels(ILayer* layer, LONG* topLevel) {
  if (layer == nullptr) return E_INVALIDARG;
  if (topLevel == nullptr) return E_POINTER;
  *topLevel = -1;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr || record->dataSet == nullptr) return S_FALSE;
  int level = record->dataSet->GetMaxLevel();
  // A data set whose depth is not known yet has no top level either.
  if (level < 0) return S_FALSE;
  // Halving down to 1 counts the base-2 logarithm: a tile size of 512 takes nine steps, so engine
  // level 20 becomes host level 11.
  for (int size = record->dataSet->GetTileSize(); size > 1; size /= 2) --level;
  *topLevel = level;
  return S_OK;
}

// A data set never prepared is prepared and activated first.
bool Skyvane::PrepareForLevels(vozDataSet* dataSet, ILayer* layer) {
  dataSourceManager->SetTargetDataSet(dataSet);
  // The full caching pass runs only for a data set with no depth on any face, and its failure
  // leaves the data set without the activation below.
  if (NeverPrepared(dataSet) && !CacheLayerFully(dataSet, layer, false, false)) return false;
  dataSet->Activate();
  return true;
}

HRESULT Skyvane::CacheLayerLevels(ILayer* layer, LONG fromLevel, LONG toLevel) {
  if (layer == nullptr || fromLevel < 0) return E_INVALIDARG;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr || record->dataSet == nullptr) return S_FALSE;
  if (dataSourceManager == nullptr || engineManager == nullptr) return E_FAIL;
  LONG top = -1;
  const HRESULT levels = GetLayerCacheLevels(layer, &top);
  if (FAILED(levels)) return levels;
  if (top == -1) return E_INVALIDARG;
  // The limit is applied before the settings are written, so the layer records the range really
  // cached: with a top of 11, a request for 3 to 15 is stored and generated as 3 to 11.
  toLevel = std::min(toLevel, top);
  if (ILayerGlobeProperties* properties = LayerGlobeProperties(layer)) {
    ILayerCacheSettings* settings = nullptr;
    properties->QueryInterface(ILayerCacheSettings::kIID, reinterpret_cast<void**>(&settings));
    if (settings) {
      settings->put_CachedLevels(fromLevel, toLevel);
      settings->Release();
    }
    properties->Release();
  }

  // From here each return, early or not, restores the pause and leaves the lock through the
  // scope's destructor.
  LevelWorkScope scope(this);
  vozDataSet* dataSet = record->dataSet;
  dataSourceManager->SetTargetDataSet(dataSet);
  DestroyAllDataSources();
  // Records with a data set drop their source pointer right after the sources are destroyed, so
  // that later code does not follow it.
  for (int i = 0; i < layerRecords.GetCount(); ++i)
    if (layerRecords[i] != nullptr && layerRecords[i]->dataSet != nullptr) layerRecords[i]->dataSource = nullptr;
  if (!PrepareForLevels(dataSet, layer)) return E_FAIL;

  ZyrDataSource* source = nullptr;
  // Success alone is not enough: CreateDataSource returns true with a null source for data type 6.
  if (!CreateDataSource(false, true, false, dataSet, layer, &source) || source == nullptr) return E_FAIL;
  record->dataSource = source;
  cachingSource = source;
  vozDataSet* sourceSet = source->GetDataSet();
  // An empty path is pushed when the source has no data set, so the Pop at the end has a matching
  // entry in either case.
  TablePathStack::Push(sourceSet != nullptr ? String(sourceSet->GetDataPath()) + u"\\Tables" : String());

  dataSourceManager->SetProgressCancelFunc(CachingProgressCallback);
  BSTR name = nullptr;
  layer->get_Name(&name);
  FireSkyvaneEvent(this, [&](ISkyvaneEvents* sink) { sink->OnLayerCachingStarted(name); });
  SysFreeString(name);
  // Source creation and the event handlers have run since the target was first set, so it is set
  // again just before generation.
  dataSourceManager->SetTargetDataSet(dataSet);
  const bool generated =
      dataSourceManager->GenerateTilesByLevel(record->combinesMembers != 0, fromLevel, toLevel, cachingEnabled != 0);
  // A cancel stops the work but is no failure; anything else that stopped
  // it is.
  const bool failed = !generated && !dataSourceManager->WasCancelled();
  FireSkyvaneEvent(this, [](ISkyvaneEvents* sink) { sink->OnLayerCachingFinished(); });

  // The finished event has been raised by now, so its handlers run while the source still exists.
  DestroyAllDataSources();
  record->dataSource = nullptr;
  cachingSource = nullptr;
  TablePathStack::Pop();
  return failed ? E_FAIL : S_OK;
}

HRESULT Skyvane::put_CachingEnabled(VARIANT_BOOL on) {
  // CacheLayerLevels reads this flag when it starts generation, so a change made between runs
  // applies to the next one.
  cachingEnabled = on;
  return S_OK;
}

HRESULT Skyvane::get_CachingEnabled(VARIANT_BOOL* on) {
  if (on == nullptr) return E_POINTER;
  *on = cachingEnabled;
  return S_OK;
}

// Counting can change the data set: one never prepared goes through the same preparation as for
// caching. Unlike CacheLayerLevels, a negative first level is accepted and raised to 0.
HRESULT Skyvane::CountLayerTiles(ILayer* layer, LONG fromLevel, LONG toLevel, double* count) {
  if (layer == nullptr) return E_INVALIDARG;
  if (count == nullptr) return E_POINTER;
  fromLevel = std::max<LONG>(fromLevel, 0);
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr || record->dataSet == nullptr) return S_FALSE;
  if (dataSourceManager == nullptr || engineManager == nullptr) return E_FAIL;
  LONG top = -1;
  GetLayerCacheLevels(layer, &top);
  if (top == -1) return E_INVALIDARG;
  LevelWorkScope scope(this);
  if (!PrepareForLevels(record->dataSet, layer)) return E_FAIL;
  // The last level counted is the smallest of the request, 31 and the top level, so a request for
  // 40 on a layer with top level 14 stops at 14.
  dataSourceManager->SetTargetDataSet(record->dataSet);
  *count = dataSourceManager->CountTilesByLevel(fromLevel, std::min({toLevel, LONG(31), top}));
  return S_OK;
}
