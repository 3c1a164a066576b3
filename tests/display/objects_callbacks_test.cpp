// The engine's object callbacks: converting serialised objects into drawing
// trees (and sharing large ones), bounding, simplifying, billboards, the
// memory quotas and the out-of-memory flag.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/EngineCallbacks.h"
#include "display/MemoryQuotas.h"
#include "display/ObjectCache.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/orbicon/DataSet.h"
#include "render/SceneDraw.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/render/cachetree/TreeSamples.h"

namespace {

// The saved bytes of a tree.
std::vector<uint8_t> Bytes(GCacheTree& t) {
  // Bytes changes the tree as well as saving it: the simplify tests read size from the same tree
  // after this call.
  t.UpdateFloatBounds();
  uint32_t length = 0;
  const uint8_t* saved = t.Save(1.0, &length);
  // The bytes are copied into the returned vector, so they stay usable when the caller's local
  // tree is destroyed on return, as in LargeObject.
  return std::vector<uint8_t>(saved, saved + length);
}

// A saved single-primitive object of n vertices; salt changes one vertex
// and keeps the size.
std::vector<uint8_t> LargeObject(int vertices, double salt = 0.0) {
  GCacheTree t;
  t.AddGroupNode();
  t.BeginPrimitive(kGCacheV3F);
  t.AddDrawRange(4);
  for (int i = 0; i < vertices; ++i) {
    // With a salt of 0.25, vertex 7 moves from x = 7 to 7.25. A float holds both exactly, so the
    // saved bytes differ. With fewer than eight vertices the salt has no effect.
    const double v[3] = {double(i % 360) + (i == 7 ? salt : 0.0), double(i % 170) - 85.0, 0.0};
    t.AddVertex(kGCacheV3F, v);
  }
  return Bytes(t);
}

// An object of exactly the wanted size: vertices add 12 bytes each, the
// font name's length fixes the rest.
std::vector<uint8_t> SizedObject(int vertices, int nameLength) {
  GCacheTree t;
  t.AddGroupNode();
  t.fontRecord = new GCacheFontRecord;
  t.fontRecord->name = String(std::u16string(size_t(nameLength), u'a'));
  t.BeginPrimitive(kGCacheV3F);
  t.AddDrawRange(4);
  for (int i = 0; i < vertices; ++i) {
    const double v[3] = {double(i % 360), double(i % 170), 0.0};
    t.AddVertex(kGCacheV3F, v);
  }
  return Bytes(t);
}

// Starts 100 vertices short and tries name lengths 1 to 12 until the gap left is a whole number of
// 12-byte vertices, then fills it. For 1048576 the probe is 87381 - 100 = 87281 vertices, or
// 1047372 bytes, which leaves 1204 for everything else in the object. If no length fits, the
// result is empty, so callers must check the size.
std::vector<uint8_t> ObjectOfSize(size_t wanted) {
  const int probe = int(wanted / 12) - 100;
  for (int name = 1; name < 13; ++name) {
    const size_t size = SizedObject(probe, name).size();
    if (size < wanted && (wanted - size) % 12 == 0) return SizedObject(probe + int((wanted - size) / 12), name);
  }
  return {};
}

// The negative start values make a bounding value that was never written fail a later check for
// being above zero.
struct Converted {
  GCacheTree* tree = nullptr;
  double a = -1.0, b = -1.0;
};

// Every non-null tree returned here needs its own ObjectDeleteCallback, even when two conversions
// gave the same shared tree.
Converted Convert(std::vector<uint8_t>& bytes, bool inPlace = false) {
  Converted c;
  c.tree = static_cast<GCacheTree*>(ObjectConvertCallback(nullptr, nullptr, bytes.data(),
                                                          uint32_t(bytes.size()), c.a, c.b, inPlace));
  return c;
}

// The engine lets go of its trees, then the purge empties the cache.
void ReleaseAndPurge(std::initializer_list<GCacheTree*> trees) {
  for (GCacheTree* t : trees) ObjectDeleteCallback(t);
  UpdateCachedObjectsCallback();
}

// 174762 + 100 = 174862 vertices take 2098344 bytes, so the vertex data alone exceeds 2 MiB
// (2097152), whatever the rest of the object adds.
constexpr int kTwoMiBVertices = 2 * 1048576 / 12 + 100;

TEST(ObjectConvert, LargeObjectsShareATreeOnlyWhenTheirBytesAgree) {
  std::vector<uint8_t> first = LargeObject(kTwoMiBVertices);
  std::vector<uint8_t> same = first;
  std::vector<uint8_t> other = LargeObject(kTwoMiBVertices, 0.25);
  // Equal sizes with different contents make this a real test of the comparison: a cache that
  // matched on length alone would pass here and fail below.
  ASSERT_EQ(first.size(), other.size());
  ASSERT_NE(first, other);
  ASSERT_GT(first.size(), 2u * 1048576u);
  // Counts are compared with this starting value, so entries that were already in the cache do not
  // matter.
  const int before = CachedObjectCount();

  Converted c1 = Convert(first);
  Converted c2 = Convert(same);
  Converted c3 = Convert(other);
  ASSERT_NE(c1.tree, nullptr);
  EXPECT_EQ(c1.tree, c2.tree);
  EXPECT_NE(c1.tree, c3.tree);
  // Three conversions add two entries, because the second one reuses the first one's tree.
  EXPECT_EQ(CachedObjectCount(), before + 2);
  // A hit reports the tree's bounding values too.
  EXPECT_GT(c1.b, 0.0);
  EXPECT_EQ(c2.a, c1.a);
  EXPECT_EQ(c2.b, c1.b);

  // While the engine holds a tree the purge keeps it.
  ObjectDeleteCallback(c2.tree);
  UpdateCachedObjectsCallback();
  EXPECT_EQ(CachedObjectCount(), before + 2);
  // The hold taken by c2 was already given back above, so the shared tree is listed once, for c1.
  // Listing c2 as well would release it once too often.
  ReleaseAndPurge({c1.tree, c3.tree});
  EXPECT_EQ(CachedObjectCount(), before);
}

TEST(ObjectConvert, OnlyObjectsAboveOneMiBAndNotInPlaceAreCached) {
  // Exactly 1 MiB is the edge case: the size must be above the limit, not equal to it, for the
  // object to be cached.
  std::vector<uint8_t> exact = ObjectOfSize(1048576);
  ASSERT_EQ(exact.size(), 1048576u);
  std::vector<uint8_t> large = LargeObject(kTwoMiBVertices);
  struct Case {
    std::vector<uint8_t>* bytes;
    bool inPlace;
  } cases[] = {{&exact, false}, {&large, true}};
  for (const Case& c : cases) {
    const int before = CachedObjectCount();
    Converted x = Convert(*c.bytes, c.inPlace);
    Converted y = Convert(*c.bytes, c.inPlace);
    ASSERT_NE(x.tree, nullptr);
    // Both trees are alive at this point, so different pointers prove that the second conversion
    // did not reuse the first.
    EXPECT_NE(x.tree, y.tree);
    EXPECT_EQ(CachedObjectCount(), before);
    ObjectDeleteCallback(x.tree);
    ObjectDeleteCallback(y.tree);
  }
}

TEST(ObjectConvert, NothingToLoadGivesNull) {
  std::vector<uint8_t> junk(64, 0xAB);
  double a = 0, b = 0;
  EXPECT_EQ(ObjectConvertCallback(nullptr, nullptr, junk.data(), 0, a, b, false), nullptr);
  EXPECT_EQ(ObjectConvertCallback(nullptr, nullptr, junk.data(), uint32_t(junk.size()), a, b, false), nullptr);
  EXPECT_EQ(ObjectConvertCallback(nullptr, nullptr, nullptr, 10, a, b, false), nullptr);
  // This call and the next have no result to check; they pass by returning normally on null.
  ObjectDeleteCallback(nullptr);
  ObjectDrawCallback(nullptr, nullptr, nullptr);
}

TEST(ObjectBounds, ComputedWhenNotValidAndNullArgumentsRefused) {
  GCacheTree* t = new GCacheTree;
  tree_samples::BuildLargePrimitive(*t, 30);
  double a = -1, b = -1;
  EXPECT_FALSE(GetBoundingsphereParamsCallback(nullptr, &a, &b));
  EXPECT_FALSE(GetBoundingsphereParamsCallback(t, nullptr, &b));
  EXPECT_FALSE(GetBoundingsphereParamsCallback(t, &a, nullptr));
  // Checked after the refused calls and before the good one, so the values below can only come
  // from a computation made by that call.
  ASSERT_FALSE(t->boundsValid);
  EXPECT_TRUE(GetBoundingsphereParamsCallback(t, &a, &b));
  EXPECT_EQ(a, t->boundCentre);
  EXPECT_EQ(b, t->boundRadius);
  EXPECT_GT(b, 0.0);
  t->Release();
}

// The vertex count of a saved tree.
int VertexCount(const void* data, int32_t size) {
  // Returns -1 when the bytes cannot be loaded, so a broken result is not mistaken for a valid
  // tree with 0 vertices. Node slots may be null and are skipped.
  GCacheTree t;
  if (!t.Load(static_cast<const uint8_t*>(data), size, false)) return -1;
  int n = 0;
  for (int i = 0; i < t.NodeCapacity(); ++i) {
    const GCacheNode* node = t.Node(i);
    if (node && node->kind == kGCachePrimitive) n += static_cast<const GCachePrimitive*>(node)->vertexCount;
  }
  return n;
}

void AddTriangles(GCacheTree& t, double x0, double y0, double side) {
  // Each triangle opens its own draw range, so one can be dropped while the other stays.
  t.AddDrawRange(4);
  const double v[3][3] = {{x0, y0, 0}, {x0 + side, y0, 0}, {x0, y0 + side, 0}};
  for (const auto& p : v) t.AddVertex(kGCacheV3F, p);
}

TEST(ObjectSimplify, SmallPartsDropAndLargeTreesPassThrough) {
  GCacheTree t;
  t.AddGroupNode();
  t.BeginPrimitive(kGCacheV3F);
  AddTriangles(t, 0, 0, 10);        // as large as the tree
  AddTriangles(t, 5, 5, 0.001);     // far too small to show
  std::vector<uint8_t> bytes = Bytes(t);
  ASSERT_FLOAT_EQ(t.size, 10.0f);

  int32_t outSize = -1;
  void* out = ObjectSimplifyCallback(nullptr, 1, 0, 0, bytes.data(), int32_t(bytes.size()), &outSize);
  // A pointer other than the input means a new buffer, which the caller must free. When the input
  // itself comes back, it still belongs to the vector and must not be freed.
  ASSERT_NE(out, bytes.data());
  // Six vertices went in; only the large triangle's three remain.
  EXPECT_EQ(VertexCount(out, outSize), 3);
  std::free(out);

  // At level 4 the ratio is 80: the input is returned as it is.
  out = ObjectSimplifyCallback(nullptr, 4, 0, 0, bytes.data(), int32_t(bytes.size()), &outSize);
  EXPECT_EQ(out, bytes.data());
  EXPECT_EQ(outSize, int32_t(bytes.size()));

  // A tree whose size value is 64 or more is returned at level 1 too.
  GCacheTree big;
  tree_samples::BuildLargePrimitive(big, 400);
  std::vector<uint8_t> bigBytes = Bytes(big);
  ASSERT_GE(big.size, 64.0f);
  out = ObjectSimplifyCallback(nullptr, 1, 0, 0, bigBytes.data(), int32_t(bigBytes.size()), &outSize);
  EXPECT_EQ(out, bigBytes.data());
  EXPECT_EQ(outSize, int32_t(bigBytes.size()));

  // What cannot be loaded passes through.
  std::vector<uint8_t> junk(40, 0x5A);
  out = ObjectSimplifyCallback(nullptr, 1, 0, 0, junk.data(), int32_t(junk.size()), &outSize);
  EXPECT_EQ(out, junk.data());
  // The previous call left a much larger size here, so 40 shows that the size is also written when
  // the input passes through.
  EXPECT_EQ(outSize, 40);
}

TEST(ObjectSimplify, NothingKeptLeavesNoVertices) {
  // A part smaller than one unit does not show at level 1.
  GCacheTree t;
  t.AddGroupNode();
  t.AddColorNode(10, 20, 30, 255);
  t.BeginPrimitive(kGCacheV3F);
  AddTriangles(t, 0, 0, 0.5);
  std::vector<uint8_t> bytes = Bytes(t);
  int32_t outSize = -1;
  void* out = ObjectSimplifyCallback(nullptr, 1, 0, 0, bytes.data(), int32_t(bytes.size()), &outSize);
  ASSERT_NE(out, bytes.data());
  // Zero rather than -1: the simplified object is empty of vertices but still loads.
  EXPECT_EQ(VertexCount(out, outSize), 0);
  std::free(out);
}

TEST(Billboards, FlagBitTwoOfARecordedEntry) {
  gmxiDataSet set(nullptr);
  set.SetSymbolCount(3);
  GCacheTree tree;
  set.Symbols()[1].tree = &tree;
  set.Symbols()[1].flags = 4;
  set.Symbols()[2].tree = &tree;
  set.Symbols()[2].flags = 3;
  set.Symbols()[0].flags = 4;  // no record
  struct Case {
    uint16_t id;
    bool billboard;
  } cases[] = {{0, false}, {1, true}, {2, false}, {3, false}, {0xFFFF, false}};
  // Entry 1 has both a tree and the value 4, which is bit two. Entry 2 has a tree, but 3 sets only
  // bits zero and one. Entry 0 has the bit without a tree. Id 3 is the first past the end of the
  // three entries.
  for (const Case& c : cases) EXPECT_EQ(IsBillboardSymbolCallback(nullptr, &set, c.id), c.billboard) << c.id;
  EXPECT_FALSE(IsBillboardSymbolCallback(nullptr, nullptr, 1));
  vozDrawCachePars pars{};
  SymbolCallback(nullptr, &set, 7, &pars);  // out of range: nothing drawn
  SymbolCallback(nullptr, &set, 0, &pars);  // no tree
  SymbolCallback(nullptr, nullptr, 0, &pars);
}

// The expected numbers give each kind at least 10, round shares down and leave the remainder with
// the first. In the last case the idle kind gets 10, and the other 690 are split over a usage of
// 700: 100 gives 98.57, so 98, and 200 gives 197. The first takes 700 - 599 = 101. In the second
// case 360 / 7 gives 51, and the first gets 360 - 306 = 54.
TEST(MemoryQuotas, SharesFollowUsageWithAMinimumPerKind) {
  struct Case {
    int total;
    std::array<float, 7> usages;
    std::array<int, 7> expected;
  } cases[] = {
      {1000, {1000, 1, 1, 1, 1, 1, 1}, {940, 10, 10, 10, 10, 10, 10}},
      // The total is at least 360.
      {100, {1, 1, 1, 1, 1, 1, 1}, {54, 51, 51, 51, 51, 51, 51}},
      {700, {100, 100, 0, 100, 100, 100, 200}, {101, 98, 10, 98, 98, 98, 197}},
  };
  for (const Case& c : cases) {
    MemoryQuotaPlan plan;
    // The current quotas are passed as all zeros, so any plan counts as a change.
    ASSERT_TRUE(PlanMemoryQuotas(c.total, {}, c.usages, &plan));
    EXPECT_EQ(plan.quotas, c.expected) << c.total;
    EXPECT_TRUE(plan.changed);
    int sum = 0;
    for (int q : plan.quotas) sum += q;
    EXPECT_GE(sum, std::max(c.total, kMinimumTotalMemory));
  }
  MemoryQuotaPlan same;
  // Same total and usages as the first case above, but the current quotas already match the plan:
  // planning still succeeds and only changed is false.
  ASSERT_TRUE(PlanMemoryQuotas(1000, {940, 10, 10, 10, 10, 10, 10}, {1000, 1, 1, 1, 1, 1, 1}, &same));
  EXPECT_FALSE(same.changed);
}

TEST(MemoryQuotas, NothingLoadedLeavesTheQuotas) {
  const float nan = std::nanf("");
  // None of these adds up to a positive usage: the first sums to 0, the NaN makes the whole sum
  // NaN, which never compares as above zero, and -1 and 1 cancel out.
  const std::array<float, 7> idle[] = {{0, 0, 0, 0, 0, 0, 0}, {nan, 1, 1, 1, 1, 1, 1}, {-1, 1, 0, 0, 0, 0, 0}};
  for (const auto& usages : idle) {
    MemoryQuotaPlan plan;
    // The sevens are markers: they must still be there after the refusal, which shows that the
    // plan was not partly written.
    plan.quotas = {7, 7, 7, 7, 7, 7, 7};
    EXPECT_FALSE(PlanMemoryQuotas(1000, {}, usages, &plan));
    EXPECT_EQ(plan.quotas, (std::array<int, 7>{7, 7, 7, 7, 7, 7, 7}));
  }
  EXPECT_FALSE(RebalanceMemoryQuotasCallback(nullptr));
}

TEST(OutOfMemory, RaisesTheDrawingAndCookingFlags) {
  // Both flags outlive the test, so they are cleared first, to keep an old 1 from passing the
  // checks, and again at the end, so that later tests do not see memory as exhausted.
  OutOfMemoryFlag() = 0;
  MLT::OutOfMemoryFlag().store(0);
  OutOfMemoryCallback(5);
  EXPECT_EQ(OutOfMemoryFlag(), 1);
  EXPECT_EQ(MLT::OutOfMemoryFlag().load(), 1);
  OutOfMemoryFlag() = 0;
  MLT::OutOfMemoryFlag().store(0);
}

}  // namespace
