// The drawing display rasterizes onto a memory bitmap: covered pixels take
// the symbol's colour with a fourth byte of 0, the others keep their bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GraphicsLayer.h"
#include "platform/objectmodel/Layer.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/rendalia/PlinBitmap.h"
#include "tests/platform/objectmodel/om_test_support.h"

namespace {

using nimbrel::om::Ref;

// Serves for polylines as well as polygons, and for an empty list of points. It adds no closing
// point, so each test decides whether its ring is closed.
Ref<IGeometry> Ring(CLSID clsid, const std::vector<WKSPoint>& points) {
  Ref<IGeometry> g;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, CLSCTX_ALL, IGeometry::kIID, g.put_void()), S_OK);
  g.As<IPointCollection>()->AddWKSPoints(static_cast<LONG>(points.size()), points.data());
  return g;
}

// Symbol colours carry red in the low byte, while the bitmap's pixels carry it in the third.
// 0x0000FF given here is therefore expected as 0x00FF0000 in the bitmap.
Ref<IColor> Colour(LONG rgb) {
  Ref<IColor> c;
  PlinCreateInstance(CLSID_RgbColor, nullptr, CLSCTX_ALL, IColor::kIID, c.put_void());
  c->put_RGB(rgb);
  return c;
}

// Gives each test a 10 x 10 bitmap, a display already started on it and a transformation that maps
// one map unit to one pixel. The drawing stays open for the whole test, and the transformation can
// still be changed.
class DrawingDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: the objects below are created by class id.
    omtest::Register();
    ASSERT_TRUE(bitmap.Create(10, 10, 32));
    bitmap.Fill(0xFFFFFFFFu);
    ASSERT_EQ(PlinCreateInstance(CLSID_DrawingDisplay, nullptr, CLSCTX_ALL, IDrawingDisplay::kIID, drawing.put_void()),
              S_OK);
    display = drawing.As<IDisplay>();
    Ref<IUnknown> t;
    ASSERT_EQ(drawing->get_DisplayTransformation(t.put()), S_OK);
    transform = QueryAs(t);
    const RECT frame{0, 0, 10, 10};
    // The device frame and the visible bounds set below both span 10 by 10, so map coordinates can
    // be read directly as pixel positions.
    transform->put_DeviceFrame(&frame);
    Ref<IEnvelope> visible;
    nimbrel::om::CreateEnvelope(0, 0, 10, 10, nullptr, visible.put());
    t.As<IDisplayTransformation>()->put_VisibleBounds(visible.get());
    ASSERT_EQ(drawing->StartDrawing(Dc(), 0), S_OK);
  }
  static Ref<IDrawingTransformation> QueryAs(const Ref<IUnknown>& t) { return t.As<IDrawingTransformation>(); }
  // StartDrawing takes the device context as a LONG, so this relies on the handle's value fitting
  // into 32 bits.
  LONG Dc() { return static_cast<LONG>(reinterpret_cast<uintptr_t>(bitmap.CreateDCW())); }
  // Pixel at map (x, y) = column x, row 9 - y (map y up).
  uint32_t At(int x, int y) { return bitmap.Row(9 - y)[x]; }

  // Declared before the references so that it is destroyed after them, and the display never
  // outlives the pixels it draws on.
  nimbrel::rendalia::PlinBitmap bitmap;
  Ref<IDrawingDisplay> drawing;
  Ref<IDisplay> display;
  Ref<IDrawingTransformation> transform;
};

