// Vertex containers drawn by the display under selection names: the kind
// dispatch, hit records of a pick pass, segments beyond the distance limit,
// symbols from a part's own tree and from the symbol table, the outline of
// a selected symbol.
#include <algorithm>
#include <functional>
#include <vector>

#include "display/ISkyvanePriv.h"
#include "platform/orbicon/DataSet.h"
#include "render/graphics/GCVertices.h"
#include "tests/render/DrapeFrameSupport.h"

using drape_test::DrapeFrame;

// Mesa's software driver keeps a buffer of the selection mode to the end of
// the process (allocated inside the driver on the first selection pass with
// lines); the leak check of sanitizer builds is told of it, nothing else.
extern "C" const char* __lsan_default_suppressions() { return "leak:swrast_dri.so\n"; }

namespace {

constexpr uint64_t kOwner = 0x0000000A00000005ull;

// A container of the kind whose parts hold the given lon/lat points.
struct Container {
  GCVertices c;
  Container(Skyvane* sky, int kind, const std::vector<std::vector<std::pair<double, double>>>& parts)
      : c(64) {
    c.kind = kind;
    c.SetPartCount(int(parts.size()));
    int n = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
      c.Part(int(k))->firstVertex = n;
      c.Part(int(k))->pickOwner = kOwner;
      c.Part(int(k))->featureId = int32_t(7 + k);
      for (const auto& [lon, lat] : parts[k]) {
        GCVertex& v = c.vertices[n++];
        v.lon = lon;
        v.lat = lat;
        double g[3];
        sky->GlobePosition(lon, lat, 0, g);
        v.globe = WKSPointZ{g[0], g[1], g[2]};
      }
    }
    c.count = n;
  }
};

// The name lists of the hit records of a selection pass over draw.
std::vector<std::vector<GLuint>> Hits(const std::function<void()>& draw, GLint* depthAfter = nullptr) {
  static GLuint buffer[4096];
  glSelectBuffer(4096, buffer);
  glRenderMode(GL_SELECT);
  glInitNames();
  draw();
  if (depthAfter) glGetIntegerv(GL_NAME_STACK_DEPTH, depthAfter);
  const GLint count = glRenderMode(GL_RENDER);
  std::vector<std::vector<GLuint>> hits;
  for (GLint i = 0, at = 0; i < count; ++i) {
    const GLuint names = buffer[at];
    hits.emplace_back(buffer + at + 3, buffer + at + 3 + names);
    at += 3 + int(names);
  }
  return hits;
}

TEST_F(DrapeFrame, GraphicsKindDispatch) {
  Place(0, 0, 10000);
  Settle();
  Container line(sky, 3, {{{0, 0}, {5, 0}}});
  Container polygon(sky, 4, {{{0, 0}, {5, 0}, {5, 5}}});
  Container unknown(sky, 7, {{{0, 0}, {5, 0}}});
  Container symbols(sky, 9, {{{0, 0}}});
  symbols.c.Part(0)->pickOwner = 0;  // no tree and no table to find one in
  Container tooMany(sky, 3, {{{0, 0}, {5, 0}}});
  tooMany.c.count = tooMany.c.capacity + 1;
  Container backwards(sky, 3, {{{0, 0}, {5, 0}}, {{1, 1}, {2, 2}}});
  backwards.c.Part(1)->firstVertex = 5;
  Container empty(sky, 3, {{}});
  Container noVertices(sky, 3, {{{0, 0}, {5, 0}}});
  GCVertex* kept = noVertices.c.vertices;
  noVertices.c.vertices = nullptr;
  struct Case {
    const char* name;
    GCVertices* container;
    HRESULT expected;
  } cases[] = {
      {"null", nullptr, S_FALSE},           {"polyline", &line.c, S_OK},
      {"polygon", &polygon.c, S_OK},        {"unknown kind", &unknown.c, S_FALSE},
      {"unresolved symbol", &symbols.c, S_OK},  // kind 9 answers S_OK whatever the symbols give
      {"count beyond capacity", &tooMany.c, S_FALSE},
      {"parts out of order", &backwards.c, S_FALSE},
      {"count 0", &empty.c, S_OK},          {"no vertex array", &noVertices.c, S_FALSE},
  };
  Frame([&] {
    for (const Case& c : cases) EXPECT_EQ(sky->DrawGraphicsWithNames(c.container), c.expected) << c.name;
    EXPECT_EQ(sky->DrawContainerSymbols(&symbols.c), S_FALSE);
    sky->recordingFlagA = 1;
    EXPECT_EQ(sky->DrawGraphicsWithNames(&line.c), S_FALSE);
    sky->recordingFlagA = 0;
  });
  noVertices.c.vertices = kept;
}

