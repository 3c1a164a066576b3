#pragma once
// ZyrVectorSource: the data source of a feature layer whose engine data set
// holds vector features (data types 2 to 5). It never draws pixels: it opens
// a feature run on the engine's data-source manager, makes the layer draw
// itself into the display (the source is the display's current feature
// source meanwhile), receives back every geometry the layer draws
// (AddFeature), cuts them into vertex runs at the cube's face regions, and
// lets the engine write the vector tile files that per-tile requests read
// back.
//
// Lock order: the process-wide tile-loading lock, then the engine manager's
// data-source lock, then the render lock. LoadTile takes the last two (in
// that order) while its caller may hold the first; nothing that holds the
// render lock may enter the tile-loading callback.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "datasources/ZyrDataSource.h"
#include "platform/orbicon/DataLibrary.h"

struct IEnvelope;
struct ISpatialReference;

// The display's Z transform, passed by address with every feature.
struct DisplayZSettings {
  double offset = 0.0;
  double factor = 1.0;
  double constantZ = 0.0;
  bool useConstant = false;
};

// (constant set ? constant : (NaN or <= -1e38 ? 0 : z)) x factor + offset.
double TransformZ(double z, const DisplayZSettings* settings);

class ZyrVectorSource : public ZyrDataSource {
 public:
  static constexpr int kLabelBlockBytes = 2048;
  static constexpr int kLabelChars = 1022;  // kept of a label text, then a 16-bit zero
  static constexpr int kInitialCapacity = 256;
  // The largest feature tile the engine writes (its payload limit and the
  // record header): a buffer handed to GetTile must hold this many bytes.
  static constexpr int kMaxVectorTileBytes = gmxtManager::kMaxTileBytes + 8;

  ZyrVectorSource(bool engineFlag, bool secondFlag, IUnknown* display, IUnknown* layer, DataLibrary* codec,
                  gmxtManager* manager, int dataType);
  ~ZyrVectorSource() override;

  // Capacity 1 ("large enough"): buffer holds kMaxVectorTileBytes; a larger
  // decoded tile is never copied into it.
  int GetTile(bool lockFlag, uint8_t* buffer, int* size, vozDataSet* dataSet, int face, int level, int row, int col,
              bool* hasData, bool* uniform) override;
  void PutIsInternalSelection(bool on) override { internalSelection_ = on ? 1 : 0; }
  void CleanUp() override;
  int BuildLabels(void* target, bool force, void* list) override;

  // The whole layer: -1 without a feature level (unless internal
  // selection), 0 done (or the run left open when wholeLayer is false), 2 a
  // tile overflowed as the run opened, 1 while drawing, 3 the run failed or
  // was cancelled, 0x80040959 for a count that does not fit 32 bits.
  int ProcessFeatures(bool wholeLayer, IUnknown* cancel);
  // One tile: the features of its ancestor at the cut level are drawn and
  // the requested tile file is read back. On entry *size is the capacity of
  // *buffer (1: large enough); on return the tile's byte count. -1 below the
  // cut level (no vector tiles there) or for a one-byte tile from a file.
  int LoadTile(bool lockFlag, uint8_t** buffer, int* size, vozDataSet* dataSet, int face, int level, int row, int col,
               bool* hasData, bool* uniform, FILE* file);
  // Data type 4, tile by tile.
  int GenerateLayerTiles(int level, IUnknown* cancel);

  // One drawn geometry (the display's drawing operations call it).
  void AddFeature(IUnknown* geometry, int16_t symbolIndex, int32_t objectId, const DisplayZSettings* z);
  // Vertex buffer and label blocks to newCapacity entries; false (nothing
  // changed) when they cannot be allocated.
  bool GrowVertexBuffers(int oldCapacity, int newCapacity);

  // What the display's drawing writes into directly.
  double* GetVertexBuffer() { return vertices_.data(); }
  void* const* GetLabelBlocks() const { return labelBlocks_.data(); }
  char16_t* GetLabelBlock0() { return static_cast<char16_t*>(labelBlocks_[0]); }
  gmxtManager* GetManager() const { return manager_; }
  bool UsesFeatureZ() const { return useFeatureZ_ != 0; }
  void SetStyleValues(float a, float b, float c, float d) {
    style_[0] = a, style_[1] = b, style_[2] = c, style_[3] = d;
  }
  const float* GetStyleValues() const { return style_; }

