// The symbol path of the conversion (points and multipatches recorded into
// trees of the edit container under the draw lock) and the feature
// transformation path, on a display without a viewer (the bare globe).
#include <cmath>
#include <vector>

#include "display/Skyvane.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Layer3DProperties.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/Symbols.h"
#include "render/VectorContainers.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/render/FrameTestSupport.h"
#include "tests/render/edits/GeometrySupport.h"

namespace {

using edit_test::Make;
using edit_test::Parts;

struct SymbolPath : render_test::FrameFixture {
  VectorContainerList* L() { return sky->currentVectorList; }
  void SetUp() override {
    FrameFixture::SetUp();
    ASSERT_NE(L(), nullptr);
    sky->vectorDrawingOff = 0;
  }
  void TearDown() override {
    VectorContainerList::FreeContainer(L()->editContainer);
    VectorContainerList::FreeContainer(L()->primary);
    L()->geometryCount = 0;
    L()->symbol = velmar::ComPtr<IUnknown>();
    L()->feature = velmar::ComPtr<IUnknown>();
    L()->featureTransform = velmar::ComPtr<IUnknown>();
    L()->useFeatureTransform = 0;
    FrameFixture::TearDown();
  }
};

double Length(const WKSPointZ& p) { return std::sqrt(p.X * p.X + p.Y * p.Y + p.Z * p.Z); }

// A multipatch of one triangle around (lon, lat), from 0 to 50 metres.
velmar::ComPtr<IGeometry> Triangle(double lon, double lat) {
  return Make(9, {{{lon - 0.1, lat - 0.1, 0}, {lon + 0.1, lat - 0.1, 0}, {lon, lat + 0.1, 50}}});
}

}  // namespace

TEST_F(SymbolPath, ConvertMultipatchesRecordsEachIntoItsOwnPartTree) {
  L()->featureId = 5;
  L()->pickOwner = 0x1234;
  sky->GeometryToVectorContainers(Triangle(10, 20));
  sky->GeometryToVectorContainers(Triangle(-30, 40));
  GCVertices* E = L()->editContainer;
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(L()->primary, nullptr);
  EXPECT_EQ(E->kind, 9);
  ASSERT_EQ(E->count, 2);
  ASSERT_EQ(E->PartCount(), 2);
  const double anchors[2][2] = {{10, 20}, {-30, 40}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const GCPart* part = E->Part(i);
    EXPECT_EQ(part->featureId, 5);
    EXPECT_EQ(part->pickOwner, 0x1234u);
    EXPECT_EQ(part->firstVertex, i);
    EXPECT_EQ(part->shared, 0);
    ASSERT_NE(part->drawable, nullptr);
    // A group, the colour and the triangle's primitive, converted to the
    // globe about the anchor.
    EXPECT_GE(part->drawable->NodeCount(), 3);
    EXPECT_TRUE(part->drawable->hasOrigin);
    EXPECT_NEAR(part->drawable->origin[0], anchors[i][0], 1e-9);
    EXPECT_TRUE(part->drawable->boundsValid);
    EXPECT_GT(part->drawable->boundRadius, 0.0);
    EXPECT_NEAR(E->vertices[i].lon, anchors[i][0], 1e-9);
    EXPECT_NEAR(E->vertices[i].lat, anchors[i][1], 1e-9);
    EXPECT_NEAR(Length(E->vertices[i].globe), 1.0, 1e-9);  // on the bare globe
  }
  EXPECT_EQ(E->draped, 0);
  // The draw lock and the drawing state are as they were.
  VARIANT_BOOL held = VARIANT_TRUE;
  ASSERT_EQ(sky->get_DrawLock(&held), S_OK);
  EXPECT_EQ(held, VARIANT_FALSE);
  EXPECT_EQ(sky->drawMode, 0);
  EXPECT_EQ(sky->drawTree, nullptr);
  // Converting again from the first geometry reuses the parts' trees.
  const GCacheTree* first = E->Part(0)->drawable;
  L()->geometryCount = 0;
  sky->GeometryToVectorContainers(Triangle(11, 21));
  EXPECT_EQ(E->Part(0)->drawable, first);
  EXPECT_NEAR(E->vertices[0].lon, 11, 1e-9);
}