TEST_F(DrapeFrame, PickPassReadsTheNamesOfEachPart) {
  Place(0, 0, 10000);
  Settle();
  Container line(sky, 3, {{{-5, 0}, {5, 0}}, {{-5, 5}, {5, 5}}});
  Container draped(sky, 3, {{{-5, 0}, {5, 0}}, {{-5, 5}, {5, 5}}});
  draped.c.draped = -1;
  Container far(sky, 3, {{{-5, 0}, {5, 0}}});
  far.c.maxDistance2 = 1e-12;  // every segment is beyond it
  std::vector<std::vector<GLuint>> lineHits, drapedHits, farHits;
  GLint farDepth = 0;
  Frame([&] {
    lineHits = Hits([&] { EXPECT_EQ(sky->DrawGraphicsWithNames(&line.c), S_OK); });
    drapedHits = Hits([&] { EXPECT_EQ(sky->DrawGraphicsWithNames(&draped.c), S_OK); });
    farHits = Hits([&] { EXPECT_EQ(sky->DrawGraphicsWithNames(&far.c), S_OK); }, &farDepth);
  });
  const std::vector<std::vector<GLuint>> expectedLines = {{5, 10, 7}, {5, 10, 8}};
  EXPECT_EQ(lineHits, expectedLines);
  // Near segments are draped, under -3 - id.
  const std::vector<std::vector<GLuint>> expectedDraped = {{5, 10, GLuint(-10)}, {5, 10, GLuint(-11)}};
  EXPECT_EQ(drapedHits, expectedDraped);
  EXPECT_TRUE(farHits.empty());
  EXPECT_EQ(farDepth, 3) << "the names are pushed though nothing is drawn";
}

TEST_F(DrapeFrame, GraphicsPolygonsAndSymbolsShowWhereTheirVerticesAre) {
  Place(0, 0, 10000);
  Settle();
  Container polygon(sky, 4, {{{-10, -10}, {10, -10}, {10, 10}, {-10, 10}}});
  Container draped(sky, 4, {{{20, -10}, {30, -10}, {30, 10}, {20, 10}}});
  draped.c.draped = -1;
  for (GCVertices* c : {&polygon.c, &draped.c}) {
    float* color = c->Part(0)->color;
    color[1] = color[2] = 0.0f;  // red
  }
  // A symbol of its own tree: a green square 0.02 globe units wide, facing
  // out of the globe, at (0, 20).
  GCacheTree tree;
  tree.AddGroupNode();
  tree_draw::MarkUnlit(tree);
  tree.AddColorNode(40, 200, 90, 255);
  tree_draw::AddSquare(tree, kGCacheV3F, -0.5, -0.5, 0.5, 0.5, 0.1);
  Container symbol(sky, 9, {{{0, 20}}});
  symbol.c.Part(0)->drawable = &tree;
  symbol.c.Part(0)->shared = -1;
  symbol.c.Part(0)->worldSized = -1;
  symbol.c.scale = 0.03;
  // The same tree through the display's own graphics set.
  gmxiDataSet* set = sky->internalGraphicsSet;
  ASSERT_NE(set, nullptr);
  set->SetSymbolCount(1);
  set->Symbols()[0].tree = &tree;
  Container fromTable(sky, 9, {{{-20, 20}}});
  fromTable.c.Part(0)->pickOwner = reinterpret_cast<uint64_t>(set);
  fromTable.c.Part(0)->symbolIndex = 0;
  fromTable.c.Part(0)->shared = -1;
  fromTable.c.Part(0)->worldSized = -1;
  fromTable.c.scale = 0.03;
  Container badIndex(sky, 9, {{{-20, 20}}});
  badIndex.c.Part(0)->pickOwner = reinterpret_cast<uint64_t>(set);
  badIndex.c.Part(0)->symbolIndex = 3;
  Container strangeOwner(sky, 9, {{{-20, 20}}});
  strangeOwner.c.Part(0)->pickOwner = 0x1234;
  strangeOwner.c.Part(0)->symbolIndex = 0;
  const render_test::Pixels p = Frame(
      [&] {
        // The ring's chords lie under the globe's surface: drawn over it.
        glDisable(GL_DEPTH_TEST);
        EXPECT_EQ(sky->DrawGraphicsWithNames(&polygon.c), S_OK);
        glEnable(GL_DEPTH_TEST);
        EXPECT_EQ(sky->DrawGraphicsWithNames(&draped.c), S_OK);
        EXPECT_EQ(sky->DrawContainerSymbols(&symbol.c), S_OK);
        EXPECT_EQ(sky->DrawContainerSymbols(&fromTable.c), S_OK);
        EXPECT_EQ(sky->DrawContainerSymbols(&badIndex.c), S_FALSE);
        EXPECT_EQ(sky->DrawContainerSymbols(&strangeOwner.c), S_FALSE);
      },
      "graphics-polygons-symbols");
  set->Symbols()[0].tree = nullptr;
  set->SetSymbolCount(0);
  EXPECT_EQ(fromTable.c.Part(0)->drawable, &tree);
  fromTable.c.Part(0)->drawable = nullptr;  // borrowed: not the part's to delete
  symbol.c.Part(0)->drawable = nullptr;
  int x = 0, y = 0;
  ASSERT_TRUE(PixelOf(0, 0, &x, &y));
  EXPECT_TRUE(IsRed(p.At(x, y)));
  ASSERT_TRUE(PixelOf(25, 0, &x, &y));
  EXPECT_TRUE(IsRed(p.At(x, y)));
  for (double lon : {0.0, -20.0}) {
    ASSERT_TRUE(PixelOf(lon, 20, &x, &y));
    const uint8_t* c = p.At(x, y);
    EXPECT_NEAR(c[0], 40, 3) << lon;
    EXPECT_NEAR(c[1], 200, 3) << lon;
  }
  ASSERT_TRUE(PixelOf(-10, 30, &x, &y));
  EXPECT_GT(std::abs(p.At(x, y)[1] - 200), 20) << "nothing of the symbols far from them";
}

