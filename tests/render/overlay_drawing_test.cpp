// The overlay drawing display's conversions between device rectangles and
// map envelopes, and what it refuses to draw.
#include <gtest/gtest.h>

#include <vector>

#include "overlays/OverlayDrawingDisplay.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/ScreenTransformation.h"

namespace {

using nimbrel::overlays::DeviceRectToEnvelope;
using nimbrel::overlays::EnvelopeToDeviceRect;

// The caller owns the returned reference and must release it; a failed creation yields null. The
// envelope class must already be registered, which the fixture's SetUp does before a test body
// runs.
IEnvelope* Envelope(double x0, double y0, double x1, double y1) {
  IEnvelope* e = nullptr;
  PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, __uuidof(IEnvelope), reinterpret_cast<void**>(&e));
  if (e) e->PutCoords(x0, y0, x1, y1);
  return e;
}

// A null envelope reads as four zeros; the reference stays with the caller.
std::vector<double> Coords(IEnvelope* e) {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (e) e->QueryCoords(&x0, &y0, &x1, &y1);
  return {x0, y0, x1, y1};
}

std::vector<LONG> Edges(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

class OverlayDrawingConversion : public ::testing::Test {
 protected:
  IScreenTransformation* t = nullptr;
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    ASSERT_EQ(PlinCreateInstance(CLSID_ScreenTransformation, nullptr, CLSCTX_ALL, __uuidof(IScreenTransformation),
                                 reinterpret_cast<void**>(&t)),
              S_OK);
  }
  void TearDown() override { t->Release(); }
  void Put(const RECT& frame, double x0, double y0, double x1, double y1) {
    t->put_DeviceFrame(&frame);
    IEnvelope* bounds = Envelope(x0, y0, x1, y1);
    t->put_Bounds(bounds);
    bounds->Release();
  }
};

// Device rows run down, map y up: the frame's top edge is the bounds' top
// (a frame of the bounds' own proportions, half a degree a pixel).
TEST_F(OverlayDrawingConversion, RectanglesBecomeEnvelopesAndBack) {
  Put(RECT{0, 0, 720, 360}, -180, -90, 180, 90);
  // An envelope lists x min, y min, x max, y max, so its second value comes from the rectangle's
  // bottom edge. In the last case x runs from 661 * 0.5 - 180 = 150.5 to 719 * 0.5 - 180 = 179.5,
  // and y from 90 - 357 * 0.5 = -88.5 up to 90 - 348 * 0.5 = -84.
  struct Case {
    RECT rect;
    std::vector<double> envelope;
  } cases[] = {{RECT{0, 0, 720, 360}, {-180, -90, 180, 90}},
               {RECT{360, 180, 720, 360}, {0, -90, 180, 0}},
               {RECT{0, 0, 40, 30}, {-180, 75, -160, 90}},
               {RECT{661, 348, 719, 357}, {150.5, -88.5, 179.5, -84}}};
  for (const Case& c : cases) {
    IEnvelope* e = nullptr;
    ASSERT_EQ(DeviceRectToEnvelope(t, c.rect, &e), S_OK);
    const std::vector<double> got = Coords(e);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[size_t(i)], c.envelope[size_t(i)], 1e-9) << i;
    RECT back{};
    EXPECT_EQ(EnvelopeToDeviceRect(t, e, &back), S_OK);
    // The way back is compared exactly: small floating-point errors in the envelope must not move
    // an edge by a pixel.
    EXPECT_EQ(Edges(back), Edges(c.rect));
    e->Release();
  }
}

TEST_F(OverlayDrawingConversion, VisibleBoundsComeBeforeTheBoundsAndAFrameOffsetCounts) {
  // The frame is 200 by 100 pixels and the visible bounds 20 by 10, so a pixel is 0.1 units. The
  // rectangle starts at the frame's own corner and covers half of each side, giving x 0 to 10 and
  // y 10 - 5 = 5 to 10; ignoring the offset would start x at 10.
  Put(RECT{100, 50, 300, 150}, -180, -90, 180, 90);
  IEnvelope* visible = Envelope(0, 0, 20, 10);
  t->put_VisibleBounds(visible);
  visible->Release();
  IEnvelope* e = nullptr;
  ASSERT_EQ(DeviceRectToEnvelope(t, RECT{100, 50, 200, 100}, &e), S_OK);
  EXPECT_EQ(Coords(e), (std::vector<double>{0, 5, 10, 10}));
  e->Release();
}

