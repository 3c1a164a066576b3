/*
 * Hands out query names in order from a process-wide array that grows by blocks. Setting next back
 * to 0 reuses the names already generated, so the driver is asked for more only when a frame needs
 * more than any before it.
 */
#include "render/OcclusionQueries.h"

#include "platform/opengl/GL.h"

OcclusionQueryPool& GetOcclusionQueryPool() {
  static OcclusionQueryPool pool;
  return pool;
}

uint8_t& SecondPassFlag() {
  static uint8_t flag = 0;
  return flag;
}
uint8_t& SecondPassRequestedFlag() {
  static uint8_t flag = 0;
  return flag;
}

uint32_t NextOcclusionQuery() {
  constexpr int kLimit = 10240, kBlock = 512;
  OcclusionQueryPool& pool = GetOcclusionQueryPool();
  // Allocated at full size once, so adding blocks never moves the array.
  if (!pool.ids) pool.ids = new uint32_t[kLimit]();
  if (pool.next >= pool.count) {
    auto genQueries = reinterpret_cast<PFNGLGENQUERIESARBPROC>(wglGetProcAddress("glGenQueriesARB"));
    if (!genQueries || pool.count + kBlock > kLimit) return 0;
    genQueries(kBlock, pool.ids + pool.count);
    pool.count += kBlock;
  }
  return pool.ids[pool.next++];
}

void DeleteOcclusionQueryPool() {
  OcclusionQueryPool& pool = GetOcclusionQueryPool();
  if (pool.count > 0 && pool.ids) {
    auto deleteQueries = reinterpret_cast<PFNGLDELETEQUERIESARBPROC>(wglGetProcAddress("glDeleteQueriesARB"));
    if (deleteQueries) deleteQueries(pool.count, pool.ids);
  }
  // The names are needed by the driver call above, so the array goes last.
  delete[] pool.ids;
  pool.ids = nullptr;
  pool.count = 0;
  pool.next = 0;
}
