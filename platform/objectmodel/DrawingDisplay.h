#pragma once
// 2D drawing of layers into memory bitmaps: the drawing display (a screen
// display that draws on a bitmap's device context) and its display
// transformation (device frame, bounds, visible bounds, units, resolution,
// reference scale, spatial reference).
//
// Map to device: the visible bounds fill the device frame, map y up, device
// row 0 at the top. Symbol sizes (points) become pixels by resolution / 72
// (96 dpi when the resolution is 0 or less) and, with a reference scale
// above 0, by reference scale / current scale, the current scale being the
// visible width in metres (units 11 degrees at 111319.49079327357 m, 9
// metres) over the device width in metres at the resolution.
//
// Drawing is aliased: a pixel a symbol covers takes the symbol's colour,
// blended over the pixel's colour by the display's transparency percentage
// (0 at first: the symbol's colour alone), with a fourth byte of 0; a pixel
// nothing covers keeps its bytes exactly. Rings are closed; empty shapes and
// points with a coordinate that is not finite are left out.
//
// The transformation's spatial reference follows the bounds and visible
// bounds it is given when they carry one. Shapes are projected from their
// own reference into it (a shape without a reference counts as geographic
// WGS 1984 degrees); points that do not project are left out.
#include <cstdint>

#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/ObjectBase.h"

struct ISpatialReference;

// Ours: the classes.
inline constexpr CLSID CLSID_DrawingDisplay = MakeGuid("4C5A8C50-6A4E-4B7D-9D11-2F8E0A6B5C01");
inline constexpr CLSID CLSID_DrawingTransformation = MakeGuid("4C5A8C51-6A4E-4B7D-9D11-2F8E0A6B5C01");

// The drawing display's own side.
struct IDrawingDisplay : IUnknown {
  NIMBREL_IID("4C5A8C52-6A4E-4B7D-9D11-2F8E0A6B5C01")
  // 3: draws from now on into the bitmap behind dc (a PlinBitmap device
  // context); E_INVALIDARG for any other handle. cacheId must be 0.
  virtual HRESULT StartDrawing(LONG dc, SHORT cacheId) = 0;
  virtual HRESULT FinishDrawing() = 0;                                    // 4
  virtual HRESULT get_DisplayTransformation(IUnknown** transform) = 0;     // 5
  virtual HRESULT putref_DisplayTransformation(IUnknown* transform) = 0;  // 6
  // 7: the percentage (0 .. 100, clamped) by which what is drawn from now on
  // lets the pixels under it show through (a layer's effects).
  virtual HRESULT put_Transparency(SHORT percent) = 0;
};

// The settings of a drawing transformation beside its visible bounds
// (IDisplayTransformation).
struct IDrawingTransformation : IUnknown {
  NIMBREL_IID("4C5A8C53-6A4E-4B7D-9D11-2F8E0A6B5C01")
  virtual HRESULT put_DeviceFrame(const RECT* frame) = 0;        // 3
  virtual HRESULT get_DeviceFrame(RECT* frame) = 0;              // 4
  virtual HRESULT put_Bounds(IEnvelope* bounds) = 0;             // 5 (copied)
  virtual HRESULT get_Bounds(IEnvelope** bounds) = 0;            // 6: a new envelope
  virtual HRESULT put_Units(LONG units) = 0;                     // 7: 11 degrees, 9 metres
  virtual HRESULT get_Units(LONG* units) = 0;                    // 8
  virtual HRESULT put_Resolution(double dpi) = 0;                // 9
  virtual HRESULT get_Resolution(double* dpi) = 0;               // 10
  virtual HRESULT put_ReferenceScale(double scale) = 0;          // 11
  virtual HRESULT get_ReferenceScale(double* scale) = 0;         // 12
  virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;  // 13
  virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;    // 14
  virtual HRESULT put_Option(VARIANT_BOOL on) = 0;               // 15
  virtual HRESULT get_Option(VARIANT_BOOL* on) = 0;              // 16
  virtual HRESULT get_CurrentScale(double* scale) = 0;           // 17
  // 18: a map position in device pixels (fractional).
  virtual HRESULT ToDevice(double x, double y, double* column, double* row) = 0;
  // 19: a symbol size in points as device pixels.
  virtual HRESULT PointsToPixels(double points, double* pixels) = 0;
};

// Images on the drawing display (ours): width x height 32-bit colours
// (0xAARRGGBB, top row first) covering extent, in the extent's reference
// (geographic degrees without one). Each device pixel of the frame takes the
// image pixel under its centre (projected into the image's reference),
// blended over the pixel by its alpha, fourth byte 0; pixels off the image,
// of alpha 0 or that do not project keep their bytes.
struct IDrawingImage : IUnknown {
  NIMBREL_IID("4C5A8C54-6A4E-4B7D-9D11-2F8E0A6B5C01")
  virtual HRESULT DrawImage(LONG width, LONG height, const uint32_t* argb, IEnvelope* extent) = 0;  // 3
};

namespace nimbrel::om {
void RegisterDrawingDisplayClasses();
}  // namespace nimbrel::om
