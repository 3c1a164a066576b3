// Drawing cooked trees from their scene layer: nodes chosen by their lod
// threshold against the view, loaded a few per frame, drawn with their
// textures, and picked.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "SceneLayerFolder.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/arborell/SceneLayerTree.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Layer3DProperties.h"
#include "tests/platform/opengl/GlTestWindow.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::gl::test::Frame;
using nimbrel::gl::test::GlWindow;
using nimbrel::gl::test::Rgba;
using nimbrel::test::SceneLayerFolder;

// Metres in one unit of the drawn globe, whose surface lies at distance 1 from the origin.
constexpr double kRadius = 6378137.0;
constexpr int kSize = 128;

// The process id keeps runs side by side apart. Only the parent folder is created; the named one
// is left to SceneLayerFolder::Write.
fs::path Folder(const char* name) {
  const fs::path p = fs::temp_directory_path() / ("nimbrel-mlt-draw-" + std::to_string(getpid())) / name;
  fs::create_directories(p.parent_path());
  return p;
}

void Globe(double lon, double lat, double height, double out[3]) {
  // Heights become a factor on the unit sphere: 1000 km gives s of about 1.157.
  const double s = (kRadius + height) / kRadius, la = lat * M_PI / 180, lo = lon * M_PI / 180;
  out[0] = std::cos(la) * std::cos(lo) * s, out[1] = std::cos(la) * std::sin(lo) * s, out[2] = std::sin(la) * s;
}

// Looks straight down at (lon, lat) from altKm with north up.
void LookDown(double lon, double lat, double altKm) {
  double eye[3], at[3];
  Globe(lon, lat, altKm * 1000, eye);
  Globe(lon, lat, 0, at);
  // The clip planes follow the altitude in globe radii, and the extra 2 is the globe's diameter.
  // From 1000 km d is about 0.157, so near is 0.016 and far 3.57.
  const double d = altKm * 1000 / kRadius;
  glViewport(0, 0, kSize, kSize);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluPerspective(20.0, 1.0, d * 0.1, d * 10 + 2);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  // Up is the polar axis, which puts north at the top but gives no view at the poles, where it is
  // parallel to the line of sight.
  gluLookAt(eye[0], eye[1], eye[2], at[0], at[1], at[2], 0, 0, 1);
}

// Compares red, green and blue one by one and ignores alpha; a difference equal to the tolerance
// still passes.
bool Near(const Rgba& a, const uint8_t (&b)[3], int tolerance = 12) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(int(a[k]) - int(b[k])) > tolerance) return false;
  return true;
}

struct DrawFixture : ::testing::Test {
  GlWindow gl{kSize, kSize};
  Frame frame;
  void SetUp() override {
    if (!gl.Ready() || !gl.MakeCurrent()) GTEST_SKIP() << "no OpenGL context";
  }
  // Draws until the tree asks for no further frame (at most 20), then reads
  // the frame back; the last status.
  template <class F>
  uint32_t DrawFrames(F draw, int* frames = nullptr) {
    uint32_t status = 0;
    int n = 0;
    do {
      nimbrel::gl::test::ClearTo({0, 0, 0, 255});
      status = draw();
      ++n;
    } while ((status & MLT::kDrawAnotherFrame) && n < 20);
    glFinish();
    SwapBuffers(gl.dc);
    EXPECT_TRUE(nimbrel::gl::test::ReadFrame(gl.window, frame));
    // A count of 20 means the tree may still have been asking for frames when the loop gave up.
    if (frames) *frames = n;
    return status;
  }
};