TEST_F(SymbolPath, ConvertAPointRecordsTheRecordsSymbol) {
  velmar::ComPtr<IMarkerSymbol> marker(CLSID_SimpleMarkerSymbol);
  ASSERT_TRUE(marker);
  marker->put_Size(12.0);
  L()->symbol = velmar::ComPtr<IUnknown>(marker.GetInterfacePtr());
  struct Case {
    const char* name;
    uint8_t markerMode;
    int16_t worldSized;
    float heading;
    double scale;
  } cases[] = {
      {"screen-sized symbols", 0, 0, 0.0f, 0.0027},
      {"world-sized symbols turned by the marker heading", 1, -1, 30.0f, 1.0 / 6378137.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorContainerList::FreeContainer(L()->editContainer);
    L()->geometryCount = 0;
    L()->worldSizedSymbols = c.worldSized;
    sky->markerMode = c.markerMode;
    sky->symbolHeading = 30.0;
    sky->symbolSize = 4.0;
    sky->GeometryToVectorContainers(velmar::ComPtr<IGeometry>(edit_test::MakePoint(5, 6).GetInterfacePtr()));
    sky->markerMode = 0;
    GCVertices* E = L()->editContainer;
    ASSERT_NE(E, nullptr);
    ASSERT_EQ(E->count, 1);
    const GCPart* part = E->Part(0);
    ASSERT_NE(part->drawable, nullptr);
    EXPECT_NE(part->shared, 0);
    EXPECT_NE(part->ownsShared, 0);  // freed with the container (ASan would report it otherwise)
    EXPECT_EQ(part->heading, c.heading);
    EXPECT_EQ(part->worldSized, c.worldSized);
    EXPECT_EQ(part->symbolSize, 4.0);
    EXPECT_NEAR(E->scale, c.scale, 1e-15);
    EXPECT_NEAR(E->vertices[0].lon, 5, 1e-9);
  }
  sky->symbolHeading = sky->symbolSize = 0.0;
}

namespace {

// A layer whose features are drawn through its feature transformation: the
// transformation moves every geometry by (dx, dy).
struct TransformingLayer : ILayerEditSettings3D, IFeatureTransform3D {
  double dx = 0, dy = 0;
  int calls = 0;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(ILayerEditSettings3D)) *ppv = static_cast<ILayerEditSettings3D*>(this);
    else if (iid == __uuidof(IFeatureTransform3D)) *ppv = static_cast<IFeatureTransform3D*>(this);
    else return *ppv = nullptr, E_NOINTERFACE;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT get_UseFeatureTransform(VARIANT_BOOL* on) override { return *on = VARIANT_TRUE, S_OK; }
  HRESULT get_PerFeatureCloaking(VARIANT_BOOL* on) override { return *on = VARIANT_FALSE, S_OK; }
  HRESULT get_HeightSourceFlag(VARIANT_BOOL* on) override { return *on = VARIANT_FALSE, S_OK; }
  HRESULT get_PointHeightsFromGeometry(VARIANT_BOOL* on) override { return *on = VARIANT_FALSE, S_OK; }
  HRESULT get_WorldSizedSymbols(VARIANT_BOOL* on) override { return *on = VARIANT_TRUE, S_OK; }
  HRESULT get_SurfaceCount(LONG* count) override { return *count = 0, S_OK; }
  HRESULT get_HeightMode(LONG* mode) override { return *mode = 0, S_OK; }
  HRESULT get_FeatureShapeType(LONG* type) override { return *type = 3, S_OK; }
  HRESULT get_ZFactor(double* factor) override { return *factor = 1.0, S_OK; }
  HRESULT get_FeatureTransform(IUnknown** transform) override {
    *transform = static_cast<IFeatureTransform3D*>(this);
    return S_OK;
  }
  HRESULT GetDrawnGeometry(IUnknown* display, IUnknown* feature, IUnknown** out, VARIANT_BOOL,
                           IUnknown* geometry) override {
    ++calls;
    *out = nullptr;
    if (display == nullptr || feature == nullptr || geometry == nullptr) return E_POINTER;
    std::vector<std::vector<WKSPointZ>> parts;
    velmar::ComPtr<IGeometry> g(geometry);
    if (FAILED(nimbrel::om::GetGeometryParts(g, parts))) return E_FAIL;
    for (auto& part : parts)
      for (auto& p : part) p.X += dx, p.Y += dy;
    IGeometry* moved = nullptr;
    const HRESULT hr = nimbrel::om::CreateGeometry(3, parts, true, nullptr, &moved);
    *out = moved;
    return hr;
  }
};

}  // namespace

