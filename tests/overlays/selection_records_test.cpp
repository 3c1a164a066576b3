// The one rule for reading selection records, and the two record walks
// built on it, on synthetic buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "overlays/SelectionRecords.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/ScenePoint.h"

namespace {

// Fills both address halves of a record that has no data set. As an item code the same bits read
// as -1.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Scales a depth in 0..1 to the 32-bit range of a selection record: 0.5 becomes 2147483648. The
// cap is needed because 1.0 would give 4294967296, which does not fit in uint32_t, and converting
// it would be undefined.
uint32_t Depth(double z) { return static_cast<uint32_t>(std::min(z, 0.999999999) * 4294967296.0); }

// A selection buffer written record by record, as OpenGL lays it out.
struct Buffer {
  // Records lie end to end with no separator, so one wrong name count shifts the reading of all
  // that follow.
  std::vector<uint32_t> words;
  int64_t records = 0;
  // Writes the name count, the two depths, then the names, so a record of three names takes six
  // words. It returns the buffer itself so that calls can be chained.
  Buffer& Add(std::initializer_list<uint32_t> names, double zmin, double zmax) {
    words.push_back(static_cast<uint32_t>(names.size()));
    words.push_back(Depth(zmin));
    words.push_back(Depth(zmax));
    words.insert(words.end(), names);
    ++records;
    return *this;
  }
};

// Names are 32 bits wide, so an address travels as two of them, low half first. These two helpers
// make the pair that the lookup joins again.
uint32_t Low(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu); }
uint32_t High(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uint64_t>(p) >> 32); }
// Keeps the bits of a negative code: -2 is written as 0xFFFFFFFE and must be read back as signed.
uint32_t Code(int32_t code) { return static_cast<uint32_t>(code); }

// One display with one live record of its own, and a record of another display.
struct SelectionRecordsTest : ::testing::Test {
  // The displays are plain ints because only their addresses matter here. They stand before the
  // data sets and the lookup, which take those addresses during member initialisation.
  int display = 0, otherDisplay = 0;
  gmxiDataSet own{&display};
  gmxiDataSet foreign{&otherDisplay};
  DataSetRecordLookup lookup = LiveRecordsOf(&display);
  // A display record of the own data set with that item code.
  Buffer& Item(Buffer& b, int32_t code, double zmin, double zmax) {
    // Returns the buffer it was given, so it nests with itself and with Add. It needs a named
    // buffer, as a temporary does not bind to the reference.
    return b.Add({Low(&own), High(&own), Code(code)}, zmin, zmax);
  }
};

TEST_F(SelectionRecordsTest, RecordsAreToldApartByTheRegistryNotByTheirNameCount) {
  // An address that is no record at all: reading it would crash the
  // sanitizer run, so the rule must answer from the registry alone.
  const uint32_t strayLow = 0x00001234u, strayHigh = 0xDEADBEEFu;
  // With two names the second one is the item code. For the pair of the own record it is therefore
  // also the high half of the address, which is why that row expects High(&own) as its code.
  struct Case {
    const char* what;
    std::vector<uint32_t> names;
    SelectionRecordKind kind;
    gmxiDataSet* dataSet;
    int32_t code;
  } cases[] = {
      {"own record", {Low(&own), High(&own), 7}, SelectionRecordKind::kDisplay, &own, 7},
      {"no data set", {kNone, kNone, Code(-2)}, SelectionRecordKind::kDisplay, nullptr, -2},
      {"another display's record", {Low(&foreign), High(&foreign), 7}, SelectionRecordKind::kPickClass, nullptr, 0},
      {"stray pair", {strayLow, strayHigh, 3}, SelectionRecordKind::kPickClass, nullptr, 0},
      {"four names", {Low(&own), High(&own), 7, 9}, SelectionRecordKind::kPickClass, nullptr, 0},
      {"two names", {kNone, Code(-1)}, SelectionRecordKind::kTwoNames, nullptr, -1},
      {"two names of the own record", {Low(&own), High(&own)}, SelectionRecordKind::kTwoNames, &own,
       static_cast<int32_t>(High(&own))},
      {"one name", {5}, SelectionRecordKind::kSkipped, nullptr, 0},
      {"no name", {}, SelectionRecordKind::kSkipped, nullptr, 0},
  };
  for (const Case& c : cases) {
    SelectionRecord r;
    r.nameCount = static_cast<uint32_t>(c.names.size());
    // The record only borrows the names. They belong to the case, which outlives the call.
    r.names = c.names.data();
    const ClassifiedRecord got = ClassifySelectionRecord(r, lookup);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    EXPECT_EQ(got.dataSet, c.dataSet) << c.what;
    // The other kinds carry no item code, and the 0 in their rows is only a filler that is not
    // compared.
    if (c.kind == SelectionRecordKind::kDisplay || c.kind == SelectionRecordKind::kTwoNames) {
      EXPECT_EQ(got.itemCode, c.code) << c.what;
    }
  }
}

