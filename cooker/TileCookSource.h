#pragma once
// What the display's tile cook (the helper's mode 2) needs of the tile
// source that rasterizes a whole map: made for one layer, told the face and
// level of each request, and asked to render a 512 x 512 page of 32-bit
// pixels over an extent. Unless another maker is registered, the layer is drawn
// by the rasterized map source; before a layer command requests answer empty
// tiles.
#include <cstdint>

#include "platform/com/ComTypes.h"

struct ILayer;

class TileCookSource {
 public:
  static constexpr int kPageSize = 512;
  static constexpr int kPageBytes = kPageSize * kPageSize * 4;

  virtual ~TileCookSource() = default;
  virtual void SetFaceLevel(int32_t face, int32_t level) = 0;
  // Renders into `pixels` (kPageBytes bytes, RGBA, bottom row first) the
  // extent (row range low, high, then column range low, high); sets the
  // has-data and uniform flags (they start false and true).
  virtual HRESULT RenderPage(const double extent[4], uint8_t* pixels, bool* first, bool* second) = 0;
};

// Makes the source for a layer of the display (null with the failure in *hr).
using TileCookSourceMaker = TileCookSource* (*)(IUnknown* display, ILayer* layer, HRESULT* hr);
void RegisterTileCookSourceMaker(TileCookSourceMaker maker);
TileCookSourceMaker RegisteredTileCookSourceMaker();