TEST_F(SymbolPath, ConvertThroughTheLayersFeatureTransformation) {
  TransformingLayer layer;
  layer.dx = 5, layer.dy = -2;
  sky->RegisterVectorContainer(static_cast<ILayerEditSettings3D*>(&layer));
  ASSERT_TRUE(L()->useFeatureTransform);
  ASSERT_TRUE(L()->featureTransform);
  const Parts line = {{{0, 0, 0}, {1, 0, 0}}};
  // Without a current feature the transformation is not asked.
  sky->GeometryToVectorContainers(Make(3, line));
  ASSERT_NE(L()->primary, nullptr);
  EXPECT_EQ(layer.calls, 0);
  EXPECT_NEAR(L()->primary->vertices[0].lon, 0, 1e-12);
  // With one the drawn geometry is the transformation's, not draped.
  velmar::ComPtr<IGeometry> feature = Make(3, line);  // stands for the feature
  L()->feature = velmar::ComPtr<IUnknown>(feature.GetInterfacePtr());
  L()->geometryCount = 0;
  L()->primary->count = 0;
  sky->GeometryToVectorContainers(Make(3, line));
  EXPECT_EQ(layer.calls, 1);
  ASSERT_EQ(L()->primary->count, 2);
  EXPECT_NEAR(L()->primary->vertices[0].lon, 5, 1e-12);
  EXPECT_NEAR(L()->primary->vertices[1].lat, -2, 1e-12);
  EXPECT_EQ(L()->primary->draped, 0);
  L()->featureTransform = velmar::ComPtr<IUnknown>();  // the layer lives on this stack
}

// The feature's symbol from the layer's renderer enters the display's symbol
// table once; a 3D marker becomes the record's symbol, in its colour and
// size, and a fill symbol gives its colour alone.
TEST_F(SymbolPath, ConvertPreparesTheFeaturesSymbol) {
  nimbrel::om::Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile("/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp", layer.put()),
            S_OK);
  velmar::ComPtr<IFeatureLayer> featureLayer(static_cast<IUnknown*>(layer.get()));
  velmar::ComPtr<IFeatureLayerDrawing> drawing(static_cast<IUnknown*>(layer.get()));
  ASSERT_TRUE(featureLayer);
  ASSERT_TRUE(drawing);
  IFeatureClass* fc = nullptr;
  ASSERT_EQ(featureLayer->get_FeatureClass(&fc), S_OK);
  IFeature* feature = nullptr;
  ASSERT_EQ(fc->GetFeature(1, &feature), S_OK);
  fc->Release();
  velmar::ComPtr<ISimpleRenderer> renderer(CLSID_SimpleRenderer);
  ASSERT_TRUE(renderer);
  ASSERT_EQ(drawing->putref_Renderer(renderer.GetInterfacePtr()), S_OK);
  velmar::ComPtr<IColor> green(CLSID_RgbColor);
  green->put_RGB(0x00FF00);
  velmar::ComPtr<IFillSymbol> fill(CLSID_SimpleFillSymbol);
  fill->put_Color(green);
  velmar::ComPtr<IMarkerSymbol> marker(CLSID_Marker3DSymbol);
  ASSERT_TRUE(marker);
  velmar::ComPtr<IColor> blue(CLSID_RgbColor);
  blue->put_RGB(0xFF0000);
  marker->put_Color(blue);
  marker->put_Size(9.0);
  struct Case {
    const char* name;
    IUnknown* symbol;
    bool isRecordSymbol;
    double rgb[3];
    float width;
  } cases[] = {
      {"a fill symbol gives its colour", fill.GetInterfacePtr(), false, {0, 1, 0}, 3.0f},
      {"a 3D marker becomes the record's symbol", marker.GetInterfacePtr(), true, {0, 0, 1}, 9.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    L()->symbol = velmar::ComPtr<IUnknown>();
    L()->width = 3.0f;
    ASSERT_EQ(renderer->putref_Symbol(c.symbol), S_OK);
    const size_t before = sky->drawableSymbols.size();
    for (int twice = 0; twice < 2; ++twice) sky->PrepareFeatureSymbol(layer.get(), feature);
    EXPECT_EQ(sky->drawableSymbols.size(), before + 1);  // entered once
    ASSERT_GE(sky->currentSymbolIndex, 0);
    EXPECT_EQ(sky->givenSymbols[size_t(sky->currentSymbolIndex)], c.symbol);
    EXPECT_EQ(L()->symbol.GetInterfacePtr() != nullptr, c.isRecordSymbol);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(L()->color[i], c.rgb[i], 1e-12) << i;
    EXPECT_EQ(L()->width, c.width);
    EXPECT_NE(sky->useListColor, 0);
    EXPECT_EQ(L()->feature.GetInterfacePtr(), static_cast<IUnknown*>(feature));
  }
  L()->layer = velmar::ComPtr<IUnknown>();
  L()->feature = velmar::ComPtr<IUnknown>();
  feature->Release();
}

