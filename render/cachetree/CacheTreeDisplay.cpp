/*
 * Keeps the process-wide table of display operations that the trees call.
 */
#include "render/cachetree/CacheTreeDisplay.h"

#include <mutex>

namespace {

std::mutex g_mutex;
CacheTreeDisplayOps g_ops;

}  // namespace

void SetCacheTreeDisplayOps(const CacheTreeDisplayOps& ops) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto layerTexture = g_ops.layerTexture;
  g_ops = ops;
  // A table without the layer look-up keeps the earlier one, so registration order is free.
  if (!g_ops.layerTexture) g_ops.layerTexture = layerTexture;
}

const CacheTreeDisplayOps& GetCacheTreeDisplayOps() { return g_ops; }

void SetCacheTreeLayerTextures(GCTexture* (*layerTexture)(void*, int, String*)) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ops.layerTexture = layerTexture;
}
