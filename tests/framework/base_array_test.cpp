// BaseArray: the growth sequence, the shrink rule, thrown texts, arrays that
// do not own their block, and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/BaseArray.h"

namespace {

using velmar::BaseArray;

template <class A, class T>
void Fill(A& array, int count, T value) {
  for (int i = 0; i < count; ++i) ASSERT_TRUE(array.Add(value));
}

// The message of a thrown C string, or "" when something else (or nothing) was thrown.
template <class F>
std::string ThrownText(F&& f) {
  try {
    f();
  } catch (const char* text) {
    return text;
  } catch (...) {
    return "<other>";
  }
  return "";
}

TEST(BaseArray, CapacitiesGrowByHalfPlusOne) {
  BaseArray<void*> pointers;
  std::vector<int> seen{pointers.GetCapacity()};
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(pointers.Add(&pointers));
    if (pointers.GetCapacity() != seen.back()) seen.push_back(pointers.GetCapacity());
  }
  EXPECT_EQ(seen, (std::vector<int>{8, 13, 21}));  // the 9th Add grows to 13, the 14th to 21

  BaseArray<uint32_t> values;
  EXPECT_EQ(values.GetCapacity(), 16);
  Fill(values, 17, 7u);
  EXPECT_EQ(values.GetCapacity(), 25);

  // Large elements: never less than capacity + 2 (one 48-byte element per block at first).
  struct Big {
    char bytes[48];
  };
  BaseArray<Big> big;
  EXPECT_EQ(big.GetCapacity(), 1);
  Fill(big, 2, Big{});
  EXPECT_EQ(big.GetCapacity(), 3);
}

TEST(BaseArray, GrowthKeepsElementsAndOrder) {
  BaseArray<uint32_t> values;
  for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(values.Add(i));
  ASSERT_EQ(values.GetCount(), 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(values[i], uint32_t(i));
}

TEST(BaseArray, InsertAtMovesTheRest) {
  BaseArray<uint32_t> values;
  Fill(values, 16, 0u);  // full
  for (int i = 0; i < 16; ++i) values[i] = uint32_t(i);
  ASSERT_TRUE(values.InsertAt(100, 3));  // grows
  ASSERT_TRUE(values.InsertAt(200, 0));  // with room
  ASSERT_TRUE(values.InsertAt(300, -1));  // appends
  ASSERT_TRUE(values.InsertAt(400, values.GetCount()));  // appends
  ASSERT_EQ(values.GetCount(), 20);
  std::vector<uint32_t> got(values.GetData(), values.GetData() + values.GetCount());
  std::vector<uint32_t> want{200, 0, 1, 2, 100, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 300, 400};
  EXPECT_EQ(got, want);
  EXPECT_THROW(values.InsertAt(1, values.GetCount() + 1), std::out_of_range);
}

TEST(BaseArray, RemoveAtTakesIndexOrLast) {
  BaseArray<uint32_t> values;
  for (uint32_t i = 0; i < 5; ++i) values.Add(i);
  ASSERT_TRUE(values.RemoveAt(-1));
  ASSERT_TRUE(values.RemoveAt(1));
  std::vector<uint32_t> got(values.GetData(), values.GetData() + values.GetCount());
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_THROW(values.RemoveAt(3), std::out_of_range);
}

// A full pointer array of capacity 403 (growth 8, 13, 21, 33, 51, 78, 118, 178, 268, 403).
void FillTo403(BaseArray<void*>& array) {
  while (array.GetCount() < 403) ASSERT_TRUE(array.Add(nullptr));
  ASSERT_EQ(array.GetCapacity(), 403);
}

TEST(BaseArray, ShrinksOnlyPastTheMarginAndTheThirdRule) {
  BaseArray<void*> array;
  FillTo403(array);
  while (array.GetCount() > 269) ASSERT_TRUE(array.RemoveAt(-1));
  // Down to 269 nothing shrinks: below 275 the margin is passed, but count x 3 / 2 stays >= 403.
  EXPECT_EQ(array.GetCapacity(), 403);
  ASSERT_TRUE(array.RemoveAt(-1));
  // 268 left: (268 x 8 + 8) bytes rounded up to 1024 = 3072 bytes = 384 pointers.
  EXPECT_EQ(array.GetCapacity(), 384);
}

TEST(BaseArray, ShrinkFromCapacity300) {
  // Owned copies of a lent 300-element block, with 101 and 201 elements.
  static void* block[300];
  struct Case {
    int countBefore;
    int capacityAfter;
  };
  for (Case c : {Case{101, 104}, Case{201, 300}}) {
    BaseArray<void*> lent;
    lent.Attach(block, 300, c.countBefore);
    BaseArray<void*> array;
    array.CopyFrom(lent);
    ASSERT_TRUE(array.OwnsMemory());
    ASSERT_EQ(array.GetCapacity(), 300);
    ASSERT_TRUE(array.RemoveAt(-1));
    // 100 left: (100 x 8 + 8) rounded up to 64 bytes = 832 bytes = 104 pointers.
    EXPECT_EQ(array.GetCapacity(), c.capacityAfter) << c.countBefore - 1 << " left";
    EXPECT_EQ(array.GetCount(), c.countBefore - 1);
  }
}

TEST(BaseArray, MisuseThrowsTheDocumentedTexts) {
  BaseArray<uint32_t> empty;
  EXPECT_EQ(ThrownText([&] { empty.RemoveAt(0); }), "Cannot call Remove on empty BaseArray");
  EXPECT_EQ(ThrownText([&] { empty.RemoveAt(-1); }), "Cannot call Remove on empty BaseArray");

  BaseArray<uint32_t> lent;
  lent.Attach(nullptr, 0, 0);
  EXPECT_EQ(ThrownText([&] { lent.Add(1); }), "Reserved is less than elements");

  try {
    empty[0];
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "value outside of BaseArray bounds");
  }
}