// While a feature is drawn for editing, a raised symbol's anchor is moved by
// what the view shows at its pixel when the camera asks for it: the pixel of
// a point 300 km up shows the surface farther from the observer's nadir, so
// the anchor (and the geometry with it) moves back towards it by as much.
TEST_F(SymbolPath, ScreenCorrectionMovesTheAnchorByWhatThePixelShows) {
  Attach(200, 200);
  Place(0, 0, 3000);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  velmar::ComPtr<IMarkerSymbol> marker(CLSID_SimpleMarkerSymbol);
  ASSERT_TRUE(marker);
  L()->symbol = velmar::ComPtr<IUnknown>(marker.GetInterfacePtr());
  L()->absoluteHeights = 1;
  L()->zFactor = 1.0;
  const double lon = 5, lat = 6, z = 300000;
  // Where the view ray through the raised point meets the globe (globe
  // radii; the observer 3000 km above (0, 0), the camera's radius).
  double height = 0;
  WKSPointZ P{0, 0, 0};
  ASSERT_EQ(sky->GetZeroSurfaceHeight(lon, lat, z, &height, &P), S_OK);
  const double o = 1 + 3000e3 / 6378137.0;
  const double d[3] = {P.X - o, P.Y, P.Z};
  // |O + t d| = 1, the nearer root.
  const double a = d[0] * d[0] + d[1] * d[1] + d[2] * d[2], b = 2 * o * d[0], c = o * o - 1;
  const double t = (-b - std::sqrt(b * b - 4 * a * c)) / (2 * a);
  const double S[3] = {o + t * d[0], t * d[1], t * d[2]};
  const double k = 180 / 3.141592653589793;
  const double lon2 = std::atan2(S[1], S[0]) * k, lat2 = std::atan2(S[2], std::hypot(S[0], S[1])) * k;
  ASSERT_GT(lon2, lon + 0.5);  // far enough from the anchor to tell apart
  ASSERT_GT(lat2, lat + 0.5);

  ICamera* cam = nullptr;
  ASSERT_EQ(camera->QueryInterface(__uuidof(ICamera), reinterpret_cast<void**>(&cam)), S_OK);
  struct Case {
    const char* name;
    bool cameraAsks, editing;
    double lon, lat;
    int32_t pixel;
  } cases[] = {
      {"the camera does not ask", false, true, lon, lat, 0},
      {"not an edit drawing", true, false, lon, lat, 0},
      {"corrected", true, true, 2 * lon - lon2, 2 * lat - lat2, -99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cam->put_ScreenCorrection(c.cameraAsks ? VARIANT_TRUE : VARIANT_FALSE);
    VectorContainerList::FreeContainer(L()->editContainer);
    L()->geometryCount = 0;
    sky->lastLocatedPixel[0] = sky->lastLocatedPixel[1] = 0;
    sky->screenCorrection = c.editing ? 1 : 0;
    velmar::ComPtr<IPoint> raised = edit_test::MakePoint(lon, lat);
    raised->put_Z(z);
    if (velmar::ComPtr<IZAware> aware(raised.GetInterfacePtr()); aware) aware->put_ZAware(VARIANT_TRUE);
    velmar::ComPtr<IGeometry> point(raised.GetInterfacePtr());
    sky->GeometryToVectorContainers(point);
    sky->screenCorrection = 0;
    GCVertices* E = L()->editContainer;
    ASSERT_NE(E, nullptr);
    ASSERT_EQ(E->count, 1);
    // Within a pixel (about 0.1 degrees here).
    EXPECT_NEAR(E->vertices[0].lon, c.lon, 0.15);
    EXPECT_NEAR(E->vertices[0].lat, c.lat, 0.15);
    EXPECT_EQ(sky->lastLocatedPixel[0], c.pixel);
    // The geometry moved with its anchor.
    velmar::ComPtr<IPoint> moved(point);
    ASSERT_TRUE(moved);
    double x = 0, y = 0;
    moved->QueryCoords(&x, &y);
    EXPECT_NEAR(x, E->vertices[0].lon, 1e-9);
    EXPECT_NEAR(y, E->vertices[0].lat, 1e-9);
  }
  cam->put_ScreenCorrection(VARIANT_FALSE);
  cam->Release();
  L()->absoluteHeights = 0;
}
