/*
 * Tests how one to four child nodes are merged into their parent, from texture slots and atlas
 * packing up to the interior-node build. Block builders lay out meshes, textures, regions and keys
 * byte by byte, and the fixtures store them on a small tree held by the handler. A merge reads the
 * children's blocks from the handler and writes the parent's through the environment's callbacks,
 * and the tests then check those bytes and the slots left in the context. The tree must come
 * first, then the blocks, then the merge. Handler, context and buffers last through a test, so a
 * second merge meets what the first left.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "cooker/CookerSettings.h"
#include "cooker/ImageScale.h"
#include "cooker/NodeMerge.h"
#include "cooker/TextureAtlas.h"
#include "cooker/TriangleReduction.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/ImageCodec.h"
#include "platform/objectmodel/ProgressObjects.h"

namespace {

// The cast wraps the sum modulo 256, so the pattern has sharp edges: x = 31, y = 31, k = 0 and
// seed 0 give 310, stored as 54. The unequal weights make a shifted pixel or a swapped channel
// show up as a wrong value.
uint8_t Pixel(int x, int y, int k, uint8_t seed) { return static_cast<uint8_t>(x * 3 + y * 7 + k * 50 + seed); }

// Eight floats, 32 bytes, which Block copies as raw memory and the tests use as a stride, so a new
// field would break both. The tests mark a triangle as deleted by setting u and v of its first
// corner to FLT_MAX.
struct Vertex {
  float u, v, nx, ny, nz, x, y, z;
};

// Mesh block: vertices, then feature and attribute ranges.
struct MeshSpec {
  std::vector<Vertex> vertices;
  std::vector<std::pair<int32_t, int64_t>> features;     // count, id
  std::vector<std::pair<int32_t, uint32_t>> attributes;  // count, value
  bool ranges = true;
  std::vector<uint8_t> Block() const {
    std::vector<uint8_t> b;
    auto put = [&b](const void* p, size_t n) {
      const uint8_t* q = static_cast<const uint8_t*>(p);
      b.insert(b.end(), q, q + n);
    };
    const uint32_t v = static_cast<uint32_t>(vertices.size());
    put(&v, 4);
    put(vertices.data(), vertices.size() * 32);
    if (!ranges) return b;
    const uint32_t f = static_cast<uint32_t>(features.size());
    put(&f, 4);
    for (auto [count, id] : features) {
      // A feature record takes 16 bytes: the count, a zero word, then the 8-byte id. The parts are
      // put one at a time so that the padding inside the pair never reaches the block.
      const uint32_t zero = 0;
      put(&count, 4);
      put(&zero, 4);
      put(&id, 8);
    }
    // Attribute records take 8 bytes and follow the features, so their count has no fixed offset:
    // with two features it lies 4 + 2 * 16 = 36 bytes past the last vertex.
    const uint32_t a = static_cast<uint32_t>(attributes.size());
    put(&a, 4);
    for (auto [count, value] : attributes) {
      put(&count, 4);
      put(&value, 4);
    }
    return b;
  }
};

// t triangles in a row along x starting at x0, each of unit size.
void AddTriangles(MeshSpec* m, int t, float x0, float u = 0.25f, float v = 0.25f) {
  for (int i = 0; i < t; ++i) {
    // The step of 2 leaves a gap of 1 between neighbours, so no two triangles share a corner:
    // three triangles from x0 = 0 start at x = 0, 2 and 4.
    const float x = x0 + 2.0f * i;
    m->vertices.push_back({u, v, 0, 0, 1, x, 0, 0});
    m->vertices.push_back({u, v, 0, 0, 1, x + 1, 0, 0});
    m->vertices.push_back({u, v, 0, 0, 1, x, 1, 0});
  }
}

std::vector<uint8_t> TextureBlock(int w, int h, int c, uint8_t seed) {
  std::vector<uint8_t> b(20 + static_cast<size_t>(w) * h * c);
  // The header is five 32-bit integers, 20 bytes in all: width, height, channels, format and byte
  // count. Format 2 stands for raw pixels here, while BakeFixture writes 3 in front of JPEG data.
  const int32_t header[5] = {w, h, c, 2, w * h * c};
  std::memcpy(b.data(), header, 20);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < c; ++k) b[20 + (static_cast<size_t>(y) * w + x) * c + k] = Pixel(x, y, k, seed);
  return b;
}

// 24 bytes without padding, copied whole both into a block and out of one. The first two fields
// count mesh vertices, so {3, 3, ...} covers a child's second triangle, and the bounds are
// fractions of the texture's sides.
struct Region {
  int32_t first, count;
  float uMin, uMax, vMin, vMax;
};
std::vector<uint8_t> RegionsBlock(const std::vector<Region>& regions) {
  std::vector<uint8_t> b(4 + regions.size() * 24);
  const uint32_t n = static_cast<uint32_t>(regions.size());
  std::memcpy(b.data(), &n, 4);
  std::memcpy(b.data() + 4, regions.data(), regions.size() * 24);
  return b;
}
std::vector<uint8_t> KeysBlock(const std::vector<uint8_t>& firstBytes) {
  // Each key record is 112 bytes, of which only the first byte is given a value, so two keys are
  // equal exactly when their first bytes are. Record k must belong to region k of the same child.
  std::vector<uint8_t> b(4 + firstBytes.size() * 112, 0);
  const uint32_t n = static_cast<uint32_t>(firstBytes.size());
  std::memcpy(b.data(), &n, 4);
  for (size_t k = 0; k < firstBytes.size(); ++k) b[4 + k * 112] = firstBytes[k];
  return b;
}

class MergeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.geographic = false;
    // The callbacks store what a merge writes on the handler, where NodeData reads it back. Only
    // this path counts mesh writes: SetMesh goes straight to the handler, so meshWrites_ stays 0
    // until a merge writes a mesh itself.
    env_.setMesh = [this](int64_t id, LONG size, const uint8_t* data) {
      ++meshWrites_;
      return handler_.SetLODNodeMeshData(id, size, data);
    };
    env_.setRegions = [this](int64_t id, LONG size, const uint8_t* data) {
      return handler_.SetLODNodeRegionsData(id, size, data);
    };
    env_.setRegionIDs = [this](int64_t id, LONG size, const uint8_t* data) {
      return handler_.SetLODNodeRegionIDsData(id, size, data);
    };
    handler_.reductionMode = 1;
  }
  // A parent (id 1) over n children (ids 2..): returns the parent.
  MLT::SphereNode* MakeTree(int n, int64_t firstChildOfChildren = -1) {
    // The parent names only its first child, and the children are linked through their sibling
    // ids. With n = 3 the chain runs 2, 3, 4 and ends at -1.
    MLT::SphereNode parent;
    parent.NodeId() = 1;
    parent.center = {0, 0, 0};
    parent.childCount = n;
    parent.FirstChildId() = 2;
    parent.SetLevel(3);
    handler_.AttachLODNode(&parent);
    for (int i = 0; i < n; ++i) {
      MLT::SphereNode child;
      child.NodeId() = 2 + i;
      // Distinct centres and detail values let the tests see both being used: child i lies at x =
      // 10 i, which a merge must add to its vertices, and has the detail value 1 + i.
      child.center = {10.0 * i, 0, 0};
      child.NextSiblingId() = i + 1 < n ? 3 + i : -1;
      child.FirstChildId() = firstChildOfChildren;
      child.lodValue = 1.0f + i;
      child.MaterialId() = 0;
      handler_.AttachLODNode(&child);
    }
    // The node is looked up by its id because the locals above end with this call. Tests change
    // the node they get here, for example its childCount, before merging.
    return handler_.GetLODNode(1);
  }
  void SetMesh(int64_t id, const MeshSpec& m) {
    const std::vector<uint8_t> b = m.Block();
    handler_.SetLODNodeMeshData(id, static_cast<LONG>(b.size()), b.data());
  }
  // Children 2 .. n + 1 each get t triangles.
  void SetChildMeshes(int n, int t) {
    for (int i = 0; i < n; ++i) {
      MeshSpec m;
      AddTriangles(&m, t, 0);
      SetMesh(2 + i, m);
    }
  }
  void SetBlock(int kind, int64_t id, const std::vector<uint8_t>& b) {
    handler_.SetNodeData(id, kind, static_cast<LONG>(b.size()), b.data());
  }
  std::vector<uint8_t> NodeData(int kind, int64_t id = 1) {
    LONG size = 0;
    const uint8_t* data = nullptr;
    // A failed call and a missing block both give an empty vector, so a test can check for absence
    // with empty(). The bytes are copied out, which keeps them usable after a later merge writes
    // the same block.
    if (FAILED(handler_.GetNodeData(id, kind, &size, &data)) || data == nullptr) return {};
    return std::vector<uint8_t>(data, data + size);
  }
  bool Merge(MLT::SphereNode* node, bool interior) {
    return NodeMerge::MergeNodes(env_, &context_, &handler_, node, &buffers_, interior);
  }

  MLT::MLT_Handler handler_{nullptr};
  MergeEnvironment env_;
  NodeBuildContext context_;
  MeshBuffers buffers_;
  int meshWrites_ = 0;
};

}  // namespace

// The rounded sides follow the three-quarter rule: 48 is exactly three quarters of 64 and goes
// down to 32, while 49 goes up to 64. With halving, 8 x 9 becomes 4 x 4, but 4 x 4 stays as it is.
TEST(TextureSlot, InitHalvesSidesOfEightOrMore) {
  struct Case {
    int w, h;
    bool halve;
    int aw, ah;
    bool ok;
  } cases[] = {
      {512, 256, true, 256, 128, true}, {4, 4, true, 4, 4, true},     {512, 256, false, 512, 256, true},
      {48, 49, false, 32, 64, true},    {8, 9, true, 4, 4, true},     {0, 4, true, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    TextureSlot s;
    TextureSlot::Clear(&s, 1);
    s.sourceWidth = c.w;
    s.sourceHeight = c.h;
    s.bytesPerPixel = 3;
    // The four integers are running smallest and largest sides, kept by the caller over many
    // slots. Starting them at INT32_MAX and 0 lets the first slot replace them, which is why the
    // largest width equals this slot's own.
    int sw = INT32_MAX, lw = 0, sh = INT32_MAX, lh = 0;
    EXPECT_EQ(TextureSlot::Init(&s, 2, 5, &sw, &lw, &sh, &lh, c.halve), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s.atlasWidth, c.aw);
    EXPECT_EQ(s.atlasHeight, c.ah);
    EXPECT_EQ(lw, c.aw);
    EXPECT_EQ(s.childIndex, 2);
    EXPECT_EQ(s.regionIndex, 5);
  }
  TextureSlot bad;
  bad.sourceWidth = bad.sourceHeight = 4;
  bad.bytesPerPixel = 5;
  // Five bytes per pixel must be refused even though the 4 x 4 size is acceptable.
  int a = 0, b = 0, c = 0, d = 0;
  EXPECT_FALSE(TextureSlot::Init(&bad, 0, -1, &a, &b, &c, &d, false));
}

TEST(TextureAtlas, SlotsStayInsideAndNeverOverlap) {
  TextureAtlas atlas;
  // The reset gives 256 for the height and 0 for the width, so the checks below hold y to a bound
  // but leave x free.
  ASSERT_TRUE(TextureAtlas::Reset(&atlas, 0, 256));
  std::vector<TextureSlot> slots;
  for (auto [w, h] : std::vector<std::pair<int, int>>{{128, 128}, {64, 128}, {64, 64}, {64, 64}, {32, 16}, {2, 2}}) {
    TextureSlot s;
    s.atlasWidth = w;
    s.atlasHeight = h;
    ASSERT_TRUE(TextureAtlas::Insert(&atlas, &s)) << w << "x" << h;
    slots.push_back(s);
  }
  for (size_t a = 0; a < slots.size(); ++a) {
    const TextureSlot& s = slots[a];
    EXPECT_GE(s.atlasY, 0);
    EXPECT_LE(s.atlasY + s.atlasHeight, 256);
    for (size_t b = a + 1; b < slots.size(); ++b) {
      const TextureSlot& t = slots[b];
      // Two places are apart when one ends before the other begins along x or along y. Sides below
      // 4 count as 4, so the 2 x 2 slot must have a 4 x 4 area to itself.
      const bool apart = s.atlasX + std::max(s.atlasWidth, 4) <= t.atlasX ||
                         t.atlasX + std::max(t.atlasWidth, 4) <= s.atlasX ||
                         s.atlasY + std::max(s.atlasHeight, 4) <= t.atlasY ||
                         t.atlasY + std::max(t.atlasHeight, 4) <= s.atlasY;
      EXPECT_TRUE(apart) << a << " and " << b;
    }
  }
  // Too tall for the limit: fails with the excess as the hint.
  TextureSlot tall;
  tall.atlasWidth = 16;
  tall.atlasHeight = 512;
  EXPECT_FALSE(TextureAtlas::Insert(&atlas, &tall));
  EXPECT_GT(atlas.verticalHint, 0);
}

// A grid kept from one packing to the next must place every slot as a fresh
// grid does: the reset has to clear each cell the earlier packing marked,
// including a slot's far corner and a clash given up half way.
TEST(TextureAtlas, AResetGridPacksAsAFreshOne) {
  const std::vector<std::pair<int, int>> first = {{512, 64}, {64, 512}, {256, 256}, {4, 4}, {1000, 8}, {8, 1000}};
  const std::vector<std::pair<int, int>> second = {{64, 64}, {128, 32}, {32, 128}, {16, 16}, {256, 4}, {4, 256}};
  struct Mode {
    int width, height;
  };
  for (Mode mode : {Mode{0, 1024}, Mode{1024, 0}, Mode{0, 256}}) {
    auto place = [](TextureAtlas* atlas, const std::vector<std::pair<int, int>>& sizes) {
      std::vector<std::pair<int, int>> at;
      for (auto [w, h] : sizes) {
        TextureSlot s;
        s.atlasWidth = w;
        s.atlasHeight = h;
        // A slot that doesn't fit is recorded as (-1, -1), so the comparison covers failures as
        // well as positions. With a height of 256, the first list has such slots, among them 64 x
        // 512.
        at.push_back(TextureAtlas::Insert(atlas, &s) ? std::make_pair(s.atlasX, s.atlasY) : std::make_pair(-1, -1));
      }
      return at;
    };
    TextureAtlas fresh;
    ASSERT_TRUE(TextureAtlas::Reset(&fresh, mode.width, mode.height));
    const auto expected = place(&fresh, second);
    TextureAtlas reused;
    ASSERT_TRUE(TextureAtlas::Reset(&reused, mode.width, mode.height));
    // The first list is packed only to dirty the grid, and its results are dropped. Its long and
    // tall slots reach cells that the second list might touch, where a leftover mark would move a
    // slot.
    place(&reused, first);
    ASSERT_TRUE(TextureAtlas::Reset(&reused, mode.width, mode.height));
    EXPECT_EQ(place(&reused, second), expected) << mode.width << " x " << mode.height;
    // The used area is a running sum, so a reset that cleared the cells but not this total would
    // pass the position check and fail here.
    EXPECT_EQ(reused.usedArea, fresh.usedArea);
  }
}

TEST(TextureCoordinates, ClampNearTheEdges) {
  // Values up to 0.01 outside the range snap to the edge, the limit included: -0.01 becomes 0 and
  // 1.01 becomes 1. Anything further out is returned unchanged, as -0.02 and 1.02 show.
  const float cases[][2] = {{-0.005f, 0.0f}, {1.005f, 1.0f}, {-0.02f, -0.02f}, {1.02f, 1.02f}, {0.5f, 0.5f},
                            {-0.01f, 0.0f},  {1.01f, 1.0f}};
  for (auto& c : cases) EXPECT_EQ(NodeMerge::ClampTextureCoordinate(c[0]), c[1]) << c[0];
}

TEST(BakedTextureSide, ThreeQuartersGoDown) {
  // A side goes to a power of two, and the change from down to up lies just above three quarters
  // of the next one. Between 512 and 1024 that is 768, so 768 gives 512 and 769 gives 1024; 20000
  // is below 24576 and gives 16384.
  const int cases[][2] = {{600, 512}, {768, 512}, {769, 1024}, {5, 4}, {4, 4}, {1024, 1024}, {20000, 16384}};
  for (auto& c : cases) EXPECT_EQ(BakedTextureSide(c[0]), c[1]) << c[0];
}

TEST(GeoToXYZ, PointsOnTheGlobe) {
  double x, y, z;
  // The y axis runs through the pole, and the height is added to the radius: 90 degrees at height
  // 10 gives y = 100 + 10 = 110. In the second call the other angle turns the point on the equator
  // onto the z axis.
  NodeMerge::GeoToXYZ(100.0, 90.0, 0.0, 10.0, &x, &y, &z);
  EXPECT_NEAR(x, 0, 1e-9);
  EXPECT_NEAR(y, 110, 1e-9);
  EXPECT_NEAR(z, 0, 1e-9);
  NodeMerge::GeoToXYZ(100.0, 0.0, 90.0, 0.0, &x, &y, &z);
  EXPECT_NEAR(z, 100, 1e-9);
}

// Both limits must be checked before the merge changes anything, so the count of 5 is still there
// afterwards and no mesh has been written.
TEST_F(MergeFixture, ChildCountOutsideOneToFourFails) {
  MLT::SphereNode* node = MakeTree(4);
  node->childCount = 5;
  EXPECT_FALSE(Merge(node, true));
  EXPECT_EQ(node->childCount, 5);
  node->childCount = 0;
  EXPECT_FALSE(Merge(node, true));
  EXPECT_EQ(meshWrites_, 0);
}

TEST_F(MergeFixture, UntexturedLeavesThatNeedNoReductionAreAbsorbed) {
  MLT::SphereNode* node = MakeTree(2);
  for (int i = 0; i < 2; ++i) {
    MeshSpec m;
    // The u and v lie 0.005 outside the range, so the stored vertices also show that the merge
    // clamps coordinates.
    AddTriangles(&m, 3, 0, -0.005f, 1.005f);
    m.features = {{9, 100 + i}};
    m.attributes = {{9, 7}};
    SetMesh(2 + i, m);
  }
  ASSERT_TRUE(Merge(node, true));
  EXPECT_EQ(node->childCount, 0);
  EXPECT_EQ(node->vertexCount, 18);
  EXPECT_FLOAT_EQ(node->lodValue, 3.0f);  // mean 1.5, doubled
  const std::vector<uint8_t> block = NodeData(MLT::kMeshData);
  // The size fixes which ranges were joined: 4 + 18 * 32 for the vertices, 4 + 2 * 16 for two
  // features with different ids, and 4 + 8 for the one attribute range left, 628 bytes in all.
  ASSERT_EQ(block.size(), 4 + 18 * 32 + 4 + 2 * 16 + 4 + 8u);
  Vertex v;
  std::memcpy(&v, block.data() + 4 + 9 * 32, 32);  // child 2's first vertex, offset by its centre
  EXPECT_EQ(v.u, 0.0f);
  EXPECT_EQ(v.v, 1.0f);
  EXPECT_FLOAT_EQ(v.x, 10.0f);
  // Attribute ranges of the same value merge: one range of 18.
  uint32_t a;
  std::memcpy(&a, block.data() + 4 + 18 * 32 + 4 + 32, 4);
  EXPECT_EQ(a, 1u);
  int32_t count;
  std::memcpy(&count, block.data() + 4 + 18 * 32 + 4 + 32 + 4, 4);
  EXPECT_EQ(count, 18);
}

TEST_F(MergeFixture, DeletedTrianglesLowerRangesAndFeatureRangesMergeFromTheEnd) {
  MLT::SphereNode* node = MakeTree(1);
  MeshSpec m;
  AddTriangles(&m, 4, 0);
  // Vertex 3 is the first corner of triangle 1, and marking that corner alone is enough to drop
  // all three. Twelve vertices become nine.
  m.vertices[3].u = m.vertices[3].v = FLT_MAX;  // triangle 1 deleted
  // Triangle 1 fills the second feature range, which falls to 0 and disappears, leaving {3, 5} and
  // {6, 8}. It is also half of the first attribute range, which falls from 6 to 3.
  m.features = {{3, 5}, {3, 5}, {6, 8}};
  m.attributes = {{6, 1}, {6, 2}};
  SetMesh(2, m);
  ASSERT_TRUE(Merge(node, false));
  EXPECT_EQ(node->vertexCount, 9);
  EXPECT_EQ(node->childCount, 1);  // a deleted triangle was met
  EXPECT_EQ(node->featureRangeCount, 2);  // the emptied range dropped, before the id merge
  const std::vector<uint8_t> block = NodeData(MLT::kMeshData);
  const uint8_t* p = block.data() + 4 + 9 * 32;
  uint32_t f;
  std::memcpy(&f, p, 4);
  ASSERT_EQ(f, 2u);
  int32_t c0, c1;
  std::memcpy(&c0, p + 4, 4);
  // The second feature record starts at 4 + 16 = 20 bytes, because the range count comes first and
  // each record is 16 bytes long.
  std::memcpy(&c1, p + 20, 4);
  EXPECT_EQ(c0, 3);
  EXPECT_EQ(c1, 6);
  p += 4 + 32;
  uint32_t a;
  std::memcpy(&a, p, 4);
  ASSERT_EQ(a, 2u);
  std::memcpy(&c0, p + 4, 4);
  EXPECT_EQ(c0, 3);
}

TEST_F(MergeFixture, NoLiveTriangleWritesNoMesh) {
  MLT::SphereNode* node = MakeTree(1);
  MeshSpec m;
  AddTriangles(&m, 2, 0);
  // Both triangles are marked through their first corners, vertices 0 and 3. The merge still
  // succeeds with an empty mesh, so callers can't take success to mean that a mesh block was
  // stored.
  m.vertices[0].u = m.vertices[0].v = FLT_MAX;
  m.vertices[3].u = m.vertices[3].v = FLT_MAX;
  SetMesh(2, m);
  ASSERT_TRUE(Merge(node, false));
  EXPECT_EQ(node->vertexCount, 0);
  EXPECT_EQ(meshWrites_, 0);
}

TEST_F(MergeFixture, InconsistentMeshBlocksAreReadOnlyAsFarAsTheyHold) {
  MLT::SphereNode* node = MakeTree(2);
  MeshSpec m;
  AddTriangles(&m, 2, 0);
  // The block is 4 + 6 * 32 + 8 = 204 bytes long. After the count, 200 bytes hold six whole
  // vertices, and the 8 bytes of the two empty range counts are too few for a seventh.
  std::vector<uint8_t> b = m.Block();
  const uint32_t huge = 0x7FFFFFF0;
  std::memcpy(b.data(), &huge, 4);  // more vertices than the block holds
  SetBlock(MLT::kMeshData, 2, b);
  // Only two bytes follow the count, less than one vertex, so this child adds nothing and the
  // total stays at the first child's six.
  std::vector<uint8_t> tiny = {7, 0, 0, 0, 1, 2};  // 7 vertices, none there
  SetBlock(MLT::kMeshData, 3, tiny);
  ASSERT_TRUE(Merge(node, true));
  EXPECT_EQ(node->vertexCount, 6);
}

TEST_F(MergeFixture, AtlasPlacesRegionsHalvedAndSharesKeys) {
  MLT::SphereNode* node = MakeTree(2);
  // Child 2: a 128 x 64 texture with two regions (left and right halves,
  // keys 1 and 2). Child 3: a 64 x 64 texture as a whole, plus... a region
  // of key 1 of the same source size as child 2's first.
  SetChildMeshes(2, 2);
  SetBlock(MLT::kTextureData, 2, TextureBlock(128, 64, 3, 0));
  SetBlock(MLT::kRegionsData, 2, RegionsBlock({{0, 3, 0, 0.5f, 0, 1}, {3, 3, 0.5f, 1, 0, 1}}));
  SetBlock(MLT::kRegionIDsData, 2, KeysBlock({1, 2}));
  SetBlock(MLT::kTextureData, 3, TextureBlock(64, 64, 3, 100));
  SetBlock(MLT::kRegionsData, 3, RegionsBlock({{0, 3, 0, 1, 0, 1}, {3, 3, 0, 1, 0, 1}}));
  SetBlock(MLT::kRegionIDsData, 3, KeysBlock({1, 0}));
  ASSERT_TRUE(Merge(node, true));
  // Slots: child 2 two of 64 x 64 (halved to 32), child 3 one shared and one own.
  ASSERT_EQ(context_.slots.size(), 4u);
  EXPECT_EQ(context_.slots[2].sharedSlot, 0);
  EXPECT_EQ(context_.slots[3].sharedSlot, -1);
  // Three own places of 32 x 32; the candidates are a row (height 32) and
  // a column (width 32), of equal area and squareness: the row comes first.
  const int W = context_.atlasWidth, H = context_.atlasHeight;
  // Three places of 32 in a row need 96, and the width goes up to 128. They fill 3072 of the 4096
  // pixels, which leaves the 25 percent waste checked below.
  EXPECT_EQ(W, 128);
  EXPECT_EQ(H, 32);
  EXPECT_NEAR(context_.wastePercent, 25.0, 1e-9);
  const std::vector<uint8_t> texture = NodeData(MLT::kTextureData);
  ASSERT_EQ(texture.size(), 20 + static_cast<size_t>(W) * H * 3);
  const uint8_t* atlas = texture.data() + 20;
  // The regions of the node's mesh block point at the places.
  const std::vector<uint8_t> regions = NodeData(MLT::kRegionsData);
  ASSERT_EQ(regions.size(), 4 + 4 * 24u);
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    Region reg;
    std::memcpy(&reg, regions.data() + 4 + r * 24, 24);
    EXPECT_EQ(reg.first, r * 3);
    const TextureSlot& own = context_.slots[r];
    // A shared slot has no position to test, so its region must point at the place of the slot it
    // refers to.
    const TextureSlot& place = own.sharedSlot >= 0 ? context_.slots[own.sharedSlot] : own;
    // Bounds are divided by the side less one, so that pixel 0 maps to 0 and the last pixel to 1.
    // A place at x = 32 in the 128-wide atlas gives u from 32 / 127 to 63 / 127.
    EXPECT_FLOAT_EQ(reg.uMin, place.atlasX / float(W - 1));
    EXPECT_FLOAT_EQ(reg.uMax, (place.atlasX + 31) / float(W - 1));
    EXPECT_FLOAT_EQ(reg.vMin, place.atlasY / float(H - 1));
    EXPECT_FLOAT_EQ(reg.vMax, (place.atlasY + 31) / float(H - 1));
    EXPECT_LE(place.atlasX + place.atlasWidth, W);
    EXPECT_LE(place.atlasY + place.atlasHeight, H);
    // Pixels of the place equal the halved source: the average of the 2 x 2
    // source block (the test pattern is linear, so the mean of its corners).
    const int child = own.childIndex;
    const uint8_t seed = child == 0 ? 0 : 100;
    const int sx0 = own.sourceX;
    for (int y = 0; y < 32; y += 7) {
      for (int x = 0; x < 32; x += 5) {
        const uint8_t* px = atlas + ((place.atlasY + y) * W + place.atlasX + x) * 3;
        if (own.sharedSlot >= 0) continue;  // shows the shared slot's pixels
        // Each atlas pixel stands for two source pixels along each axis. The slot's own left edge
        // must be added, since child 2's second region starts in the right half of its texture.
        const int sx = sx0 + 2 * x, sy = 2 * y;
        const int want = (Pixel(sx, sy, 1, seed) + Pixel(sx + 1, sy, 1, seed) + Pixel(sx, sy + 1, 1, seed) +
                          Pixel(sx + 1, sy + 1, 1, seed) + 2) / 4;
        EXPECT_NEAR(px[1], want, 1) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(node->contentFlags & 6, 6);
  // Taking off 4097, which is 4096 + 1, lowers both sides by one, so the code packs channels,
  // width - 1 and height - 1 in steps of 4096. Here that is (3 * 4096 + 127) * 4096 + 31 =
  // 50851871.
  EXPECT_EQ(node->textureCode, static_cast<uint32_t>((3 * 4096 + 128) * 4096 + 32 - 4097));
  EXPECT_EQ(node->textureField, 3 * 32 * 32);
  EXPECT_NE(node->materialFlags & handler_.atlasMaterialBit, 0);
}

// Children without regions have their whole textures baked into the atlas:
// each one's region is its texture's place there (an untextured child's is
// empty), so a further merge of the node finds every texture again.
TEST_F(MergeFixture, WholeChildTexturesKeepTheirPlacesThroughTwoMerges) {
  MLT::SphereNode* node = MakeTree(3);
  SetChildMeshes(3, 1);
  SetBlock(MLT::kTextureData, 2, TextureBlock(32, 16, 3, 0));
  SetBlock(MLT::kTextureData, 4, TextureBlock(16, 16, 3, 100));
  ASSERT_TRUE(Merge(node, false));
  const int W = context_.atlasWidth, H = context_.atlasHeight;
  // Only the textured children get slots, so slot 1 belongs to child index 2. The regions still
  // number three, one for each child, because each has to cover its own vertices.
  ASSERT_EQ(context_.slots.size(), 2u);
  std::vector<uint8_t> regions = NodeData(MLT::kRegionsData);
  ASSERT_EQ(regions.size(), 4 + 3 * 24u);
  struct Want {
    int child;
    int slot;  // -1: untextured
  };
  for (const Want& want : {Want{0, 0}, Want{1, -1}, Want{2, 1}}) {
    SCOPED_TRACE(want.child);
    Region reg;
    std::memcpy(&reg, regions.data() + 4 + want.child * 24, 24);
    EXPECT_EQ(reg.first, want.child * 3);
    // Each child has a single triangle, so its region covers three vertices starting at three
    // times its index.
    EXPECT_EQ(reg.count, 3);
    if (want.slot < 0) {
      EXPECT_EQ(reg.uMin, 0.0f);
      EXPECT_EQ(reg.uMax, 0.0f);
      EXPECT_EQ(reg.vMin, 0.0f);
      EXPECT_EQ(reg.vMax, 0.0f);
      continue;
    }
    const TextureSlot& place = context_.slots[want.slot];
    ASSERT_EQ(place.childIndex, want.child);
    ASSERT_GE(place.atlasX, 0);
    EXPECT_FLOAT_EQ(reg.uMin, place.atlasX / float(W - 1));
    EXPECT_FLOAT_EQ(reg.uMax, (place.atlasX + place.atlasWidth - 1) / float(W - 1));
    EXPECT_FLOAT_EQ(reg.vMin, place.atlasY / float(H - 1));
    EXPECT_FLOAT_EQ(reg.vMax, (place.atlasY + place.atlasHeight - 1) / float(H - 1));
  }

  // The node under a parent of its own: the coarser merge makes a slot of
  // each textured region and bakes them, halved, into a textured node.
  MLT::SphereNode parent;
  parent.NodeId() = 10;
  parent.center = {0, 0, 0};
  parent.childCount = 1;
  parent.FirstChildId() = 1;
  parent.SetLevel(2);
  handler_.AttachLODNode(&parent);
  MLT::SphereNode* top = handler_.GetLODNode(10);
  ASSERT_TRUE(Merge(top, true));
  // The context now describes the second merge. The untextured child's empty region makes no slot,
  // and the two others are halved from 32 x 16 and 16 x 16.
  ASSERT_EQ(context_.slots.size(), 2u);
  EXPECT_EQ(context_.slots[0].atlasWidth, 16);
  EXPECT_EQ(context_.slots[0].atlasHeight, 8);
  EXPECT_EQ(context_.slots[1].atlasWidth, 8);
  EXPECT_EQ(context_.slots[1].atlasHeight, 8);
  EXPECT_EQ(top->contentFlags & 6, 6);
  EXPECT_FALSE(NodeData(MLT::kTextureData, 10).empty());
  regions = NodeData(MLT::kRegionsData, 10);
  // The empty region is still carried along, so the block keeps three records although only two
  // have a texture behind them.
  ASSERT_EQ(regions.size(), 4 + 3 * 24u);
  Region first;
  std::memcpy(&first, regions.data() + 4, 24);
  EXPECT_GT(first.uMax, first.uMin);
  EXPECT_GT(first.vMax, first.vMin);
}

// A region texture of one pixel gives an atlas one pixel wide: its region's
// u bounds are 0, never the infinities of a division by (width - 1).
TEST_F(MergeFixture, AnAtlasOfOnePixelGivesRegionBoundsOfZero) {
  MLT::SphereNode* node = MakeTree(1);
  MeshSpec m;
  AddTriangles(&m, 2, 0);
  SetMesh(2, m);
  SetBlock(MLT::kTextureData, 2, TextureBlock(1, 1, 3, 0));
  SetBlock(MLT::kRegionsData, 2, RegionsBlock({{0, 6, 0, 1, 0, 1}}));
  SetBlock(MLT::kRegionIDsData, 2, KeysBlock({1}));
  ASSERT_TRUE(Merge(node, true));
  ASSERT_EQ(context_.atlasWidth, 1);
  const std::vector<uint8_t> regions = NodeData(MLT::kRegionsData);
  ASSERT_EQ(regions.size(), 4 + 24u);
  Region reg;
  std::memcpy(&reg, regions.data() + 4, 24);
  EXPECT_EQ(reg.uMin, 0.0f);
  EXPECT_EQ(reg.uMax, 0.0f);
  // Only the width is known to be 1 here, so the v bounds are checked just for being finite.
  for (float bound : {reg.vMin, reg.vMax}) EXPECT_TRUE(std::isfinite(bound));
}

TEST_F(MergeFixture, ReductionBringsTheNodeTowardsItsBudget) {
  MLT::SphereNode* node = MakeTree(1);
  MeshSpec m;
  // A grid of 40 x 40 cells: 3200 triangles.
  for (int j = 0; j < 40; ++j) {
    for (int i = 0; i < 40; ++i) {
      const float x = float(i), y = float(j);
      m.vertices.push_back({0, 0, 0, 0, 1, x, y, 0});
      m.vertices.push_back({0, 0, 0, 0, 1, x + 1, y, 0});
      m.vertices.push_back({0, 0, 0, 0, 1, x + 1, y + 1, 0});
      m.vertices.push_back({0, 0, 0, 0, 1, x, y, 0});
      m.vertices.push_back({0, 0, 0, 0, 1, x + 1, y + 1, 0});
      m.vertices.push_back({0, 0, 0, 0, 1, x, y + 1, 0});
    }
  }
  SetMesh(2, m);
  // The 3200 triangles are well above this budget, which forces a reduction. The setting is shared
  // by all tests and must be put back, or later merges would reduce to 1000 as well.
  cooker::CookerSettings::maxTrianglesInNode = 1000;
  ASSERT_TRUE(Merge(node, true));
  cooker::CookerSettings::ResetForTests();
  EXPECT_LT(node->vertexCount, 3200 * 3);
  EXPECT_GT(node->vertexCount, 0);
  // A node whose mesh had to be reduced keeps its child, unlike the absorbed leaves above, because
  // the child still holds the finer mesh.
  EXPECT_EQ(node->childCount, 1);
}

// ---- the interior-node build ----

namespace {
// A flat grid of n x n unit cells (2 n^2 triangles, shared corners).
MeshSpec GridMesh(int n, float z = 0) {
  MeshSpec m;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      // Each cell writes six vertices, and neighbouring cells repeat exactly the same coordinates,
      // so welding can join them: n = 40 gives 9600 vertices on only 41 * 41 = 1681 points.
      const float x = float(i), y = float(j);
      m.vertices.push_back({0, 0, 0, 0, 1, x, y, z});
      m.vertices.push_back({0, 0, 0, 0, 1, x + 1, y, z});
      m.vertices.push_back({0, 0, 0, 0, 1, x + 1, y + 1, z});
      m.vertices.push_back({0, 0, 0, 0, 1, x, y, z});
      m.vertices.push_back({0, 0, 0, 0, 1, x + 1, y + 1, z});
      m.vertices.push_back({0, 0, 0, 0, 1, x, y + 1, z});
    }
  }
  return m;
}

class InteriorFixture : public MergeFixture {
 protected:
  void SetUp() override {
    MergeFixture::SetUp();
    // The skip leaves SetUp at once and the test body does not run, so no test uses cooker_ while
    // it is still null.
    if (!handler_.HasCookerContext()) GTEST_SKIP() << "no cooker context";
    cooker_ = handler_.GetCookerContext();
    cooker_->coordinateScale = 1.0;
  }
  bool Populate(MLT::SphereNode* node) {
    return NodeMerge::PopulateInteriorNode(env_, &context_, &handler_, node, &buffers_, true);
  }
  MLT::MLT_CookerContext* cooker_ = nullptr;
};
}  // namespace

TEST_F(InteriorFixture, FiveChildrenTouchNothing) {
  MLT::SphereNode* node = MakeTree(4);
  node->childCount = 5;
  // The flag starts at 1 so that the check can tell an early refusal from a build that went on to
  // settle the probe.
  cooker_->probeFlag = 1;
  EXPECT_FALSE(Populate(node));
  EXPECT_EQ(node->childCount, 5);
  EXPECT_EQ(cooker_->probeFlag.load(), 1);
  EXPECT_EQ(meshWrites_, 0);
}

TEST_F(InteriorFixture, MergeOnlyEndsWithoutWeldingAndAggressive) {
  MLT::SphereNode* node = MakeTree(1);
  SetMesh(2, GridMesh(4));
  cooker_->mergeOnlyFlag = 1;
  cooker_->probeFlag = 1;
  // The weld flags are set beforehand so that finding them at 0 shows that the build cleared them,
  // not that they were never set.
  cooker_->weldIndicesFlag = cooker_->weldPositionsFlag = 1;
  ASSERT_TRUE(Populate(node));
  EXPECT_EQ(cooker_->probeFlag.load(), 0);
  EXPECT_EQ(cooker_->weldIndicesFlag.load(), 0);
  EXPECT_EQ(cooker_->weldPositionsFlag.load(), 0);
  EXPECT_EQ(handler_.aggressiveFlag.load(), 1);
  EXPECT_EQ(meshWrites_, 1);
}

TEST_F(InteriorFixture, ProbingDecidesWelding) {
  struct Case {
    const char* name;
    bool soup;   // isolated triangles: every corner its own point
    int cells;   // grid side
    bool weld, probe, aggressive;
  } cases[] = {
      // P / L = 1: welding does not pay.
      {"isolated triangles", true, 20, false, false, false},
      // P / L about 0.17 with L = 9600 (at most 29,998): probe on.
      {"small shared grid", false, 40, true, true, false},
      // P / L about 0.17 with L = 40,344: aggressive from now on.
      {"large shared grid", false, 82, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one handler, so its nodes and all the flags a build may change are put back
    // each time. Otherwise the weld decision of one case would carry into the next.
    handler_.Clear(false);
    handler_.aggressiveFlag = 0;
    cooker_->probeFlag = 1;
    cooker_->weldIndicesFlag = cooker_->weldPositionsFlag = 0;
    handler_.reductionMode = 1;
    MLT::SphereNode* node = MakeTree(1);
    MeshSpec m;
    if (c.soup) {
      for (int i = 0; i < c.cells * c.cells; ++i) {
        // A spacing of 3 keeps the unit triangles apart in both directions, so the 400 triangles
        // have 1200 corners on 1200 different points.
        const float x = float(i % c.cells) * 3, y = float(i / c.cells) * 3;
        m.vertices.push_back({0, 0, 0, 0, 1, x, y, 0});
        m.vertices.push_back({0, 0, 0, 0, 1, x + 1, y, 0});
        m.vertices.push_back({0, 0, 0, 0, 1, x, y + 1, 0});
      }
    } else {
      // The ratio falls as points are shared: side 82 has 6 * 82 * 82 = 40344 corners on 83 * 83 =
      // 6889 points, about 0.17. The two grids have nearly the same ratio, so their size alone
      // decides between probing again and turning aggressive.
      m = GridMesh(c.cells);
    }
    SetMesh(2, m);
    ASSERT_TRUE(Populate(node));
    EXPECT_EQ(cooker_->weldIndicesFlag.load(), c.weld ? 1 : 0);
    EXPECT_EQ(cooker_->weldPositionsFlag.load(), c.weld ? 1 : 0);
    EXPECT_EQ(cooker_->probeFlag.load(), c.probe ? 1 : 0);
    EXPECT_EQ(handler_.aggressiveFlag.load(), c.aggressive ? 1 : 0);
  }
}

TEST_F(InteriorFixture, WeldedNodeWithoutLiveTrianglesGetsANegativeId) {
  MLT::SphereNode* node = MakeTree(1);
  MeshSpec m;
  // Triangles whose corners weld into one point.
  for (int i = 0; i < 10; ++i) {
    // All three corners are the same point, so each triangle has no area and welding leaves none
    // alive. The build still returns true, and callers must look for the id -1.
    for (int k = 0; k < 3; ++k) m.vertices.push_back({0, 0, 0, 0, 1, float(i), float(i % 3), 0});
  }
  SetMesh(2, m);
  cooker_->probeFlag = 1;
  handler_.aggressiveFlag = 0;
  ASSERT_TRUE(Populate(node));
  EXPECT_EQ(node->NodeId(), -1);
  EXPECT_EQ(node->vertexCount, 0);
  EXPECT_EQ(meshWrites_, 0);
}

TEST_F(InteriorFixture, WeldedReductionWritesWeldedPositions) {
  MLT::SphereNode* node = MakeTree(2);
  // Two grids side by side sharing the border x = 20 (child 3's centre is
  // at x = 10, so its local grid starts at x = 10 relative).
  SetMesh(2, GridMesh(20));
  MeshSpec right;
  // With the centre at x = 10, local x from 10 to 30 lands on 20 to 40. Together the grids have
  // 1600 triangles against a budget of 400.
  for (const Vertex& v : GridMesh(20).vertices) right.vertices.push_back({v.u, v.v, 0, 0, 1, v.x + 10, v.y, 0});
  SetMesh(3, right);
  handler_.aggressiveFlag = 1;  // weld and reduce
  cooker_->probeFlag = 0;
  cooker::CookerSettings::maxTrianglesInNode = 400;
  // The result is held until the setting is restored, because a failing ASSERT_TRUE leaves the
  // test at once and would let the budget of 400 reach later tests.
  const bool ok = Populate(node);
  cooker::CookerSettings::ResetForTests();
  ASSERT_TRUE(ok);
  EXPECT_GT(node->vertexCount, 0);
  EXPECT_LT(node->vertexCount, 1600 * 3);
  EXPECT_EQ(cooker_->weldIndicesFlag.load(), 1);
}

namespace {

// Two untextured-mesh children (ids 2, 3) of whole 32 x 32 textures: raw or
// JPEG base colour, and optional PNG normal maps.
class BakeFixture : public MergeFixture {
 protected:
  void SetUp() override {
    MergeFixture::SetUp();
    // Tree creates the codec through its class id, so the class has to be registered before a JPEG
    // child is made.
    nimbrel::om::RegisterImageCodecClass();
  }
  // A gradient without wrap-around edges, for lossy encodings.
  static int SmoothPixel(int x, int y, int k, int seed) { return x * 2 + y * 3 + k * 20 + seed; }
  static std::vector<uint8_t> Smooth(int w, int h, int seed) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) p[(static_cast<size_t>(y) * w + x) * 3 + k] = static_cast<uint8_t>(SmoothPixel(x, y, k, seed));
    return p;
  }
  static std::vector<uint8_t> Pixels(int w, int h, int c, uint8_t seed) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * c);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < c; ++k) p[(static_cast<size_t>(y) * w + x) * c + k] = Pixel(x, y, k, seed);
    return p;
  }
  MLT::SphereNode* Tree(bool jpegBase, bool normal2, bool normal3) {
    MLT::SphereNode* node = MakeTree(2);
    for (int i = 0; i < 2; ++i) {
      MeshSpec m;
      AddTriangles(&m, 2, 0);
      SetMesh(2 + i, m);
      const uint8_t seed = static_cast<uint8_t>(40 * i);
      if (jpegBase) {
        IImageCodec* codec = nullptr;
        // EXPECT is used because GoogleTest's fatal assertions return without a value and so don't
        // compile in a function that returns a pointer.
        EXPECT_EQ(PlinCreateInstance(CLSID_ImageCodec, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IImageCodec),
                                     reinterpret_cast<void**>(&codec)),
                  S_OK);
        const std::vector<uint8_t> rgb = Smooth(32, 32, seed);
        LONG size = 0;
        BYTE* jpeg = nullptr;
        EXPECT_EQ(codec->Encode(kImageEncodingJpeg, 32, 32, 3, rgb.data(), &size, &jpeg), S_OK);
        std::vector<uint8_t> block(20);
        const int32_t header[5] = {32, 32, 3, 3, size};
        std::memcpy(block.data(), header, 20);
        block.insert(block.end(), jpeg, jpeg + size);
        // The encoder allocated this buffer and the caller owns it, so it is freed once its bytes
        // are in the block.
        CoTaskMemFree(jpeg);
        codec->Release();
        SetBlock(MLT::kTextureData, 2 + i, block);
      } else {
        SetBlock(MLT::kTextureData, 2 + i, TextureBlock(32, 32, 3, seed));
      }
      if (i == 0 ? normal2 : normal3) {
        // The added 7 makes every normal pixel differ from the base colour at the same spot, so a
        // mix-up of the two textures is noticed.
        const std::vector<uint8_t> n = Pixels(32, 32, 3, static_cast<uint8_t>(seed + 7));
        SAFEARRAY* png = nullptr;
        EXPECT_EQ(handler_.CompressTextureToPNG(n.data(), n.size(), 3, 32, 32, &png), S_OK);
        SetBlock(MLT::kNormalTexture, 2 + i,
                 std::vector<uint8_t>(static_cast<uint8_t*>(png->pvData),
                                      static_cast<uint8_t*>(png->pvData) + png->rgsabound[0].cElements));
        SafeArrayDestroy(png);
      }
    }
    return node;
  }
  // The decoded channel texture of the parent (PNG or JPEG file bytes).
  std::vector<uint8_t> Decoded(int kind, int* w, int* h) {
    const std::vector<uint8_t> file = NodeData(kind);
    std::vector<uint8_t> pixels;
    int c = 0;
    if (file.empty() ||
        !handler_.UncompressPBRTexture(file.data(), static_cast<LONG>(file.size()), &pixels, 1 << 24, w, h, &c)) {
      return {};
    }
    EXPECT_EQ(c, 3);
    return pixels;
  }
  // The atlas place of child i's whole-texture slot.
  const TextureSlot& Place(int child) {
    // Slots are searched by child because the tests should not depend on their order. A missing
    // child gives a default slot, and the reference points into the context, so it must be used
    // before the next merge.
    for (const TextureSlot& s : context_.slots)
      if (s.childIndex == child) return s;
    static TextureSlot none;
    return none;
  }
};

}  // namespace

TEST_F(BakeFixture, NormalMapsBakeIntoAPngAtlasBesideTheRawBaseColour) {
  MLT::SphereNode* node = Tree(false, true, true);
  ASSERT_TRUE(Merge(node, false));
  EXPECT_EQ(context_.hasNormal, 1);
  const std::vector<uint8_t> base = NodeData(MLT::kTextureData);
  ASSERT_GE(base.size(), 20u);
  int32_t header[5];
  std::memcpy(header, base.data(), 20);
  EXPECT_EQ(header[3], 2) << "every base texture was raw";
  int w = 0, h = 0;
  const std::vector<uint8_t> normal = Decoded(MLT::kNormalTexture, &w, &h);
  ASSERT_FALSE(normal.empty());
  EXPECT_EQ(NodeData(MLT::kNormalTexture)[0], 0x89) << "a PNG, as its children's";
  EXPECT_EQ(w, context_.atlasWidth);
  EXPECT_EQ(h, context_.atlasHeight);
  for (int child = 0; child < 2; ++child) {
    SCOPED_TRACE(child);
    const TextureSlot& s = Place(child);
    ASSERT_EQ(s.atlasWidth, 32);
    for (int y = 0; y < 32; y += 5)
      for (int x = 0; x < 32; x += 3)
        for (int k = 0; k < 3; ++k) {
          // Both atlases have the same layout, so one offset serves for both, with the 20 header
          // bytes added for the base colour. Raw and PNG data are lossless and this merge doesn't
          // halve, so pixels must match exactly.
          const size_t at = (static_cast<size_t>(s.atlasY + y) * w + s.atlasX + x) * 3 + k;
          ASSERT_EQ(normal[at], Pixel(x, y, k, static_cast<uint8_t>(40 * child + 7))) << x << "," << y;
          ASSERT_EQ(base[20 + at], Pixel(x, y, k, static_cast<uint8_t>(40 * child)));
        }
  }
  EXPECT_EQ(handler_.GetMaterialTextureFlags(1), 0u) << "an unmarked node's material is not defined";
}

TEST_F(BakeFixture, MissingNormalMapsLeaveTheFillOrNoTexture) {
  // The first child without a normal map: its place keeps the fill, not
  // the base colour baked before.
  MLT::SphereNode* node = Tree(false, false, true);
  ASSERT_TRUE(Merge(node, false));
  int w = 0, h = 0;
  const std::vector<uint8_t> normal = Decoded(MLT::kNormalTexture, &w, &h);
  ASSERT_FALSE(normal.empty());
  const TextureSlot& s = Place(0);
  // The base colour at this pixel would be 4 * 3 + 3 * 7 = 33, so the fill value 99 can't be
  // mistaken for it.
  EXPECT_EQ(normal[(static_cast<size_t>(s.atlasY + 3) * w + s.atlasX + 4) * 3], 99);
  // The last child without one: no normal texture at all.
  node = Tree(false, true, false);
  // The new tree uses the same ids, so the parent still has the normal atlas of the first merge
  // and child 3 its old normal map. Without clearing both, the empty result below would not be
  // tested.
  handler_.SetNodeData(1, MLT::kNormalTexture, 0, nullptr);
  handler_.SetNodeData(3, MLT::kNormalTexture, 0, nullptr);
  ASSERT_TRUE(Merge(node, false));
  EXPECT_TRUE(NodeData(MLT::kNormalTexture).empty());
  EXPECT_FALSE(NodeData(MLT::kTextureData).empty());
}

TEST_F(BakeFixture, JpegChildrenGiveAJpegAtlas) {
  MLT::SphereNode* node = Tree(true, false, false);
  ASSERT_TRUE(Merge(node, false));
  const std::vector<uint8_t> base = NodeData(MLT::kTextureData);
  ASSERT_GE(base.size(), 24u);
  int32_t header[5];
  std::memcpy(header, base.data(), 20);
  EXPECT_EQ(header[0], context_.atlasWidth);
  EXPECT_EQ(header[1], context_.atlasHeight);
  EXPECT_EQ(header[2], 3);
  EXPECT_EQ(header[3], 3);
  EXPECT_EQ(header[4], static_cast<int32_t>(base.size() - 20));
  // 0xFF 0xD8 is the marker that starts every JPEG stream. It shows that the format field and the
  // stored data agree.
  EXPECT_EQ(base[20], 0xFF);
  EXPECT_EQ(base[21], 0xD8);
  std::vector<uint8_t> pixels;
  int w = 0, h = 0, c = 0;
  ASSERT_TRUE(handler_.UncompressPBRTexture(base.data() + 20, header[4], &pixels, 1 << 24, &w, &h, &c));
  for (int child = 0; child < 2; ++child) {
    const TextureSlot& s = Place(child);
    // Samples stay two pixels or more inside the place, away from blending with its neighbours.
    // The tolerance of 6 allows for two lossy steps, the child's encoding and the atlas's.
    for (int y = 2; y < 30; y += 9)
      for (int x = 2; x < 30; x += 7) {
        const size_t at = (static_cast<size_t>(s.atlasY + y) * w + s.atlasX + x) * 3 + 1;
        EXPECT_NEAR(pixels[at], SmoothPixel(x, y, 1, 40 * child), 6) << child << ": " << x << "," << y;
      }
  }
}

TEST_F(BakeFixture, AMarkedNodeDefinesItsMaterialTextures) {
  MLT::SphereNode* node = Tree(false, true, true);
  handler_.SetNodeMark(1, true);
  // A start value set by hand shows whether the merge writes the field, which it does for the
  // unmarked parent in the atlas test.
  node->textureField = -5;
  ASSERT_TRUE(Merge(node, false));
  EXPECT_EQ(handler_.GetMaterialTextureFlags(1), 313u);
  EXPECT_EQ(node->textureField, -5) << "kept for a marked node";
  EXPECT_FALSE(NodeData(MLT::kNormalTexture).empty());
  EXPECT_EQ(handler_.definedTextureCount, 0) << "the bake's definitions are not counted";
}

TEST_F(BakeFixture, OutOfMemoryStopsTheCooksTracker) {
  // The tracker lives on the stack, so its reference counts are constants and Release never
  // deletes it. Once cancelled, Continue answers false.
  struct Tracker : ICancelTracker {
    int cancels = 0;
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
      if (iid != IID_IUnknown && iid != __uuidof(ICancelTracker)) return E_NOINTERFACE;
      *ppv = static_cast<ICancelTracker*>(this);
      return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT putref_Progressor(IUnknown*) override { return S_OK; }
    HRESULT get_Progressor(IUnknown**) override { return S_FALSE; }
    HRESULT Continue(VARIANT_BOOL* goOn) override {
      *goOn = cancels == 0 ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    HRESULT put_ShowDialog(VARIANT_BOOL) override { return S_OK; }
    HRESULT Cancel() override {
      ++cancels;
      return S_OK;
    }
  } tracker;
  handler_.SetCancelTracker(&tracker);
  // The count covers the whole process and may already be above 0 from other tests, so only its
  // growth is compared.
  const uint64_t before = MLT::OutOfMemoryCount();
  NodeMerge::NotifyOutOfMemory(&handler_);
  EXPECT_EQ(tracker.cancels, 1);
  EXPECT_EQ(MLT::OutOfMemoryCount(), before + 1);
  // Removing the tracker shows that a notification without one is accepted and cancels nothing
  // more. It also keeps the handler, which outlives this local, from holding a dangling pointer.
  handler_.SetCancelTracker(nullptr);
  NodeMerge::NotifyOutOfMemory(&handler_);
  EXPECT_EQ(tracker.cancels, 1);
  // The flag is shared by the process as well, so it is cleared to keep later tests from starting
  // in an out-of-memory state.
  MLT::OutOfMemoryFlag().store(0);
}
