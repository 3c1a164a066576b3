#pragma once
// Vertex containers and the display's vector container records, as far as
// the display's set-up and teardown use them.
#include <cstdint>
#include <vector>

#include "platform/plinthos/String.h"

class vozDataSet;
class gmxiDataSet;

// A vertex container: an empty one is made by the default constructor.
struct GCVertices {
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint32_t kind = 0;  // 3 segments, 4 closed ring, 9 labels
  uint16_t draped = 0;
  uint16_t hidden = 0;
};

// One record of the display's vector containers (also the display's own
// internal data set record under key 0).
struct VectorContainerList {
  std::vector<GCVertices*> containers;
  GCVertices* fill = nullptr;
  GCVertices* outline = nullptr;
  String name;
  uint32_t baseId = 0;
  vozDataSet* dataSet = nullptr;
  uint32_t closingMark = 0;
  // The display's internal graphics set record keeps these values.
  float lineScale = 0.6f;
  double scale = 1.0;
  int32_t index = -1;
  uint16_t flags = 65535;
  float pointSize = 3.0f;
  double factors[3] = {1.0, 1.0, 1.0};
  gmxiDataSet* graphicsSet = nullptr;  // not owned by the record

  VectorContainerList() = default;
  ~VectorContainerList();
  VectorContainerList(const VectorContainerList&) = delete;
  VectorContainerList& operator=(const VectorContainerList&) = delete;
};

// A texture record of the display: frees its pixel buffers and the OpenGL
// textures it owns (a context must be current); the caller frees the record.
struct GCTexture {
  uint32_t glName = 0;
  void* pixels = nullptr;
  double megabytes = 0.0;
  static void Release(GCTexture* texture);
};
