#include "platform/objectmodel/ScreenTransformation.h"

#include <mutex>

#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"

namespace nimbrel::om {

namespace {

// A new envelope with the coordinates of the given one; null for none.
Ref<IEnvelope> CopyEnvelope(IEnvelope* from) {
  Ref<IEnvelope> copy;
  if (from == nullptr) return copy;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (FAILED(from->QueryCoords(&x0, &y0, &x1, &y1))) return copy;
  if (FAILED(PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, copy.put_void())) || !copy)
    return Ref<IEnvelope>();
  copy->PutCoords(x0, y0, x1, y1);
  return copy;
}

class ScreenTransformation final : public IScreenTransformation, public IDeviceFrameSource, public ITransformationBounds {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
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
    return *bounds != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_VisibleBounds(IEnvelope* bounds) override {
    visible_ = CopyEnvelope(bounds);
    return S_OK;
  }
  HRESULT put_Units(LONG units) override {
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
    reference_ = Ref<ISpatialReference>(reference);
    return S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** reference) override {
    if (reference == nullptr) return E_POINTER;
    *reference = reference_.get();
    if (*reference != nullptr) (*reference)->AddRef();
    return S_OK;
  }
  // Clipping to a clip frame is never in force on this transformation.
  HRESULT get_ClipFrameInForce(VARIANT_BOOL* on) override { return Give(on, VARIANT_BOOL(VARIANT_FALSE)); }

 private:
  template <class T>
  static HRESULT Give(T* out, const T& value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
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
