/*
 * Converts positions, sizes, rectangles and point distances between map units and device pixels.
 * The setters only store what they are given; the conversions call MappingNow, which works out
 * scale, centres and rotation afresh from the stored frame, bounds and angle. Setters may
 * therefore come in any order, but a non-empty device frame must be in place before a conversion
 * can succeed. Bounds are copied on the way in and out, so a caller's later edits to its envelope
 * do not reach the stored state. The object takes no lock around that state.
 */
#include "platform/objectmodel/ScreenTransformation.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"

namespace nimbrel::om {

namespace {

// A new envelope with the coordinates of the given one; null for none.
Ref<IEnvelope> CopyEnvelope(IEnvelope* from) {
  // An envelope whose coordinates cannot be read gives null just as a null input does, so the
  // callers see one kind of failure.
  Ref<IEnvelope> copy;
  if (from == nullptr) return copy;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (FAILED(from->QueryCoords(&x0, &y0, &x1, &y1))) return copy;
  if (FAILED(PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, copy.put_void())) || !copy)
    return Ref<IEnvelope>();
  copy->PutCoords(x0, y0, x1, y1);
  return copy;
}

// The nearest integer, halves away from zero, saturated to 32 bits.
LONG Nearest(double v) {
  // The cast below truncates towards zero, so the half is added away from zero first: 2.5 becomes
  // 3.0 and gives 3, -2.5 becomes -3.0 and gives -3.
  const double r = v >= 0 ? v + 0.5 : v - 0.5;
  // The negated test also catches NaN, which ends up at the minimum. Casting NaN or an
  // out-of-range double to an integer is undefined, so both limits must be tested before the cast.
  if (!(r > -2147483648.0)) return LONG(-2147483647 - 1);
  if (r >= 2147483647.0) return 2147483647;
  return LONG(r);
}

// How map units lie on the device: one scale for both axes, the bounds'
// centre on the frame's centre, turned by the rotation.
struct Mapping {
  double scale = 0;                // pixels per map unit
  double centreX = 0, centreY = 0;  // map
  double deviceX = 0, deviceY = 0;  // device
  double cosA = 1, sinA = 0;

  // With scale 2, map centre (100, 50), device centre (400, 300) and no rotation, map point (110,
  // 60) is offset by (10, 10) and lands on (420, 280). The y term is subtracted because device y
  // grows downwards.
  void ToDevice(const WKSPoint& p, POINT* d) const {
    const double x = p.X - centreX, y = p.Y - centreY;
    const double xr = x * cosA - y * sinA, yr = x * sinA + y * cosA;
    d->x = Nearest(deviceX + xr * scale);
    d->y = Nearest(deviceY - yr * scale);
  }
  // The inverse of ToDevice: the scale is undone first, then the rotation with the signs of the
  // sines swapped. Device (420, 280) in the example above gives (110, 60) again. It divides by
  // scale, so the mapping must come from a successful MappingNow.
  void ToMap(const POINT& d, WKSPoint* p) const {
    const double xr = (d.x - deviceX) / scale, yr = (deviceY - d.y) / scale;
    p->X = centreX + xr * cosA + yr * sinA;
    p->Y = centreY - xr * sinA + yr * cosA;
  }
};

// Exactly one flag of each pair must be set and no bit outside the four. 9 passes as position plus
// device; 11 fails because position and size are both set.
bool ValidOptions(LONG options) {
  const LONG what = options & (kTransformPosition | kTransformSize);
  const LONG where = options & (kTransformToMap | kTransformToDevice);
  return (options & ~LONG(15)) == 0 && (what == kTransformPosition || what == kTransformSize) &&
         (where == kTransformToMap || where == kTransformToDevice);
}

class ScreenTransformation final : public IScreenTransformation, public IDeviceFrameSource, public ITransformationBounds {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // IUnknown has to give the same pointer on every query, so it goes through one chosen base of
    // the three. IDisplayTransformation shares that pointer because IScreenTransformation derives
    // from it.
    if (riid == IID_IUnknown || riid == IDisplayTransformation::kIID || riid == IScreenTransformation::kIID)
      return static_cast<IScreenTransformation*>(this);
    if (riid == IDeviceFrameSource::kIID) return static_cast<IDeviceFrameSource*>(this);
    if (riid == ITransformationBounds::kIID) return static_cast<ITransformationBounds*>(this);
    return nullptr;
  }

