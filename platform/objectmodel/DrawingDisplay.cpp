/*
 * Draws points, lines, polygons and images into a bitmap reached through a device context, using
 * cairo only to find which pixels a shape covers. A transformation object holds the visible map
 * extent, the device frame and the spatial reference, and turns map coordinates into pixels and
 * point sizes into pixel sizes. A drawing runs from StartDrawing through SetSymbol and the Draw
 * calls to FinishDrawing. Each shape is projected, rasterised as a mask on a scratch surface, then
 * copied in the symbol's colour to the bitmap, after which the mask is cleared for the next shape.
 */
#include "platform/objectmodel/DrawingDisplay.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/rendalia/PlinBitmap.h"

namespace nimbrel::om {

namespace {

// The length of one degree on a circle of radius 6378137 m (2 * pi * 6378137 / 360). It is applied
// at every latitude, so the scale of a map in degrees is the scale along the equator.
constexpr double kMetresPerDegree = 111319.49079327357;
constexpr double kMetresPerInch = 0.0254;

// Two boxes, the visible one and the general bounds, share one spatial reference. Only the visible
// box and the device frame take part in the conversions; the bounds are just stored and returned.
class DrawingTransformation final : public IDisplayTransformation, public IDrawingTransformation {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Both bases carry an IUnknown, so IID_IUnknown has to give the same one each time; COM
    // callers compare these pointers to tell whether two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == IDisplayTransformation::kIID) return static_cast<IDisplayTransformation*>(this);
    if (riid == IDrawingTransformation::kIID) return static_cast<IDrawingTransformation*>(this);
    return nullptr;
  }

  HRESULT get_VisibleBounds(IEnvelope** bounds) override { return Hand(visible_, bounds); }
  HRESULT put_VisibleBounds(IEnvelope* bounds) override { return Take(bounds, visible_, sr_); }
  HRESULT put_DeviceFrame(const RECT* frame) override {
    if (!frame) return E_POINTER;
    frame_ = *frame;
    return S_OK;
  }
  HRESULT get_DeviceFrame(RECT* frame) override {
    if (!frame) return E_POINTER;
    *frame = frame_;
    return S_OK;
  }
  HRESULT put_Bounds(IEnvelope* bounds) override { return Take(bounds, bounds_, sr_); }
  HRESULT get_Bounds(IEnvelope** bounds) override { return Hand(bounds_, bounds); }
  HRESULT put_Units(LONG units) override { units_ = units; return S_OK; }
  HRESULT get_Units(LONG* units) override { return units ? (*units = units_, S_OK) : E_POINTER; }
  HRESULT put_Resolution(double dpi) override { dpi_ = dpi; return S_OK; }
  HRESULT get_Resolution(double* dpi) override { return dpi ? (*dpi = dpi_, S_OK) : E_POINTER; }
  HRESULT put_ReferenceScale(double scale) override { referenceScale_ = scale; return S_OK; }
  HRESULT get_ReferenceScale(double* scale) override { return scale ? (*scale = referenceScale_, S_OK) : E_POINTER; }
  HRESULT putref_SpatialReference(ISpatialReference* sr) override { sr_ = sr; return S_OK; }
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    sr_.CopyTo(sr);
    return S_OK;
  }
  HRESULT put_Option(VARIANT_BOOL on) override { option_ = on; return S_OK; }
  HRESULT get_Option(VARIANT_BOOL* on) override { return on ? (*on = option_, S_OK) : E_POINTER; }

