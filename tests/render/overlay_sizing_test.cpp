// The display transformation's conversions, the map's frame under rotated
// bounds, and how overlay texts are measured and set up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlays/GlobeOverlay.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/ScreenTransformation.h"
#include "tests/platform/objectmodel/RecordingDisplay.h"
#include "tests/render/OverlayTestSupport.h"

using namespace overlay_test;

namespace {

std::string Show(const RECT& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", " +
         std::to_string(r.bottom) + ")";
}

nimbrel::om::Ref<IEnvelope> Envelope(double x0, double y0, double x1, double y1) {
  nimbrel::om::Ref<IEnvelope> e;
  PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, __uuidof(IEnvelope), e.put_void());
  if (e) e->PutCoords(x0, y0, x1, y1);
  return e;
}

// A new display transformation with a device frame and bounds.
nimbrel::om::Ref<IScreenTransformation> NewTransformation(RECT frame, const double* bounds, const double* visible,
                                                          double rotation = 0, double dpi = 96) {
  nimbrel::om::RegisterObjectModelClasses();
  nimbrel::om::Ref<IScreenTransformation> t;
  PlinCreateInstance(CLSID_ScreenTransformation, nullptr, CLSCTX_ALL, __uuidof(IScreenTransformation), t.put_void());
  if (!t) return t;
  t->put_DeviceFrame(&frame);
  if (bounds) t->put_Bounds(Envelope(bounds[0], bounds[1], bounds[2], bounds[3]).get());
  if (visible) t->put_VisibleBounds(Envelope(visible[0], visible[1], visible[2], visible[3]).get());
  t->put_Rotation(rotation);
  t->put_Resolution(dpi);
  return t;
}

constexpr double kWorld[4] = {-180, -90, 180, 90};
constexpr double kSmall[4] = {0, 0, 8, 6};

}  // namespace

TEST(ScreenTransformation, MapPointsAndSizesReachTheDeviceAndComeBack) {
  struct Case {
    const char* what;
    const double* bounds;
    const double* visible;
    double rotation;
    WKSPoint map;
    LONG options;
    POINT device;
  } cases[] = {
      {"the bounds' centre on the frame's centre", kWorld, nullptr, 0, {0, 0}, 9, {400, 300}},
      {"one scale for both axes: the world is 800 x 400 pixels", kWorld, nullptr, 0, {180, 90}, 9, {800, 100}},
      {"the lower left corner", kWorld, nullptr, 0, {-180, -90}, 9, {0, 500}},
      {"the visible bounds win over the bounds", kWorld, kSmall, 0, {8, 6}, 9, {800, 0}},
      {"without bounds the frame's own pixels, y up", nullptr, nullptr, 0, {10, 20}, 9, {10, 580}},
      {"a rotation turns the map counter-clockwise", kWorld, kSmall, 90, {8, 3}, 9, {400, -100}},
      {"sizes take the scale only", kWorld, kSmall, 90, {1, 2}, 10, {100, 200}},
  };
  for (const Case& c : cases) {
    auto t = NewTransformation(RECT{0, 0, 800, 600}, c.bounds, c.visible, c.rotation);
    ASSERT_TRUE(t);
    WKSPoint map = c.map;
    POINT device{-1, -1};
    ASSERT_EQ(t->TransformCoords(&map, &device, 1, c.options), S_OK) << c.what;
    EXPECT_EQ(device.x, c.device.x) << c.what;
    EXPECT_EQ(device.y, c.device.y) << c.what;
    WKSPoint back{0, 0};
    ASSERT_EQ(t->TransformCoords(&back, &device, 1, c.options - 4), S_OK) << c.what;
    EXPECT_NEAR(back.X, c.map.X, 1e-9) << c.what << ": back to the map";
    EXPECT_NEAR(back.Y, c.map.Y, 1e-9) << c.what << ": back to the map";
  }
}

TEST(ScreenTransformation, RectanglesPointsAndRefusals) {
  auto t = NewTransformation(RECT{0, 0, 800, 600}, kWorld, kSmall, 0, 96);
  ASSERT_TRUE(t);
  RECT r{0, 0, 0, 0};
  EXPECT_EQ(t->TransformRect(Envelope(0, 0, 8, 6).get(), &r, 9), S_OK);
  EXPECT_EQ(Show(r), "(0, 0, 800, 600)");
  auto back = Envelope(0, 0, 1, 1);
  RECT frame{0, 0, 400, 300};
  EXPECT_EQ(t->TransformRect(back.get(), &frame, 5), S_OK);
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  back->QueryCoords(&x0, &y0, &x1, &y1);
  EXPECT_DOUBLE_EQ(x0, 0);
  EXPECT_DOUBLE_EQ(y0, 3);
  EXPECT_DOUBLE_EQ(x1, 4);
  EXPECT_DOUBLE_EQ(y1, 6);
  double d = 0;
  EXPECT_EQ(t->FromPoints(72, &d), S_OK);
  EXPECT_DOUBLE_EQ(d, 0.96) << "an inch is 96 pixels, 100 pixels a map unit";

  WKSPoint p{0, 0};
  POINT q{0, 0};
  EXPECT_EQ(t->TransformCoords(&p, &q, 1, 3), E_INVALIDARG) << "no direction";
  EXPECT_EQ(t->TransformCoords(&p, &q, 1, 15), E_INVALIDARG) << "position and size";
  EXPECT_EQ(t->TransformCoords(&p, &q, -1, 9), E_INVALIDARG);
  EXPECT_EQ(t->TransformCoords(nullptr, &q, 1, 9), E_POINTER);
  EXPECT_EQ(t->TransformRect(Envelope(0, 0, 8, 6).get(), &r, 10), E_INVALIDARG) << "rectangles are positions";
  EXPECT_EQ(t->TransformRect(nullptr, &r, 9), E_POINTER);
  nimbrel::om::Ref<IEnvelope> empty;
  PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, __uuidof(IEnvelope), empty.put_void());
  EXPECT_EQ(t->TransformRect(empty.get(), &r, 9), E_INVALIDARG) << "an empty envelope covers nothing";

  auto frameless = NewTransformation(RECT{0, 0, 0, 0}, kWorld, nullptr);
  EXPECT_EQ(frameless->TransformCoords(&p, &q, 1, 9), E_FAIL);
  EXPECT_EQ(frameless->FromPoints(10, &d), E_FAIL);
  EXPECT_EQ(d, 0);
  const double flat[4] = {0, 5, 10, 5};
  EXPECT_EQ(NewTransformation(RECT{0, 0, 800, 600}, flat, nullptr)->TransformCoords(&p, &q, 1, 9), E_FAIL)
      << "bounds without height";
}