TEST(SceneLayerTree, LayersThatCannotBeDrawnAreRefusedWithTheirReason) {
  // Each spoil function gets a folder that was already written in full. Those that change a field
  // of s must call Write again, because the fields count only while writing.
  struct Case {
    const char* what;
    void (*spoil)(SceneLayerFolder&, const fs::path&);
    const char* reason;
  } cases[] = {
      {"no folder", [](SceneLayerFolder&, const fs::path& p) { fs::remove_all(p); }, "no scene layer document"},
      {"not JSON", [](SceneLayerFolder& s, const fs::path& p) { s.WriteText(p / "3dSceneLayer.json", "{\"layerType\":"); },
       "not JSON"},
      {"a point layer", [](SceneLayerFolder& s, const fs::path& p) { s.layerType = "Point", s.Write(p); },
       "not a 3D object layer"},
      {"a projected layer", [](SceneLayerFolder& s, const fs::path& p) { s.wkid = 3857, s.Write(p); },
       "not in a geographic reference"},
      {"no node pages", [](SceneLayerFolder& s, const fs::path& p) { s.withNodePages = false, s.Write(p); },
       "no node pages"},
      {"no page file", [](SceneLayerFolder&, const fs::path& p) { fs::remove_all(p / "nodepages"); }, "no nodes"},
      {"a package that is no zip", [](SceneLayerFolder& s, const fs::path& p) {
         // The path itself becomes a file here, so it is taken for a package and not for a folder.
         fs::remove_all(p);
         s.WriteText(p, "PK but not a zip");
       }, "not a readable package"},
  };
  const fs::path p = Folder("refused");
  // Each reason is searched for as a part of the message, so wording around it may change. The
  // folder is removed after each case because the last one leaves a file in its place.
  for (const Case& c : cases) {
    SceneLayerFolder s;
    s.Write(p);
    c.spoil(s, p);
    std::string why;
    EXPECT_EQ(MLT::SceneLayerTree::Open(String::FromUtf8(p.string()), &why), nullptr) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    fs::remove_all(p);
  }
  SceneLayerFolder s;
  s.Write(p);
  std::string why;
  auto tree = MLT::SceneLayerTree::Open(String::FromUtf8(p.string()), &why);
  ASSERT_NE(tree, nullptr) << why;
  // The root counts as a node although it has no mesh: one root, the parent and two children.
  EXPECT_EQ(tree->NodeCount(), 4);
  // An index far beyond the entries read is passed over (the node table
  // grows with the pages, not with the numbers in them).
  s.WriteText(p / "nodepages" / "1.json", "{\"nodes\":[{\"index\":3000000,\"children\":[]}]}");
  tree = MLT::SceneLayerTree::Open(String::FromUtf8(p.string()), &why);
  ASSERT_NE(tree, nullptr) << why;
  EXPECT_EQ(tree->NodeCount(), 4);
}

TEST_F(DrawFixture, TheParentIsDrawnFromAfarAndItsChildrenFromNearby) {
  SceneLayerFolder s;
  const fs::path p = Folder("lod");
  s.Write(p);
  std::string why;
  auto tree = MLT::SceneLayerTree::Open(String::FromUtf8(p.string()), &why);
  ASSERT_NE(tree, nullptr) << why;
  // No callbacks are needed, since this tree comes from files and nothing is cooked.
  MLT::MLT_Handler handler(nullptr);
  MLT::SceneDrawCounts counts;
  // Translates the counts into the status bits that DrawFrames loops on; counts keeps the values
  // of the last frame for the checks. The 8 is the number of nodes that may load per frame.
  auto draw = [&] {
    counts = tree->Draw(&handler, kRadius, 8, false, 0);
    return (counts.drewSomething ? MLT::kDrawSomething : 0u) | (counts.wantsAnotherFrame ? MLT::kDrawAnotherFrame : 0u);
  };

  // From 4000 km the square covers fewer pixels than its threshold.
  LookDown(s.lon, s.lat, 4000);
  // At 20 degrees of view over 128 pixels a pixel covers about 11 km from here, so the square is
  // some 20 pixels high, well under the threshold of 60.
  EXPECT_EQ(DrawFrames(draw), MLT::kDrawSomething);
  EXPECT_EQ(counts.rendered, 1);
  // Levels count from the root at 0, so the parent is on level 1 and its children on level 2.
  EXPECT_EQ(counts.perLevel[1], 1);
  // The two samples lie on either side of the middle, where the children would show two different
  // colours.
  EXPECT_TRUE(Near(frame.At(kSize / 2 - 4, kSize / 2), s.colours[0]));
  EXPECT_TRUE(Near(frame.At(kSize / 2 + 4, kSize / 2), s.colours[0]));
  EXPECT_TRUE(Near(frame.At(2, 2), {0, 0, 0})) << "nothing outside the square";

  // From 1000 km: the west (green) and east (blue) halves.
  LookDown(s.lon, s.lat, 1000);
  // A pixel now covers about 2.8 km, so the square is some 80 pixels high and passes the threshold
  // of 60.
  EXPECT_EQ(DrawFrames(draw), MLT::kDrawSomething);
  EXPECT_EQ(counts.rendered, 2);
  EXPECT_EQ(counts.perLevel[2], 2);
  EXPECT_TRUE(Near(frame.At(kSize / 2 - 10, kSize / 2), s.colours[1]));
  EXPECT_TRUE(Near(frame.At(kSize / 2 + 10, kSize / 2), s.colours[2]));
  // The parent loaded for the distant view is still held beside the two children.
  EXPECT_EQ(tree->LoadedNodes(), 3);

  // Looking away: nothing needed, nothing drawn.
  LookDown(s.lon + 90, s.lat, 1000);
  // The status is 0 and not just free of the drawing bit: nodes out of view must not ask for
  // another frame either.
  EXPECT_EQ(DrawFrames(draw), 0u);
  EXPECT_EQ(counts.rendered, 0);
}