TEST_F(DrawingDisplayTest, PolygonWithAnUnclosedHoleKeepsTheHoleAndTheBackground) {
  // The outer ring runs clockwise with y up, and the hole runs the other way.
  Ref<IGeometry> polygon = Ring(CLSID_Polygon, {{1, 1}, {1, 9}, {9, 9}, {9, 1}, {1, 1}});
  Ref<IGeometry> hole = Ring(CLSID_Polygon, {{4, 4}, {6, 4}, {6, 6}, {4, 6}});  // not closed
  // The hole joins the polygon as a further part. It spans 4 to 6, so the pixel at (5, 5), with
  // its centre at 5.5, lies inside it.
  ASSERT_EQ(polygon.As<IGeometryCollection>()->AddGeometry(hole.get(), nullptr, nullptr), S_OK);
  Ref<IFillSymbol> fill;
  PlinCreateInstance(CLSID_SimpleFillSymbol, nullptr, CLSCTX_ALL, IFillSymbol::kIID, fill.put_void());
  fill->put_Color(Colour(0x0000FF).get());  // red (red in the low byte)
  display->SetSymbol(fill.get());
  ASSERT_EQ(display->DrawPolygon(polygon.get()), S_OK);
  EXPECT_EQ(At(2, 2), 0x00FF0000u);
  EXPECT_EQ(At(8, 7), 0x00FF0000u);
  EXPECT_EQ(At(5, 5), 0xFFFFFFFFu);  // the hole
  EXPECT_EQ(At(0, 0), 0xFFFFFFFFu);  // outside
  EXPECT_EQ(At(9, 9), 0xFFFFFFFFu);
  // White drawn over the white key is not the key: its fourth byte is 0.
  fill->put_Color(Colour(0xFFFFFF).get());
  // Set again after the colour change, so the result does not depend on whether the display reads
  // the colour here or while drawing.
  display->SetSymbol(fill.get());
  ASSERT_EQ(display->DrawPolygon(polygon.get()), S_OK);
  EXPECT_EQ(At(2, 2), 0x00FFFFFFu);
  // The bitmap was not refilled between the two drawings, so this pixel was left alone by both.
  EXPECT_EQ(At(5, 5), 0xFFFFFFFFu);
}

// A layer's transparency blends the symbol's colour over the pixels under
// it; uncovered pixels keep their bytes.
TEST_F(DrawingDisplayTest, TransparencyBlendsOverThePixelsUnder) {
  Ref<IGeometry> polygon = Ring(CLSID_Polygon, {{1, 1}, {1, 9}, {9, 9}, {9, 1}, {1, 1}});
  Ref<IFillSymbol> fill;
  PlinCreateInstance(CLSID_SimpleFillSymbol, nullptr, CLSCTX_ALL, IFillSymbol::kIID, fill.put_void());
  fill->put_Color(Colour(0x0000FF).get());  // red
  display->SetSymbol(fill.get());
  struct Case {
    SHORT percent;
    uint32_t expected;  // over white
  } cases[] = {{0, 0x00FF0000u}, {50, 0x00FF8080u}, {100, 0x00FFFFFFu}, {-5, 0x00FF0000u}, {250, 0x00FFFFFFu}};
  // At 50 percent red stays 255 while green and blue go halfway from 0 to 255, which gives 0x80.
  // At 100 the colour has no effect, yet the pixel is still written and its fourth byte turns 0.
  // Values out of range are clamped: -5 acts as 0 and 250 as 100.
  for (const Case& c : cases) {
    // Blending depends on what lies beneath. Without the refill the 50 percent case would blend
    // red over the red of the case before and show no change.
    bitmap.Fill(0xFFFFFFFFu);
    drawing->put_Transparency(c.percent);
    ASSERT_EQ(display->DrawPolygon(polygon.get()), S_OK);
    EXPECT_EQ(At(5, 5), c.expected) << c.percent;
    EXPECT_EQ(At(0, 0), 0xFFFFFFFFu) << c.percent;
  }
}