  // Map width in metres divided by the frame's physical width in metres. With unit code 11 the map
  // width is taken as degrees. A frame 960 pixels wide at 96 dpi is 10 inches or 0.254 m, so a
  // visible width of 1 degree gives about 1 : 438266. The answer is 0 with S_OK when either width
  // is missing or not positive, and PointsToPixels relies on that to skip the reference scale.
  HRESULT get_CurrentScale(double* scale) override {
    if (!scale) return E_POINTER;
    const double deviceWidth = static_cast<double>(frame_.right - frame_.left);
    const double mapWidth = visible_.set ? visible_.xmax - visible_.xmin : 0.0;
    *scale = 0.0;
    if (deviceWidth > 0 && mapWidth > 0) {
      const double metres = mapWidth * (units_ == 11 ? kMetresPerDegree : 1.0);
      *scale = metres / (deviceWidth / Dpi() * kMetresPerInch);
    }
    return S_OK;
  }
  // Rows grow downwards while map y grows upwards, hence the distance from ymax. With a visible
  // box of 0 to 10 both ways and a frame of 0 to 100, the point (2.5, 7.5) goes to column 25, row
  // 25. Points outside the visible box are not refused; they give pixels outside the frame.
  HRESULT ToDevice(double x, double y, double* column, double* row) override {
    if (!column || !row) return E_POINTER;
    const double w = visible_.xmax - visible_.xmin;
    const double h = visible_.ymax - visible_.ymin;
    // Keeps an unset or flat box from causing a division by zero; the negated comparisons also
    // catch NaN.
    if (!visible_.set || !(w > 0) || !(h > 0)) return E_FAIL;
    *column = frame_.left + (x - visible_.xmin) / w * (frame_.right - frame_.left);
    *row = frame_.top + (visible_.ymax - y) / h * (frame_.bottom - frame_.top);
    return S_OK;
  }
  HRESULT PointsToPixels(double points, double* pixels) override {
    if (!pixels) return E_POINTER;
    // A point is 1/72 inch, so 6 points at 96 dpi make 8 pixels.
    double factor = Dpi() / 72.0;
    double current = 0;
    get_CurrentScale(&current);
    // With a reference scale, symbols grow and shrink with the map: at reference scale 50000 and
    // current scale 100000 the 8 pixels become 4. Without one, or while the current scale is
    // unknown, sizes stay fixed on the device.
    if (referenceScale_ > 0 && current > 0) factor *= referenceScale_ / current;
    *pixels = points * factor;
    return S_OK;
  }

 private:
  // While set is false the coordinates mean nothing, which is how an empty envelope is remembered.
  struct Box {
    bool set = false;
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  };
  // A resolution of zero or less falls back to 96, so the divisions by it stay finite.
  double Dpi() const { return dpi_ > 0 ? dpi_ : 96.0; }
  // The box of an envelope; its reference, when it has one, becomes the
  // transformation's.
  static HRESULT Take(IEnvelope* from, Box& box, Ref<ISpatialReference>& sr) {
    // The reference is taken over before the emptiness test, so even an empty envelope can change
    // it, while an envelope without one leaves the present reference in place. Coordinates already
    // stored in the other box are not converted.
    if (!from) return E_POINTER;
    Ref<ISpatialReference> theirs;
    if (SUCCEEDED(from->get_SpatialReference(theirs.put())) && theirs) sr = theirs;
    // Starts as true so that a failing get_IsEmpty counts as empty and leaves the box unset.
    VARIANT_BOOL empty = VARIANT_TRUE;
    from->get_IsEmpty(&empty);
    box = Box{};
    if (empty) return S_OK;
    box.set = SUCCEEDED(from->QueryCoords(&box.xmin, &box.ymin, &box.xmax, &box.ymax));
    return S_OK;
  }
  // Builds a new envelope on each call and passes its reference to the caller, so changing the
  // result does not change the transformation. An unset box gives an envelope whose coordinates
  // were never put. The out pointer is cleared first and stays null on failure.
  HRESULT Hand(const Box& box, IEnvelope** out) const {
    if (!out) return E_POINTER;
    *out = nullptr;
    Ref<IEnvelope> e;
    HRESULT hr = PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, e.put_void());
    if (FAILED(hr)) return hr;
    if (box.set) e->PutCoords(box.xmin, box.ymin, box.xmax, box.ymax);
    if (sr_) e->putref_SpatialReference(sr_.get());
    *out = e.detach();
    return S_OK;
  }

  RECT frame_{};
  Box bounds_;
  Box visible_;
  LONG units_ = 11;
  double dpi_ = 96.0;
  double referenceScale_ = 0;
  Ref<ISpatialReference> sr_;
  VARIANT_BOOL option_ = VARIANT_FALSE;
};

