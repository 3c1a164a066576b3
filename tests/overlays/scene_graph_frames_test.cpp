// Frames on Mesa with the display's own scene graph registered as its
// listener: a great-circle track across the equator and the outline of
// Tasmania (GSHHS, as a host would feed it point by point) are drawn after
// the globe where the frame's own matrices put them, and only there.
#include <gdal.h>
#include <ogr_api.h>
#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "display/ISkyvanePriv.h"
#include "display/ISkyvaneVectors.h"
#include "overlays/GvContainer.h"
#include "overlays/GvRubberband.h"
#include "overlays/GvRubberbandOutline.h"
#include "overlays/GvVertices.h"
#include "platform/com/Bstr.h"
#include "tests/overlays/SceneGraphTestSupport.h"
#include "tests/render/FrameTestSupport.h"

using render_test::Pixels;
using scene_graph_test::Make;
using scene_graph_test::Text;

namespace {

// Keeps the matrices and viewport in force when the scene graph draws.
struct MatrixProbe : scene_graph_test::StackObject<IGvDrawable> {
  double modelview[16] = {}, projection[16] = {};
  GLint viewport[4] = {};
  bool seen = false;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == __uuidof(IGvDrawable)) {
      *ppv = static_cast<IGvDrawable*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Draw(IUnknown*) override {
    glGetDoublev(GL_MODELVIEW_MATRIX, modelview);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_VIEWPORT, viewport);
    seen = true;
    return S_OK;
  }
};

struct GeoPoint {
  double lon, lat;
};

struct SceneGraphFrame : render_test::FrameFixture {
  IGvContainer* root = nullptr;
  MatrixProbe probe;
  std::vector<IUnknown*> kept;

  void TearDown() override {
    if (root) {
      root->Remove(Text(u"/"));
      root->Release();
    }
    for (IUnknown* object : kept) object->Release();
    render_test::FrameFixture::TearDown();
  }
  IGvContainer* DisplayRoot() {
    ISkyvaneVectors* vectors = nullptr;
    EXPECT_EQ(sky->QueryInterface(__uuidof(ISkyvaneVectors), reinterpret_cast<void**>(&vectors)), S_OK);
    IUnknown* container = nullptr;
    EXPECT_EQ(vectors->get_VectorContainer(&container), S_OK);
    vectors->Release();
    IGvContainer* itf = nullptr;
    if (container) container->QueryInterface(__uuidof(IGvContainer), reinterpret_cast<void**>(&itf));
    if (container) container->Release();
    return itf;
  }
  // The display's root, registered as the listener before the attach.
  void AttachWithRoot(int width, int height) {
    root = DisplayRoot();
    ASSERT_NE(root, nullptr);
    ISkyvanePriv* priv = nullptr;
    ASSERT_EQ(sky->QueryInterface(__uuidof(ISkyvanePriv), reinterpret_cast<void**>(&priv)), S_OK);
    ASSERT_EQ(priv->putref_Listener(root), S_OK);
    priv->Release();
    Attach(width, height);
    // The scene graph draws in the camera's viewer, as layers do.
    S()->putref_CameraViewer(viewer);
  }
  // A band of the kind through the points at the path of the container.
  void AddBand(IGvContainer* into, const std::vector<GeoPoint>& points, LONG kind, const char16_t* path) {
    IGvRubberband* band =
        kind == 4 ? Make<GvRubberbandOutline, IGvRubberband>() : Make<GvRubberband, IGvRubberband>();
    IGvVertices* node = Make<GvVertices, IGvVertices>();
    kept.push_back(band);
    kept.push_back(node);
    ASSERT_EQ(band->Init(kind), S_OK);
    for (const GeoPoint& p : points) {
      double x = 0, y = 0, z = 0;
      ASSERT_EQ(into->ToScenePoint(p.lon, p.lat, 1.0, &x, &y, &z), S_OK);
      ASSERT_EQ(band->AddPoint(x, y, z), S_OK);
    }
    GCVertices* vertices = nullptr;
    ASSERT_EQ(band->get_Vertices(&vertices), S_OK);
    ASSERT_EQ(node->putref_Vertices(vertices), S_OK);
    ASSERT_EQ(into->Add(Text(path), node), S_OK);
  }
  Pixels Frame() {
    EXPECT_EQ(DrawUntilComplete(), S_OK);
    return Read();
  }
  static bool Same(const Pixels& a, const Pixels& b, int x, int y) { return std::equal(a.At(x, y), a.At(x, y) + 3, b.At(x, y)); }
  // Red dominates somewhere within one pixel of (x, y).
  static bool RedNear(const Pixels& p, int x, int y) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int px = std::clamp(x + dx, 0, p.width - 1), py = std::clamp(y + dy, 0, p.height - 1);
        const uint8_t* c = p.At(px, py);
        if (c[0] > c[1] + 60 && c[0] > c[2] + 60) return true;
      }
    return false;
  }
  std::vector<GeoPoint> Track() const { return {{-10, 0}, {10, 0}}; }
};