TEST_F(DrapeFrame, SelectedSymbolsGetACyanOutline) {
  Place(0, 0, 10000);
  Settle();
  GCacheTree tree;
  tree.AddGroupNode();
  tree_draw::MarkUnlit(tree);
  tree.AddColorNode(40, 200, 90, 255);
  tree_draw::AddSquare(tree, kGCacheV3F, -0.5, -0.5, 0.5, 0.5, 0.1);
  Container selected(sky, 9, {{{-15, 15}}});
  Container plain(sky, 9, {{{15, 15}}});
  for (Container* c : {&selected, &plain}) {
    c->c.Part(0)->drawable = &tree;
    c->c.Part(0)->shared = c->c.Part(0)->worldSized = -1;
    c->c.scale = 0.06;
  }
  selected.c.Part(0)->selected = -1;
  double colourAfter[4] = {0, 0, 0, 0};
  GLfloat widthAfter = 0;
  const render_test::Pixels p = Frame(
      [&] {
        sky->currentLineWidth = 2.0f;
        EXPECT_EQ(sky->DrawContainerSymbols(&selected.c), S_OK);
        glGetDoublev(GL_CURRENT_COLOR, colourAfter);
        glGetFloatv(GL_LINE_WIDTH, &widthAfter);
        EXPECT_EQ(sky->DrawContainerSymbols(&plain.c), S_OK);
      },
      "graphics-selected-outline");
  for (Container* c : {&selected, &plain}) c->c.Part(0)->drawable = nullptr;  // borrowed
  // Cyan pixels around each symbol's centre; the centres stay green.
  auto cyanNear = [&](double lon, double lat) {
    int x = 0, y = 0;
    EXPECT_TRUE(PixelOf(lon, lat, &x, &y));
    EXPECT_NEAR(p.At(x, y)[1], 200, 3) << lon;
    int cyan = 0;
    for (int j = std::max(0, y - 40); j < std::min(kSide, y + 40); ++j)
      for (int i = std::max(0, x - 40); i < std::min(kSide, x + 40); ++i) {
        const uint8_t* c = p.At(i, j);
        cyan += c[0] < 60 && c[1] > 200 && c[2] > 200;
      }
    return cyan;
  };
  EXPECT_GT(cyanNear(-15, 15), 8) << "the selected symbol's outline";
  EXPECT_EQ(cyanNear(15, 15), 0) << "no outline without the selection";
  // The display's line width and current colour (its tree's colour node
  // set it) come back after the outline.
  EXPECT_FLOAT_EQ(widthAfter, 2.0f);
  EXPECT_NEAR(colourAfter[0], sky->currentGLColor[0], 1e-6);
  EXPECT_NEAR(colourAfter[1], sky->currentGLColor[1], 1e-6);
}

}  // namespace
