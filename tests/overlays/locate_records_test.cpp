// The locates' record reading and arithmetic on synthetic buffers: which
// records give hits or hit nodes, surface and occluder depths, draped
// items, the distance and depth formulas, the fallback hit, the pruning,
// the nearest-hit rules and the densifying of draped outlines.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "overlays/LocateRecords.h"
#include "platform/orbicon/DataSet.h"

namespace {

// Two of these in front of a third name mark a record with no data set behind it. Even an ordinary
// third name such as 7 then yields neither a candidate nor a hit node.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Scales a depth to the 32-bit integers of a GL selection record, so 0.5 becomes 0x80000000. The
// depth must stay below 1.0, since 1.0 gives 2^32, which does not fit. Truncation loses less than
// 2^-32, about 2.3e-10, well inside the 1e-9 tolerances used below.
uint32_t Depth(double d) { return static_cast<uint32_t>(d * 4294967296.0); }

// Records lie end to end as in GL selection mode: the number of names, zmin, zmax, then the names.
// The record count is kept apart from the words because the decoder takes both, and a test can
// make them disagree.
struct Buffer {
  std::vector<uint32_t> words;
  int64_t count = 0;
  void Add(double zmin, double zmax, std::initializer_list<uint32_t> names) {
    words.push_back(uint32_t(names.size()));
    words.push_back(Depth(zmin));
    words.push_back(Depth(zmax));
    words.insert(words.end(), names);
    ++count;
  }
};

// The address of `display` is the identity that ties both data sets to LiveRecordsOf; its value is
// never used. A data set's own address, cut into two 32-bit names, is what a record carries to
// point back to it.
struct Records : ::testing::Test {
  int display = 0;
  gmxiDataSet live{&display};
  gmxiDataSet snapshots{&display};
  uint32_t Low(const gmxiDataSet& r) const { return uint32_t(reinterpret_cast<uintptr_t>(&r) & 0xFFFFFFFFu); }
  // Widening to 64 bits before the shift keeps it defined where a pointer has only 32 bits; the
  // high name is then 0.
  uint32_t High(const gmxiDataSet& r) const { return uint32_t(uint64_t(reinterpret_cast<uintptr_t>(&r)) >> 32); }
  LocateRecords Decode(const Buffer& b) {
    return DecodeLocateRecords(b.words.data(), b.words.size(), b.count, LiveRecordsOf(&display));
  }
};

// The number of names decides first: one is skipped, four make a hit node. With three, the leading
// pair decides: a live data set gives a candidate, the 0xFFFFFFFF pair gives nothing, and an
// unknown pair is read as a node whose class is the first name. With two names an unknown pair
// gives nothing.
TEST_F(Records, EachRecordKindGivesWhatItShould) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, std::vector<uint32_t>>> records;  // (zmin, names); zmax = zmin + 0.01
    size_t candidates, nodes;
  };
  // Names standing for "the live record" are written as 1, 2 and replaced below.
  const std::vector<Case> cases = {
      {"a pair of 0xFFFFFFFF gives no hit", {{0.5, {kNone, kNone, 7}}}, 0, 0},
      {"a record with one name is skipped", {{0.5, {42}}}, 0, 0},
      {"four names give one hit node", {{0.5, {9, 1, 2, 3}}}, 0, 1},
      {"three names of a live record give a hit (the third is the element)", {{0.5, {1, 2, 7}}}, 1, 0},
      {"an unknown pair with three names is another drawer's node", {{0.5, {0x1234, 0x5678, 7}}}, 0, 1},
      {"a two-name record of no live record is ignored", {{0.5, {0x1234, 0x5678}}}, 0, 0},
      {"the globe surface record gives no hit", {{0.5, {kNone, kNone, 0xFFFFFFFEu}}}, 0, 0},
  };
  for (const Case& c : cases) {
    Buffer b;
    for (const auto& [zmin, names] : c.records) {
      std::vector<uint32_t> n = names;
      // Only a leading 1, 2 is replaced, so the 1 and 2 inside {9, 1, 2, 3} stay plain names and
      // that record remains a hit node.
      if (n.size() >= 2 && n[0] == 1 && n[1] == 2) n[0] = Low(live), n[1] = High(live);
      b.words.push_back(uint32_t(n.size()));
      b.words.push_back(Depth(zmin));
      b.words.push_back(Depth(zmin + 0.01));
      b.words.insert(b.words.end(), n.begin(), n.end());
      ++b.count;
    }
    const LocateRecords r = Decode(b);
    EXPECT_EQ(r.candidates.size(), c.candidates) << c.what;
    EXPECT_EQ(r.nodes.size(), c.nodes) << c.what;
  }
}

