/*
 * Draws small trees inside a real display's after-draw event and checks the pixels or pick hits
 * that come back. A frame test builds its trees, stores a lambda in sink.draw and calls Frame,
 * which redraws and reads the picture back. The lambdas capture locals by reference, so those must
 * live until Frame returns. The last test needs no display and checks a transition table alone.
 */
#include <cstdlib>
#include <vector>

#include "render/cachetree/TreeTransition.h"
#include "tests/render/cachetree/TreeDrawSupport.h"
#include "textures/GCTexture.h"

namespace {

using tree_draw::TreeFrame;

// For the 160 x 120 test frame this is pixel (80, 60), which the screen-space squares below cover.
const uint8_t* Centre(const render_test::Pixels& p) { return p.At(p.width / 2, p.height / 2); }

TEST_F(TreeFrame, TreeConvertedToTheGlobeShowsItsColour) {
  GCacheTree tree;
  tree.AddGroupNode();
  tree_draw::MarkUnlit(tree);
  tree.AddColorNode(40, 200, 90, 255);
  tree_draw::AddGrid(tree, -5, -5, 5, 5, 10000.0, 20);
  double lo = 0, hi = 0;
  tree.ConvertToGlobe(6371000.0, 1.0, 0.0, &lo, &hi);
  EXPECT_EQ(hi, 10000.0);
  uint8_t complete = 0;
  sink.draw = [&] {
    vozDrawCachePars pars = Pars();
    complete = tree.Draw(&pars);
  };
  const render_test::Pixels p = Frame("tree_square");
  EXPECT_EQ(complete, 1);
  EXPECT_NEAR(Centre(p)[0], 40, 2);
  EXPECT_NEAR(Centre(p)[1], 200, 2);
  EXPECT_NEAR(Centre(p)[2], 90, 2);
  // A corner of the frame is outside the square.
  EXPECT_FALSE(std::abs(p.At(2, 2)[1] - 200) <= 2 && std::abs(p.At(2, 2)[0] - 40) <= 2);

  // An empty tree draws nothing and is not complete.
  GCacheTree empty;
  vozDrawCachePars pars = Pars();
  EXPECT_EQ(empty.Draw(&pars), 0);
}

// Both squares lie at z = 0 and the depth test accepts equal depths, so without offsets the later
// one would win. Drawing the front one first shows that the back one is really pushed away; the
// other order shows that the front one still gets through.
TEST_F(TreeFrame, ColourCodedDepthOffsetsOrderCoplanarSquares) {
  // All three low bits set: pushed back; none set: pulled forward.
  auto square = [](GCacheTree& t, uint8_t r, uint8_t g, uint8_t b) {
    t.AddColorNode(r, g, b, 255);
    tree_draw::AddSquare(t, kGCacheV3F, 40, 30, 120, 90, 0);
  };
  for (int order = 0; order < 2; ++order) {
    GCacheTree back, front;
    back.AddGroupNode();
    tree_draw::MarkUnlit(back);
    square(back, 255, 1, 1);  // code 7
    front.AddGroupNode();
    tree_draw::MarkUnlit(front);
    square(front, 0, 0, 254);  // code 0
    sink.draw = [&] {
      PixelView();
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      glEnable(GL_DEPTH_TEST);
      glDepthFunc(GL_LEQUAL);
      glEnable(GL_POLYGON_OFFSET_FILL);
      vozDrawCachePars pars = Pars();
      pars.polygonOffsetMode = 9;
      // With no offset from the parameters, the colours alone decide the depth.
      pars.polygonOffsetFactor = 0;
      pars.polygonOffsetUnits = 0;
      GCacheTree* first = order == 0 ? &front : &back;
      GCacheTree* second = order == 0 ? &back : &front;
      first->Draw(&pars);
      second->Draw(&pars);
    };
    const render_test::Pixels p = Frame(order == 0 ? "tree_offsets_front_first" : "tree_offsets_back_first");
    EXPECT_NEAR(Centre(p)[2], 254, 2) << order;
    EXPECT_NEAR(Centre(p)[0], 0, 2) << order;
  }
}

TEST_F(TreeFrame, PickPassGivesOneHit) {
  GCacheTree tree;
  tree.AddGroupNode();
  tree.AddColorNode(255, 255, 255, 255);
  tree_draw::AddSquare(tree, kGCacheV3F, 40, 30, 120, 90, 0);
  GLint hits = -1;
  std::vector<GLuint> buffer(64);
  sink.draw = [&] {
    // OpenGL needs the selection buffer before it enters select mode, and ignores name-stack calls
    // outside that mode.
    glSelectBuffer(GLsizei(buffer.size()), buffer.data());
    glRenderMode(GL_SELECT);
    glInitNames();
    glPushName(7);
    PixelView();
    vozDrawCachePars pars = Pars();
    pars.normalPass = 0;
    const uint8_t complete = tree.Draw(&pars);
    EXPECT_EQ(complete, 0);  // the pick pass never counts as complete
    // Leaving select mode returns the number of hit records. Both triangles are drawn under the
    // same name, so they share one record: name count, nearest depth, farthest depth, then the
    // name at index 3.
    hits = glRenderMode(GL_RENDER);
  };
  Frame();
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(buffer[0], 1u);  // one name
  EXPECT_EQ(buffer[3], 7u);
}

TEST(TreeTransitionTable, DefaultsAndEdges) {
  TreeTransition t;
  t.steps = 32;
  t.minimum = 0.49;
  for (int i = 0; i <= 32; ++i) t.table[i] = float((32 - i) * 0.87 / 32 + 0.13);
  t.table[0] = 1.0f;
  // Step 18 is about 0.5106 and step 19 about 0.4834, so 19 is the first to fall below the minimum
  // of 0.49.
  EXPECT_EQ(t.MinimumStep(), 19);
  EXPECT_NEAR(t.table[19], 0.4834, 5e-5);
  EXPECT_NEAR(t.table[32], 0.13, 1e-6);
}

}  // namespace
