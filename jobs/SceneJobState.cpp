#include "jobs/SceneJobState.h"

#include "platform/objectmodel/Feature.h"

namespace nimbrel::jobs {

namespace {
i3s2cache* g_currentSceneLayerWriter = nullptr;
IFeatureClass* g_statisticsFeatureClass = nullptr;
}  // namespace

i3s2cache*& CurrentSceneLayerWriter() { return g_currentSceneLayerWriter; }

void SetStatisticsFeatureClass(IFeatureClass* fc) {
  if (fc != nullptr) fc->AddRef();
  if (g_statisticsFeatureClass != nullptr) g_statisticsFeatureClass->Release();
  g_statisticsFeatureClass = fc;
}

IFeatureClass* StatisticsFeatureClass() { return g_statisticsFeatureClass; }

}  // namespace nimbrel::jobs
