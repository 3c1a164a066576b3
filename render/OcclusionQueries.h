#pragma once
// The process-wide pool of occlusion queries of the frame.
#include <cstdint>

struct OcclusionQueryPool {
  int count = 0;
  uint32_t* ids = nullptr;  // new[]
};
OcclusionQueryPool& GetOcclusionQueryPool();
// Deletes the queries (a context must be current) and empties the pool.
void DeleteOcclusionQueryPool();