// A colour as 0x00RRGGBB bytes of a bitmap pixel (blue low); false for none
// (no colour or a fully transparent one).
bool PixelColour(IColor* colour, uint32_t* pixel) {
  // The source value has red in the low byte and the bitmap has blue there, so the outer bytes
  // swap: 0x332211 becomes 0x112233. Transparency starts at 255, so a colour that cannot report it
  // is drawn. Any value other than 0 counts as fully visible here; it does not weaken the colour.
  if (!colour) return false;
  LONG rgb = 0;
  BYTE transparency = 255;
  if (FAILED(colour->get_RGB(&rgb))) return false;
  colour->get_Transparency(&transparency);
  if (transparency == 0) return false;
  const uint32_t v = static_cast<uint32_t>(rgb);
  *pixel = (v & 0xFF) << 16 | (v & 0xFF00) | ((v >> 16) & 0xFF);
  return true;
}

// For slots without parameters. The class could not be created while any pure slot of
// IScreenDisplay had no override.
#define NIMBREL_DISPLAY_NOTIMPL(name) \
  HRESULT name() override { return E_NOTIMPL; }

// Keeps the current symbol, transformation and target bitmap between calls. The symbol's kind is
// checked only when something is drawn, so a wrong symbol shows up as E_FAIL from the Draw call
// and not from SetSymbol.
class DrawingDisplay final : public IScreenDisplay, public IDrawingDisplay, public IDrawingImage {
 public:
  DrawingDisplay() {
    Ref<IUnknown> t;
    // Created by class id, so the transformation class has to be registered before a display is
    // made. On failure transform_ stays null until a caller sets one.
    if (SUCCEEDED(PlinCreateInstance(CLSID_DrawingTransformation, nullptr, CLSCTX_ALL, IID_IUnknown, t.put_void())))
      transform_ = t;
  }
  ~DrawingDisplay() { FinishDrawing(); }
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IDisplay::kIID || riid == IScreenDisplay::kIID)
      return static_cast<IScreenDisplay*>(this);
    if (riid == IDrawingDisplay::kIID) return static_cast<IDrawingDisplay*>(this);
    if (riid == IDrawingImage::kIID) return static_cast<IDrawingImage*>(this);
    return nullptr;
  }

  // IDrawingImage
  HRESULT DrawImage(LONG width, LONG height, const uint32_t* argb, IEnvelope* extent) override {
    // Image drawing goes straight to the bitmap without the scratch mask, but still needs a
    // StartDrawing before it.
    if (!surface_) return E_UNEXPECTED;
    if (width <= 0 || height <= 0 || !argb || !extent) return E_INVALIDARG;
    Ref<IDrawingTransformation> t = QueryAs<IDrawingTransformation>(transform_.get());
    Ref<IDisplayTransformation> v = QueryAs<IDisplayTransformation>(transform_.get());
    if (!t || !v) return E_FAIL;
    Ref<IEnvelope> shown;
    double sx0 = 0, sy0 = 0, sx1 = 0, sy1 = 0, ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;
    if (FAILED(v->get_VisibleBounds(shown.put())) || !shown || FAILED(shown->QueryCoords(&sx0, &sy0, &sx1, &sy1)) ||
        FAILED(extent->QueryCoords(&ix0, &iy0, &ix1, &iy1)) || !(ix1 > ix0) || !(iy1 > iy0))
      return S_OK;
    RECT frame{};
    t->get_DeviceFrame(&frame);
    const int w = std::min<int>(frame.right - frame.left, surface_->Width());
    const int h = std::min<int>(frame.bottom - frame.top, surface_->Height());
    if (w <= 0 || h <= 0 || !(sx1 > sx0) || !(sy1 > sy0)) return S_OK;
    // The mapping runs backwards, from each device pixel to the image, so from is the map's
    // reference and to is the image's. Every pixel in the frame looks up one image cell, which
    // leaves no holes when the image is enlarged or bent by the projection.
    Ref<ISpatialReference> from, to;
    t->get_SpatialReference(from.put());
    extent->get_SpatialReference(to.put());
    std::vector<double> x(static_cast<size_t>(w)), y(static_cast<size_t>(w));
    for (int row = 0; row < h; ++row) {
      for (int col = 0; col < w; ++col) {
        // Samples at pixel centres: with 4 columns over map x 0 to 8, column 0 reads x = 1. Both
        // arrays are refilled for each row because the projection overwrites them.
        x[col] = sx0 + (col + 0.5) / w * (sx1 - sx0);
        y[col] = sy1 - (row + 0.5) / h * (sy1 - sy0);
      }
      if (from && to && !SameSpatialReference(from.get(), to.get()))
        ProjectPoints(from.get(), to.get(), x.size(), x.data(), y.data(), nullptr);
      uint32_t* out = surface_->Row(frame.top + row) + frame.left;
      for (int col = 0; col < w; ++col) {
        if (!std::isfinite(x[col]) || !std::isfinite(y[col])) continue;
        const double fx = (x[col] - ix0) / (ix1 - ix0) * width, fy = (iy1 - y[col]) / (iy1 - iy0) * height;
        // Tested before the casts below, since a negative value cast to size_t would index far
        // outside the image. The upper limits are exclusive, so a point exactly on the right or
        // bottom edge is skipped.
        if (fx < 0 || fy < 0 || fx >= width || fy >= height) continue;
        const uint32_t p = argb[static_cast<size_t>(fy) * static_cast<size_t>(width) + static_cast<size_t>(fx)];
        const uint32_t a = p >> 24;
        if (a == 0) continue;
        uint32_t blended = 0;
        // Mixes blue, green and red in turn, weighted by the image's alpha; adding 127 rounds the
        // division. Colour 200 with alpha 128 over 100 gives (25600 + 12700 + 127) / 255 = 150.
        // The fourth byte ends up 0, as it does in Composite.
        for (int shift = 0; shift < 24; shift += 8) {
          const uint32_t c = (p >> shift) & 0xFF, under = (out[col] >> shift) & 0xFF;
          blended |= ((c * a + under * (255 - a) + 127) / 255) << shift;
        }
        out[col] = blended;
      }
    }
    return S_OK;
  }

  // IDrawingDisplay
  HRESULT StartDrawing(LONG dc, SHORT cacheId) override {
    if (cacheId != 0) return E_INVALIDARG;
    // The cast through ULONG widens the 32-bit handle with zeros. A handle with its top bit set is
    // a negative LONG and would otherwise be sign-extended to a different 64-bit value.
    auto surface = nimbrel::rendalia::LookupBitmapDC(reinterpret_cast<HDC>(static_cast<uintptr_t>(static_cast<ULONG>(dc))));
    if (!surface) return E_INVALIDARG;
    // Ends a drawing still in progress, but only after the new context was found, so a refused
    // call leaves the earlier drawing running.
    FinishDrawing();
    surface_ = surface;
    // Same size as the bitmap, so one pixel position serves both. Cairo hands out a new image
    // surface fully transparent, which is the clear state Begin expects.
    scratch_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, surface_->Width(), surface_->Height());
    if (cairo_surface_status(scratch_) != CAIRO_STATUS_SUCCESS) {
      FinishDrawing();
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  // May be called at any time, also twice or without a drawing. It releases the display's share of
  // the bitmap; the symbol, transformation and transparency are kept for the next drawing.
  HRESULT FinishDrawing() override {
    if (scratch_) cairo_surface_destroy(scratch_);
    scratch_ = nullptr;
    surface_.reset();
    return S_OK;
  }
  HRESULT get_DisplayTransformation(IUnknown** transform) override { return get_Transform(transform); }
  HRESULT putref_DisplayTransformation(IUnknown* transform) override { return putref_Transform(transform); }
  HRESULT put_Transparency(SHORT percent) override {
    // A percentage: 0 replaces the colour below, 100 leaves it as it was.
    transparency_ = std::clamp<int>(percent, 0, 100);
    return S_OK;
  }

  // IDisplay
  HRESULT get_Transform(IUnknown** transform) override {
    if (!transform) return E_POINTER;
    transform_.CopyTo(transform);
    return S_OK;
  }
  HRESULT putref_Transform(IUnknown* transform) override {
    // Accepts only objects that offer the drawing interface, because the drawing methods need
    // ToDevice and PointsToPixels from it.
    if (!QueryAs<IDrawingTransformation>(transform)) return E_INVALIDARG;
    transform_ = transform;
    return S_OK;
  }
  HRESULT SetSymbol(IUnknown* symbol) override {
    symbol_ = symbol;
    return S_OK;
  }
  // The fill goes first so that the outline lies on top of its edge. A fill without a visible
  // colour is skipped and the outline is still drawn, which gives hollow polygons.
  HRESULT DrawPolygon(IGeometry* polygon) override {
    Ref<IFillSymbol> fill = QueryAs<IFillSymbol>(symbol_.get());
    if (!fill) return E_FAIL;
    Ref<IColor> colour;
    uint32_t pixel = 0;
    if (SUCCEEDED(fill->get_Color(colour.put())) && PixelColour(colour.get(), &pixel)) {
      // Width 0 tells Paint to fill instead of stroking.
      HRESULT hr = Paint(polygon, true, 0.0, pixel);
      if (FAILED(hr)) return hr;
    }
    Ref<ILineSymbol> outline;
    if (SUCCEEDED(fill->get_Outline(outline.put())) && outline) return Stroke(polygon, outline.get(), true);
    return S_OK;
  }
  HRESULT DrawPolyline(IGeometry* polyline) override {
    Ref<ILineSymbol> line = QueryAs<ILineSymbol>(symbol_.get());
    if (!line) return E_FAIL;
    return Stroke(polyline, line.get(), false);
  }
  HRESULT DrawPoint(IGeometry* point) override { return Markers(point); }
  HRESULT DrawMultipoint(IGeometry* multipoint) override { return Markers(multipoint); }
  // Text is accepted without being drawn, so a caller that stops at the first failure goes on to
  // its other features.
  HRESULT DrawText(IGeometry*, BSTR) override { return S_OK; }
  HRESULT get_DeviceValue(LONG*) override { return E_NOTIMPL; }
  HRESULT get_MainViewerWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT DisplayNop31() override { return S_OK; }
  HRESULT DisplayNop32() override { return S_OK; }
  HRESULT DisplayNop34() override { return S_OK; }
  HRESULT GetZeroValue(LONG* value) override { return value ? (*value = 0, S_OK) : E_POINTER; }
  HRESULT get_OverlayObject(IUnknown** overlay) override {
    if (!overlay) return E_POINTER;
    overlay_.CopyTo(overlay);
    return S_OK;
  }
  HRESULT putref_OverlayObject(IUnknown* overlay) override {
    overlay_ = overlay;
    return S_OK;
  }
  HRESULT InvalidateRect(LONG, LONG, RECT*) override { return S_OK; }
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved5)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved6)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved7)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved8)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved9)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved10)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved11)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved12)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved13)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved14)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved15)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved17)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved18)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved21)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved26)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved27)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved28)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved30)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved33)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved35)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved36)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved37)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved38)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved39)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved40)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved41)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved42)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved43)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved44)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved45)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved46)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved47)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved48)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved50)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved53)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved54)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved56)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved57)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved58)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved59)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved60)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved61)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved62)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved63)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved64)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved65)
  NIMBREL_DISPLAY_NOTIMPL(DisplayReserved66)

 private:
  struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  // A cairo context on the scratch surface (which is all clear between
  // drawings), or null when not drawing.
  cairo_t* Begin() {
    // A set scratch_ implies a set surface_, so this one test also covers Touched and Composite,
    // which use surface_ unchecked. The caller destroys the context.
    if (!scratch_) return nullptr;
    cairo_t* cr = cairo_create(scratch_);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // Without antialiasing a pixel is either covered or not, which suits a mask where Composite
    // gives any covered pixel the full colour.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    // Even-odd filling leaves polygon holes open whichever way their rings run.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    return cr;
  }
  // The pixels a path may touch, within the surface.
  Rect Touched(double x0, double y0, double x1, double y1) const {
    Rect r;
    // Clamped while still a double, because casting a coordinate beyond the range of int is
    // undefined. One pixel is added on each side: x from 2.3 to 5.6 gives 1 and 7, and as the
    // upper bound is exclusive, columns 1 to 6 are visited.
    r.x0 = static_cast<int>(std::clamp(std::floor(x0) - 1, 0.0, static_cast<double>(surface_->Width())));
    r.y0 = static_cast<int>(std::clamp(std::floor(y0) - 1, 0.0, static_cast<double>(surface_->Height())));
    r.x1 = static_cast<int>(std::clamp(std::ceil(x1) + 1, 0.0, static_cast<double>(surface_->Width())));
    r.y1 = static_cast<int>(std::clamp(std::ceil(y1) + 1, 0.0, static_cast<double>(surface_->Height())));
    return r;
  }
  // Every pixel cairo covered in the rectangle takes the colour (blended
  // by the transparency), fourth byte 0; the others keep their bytes. The
  // rectangle of the scratch surface is cleared again.
  void Composite(uint32_t pixel, const Rect& r) {
    // Cairo needs the flush before its pixels are touched directly, and the mark_dirty at the end
    // to notice the changes.
    cairo_surface_flush(scratch_);
    unsigned char* data = cairo_image_surface_get_data(scratch_);
    const int pitch = cairo_image_surface_get_stride(scratch_);
    const int t = transparency_;
    for (int y = r.y0; y < r.y1; ++y) {
      uint32_t* from = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * pitch);
      uint32_t* to = surface_->Row(y);
      for (int x = r.x0; x < r.x1; ++x) {
        if ((from[x] >> 24) == 0) continue;
        // Clearing in the same pass keeps the mask empty for the next shape. Since the mask holds
        // each pixel once, a line that crosses itself is not blended twice there.
        from[x] = 0;
        if (t == 0) {
          to[x] = pixel;
          continue;
        }
        uint32_t out = 0;
        for (int shift = 0; shift < 24; shift += 8) {
          const int c = static_cast<int>((pixel >> shift) & 0xFF);
          const int under = static_cast<int>((to[x] >> shift) & 0xFF);
          // At 25 percent transparency, colour 200 over 100 gives (200 * 75 + 100 * 25 + 50) / 100
          // = 175; the 50 rounds to nearest.
          out |= static_cast<uint32_t>((c * (100 - t) + under * t + 50) / 100) << shift;
        }
        to[x] = out;
      }
    }
    cairo_surface_mark_dirty(scratch_);
  }
  // The reference a shape's points are projected from into the
  // transformation's, or null when they are drawn as they are.
  Ref<ISpatialReference> ProjectionFrom(IGeometry* shape, Ref<ISpatialReference>& to) {
    Ref<IDrawingTransformation> t = QueryAs<IDrawingTransformation>(transform_.get());
    Ref<ISpatialReference> from;
    if (!t || FAILED(t->get_SpatialReference(to.put())) || !to) return from;
    // A shape without a reference is taken to be in WGS 84 longitude and latitude (code 4326).
    // That reference is created on first need and kept. If the transformation itself has no
    // reference, the points are used unprojected.
    if (FAILED(shape->get_SpatialReference(from.put())) || !from) {
      if (!wgs84_) CreateSpatialReferenceFromCode(4326, wgs84_.put());
      from = wgs84_;
    }
    if (from && SameSpatialReference(from.get(), to.get())) from = Ref<ISpatialReference>();
    return from;
  }
  // The points of a collection (or the one point) in device pixels; points
  // that are not finite or do not project are left out.
  void DevicePoints(IGeometry* shape, IUnknown* points, std::vector<double>& cols, std::vector<double>& rows) {
    cols.clear();
    rows.clear();
    Ref<IDrawingTransformation> t = QueryAs<IDrawingTransformation>(transform_.get());
    if (!t) return;
    std::vector<double> xs, ys;
    if (Ref<IPointCollection> many = QueryAs<IPointCollection>(points)) {
      LONG n = 0;
      if (FAILED(many->get_PointCount(&n)) || n <= 0) return;
      xs.reserve(static_cast<size_t>(n));
      ys.reserve(static_cast<size_t>(n));
      for (LONG j = 0; j < n; ++j) {
        Ref<IPoint> p;
        double x = 0, y = 0;
        if (FAILED(many->get_Point(j, p.put())) || !p || FAILED(p->QueryCoords(&x, &y))) continue;
        xs.push_back(x);
        ys.push_back(y);
      }
    } else if (Ref<IPoint> one = QueryAs<IPoint>(points)) {
      double x = 0, y = 0;
      if (FAILED(one->QueryCoords(&x, &y))) return;
      xs.push_back(x);
      ys.push_back(y);
    }
    Ref<ISpatialReference> to;
    if (Ref<ISpatialReference> from = ProjectionFrom(shape, to))
      ProjectPoints(from.get(), to.get(), xs.size(), xs.data(), ys.data(), nullptr);
    for (size_t i = 0; i < xs.size(); ++i) {
      double c = 0, r = 0;
      if (!std::isfinite(xs[i]) || !std::isfinite(ys[i]) || FAILED(t->ToDevice(xs[i], ys[i], &c, &r))) continue;
      cols.push_back(c);
      rows.push_back(r);
    }
  }
  // Adds the parts of a polyline or polygon as paths (polygon rings closed);
  // false when nothing could be added.
  bool AddPaths(cairo_t* cr, IGeometry* shape, bool close) {
    Ref<IGeometryCollection> parts = QueryAs<IGeometryCollection>(shape);
    if (!parts) return false;
    LONG count = 0;
    parts->get_GeometryCount(&count);
    bool any = false;
    std::vector<double> cols, rows;
    for (LONG i = 0; i < count; ++i) {
      Ref<IGeometry> part;
      if (FAILED(parts->get_Geometry(i, part.put())) || !part) continue;
      DevicePoints(shape, part.get(), cols, rows);
      if (cols.size() < 2) continue;
      cairo_move_to(cr, cols[0], rows[0]);
      for (size_t j = 1; j < cols.size(); ++j) cairo_line_to(cr, cols[j], rows[j]);
      if (close) cairo_close_path(cr);
      any = true;
    }
    return any;
  }
  HRESULT Paint(IGeometry* shape, bool close, double width, uint32_t pixel) {
    if (!shape) return E_INVALIDARG;
    VARIANT_BOOL empty = VARIANT_FALSE;
    // Tested before Begin, so an empty shape succeeds even when no drawing is open.
    if (SUCCEEDED(shape->get_IsEmpty(&empty)) && empty) return S_OK;
    cairo_t* cr = Begin();
    if (!cr) return E_UNEXPECTED;
    if (AddPaths(cr, shape, close)) {
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      if (width > 0) {
        cairo_set_line_width(cr, width);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        // The extents have to be read before cairo_stroke or cairo_fill, because both discard the
        // path.
        cairo_stroke_extents(cr, &x0, &y0, &x1, &y1);
        cairo_stroke(cr);
      } else {
        cairo_fill_extents(cr, &x0, &y0, &x1, &y1);
        cairo_fill(cr);
      }
      Composite(pixel, Touched(x0, y0, x1, y1));
    }
    cairo_destroy(cr);
    return S_OK;
  }
  HRESULT Stroke(IGeometry* shape, ILineSymbol* line, bool close) {
    Ref<IColor> colour;
    uint32_t pixel = 0;
    double points = 0, pixels = 1;
    // A line without a visible colour is a success that draws nothing.
    if (FAILED(line->get_Color(colour.put())) || !PixelColour(colour.get(), &pixel)) return S_OK;
    line->get_Width(&points);
    if (Ref<IDrawingTransformation> t = QueryAs<IDrawingTransformation>(transform_.get()))
      t->PointsToPixels(points, &pixels);
    // At least one pixel wide, so thin lines stay visible at small scales; it also keeps the width
    // above 0, which Paint would take as a fill.
    return Paint(shape, close, std::max(pixels, 1.0), pixel);
  }
  // Draws each point as a filled disc whose diameter is the marker size, at least one pixel: 6
  // points at 96 dpi without a reference scale give a radius of 4 pixels. The marker's colour and
  // size are all that is read from it.
  HRESULT Markers(IGeometry* shape) {
    if (!shape) return E_INVALIDARG;
    Ref<IMarkerSymbol> marker = QueryAs<IMarkerSymbol>(symbol_.get());
    Ref<IDrawingTransformation> t = QueryAs<IDrawingTransformation>(transform_.get());
    if (!marker) return E_FAIL;
    if (!t) return E_UNEXPECTED;
    Ref<IColor> colour;
    uint32_t pixel = 0;
    if (FAILED(marker->get_Color(colour.put())) || !PixelColour(colour.get(), &pixel)) return S_OK;
    double points = 0, size = 1;
    marker->get_Size(&points);
    t->PointsToPixels(points, &size);
    size = std::max(size, 1.0);
    cairo_t* cr = Begin();
    if (!cr) return E_UNEXPECTED;
    std::vector<double> cols, rows;
    DevicePoints(shape, shape, cols, rows);
    for (size_t i = 0; i < cols.size(); ++i) {
      // Starts each disc afresh; otherwise cairo_arc would join it by a line to the end of the
      // previous one.
      cairo_new_sub_path(cr);
      cairo_arc(cr, cols[i], rows[i], size / 2, 0, 2 * M_PI);
    }
    if (!cols.empty()) {
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      cairo_fill_extents(cr, &x0, &y0, &x1, &y1);
      cairo_fill(cr);
      Composite(pixel, Touched(x0, y0, x1, y1));
    }
    cairo_destroy(cr);
    return S_OK;
  }

  Ref<IUnknown> transform_;
  Ref<IUnknown> symbol_;
  Ref<IUnknown> overlay_;
  std::shared_ptr<nimbrel::rendalia::BitmapSurface> surface_;
  // Owned by the display and non-null only between StartDrawing and FinishDrawing.
  cairo_surface_t* scratch_ = nullptr;
  Ref<ISpatialReference> wgs84_;
  int transparency_ = 0;
};

#undef NIMBREL_DISPLAY_NOTIMPL

}  // namespace

// Both classes are registered together because a new display creates its transformation through
// the class id registered here.
void RegisterDrawingDisplayClasses() {
  RegisterCreatable<DrawingTransformation>(CLSID_DrawingTransformation);
  RegisterCreatable<DrawingDisplay>(CLSID_DrawingDisplay);
}

}  // namespace nimbrel::om