TEST(BaseArray, LentBlockIsNeverGrownNorFreed) {
  uint32_t block[2] = {5, 6};
  {
    BaseArray<uint32_t> lent;
    lent.Attach(block, 2, 1);
    EXPECT_TRUE(lent.Add(7));
    EXPECT_FALSE(lent.Add(8));  // full and not owned
    EXPECT_EQ(lent.GetCount(), 2);
    EXPECT_EQ(block[1], 7u);
  }
  EXPECT_EQ(block[0], 5u);  // still ours, not freed (ASan would tell)
}

TEST(BaseArray, AddAfterFreeMemoryAllocatesAFreshBlock) {
  BaseArray<void*> array;
  array.Add(nullptr);
  array.FreeMemory();
  EXPECT_EQ(array.GetCount(), 0);
  EXPECT_EQ(array.GetCapacity(), 0);
  ASSERT_TRUE(array.Add(&array));
  EXPECT_EQ(array.GetCapacity(), 8);
  EXPECT_EQ(array[0], &array);
}

TEST(BaseArray, FailedAllocationsLeaveTheArrayAsItWas) {
  BaseArray<uint32_t> values;
  for (uint32_t i = 0; i < 16; ++i) values.Add(i);
  velmar::BaseArrayAllocationFailuresForTests = 1;
  EXPECT_FALSE(values.Add(99));
  EXPECT_EQ(values.GetCount(), 16);
  EXPECT_EQ(values.GetCapacity(), 16);
  EXPECT_TRUE(values.Add(99));

  // A failed shrink still removes the element and keeps the old block.
  BaseArray<void*> big;
  FillTo403(big);
  while (big.GetCount() > 269) big.RemoveAt(-1);
  big[0] = &big;
  velmar::BaseArrayAllocationFailuresForTests = 1;
  EXPECT_FALSE(big.RemoveAt(0));
  EXPECT_EQ(big.GetCount(), 268);
  EXPECT_EQ(big.GetCapacity(), 403);
  EXPECT_EQ(big[0], nullptr);

  velmar::BaseArrayAllocationFailuresForTests = 1;
  EXPECT_THROW(BaseArray<uint32_t>(), std::bad_alloc);
  velmar::BaseArrayAllocationFailuresForTests = 0;
}

}  // namespace