TEST_F(DrawFixture, NodesLoadAFewPerFrameAndTheParentStandsInMeanwhile) {
  SceneLayerFolder s;
  const fs::path p = Folder("budget");
  s.Write(p);
  std::string why;
  auto tree = MLT::SceneLayerTree::Open(String::FromUtf8(p.string()), &why);
  ASSERT_NE(tree, nullptr) << why;
  MLT::MLT_Handler handler(nullptr);
  // The parent first, from afar.
  LookDown(s.lon, s.lat, 4000);
  // One load is enough here, because the root has no mesh and the children are not wanted from
  // this distance.
  EXPECT_FALSE(tree->Draw(&handler, kRadius, 1, false, 0).wantsAnotherFrame);
  // Nearby, one node per frame: the parent is drawn until both children are in.
  LookDown(s.lon, s.lat, 1000);
  // This frame can load only one of the two children. Drawing it alone would leave half of the
  // square empty, so the parent is drawn and another frame is asked for.
  MLT::SceneDrawCounts c = tree->Draw(&handler, kRadius, 1, false, 0);
  EXPECT_TRUE(c.wantsAnotherFrame);
  EXPECT_EQ(c.perLevel[1], 1) << "the parent stands in for its children";
  // The second child arrives within this call and both are drawn at once, so no further frame is
  // needed.
  c = tree->Draw(&handler, kRadius, 1, false, 0);
  EXPECT_FALSE(c.wantsAnotherFrame);
  EXPECT_EQ(c.perLevel[2], 2);
}

TEST_F(DrawFixture, SpoiledNodesAreLeftOutWithoutEndlessFrames) {
  // Node 2, the west half, is the one spoiled in the first three cases, so node 3 must look right
  // in all of them.
  struct Case {
    const char* what;
    void (*spoil)(SceneLayerFolder&, const fs::path&);
    int rendered;     // from nearby
    bool westShown;   // the west half's colour at its place
  } cases[] = {
      {"a truncated geometry", [](SceneLayerFolder& s, const fs::path& p) {
         std::vector<uint8_t> g = s.Geometry(2);
         // Cuts the 240 bytes to 220, which removes the feature's id and face range and the last
         // vertex colour.
         g.resize(g.size() - 20);
         s.WriteBytes(p / "nodes" / "2" / "geometries" / "0.bin", g);
       }, 1, false},
      {"a missing geometry", [](SceneLayerFolder&, const fs::path& p) { fs::remove(p / "nodes" / "2" / "geometries" / "0.bin"); },
       1, false},
      {"a texture that does not decode", [](SceneLayerFolder& s, const fs::path& p) {
         // The geometry is still good, so the node counts as rendered, only without its own
         // colour: two rendered, west not shown.
         s.WriteText(p / "nodes" / "2" / "textures" / "0.png", "not an image");
       }, 2, false},
      {"children that lead back up", [](SceneLayerFolder& s, const fs::path& p) {
         // Names the root, the node itself, one child twice and a node that does not exist; a walk
         // that followed them all would loop or draw node 3 twice.
         s.childrenOfNode1 = "[0,1,2,3,3,99]";
         s.Write(p);
       }, 2, true},
  };
  for (const Case& c : cases) {
    SceneLayerFolder s;
    const fs::path p = Folder("spoiled");
    s.Write(p);
    c.spoil(s, p);
    std::string why;
    auto tree = MLT::SceneLayerTree::Open(String::FromUtf8(p.string()), &why);
    ASSERT_NE(tree, nullptr) << c.what << ": " << why;
    MLT::MLT_Handler handler(nullptr);
    MLT::SceneDrawCounts counts;
    LookDown(s.lon, s.lat, 1000);
    int frames = 0;
    DrawFrames(
        [&] {
          counts = tree->Draw(&handler, kRadius, 8, false, 0);
          return counts.wantsAnotherFrame ? MLT::kDrawAnotherFrame : 0u;
        },
        &frames);
    // Eight loads per frame cover the whole tree, so a second frame could only come from trying a
    // spoiled node again.
    EXPECT_EQ(frames, 1) << c.what;
    EXPECT_EQ(counts.rendered, c.rendered) << c.what;
    EXPECT_EQ(Near(frame.At(kSize / 2 - 10, kSize / 2), s.colours[1]), c.westShown) << c.what;
    EXPECT_TRUE(Near(frame.At(kSize / 2 + 10, kSize / 2), s.colours[2])) << c.what;
  }
}