TEST_F(SceneGraphFrame, ATrackShowsAlongItsGreatCircleAndNowhereElse) {
  AttachWithRoot(320, 240);
  Place(0, 0, 8000);
  const Pixels without = Frame();
  ASSERT_EQ(root->Add(Text(u"/AfterDraw/Probe"), &probe), S_OK);
  AddBand(root, Track(), 3, u"/AfterDraw/Track");
  const Pixels with = Frame();
  ASSERT_TRUE(probe.seen);
  int onTrack = 0, red = 0;
  for (double lon = -9; lon <= 9; lon += 1.5) {
    int x = 0, y = 0;
    ASSERT_TRUE(Project(lon, 0, &x, &y)) << lon;
    ++onTrack;
    if (RedNear(with, x, y)) ++red;
  }
  EXPECT_GE(red, onTrack - 1) << red << " of " << onTrack << " samples along the track are red";
  // Away from it (ten degrees north and south) nothing changed.
  for (double lon = -9; lon <= 9; lon += 3)
    for (double lat : {-10.0, 10.0}) {
      int x = 0, y = 0;
      ASSERT_TRUE(Project(lon, lat, &x, &y));
      EXPECT_TRUE(Same(without, with, x, y)) << lon << "," << lat;
    }

  // The subtree hidden: the frame without the track.
  ASSERT_EQ(root->put_Visible(Text(u"/AfterDraw"), VARIANT_FALSE), S_OK);
  const Pixels hidden = Frame();
  int changed = 0;
  for (int y = 0; y < hidden.height; ++y)
    for (int x = 0; x < hidden.width; ++x) changed += Same(without, hidden, x, y) ? 0 : 1;
  EXPECT_EQ(changed, 0);
}

TEST_F(SceneGraphFrame, TheOutlineOfTasmaniaTintsItsInteriorAndNotTheSea) {
  GDALAllRegister();
  GDALDatasetH shapes = GDALOpenEx("/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp", GDAL_OF_VECTOR,
                                   nullptr, nullptr, nullptr);
  if (shapes == nullptr) GTEST_SKIP() << "python-cartopy-data is not installed";
  OGRLayerH layer = GDALDatasetGetLayer(shapes, 0);
  OGRGeometryH inside = OGR_G_CreateGeometry(wkbPoint);
  OGR_G_SetPoint_2D(inside, 0, 146.5, -42.0);
  std::vector<GeoPoint> outline;
  OGR_L_ResetReading(layer);
  while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
    OGRGeometryH g = OGR_F_GetGeometryRef(feature);
    if (g != nullptr && outline.empty() && OGR_G_Contains(g, inside)) {
      OGRGeometryH ring = OGR_G_GetGeometryRef(g, 0);
      // The ring closes on its first point; the outline closes itself.
      for (int i = 0; i + 1 < OGR_G_GetPointCount(ring); ++i) outline.push_back({OGR_G_GetX(ring, i), OGR_G_GetY(ring, i)});
    }
    OGR_F_Destroy(feature);
  }
  OGR_G_DestroyGeometry(inside);
  GDALClose(shapes);
  ASSERT_GT(outline.size(), 10u);

  AttachWithRoot(320, 240);
  // Straight above the island's interior: the centre pixel is inside it,
  // and a quarter of the frame to the east lies the Tasman Sea.
  Place(-42, 146.6, 4000);
  const Pixels without = Frame();
  AddBand(root, outline, 4, u"/AfterDraw/Area");
  const Pixels with = Frame();
  const uint8_t* a = without.At(160, 120);
  const uint8_t* b = with.At(160, 120);
  EXPECT_GT(int(b[2]) - int(b[0]), int(a[2]) - int(a[0]) + 10) << "the interior is bluer";
  EXPECT_TRUE(Same(without, with, 240, 120)) << "the sea beside it is not tinted";
  EXPECT_TRUE(Same(without, with, 0, 0));
  EXPECT_TRUE(Same(without, with, 319, 239));
}

TEST_F(SceneGraphFrame, OnlyTheRegisteredRootIsDrawnAndASecondViewerKeepsIt) {
  AttachWithRoot(160, 120);
  Place(0, 0, 8000);
  const Pixels without = Frame();
  // A container the display does not know: never drawn.
  IGvContainer* other = Make<GvContainer, IGvContainer>();
  kept.push_back(other);
  ASSERT_EQ(other->Init(static_cast<ISkyvane3*>(sky)), S_OK);
  ASSERT_EQ(other->Add(Text(u"/AfterDraw/Probe"), &probe), S_OK);
  AddBand(other, Track(), 3, u"/AfterDraw/Track");
  const Pixels unregistered = Frame();
  EXPECT_FALSE(probe.seen);
  int changed = 0;
  for (int y = 0; y < without.height; ++y)
    for (int x = 0; x < without.width; ++x) changed += Same(without, unregistered, x, y) ? 0 : 1;
  EXPECT_EQ(changed, 0);
  other->Remove(Text(u"/"));

  // The display's own root, then a second viewer: its attach initialises
  // the root again, and the track stays.
  ASSERT_EQ(root->Add(Text(u"/AfterDraw/Probe"), &probe), S_OK);
  AddBand(root, Track(), 3, u"/AfterDraw/Track");
  ISceneViewer* second = nullptr;
  ASSERT_EQ(nimbrel::om::CreateOffscreenViewer(64, 48, 0, u"second", &second), S_OK);
  ASSERT_EQ(S()->AddViewer(second), S_OK);
  VARIANT_BOOL exists = 0;
  ASSERT_EQ(root->Exists(Text(u"/AfterDraw/Track"), &exists), S_OK);
  EXPECT_NE(exists, 0);
  const Pixels with = Frame();
  ASSERT_TRUE(probe.seen);
  int x = 0, y = 0;
  ASSERT_TRUE(Project(0, 0, &x, &y));
  EXPECT_TRUE(RedNear(with, x, y));
  S()->RemoveViewer(second);
  second->Release();
}

}  // namespace
