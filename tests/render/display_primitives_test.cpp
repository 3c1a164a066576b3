// The display's immediate-mode primitives: strips and fans as independent
// triangles of the handler's recording, colours, textures and vertices in
// the drawing tree, the gate, and the tessellator's loading lock.
#include <cmath>
#include <thread>
#include <vector>

#include "platform/arborell/MLTHandler.h"
#include "platform/orbicon/EngineTypes.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/render/DrapeFrameSupport.h"
#include "textures/GCTexture.h"

using drape_test::DrapeFrame;

namespace {

struct Primitives : DrapeFrame {
  void SetUp() override {
    DrapeFrame::SetUp();
    h = sky->Handler();
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override {
    if (h && h->IsRecording()) h->PostRecord(false);
    sky->drawMode = 0;
    sky->drawTree = nullptr;
    delete tree;
    DrapeFrame::TearDown();
  }
  IDisplay3DPriv3* P() { return static_cast<IDisplay3DPriv3*>(sky); }
  void Record() {
    ASSERT_NE(h->GetCookerContext(), nullptr);
    h->GetCookerContext()->InitCTX();
    h->ResetNodeCount(5, nullptr, nullptr, 1.0);
    ASSERT_TRUE(h->IsRecording());
  }
  void Tree() {
    tree = new GCacheTree();
    sky->drawTree = tree;
    sky->drawMode = 2;
  }
  // The colour node the last colour slot left current.
  std::vector<int> CurrentColor() const {
    auto* node = static_cast<GCacheColor*>(tree->Node(tree->current));
    if (node == nullptr) return {};
    return {node->rgba[0], node->rgba[1], node->rgba[2], node->rgba[3]};
  }
  MLT::MLT_Handler* h = nullptr;
  GCacheTree* tree = nullptr;
};

TEST_F(Primitives, RecordedStripsAndFansBecomeIndependentTriangles) {
  Record();
  const double p[5][3] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}};
  struct Case {
    const char* name;
    HRESULT (IDisplay3DPriv3::*begin)();
    std::vector<int> triangles;  // indices of P1..P5
  } cases[] = {
      {"strip", &IDisplay3DPriv3::BeginTriangleStrip, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
      {"fan", &IDisplay3DPriv3::BeginTriangleFan, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h->receivedVertices.clear();
    ASSERT_EQ((P()->*c.begin)(), S_OK);
    ASSERT_EQ(P()->BeginPrimitive(5, VARIANT_FALSE, VARIANT_TRUE), S_OK);
    EXPECT_EQ(h->lastVertexCount, 9);  // the corners of three triangles
    for (const auto& v : p) {
      double position[3] = {v[0], v[1], v[2]};
      double normal[3] = {0, 0, 2};
      EXPECT_EQ(P()->AddVertices81(position, normal), S_OK);
      EXPECT_EQ(normal[2], 1.0);  // the unit normal goes back to the caller
    }
    ASSERT_EQ(h->receivedVertices.size(), c.triangles.size());
    for (size_t i = 0; i < c.triangles.size(); ++i) {
      EXPECT_EQ(h->receivedVertices[i].position[0], p[c.triangles[i]][0]) << i;
      EXPECT_EQ(h->receivedVertices[i].normal[2], 1.0f) << i;
    }
    EXPECT_EQ(P()->EndPrimitive(), S_OK);
  }
  // Counts in wrapping arithmetic: unknown stays negative, huge ones do not trap.
  struct Count {
    LONG given, passed;
  } counts[] = {{-1, -9}, {2, 0}, {0x7FFFFFFF, LONG(0x7FFFFFF7)}};
  for (const Count& c : counts) {
    P()->BeginTriangleStrip();
    EXPECT_EQ(P()->BeginPrimitive(c.given, VARIANT_FALSE, VARIANT_FALSE), S_OK);
    EXPECT_EQ(h->lastVertexCount, c.passed);
  }
  h->vertexCountAnswer = 1;  // the handler refuses the primitive
  EXPECT_EQ(P()->BeginPrimitive(3, VARIANT_FALSE, VARIANT_FALSE), E_FAIL);
  h->vertexCountAnswer = 0;
  // The handler's colour of the vertices: the current colour in bytes.
  h->receivedVertices.clear();
  P()->BeginTriangles();
  P()->BeginPrimitive(3, VARIANT_FALSE, VARIANT_FALSE);
  EXPECT_EQ(P()->SetColor91(1, 0.5, 0, 1), S_OK);  // recording: no tree needed
  double position[3] = {1, 2, 3};
  EXPECT_EQ(P()->AddVertices79(position), S_OK);
  ASSERT_EQ(h->receivedVertices.size(), 1u);
  EXPECT_EQ(h->receivedVertices[0].rgba, 0xFF007FFFu);
  // A line strip's plain vertices are not triangles.
  P()->BeginLineStrip();
  EXPECT_EQ(P()->AddVertices79(position), S_OK);
  EXPECT_EQ(h->receivedVertices.size(), 1u);
  // A vertex the handler does not take falls back to the drawing tree.
  h->acceptVertices = false;
  P()->BeginTriangles();
  EXPECT_EQ(P()->AddVertices79(position), E_FAIL);  // no tree, draw mode 0
  h->acceptVertices = true;
  // Recording slots that do nothing else.
  EXPECT_EQ(P()->SetTexture(0), S_FALSE);
  EXPECT_EQ(P()->SetLineWidth(2), S_OK);
  EXPECT_EQ(sky->SimpleSkyvane::EnableBackFaceCulling(), S_OK);  // the full display answers E_NOTIMPL
  EXPECT_TRUE(h->GetBackFaceCulling());
}

TEST_F(Primitives, TheGateAndTheLineStripEnd) {
  // Neither recording nor drawing: the gated slots fail.
  for (auto slot : {&IDisplay3DPriv3::BeginTriangles, &IDisplay3DPriv3::EndPrimitive,
                    &IDisplay3DPriv3::BeginLineStrip, &IDisplay3DPriv3::BeginTriangleStrip,
                    &IDisplay3DPriv3::BeginTriangleFan, &IDisplay3DPriv3::TessEndPolygon})
    EXPECT_EQ((P()->*slot)(), E_FAIL);
  EXPECT_EQ(P()->CheckTessellator(0), E_FAIL);
  EXPECT_EQ(P()->TessBeginPolygon(0, VARIANT_FALSE, VARIANT_FALSE), E_FAIL);
  Record();
  EXPECT_EQ(P()->CheckTessellator(0), S_OK);
  // Ending a line strip needs a draw mode even while recording.
  EXPECT_EQ(P()->EndLineStrip(), E_FAIL);
  EXPECT_EQ(P()->EndPrimitive(), S_OK);
}

TEST_F(Primitives, ColourBytesCarryTheDepthOffsetTag) {
  Tree();
  struct Case {
    const char* name;
    LONG level;  // -100: ClearDepthOffset, 100: SetDepthOffsetEight
    LONG stored;
    double r, g, b, a;  // a < 0: the three-component slot
    std::vector<int> bytes;
  } cases[] = {
      {"no offset", -100, 0, 1, 0.5, 0, -1, {255, 127, 1, 255}},
      {"level 3", 3, 3, 1, 1, 1, -1, {255, 254, 254, 255}},
      {"level 9 is 6", 9, 6, 1, 1, 1, -1, {254, 254, 255, 255}},
      {"level 8 tags nothing", 100, 8, 1, 1, 1, -1, {255, 255, 255, 255}},
      {"a negative level tags nothing", -2, -2, 1, 1, 1, -1, {255, 255, 255, 255}},
      {"with alpha", -100, 0, 0, 0, 1, 0.5, {1, 1, 255, 127}},
      {"out of range is clamped", -100, 0, 2, -1, NAN, -1, {255, 1, 1, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.level == -100) {
      EXPECT_EQ(P()->ClearDepthOffset(), S_OK);
    } else if (c.level == 100) {
      EXPECT_EQ(P()->SetDepthOffsetEight(), S_OK);
    } else {
      EXPECT_EQ(P()->SetDepthOffset(c.level), S_OK);
    }
    EXPECT_EQ(sky->depthOffsetLevel, c.stored);
    EXPECT_EQ(c.a < 0 ? P()->SetColor90(c.r, c.g, c.b) : P()->SetColor91(c.r, c.g, c.b, c.a), S_OK);
    EXPECT_EQ(CurrentColor(), c.bytes);
  }
  P()->ClearDepthOffset();
  // Colours are times the base colour; the resets bring it back.
  sky->drawFactors[0] = 0.5;
  P()->SetColor90(1, 1, 1);
  EXPECT_EQ(CurrentColor(), (std::vector<int>{127, 255, 255, 255}));
  P()->SetAlpha(0.5);
  EXPECT_EQ(CurrentColor(), (std::vector<int>{127, 255, 255, 127}));
  P()->ResetAlpha();
  EXPECT_EQ(CurrentColor(), (std::vector<int>{127, 255, 255, 255}));
  P()->ResetColor();
  EXPECT_EQ(CurrentColor(), (std::vector<int>{127, 255, 255, 255}));
  EXPECT_EQ(sky->drawFactors[4], 0.5);
  sky->drawFactors[0] = 1.0;
  sky->drawTree = nullptr;
  EXPECT_EQ(P()->SetColor90(1, 1, 1), E_FAIL);
  EXPECT_EQ(P()->SetLineWidth(2), E_FAIL);
  EXPECT_EQ(P()->SetTexture(0), E_FAIL);
}

TEST_F(Primitives, VerticesGoIntoTheDrawingTreeWithNegatedNormals) {
  Tree();
  EXPECT_EQ(P()->BeginPrimitive(3, VARIANT_FALSE, VARIANT_TRUE), E_FAIL);  // no primitive open
  ASSERT_EQ(P()->BeginTriangles(), S_OK);
  ASSERT_EQ(P()->BeginPrimitive(3, VARIANT_TRUE, VARIANT_TRUE), S_OK);
  auto* primitive = static_cast<GCachePrimitive*>(tree->Node(tree->current));
  ASSERT_NE(primitive, nullptr);
  EXPECT_EQ(primitive->format, kGCacheT2F_N3F_V3F);
  sky->zTransform.offset = 10;  // heights pass the display's Z transform
  double position[3] = {1, 2, 3}, texture[2] = {NAN, 0.25}, normal[3] = {0, 0, 4};
  EXPECT_EQ(P()->AddVertices82(position, texture, normal), S_OK);
  sky->zTransform.offset = 0;
  EXPECT_EQ(texture[0], 1.0);  // a NaN texture coordinate becomes 1
  EXPECT_EQ(normal[2], 4.0);   // slot 82 works on a copy
  ASSERT_EQ(primitive->vertexCount, 1);
  const float expected[8] = {1.0f, 0.25f, 0, 0, -1.0f, 1, 2, 13};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(GCacheTree::GetFloat(primitive->vertices, i), expected[i]) << i;
  for (auto call : {+[](IDisplay3DPriv3* p) { return p->AddVertices79(nullptr); },
                    +[](IDisplay3DPriv3* p) {
                      double q[3] = {};
                      return p->AddVertices80(q, nullptr);
                    },
                    +[](IDisplay3DPriv3* p) {
                      double q[3] = {};
                      return p->AddVertices81(q, nullptr);
                    },
                    +[](IDisplay3DPriv3* p) {
                      double q[3] = {}, t[2] = {};
                      return p->AddVertices82(q, t, nullptr);
                    }})
    EXPECT_EQ(call(P()), E_POINTER);
  // A polygon normal becomes the primitive's constant normal.
  WKSPoint ring[] = {{0, 0}, {1, 0}, {1, 1}};
  P()->SetPolygonNormal(3, ring, nullptr);
  P()->BeginTriangles();
  ASSERT_EQ(P()->BeginPrimitive(3, VARIANT_FALSE, VARIANT_FALSE), S_OK);
  EXPECT_EQ(static_cast<GCachePrimitive*>(tree->Node(tree->current))->format, kGCacheN3F_V3F);
  EXPECT_EQ(tree->normalValid, 1);
  EXPECT_EQ(tree->currentNormal[2], -1.0f);
  EXPECT_EQ(P()->EndPrimitive(), S_OK);
  EXPECT_FALSE(sky->hasPolygonNormal);
}

TEST_F(Primitives, SetTextureMapsIndicesIntoTheTable) {
  Tree();
  EXPECT_EQ(P()->SetTexture(7), S_OK);  // without a table: a texture name of the caller's
  for (uint32_t name : {11u, 12u}) {
    auto* record = new GCTexture();
    record->glNames[0] = name;
    sky->textureRecords.Add(record);
  }
  sky->textureTableLoaded = 1;
  // An index outside the table counts from its end, less the textures
  // numbered here since the table was loaded; still outside: refused.
  struct Case {
    int32_t localTextures;
    LONG index;
    HRESULT answer;
  } cases[] = {{0, 0, S_OK}, {0, 1, S_OK},          {0, -1, S_OK},          {0, 2, E_INVALIDARG},
               {0, -2, E_INVALIDARG}, {2, 2, S_OK}, {2, 3, E_INVALIDARG}, {0, 0x7FFFFFFF, E_INVALIDARG}};
  for (const Case& c : cases) {
    sky->textureNumbering = c.localTextures > 0;
    sky->textureTableSizeAtLoad = 0;
    sky->runningTextureNumber = c.localTextures - 1;
    EXPECT_EQ(P()->SetTexture(c.index), c.answer) << c.localTextures << " " << c.index;
  }
  sky->textureNumbering = 0;
  sky->runningTextureNumber = 0;
  sky->textureTableLoaded = 0;
}

TEST_F(Primitives, TessellationLeavesTheLoadingLockOnEveryPath) {
  Tree();
  auto otherThreadTakesTheLock = [] {
    bool taken = false;
    std::thread([&] {
      taken = TryEnterCriticalSection(&MLT::MLT_Handler::m_MLT_LoadingCriticalSection) != 0;
      if (taken) LeaveCriticalSection(&MLT::MLT_Handler::m_MLT_LoadingCriticalSection);
    }).join();
    return taken;
  };
  WKSPointZ square[] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
  struct Case {
    const char* name;
    int begins;
    bool dropDrawMode;
  } cases[] = {{"a polygon", 1, false}, {"the draw mode dropped to 0", 1, true}, {"two begins", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.begins; ++i) {
      ASSERT_EQ(P()->TessBeginPolygon(0, VARIANT_FALSE, VARIANT_FALSE), S_OK);
      for (WKSPointZ& v : square) EXPECT_EQ(P()->TessVertex(&v), S_OK);
    }
    EXPECT_FALSE(otherThreadTakesTheLock());
    if (c.dropDrawMode) sky->drawMode = 0;
    EXPECT_EQ(P()->TessEndPolygon(), S_OK);
    sky->drawMode = 2;
    EXPECT_TRUE(otherThreadTakesTheLock());
  }
  EXPECT_EQ(P()->TessVertex(nullptr), E_POINTER);
  EXPECT_EQ(P()->TessVertex(&square[0]), E_FAIL);  // no polygon open
  // A display released with a polygon open leaves the lock.
  ASSERT_EQ(P()->TessBeginPolygon(0, VARIANT_FALSE, VARIANT_FALSE), S_OK);
  sky->EndOpenTessPolygon();
  EXPECT_TRUE(otherThreadTakesTheLock());
}

// A square with a square hole, tessellated into the drawing tree and drawn
// in a frame: the ring has the colour, the hole shows the globe.
TEST_F(Primitives, HoledSquareTessellatedIntoTheTreeAndDrawn) {
  Place(0, 0, 10000);
  Settle();
  Tree();
  auto ring = [&](double half, LONG contour) {
    const double corners[4][2] = {{-half, -half}, {half, -half}, {half, half}, {-half, half}};
    if (contour == 0) {
      ASSERT_EQ(P()->TessBeginPolygon(0, VARIANT_FALSE, VARIANT_FALSE), S_OK);
    } else {
      ASSERT_EQ(P()->TessNextContour(contour), S_OK);
    }
    for (const auto& c : corners) {
      double g[3];
      sky->GlobePosition(c[0], c[1], 0, g);
      WKSPointZ v{g[0], g[1], g[2]};
      ASSERT_EQ(P()->TessVertex(&v), S_OK);
    }
  };
  tree->flags |= kGCacheUnlitFlag;  // the flat polygon has no normals to light
  ASSERT_EQ(P()->SetColor90(0, 0, 1), S_OK);
  ring(10, 0);
  ring(5, 1);
  ASSERT_EQ(P()->TessEndPolygon(), S_OK);
  const render_test::Pixels p = Frame(
      [&] {
        vozDrawCachePars pars{};
        pars.alphaFactor = 0.05f;
        pars.polygonOffsetUnits = 60.0f;
        pars.normalPass = 1;
        pars.opacity = 255;
        pars.polygonOffsetMode = 10;
        pars.opaquePass = 1;
        pars.transparentPass = 1;
        pars.display = sky;
        for (double& c : pars.color) c = 1.0;
        // The chords of the flat polygon run under the curved surface.
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_LIGHTING);
        tree->Draw(&pars);
        glEnable(GL_DEPTH_TEST);
      },
      "drawing-holed-polygon");
  auto blue = [](const uint8_t* q) { return q[2] > 200 && q[0] < 60 && q[1] < 60; };
  int x = 0, y = 0;
  ASSERT_TRUE(PixelOf(0, 0, &x, &y));
  EXPECT_FALSE(blue(p.At(x, y)));  // the hole
  for (double lon : {-7.5, 7.5}) {
    ASSERT_TRUE(PixelOf(lon, 0, &x, &y));
    EXPECT_TRUE(blue(p.At(x, y))) << lon;  // the ring
  }
  ASSERT_TRUE(PixelOf(0, 20, &x, &y));
  EXPECT_FALSE(blue(p.At(x, y)));  // outside
}

}  // namespace
