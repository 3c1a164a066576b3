#include "render/OcclusionQueries.h"

#include "platform/opengl/GL.h"

OcclusionQueryPool& GetOcclusionQueryPool() {
  static OcclusionQueryPool pool;
  return pool;
}

void DeleteOcclusionQueryPool() {
  OcclusionQueryPool& pool = GetOcclusionQueryPool();
  if (pool.count > 0 && pool.ids) {
    auto deleteQueries = reinterpret_cast<PFNGLDELETEQUERIESARBPROC>(wglGetProcAddress("glDeleteQueriesARB"));
    if (deleteQueries) deleteQueries(pool.count, pool.ids);
  }
  delete[] pool.ids;
  pool.ids = nullptr;
  pool.count = 0;
}
