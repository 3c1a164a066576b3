/*
 * Keeps the cook's shared objects in plain globals without locking. COM slots hold a reference
 * through Hold, the cache writer is owned and deleted on replacement, and the scene writer slot is
 * handed out by reference for callers to assign.
 */
#include "jobs/SceneJobState.h"

#include "i3s/CacheWriter.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/StringArray.h"

namespace nimbrel::jobs {

namespace {
i3s2cache* g_currentSceneLayerWriter = nullptr;
IFeatureClass* g_statisticsFeatureClass = nullptr;
::i3s::CacheWriter* g_currentCacheWriter = nullptr;
IStringArray* g_fieldNames = nullptr;
IStringArray* g_attributeKeys = nullptr;

template <class I>
void Hold(I*& slot, I* value) {
  // Taking the new reference first keeps the object alive when value is already in the slot and
  // the slot has its last reference.
  if (value != nullptr) value->AddRef();
  if (slot != nullptr) slot->Release();
  slot = value;
}
}  // namespace

i3s2cache*& CurrentSceneLayerWriter() { return g_currentSceneLayerWriter; }

void SetStatisticsFeatureClass(IFeatureClass* fc) { Hold(g_statisticsFeatureClass, fc); }

IFeatureClass* StatisticsFeatureClass() { return g_statisticsFeatureClass; }

::i3s::CacheWriter* CurrentCacheWriter() { return g_currentCacheWriter; }

void SetCurrentCacheWriter(::i3s::CacheWriter* writer) {
  // Setting the same writer again must not delete it.
  if (writer == g_currentCacheWriter) return;
  delete g_currentCacheWriter;
  g_currentCacheWriter = writer;
}

void SetCurrentLayerFields(IStringArray* names, IStringArray* keys) {
  Hold(g_fieldNames, names);
  Hold(g_attributeKeys, keys);
}
IStringArray* CurrentLayerFieldNames() { return g_fieldNames; }
IStringArray* CurrentLayerAttributeKeys() { return g_attributeKeys; }

}  // namespace nimbrel::jobs
