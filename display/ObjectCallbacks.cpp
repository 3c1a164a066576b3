// The engine's symbol and object callbacks: drawing the recorded symbols of a
// data set (through display lists where the draw state allows), converting
// the engine's serialised objects into drawing trees and back into simpler
// serialised copies for coarser levels, and the process-wide cache that lets
// large objects met again share one drawing tree.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "display/EngineCallbacks.h"
#include "display/ObjectCache.h"
#include "display/Skyvane.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/Wgl.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Fonts.h"
#include "render/cachetree/GCacheTree.h"

namespace {

constexpr uint32_t kSharedObjectThreshold = 1048576;  // objects above this size are shared
constexpr double kMeanEarthRadius = 6371008.77;
constexpr double kDegreesToRadians = 3.14159265358979323846 / 180.0;

Skyvane* AsDisplay(void* d) { return static_cast<Skyvane*>(d); }

uint64_t HashBytes(const uint8_t* bytes, size_t size) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < size; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The converted-object cache. Entries are found by size, then by a hash of
// the bytes and a compare with the bytes kept, so that two different objects
// of one size never share a tree. One lock guards it: conversions run on the
// engine's threads while the purge runs on another.
struct CachedObject {
  uint64_t hash = 0;
  std::vector<uint8_t> bytes;
  GCacheTree* tree = nullptr;  // one reference held by the cache
};

struct ObjectCacheState {
  std::mutex lock;
  std::unordered_multimap<uint32_t, CachedObject> entries;
};

ObjectCacheState& Cache() {
  static ObjectCacheState* state = new ObjectCacheState;  // never destroyed: engine threads may outlive statics
  return *state;
}

gmxiDataSet::SymbolEntry* EntryOf(gmxiDataSet* dataSet, uint16_t symbolId) {
  if (dataSet == nullptr) return nullptr;
  std::vector<gmxiDataSet::SymbolEntry>& symbols = dataSet->Symbols();
  if (symbolId >= symbols.size()) return nullptr;
  return &symbols[symbolId];
}

int DrawingModeOf(gmxiDataSet* dataSet) {
  vozDataSet* set = dataSet != nullptr ? dataSet->GetDataSet() : nullptr;
  return set != nullptr ? set->GetDrawingMode() : 0;
}

double GlobeRadiusOf(void* display) {
  const Skyvane* d = AsDisplay(display);
  return d != nullptr && d->globeRadius > 0 ? d->globeRadius : 1.0;
}

// Keeps the parts of a vertex node that are large enough to show at the
// ratio r; false when nothing of the node is kept (or memory runs out).
bool CullParts(GCacheTree* tree, GCachePrimitive* p, double r) {
  const int fpv = GCacheTree::FloatsPerVertex(p->format);  // the position is the last three
  if (fpv == 0 || p->vertices == nullptr || p->ranges == nullptr) return false;
  const double treeExtent[3] = {double(tree->floatMax[0]) - tree->floatMin[0],
                                double(tree->floatMax[1]) - tree->floatMin[1],
                                double(tree->floatMax[2]) - tree->floatMin[2]};
  std::vector<GCacheRange> kept;
  int64_t keptVertices = 0;
  for (int i = 0; i < p->rangeCount; ++i) {
    const GCacheRange part = GCacheTree::GetRange(p->ranges, i);
    if (part.first < 0 || part.count <= 0 || int64_t(part.first) + part.count > p->vertexCount) continue;
    double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
    for (int64_t v = part.first; v < int64_t(part.first) + part.count; ++v) {
      for (int k = 0; k < 3; ++k) {
        const double value = GCacheTree::GetFloat(p->vertices, v * fpv + (fpv - 3) + k);
        lo[k] = std::min(lo[k], value);
        hi[k] = std::max(hi[k], value);
      }
    }
    double extent[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    if (tree->hasOrigin) {
      extent[0] = extent[0] * kDegreesToRadians * std::cos(tree->origin[1] * kDegreesToRadians);
      extent[1] = extent[1] * kDegreesToRadians;
      extent[2] = extent[2] / kMeanEarthRadius;
    }
    int k = 0;
    for (int j = 1; j < 3; ++j) {
      if (extent[j] > extent[k]) k = j;
    }
    bool otherAxesSmall = true;
    for (int j = 0; j < 3; ++j) {
      if (j != k && !(treeExtent[j] * r > extent[j])) otherAxesSmall = false;
    }
    const bool dropped = double(tree->size) > extent[k] * r || otherAxesSmall;
    if (!dropped) {
      kept.push_back(part);
      keptVertices += part.count;
    }
  }
  if (keptVertices == 0) return false;
  auto* vertices = static_cast<float*>(std::malloc(size_t(keptVertices) * size_t(fpv) * sizeof(float)));
  auto* ranges = static_cast<GCacheRange*>(std::malloc(kept.size() * sizeof(GCacheRange)));
  if (vertices == nullptr || ranges == nullptr) {
    std::free(vertices);
    std::free(ranges);
    return false;
  }
  int64_t at = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    for (int64_t v = 0; v < kept[i].count; ++v) {
      for (int f = 0; f < fpv; ++f) {
        GCacheTree::SetFloat(vertices, (at + v) * fpv + f,
                             GCacheTree::GetFloat(p->vertices, (int64_t(kept[i].first) + v) * fpv + f));
      }
    }
    GCacheTree::SetRange(ranges, int64_t(i), GCacheRange{kept[i].mode, int32_t(at), kept[i].count});
    at += kept[i].count;
  }
  if (tree->ownsArrays) {
    std::free(p->vertices);
    std::free(p->ranges);
  }
  p->vertices = vertices;
  p->ranges = ranges;
  p->vertexCount = p->vertexCapacity = int32_t(keptVertices);
  p->rangeCount = p->rangeCapacity = int32_t(kept.size());
  return true;
}

void RecomputeFlags(GCacheTree* tree) {
  uint32_t flags = tree->flags & ~(kGCacheHasPrimitives | kGCacheHasTextures | kGCacheHasFilled);
  for (int i = 0; i < tree->NodeCapacity(); ++i) {
    const GCacheNode* node = tree->Node(i);
    if (node == nullptr) continue;
    if (node->kind == kGCachePrimitive) {
      flags |= kGCacheHasPrimitives;
      const auto* p = static_cast<const GCachePrimitive*>(node);
      for (int r = 0; p->ranges != nullptr && r < p->rangeCount; ++r) {
        const uint32_t mode = GCacheTree::GetRange(p->ranges, r).mode;
        if (mode >= GL_TRIANGLES && mode <= GL_POLYGON) flags |= kGCacheHasFilled;
      }
    } else if (node->kind == kGCacheTexture) {
      flags |= kGCacheHasPrimitives | kGCacheHasTextures;
    }
  }
  tree->flags = flags;
}

}  // namespace

