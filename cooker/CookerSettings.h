#pragma once
// The "MLT Cooker: " tuning values of the multi-LOD tree cooker, kept in
// process-wide variables that start at their defaults. A read pass replaces
// a variable with a valid stored value and writes the variable back under
// the value's name when the stored one is missing or unusable, so the
// registry shows every setting after the first cook.
#include <cstdint>

namespace cooker {

struct CookerSettings {
  static inline int32_t maxTrianglesToCluster = 4999;
  static inline int32_t maxClusteringDistanceCity = 100;
  static inline int32_t maxTextureSize = 16777216;  // pixels (4096 x 4096)
  static inline int32_t maxTextureToCluster = 2048;
  static inline int32_t minNodeCountForLODs = 3;
  static inline int32_t maxRootChildren = 31;
  static inline float etc2Effort = 5.0f;  // percent
  static inline int32_t etc2MaxThreads = 8;
  static inline int32_t maxTrianglesInNode = 19999;
  static inline uint32_t workerThreadsJobType2 = 8;
  static inline uint32_t workerThreadsOtherJobs = 4;
  static inline uint32_t outputDDS = 1;

  // The eight values of the start of a cook, in their order.
  static void ReadPass();
  // The two values of the interior-node step: the triangle budget and the
  // worker thread count of the job type (2 or another); a stored count is
  // capped at 64 (as unsigned); a count below 2 clears multiThread.
  static void ReadInteriorNodeSettings(bool jobType2, uint8_t* multiThread);
  // "MLT Cooker: output DDS"; true when it is on.
  static bool ReadOutputDDS();
  // The cap of "max. texture to cluster" for a maximum texture size: half
  // the power of two nearest the side of the square texture (0 for a size
  // that is not positive).
  static int32_t TextureToClusterCap(int32_t maxTexturePixels);
  // The edge of the largest square texture of maxTextureSize pixels (the
  // default 4096 for a size that is not positive): the tree library halves
  // larger node textures to it.
  static int32_t MaxTextureEdge();
  // Every variable back to its default (tests).
  static void ResetForTests();
};

}  // namespace cooker