TEST_F(Records, AHitNodeCarriesItsClassAndTheNamesAfterIt) {
  Buffer b;
  b.Add(0.25, 0.5, {9, 1, 2, 3});
  const LocateRecords r = Decode(b);
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].pickClass, 9);
  EXPECT_EQ(r.nodes[0].names, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_NEAR(r.nodes[0].zmin, 0.25, 1e-9);
  EXPECT_NEAR(r.nodes[0].zmax, 0.5, 1e-9);
}

TEST_F(Records, TheSnapshotsOfTheDisplaysOwnRecordReachTheDataSetPath) {
  // The custom-layer drawing names a snapshot with its record and idBase + index.
  Buffer b;
  // The element must come back as 20003, with no base taken off.
  b.Add(0.3, 0.31, {Low(snapshots), High(snapshots), 20003});
  const LocateRecords r = Decode(b);
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].dataSet, &snapshots);
  EXPECT_EQ(r.candidates[0].element, 20003);
  EXPECT_FALSE(r.candidates[0].draped);
  EXPECT_TRUE(r.nodes.empty());
}

TEST_F(Records, DrapedItemsBehindTheSurfaceAreDroppedOnlyAfterTheSurfaceRecord) {
  // Draped items are coded downwards from -3, so element 5 is written as -8 and read back as -3 -
  // (-8) = 5.
  const uint32_t draped5 = uint32_t(-3 - 5);
  struct Case {
    const char* what;
    bool surfaceFirst;
    double drapedDepth;
    size_t kept;
  };
  // The surface record spans 0.4 to 0.5. An item at 0.4 equals its zmin and is still kept, so
  // reaching the near end of the surface is not enough to drop it. In the last case the item at
  // 0.6 is read before the surface and stays: the later record does not remove it.
  for (const Case& c : {Case{"deeper than an earlier surface record", true, 0.6, 0},
                        Case{"in front of an earlier surface record", true, 0.4, 1},
                        Case{"deeper, before any surface record", false, 0.6, 1}}) {
    Buffer b;
    if (c.surfaceFirst) b.Add(0.4, 0.5, {Low(live), High(live), uint32_t(kItemBackground)});
    b.Add(c.drapedDepth, c.drapedDepth, {Low(live), High(live), draped5});
    if (!c.surfaceFirst) b.Add(0.4, 0.5, {Low(live), High(live), uint32_t(kItemBackground)});
    const LocateRecords r = Decode(b);
    ASSERT_EQ(r.candidates.size(), c.kept) << c.what;
    if (c.kept == 1) {
      EXPECT_EQ(r.candidates[0].element, 5) << c.what;
      EXPECT_TRUE(r.candidates[0].draped) << c.what;
    }
  }
}

// The surface record gives no candidate itself but hides what lies deeper: 0.7 is behind 0.5 to
// 0.6 and goes, 0.4 is in front and stays.
TEST_F(Records, ItemsBehindTheOccluderAreDropped) {
  Buffer b;
  b.Add(0.5, 0.6, {kNone, kNone, uint32_t(kItemGlobeSurface)});
  b.Add(0.7, 0.7, {Low(live), High(live), 3});
  b.Add(0.4, 0.4, {Low(live), High(live), 4});
  const LocateRecords r = Decode(b);
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].element, 4);
}

TEST_F(Records, ABufferThatClaimsMoreRecordsThanItHoldsEndsTheWalk) {
  Buffer b;
  b.Add(0.2, 0.2, {Low(live), High(live), 1});
  b.words.push_back(1000);  // a count of names running past the end
  b.words.push_back(0);
  b.words.push_back(0);
  // The buffer holds 9 words: one whole record of 6 and a header of 3 that promises 1000 names.
  // The claimed count of 5 must not carry the walk past the end, and the candidate already found
  // must survive.
  const LocateRecords r = DecodeLocateRecords(b.words.data(), b.words.size(), 5, LiveRecordsOf(&display));
  EXPECT_EQ(r.candidates.size(), 1u);
}

