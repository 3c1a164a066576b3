#pragma once
// ZyrCustomRasterTileSource: the texture tiles of a layer that makes its own
// (a custom tile provider, bit value 2 of its drawing flags). The provider's
// pixels pass through unchanged; the source only works out whether a tile
// holds a visible pixel and whether all its pixels are equal.
//
// Its size: the provider's ground resolution (0 means 50 metres per pixel)
// over the layer's extent in the globe's reference, refined until the longer
// side is 100,000 pixels; the resolution used goes into the layer's drawing
// settings. A layer without the provider, or whose extent has no width or
// height, leaves the source with an error (the factory discards it).
#include <cstdint>

#include "datasources/ZyrDataSource.h"

struct ILayerDrawingKind;

class ZyrCustomRasterTileSource : public ZyrDataSource {
 public:
  static constexpr double kDefaultResolution = 50.0;
  static constexpr double kMaximumSide = 100000.0;

  ZyrCustomRasterTileSource(bool engineFlag, bool creationFlag, IUnknown* display, IUnknown* layer);
  ~ZyrCustomRasterTileSource() override;

  // 0 with the tile copied; -1, with nothing written, when the provider
  // fails or hands back an array that does not hold tileSize^2 32-bit pixels.
  int GetTile(bool lockFlag, uint8_t* buffer, int* bytes, vozDataSet* dataSet, int face, int level, int row,
              int column, bool* hasData, bool* uniform) override;
  void CleanUp() override;

  ILayerDrawingKind* GetProvider() const { return provider_; }

 private:
  void SetUpSize(IUnknown* layer);

  ILayerDrawingKind* provider_ = nullptr;
};