// ---- the map's frame when the display's bounds are rotated ----

namespace {

// A screen display that reports rotated bounds (slot 49) and hands out a
// transformation.
class RotatedScreen : public omtest::RecordingDisplay {
 public:
  HRESULT GetZeroValue(LONG* v) override {
    *v = rotated ? 1 : 0;
    return S_OK;
  }
  bool rotated = true;
};

class View : public Double<IMapViewFrames> {
 public:
  HRESULT get_ViewKind(LONG* k) override {
    *k = 0;
    return S_OK;
  }
  HRESULT get_MapFrame(RECT*) override { return E_NOTIMPL; }
  HRESULT get_ClipFrame(RECT*) override { return E_NOTIMPL; }
};

class ScreenMap : public Double<IMap, IGlobe> {
 public:
  ~ScreenMap() override {
    screen->Release();
    view->Release();
  }
  HRESULT get_LayerCount(LONG* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT get_Layer(LONG, ILayer**) override { return E_INVALIDARG; }
  HRESULT get_Layers(const IID*, VARIANT_BOOL, IEnumLayer** e) override {
    *e = nullptr;
    return E_FAIL;
  }
  HRESULT get_Display(IUnknown** d) override {
    *d = view->Unk();
    view->AddRef();
    return S_OK;
  }
  HRESULT get_ScreenDisplay(IUnknown** d) override {
    *d = static_cast<IScreenDisplay*>(screen);
    screen->AddRef();
    return S_OK;
  }
  HRESULT get_DistanceUnits(LONG* u) override {
    *u = 9;
    return S_OK;
  }
  HRESULT put_DistanceUnits(LONG) override { return S_OK; }
  HRESULT ResetGlobe() override { return S_OK; }
  RotatedScreen* screen = new RotatedScreen();
  View* view = new View();
};

}  // namespace

TEST(OverlayMapFrame, RotatedBoundsGiveTheDeviceBoxOfTheVisibleBoundsTurnedBack) {
  // 8 x 6 map units fill 800 x 600 pixels: turned back by the rotation and
  // through the rotated transformation the bounds cover the frame again,
  // whatever the angle. A rotation applied twice (or with the wrong sign)
  // would give the larger box of a turned rectangle.
  const double angles[] = {0, 30, 90, -45, 180, 7.5};
  for (double angle : angles) {
    auto* map = new ScreenMap();
    auto t = NewTransformation(RECT{0, 0, 800, 600}, kWorld, kSmall, angle);
    map->screen->transform = nimbrel::om::Ref<IUnknown>(t.get());
    const RECT r = GetMapDeviceFrame(static_cast<IMap*>(map));
    EXPECT_NEAR(r.left, 0, 1) << angle << ": " << Show(r);
    EXPECT_NEAR(r.top, 0, 1) << angle << ": " << Show(r);
    EXPECT_NEAR(r.right, 800, 1) << angle << ": " << Show(r);
    EXPECT_NEAR(r.bottom, 600, 1) << angle << ": " << Show(r);
    map->Release();
  }
}

TEST(OverlayMapFrame, RotatedBoundsWithoutVisibleBoundsOrFlagFallBack) {
  struct Case {
    const char* what;
    bool rotatedFlag;
    const double* visible;
    RECT expected;
  } cases[] = {
      {"no visible bounds: no frame", true, nullptr, {0, 0, 0, 0}},
      {"the flag off: the device frame", false, nullptr, {10, 20, 810, 620}},
      {"visible bounds smaller than the frame's aspect", true, kSmall, {10, 20, 810, 620}},
  };
  for (const Case& c : cases) {
    auto* map = new ScreenMap();
    map->screen->rotated = c.rotatedFlag;
    auto t = NewTransformation(RECT{10, 20, 810, 620}, kWorld, c.visible, 30);
    map->screen->transform = nimbrel::om::Ref<IUnknown>(t.get());
    const RECT r = GetMapDeviceFrame(static_cast<IMap*>(map));
    EXPECT_EQ(Show(r), Show(c.expected)) << c.what;
    map->Release();
  }
}