// Shapes are projected into the reference of the transformation's bounds; a
// shape without a reference counts as geographic.
TEST_F(DrawingDisplayTest, ShapesAreProjectedIntoTheTransformationsReference) {
  Ref<ISpatialReference> cube;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromText(nimbrel::om::kWorldCubeWkt, cube.put()), S_OK);
  const double m = nimbrel::om::kCubeMetresPerDegree;
  Ref<IEnvelope> visible;
  // The bounds span 10 degrees expressed in metres, so one degree falls on one pixel.
  nimbrel::om::CreateEnvelope(0, 0, 10 * m, 10 * m, cube.get(), visible.put());
  Ref<IUnknown> t;
  drawing->get_DisplayTransformation(t.put());
  // Replaces the bounds after the drawing was started, so they have to take effect for shapes
  // drawn later.
  t.As<IDisplayTransformation>()->put_VisibleBounds(visible.get());
  Ref<IGeometry> polygon = Ring(CLSID_Polygon, {{1, 1}, {1, 4}, {4, 4}, {4, 1}, {1, 1}});  // degrees
  Ref<IFillSymbol> fill;
  PlinCreateInstance(CLSID_SimpleFillSymbol, nullptr, CLSCTX_ALL, IFillSymbol::kIID, fill.put_void());
  fill->put_Color(Colour(0x0000FF).get());
  display->SetSymbol(fill.get());
  ASSERT_EQ(display->DrawPolygon(polygon.get()), S_OK);
  // Were the degrees taken for metres, the polygon would shrink to a speck at the origin and this
  // pixel would keep its white.
  EXPECT_EQ(At(2, 2), 0x00FF0000u);
  EXPECT_EQ(At(6, 6), 0xFFFFFFFFu);
}

// Graphics layers draw their elements; a group draws its visible members in
// order; a saved graphics layer loads with its elements.
TEST_F(DrawingDisplayTest, GraphicsLayersInAGroupDrawTheirElements) {
  // Builds a layer with one filled polygon. The refused call with a null geometry comes first, and
  // the element count read further down shows that it left nothing behind.
  auto graphics = [&](LONG rgb, std::vector<WKSPoint> ring) {
    Ref<ILayer> layer;
    EXPECT_EQ(PlinCreateInstance(CLSID_GraphicsLayer, nullptr, CLSCTX_ALL, ILayer::kIID, layer.put_void()), S_OK);
    Ref<IFillSymbol> fill;
    PlinCreateInstance(CLSID_SimpleFillSymbol, nullptr, CLSCTX_ALL, IFillSymbol::kIID, fill.put_void());
    fill->put_Color(Colour(rgb).get());
    Ref<IGraphicsLayer> elements = layer.As<IGraphicsLayer>();
    EXPECT_EQ(elements->AddElement(nullptr, fill.get()), E_INVALIDARG);
    EXPECT_EQ(elements->AddElement(Ring(CLSID_Polygon, ring).get(), fill.get()), S_OK);
    return layer;
  };
  Ref<ILayer> red = graphics(0x0000FF, {{1, 1}, {1, 5}, {5, 5}, {5, 1}});  // ring left open
  Ref<ILayer> blue = graphics(0xFF0000, {{3, 3}, {3, 8}, {8, 8}, {8, 3}, {3, 3}});
  Ref<ILayer> hidden = graphics(0x00FF00, {{0, 0}, {0, 9}, {9, 9}, {9, 0}, {0, 0}});
  hidden->put_Visible(VARIANT_FALSE);
  Ref<IGroupLayerTag> group;
  ASSERT_EQ(PlinCreateInstance(CLSID_GroupLayer, nullptr, CLSCTX_ALL, IGroupLayerTag::kIID, group.put_void()), S_OK);
  group->Add(red.get());
  group->Add(blue.get());
  // Added last and covering both pixels probed first below, so drawing it by mistake would turn
  // them green.
  group->Add(hidden.get());
  ASSERT_EQ(group->Draw(1, drawing.get(), nullptr), S_OK);
  // Red spans 1 to 5 and blue 3 to 8: (2, 2) belongs to red alone, while (4, 4) lies in both and
  // shows the order.
  EXPECT_EQ(At(2, 2), 0x00FF0000u);  // red
  EXPECT_EQ(At(4, 4), 0x000000FFu);  // blue, drawn after red
  EXPECT_EQ(At(0, 9), 0xFFFFFFFFu);  // the hidden member draws nothing

  IStream* stream = nullptr;
  ASSERT_EQ(CreateMemoryStream(&stream), S_OK);
  ASSERT_EQ(SaveObject(stream, blue.get()), S_OK);
  LARGE_INTEGER start{};
  // Saving left the position at the end of the stream, and loading reads from the current
  // position.
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  Ref<ILayer> copy;
  ASSERT_EQ(LoadObject(stream, ILayer::kIID, copy.put_void()), S_OK);
  stream->Release();
  LONG count = 0;
  copy.As<IGraphicsLayer>()->get_ElementCount(&count);
  EXPECT_EQ(count, 1);
  Ref<IEnvelope> extent;
  ASSERT_EQ(copy.As<ILayerExtentSource>()->get_Extent(extent.put()), S_OK);
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  extent->QueryCoords(&x0, &y0, &x1, &y1);
  // These are the bounds of the blue ring, so its points came through saving and loading, not just
  // the number of elements.
  EXPECT_EQ(std::vector<double>({x0, y0, x1, y1}), std::vector<double>({3, 3, 8, 8}));
}

