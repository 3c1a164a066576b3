/*
 * Draws a layer into bitmaps and converts them into an area's pixels. DrawLayerArea first sets up
 * the display's transformation, which both passes share, then runs DrawInto once or twice and
 * converts only after every drawing has succeeded. A failed drawing thus leaves the caller's
 * pixels untouched, while missing means clear them.
 */
#include "datasources/rasterized/AreaDrawing.h"

#include <cstring>

#include "datasources/rasterized/DrawnPixels.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/DrawingSwitches.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/rendalia/PlinBitmap.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
using nimbrel::rendalia::PlinBitmap;
using namespace velmar::rasterized;

void ClearArea(uint8_t* pixels, int rows, int stride) {
  // stride counts pixels, not bytes: 10 rows with stride 256 clear 10240 bytes.
  if (pixels && rows > 0 && stride > 0) std::memset(pixels, 0, static_cast<size_t>(rows) * 4 * static_cast<size_t>(stride));
}

bool DrawingSwitchOn(IUnknown* drawingSwitch) {
  Ref<IProcessSwitch> sw = QueryAs<IProcessSwitch>(drawingSwitch);
  VARIANT_BOOL on = VARIANT_FALSE;
  if (sw) sw->get_On(&on);
  return on != VARIANT_FALSE;
}

void PutDrawingSwitch(IUnknown* drawingSwitch, bool on) {
  if (Ref<IProcessSwitch> sw = QueryAs<IProcessSwitch>(drawingSwitch)) sw->put_On(on ? VARIANT_TRUE : VARIANT_FALSE);
}

namespace {

// The closing around call and ReleaseDC also run when the drawing fails, so a switch set by the
// first call can be put back. FinishDrawing is paired only with a StartDrawing that succeeded.
HRESULT DrawInto(const AreaDrawing& how, IDrawingDisplay* display, PlinBitmap& bitmap, LONG phase, bool second,
                 IEnvelope* bounds) {
  HDC dc = bitmap.CreateDCW();
  if (how.around) how.around(how.context, true, second);
  HRESULT hr = display->StartDrawing(static_cast<LONG>(reinterpret_cast<uintptr_t>(dc)), 0);
  if (SUCCEEDED(hr)) {
    hr = how.draw ? how.draw(how.context, display, dc, bounds, second) : how.layer->Draw(phase, display, how.cancel);
    display->FinishDrawing();
  }
  if (how.around) how.around(how.context, false, second);
  bitmap.ReleaseDC();
  return hr;
}

}  // namespace

AreaDrawingResult DrawLayerArea(const AreaDrawing& how, uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows,
                                int cols, int stride, double yMin, double yMax, double xMin, double xMax) {
  if (flags) *flags = 0;
  Ref<IDrawingDisplay> display = QueryAs<IDrawingDisplay>(how.display);
  Ref<IUnknown> t;
  if (display) display->get_DisplayTransformation(t.put());
  Ref<IDrawingTransformation> transform = QueryAs<IDrawingTransformation>(t.get());
  Ref<IDisplayTransformation> visible = QueryAs<IDisplayTransformation>(t.get());
  PlinBitmap first;
  // A layer is required even when how.draw does the drawing. The bitmap is created last, once the
  // other conditions hold.
  if (!pixels || !how.layer || !transform || !visible || stride < cols || !first.Create(cols, rows, 32)) {
    ClearArea(pixels, rows, stride);
    return AreaDrawingResult::kCleared;
  }
  const RECT frame{0, 0, cols, rows};
  transform->put_DeviceFrame(&frame);
  if (how.fullBounds) transform->put_Bounds(how.fullBounds);

  DrawnPixelRules rules;
  rules.background = how.keyColour ? kServiceKey : kWhiteKey;
  if (how.rules) rules = *how.rules;
  first.Fill(rules.background);
  // The marker goes in after the fill, which would overwrite it.
  first.Row(0)[0] = rules.marker;

  const LONG units = how.scale == 1.0 ? 11 : 9;
  // Without lastUnits the units are given each time. With it, the stored value is relied on:
  // whoever changes the transformation's units elsewhere must update it too.
  if (!how.lastUnits || *how.lastUnits != units) {
    transform->put_Units(units);
    if (how.lastUnits) *how.lastUnits = units;
  }
  Ref<IEnvelope> bounds;
  nimbrel::om::CreateEnvelope(xMin * how.scale, yMin * how.scale, xMax * how.scale, yMax * how.scale, how.reference,
                              bounds.put());
  if (bounds) visible->put_VisibleBounds(bounds.get());

  if (FAILED(DrawInto(how, display.get(), first, how.phase, false, bounds.get()))) return AreaDrawingResult::kDrawingFailed;
  PlinBitmap second;
  // Phases other than 1 are drawn once, even when two passes are asked for. Over two backgrounds,
  // a fully covered pixel looks the same twice, while an untouched one shows each background.
  const bool twoPass = how.twoPass && how.phase == 1;
  if (twoPass) {
    if (!second.Create(cols, rows, 32)) {
      ClearArea(pixels, rows, stride);
      return AreaDrawingResult::kCleared;
    }
    second.Fill(how.secondBackground);
    if (FAILED(DrawInto(how, display.get(), second, 1, true, bounds.get()))) return AreaDrawingResult::kDrawingFailed;
  }
  // Both bitmaps must still exist here; a null second one stands for a single pass.
  const uint8_t f = ConvertDrawnPixels(first.Row(0), twoPass ? second.Row(0) : nullptr, rows, cols, rules, rgbaOrder,
                                       pixels, stride);
  if (flags) *flags = f;
  return AreaDrawingResult::kDrawn;
}
