/*
 * Builds cached drawing trees through GCacheTree's own calls and checks the nodes, links, flags
 * and packed arrays they leave. Nodes are addressed by integer slot, with -1 for none, and new
 * ones are placed relative to the tree's current node, so the order of calls in a test decides the
 * shape it gets. A primitive needs an open draw range before it takes vertices. The later tests
 * remove nodes, clone whole trees, turn longitude and latitude into globe positions and compute
 * bounds; nothing is drawn here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/cachetree/GCacheTree.h"
#include "textures/GCTexture.h"

namespace {

// The cast is unchecked, so i must be the slot of a live primitive node.
GCachePrimitive* Prim(GCacheTree& t, int i) { return static_cast<GCachePrimitive*>(t.Node(i)); }

// The creator holds the first reference, which is why AddRef gives 2. The tree is on the stack, so
// the test gives back only the reference it took.
TEST(TreeBuilding, NewTreeIsEmpty) {
  GCacheTree t;
  EXPECT_EQ(t.root, -1);
  EXPECT_EQ(t.current, -1);
  EXPECT_EQ(t.currentRange, -1);
  EXPECT_EQ(t.ownsArrays, 1);
  EXPECT_EQ(t.AddRef(), 2u);
  EXPECT_EQ(t.Release(), 1u);
  t.Clear(true);
  EXPECT_GE(t.AddGroupNode(), 0);  // a cleared tree is reusable
}

// A position or a normal takes three floats and a texture coordinate two, so the fullest format
// has 2 + 3 + 3 = 8. A format the tree doesn't know gives 0 instead of an error.
TEST(TreeBuilding, FloatsPerVertex) {
  const std::pair<uint32_t, int> cases[] = {
      {kGCacheV3F, 3}, {kGCacheN3F_V3F, 6}, {kGCacheT2F_V3F, 5}, {kGCacheT2F_N3F_V3F, 8}, {0x2A22, 0}, {0, 0}};
  for (auto [format, floats] : cases) EXPECT_EQ(GCacheTree::FloatsPerVertex(format), floats) << format;
}

// A colour is compared with the nearest colour node above the current node, not just with the
// current node itself. This keeps colours from nesting under each other as a drawing switches
// between them.
TEST(TreeBuilding, ColourDeduplication) {
  GCacheTree t;
  const int group = t.AddGroupNode();
  const int red = t.AddColorNode(255, 0, 0, 255);
  EXPECT_EQ(t.Node(red)->parent, group);
  EXPECT_EQ(t.AddColorNode(255, 0, 0, 255), red);  // the same colour twice: one node
  EXPECT_EQ(t.NodeCount(), 2);
  // A different colour under a texture node goes next to the nearest colour.
  const int texture = t.AddTextureNode(3);
  EXPECT_EQ(t.Node(texture)->parent, red);
  const int blue = t.AddColorNode(0, 0, 255, 255);
  EXPECT_EQ(t.Node(blue)->parent, group);
  EXPECT_EQ(t.Node(red)->nextSibling, blue);
  // The same colour found above a line width keeps the width current.
  const int width = t.AddFloatNode(2.0f);
  EXPECT_EQ(t.AddColorNode(0, 0, 255, 255), blue);
  EXPECT_EQ(t.current, width);
  // A first colour in a tree without one goes directly under the root.
  GCacheTree u;
  const int r = u.AddGroupNode();
  u.AddGroupNode();
  const int c = u.AddColorNode(1, 2, 3, 4);
  EXPECT_EQ(u.Node(c)->parent, r);
}

TEST(TreeBuilding, TextureNodeReuse) {
  GCacheTree t;
  const int tex = t.AddTextureNode(7);
  EXPECT_EQ(t.root, tex);
  // Both flags are set by the texture node alone, before the tree has any primitive.
  EXPECT_EQ(t.flags & (kGCacheHasPrimitives | kGCacheHasTextures), kGCacheHasPrimitives | kGCacheHasTextures);
  EXPECT_EQ(t.AddTextureNode(7), tex);
  const int prim = t.BeginPrimitive(kGCacheV3F);
  EXPECT_EQ(t.Node(prim)->parent, tex);
  EXPECT_EQ(t.AddTextureNode(7), tex);  // found above the primitive
  const int other = t.AddTextureNode(8);
  EXPECT_EQ(t.Node(other)->parent, tex);  // the texture is the root: under the current node
  const int third = t.AddTextureNode(9);
  EXPECT_EQ(t.Node(third)->parent, t.Node(other)->parent);  // current is a texture: under its parent

  // AddTexture creates the record once; the node owns it.
  const uint8_t pixels[4] = {1, 2, 3, 4};
  // Texture 9 already has a node but no record, so the call returns that node and only fills in
  // the record. The record keeps its own copy of the pixels, since the caller's array may go away.
  const int withRecord = t.AddTexture(9, 0, 1, 1, 4, 4, 2, pixels, 77);
  EXPECT_EQ(withRecord, third);
  auto* node = static_cast<GCacheTextureNode*>(t.Node(third));
  ASSERT_NE(node->record, nullptr);
  EXPECT_EQ(node->ownsRecord, 1);
  EXPECT_EQ(node->record->key, 77u);
  EXPECT_NE(node->record->pixels, pixels);
  EXPECT_EQ(std::memcmp(node->record->pixels, pixels, 4), 0);
  GCTexture* record = node->record;
  // Only the last argument differs. The node already has a record, so the first one stays, with
  // key 77.
  EXPECT_EQ(t.AddTexture(9, 0, 1, 1, 4, 4, 2, pixels, 78), third);
  EXPECT_EQ(node->record, record);
}

// Asking for the same colour and format again leads back to the same primitive, so its vertex
// array just gets longer. The new range starts where the old vertices end: three vertices are
// stored first, so the second range has first = 3.
TEST(TreeBuilding, VerticesOfOneFormatUnderOneStateShareAPrimitive) {
  GCacheTree t;
  t.AddColorNode(10, 20, 30, 255);
  const int p = t.BeginPrimitive(kGCacheV3F);
  ASSERT_TRUE(t.AddDrawRange(4));
  const double v[3] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.AddVertex(kGCacheV3F, v));
  t.AddColorNode(10, 20, 30, 255);
  EXPECT_EQ(t.BeginPrimitive(kGCacheV3F), p);
  ASSERT_TRUE(t.AddDrawRange(1));
  ASSERT_TRUE(t.AddVertex(kGCacheV3F, v));
  EXPECT_EQ(Prim(t, p)->vertexCount, 4);
  EXPECT_EQ(Prim(t, p)->rangeCount, 2);
  EXPECT_EQ(GCacheTree::GetRange(Prim(t, p)->ranges, 1).first, 3);
  EXPECT_NE(t.flags & kGCacheHasFilled, 0u);
  // Another format gets its own primitive next to it.
  const int q = t.BeginPrimitive(kGCacheN3F_V3F);
  EXPECT_NE(q, p);
  EXPECT_EQ(t.Node(q)->parent, t.Node(p)->parent);
  EXPECT_EQ(t.BeginPrimitive(kGCacheV3F), p);  // found among the siblings
}

// A primitive stores one vertex layout. A bare position can still go into a primitive with
// normals, because the tree puts its current normal in front of it, but only while normalValid is
// set. Other mismatched formats are refused.
TEST(TreeBuilding, VertexFormatsAndTheCurrentNormal) {
  GCacheTree t;
  t.BeginPrimitive(kGCacheN3F_V3F);
  const double position[3] = {4, 5, 6};
  EXPECT_FALSE(t.AddVertex(kGCacheV3F, position));  // no range yet
  ASSERT_TRUE(t.AddDrawRange(0));
  EXPECT_FALSE(t.AddVertex(kGCacheV3F, position));  // no normal supplied since the range opened
  t.currentNormal[0] = 0;
  t.currentNormal[1] = 0;
  t.currentNormal[2] = 1;
  t.normalValid = 1;
  ASSERT_TRUE(t.AddVertex(kGCacheV3F, position));
  const double full[6] = {1, 0, 0, 7, 8, 9};
  ASSERT_TRUE(t.AddVertex(kGCacheN3F_V3F, full));
  EXPECT_FALSE(t.AddVertex(kGCacheT2F_V3F, full));
  ASSERT_TRUE(t.AddDrawRange(0));
  EXPECT_FALSE(t.AddVertex(kGCacheV3F, position));  // a new range clears the normal
  auto* p = Prim(t, t.current);
  // The first six floats are the current normal (0, 0, 1) and the position (4, 5, 6); the next six
  // are the full vertex as it was given.
  const float expected[12] = {0, 0, 1, 4, 5, 6, 1, 0, 0, 7, 8, 9};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(GCacheTree::GetFloat(p->vertices, i), expected[i]) << i;

  // Positions are stored relative to the origin.
  GCacheTree o;
  o.hasOrigin = 1;
  o.origin[0] = 1;
  o.origin[1] = 2;
  o.origin[2] = 3;
  o.BeginPrimitive(kGCacheT2F_V3F);
  o.AddDrawRange(0);
  const double st[5] = {0.5, 0.25, 11, 12, 13};
  ASSERT_TRUE(o.AddVertex(kGCacheT2F_V3F, st));
  // Only the position is shifted: 11 - 1, 12 - 2 and 13 - 3 all give 10, while the texture
  // coordinates stay 0.5 and 0.25.
  const float stored[5] = {0.5f, 0.25f, 10, 10, 10};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GCacheTree::GetFloat(Prim(o, o.current)->vertices, i), stored[i]);
}

// The capacity grows by 1024 up to 4096, then by 4096 up to 16384, then by 8192, 12288 and 16384.
// The loop adds exactly 53248 vertices, so the last step is filled without causing another one. A
// step is recorded only when the capacity changes.
TEST(TreeBuilding, VertexCapacitySteps) {
  GCacheTree t;
  const int p = t.BeginPrimitive(kGCacheV3F);
  t.AddDrawRange(0);
  const double v[3] = {0, 0, 0};
  std::vector<int> steps;
  for (int i = 0; i < 53248; ++i) {
    ASSERT_TRUE(t.AddVertex(kGCacheV3F, v));
    if (steps.empty() || steps.back() != Prim(t, p)->vertexCapacity) steps.push_back(Prim(t, p)->vertexCapacity);
  }
  EXPECT_EQ(steps, (std::vector<int>{1024, 2048, 3072, 4096, 8192, 12288, 16384, 24576, 36864, 53248}));
}

// The 65th range no longer fits in the first 64, so the capacity doubles to 128. currentRange
// counts from zero and is therefore 64.
TEST(TreeBuilding, RangesGrowBySixtyFour) {
  GCacheTree t;
  const int p = t.BeginPrimitive(kGCacheV3F);
  EXPECT_FALSE(GCacheTree().AddDrawRange(4));  // no primitive current
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(t.AddDrawRange(2));
  EXPECT_EQ(Prim(t, p)->rangeCapacity, 128);
  EXPECT_EQ(t.currentRange, 64);
  EXPECT_EQ(t.flags & kGCacheHasFilled, 0u);  // line loops are not filled
}

// Builds group(0) -> {a, b(children c, d), e}.
struct RemoveFixture {
  GCacheTree t;
  int g, a, b, c, d, e;
  RemoveFixture() {
    g = t.AddGroupNode();
    a = t.AddGroupNode();
    t.current = g;
    b = t.AddGroupNode();
    c = t.AddGroupNode();
    t.current = b;
    d = t.AddGroupNode();
    t.current = g;
    e = t.AddGroupNode();
  }
  // Follows the sibling links from the first child until -1, so the result shows the order as well
  // as the membership.
  std::vector<int> Children(int parent) {
    std::vector<int> out;
    for (int n = t.Node(parent)->firstChild; n >= 0; n = t.Node(n)->nextSibling) out.push_back(n);
    return out;
  }
};

// The children of a removed node are spliced into its parent's list between its former neighbours,
// so {a, b, e} becomes {a, c, d, e}. Both directions of the sibling links and the parent links
// have to be mended, or later walks would reach the freed slot.
TEST(TreeBuilding, RemovingANodeKeepsItsChildrenInItsPlace) {
  RemoveFixture f;
  EXPECT_EQ(f.Children(f.g), (std::vector<int>{f.a, f.b, f.e}));
  f.t.RemoveNode(f.b);
  EXPECT_EQ(f.t.Node(f.b), nullptr);
  EXPECT_EQ(f.Children(f.g), (std::vector<int>{f.a, f.c, f.d, f.e}));
  EXPECT_EQ(f.t.Node(f.c)->parent, f.g);
  EXPECT_EQ(f.t.Node(f.c)->prevSibling, f.a);
  EXPECT_EQ(f.t.Node(f.e)->prevSibling, f.d);
  f.t.RemoveNode(f.a);  // a first child without children
  EXPECT_EQ(f.Children(f.g), (std::vector<int>{f.c, f.d, f.e}));
  // With no parent to take them, the root's children become a chain of top-level siblings that
  // starts at the new root.
  f.t.RemoveNode(f.g);  // the root: its first child takes over
  EXPECT_EQ(f.t.root, f.c);
  EXPECT_EQ(f.t.Node(f.c)->parent, -1);
  EXPECT_EQ(f.t.Node(f.c)->nextSibling, f.d);
  // A freed slot is reused.
  EXPECT_EQ(f.t.AllocNode(new GCacheNode), f.g);
}

// The clone keeps the slot numbers of its original, so links copied as plain integers stay right.
// That is why an image node, which is not copied, leaves an empty slot and does not move the
// others up. Both trees are on the heap because releasing the last reference destroys them.
TEST(TreeBuilding, CloneLeavesImageSlotsEmptyAndSurvivesItsOriginal) {
  auto* t = new GCacheTree;
  t->AddGroupNode();
  const uint8_t pixels[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  const int tex = t->AddTexture(1, 0, 1, 2, 4, 8, 2, pixels, 5);
  t->BeginPrimitive(kGCacheV3F);
  t->AddDrawRange(4);
  const double v[3] = {1, 1, 1};
  t->AddVertex(kGCacheV3F, v);
  auto* image = new GCacheImage;
  image->kind = kGCacheImage;
  image->pixels = static_cast<uint8_t*>(malloc(4));
  const int img = t->AllocNode(image);
  // LinkNode attaches to the current node, so this hangs the image under the texture and not under
  // the primitive.
  t->current = tex;
  t->LinkNode(img);

  GCacheTree* clone = t->Clone();
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Node(img), nullptr);
  EXPECT_EQ(clone->NodeCapacity(), t->NodeCapacity());
  EXPECT_EQ(clone->root, t->root);
  auto* copied = static_cast<GCacheTextureNode*>(clone->Node(tex));
  ASSERT_NE(copied->record, nullptr);
  EXPECT_NE(copied->record, static_cast<GCacheTextureNode*>(t->Node(tex))->record);
  t->Release();  // frees the original's record; the clone's copy stays readable
  EXPECT_EQ(std::memcmp(copied->record->pixels, pixels, 8), 0);
  EXPECT_EQ(copied->record->key, 5u);
  clone->Release();
}

// A record the node doesn't own is shared by pointer, and the clone doesn't own it either. The
// record here is a local variable, so a clone that tried to free it would corrupt memory.
TEST(TreeBuilding, CloneSharesTableRecords) {
  GCacheTree t;
  GCTexture table;
  table.useCount = 2;
  const int tex = t.AddTextureNode(4);
  static_cast<GCacheTextureNode*>(t.Node(tex))->record = &table;
  GCacheTree* clone = t.Clone();
  EXPECT_EQ(static_cast<GCacheTextureNode*>(clone->Node(tex))->record, &table);
  EXPECT_EQ(static_cast<GCacheTextureNode*>(clone->Node(tex))->ownsRecord, 0);
  clone->Release();
}

// Positions go in as longitude and latitude in degrees plus an altitude, and come out in units of
// the globe radius. Longitude 90 at altitude 6371 on a radius of 6371 becomes (0, 2, 0), and its
// upward normal turns with it to (0, 1, 0).
TEST(TreeBuilding, ConvertToGlobe) {
  GCacheTree t;
  t.BeginPrimitive(kGCacheN3F_V3F);
  t.AddDrawRange(4);
  const double a[6] = {0, 0, 1, 0, 0, 0};      // normal up at (0, 0)
  const double b[6] = {0, 0, 1, 90, 0, 6371};  // 1 radius up at longitude 90
  t.AddVertex(kGCacheN3F_V3F, a);
  t.AddVertex(kGCacheN3F_V3F, b);
  double lo = 1e9, hi = -1e9;
  t.ConvertToGlobe(6371.0, 1.0, 0.0, &lo, &hi);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 6371.0);
  auto* p = Prim(t, t.current);
  const float expected[12] = {1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 2, 0};
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(GCacheTree::GetFloat(p->vertices, i), expected[i], 1e-6) << i;
  EXPECT_TRUE(t.boundsValid);
  // The altitudes are 0 and 1 radius, so their middle is 0.5. The bound radius is half the
  // diagonal of a box pi/2 radians wide in longitude, flat in latitude and 1 high, about 0.931.
  EXPECT_NEAR(t.boundCentre, 0.5, 1e-12);
  EXPECT_NEAR(t.boundRadius, 0.5 * std::sqrt(M_PI / 2 * M_PI / 2 + 1.0), 1e-12);

  double v[3] = {1, 0, 0};
  const double z[3] = {0, 0, 1};
  // A positive angle turns x towards y when the axis is z.
  RotateAboutAxis(v, M_PI / 2, z);
  EXPECT_NEAR(v[0], 0, 1e-15);
  EXPECT_NEAR(v[1], 1, 1e-15);
}

// The box is 4 by 2 by 10. Its largest side gives size, the middle of its z range gives the
// centre, and half its diagonal, sqrt(120) / 2 or about 5.48, gives the radius.
TEST(TreeBuilding, FloatBounds) {
  GCacheTree t;
  t.BeginPrimitive(kGCacheV3F);
  t.AddDrawRange(0);
  const double a[3] = {-1, 2, 0}, b[3] = {3, 4, 10};
  t.AddVertex(kGCacheV3F, a);
  t.AddVertex(kGCacheV3F, b);
  t.UpdateFloatBounds();
  EXPECT_EQ(t.floatMin[0], -1);
  EXPECT_EQ(t.floatMax[2], 10);
  EXPECT_EQ(t.size, 10.0f);
  EXPECT_EQ(t.boundCentre, 5.0);
  EXPECT_DOUBLE_EQ(t.boundRadius, std::sqrt(16.0 + 4.0 + 100.0) / 2);
}

}  // namespace
