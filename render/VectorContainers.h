#pragma once
// The display's vector container records, as far as the display's set-up
// and teardown use them.
#include <cstdint>
#include <vector>

#include "platform/plinthos/String.h"
#include "render/graphics/GCVertices.h"
#include "textures/GCTexture.h"

class vozDataSet;
class gmxiDataSet;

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
  // Geometries converted into the record since a draw scope last reset it,
  // and the feature's symbol that conversion holds (counted; released when
  // the outermost draw scope closes).
  int32_t geometryCount = 0;
  struct IUnknown* symbol = nullptr;

  VectorContainerList() = default;
  ~VectorContainerList();
  VectorContainerList(const VectorContainerList&) = delete;
  VectorContainerList& operator=(const VectorContainerList&) = delete;
};
