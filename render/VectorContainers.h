#pragma once
// The display's per-layer records of dynamic graphics: the containers a
// layer's converted geometries accumulate in, the live geometry of the
// feature being edited, the edit-history snapshots, and the layer's drawing
// settings that the conversion reads. The display keeps them in a table
// keyed by the layer's pointer value; key 0 is the display's own record.
#include <cstdint>
#include <vector>

#include "framework/ComPtr.h"
#include "render/graphics/GCVertices.h"
#include "textures/GCTexture.h"

class vozDataSet;
class gmxiDataSet;

struct VectorContainerList {
  GCVertices* primary = nullptr;        // accumulating container (owned)
  GCVertices* editContainer = nullptr;  // live geometry of the edited feature (owned)
  std::vector<GCVertices*> snapshots;   // edit history (owned)
  // Made at registration; the snapshots' pick owner. The display deletes it
  // before the record (the record does not own it).
  gmxiDataSet* internalDataSet = nullptr;
  uint64_t pickOwner = 0;           // selection identity of the layer's engine data set
  vozDataSet* dataSet = nullptr;    // the layer's engine data set (cloaking target)
  double zFactor = 1.0;
  int32_t featureId = -1;           // the current feature
  int32_t idBase = 0;               // first picking id of the record's block of 10000
  int16_t useFeatureTransform = 0;
  int16_t perFeatureCloaking = 0;   // 0: every feature of the layer counts as edited
  int16_t absoluteHeights = 0;
  int16_t pointHeightsFromGeometry = 0;
  int16_t worldSizedSymbols = -1;
  int16_t heightSourceFlag = 0;
  int16_t zeroSurfaceAnchor = 0;
  int16_t forceDrape = 0;
  int16_t polygonLayer = 0;
  int16_t pointLayer = 0;
  velmar::ComPtr<IUnknown> symbol;            // 3D symbol of points and multipatches
  velmar::ComPtr<IUnknown> featureTransform;  // the layer's feature transformation
  velmar::ComPtr<IUnknown> layer;             // layer of the current feature
  velmar::ComPtr<IUnknown> feature;           // the current feature
  float width = 3.0f;
  // The alpha is the single-precision 0.6 widened, as the records always had it.
  double color[4] = {1.0, 1.0, 1.0, static_cast<double>(0.6f)};
  int32_t geometryCount = 0;  // geometries converted since the caller last reset it

  VectorContainerList() = default;
  // Frees the snapshots (last to first), the primary and the edit container,
  // and releases the COM fields.
  ~VectorContainerList();
  VectorContainerList(const VectorContainerList&) = delete;
  VectorContainerList& operator=(const VectorContainerList&) = delete;

  // Frees and forgets one owned container.
  static void FreeContainer(GCVertices*& container);
};

// The first id of a new block of 10000 picking ids: 10000, 20000, ... in a
// process; blocks are never reused. Safe from every display's thread.
int32_t NextVectorIdBase();
