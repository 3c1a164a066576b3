// The location flash: orange segments drawn straight into the viewer's
// frame around the point's screen position, then the drawing state put back.
#include <chrono>
#include <filesystem>

#include "ViewsTestSupport.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/Geometry.h"

namespace {

using namespace views_test;

// The camera looks down on latitude 10, longitude 20, and the flashed point has X 20 and Y 10, so
// it projects to the middle of the 64 by 48 frame, pixel (32, 24). Orange pixels are counted over
// the whole frame and again close to that pixel.
TEST_F(ViewsFixture, FlashShapeLeavesOrangeSegmentsAroundThePoint) {
  Attach(64, 48);
  Place(10, 20, 3000);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  int orange = 0, nearCentre = 0;
  // Zero is neither GL_BACK nor a line width of 1, so the last checks fail if the handler below is
  // not called.
  GLint drawBuffer = 0;
  GLfloat lineWidth = 0;
  // The flash ends with a redraw request: read the frame there, before it is redrawn.
  nimbrel::om::SetOffscreenViewerRedrawHandler(viewer, [&](ISceneViewer*) {
    // A row is 64 * 4 = 256 bytes, a multiple of GL's default pack alignment of 4, so rows follow
    // without padding and the index below holds.
    std::vector<uint8_t> rgba(64 * 48 * 4);
    glReadPixels(0, 0, 64, 48, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x) {
        const uint8_t* p = &rgba[(size_t(y) * 64 + size_t(x)) * 4];
        if (p[0] > 200 && p[1] > 30 && p[1] < 90 && p[2] < 40) {
          ++orange;
          // GL returns the bottom row first, but the box is centred, so the direction hardly
          // matters: rows 16 to 32 become 15 to 31 when flipped.
          if (std::abs(x - 32) <= 8 && std::abs(y - 24) <= 8) ++nearCentre;
        }
      }
    }
    // Read inside the handler too, so the values are what the flash left and not what a later
    // redraw set.
    glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
    glGetFloatv(GL_LINE_WIDTH, &lineWidth);
    return S_OK;
  });
  Ref<IPoint> point;
  ASSERT_EQ(PlinCreateInstance(CLSID_Point, nullptr, 0, IPoint::kIID, point.put_void()), S_OK);
  point->PutCoords(20, 10);
  point->put_Z(NAN);  // no height: on the surface
  ASSERT_EQ(static_cast<IDisplay3D*>(sky)->FlashShape(point.get()), S_OK);
  // The handler captures this test's locals by reference, so it has to go before they do.
  nimbrel::om::SetOffscreenViewerRedrawHandler(viewer, nullptr);
  // Needed beside the next check, which would also pass with both counts at zero.
  EXPECT_GT(orange, 0);
  EXPECT_EQ(nearCentre, orange) << "the burst is centred on the point's screen position";
  EXPECT_EQ(drawBuffer, GL_BACK);
  EXPECT_FLOAT_EQ(lineWidth, 1.0f);
  EXPECT_EQ(static_cast<IDisplay3D*>(sky)->FlashShape(nullptr), E_INVALIDARG);
}

// No viewer is attached here, so a valid request gives S_FALSE, while a null layer or result
// pointer is still an error.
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
  // Set by hand to stand for a running operation, then put back to 0.
  sky->operationState = 1;
  EXPECT_EQ(static_cast<IDisplay3D*>(sky)->CanStartOperation(&state), E_FAIL);
  sky->operationState = 0;
  static_cast<IDisplay3D*>(sky)->put_PickTolerance(7);
  LONG tolerance = 0;
  static_cast<IDisplay3D*>(sky)->get_PickTolerance(&tolerance);
  EXPECT_EQ(tolerance, 7);
}

}  // namespace

namespace {

TEST_F(ViewsFixture, FlashFeatureTogglesTheSelectionAndPutsItBack) {
  const char* coast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  if (!std::filesystem::exists(coast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<IGlobeObject> globe;
  ASSERT_EQ(PlinCreateInstance(CLSID_Globe, nullptr, 0, IGlobeObject::kIID, globe.put_void()), S_OK);
  S()->putref_Globe(globe.get());
  Attach(32, 24);
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(coast, layer.put()), S_OK);
  Ref<IFeatureClass> features;
  QueryAs<IFeatureLayer>(layer.get())->get_FeatureClass(features.put());
  Ref<IFeature> feature;
  ASSERT_EQ(features->GetFeature(1, feature.put()), S_OK);
  IDisplay3D* display = static_cast<IDisplay3D*>(sky);
  EXPECT_EQ(display->FlashFeature(layer.get(), nullptr), E_FAIL);
  Ref<IGeometry> shape;
  feature->get_Shape(shape.put());
  EXPECT_EQ(display->FlashFeature(layer.get(), shape.get()), S_OK);  // a geometry: nothing to flash
  // A raster layer is an object, but neither a geometry nor a feature.
  EXPECT_EQ(display->FlashFeature(layer.get(), NewLayer(CLSID_RasterLayer).get()), E_FAIL);
  EXPECT_EQ(display->FlashFeature(layer.get(), feature.get()), S_FALSE) << "no globe properties";
  Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 3});
  Ref<ISelectionSet> set;
  QueryAs<ILayerSelection>(layer.get())->get_SelectionSet(set.put());
  // An id other than the flashed feature's 1. Afterwards a count of 2 would mean the flashed
  // feature stayed selected, and 0 that this one was lost.
  set->Add(7);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(display->FlashFeature(layer.get(), feature.get()), S_OK);
  // A lower bound only, so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  LONG count = 0;
  set->get_Count(&count);
  EXPECT_EQ(count, 1) << "the flashed feature left the selection again";
  // Draping alone turns the same call from S_OK to S_FALSE.
  properties->put_Draped(VARIANT_TRUE);
  EXPECT_EQ(display->FlashFeature(layer.get(), feature.get()), S_FALSE);
  S()->putref_Globe(nullptr);
}

}  // namespace
