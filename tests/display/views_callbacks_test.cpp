// The engine's draw callbacks under Mesa: a layer that draws itself shows
// where its coordinates say, the GL state is the same after each callback,
// pick names reach the selection buffer, and the multi-LOD statistics line.
#include <cmath>

#include "ViewsTestSupport.h"
#include "display/EngineCallbacks.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/StatusBar.h"

// Mesa's selection mode keeps a buffer of its own for the life of the
// process; that is the driver's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:swrast_dri.so\n"; }

namespace {

using namespace views_test;

constexpr double kRad = 3.14159265358979323846 / 180.0;

// Holds just the state these tests compare. Texturing, depth test and current colour are left out,
// so the changes the layer's own Draw makes to them don't count as a difference.
struct GLSnapshot {
  GLboolean lighting, cull;
  GLint matrixMode, modelDepth, projectionDepth, shadeModel, cullFace;
  static GLSnapshot Take() {
    GLSnapshot s{};
    s.lighting = glIsEnabled(GL_LIGHTING);
    s.cull = glIsEnabled(GL_CULL_FACE);
    glGetIntegerv(GL_MATRIX_MODE, &s.matrixMode);
    glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &s.modelDepth);
    glGetIntegerv(GL_PROJECTION_STACK_DEPTH, &s.projectionDepth);
    glGetIntegerv(GL_SHADE_MODEL, &s.shadeModel);
    glGetIntegerv(GL_CULL_FACE_MODE, &s.cullFace);
    return s;
  }
  bool operator==(const GLSnapshot& o) const {
    return lighting == o.lighting && cull == o.cull && matrixMode == o.matrixMode && modelDepth == o.modelDepth &&
           projectionDepth == o.projectionDepth && shadeModel == o.shadeModel && cullFace == o.cullFace;
  }
};

// A host layer that draws a red quad on the globe at (lon, lat) when asked.
struct CustomLayer : IUnknown {
  // half is half the quad's side in globe radii, so 0.05 gives a quad a tenth of a radius wide.
  // during and nameDepth keep what Draw last saw, for the tests to check after the callback has
  // returned.
  double lon = 20, lat = 10, half = 0.05;
  int draws = 0;
  GLSnapshot during{};
  GLint nameDepth = 0;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid != IID_IUnknown && iid != MakeGuid("28416400-6965-4DF1-9823-48973B44179C")) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  // The counts are constants because the layer is a plain member of the fixture: it dies with the
  // fixture, and no Release may delete it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Callers reach Draw by its place in the virtual table. With the three IUnknown methods as 0 to
  // 2, these fillers take 3 to 7, so adding, removing or reordering a virtual method here would
  // send calls to the wrong one.
  virtual HRESULT Pad3() { return E_NOTIMPL; }
  virtual HRESULT Pad4() { return E_NOTIMPL; }
  virtual HRESULT Pad5() { return E_NOTIMPL; }
  virtual HRESULT Pad6() { return E_NOTIMPL; }
  virtual HRESULT Pad7() { return E_NOTIMPL; }
  virtual HRESULT Draw(IUnknown* viewer) {  // 8
    EXPECT_NE(viewer, nullptr);
    ++draws;
    // Taken before Draw changes anything and outside glBegin/glEnd, where GL allows no state
    // queries, so it shows what the callback set up for the layer.
    during = GLSnapshot::Take();
    glGetIntegerv(GL_NAME_STACK_DEPTH, &nameDepth);
    // The unit vector to (lat, lon), with x through latitude 0, longitude 0 and z through the
    // north pole. Latitude 10, longitude 20 gives about (0.925, 0.337, 0.174).
    const double c[3] = {std::cos(lat * kRad) * std::cos(lon * kRad), std::cos(lat * kRad) * std::sin(lon * kRad),
                         std::sin(lat * kRad)};
    // east and north are unit vectors tangent to the globe at c and at right angles to each other,
    // so the quad lies flat on the surface there.
    const double east[3] = {-std::sin(lon * kRad), std::cos(lon * kRad), 0};
    const double north[3] = {-std::sin(lat * kRad) * std::cos(lon * kRad), -std::sin(lat * kRad) * std::sin(lon * kRad),
                             std::cos(lat * kRad)};
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_DEPTH_TEST);
    glColor4f(1, 0, 0, 1);
    glBegin(GL_QUADS);
    // The corners run counter-clockwise seen from outside the globe, which makes the outer side
    // the front face under GL's default winding. The factor 1.001 lifts the centre slightly above
    // the unit sphere.
    for (const auto& [a, b] : {std::pair{-1, -1}, std::pair{1, -1}, std::pair{1, 1}, std::pair{-1, 1}}) {
      glVertex3d(1.001 * c[0] + half * (a * east[0] + b * north[0]), 1.001 * c[1] + half * (a * east[1] + b * north[1]),
                 1.001 * c[2] + half * (a * east[2] + b * north[2]));
    }
    glEnd();
    return S_OK;
  }
  virtual HRESULT Pad9() { return E_NOTIMPL; }
  virtual HRESULT get_InViewMatrix(VARIANT_BOOL* on) {  // 10
    *on = VARIANT_TRUE;
    return S_OK;
  }
};