bool IsBillboardSymbolCallback(void*, gmxiDataSet* dataSet, uint16_t symbolId) {
  const gmxiDataSet::SymbolEntry* entry = EntryOf(dataSet, symbolId);
  if (entry == nullptr || entry->tree == nullptr) return false;
  return (entry->flags & 4u) != 0;
}

void SymbolCallback(void* display, gmxiDataSet* dataSet, uint16_t symbolId, vozDrawCachePars* pars) {
  gmxiDataSet::SymbolEntry* entry = EntryOf(dataSet, symbolId);
  if (entry == nullptr || entry->tree == nullptr || pars == nullptr) return;
  auto* tree = static_cast<GCacheTree*>(entry->tree);
  const bool listsPermitted = pars->listsPermitted != 0 && pars->listsPermitted2 != 0;
  bool copyFactors = true;
  if (!listsPermitted || !entry->listValid || entry->lastOpacity < 255 || pars->opacity < 255) {
    // Below full opacity the draw state changes from frame to frame: never
    // freeze it into a list.
    pars->drawingMode = uint8_t(DrawingModeOf(dataSet));
    entry->lastOpacity = pars->opacity;
    tree->Draw(pars);
    entry->listValid = pars->drawnComplete != 0 && pars->transparencyMet == 0;
  } else if (entry->listId != 0 && entry->scale == pars->scale) {
    glCallList(entry->listId);
    copyFactors = false;
  } else {
    pars->drawingMode = uint8_t(DrawingModeOf(dataSet));
    entry->lastOpacity = pars->opacity;
    entry->scale = pars->scale;
    if (entry->listId == 0) entry->listId = glGenLists(1);
    glNewList(entry->listId, GL_COMPILE);
    tree->Draw(pars);
    glEndList();
    glCallList(entry->listId);
  }
  const Skyvane* d = AsDisplay(display);
  if (copyFactors && d != nullptr) {
    std::memcpy(pars->color, d->symbolColorFactors, sizeof pars->color);
    pars->colorFactorExtra = d->symbolColorFactorF;
  }
  GCacheFontRecord* font = tree->fontRecord;
  if (font != nullptr && font->recorded != 0 && d != nullptr && d->fontManager != nullptr) {
    vozDataSet* set = dataSet->GetDataSet();
    const int slot = set != nullptr ? set->GetFontSlot() : 0;
    d->fontManager->SetFont(wglGetCurrentDC(), slot, slot, font->name.c_str(), font->size, int(font->style), true);
    font->recorded = 0;
  }
}

