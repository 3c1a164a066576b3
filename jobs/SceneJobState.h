#pragma once
// Process-wide state the scene layer cooks share (one of each per process,
// used from the job's thread): the scene writer of the current cook and the
// feature class whose attribute statistics are written after a point cook
// (one reference held).
class i3s2cache;
struct IFeatureClass;

namespace nimbrel::jobs {

i3s2cache*& CurrentSceneLayerWriter();
// Makes fc the statistics feature class (a reference is taken; null clears).
void SetStatisticsFeatureClass(IFeatureClass* fc);
IFeatureClass* StatisticsFeatureClass();

}  // namespace nimbrel::jobs