struct Callbacks : ViewsFixture {
  CustomLayer custom;
  LayerInfo* record = nullptr;
  // Call it after Attach, since it uses the engine manager and the viewer. The record and its data
  // set point at each other: the callback is handed only the inner data set and has to find its
  // way back to the layer.
  void SetUpLayer() {
    record = new LayerInfo();
    record->FillFromLayer(&custom);
    record->dataSet = new vozDataSet(sky->engineManager, u"");
    record->dataSet->SetIsOpenGL(true);
    record->dataSet->SetInternalGlobeLayer(record);
    sky->layerRecords.Add(record);
    sky->AttachLayerToView(record, 0);
    S()->putref_CameraViewer(viewer);
  }
  void DrawFrame() {
    viewer->MakeContextCurrent();
    S()->Redraw(camera);
    // Made current again after the redraw, so that the pixel reads and direct callback calls that
    // follow reach this viewer's context.
    viewer->MakeContextCurrent();
  }
};

TEST_F(Callbacks, SelfDrawingLayerAppearsWhereItsCoordinatesSay) {
  Attach(64, 48);
  SetUpLayer();
  // The same latitude and longitude as the layer's defaults, which puts the quad at the view's
  // centre, pixel (32, 24) of 64 x 48.
  Place(10, 20, 5000);
  DrawFrame();  // the image set has no source: its frames stay incomplete
  EXPECT_GT(custom.draws, 0);
  const render_test::Pixels p = Read();
  const uint8_t* centre = p.At(32, 24);
  EXPECT_GT(centre[0], 200);
  EXPECT_LT(centre[1], 40);
  EXPECT_LT(centre[2], 40);
  const uint8_t* corner = p.At(1, 1);
  EXPECT_FALSE(corner[0] > 200 && corner[1] < 40) << "the quad covers only its own place";
}

TEST_F(Callbacks, StateAfterEachCallbackEqualsTheStateBefore) {
  Attach(64, 48);
  SetUpLayer();
  DrawFrame();
  // In this table 0x2 turns lighting on, smooth shaded unless 0x20 makes it flat; 0x4 turns
  // culling on, of front faces unless 0x40 selects back faces. A -1 means the value is not
  // checked.
  const struct {
    int32_t flags;
    GLboolean lighting, cull;
    GLint shade, face;
  } cases[] = {{0x2 | 0x20, GL_TRUE, GL_FALSE, GL_FLAT, -1},
               {0x2, GL_TRUE, GL_FALSE, GL_SMOOTH, -1},
               {0x4, GL_FALSE, GL_TRUE, -1, GL_FRONT},
               {0x4 | 0x40, GL_FALSE, GL_TRUE, -1, GL_BACK},
               {0, GL_FALSE, GL_FALSE, -1, -1}};
  for (const auto& c : cases) {
    record->renderingFlags = c.flags;
    const GLSnapshot before = GLSnapshot::Take();
    CustomLayerDrawCallback(sky, record->dataSet->GetInternalDataSet(), true, false);
    EXPECT_TRUE(GLSnapshot::Take() == before) << c.flags;
    // Equal state before and after would also hold for a callback that set nothing, so the values
    // seen inside Draw must show that the flags took effect.
    EXPECT_EQ(custom.during.lighting, c.lighting) << c.flags;
    EXPECT_EQ(custom.during.cull, c.cull) << c.flags;
    if (c.shade >= 0) {
      EXPECT_EQ(custom.during.shadeModel, c.shade) << c.flags;
    }
    if (c.face >= 0) {
      EXPECT_EQ(custom.during.cullFace, c.face) << c.flags;
    }
  }
  // The other callbacks leave the state alone too.
  const GLSnapshot before = GLSnapshot::Take();
  DrawVectorContainerCallback(sky, u"/AfterDraw");
  DeferredDrawCallback(sky, false);
  CustomLayerDrawCallback(sky, nullptr, false, false);
  EXPECT_TRUE(GLSnapshot::Take() == before);
  // A set whose record's layer draws nothing of its own: no drawing, no change.
  Ref<ILayer> plain = NewLayer(CLSID_RasterLayer);
  LayerInfo* other = AddRecord(plain.get(), 0);
  other->dataSet->SetInternalGlobeLayer(other);
  const int draws = custom.draws;
  CustomLayerDrawCallback(sky, other->dataSet->GetInternalDataSet(), true, false);
  CustomLayerDrawCallback(sky, record->dataSet->GetInternalDataSet(), false, true);  // no 3D layer interface
  EXPECT_EQ(custom.draws, draws);
  EXPECT_TRUE(GLSnapshot::Take() == before);
}

