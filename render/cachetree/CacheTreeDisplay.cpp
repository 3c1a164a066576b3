#include "render/cachetree/CacheTreeDisplay.h"

#include <mutex>

namespace {

std::mutex g_mutex;
CacheTreeDisplayOps g_ops;

}  // namespace

void SetCacheTreeDisplayOps(const CacheTreeDisplayOps& ops) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto layerTextures = g_ops.layerTextures;
  g_ops = ops;
  if (!g_ops.layerTextures) g_ops.layerTextures = layerTextures;
}

const CacheTreeDisplayOps& GetCacheTreeDisplayOps() { return g_ops; }

void SetCacheTreeLayerTextures(bool (*layerTextures)(void*, GCTexture* const**, int*, String*)) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ops.layerTextures = layerTextures;
}