TEST_F(SelectionRecordsTest, ARecordGoneFromTheRegistryIsNoLongerTheDisplays) {
  auto* dying = new gmxiDataSet(&display);
  // The halves are taken while the object lives. After the delete only these numbers are used, and
  // the lookup must answer null for them without reading the freed memory.
  const uint32_t low = Low(dying), high = High(dying);
  EXPECT_EQ(lookup(low, high), dying);
  delete dying;
  EXPECT_EQ(lookup(low, high), nullptr);
}

TEST_F(SelectionRecordsTest, QueryWalkKeepsItemsNotBehindTheSurfaceMetBeforeThem) {
  struct Case {
    const char* what;
    Buffer buffer;
    std::vector<int32_t> indexes;
  };
  // The order of the Add and Item calls is what is tested, since a surface record affects only the
  // items after it. The cases below copy these buffers, so they must be complete by then.
  Buffer deeperFirst, surfaceFirst, zeroSurface, lastSurfaceWins, kinds, foreignItem;
  Item(deeperFirst, 4, 0.8, 0.8).Add({kNone, kNone, Code(-2)}, 0.5, 0.6);
  Item(surfaceFirst.Add({kNone, kNone, Code(-2)}, 0.5, 0.6), 4, 0.8, 0.8);
  Item(surfaceFirst, 5, 0.4, 0.4);
  // The zmin of 0.0 decides here. Had the zmax of 0.6 been taken as the surface depth, the item at
  // 0.8 would have been dropped.
  Item(zeroSurface.Add({kNone, kNone, Code(-2)}, 0.0, 0.6), 4, 0.8, 0.8);
  // The item at 0.5 lies behind the first surface at 0.3 but in front of the second at 0.9. It
  // stays only because the later record replaces the earlier depth.
  lastSurfaceWins.Add({kNone, kNone, Code(-2)}, 0.3, 0.3).Add({kNone, kNone, Code(-2)}, 0.9, 0.9);
  Item(lastSurfaceWins, 6, 0.5, 0.5);
  // Three negative codes under a valid data set: -1 is the background, -3 and -7 are labels. Only
  // the item with code 0, added last, may come out.
  Item(Item(Item(kinds, -1, 0.1, 0.1), -3, 0.1, 0.1), -7, 0.1, 0.1);
  kinds.Add({kNone, kNone, 3}, 0.1, 0.1);  // an item outside any data set
  kinds.Add({kNone, 3}, 0.1, 0.1);         // a two-name record
  Item(kinds, 0, 0.2, 0.2);
  foreignItem.Add({Low(&foreign), High(&foreign), 2}, 0.1, 0.1);
  const Case cases[] = {
      {"a deeper item before the surface record stays", deeperFirst, {4}},
      {"behind the surface met before it: dropped; in front: kept", surfaceFirst, {5}},
      {"a surface record at depth 0 sets no surface depth", zeroSurface, {4}},
      {"the last surface record sets the depth, not the nearest", lastSurfaceWins, {6}},
      {"background, labels, items without data set, two-name records: never", kinds, {0}},
      {"another display's record: a pick-class record", foreignItem, {}},
  };
  for (const Case& c : cases) {
    const auto got = WalkQueryRecords(c.buffer.words.data(), c.buffer.words.size(), c.buffer.records, lookup);
    std::vector<int32_t> indexes;
    for (const QueryCandidate& q : got) {
      indexes.push_back(q.index);
      EXPECT_EQ(q.dataSet, &own) << c.what;
    }
    EXPECT_EQ(indexes, c.indexes) << c.what;
  }
}

