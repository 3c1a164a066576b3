/*
 * Pins down the cooker's containers and small helpers: how far buffers grow, how hash chains are
 * ordered, when two points count as one, how region keys turn into text and how sizes round to
 * powers of two. The container operations are static functions that take the object's address
 * first, and their return values tell whether a buffer grew, a text was replaced or a point was
 * new. Expected sizes are written as plain numbers, so a changed margin or hash fails here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "cooker/containers/MeshBuffers.h"
#include "cooker/containers/PointMap.h"
#include "cooker/containers/RegionKey.h"
#include "cooker/containers/StringHashMap.h"

namespace {

// A buffer grows when the need plus 2048 spare bytes exceeds its capacity, and then to the need
// plus 4096. So 7952 + 2048 = 10000 still fits, while 7953 grows to 7953 + 4096 = 12049. The two
// headered buffers add 4 bytes for the count first: 7949 + 4 + 4096 = 12049.
TEST(MeshBuffers, GrowthTable) {
  struct Case {
    const char* name;
    bool (*grow)(MeshBuffers*, uint32_t);
    int which;  // single buffer number
    uint32_t capacity, need;
    bool grows;
    uint32_t newCapacity;
  };
  const Case cases[] = {
      {"output at the spare limit", MeshBuffers::GrowOutput, MeshBuffers::kOutput, 10000, 7952, false, 10000},
      {"output one byte over", MeshBuffers::GrowOutput, MeshBuffers::kOutput, 10000, 7953, true, 12049},
      {"texture from empty", MeshBuffers::GrowTexture, MeshBuffers::kChildTexture, 0, 0, true, 4096},
      {"regions out headered", MeshBuffers::GrowRegionsOut, MeshBuffers::kRegionsOut, 10000, 7948, false, 10000},
      {"regions out headered over", MeshBuffers::GrowRegionsOut, MeshBuffers::kRegionsOut, 10000, 7949, true, 12049},
      {"region keys out", MeshBuffers::GrowRegionKeysOut, MeshBuffers::kRegionKeysOut, 0, 100, true, 4200},
      {"feature ranges", MeshBuffers::GrowFeatureRanges, MeshBuffers::kFeatureRanges, 0, 10, true, 4106},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshBuffers set;
    // Rows with a capacity need a real block behind it. The others start from an empty set, where
    // even a need of 0 must allocate.
    if (c.capacity > 0) {
      set.single[c.which] = static_cast<uint8_t*>(std::malloc(c.capacity));
      set.singleCapacity[c.which] = c.capacity;
    }
    EXPECT_EQ(c.grow(&set, c.need), c.grows);
    EXPECT_EQ(set.singleCapacity[c.which], c.newCapacity);
    EXPECT_NE(set.single[c.which], nullptr);
  }
}

// The record pointers point into the blocks, so the growth call has to set them along with the
// block.
TEST(MeshBuffers, HeaderedRecordsStartAfterTheCount) {
  MeshBuffers set;
  MeshBuffers::GrowRegionsOut(&set, 24);
  MeshBuffers::GrowRegionKeysOut(&set, 112);
  EXPECT_EQ(set.regionRecords, set.single[MeshBuffers::kRegionsOut] + 4);
  EXPECT_EQ(set.regionKeyRecords, set.single[MeshBuffers::kRegionKeysOut] + 4);
}

// A child mesh keeps room for twice its bytes: 1000 gives 2 x 1000 + 128 = 2128, so 1064 still
// fits (2 x 1064 = 2128) and 1065 does not. Index triples are counted in triangles: 800 + 800 / 8
// = 900.
TEST(MeshBuffers, ChildMeshDoublesAndTriplesKeepAnEighth) {
  MeshBuffers set;
  EXPECT_TRUE(MeshBuffers::GrowChildMesh(&set, 1, 1000));
  EXPECT_EQ(set.childMeshCapacity[1], 2128u);
  EXPECT_FALSE(MeshBuffers::GrowChildMesh(&set, 1, 1064));
  EXPECT_TRUE(MeshBuffers::GrowChildMesh(&set, 1, 1065));
  EXPECT_FALSE(MeshBuffers::GrowChildMesh(&set, 4, 10));  // no fifth child
  EXPECT_TRUE(MeshBuffers::GrowIndexTriples(&set, 0, 800));
  EXPECT_EQ(set.indexTriplesCapacity[0], 900u);
  EXPECT_FALSE(MeshBuffers::GrowIndexTriples(&set, 0, 800));
  std::memset(set.indexTriples[0], 0, 900 * 12);  // the block holds 12 bytes a triangle
}

// Growth keeps the bytes written so far whether the block stays on the heap,
// moves from the heap into a mapping or grows as a mapping.
TEST(MeshBuffers, GrowthKeepsTheBytesAcrossHeapAndMappedBlocks) {
  const uint32_t big = static_cast<uint32_t>(MeshBuffers::kMappedBytes);
  // The first three sizes stay below the mapping threshold, big + 1 crosses it, and the last two
  // make a mapped block grow.
  const uint32_t needs[] = {1000, 2000, big - 10000, big + 1, 3 * big, 9 * big};
  MeshBuffers set;
  uint32_t written = 0;
  for (uint32_t need : needs) {
    SCOPED_TRACE(need);
    MeshBuffers::GrowOutput(&set, need);
    uint8_t* block = set.single[MeshBuffers::kOutput];
    ASSERT_NE(block, nullptr);
    ASSERT_GE(set.singleCapacity[MeshBuffers::kOutput], need);
    // The old bytes are checked before the new tail is filled. The pattern repeats only every 256
    // bytes, so a copy that lands a few bytes off is noticed.
    for (uint32_t i = 0; i < written; ++i) ASSERT_EQ(block[i], static_cast<uint8_t>(i * 7 + 3)) << i;
    for (uint32_t i = written; i < need; ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    written = need;
  }
  // A child mesh copy that becomes a mapping is written over its whole capacity.
  ASSERT_TRUE(MeshBuffers::GrowChildMesh(&set, 2, big));
  std::memset(set.childMesh[2], 1, set.childMeshCapacity[2]);
}

// The hash starts at 0 and takes h * 33 + c for each character, so "ab" gives 3299. "zz" gives 122
// * 33 + 122 = 4148 = 244 * 17 and therefore joins the empty text in bucket 0.
TEST(StringHashMap, HashOrderAndReplace) {
  StringHashMap map(17);
  EXPECT_EQ(StringHashMap::Hash(u""), 0u);
  EXPECT_EQ(StringHashMap::Hash(u"ab"), 97u * 33u + 98u);
  // Empty text lives in the bucket of hash 0.
  EXPECT_EQ(StringHashMap::Insert(&map, u"", 5), 0);
  ASSERT_NE(map.Chain(0), nullptr);
  EXPECT_TRUE(map.Chain(0)->key.IsEmpty());
  int32_t value = 0;
  EXPECT_TRUE(StringHashMap::Find(&map, u"", &value));
  EXPECT_EQ(value, 5);
  // Texts whose hashes share a bucket are kept in ascending hash order.
  const char16_t* texts[] = {u"zz", u"a", u"q", u"matA", u"matB", u"matC", u"x1", u"x2", u"x3"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(StringHashMap::Insert(&map, texts[i], i), 0);
  // Insert returns 1 when it replaces a value, so the count stays at ten: the empty text and the
  // nine above.
  EXPECT_EQ(StringHashMap::Insert(&map, u"matB", 40), 1);
  EXPECT_EQ(map.EntryCount(), 10u);
  for (uint32_t b = 0; b < map.BucketCount(); ++b) {
    for (const StringHashMap::Entry* e = map.Chain(b); e != nullptr && e->next != nullptr; e = e->next) {
      EXPECT_LE(e->hash, e->next->hash);
      EXPECT_EQ(e->hash % 17, b);
    }
  }
  EXPECT_TRUE(StringHashMap::Find(&map, u"matB", &value));
  EXPECT_EQ(value, 40);
  EXPECT_FALSE(StringHashMap::Find(&map, u"matD", &value));
  // Removing the entries keeps the bucket count, and lookups on the emptied map simply miss.
  StringHashMap::RemoveAll(&map);
  EXPECT_EQ(map.EntryCount(), 0u);
  EXPECT_EQ(map.BucketCount(), 17u);
  EXPECT_FALSE(StringHashMap::Find(&map, u"a", &value));
}

// With 5 buckets the keys 11, 1 and 6 all leave remainder 1. They go in out of order and the chain
// must still list them ascending. Key 16 belongs to the same chain but was not inserted, so Find
// returns null.
TEST(IntStringHashMap, ChainsByKeyTextConsumed) {
  IntStringHashMap map(5);
  String text(u"one");
  EXPECT_EQ(IntStringHashMap::Insert(&map, 11, std::move(text)), 0);
  EXPECT_EQ(IntStringHashMap::Insert(&map, 1, String(u"first")), 0);
  EXPECT_EQ(IntStringHashMap::Insert(&map, 6, String(u"six")), 0);
  EXPECT_EQ(IntStringHashMap::Insert(&map, -4, String(u"negative")), 0);
  EXPECT_EQ(IntStringHashMap::Insert(&map, 6, String(u"SIX")), 1);
  EXPECT_EQ(map.EntryCount(), 4u);
  const IntStringHashMap::Entry* e = map.Chain(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key, 1);
  EXPECT_EQ(e->next->key, 6);
  EXPECT_EQ(e->next->next->key, 11);
  ASSERT_NE(IntStringHashMap::Find(&map, 6), nullptr);
  EXPECT_EQ(IntStringHashMap::Find(&map, 6)->Str(), u"SIX");
  ASSERT_NE(IntStringHashMap::Find(&map, -4), nullptr);
  EXPECT_EQ(IntStringHashMap::Find(&map, 16), nullptr);
}

TEST(PointMap, EqualPointsAreOne) {
  PointMap map;
  const WKSPointZ a{1, 2, 3};
  auto first = PointMap::FindOrInsert(&map, a);
  EXPECT_TRUE(first.second);
  auto again = PointMap::FindOrInsert(&map, WKSPointZ{1, 2, 3});
  EXPECT_FALSE(again.second);
  EXPECT_EQ(again.first, first.first);
  PointMap::FindOrInsert(&map, WKSPointZ{1, 2, 4});
  PointMap::FindOrInsert(&map, WKSPointZ{1, 1, 9});
  PointMap::FindOrInsert(&map, WKSPointZ{0, 5, 5});
  EXPECT_EQ(map.Size(), 4u);
  // A failed Find must not insert: the final size of 6 is these four points, one zero point and
  // one empty point.
  EXPECT_EQ(PointMap::Find(&map, WKSPointZ{2, 0, 0}), map.End());
  // Zero of either sign is one point; so is every empty point.
  PointMap::FindOrInsert(&map, WKSPointZ{0.0, 0.0, 7});
  EXPECT_FALSE(PointMap::FindOrInsert(&map, WKSPointZ{-0.0, 0.0, 7}).second);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PointMap::FindOrInsert(&map, WKSPointZ{nan, 1, 2});
  // A NaN in X alone makes a point empty, so the differing Y and Z do not matter.
  EXPECT_FALSE(PointMap::FindOrInsert(&map, WKSPointZ{nan, nan, nan}).second);
  EXPECT_EQ(map.Size(), 6u);
}

// A key's 19 bytes are written in hex without padding: 1, 0 and 255 give "1", "0" and "ff", and
// the 16 zero bytes one digit each, 20 characters in all.
TEST(RegionKey, FormatToStringAndHelpers) {
  RegionMaterialKey key;
  key.bytes[0] = 1;
  key.bytes[1] = 0;
  key.bytes[2] = 255;
  EXPECT_EQ(FormatToString(key).Str(), u"10ff" + std::u16string(16, u'0'));
  key.bytes[19] = 0xAB;
  EXPECT_EQ(FormatToString(key).Length(), 20);  // the second key is not present
  // A nonzero byte 106 makes the second key, bytes 19 to 37, part of the text: "ab" and 18 zeros,
  // with no separator.
  key.bytes[106] = 1;
  EXPECT_EQ(FormatToString(key).Length(), 20 + 2 + 18);
  EXPECT_FALSE(Key19IsEmpty(key.bytes));
  EXPECT_TRUE(Key19Equal(key.bytes, key.bytes));
  key.bytes[110] = 7;
  RegionMaterialKey::Clear(&key);
  EXPECT_TRUE(Key19IsEmpty(key.bytes));
  EXPECT_EQ(key.bytes[106], 0);
  EXPECT_EQ(key.bytes[110], 7);  // only the first 110 bytes are cleared
}

// Rounding goes to the nearest power and a tie goes down: 48 lies midway between 32 and 64 and
// gives 32, 49 gives 64. The ceiling leaves exact powers alone.
TEST(CookerHelpers, PowersOfTwoAndSmallOnes) {
  const int rounds[][2] = {{0, 0}, {2, 2}, {3, 2}, {5, 4}, {48, 32}, {49, 64}, {4096, 4096}, {20000, 16384}};
  for (auto& r : rounds) EXPECT_EQ(RoundToPowerOfTwo(r[0]), r[1]) << r[0];
  const int ceils[][2] = {{1, 1}, {17, 32}, {16384, 16384}, {16385, 32768}};
  for (auto& c : ceils) EXPECT_EQ(CeilToPowerOfTwo(c[0]), c[1]) << c[0];
  EXPECT_EQ(AbsInt64(-5), 5);
  EXPECT_EQ(AbsPackedFloats(-2.5f), 2.5f);
  EXPECT_TRUE(MidPoint({0, 0, 0}, {2, 4, 6}) == (WKSPointZ{1, 2, 3}));
  IdFlag item;
  IdFlag::Set(&item, 1, 42);
  EXPECT_EQ(item.id, 42);
  EXPECT_EQ(item.flag, 1);
}

}  // namespace