void* ObjectConvertCallback(void*, gmxiDataSet*, void* data, uint32_t size, double& a, double& b,
                            bool inPlace) {
  if (size == 0 || data == nullptr || size > uint32_t(INT32_MAX)) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const bool shared = !inPlace && size > kSharedObjectThreshold;
  uint64_t hash = 0;
  ObjectCacheState& cache = Cache();
  if (shared) {
    hash = HashBytes(bytes, size);
    std::lock_guard<std::mutex> guard(cache.lock);
    auto [first, last] = cache.entries.equal_range(size);
    for (auto it = first; it != last; ++it) {
      CachedObject& entry = it->second;
      if (entry.hash == hash && std::memcmp(entry.bytes.data(), bytes, size) == 0) {
        entry.tree->AddRef();
        a = entry.tree->boundCentre;
        b = entry.tree->boundRadius;
        return entry.tree;
      }
    }
  }
  auto* tree = new (std::nothrow) GCacheTree;
  if (tree == nullptr) return nullptr;
  if (!tree->Load(bytes, int(size), inPlace)) {
    delete tree;
    return nullptr;
  }
  // The bounding sphere of the loaded tree (its positions are already in
  // the globe's frame, scaled by the radius the tree was saved with).
  tree->UpdateFloatBounds();
  a = tree->boundCentre;
  b = tree->boundRadius;
  if (shared) {
    CachedObject entry;
    entry.hash = hash;
    try {
      entry.bytes.assign(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
      return tree;  // not cached: the object still draws
    }
    tree->AddRef();
    entry.tree = tree;
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.entries.emplace(size, std::move(entry));
  }
  return tree;
}

void ObjectDrawCallback(void*, void* tree, vozDrawCachePars* pars) {
  if (tree != nullptr && pars != nullptr) static_cast<GCacheTree*>(tree)->Draw(pars);
}

void ObjectDeleteCallback(void* tree) {
  // The engine holds one reference of its own; a tree the cache still holds
  // lives on until the purge.
  if (tree != nullptr) static_cast<GCacheTree*>(tree)->Release();
}

bool GetBoundingsphereParamsCallback(void* tree, double* a, double* b) {
  if (tree == nullptr || a == nullptr || b == nullptr) return false;
  auto* t = static_cast<GCacheTree*>(tree);
  if (!t->boundsValid) t->UpdateFloatBounds();
  *a = t->boundCentre;
  *b = t->boundRadius;
  return t->boundsValid != 0;
}

void* ObjectSimplifyCallback(void* display, int16_t level, int16_t, int16_t, void* data, int32_t size,
                             int32_t* outSize) {
  auto passThrough = [&]() {
    if (outSize != nullptr) *outSize = size;
    return data;
  };
  if (data == nullptr || size <= 0) return passThrough();
  auto* tree = new (std::nothrow) GCacheTree;
  if (tree == nullptr) return passThrough();
  if (!tree->Load(static_cast<const uint8_t*>(data), size, false)) {
    delete tree;
    return passThrough();
  }
  const double f = level > 1 ? std::pow(0.5, level - 1) : 1.0;
  const double r = double(tree->size) / f;
  if (!(r < 64.0)) {
    delete tree;
    return passThrough();
  }
  GCacheTree* copy = tree->Clone();
  if (copy == nullptr) {
    delete tree;
    return passThrough();
  }
  if (r < 2.0) {
    for (int i = 0; i < copy->NodeCapacity(); ++i) {
      const GCacheNode* node = copy->Node(i);
      if (node != nullptr && node->kind == kGCacheTexture) copy->RemoveNode(i);
    }
    copy->flags &= ~(kGCacheHasPrimitives | kGCacheHasTextures);
  }
  for (int i = 0; i < copy->NodeCapacity(); ++i) {
    GCacheNode* node = copy->Node(i);
    if (node == nullptr || node->kind != kGCachePrimitive) continue;
    if (!CullParts(copy, static_cast<GCachePrimitive*>(node), r)) copy->RemoveNode(i);
  }
  for (bool removed = true; removed;) {
    removed = false;
    for (int i = 0; i < copy->NodeCapacity(); ++i) {
      const GCacheNode* node = copy->Node(i);
      if (node != nullptr && node->kind != kGCachePrimitive && copy->Node(node->firstChild) == nullptr) {
        copy->RemoveNode(i);
        removed = true;
      }
    }
  }
  RecomputeFlags(copy);
  uint32_t length = 0;
  const uint8_t* saved = copy->Save(GlobeRadiusOf(display), &length);
  void* result = nullptr;
  if (saved != nullptr && length > 0 && length <= uint32_t(INT32_MAX)) {
    result = std::malloc(length);
    if (result != nullptr) std::memcpy(result, saved, length);
  }
  delete copy;
  delete tree;
  if (result == nullptr) return passThrough();
  if (outSize != nullptr) *outSize = int32_t(length);
  return result;
}

void UpdateCachedObjectsCallback() {
  ObjectCacheState& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  // A tree is unused when the cache's reference is the only one. Taking a
  // reference first and counting never lets the count touch 0 while the
  // engine may still release its own on another thread; conversions, the
  // only other way to a cached tree, wait for the lock.
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    GCacheTree* tree = it->second.tree;
    const uint32_t holders = tree->AddRef();
    tree->Release();
    if (holders == 2) {
      tree->Release();
      it = cache.entries.erase(it);
    } else {
      ++it;
    }
  }
}

int CachedObjectCount() {
  ObjectCacheState& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  return int(cache.entries.size());
}
