#pragma once
// What a drawing tree needs of the display that draws it and of the layer
// record in its draw state. The display registers its operations once for
// the process; the trees call them with the display and layer pointers of
// their draw state (opaque here: the trees stay below the display).
#include <cstdint>

#include "platform/plinthos/String.h"

class vozMemory;
struct GCTexture;

struct CacheTreeDisplayOps {
  // The display's GL colour and line width setters.
  void (*setColor)(void* display, double r, double g, double b, double a) = nullptr;
  void (*setLineWidth)(void* display, float width) = nullptr;
  // The display's free occlusion-query list: ids handed back by trees, reused
  // before new ones are generated. take answers false when the list is empty.
  bool (*takeFreeQuery)(void* display, uint32_t* id) = nullptr;
  void (*returnQuery)(void* display, uint32_t id) = nullptr;
  // The frame counter, and the "another frame is wanted" flag.
  uint32_t (*frameCounter)(void* display) = nullptr;
  void (*setRefreshPending)(void* display) = nullptr;
  // The display's texture file suffix (".ddt", ".555" or ".888").
  String (*textureSuffix)(void* display) = nullptr;
  // The engine's memory object, for texture usage.
  vozMemory* (*engineMemory)(void* display) = nullptr;
  // The record of a texture number in a layer record's texture table, and
  // the data path of its data set; null when the table has no such number.
  // The table grows on other threads: the look-up reads it under its lock.
  GCTexture* (*layerTexture)(void* layerRecord, int number, String* dataPath) = nullptr;
  // Raises the process-wide low-memory flag (the next frame purges textures).
  void (*lowMemory)() = nullptr;
  // The texture definer: queue a record for a slot (false when refused), and
  // define a slot at once on the calling thread.
  bool (*queueTextureDefinition)(void* display, GCTexture* record, int slot) = nullptr;
  void (*defineTexture)(void* display, GCTexture* record, int slot) = nullptr;
};

void SetCacheTreeDisplayOps(const CacheTreeDisplayOps& ops);
const CacheTreeDisplayOps& GetCacheTreeDisplayOps();
// The layer table look-up is registered apart: the layer records' code owns it.
void SetCacheTreeLayerTextures(GCTexture* (*layerTexture)(void*, int, String*));