TEST_F(SelectionRecordsTest, PickPhaseWalkReadsItemsLabelsAndPickClassNodes) {
  Buffer b;
  // A label's code is -3 minus its item's index, so -3 belongs to item 0 and -4 to item 1. Labels
  // are measured against the background's zmax, items against the surface.
  b.Add({kNone, kNone, Code(-1)}, 0.2, 0.3);  // background: labels may lie up to 0.3
  Item(b, -3, 0.25, 0.25);                     // label of item 0, in front of it: kept
  Item(b, -4, 0.35, 0.35);                     // label of item 1, behind it: dropped
  // The first name is the pick class, and the other three become the node's names in the same
  // order.
  b.Add({7, 11, 12, 13}, 0.1, 0.15);           // a pick-class record of four names
  b.Add({kNone, kNone, Code(-2)}, 0.5, 0.5);   // the surface
  Item(b, 8, 0.45, 0.46);                      // in front of the surface: kept
  Item(b, 9, 0.55, 0.56);                      // behind it: dropped
  b.Add({kNone, kNone, 10}, 0.1, 0.1);         // no data set: no item
  const PickPhaseRecords got = WalkPickPhaseRecords(b.words.data(), b.words.size(), b.records, lookup, nullptr);
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[0].id, 0);
  EXPECT_EQ(got.items[1].id, 8);
  // Depths come back as fractions. Depth() cuts off less than 1/2^32, about 2.3e-10, so a
  // tolerance of 1e-9 is enough.
  EXPECT_NEAR(got.items[1].zmin, 0.45, 1e-9);
  EXPECT_NEAR(got.items[1].zmax, 0.46, 1e-9);
  ASSERT_EQ(got.nodes.size(), 1u);
  EXPECT_EQ(got.nodes[0].pickClass, 7);
  EXPECT_EQ(got.nodes[0].names, (std::vector<int32_t>{11, 12, 13}));
  EXPECT_NEAR(got.nodes[0].zmin, 0.1, 1e-9);
  EXPECT_NEAR(got.nodes[0].zmax, 0.15, 1e-9);
}

TEST_F(SelectionRecordsTest, PickPhaseRedirectsVectorContainerItemsToTheirFeatures) {
  gmxiDataSet container{&display};
  container.SetKind(7);
  gmxiDataSet feature{&display};
  // A true answer replaces both the record and the id by the feature's. A false one drops the
  // item, so of the two records below only 10001 gives a result.
  auto redirect = [&](gmxiDataSet* record, int32_t id, gmxiDataSet** to, int32_t* featureId) {
    EXPECT_EQ(record, &container);
    if (id != 10001) return false;
    *to = &feature;
    *featureId = 42;
    return true;
  };
  Buffer b;
  b.Add({Low(&container), High(&container), 10001}, 0.1, 0.2);
  b.Add({Low(&container), High(&container), 20000}, 0.1, 0.2);  // no container holds it
  const PickPhaseRecords got = WalkPickPhaseRecords(b.words.data(), b.words.size(), b.records, lookup, redirect);
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(got.items[0].dataSet, &feature);
  EXPECT_EQ(got.items[0].id, 42);
  EXPECT_TRUE(WalkPickPhaseRecords(b.words.data(), b.words.size(), b.records, lookup, nullptr).items.empty())
      << "without a lookup a container item gives nothing";
}

