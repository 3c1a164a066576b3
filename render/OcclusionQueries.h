#pragma once
// The process-wide pool of occlusion queries of the frame.
#include <cstdint>

struct OcclusionQueryPool {
  int count = 0;
  uint32_t* ids = nullptr;  // new[]
  // The next name to hand out; the deferred drawing sets it back to 0 at
  // the start of each frame's deferred drawing.
  int next = 0;
};
// The frame's two passes over the deferred graphics: set while the second
// pass draws (labels only), and raised by a symbol that wants one.
uint8_t& SecondPassFlag();
uint8_t& SecondPassRequestedFlag();
// The next query name of the pool (blocks of 512 generated on demand, at
// most 10240 names); 0 without query support or with every name in use.
uint32_t NextOcclusionQuery();
OcclusionQueryPool& GetOcclusionQueryPool();
// Deletes the queries (a context must be current) and empties the pool.
void DeleteOcclusionQueryPool();
