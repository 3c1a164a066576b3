#pragma once
// A layer with its own tile provider over a raster: it answers the custom
// drawing interface with the capability flags it was made with and serves
// finished tiles of the raster for the equatorial cube faces (0 to 3),
// resampled onto each tile by the raster itself (its reference set to the
// world cube, its grid to the tile) and drawn by the raster's default
// renderer. Its pixels are in the engine's tile layout: bottom row first,
// red in byte 0, alpha in byte 3 (0 where the raster has no data). The polar
// faces come back fully transparent. Its extent is the raster's own. It
// answers the layer basics (named after the raster file) and extensions, so
// that a display can add it; it is not persistable.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/LayerKinds.h"

namespace nimbrel::om {

// flags: the capability flags it reports (2 custom raster tiles, 1 draw as a
// map, 8 vector data, 4 draws itself); resolution in metres per pixel, 0
// for none. E_FAIL when the raster cannot be opened.
HRESULT CreateCustomTileLayer(const char* rasterPath, LONG flags, double resolution, ILayerDrawingKind** layer);

}  // namespace nimbrel::om