TEST_F(Callbacks, PickNamesNameTheGraphicsSet) {
  Attach(64, 48);
  SetUpLayer();
  Place(10, 20, 5000);
  DrawFrame();
  custom.half = 0.5;  // covers the view
  GLuint buffer[64] = {};
  // The selection buffer has to be given before entering GL_SELECT. In that mode nothing is
  // rasterised; primitives that meet the view volume leave hit records instead.
  glSelectBuffer(64, buffer);
  glRenderMode(GL_SELECT);
  gmxiDataSet* set = record->dataSet->GetInternalDataSet();
  CustomLayerDrawCallback(sky, set, true, false);
  // Leaving selection mode returns the number of hits, or a negative number if the buffer
  // overflowed, which the check for at least one hit also catches.
  const GLint hits = glRenderMode(GL_RENDER);
  EXPECT_EQ(custom.nameDepth, 3);
  ASSERT_GE(hits, 1);
  ASSERT_EQ(buffer[0], 3u);
  // A hit record is the name count, the minimum and maximum depth, then the names, so these start
  // at word 3. Names are 32 bits wide, so the pointer takes two, low half first:
  // 0x00007F1234567890 would give 0x34567890, then 0x00007F12.
  const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(set));
  EXPECT_EQ(buffer[3], static_cast<GLuint>(bits & 0xFFFFFFFFu));
  EXPECT_EQ(buffer[4], static_cast<GLuint>(bits >> 32));
  EXPECT_EQ(buffer[5], 0xFFFFFFFFu);
}

TEST(MultiLODStatistics, LineListsTheLevelsWithNodesHighestFirst) {
  MLT::MLT_Handler handler(nullptr);
  handler.activeNodes = 12;
  handler.renderedNodes = 5;
  // 3745728 bytes are about 3.57 MB and print as 4MB, so the size is rounded, not cut off; the 100
  // bytes further down print as 0MB.
  handler.renderedBytes = 3 * 1048576 + 600000;
  handler.renderedNodesPerLevel[11] = 2;
  handler.renderedNodesPerLevel[14] = 3;
  EXPECT_EQ(String(MultiLODStatisticsLine(handler, 320, 240)),
            String(u" (320 x 240): 12 active nodes, 5 nodes rendered: 4MB = (3[14]+2[11])"));
  handler.renderedNodesPerLevel[11] = 0;
  handler.renderedNodesPerLevel[14] = 0;
  handler.renderedNodesPerLevel[0] = 1;
  handler.renderedBytes = 100;
  // The totals come from their own fields, not from the levels: 5 nodes are still reported
  // although the levels now add up to 1.
  EXPECT_EQ(String(MultiLODStatisticsLine(handler, 1, 2)), String(u" (1 x 2): 12 active nodes, 5 nodes rendered: 0MB = (1[0])"));
}

TEST_F(Callbacks, GridMeshAndRedrawRequests) {
  VARIANT_BOOL on = 0;
  EXPECT_EQ(static_cast<ISkyvanePriv*>(sky)->put_RenderGridMesh(VARIANT_FALSE), S_FALSE);  // no engine yet
  Attach(32, 24);
  ISkyvanePriv* priv = static_cast<ISkyvanePriv*>(sky);
  EXPECT_EQ(priv->put_RenderGridMesh(VARIANT_TRUE), S_OK);
  EXPECT_EQ(priv->get_RenderGridMesh(&on), S_OK);
  EXPECT_NE(on, 0);
  priv->put_RenderGridMesh(VARIANT_FALSE);
  EXPECT_EQ(priv->get_RenderGridMesh(nullptr), S_FALSE);
  nimbrel::om::OffscreenViewerInfo before, after;
  nimbrel::om::GetOffscreenViewerInfo(viewer, &before);
  // Cleared first so that only the request below can set it; for the same reason the invalidations
  // are compared with a count taken just before.
  sky->redrawPending = 0;
  sky->RequestRefreshAllViewers();
  nimbrel::om::GetOffscreenViewerInfo(viewer, &after);
  EXPECT_EQ(sky->redrawPending.load(), 1);
  EXPECT_EQ(after.invalidations, before.invalidations + 1);
}

}  // namespace
