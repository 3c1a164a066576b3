/*
 * Keeps a list of window points that SetPoints replaces as a whole and the getters expose by count
 * and by pointer, without copying.
 */
#include "platform/objectmodel/ScreenShape.h"

#include <mutex>

#include "platform/com/ClassRegistry.h"

namespace nimbrel::om {
namespace {

class ScreenShape final : public IScreenShape {
 public:
  NIMBREL_OM_UNKNOWN

  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(IScreenShape)) return static_cast<IScreenShape*>(this);
    return nullptr;
  }

  HRESULT SetPoints(LONG count, const WKSPointZ* points) override {
    // A null array is accepted only with count 0, which empties the shape. Rejected input leaves
    // the earlier points as they were.
    if (count < 0 || (count > 0 && points == nullptr)) return E_INVALIDARG;
    points_.assign(points, points + count);
    return S_OK;
  }
  HRESULT get_PointCount(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<LONG>(points_.size());
    return S_OK;
  }
  HRESULT get_Points(WKSPointZ** points) override {
    if (points == nullptr) return E_POINTER;
    *points = points_.empty() ? nullptr : points_.data();
    return S_OK;
  }

 private:
  std::vector<WKSPointZ> points_;
};

}  // namespace

// Must run before a shape is created by class id; later calls do nothing.
void RegisterScreenShapeClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<ScreenShape>(CLSID_ScreenShape); });
}

}  // namespace nimbrel::om