TEST_F(SelectionRecordsTest, ABufferThatLiesEndsTheWalkInsteadOfBeingReadPast) {
  Buffer b;
  Item(b, 1, 0.1, 0.1);
  Item(b, 2, 0.1, 0.1);
  // Two records of six words make 12. Index 6 is the name count of the second record, the word
  // that the cases overwrite.
  const size_t whole = b.words.size();
  struct Case {
    const char* what;
    size_t words;
    int64_t records;
    uint32_t lastCount;
    size_t visited;
  } cases[] = {
      {"the reported count", whole, 2, 3, 2},
      {"more records reported than written", whole, 1000, 3, 2},
      {"the second record cut short", whole - 1, 2, 3, 1},
      {"a name count past the buffer", whole, 2, 0xFFFFFFF0u, 1},
      {"a negative count", whole, -5, 3, 0},
      {"an empty buffer", 0, 2, 3, 0},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so an overwritten count does not reach the next one.
    std::vector<uint32_t> words(b.words.begin(), b.words.begin() + static_cast<long>(c.words));
    // Only the full buffer is patched. The empty one has no word 6, and the shortened one keeps
    // its true count of 3 while its last name is missing.
    if (c.words == whole) words[6] = c.lastCount;
    size_t visited = 0;
    ForEachSelectionRecord(words.data(), words.size(), c.records, [&](const SelectionRecord&) { ++visited; });
    EXPECT_EQ(visited, c.visited) << c.what;
  }
}

TEST(ElementHits, NearestKeepsTheFirstOfEqualDepthsAndOnlyTheReportedContainerIsSorted) {
  struct Hit {
    int container;
    int32_t index;
    double depth;
  };
  // The nearest hit, 21 at 0.05, is in container 2 while the last hit is in container 1, so the
  // two functions must answer from different containers.
  const std::vector<Hit> hits = {{1, 10, 0.5}, {2, 20, 0.2}, {1, 11, 0.2}, {1, 12, 0.1}, {2, 21, 0.05}, {1, 13, 0.3}};
  const Hit* nearest = NearestHit(hits);
  ASSERT_NE(nearest, nullptr);
  EXPECT_EQ(nearest->index, 21);
  const std::vector<Hit> tie = {{1, 1, 0.2}, {2, 2, 0.2}};
  EXPECT_EQ(NearestHit(tie)->index, 1) << "equal depths: the first in the buffer";
  EXPECT_EQ(NearestHit(std::vector<Hit>{}), nullptr);
  // Container 1 holds the last hit: only its indexes, near to far.
  std::vector<int32_t> indexes;
  // The caller supplies the test for equal containers. Container 1 has depths 0.1, 0.2, 0.3 and
  // 0.5 for indexes 12, 11, 13 and 10.
  for (const Hit& h : HitsOfLastContainer(hits, [](int a, int b) { return a == b; })) indexes.push_back(h.index);
  EXPECT_EQ(indexes, (std::vector<int32_t>{12, 11, 13, 10}));
}

TEST(ScenePoints, GeographicPositionsOfScenePoints) {
  const double R = 6378137.0;
  // The reference is the distance from the centre that counts as height 0, and one scene unit is R
  // metres. In the last row the distance is about 1.4142 against 1.5, which gives about -547.2 km.
  // Longitude 90 lies along +y and the south pole along -z.
  struct Case {
    double x, y, z, reference;
    double longitude, latitude, heightKm;
  } cases[] = {
      {0, 1, 0, 1, 90, 0, 0},
      {0, 0, -2, 1, 0, -90, R / 1000},
      {1, 0, 0, 1, 0, 0, 0},
      {0, 0, 0, 1, 0, 0, -R / 1000},  // the centre: latitude 0, not NaN
      {-1, 0, 1, 1.5, 180, 45, (std::sqrt(2.0) - 1.5) * R / 1000},
  };
  for (const Case& c : cases) {
    // No case expects -1, so an output that the function leaves unset fails the comparison.
    double lon = -1, lat = -1, h = -1;
    ScenePointToGeographic(R, c.reference, c.x, c.y, c.z, &lon, &lat, &h);
    EXPECT_NEAR(lon, c.longitude, 1e-9) << c.x << "," << c.y << "," << c.z;
    EXPECT_NEAR(lat, c.latitude, 1e-9) << c.x << "," << c.y << "," << c.z;
    EXPECT_NEAR(h, c.heightKm, 1e-6) << c.x << "," << c.y << "," << c.z;
  }
}

}  // namespace