  HRESULT get_VisibleBounds(IEnvelope** bounds) override {
    if (bounds == nullptr) return E_POINTER;
    *bounds = nullptr;
    if (!visible_) return S_FALSE;
    Ref<IEnvelope> copy = CopyEnvelope(visible_.get());
    *bounds = copy.detach();
    // Bounds are known to be held here, so a null copy means the copying itself failed; any such
    // failure is reported as out of memory.
    return *bounds != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_VisibleBounds(IEnvelope* bounds) override {
    // Null, or an envelope that cannot be read, clears the visible bounds and still returns S_OK;
    // conversions then fall back to bounds_.
    visible_ = CopyEnvelope(bounds);
    return S_OK;
  }
  HRESULT put_Units(LONG units) override {
    // Only stored and given back; the conversions do not look at it. The same holds for the
    // reference scale and the spatial reference.
    units_ = units;
    return S_OK;
  }
  HRESULT get_Units(LONG* units) override { return Give(units, units_); }
  HRESULT put_Bounds(IEnvelope* bounds) override {
    bounds_ = CopyEnvelope(bounds);
    return S_OK;
  }
  HRESULT get_Bounds(IEnvelope** bounds) override {
    if (bounds == nullptr) return E_POINTER;
    *bounds = nullptr;
    if (!bounds_) return S_FALSE;
    *bounds = CopyEnvelope(bounds_.get()).detach();
    return *bounds != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_DeviceFrame(const RECT* frame) override {
    if (frame == nullptr) return E_POINTER;
    // An empty or inverted frame is accepted here and makes the conversions fail later, in
    // MappingNow.
    frame_ = *frame;
    return S_OK;
  }
  HRESULT put_ReferenceScale(double scale) override {
    referenceScale_ = scale;
    return S_OK;
  }
  HRESULT get_ReferenceScale(double* scale) override { return Give(scale, referenceScale_); }
  HRESULT put_Rotation(double degrees) override {
    rotation_ = degrees;
    return S_OK;
  }
  HRESULT put_Resolution(double dpi) override {
    resolution_ = dpi;
    return S_OK;
  }
  HRESULT get_DeviceFrame(RECT* frame) override { return Give(frame, frame_); }
  HRESULT get_Resolution(double* dpi) override { return Give(dpi, resolution_); }
  HRESULT get_Rotation(double* degrees) override { return Give(degrees, rotation_); }
  HRESULT putref_SpatialReference(ISpatialReference* reference) override {
    // Unlike the bounds, the object itself is held, not a copy, so changes made to it elsewhere
    // show through here.
    reference_ = Ref<ISpatialReference>(reference);
    return S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** reference) override {
    if (reference == nullptr) return E_POINTER;
    *reference = reference_.get();
    if (*reference != nullptr) (*reference)->AddRef();
    // S_OK even when there is no reference, where the bounds getters answer S_FALSE; callers must
    // test the pointer.
    return S_OK;
  }
  HRESULT TransformRect(IEnvelope* envelope, RECT* rect, LONG options) override {
    if (envelope == nullptr || rect == nullptr) return E_POINTER;
    // Narrower than ValidOptions: the size options 6 and 10 are refused for rectangles.
    if (options != (kTransformPosition | kTransformToDevice) && options != (kTransformPosition | kTransformToMap))
      return E_INVALIDARG;
    Mapping m;
    if (!MappingNow(&m)) return E_FAIL;
    if (options & kTransformToDevice) {
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      // Starts as true so that a call which succeeds without writing the flag counts as empty.
      VARIANT_BOOL empty = VARIANT_TRUE;
      if (FAILED(envelope->get_IsEmpty(&empty)) || empty != VARIANT_FALSE ||
          FAILED(envelope->QueryCoords(&x0, &y0, &x1, &y1)))
        return E_INVALIDARG;
      // All four corners are needed because a rotated rectangle can reach its extremes at any of
      // them; two opposite corners would give too small a box.
      const WKSPoint corners[4] = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
      // Starts inside out so that the corners set the sides. The caller's rectangle is written
      // only once the result is complete.
      RECT r{2147483647, 2147483647, -2147483647, -2147483647};
      for (const WKSPoint& c : corners) {
        POINT d{};
        m.ToDevice(c, &d);
        r.left = std::min(r.left, d.x);
        r.top = std::min(r.top, d.y);
        r.right = std::max(r.right, d.x);
        r.bottom = std::max(r.bottom, d.y);
      }
      *rect = r;
      return S_OK;
    }
    // The minima and maxima below sort the result, so a rectangle with swapped sides gives the
    // same envelope.
    const POINT corners[4] = {{rect->left, rect->top}, {rect->left, rect->bottom}, {rect->right, rect->bottom},
                              {rect->right, rect->top}};
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
    for (const POINT& c : corners) {
      WKSPoint p{};
      m.ToMap(c, &p);
      x0 = std::min(x0, p.X);
      y0 = std::min(y0, p.Y);
      x1 = std::max(x1, p.X);
      y1 = std::max(y1, p.Y);
    }
    return envelope->PutCoords(x0, y0, x1, y1);
  }
  HRESULT TransformCoords(WKSPoint* mapPoints, POINT* devicePoints, LONG count, LONG options) override {
    if (count < 0 || !ValidOptions(options)) return E_INVALIDARG;
    // A zero count succeeds with null arrays and even without a usable frame, but the options have
    // already been checked.
    if (count == 0) return S_OK;
    if (mapPoints == nullptr || devicePoints == nullptr) return E_POINTER;
    // Worked out once, so the whole batch uses the same mapping.
    Mapping m;
    if (!MappingNow(&m)) return E_FAIL;
    const bool size = (options & kTransformSize) != 0;
    for (LONG i = 0; i < count; ++i) {
      if (options & kTransformToDevice) {
        if (size) {
          // A size takes the scale alone, without centre, rotation or y flip: at scale 2 a size of
          // (10, 5) gives (20, 10), and its height stays positive.
          devicePoints[i] = POINT{Nearest(mapPoints[i].X * m.scale), Nearest(mapPoints[i].Y * m.scale)};
        } else {
          m.ToDevice(mapPoints[i], &devicePoints[i]);
        }
      } else if (size) {
        mapPoints[i] = WKSPoint{devicePoints[i].x / m.scale, devicePoints[i].y / m.scale};
      } else {
        m.ToMap(devicePoints[i], &mapPoints[i]);
      }
    }
    return S_OK;
  }
  HRESULT FromPoints(double points, double* distance) override {
    if (distance == nullptr) return E_POINTER;
    *distance = 0;
    Mapping m;
    if (!MappingNow(&m)) return E_FAIL;
    // A resolution that is zero, negative or NaN is replaced by 96 here; it is stored as given. 36
    // points are half an inch, 48 pixels at 96 dpi, so 24 map units at scale 2.
    const double dpi = resolution_ > 0 ? resolution_ : 96.0;
    *distance = points / 72.0 * dpi / m.scale;
    return S_OK;
  }
  // Clipping to a clip frame is never in force on this transformation.
  HRESULT get_ClipFrameInForce(VARIANT_BOOL* on) override { return Give(on, VARIANT_BOOL(VARIANT_FALSE)); }

 private:
  // The mapping as the transformation stands; false while the frame or the
  // bounds are empty or not finite.
  bool MappingNow(Mapping* m) const {
    // Widened to double before subtracting, since the difference of two 32-bit edges can overflow.
    // The frame must have positive width and height.
    const double fw = double(frame_.right) - frame_.left, fh = double(frame_.bottom) - frame_.top;
    if (!(fw > 0) || !(fh > 0)) return false;
    // Used when neither bounds are held. An 800 by 600 frame at the origin then gets scale 1, and
    // map (0, 0) falls on its bottom left corner, device (0, 600).
    double x0 = 0, y0 = 0, x1 = fw, y1 = fh;
    IEnvelope* bounds = visible_ ? visible_.get() : bounds_.get();
    if (bounds != nullptr && FAILED(bounds->QueryCoords(&x0, &y0, &x1, &y1))) return false;
    const double bw = x1 - x0, bh = y1 - y0;
    // The negated comparisons refuse NaN as well as zero and negative extents; infinite ones need
    // their own test.
    if (!(bw > 0) || !(bh > 0) || !std::isfinite(bw) || !std::isfinite(bh)) return false;
    // The smaller ratio lets the whole bounds fit. Bounds of 100 by 100 in an 800 by 600 frame get
    // min(8, 6) = 6, so they are 600 pixels wide with 100 spare on each side.
    m->scale = std::min(fw / bw, fh / bh);
    // Finite extents can still give a ratio that underflows to zero or overflows, and ToMap and
    // FromPoints divide by it.
    if (!(m->scale > 0) || !std::isfinite(m->scale)) return false;
    m->centreX = (x0 + x1) * 0.5;
    m->centreY = (y0 + y1) * 0.5;
    m->deviceX = (double(frame_.left) + frame_.right) * 0.5;
    m->deviceY = (double(frame_.top) + frame_.bottom) * 0.5;
    // Degrees to radians; a rotation that is not finite counts as none rather than failing the
    // mapping.
    const double a = std::isfinite(rotation_) ? rotation_ * 0.017453292519943295 : 0.0;
    m->cosA = std::cos(a);
    m->sinA = std::sin(a);
    return true;
  }
  template <class T>
  static HRESULT Give(T* out, const T& value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  // Null means none held, which the getters and MappingNow test for.
  Ref<IEnvelope> visible_, bounds_;
  Ref<ISpatialReference> reference_;
  RECT frame_{0, 0, 0, 0};
  LONG units_ = 0;
  double referenceScale_ = 0, rotation_ = 0, resolution_ = 96.0;
};

}  // namespace

void RegisterScreenTransformationClass() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<ScreenTransformation>(CLSID_ScreenTransformation); });
}

}  // namespace nimbrel::om