TEST_F(DrawingDisplayTest, LinesAndMarkersSkipNaNAndEmptyGeometries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Ref<ILineSymbol> line;
  PlinCreateInstance(CLSID_SimpleLineSymbol, nullptr, CLSCTX_ALL, ILineSymbol::kIID, line.put_void());
  line->put_Color(Colour(0x00FF00).get());
  // Widths are in points: 0.75 * 96 / 72 = 1.
  line->put_Width(0.75);  // 1 pixel at 96 dpi
  display->SetSymbol(line.get());
  // The NaN vertex is dropped and its neighbours are joined, giving a line from x 0 to 10. A
  // height of 2.5 is the middle of the pixel row from 2 to 3, so a line one pixel wide stays
  // within that row.
  ASSERT_EQ(display->DrawPolyline(Ring(CLSID_Polyline, {{0, 2.5}, {nan, 0}, {10, 2.5}}).get()), S_OK);
  EXPECT_EQ(At(5, 2), 0x0000FF00u);
  EXPECT_EQ(At(5, 5), 0xFFFFFFFFu);
  // A polyline without points counts as drawn, not as an error.
  ASSERT_EQ(display->DrawPolyline(Ring(CLSID_Polyline, {}).get()), S_OK);

  Ref<IMarkerSymbol> marker;
  PlinCreateInstance(CLSID_SimpleMarkerSymbol, nullptr, CLSCTX_ALL, IMarkerSymbol::kIID, marker.put_void());
  marker->put_Color(Colour(0xFF0000).get());  // blue
  // 3 * 96 / 72 = 4, so around the point at 7.5 the marker reaches from 5.5 to 9.5 and covers
  // pixel (7, 7).
  marker->put_Size(3.0);  // 4 pixels
  display->SetSymbol(marker.get());
  Ref<IPoint> point;
  nimbrel::om::CreatePoint(7.5, 7.5, nullptr, point.put());
  ASSERT_EQ(display->DrawPoint(point.get()), S_OK);
  EXPECT_EQ(At(7, 7), 0x000000FFu);
  EXPECT_EQ(At(1, 8), 0xFFFFFFFFu);
  // A symbol of the wrong kind fails the drawing.
  EXPECT_EQ(display->DrawPolygon(Ring(CLSID_Polygon, {{1, 1}, {1, 9}, {9, 9}}).get()), E_FAIL);
}

