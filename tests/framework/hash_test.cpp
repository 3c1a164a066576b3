// Hash: the three hash procedures, sorted chains, replacement and removal.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/Hash.h"

namespace {

using velmar::Hash;
using velmar::HashProcDjb2;
using velmar::HashProcIdentity;
using velmar::HashProcShift4;

// djb2 over the little-endian bytes of the key, written apart from the table's own.
uint32_t ReferenceDjb2(int64_t key) {
  unsigned char bytes[8];
  std::memcpy(bytes, &key, 8);  // the build machine is little-endian, as the key order asks
  // The start value and the factor 33, written as a shift by 5 plus one addition, are those of
  // djb2. Reducing modulo 2^32 at each byte matches the wrap-around of a 32-bit accumulator.
  uint64_t h = 5381;
  for (unsigned char b : bytes) h = ((h << 5) + h + b) % 4294967296ull;
  // Clears the top bit, so the result stays below 0x80000000.
  return uint32_t(h) & 0x7FFFFFFFu;
}

TEST(HashProc, ValuesOfTheThreeProcedures) {
  // The key loses its low four bits, so any sixteen neighbours that differ in the last hex digit
  // share one hash; 0 to 15 all give 0.
  EXPECT_EQ(HashProcShift4::Hash(0x12345678u), 0x01234567u);
  EXPECT_EQ(HashProcShift4::Hash(15u), 0u);
  EXPECT_EQ(HashProcIdentity::Hash(0xDEADBEEFu), 0xDEADBEEFu);
  for (int64_t key : {int64_t(1), int64_t(-1), int64_t(0x0102030405060708), int64_t(INT64_MIN), int64_t(123456789)}) {
    EXPECT_EQ(HashProcDjb2::Hash(key), ReferenceDjb2(key)) << key;
    EXPECT_EQ(HashProcDjb2::Hash(key) & 0x80000000u, 0u);
  }
  // Values computed outside C++ (Python, struct.pack('<q', key)).
  EXPECT_EQ(HashProcDjb2::Hash(0), 0x7BB34A05u);
  // In memory the bytes run 08, 07 down to 01, so this value also pins the order in which they are
  // hashed.
  EXPECT_EQ(HashProcDjb2::Hash(0x0102030405060708), 0x06F54729u);
  EXPECT_EQ(HashProcDjb2::Hash(-1), 0x63F2EE7Du);
}

// Walks every chain and checks that hashes do not fall along it and that each node sits in the
// bucket its hash selects. Equal neighbours are allowed, since different keys may share a hash.
template <class Table>
void ExpectChainsSorted(const Table& table) {
  for (uint32_t b = 0; b < table.GetBucketCount(); ++b) {
    uint32_t last = 0;
    for (auto* node = table.GetBucket(b); node; node = node->next) {
      EXPECT_GE(node->hash, last) << "bucket " << b;
      EXPECT_EQ(node->hash % table.GetBucketCount(), b);
      last = node->hash;
    }
  }
}

TEST(Hash, SetAtInsertsThenReplaces) {
  Hash<uint32_t, uint32_t, HashProcIdentity> table(17);
  EXPECT_EQ(table.SetAt(5, 50), 0);
  EXPECT_EQ(table.SetAt(22, 220), 0);  // same bucket as 5
  // The result tells the cases apart: 0 for a new key, 1 for a replaced value. A replacement
  // leaves the count at 2.
  EXPECT_EQ(table.SetAt(5, 51), 1);
  EXPECT_EQ(table.GetCount(), 2u);
  ASSERT_NE(table.Lookup(5), nullptr);
  EXPECT_EQ(*table.Lookup(5), 51u);
  EXPECT_EQ(*table.Lookup(22), 220u);
  // 39 % 17 is 5 as well, so the search walks a filled chain and must compare keys, not just find
  // the bucket empty.
  EXPECT_EQ(table.Lookup(39), nullptr);
  *table.Lookup(22) = 7;  // the value's address is the stored one
  EXPECT_EQ(*table.Lookup(22), 7u);
}

TEST(Hash, Shift4KeysSharingAHashAreAllFound) {
  // Keys 0x100..0x10F all hash to 0x10: one bucket, one hash, sixteen nodes.
  Hash<uint32_t, uint32_t, HashProcShift4> table(17);
  for (uint32_t k = 0x10F; k >= 0x100; --k) table.SetAt(k, k * 2);
  // These keys hash to 0x30 to 0x33. Hash 0x32 is 50, and 50 % 17 is 16, the bucket of the first
  // group too, so that chain holds two different hashes and its order matters.
  for (uint32_t k = 0x300; k < 0x340; k += 3) table.SetAt(k, k * 2);
  for (uint32_t k = 0x100; k <= 0x10F; ++k) {
    ASSERT_NE(table.Lookup(k), nullptr) << k;
    EXPECT_EQ(*table.Lookup(k), k * 2);
  }
  EXPECT_EQ(table.Lookup(0x110), nullptr);
  ExpectChainsSorted(table);
}

TEST(Hash, Djb2ChainsStaySortedByHash) {
  Hash<int64_t, int, HashProcDjb2> table(7);
  std::vector<int64_t> keys;
  // Gives 143 distinct keys, negative and positive, over 7 buckets, so chains are long and each
  // insertion must answer 0.
  for (int64_t k = -500; k < 500; k += 7) keys.push_back(k * 1000003);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(table.SetAt(keys[i], int(i)), 0);
  EXPECT_EQ(table.GetCount(), keys.size());
  ExpectChainsSorted(table);
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_NE(table.Lookup(keys[i]), nullptr);
    EXPECT_EQ(*table.Lookup(keys[i]), int(i));
  }
}

TEST(Hash, RemoveKeyAndRemoveAll) {
  Hash<uint32_t, uint32_t, HashProcIdentity> table(4);
  for (uint32_t k = 0; k < 20; ++k) table.SetAt(k, k);
  // With 4 buckets, 0, 4, 8, 12 and 16 share bucket 0. Taking 8 out must leave 12 reachable.
  EXPECT_TRUE(table.RemoveKey(8));
  EXPECT_FALSE(table.RemoveKey(8));
  EXPECT_EQ(table.Lookup(8), nullptr);
  EXPECT_NE(table.Lookup(12), nullptr);
  EXPECT_EQ(table.GetCount(), 19u);
  table.RemoveAll();
  EXPECT_EQ(table.GetCount(), 0u);
  // Clearing drops the nodes but keeps the bucket count, and the table takes new keys afterwards.
  EXPECT_EQ(table.GetBucketCount(), 4u);
  EXPECT_EQ(table.Lookup(3), nullptr);
  EXPECT_EQ(table.SetAt(3, 3), 0);
}

}  // namespace
