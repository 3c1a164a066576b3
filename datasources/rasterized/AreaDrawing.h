#pragma once
// One drawing of a layer into an area for the rasterizing sources: the
// layer draws on the drawing display into a bitmap of exactly rows x cols
// pixels (on the key background, with the marker in the first pixel), a
// second time over opaque black for two-pass alpha, and the bitmaps become
// the area's pixels (DrawnPixels.h).
#include <cstdint>

#include "datasources/rasterized/DrawnPixels.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"

struct AreaDrawing {
  ILayer* layer = nullptr;
  IUnknown* display = nullptr;  // the drawing display (IDrawingDisplay)
  IUnknown* cancel = nullptr;   // handed to the layer's drawing
  IEnvelope* fullBounds = nullptr;
  ISpatialReference* reference = nullptr;  // given to the visible bounds (null: none)
  bool keyColour = false;  // the key 0xDDFCFDFE instead of white
  bool twoPass = false;
  LONG phase = 1;
  double scale = 1.0;       // area units to map units
  LONG* lastUnits = nullptr;  // units given last (11 at scale 1, else 9); given only when changed
  // Called around each drawing with true before and false after (the
  // drawing switch of the source).
  void (*around)(void* context, bool before, bool secondPass) = nullptr;
  void* context = nullptr;
  // The reading of the pixels (null: the key colour's background and the
  // usual marker) and the second pass's background.
  const velmar::rasterized::DrawnPixelRules* rules = nullptr;
  uint32_t secondBackground = velmar::rasterized::kOpaqueBlack;
  // The drawing itself while the display draws on dc (null: the layer draws
  // its phase on the display); the bounds are the area's, scaled.
  HRESULT (*draw)(void* context, IUnknown* display, void* dc, IEnvelope* visibleBounds, bool secondPass) = nullptr;
};

enum class AreaDrawingResult {
  kDrawn,        // pixels and flags written
  kCleared,      // rows x 4 x stride bytes zeroed (no bitmap could be had, no transformation)
  kDrawingFailed,  // the layer's drawing failed: nothing written; the caller retries or clears
};

AreaDrawingResult DrawLayerArea(const AreaDrawing& how, uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows,
                                int cols, int stride, double yMin, double yMax, double xMin, double xMax);

// A process switch of the drawing (IProcessSwitch): its value (false
// without one), and setting it.
bool DrawingSwitchOn(IUnknown* drawingSwitch);
void PutDrawingSwitch(IUnknown* drawingSwitch, bool on);

// Zeroes rows x 4 x stride bytes.
void ClearArea(uint8_t* pixels, int rows, int stride);