TEST_F(OverlayDrawingConversion, WithoutAFrameOrATransformationNothingConverts) {
  // A non-null start value shows that a failing conversion clears the result pointer.
  IEnvelope* e = reinterpret_cast<IEnvelope*>(1);
  Put(RECT{0, 0, 0, 0}, -180, -90, 180, 90);
  EXPECT_EQ(DeviceRectToEnvelope(t, RECT{0, 0, 10, 10}, &e), E_FAIL) << "an empty frame";
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(DeviceRectToEnvelope(nullptr, RECT{0, 0, 10, 10}, &e), E_FAIL) << "no transformation";
  EXPECT_EQ(DeviceRectToEnvelope(t, RECT{0, 0, 10, 10}, nullptr), E_POINTER);
  RECT r{1, 2, 3, 4};
  EXPECT_EQ(EnvelopeToDeviceRect(t, nullptr, &r), E_FAIL);
  EXPECT_EQ(Edges(r), (std::vector<LONG>{0, 0, 0, 0}));
  // An envelope far outside the frame stops at the device's limits rather
  // than wrapping round.
  Put(RECT{0, 0, 720, 360}, -180, -90, 180, 90);
  // x 0 lies 180 degrees from the left edge, at 2 pixels a degree, hence 360; 1e300 cannot fit a
  // LONG and becomes its largest value.
  IEnvelope* far = Envelope(0, 0, 1e300, 1);
  EXPECT_EQ(EnvelopeToDeviceRect(t, far, &r), S_OK);
  EXPECT_EQ(r.left, 360);
  EXPECT_EQ(r.right, 2147483647);
  far->Release();
}

// What the drawing display draws only when asked rightly: an element that
// is not active, or one that is not a text element with an envelope.
TEST(OverlayDrawingDisplay, DrawsOnlyTheActiveTextElementWithAnEnvelope) {
  nimbrel::om::RegisterObjectModelClasses();
  IUnknown* display = nullptr;
  ASSERT_EQ(nimbrel::overlays::CreateOverlayDrawingDisplay(&display), S_OK);
  IOverlayDrawingDisplay* drawing = nullptr;
  ASSERT_EQ(display->QueryInterface(__uuidof(IOverlayDrawingDisplay), reinterpret_cast<void**>(&drawing)), S_OK);
  IUnknown* text = nullptr;
  IUnknown* picture = nullptr;
  ASSERT_EQ(nimbrel::om::CreateOverlayTextElement(u"NIMBREL", 8, u"DejaVu Sans", 10.0, 0, &text), S_OK);
  ASSERT_EQ(nimbrel::om::CreateOverlayPictureElement(8, &picture), S_OK);
  // This text has no envelope either, yet the answer is E_UNEXPECTED: being active is checked
  // before the element's own content.
  EXPECT_EQ(drawing->DrawElement(text), E_UNEXPECTED) << "not active";
  EXPECT_EQ(drawing->DrawElement(nullptr), E_UNEXPECTED);
  drawing->ActivateElement(picture);
  EXPECT_EQ(drawing->DrawElement(text), E_UNEXPECTED) << "another element is active";
  EXPECT_EQ(drawing->DrawElement(picture), E_INVALIDARG) << "not a text element";
  drawing->ActivateElement(text);
  EXPECT_EQ(drawing->DrawElement(text), E_INVALIDARG) << "no envelope";
  drawing->DeactivateElement();
  EXPECT_EQ(drawing->DrawElement(text), E_UNEXPECTED) << "deactivated";
  picture->Release();
  text->Release();
  drawing->Release();
  display->Release();
}

}  // namespace
