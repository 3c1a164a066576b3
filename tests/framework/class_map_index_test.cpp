// The class map index: slot count, probing with wrap-around, the linear
// search of small tables, and category records that are never found.
#include <gtest/gtest.h>

#include <vector>

#include "framework/ClassMap.h"
#include "tests/framework/ExpectedClassMap.h"

namespace {

using velmar::ClassMapEntry;
using velmar::ClassMapIndex;

// A table of records over the given ids (no factories: the index never calls them).
struct Table {
  explicit Table(std::vector<CLSID> ids) : clsids(std::move(ids)) {
    for (const CLSID& id : clsids) entries.push_back(ClassMapEntry{&id, u"x", nullptr, {}, 0, nullptr, 0, 0});
    entries.push_back(ClassMapEntry{});
  }
  std::vector<CLSID> clsids;
  std::vector<ClassMapEntry> entries;
};

CLSID WithData1(uint32_t data1, uint8_t tag) {
  CLSID id = MakeGuid("00000000-5A5A-4B4B-8C8C-000000000000");
  id.Data1 = data1;
  id.Data4[7] = tag;
  return id;
}

TEST(ClassMapIndex, TwelveClassesGiveThirtyTwoSlotsAndAllAreFound) {
  std::vector<CLSID> ids;
  for (const auto& record : expected::kClassMap) ids.push_back(record.clsid);
  ASSERT_EQ(ids.size(), 12u);
  Table table(ids);
  ClassMapIndex index(table.entries.data());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(index.Find(ids[i]), &table.entries[i]) << expected::kClassMap[i].name;
  }
  EXPECT_TRUE(index.UsesIndex());
  EXPECT_EQ(index.SlotCount(), 32u);
  EXPECT_EQ(index.InsertedCount(), 12u);
  EXPECT_EQ(index.MaxLoadRatio(), 2.0);
  EXPECT_EQ(index.Find(MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85C")), nullptr);
}

TEST(ClassMapIndex, SlotCountFollowsTheRecordCount) {
  struct Case {
    uint32_t records;
    uint32_t slots;
  };
  for (Case c : {Case{6, 16}, Case{8, 16}, Case{9, 32}, Case{16, 32}, Case{17, 64}}) {
    std::vector<CLSID> ids;
    for (uint32_t i = 0; i < c.records; ++i) ids.push_back(WithData1(i * 7919u, uint8_t(i)));
    Table table(ids);
    ClassMapIndex index(table.entries.data());
    index.Ensure();
    EXPECT_EQ(index.SlotCount(), c.slots) << c.records << " records";
  }
}

TEST(ClassMapIndex, CollidingIdsProbeOnAndWrapAround) {
  // Six records: 16 slots. Three ids start in the last slot (15), so two wrap
  // to slots 0 and 1; one starts in slot 0 and must move past them.
  Table table({WithData1(0x0F, 1), WithData1(0x1F, 2), WithData1(0x2F, 3), WithData1(0x10, 4), WithData1(0x05, 5),
               WithData1(0x15, 6)});
  ClassMapIndex index(table.entries.data());
  for (size_t i = 0; i < table.clsids.size(); ++i) EXPECT_EQ(index.Find(table.clsids[i]), &table.entries[i]);
  EXPECT_EQ(index.SlotOf(&table.entries[0]), 15);
  EXPECT_EQ(index.SlotOf(&table.entries[1]), 0);
  EXPECT_EQ(index.SlotOf(&table.entries[2]), 1);
  EXPECT_EQ(index.SlotOf(&table.entries[3]), 2);
  EXPECT_EQ(index.SlotOf(&table.entries[4]), 5);
  EXPECT_EQ(index.SlotOf(&table.entries[5]), 6);
  // Misses: one that probes through the wrapped run to an empty slot, one
  // with the same Data1 as a record but other bytes.
  EXPECT_EQ(index.Find(WithData1(0x3F, 9)), nullptr);
  EXPECT_EQ(index.Find(WithData1(0x0F, 9)), nullptr);
}

TEST(ClassMapIndex, SmallTablesAreSearchedInOrder) {
  Table table({WithData1(0x0F, 1), WithData1(0x1F, 2), WithData1(0x0F, 3)});
  ClassMapIndex index(table.entries.data());
  for (size_t i = 0; i < table.clsids.size(); ++i) EXPECT_EQ(index.Find(table.clsids[i]), &table.entries[i]);
  EXPECT_FALSE(index.UsesIndex());
  EXPECT_EQ(index.Find(WithData1(0x2F, 1)), nullptr);
}

TEST(ClassMapIndex, CategoryRecordsAreNeverFound) {
  for (size_t records : {size_t(3), size_t(8)}) {
    std::vector<CLSID> ids;
    for (size_t i = 0; i < records; ++i) ids.push_back(WithData1(uint32_t(i), uint8_t(i)));
    Table table(ids);
    table.entries[1].isCategory = 1;
    ClassMapIndex index(table.entries.data());
    EXPECT_EQ(index.Find(ids[1]), nullptr) << records << " records";
    EXPECT_EQ(index.Find(ids[0]), &table.entries[0]);
    if (index.UsesIndex()) {
      EXPECT_EQ(index.InsertedCount(), records - 1);
    }
  }
}

TEST(ClassMapIndex, SingletonListKeepsTableOrder) {
  std::vector<CLSID> ids;
  for (uint32_t i = 0; i < 7; ++i) ids.push_back(WithData1(i, uint8_t(i)));
  Table table(ids);
  table.entries[5].isSingleton = 1;
  table.entries[2].isSingleton = 1;
  ClassMapIndex index(table.entries.data());
  ASSERT_EQ(index.Singletons().size(), 2u);
  EXPECT_EQ(index.Singletons()[0], &table.entries[2]);
  EXPECT_EQ(index.Singletons()[1], &table.entries[5]);
}

}  // namespace
