// The location flash: orange segments drawn straight into the viewer's
// frame around the point's screen position, then the drawing state put back.
#include "ViewsTestSupport.h"
#include "platform/objectmodel/Geometry.h"

namespace {

using namespace views_test;

TEST_F(ViewsFixture, FlashShapeLeavesOrangeSegmentsAroundThePoint) {
  Attach(64, 48);
  Place(10, 20, 3000);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  int orange = 0, nearCentre = 0;
  GLint drawBuffer = 0;
  GLfloat lineWidth = 0;
  // The flash ends with a redraw request: read the frame there, before it is redrawn.
  nimbrel::om::SetOffscreenViewerRedrawHandler(viewer, [&](ISceneViewer*) {
    std::vector<uint8_t> rgba(64 * 48 * 4);
    glReadPixels(0, 0, 64, 48, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x) {
        const uint8_t* p = &rgba[(size_t(y) * 64 + size_t(x)) * 4];
        if (p[0] > 200 && p[1] > 30 && p[1] < 90 && p[2] < 40) {
          ++orange;
          if (std::abs(x - 32) <= 8 && std::abs(y - 24) <= 8) ++nearCentre;
        }
      }
    }
    glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
    glGetFloatv(GL_LINE_WIDTH, &lineWidth);
    return S_OK;
  });
  Ref<IPoint> point;
  ASSERT_EQ(PlinCreateInstance(CLSID_Point, nullptr, 0, IPoint::kIID, point.put_void()), S_OK);
  point->PutCoords(20, 10);
  point->put_Z(NAN);  // no height: on the surface
  ASSERT_EQ(static_cast<IDisplay3D*>(sky)->FlashShape(point.get()), S_OK);
  nimbrel::om::SetOffscreenViewerRedrawHandler(viewer, nullptr);
  EXPECT_GT(orange, 0);
  EXPECT_EQ(nearCentre, orange) << "the burst is centred on the point's screen position";
  EXPECT_EQ(drawBuffer, GL_BACK);
  EXPECT_FLOAT_EQ(lineWidth, 1.0f);
  EXPECT_EQ(static_cast<IDisplay3D*>(sky)->FlashShape(nullptr), E_INVALIDARG);
}

TEST_F(ViewsFixture, FlashShapeWithoutMainViewerDoesNothing) {
  Ref<IPoint> point;
  ASSERT_EQ(PlinCreateInstance(CLSID_Point, nullptr, 0, IPoint::kIID, point.put_void()), S_OK);
  EXPECT_EQ(static_cast<IDisplay3D*>(sky)->FlashShape(point.get()), S_FALSE);
  EXPECT_EQ(static_cast<IDisplay3D*>(sky)->FlashFeature(NewLayer(CLSID_FeatureLayer).get(), point.get()), S_FALSE)
      << "without a globe";
  EXPECT_EQ(static_cast<IDisplay3D*>(sky)->FlashFeature(nullptr, point.get()), E_INVALIDARG);
  LONG state = 0;
  EXPECT_EQ(static_cast<IDisplay3D*>(sky)->CanStartOperation(nullptr), E_INVALIDARG);
  EXPECT_EQ(static_cast<IDisplay3D*>(sky)->CanStartOperation(&state), S_OK);
  sky->operationState = 1;
  EXPECT_EQ(static_cast<IDisplay3D*>(sky)->CanStartOperation(&state), E_FAIL);
  sky->operationState = 0;
  static_cast<IDisplay3D*>(sky)->put_PickTolerance(7);
  LONG tolerance = 0;
  static_cast<IDisplay3D*>(sky)->get_PickTolerance(&tolerance);
  EXPECT_EQ(tolerance, 7);
}

}  // namespace