// The third number of the range divides the distances: depth 0 gives 0.001 / 2.5 = 0.0004 and
// depth 1 gives 10 / 2.5 = 4.
TEST(LocateArithmetic, DepthAndDistanceAreInverse) {
  const DepthRange g{0.001, 10.0, 2.5};
  for (double z : {0.0, 0.3, 0.9, 0.999}) EXPECT_NEAR(DistanceToDepth(g, DepthToDistance(g, z)), z, 1e-9) << z;
  // The near plane is depth 0, the far plane depth 1.
  EXPECT_NEAR(DepthToDistance(g, 0.0), 0.001 / 2.5, 1e-12);
  EXPECT_NEAR(DepthToDistance(g, 1.0), 10.0 / 2.5, 1e-9);
}

// With the surface at 1.0 the limit is 1.3, and 1.3 itself is not yet far enough. DBL_MAX as the
// best distance means no hit, which calls for the fallback unless the surface distance is DBL_MAX
// too.
TEST(LocateArithmetic, TheFallbackHitComesOnlyWhenEveryHitLiesWellBehind) {
  struct Case {
    double best, surface;
    bool fallback;
  };
  for (const Case& c : {Case{1.3, 1.0, false}, Case{1.3000001, 1.0, true}, Case{0.5, 1.0, false},
                        Case{DBL_MAX, 1.0, true}, Case{DBL_MAX, DBL_MAX, false}})
    EXPECT_EQ(NeedsFallbackHit(c.best, c.surface), c.fallback) << c.best << " " << c.surface;
}

// The indexes come back highest first, {2, 0}, so a caller can erase them one by one without
// shifting those still to go. If no hit is resolved nothing is pruned, or the list would end up
// empty.
TEST(LocateArithmetic, UnresolvedHitsArePrunedOnlyBesideResolvedOnes) {
  EXPECT_EQ(UnresolvedToPrune({true, false}), (std::vector<size_t>{1}));
  EXPECT_EQ(UnresolvedToPrune({false, true, false}), (std::vector<size_t>{2, 0}));
  EXPECT_TRUE(UnresolvedToPrune({false, false}).empty());
  EXPECT_TRUE(UnresolvedToPrune({true, true}).empty());
}

// Equal distances keep the first index. NaN and DBL_MAX never count as nearer, so a list with
// nothing else gives -1, as does an empty one.
TEST(LocateArithmetic, TheNearestHitIsStrictlyNearerAndNeverNaN) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> distances;
    int64_t nearest;
  };
  for (const Case& c : {Case{{2.0, 2.0}, 0}, Case{{nan, 3.0}, 1}, Case{{nan}, -1}, Case{{DBL_MAX}, -1},
                        Case{{5.0, 1.0, 1.0}, 1}, Case{{}, -1}})
    EXPECT_EQ(NearestDistanceIndex(c.distances), c.nearest);
}

// These results match a choice that starts at the last hit and moves only to an owned hit that is
// strictly nearer. Ties therefore go to the last, unlike in NearestDistanceIndex.
TEST(LocateArithmetic, NearestOnlyKeepsTheLastOfEqualHitsAndPrefersOwners) {
  EXPECT_EQ(NearestOwnedIndex({{true, 5}, {true, 2}, {true, 2}}), 2);
  EXPECT_EQ(NearestOwnedIndex({{true, 5}, {true, 1}, {true, 2}}), 1);
  // A hit without an owner is chosen only as the last hit.
  EXPECT_EQ(NearestOwnedIndex({{false, 1}, {true, 2}}), 1);
  EXPECT_EQ(NearestOwnedIndex({{true, 3}, {false, 1}}), 1);  // the last, nothing owned lies nearer
  EXPECT_EQ(NearestOwnedIndex({{false, 1}}), 0);
}

// The argument is the squared length: 100 is a segment of length 10, which gets inner points at
// 1/3 and 2/3, while 36 (length 6) gets one and 16 (length 4) none. A NaN length adds no points.
TEST(LocateArithmetic, DrapedSegmentsGetInnerPointsByLength) {
  struct Case {
    double squared;
    size_t inner;
  };
  for (const Case& c : {Case{100, 2}, Case{9, 0}, Case{16, 0}, Case{36, 1}, Case{0, 0}, Case{std::nan(""), 0}})
    EXPECT_EQ(DensifyFractions(c.squared).size(), c.inner) << c.squared;
  const std::vector<double> u = DensifyFractions(100);
  EXPECT_NEAR(u[0], 1.0 / 3, 1e-12);
  EXPECT_NEAR(u[1], 2.0 / 3, 1e-12);
  // Coordinates far outside any reference do not ask for more than memory holds.
  EXPECT_LE(DensifyFractions(1e300).size(), size_t(1) << 20);
}

}  // namespace