TEST_F(DrawFixture, PicksNameTheNodeAndTheFeatureUnderTheRay) {
  SceneLayerFolder s;
  const fs::path p = Folder("pick");
  s.Write(p);
  std::string why;
  auto tree = MLT::SceneLayerTree::Open(String::FromUtf8(p.string()), &why);
  ASSERT_NE(tree, nullptr) << why;
  MLT::MLT_Handler handler(nullptr);
  LookDown(s.lon, s.lat, 1000);
  // One frame with room for eight loads brings both halves in before the rays are cast.
  tree->Draw(&handler, kRadius, 8, false, 0);
  // The square reaches 1 degree from its centre, so 0.5 east falls on node 3, 0.5 west on node 2,
  // and 1.5 east misses.
  struct Case {
    double lon, lat;
    bool hit;
    int64_t node;
  } cases[] = {{s.lon + 0.5, s.lat, true, 3}, {s.lon - 0.5, s.lat + 0.5, true, 2}, {s.lon + 1.5, s.lat, false, -1}};
  for (const Case& c : cases) {
    double from[3], to[3];
    // The ray starts 500 km up and points at the ground straight below. Its direction is not
    // scaled to length 1.
    Globe(c.lon, c.lat, 500000, from);
    Globe(c.lon, c.lat, 0, to);
    const double dir[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
    MLT::SceneHit hit;
    ASSERT_EQ(tree->Pick(from, dir, &hit), c.hit) << c.lon;
    if (!c.hit) continue;
    EXPECT_EQ(hit.node, c.node);
    // The feature ids come from SceneLayerFolder::Geometry, so node 3 answers with 103.
    EXPECT_EQ(hit.feature, 100u + uint64_t(c.node));
    double onTop[3];
    Globe(c.lon, c.lat, s.height, onTop);
    // On the flat triangles, which sag below the curved top by a few hundred metres.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(hit.point[k], onTop[k], 2000.0 / kRadius);
  }
  // A pick pass draws under the features' names.
  GLuint names[64] = {};
  // The buffer has to be named before entering select mode. The 64 entries hold 16 records of one
  // name each.
  glSelectBuffer(64, names);
  glRenderMode(GL_SELECT);
  glInitNames();
  // A name can be replaced only when the stack is not empty, so one placeholder goes on first.
  glPushName(0);
  EXPECT_TRUE(tree->Draw(&handler, kRadius, 8, true, 0).drewSomething);
  // Leaving select mode returns the number of hit records. Each has a name count, two depths and
  // then its names, so with one name per record the names are at entries 3 and 7.
  const GLint hits = glRenderMode(GL_RENDER);
  ASSERT_EQ(hits, 2);
  EXPECT_EQ(names[3], 102u);
  EXPECT_EQ(names[7], 103u);
}

// 3D settings naming a tree (a scene layer path or a cook's tree name).
struct Settings final : I3DProperties, IMultiLODSettings {
  std::u16string name;
  std::atomic<ULONG> refs{1};
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    // IUnknown is always answered through I3DProperties, as the cast would be ambiguous between
    // two bases and COM expects one identity per object.
    if (riid == IID_IUnknown || riid == I3DProperties::kIID) *ppv = static_cast<I3DProperties*>(this);
    else if (riid == IMultiLODSettings::kIID) *ppv = static_cast<IMultiLODSettings*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT get_Illuminate(VARIANT_BOOL* on) override { return *on = 0, S_OK; }
  HRESULT get_SmoothShading(VARIANT_BOOL* on) override { return *on = 0, S_OK; }
  HRESULT get_DepthPriority(LONG* v) override { return *v = 0, S_OK; }
  HRESULT get_FaceCulling(LONG* m) override { return *m = 0, S_OK; }
  HRESULT ApplyHeightScale() override { return S_OK; }
  HRESULT put_MultiLODMode(LONG) override { return S_OK; }
  HRESULT get_MultiLODMode(LONG* m) override { return *m = 1, S_OK; }
  // Every call hands out a new string, which by COM convention the caller frees.
  HRESULT get_TreeName(BSTR* n) override { return *n = SysAllocString(name.c_str()), S_OK; }
};

// The handler knows a layer by its address, so the tests compare picks and lookups with the
// pointer to this object.
struct Layer final : IUnknown {
  std::atomic<ULONG> refs{1};
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST_F(DrawFixture, TheHandlerDrawsItsLayersTreesAndReadsThemAgainWhenTheTreeIsSelected) {
  SceneLayerFolder s;
  const fs::path p = Folder("handler");
  s.Write(p);
  Settings settings;
  // The name has to be set before AddLayer, as the checks right after it expect the scene layer to
  // be open.
  settings.name = String::FromUtf8(p.string()).c_str();
  Settings cooked;
  cooked.name = u"a tree to cook";
  Layer layer, other;
  MLT::MLT_Handler handler(nullptr);
  // The cast picks one of the two bases, since a Settings pointer alone could become an IUnknown
  // in two ways.
  handler.AddLayer(&layer, static_cast<I3DProperties*>(&settings), nullptr);
  handler.AddLayer(&other, static_cast<I3DProperties*>(&cooked), nullptr);
  ASSERT_NE(handler.GetSceneLayer(&layer), nullptr);
  EXPECT_EQ(handler.GetSceneLayer(&other), nullptr) << "a name that is no scene layer";

  LookDown(s.lon, s.lat, 1000);
  EXPECT_EQ(DrawFrames([&] { return handler.Draw(nullptr, true); }), MLT::kDrawSomething);
  EXPECT_EQ(handler.Draw(nullptr, false), 0u) << "everything is drawn in the first call";
  EXPECT_EQ(handler.renderedNodes, 2);
  EXPECT_EQ(handler.activeNodes, 2) << "the parent is never needed from nearby";
  EXPECT_EQ(handler.renderedNodesPerLevel[2], 2);
  const int64_t bytes = handler.renderedBytes;
  // Each node holds 6 vertices of 36 bytes and 32 x 32 pixels of 3 bytes, 216 + 3072 = 3288, so
  // two nodes make 6576.
  EXPECT_EQ(bytes, 2 * (6 * 36 + 32 * 32 * 3));
  EXPECT_TRUE(Near(frame.At(kSize / 2 + 10, kSize / 2), s.colours[2]));

  // A pick through the handler names the layer.
  double from[3], to[3];
  // Half a degree east of the centre, over node 3, so the feature expected below is 103.
  Globe(s.lon + 0.5, s.lat, 500000, from);
  Globe(s.lon + 0.5, s.lat, 0, to);
  const double dir[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
  IUnknown* picked = nullptr;
  MLT::SceneHit hit;
  ASSERT_TRUE(handler.Pick(from, dir, &picked, &hit));
  EXPECT_EQ(picked, static_cast<IUnknown*>(&layer));
  EXPECT_EQ(hit.feature, 103u);

  // Hidden: nothing drawn, nothing picked.
  handler.SetVisibility(&layer, false);
  EXPECT_EQ(DrawFrames([&] { return handler.Draw(nullptr, true); }), 0u);
  EXPECT_FALSE(handler.Pick(from, dir, &picked, &hit));
  // Shown again, so that the later frames have something to draw.
  handler.SetVisibility(&layer, true);

  // The scene layer rewritten with other colours and smaller textures:
  // selecting the layer's tree reads it again.
  s.colours[2][0] = 240, s.colours[2][1] = 240, s.colours[2][2] = 20;
  s.Write(p);
  // Set before the selection, so that the textures read again are already bound by it.
  handler.maximumTextureSize = 8;
  handler.BeginSelection(&layer);
  BSTR name = SysAllocString(settings.name.c_str());
  EXPECT_EQ(handler.SelectCurrentLODRoot(name, &layer, nullptr, true), S_OK);
  EXPECT_FALSE(handler.IsCookingNow()) << "nothing is cooked";
  BSTR missing = SysAllocString(u"/no/such/scene/layer");
  // A path that does not open fails without replacing the tree the layer already has.
  EXPECT_EQ(handler.SelectCurrentLODRoot(missing, &layer, nullptr, true), E_FAIL);
  handler.EndSelection();
  SysFreeString(name);
  SysFreeString(missing);
  ASSERT_NE(handler.GetSceneLayer(&layer), nullptr) << "the tree read last stays";
  DrawFrames([&] { return handler.Draw(nullptr, true); });
  EXPECT_TRUE(Near(frame.At(kSize / 2 + 10, kSize / 2), s.colours[2]));
  // 32 is halved twice to reach 8, so each node now takes 216 + 192 = 408 bytes, 816 for both.
  EXPECT_EQ(handler.renderedBytes, 2 * (6 * 36 + 8 * 8 * 3)) << "textures halved to the maximum size";
  EXPECT_TRUE(handler.Remove(&layer));
  // Back to the test's own reference, so Remove left none behind in the handler.
  EXPECT_EQ(layer.refs, 1u);
  // Removes the folder of the whole process, including what the other tests left. Each test writes
  // its own folder first, so their order does not matter.
  fs::remove_all(p.parent_path());
}

}  // namespace
