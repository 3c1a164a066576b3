#pragma once
// Process-wide state the scene layer cooks share (one of each per process,
// used from the job's thread): the scene writer of the current cook, its
// resource store writer (owned here), the feature class whose attribute
// statistics are written after a point cook (one reference held), and the
// cooked layer's field names and attribute keys (parallel by index).
struct IFeatureClass;
struct IStringArray;
namespace i3s {
class i3s2cache;
class CacheWriter;
}  // namespace i3s
using i3s::i3s2cache;

namespace nimbrel::jobs {

i3s2cache*& CurrentSceneLayerWriter();
// Makes fc the statistics feature class (a reference is taken; null clears).
void SetStatisticsFeatureClass(IFeatureClass* fc);
IFeatureClass* StatisticsFeatureClass();

// The current resource store writer (null when none).
::i3s::CacheWriter* CurrentCacheWriter();
// Replaces it (the previous one is deleted; null only deletes).
void SetCurrentCacheWriter(::i3s::CacheWriter* writer);

// The field names and attribute keys of the layer being cooked (references
// are taken; null clears).
void SetCurrentLayerFields(IStringArray* names, IStringArray* keys);
IStringArray* CurrentLayerFieldNames();
IStringArray* CurrentLayerAttributeKeys();

}  // namespace nimbrel::jobs