  // Read by tests and the factory.
  int GetDataType() const { return dataType_; }
  bool GetPointsFlag() const { return points_ != 0; }
  bool GetNeedsRenderLock() const { return needsRenderLock_ != 0; }
  bool GetSurfaceFlag() const { return surfaceFlag_ != 0; }
  bool GetTilesEmpty() const { return tilesEmpty_ != 0; }
  bool GetWholeLayerRun() const { return wholeLayerRun_ != 0; }
  bool GetLabelsOn() const { return labelsOn_ != 0; }
  int GetFeatureCount() const { return featureCount_; }
  int GetVertexCapacity() const { return capacity_; }
  IUnknown* GetDrawingCopy() const { return drawingCopy_; }
  void SetTilesEmpty(bool on) { tilesEmpty_ = on ? 1 : 0; }
  // The layer's globe properties the source holds (not counted; null when
  // the layer has none), and the switch that leaves out the level check of
  // a full caching.
  IUnknown* GetGlobeExtension() const { return globeExtension_; }
  bool GetSkipsLevelCheck() const { return skipLevelCheck_ != 0; }
  void SetSkipsLevelCheck(bool on) { skipLevelCheck_ = on ? 1 : 0; }
  std::vector<vozLabel*>* GetLabelClasses() const { return labelClasses_; }

 private:
  // Reads the 64-bit feature count; 0 or the failure (0x80040959 for a
  // count that does not fit 32 bits, with the conversion error logged).
  HRESULT ReadFeatureCount();
  // Draws the drawing copy in phase 4 or 1 with the source current on the
  // display; the result of the draw.
  HRESULT DrawLayer(IUnknown* cancel);
  // The label text of a feature into label block 0 (4.116's rules).
  void WriteLabelText(int32_t objectId);
  void SendRun(int count, int16_t symbolIndex, int32_t objectId);
  void FreeBuffers();
  // The layer's drawing switch: turned on, the old state returned.
  bool SwitchDrawingOn();
  void RestoreDrawing(bool wasOn);

  // Members in their order.
  IUnknown* drawingCopy_ = nullptr;
  IUnknown* layer_ = nullptr;
  IUnknown* globeExtension_ = nullptr;
  DataLibrary* codec_ = nullptr;
  gmxtManager* manager_ = nullptr;
  int32_t dataType_ = 0;
  int32_t capacity_ = kInitialCapacity;
  std::vector<double> vertices_;       // (latitude, longitude, height) triples
  float* values_ = nullptr;            // stays null
  std::vector<void*> labelBlocks_;     // block 0 always; the others for types 3, 4 or labels on
  int16_t useFeatureZ_ = 0;
  uint8_t wholeLayerRun_ = 0;
  IEnvelope* globeExtent_ = nullptr;
  double layerWest_ = 0, layerEast_ = 0;
  IUnknown* rendererWrapper_ = nullptr;
  int32_t featureCount_ = 0;
  float style_[4] = {0, 0, 0, 0};
  uint8_t internalSelection_ = 0;
  uint8_t surfaceFlag_ = 1;
  uint8_t needsRenderLock_ = 0;
  ISpatialReference* cubeReference_ = nullptr;
  ISpatialReference* geographicReference_ = nullptr;
  IUnknown* featureClass_ = nullptr;
  IUnknown* exportSupport_ = nullptr;
  std::vector<vozLabel*>* labelClasses_ = nullptr;
  bool ownsLabelList_ = false;
  int16_t labelsOn_ = 0;
  uint8_t labelsByDisplay_ = 0;
  uint8_t tilesEmpty_ = 0;
  uint8_t points_ = 0;
  bool allLabelBlocks_ = false;  // every entry has a block (types 3, 4, labels on)
  uint8_t skipLevelCheck_ = 0;
};