TEST_F(DrawingDisplayTest, SymbolSizesFollowResolutionAndReferenceScale) {
  struct Case {
    double dpi, referenceScale;
    LONG units;
    double visibleWidth;  // map units over 10 pixels
    double want;          // pixels for 10 points
  };
  // At 72 dpi and metres, 10 pixels are 10 / 72 in = 0.0035278 m: a visible
  // width of 35.278 m is scale 10000.
  const double w = 10.0 / 72.0 * 0.0254 * 10000.0;
  // A reference scale of 0 turns scaling off, so 10 points depend on the resolution alone: 10
  // pixels at 72 dpi, 20 at 144, and 13.33 for 0, which falls back to 96. At scale 10000 a
  // reference of 20000 doubles the size and 5000 halves it. The last case states the same ground
  // width in units 11 and must again give 20.
  const Case cases[] = {{72, 0, 9, 10, 10}, {144, 0, 9, 10, 20}, {0, 0, 9, 10, 10 * 96.0 / 72.0},
                        {72, 20000, 9, w, 20}, {72, 5000, 9, w, 5},
                        {72, 20000, 11, w / 111319.49079327357, 20}};
  for (const Case& c : cases) {
    // One transformation serves all cases, so each pass sets every value anew and nothing carries
    // over from the case before.
    transform->put_Resolution(c.dpi);
    transform->put_ReferenceScale(c.referenceScale);
    transform->put_Units(c.units);
    Ref<IEnvelope> visible;
    nimbrel::om::CreateEnvelope(0, 0, c.visibleWidth, c.visibleWidth, nullptr, visible.put());
    transform.As<IDisplayTransformation>()->put_VisibleBounds(visible.get());
    double pixels = 0;
    ASSERT_EQ(transform->PointsToPixels(10, &pixels), S_OK);
    EXPECT_NEAR(pixels, c.want, 1e-6) << c.dpi << " " << c.referenceScale << " " << c.units;
  }
}

// Works without the fixture because it needs a display on which no drawing has been started.
TEST(DrawingDisplay, OnlyBitmapDeviceContextsAndCacheZero) {
  omtest::Register();
  Ref<IDrawingDisplay> drawing;
  ASSERT_EQ(PlinCreateInstance(CLSID_DrawingDisplay, nullptr, CLSCTX_ALL, IDrawingDisplay::kIID, drawing.put_void()),
            S_OK);
  nimbrel::rendalia::PlinBitmap bitmap;
  ASSERT_TRUE(bitmap.Create(2, 2, 32));
  const LONG dc = static_cast<LONG>(reinterpret_cast<uintptr_t>(bitmap.CreateDCW()));
  EXPECT_EQ(drawing->StartDrawing(dc, 1), E_INVALIDARG);
  EXPECT_EQ(drawing->StartDrawing(0, 0), E_INVALIDARG);
  // Not zero, but not a bitmap's device context either, so the handle has to be looked up before
  // it is used.
  EXPECT_EQ(drawing->StartDrawing(0x7FFFFFF0, 0), E_INVALIDARG);
  // The refusals above leave the display able to start normally.
  EXPECT_EQ(drawing->StartDrawing(dc, 0), S_OK);
  EXPECT_EQ(drawing->FinishDrawing(), S_OK);
  // Drawing after the finish draws nothing and does not crash.
  Ref<IFillSymbol> fill;
  PlinCreateInstance(CLSID_SimpleFillSymbol, nullptr, CLSCTX_ALL, IFillSymbol::kIID, fill.put_void());
  Ref<IDisplay> display = drawing.As<IDisplay>();
  display->SetSymbol(fill.get());
  // A closed drawing gives E_UNEXPECTED, which sets it apart from the E_FAIL of a wrong symbol.
  EXPECT_EQ(display->DrawPolygon(Ring(CLSID_Polygon, {{0, 0}, {0, 1}, {1, 1}}).get()), E_UNEXPECTED);
  // This bitmap was never filled, so 0 is the value it has had since it was created.
  EXPECT_EQ(bitmap.Row(0)[0], 0u);
}

}  // namespace
