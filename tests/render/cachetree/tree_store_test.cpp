/*
 * Saves trees to bytes, loads them back and compares structures by saving again and comparing the
 * bytes. The valid trees are built in memory, and the bad inputs are made by patching, cutting or
 * extending their saved form at known offsets. Load can either copy the arrays or borrow them from
 * the caller's buffer, which must then outlive the tree. A refused load has to leave the tree
 * empty, whatever it held before.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "render/cachetree/GCacheTree.h"
#include "tests/render/cachetree/TreeSamples.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out because Save returns a pointer to a buffer the tree keeps. A refused save
// gives an empty vector.
Bytes SaveBytes(GCacheTree& t, double radius = 6371000.0) {
  uint32_t length = 0;
  const uint8_t* data = t.Save(radius, &length);
  return data ? Bytes(data, data + length) : Bytes{};
}

// Appends the low byte first, the byte order of the saved format: 1 becomes 01 00 00 00.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The header is all there is. The root sits at byte 8 and is -1, written as 0xFFFFFFFF; the
// font-record word at byte 20 is 0 because there is no font.
TEST(TreePersistence, EmptyTreeIsTwentyFourBytes) {
  GCacheTree t;
  const Bytes b = SaveBytes(t);
  Bytes expected;
  Put32(expected, 1);
  Put32(expected, 0);
  Put32(expected, 0xFFFFFFFFu);
  Put32(expected, 0);
  Put32(expected, 0);  // size 0.0f
  Put32(expected, 0);
  EXPECT_EQ(b, expected);
  GCacheTree u;
  ASSERT_TRUE(u.Load(b.data(), int(b.size()), false));
  EXPECT_EQ(u.root, -1);
}

// The first save already leaves out the empty slot and renumbers the nodes, which is why a second
// save can match it byte for byte. NodeCount counts nodes and not slots, so it agrees in both
// trees.
TEST(TreePersistence, RoundTripIsByteIdentical) {
  GCacheTree t;
  tree_samples::BuildEveryKind(t);
  const Bytes first = SaveBytes(t);
  ASSERT_FALSE(first.empty());
  GCacheTree u;
  ASSERT_TRUE(u.Load(first.data(), int(first.size()), false));
  // Empty slots are left out: the loaded tree is compact.
  EXPECT_EQ(u.NodeCount(), t.NodeCount());
  for (int i = 0; i < u.NodeCount(); ++i) EXPECT_NE(u.Node(i), nullptr) << i;
  EXPECT_EQ(SaveBytes(u), first);
  ASSERT_NE(u.fontRecord, nullptr);
  EXPECT_EQ(String(u.fontRecord->name), String(u"DejaVu Sans"));
  EXPECT_EQ(u.hasOrigin, 1);
  EXPECT_EQ(u.origin[1], t.origin[1]);
  // Borrowing reads the same structure.
  GCacheTree w;
  // The borrowed arrays point into first, which is declared before w and so is destroyed after it.
  ASSERT_TRUE(w.Load(first.data(), int(first.size()), true));
  EXPECT_EQ(SaveBytes(w), first);
}

TEST(TreePersistence, ImageNodesAreNotSaved) {
  GCacheTree t;
  t.AddGroupNode();
  auto* image = new GCacheImage;
  image->kind = kGCacheImage;
  t.LinkNode(t.AllocNode(image));
  // Starts at a value other than zero so that the check below proves a refused save resets it.
  uint32_t length = 99;
  EXPECT_EQ(t.Save(1.0, &length), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(TreePersistence, VersionsAndUnknownKinds) {
  GCacheTree t;
  t.AddGroupNode();
  t.AddColorNode(1, 2, 3, 4);
  Bytes b = SaveBytes(t);
  // Version 0 has no font-record field.
  Bytes v0 = b;
  // The version word is stored low byte first, so changing its first byte is enough.
  v0[0] = 0;
  v0.erase(v0.begin() + 20, v0.begin() + 24);
  GCacheTree u;
  ASSERT_TRUE(u.Load(v0.data(), int(v0.size()), false));
  // An old tree is written back in the current version, with the font field restored.
  EXPECT_EQ(SaveBytes(u), b);
  Bytes v2 = b;
  v2[0] = 2;
  // The tree still holds nodes from the load above, so this also shows that a refused load drops
  // the earlier content.
  EXPECT_FALSE(u.Load(v2.data(), int(v2.size()), false));
  EXPECT_EQ(u.root, -1);
  EXPECT_EQ(u.NodeCount(), 0);
  // A record of kind 9 between the two is skipped and takes no index.
  Bytes with9(b.begin(), b.begin() + 24 + 20);
  // Kind 9, four links of -1, a length of 3 and three payload bytes: 27 bytes in all. The colour
  // record after it then starts at byte 71, so the reader can't count on aligned records. Since
  // the skipped record takes no index, the group's link to the colour still fits.
  const Bytes unknown = {9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 'a', 'b', 'c'};
  with9.insert(with9.end(), unknown.begin(), unknown.end());
  with9.insert(with9.end(), b.begin() + 24 + 20, b.end());
  ASSERT_TRUE(u.Load(with9.data(), int(with9.size()), false));
  EXPECT_EQ(u.NodeCount(), 2);
  EXPECT_EQ(SaveBytes(u), b);
}

// Each shorter length is tried with copied and with borrowed arrays, because either path could
// read past the end or leave half a tree behind.
TEST(TreePersistence, EveryTruncationIsRefusedAndLeavesAnEmptyTree) {
  GCacheTree t;
  tree_samples::BuildEveryKind(t);
  const Bytes b = SaveBytes(t);
  GCacheTree u;
  // Its own save buffer survives a failed load.
  GCacheTree own;
  own.AddGroupNode();
  uint32_t ownLength = 0;
  const uint8_t* ownBytes = own.Save(1.0, &ownLength);
  const Bytes ownCopy(ownBytes, ownBytes + ownLength);
  for (size_t n = 1; n < b.size(); ++n) {
    ASSERT_FALSE(u.Load(b.data(), int(n), false)) << n;
    ASSERT_EQ(u.NodeCount(), 0) << n;
    ASSERT_EQ(u.root, -1);
    ASSERT_FALSE(u.Load(b.data(), int(n), true)) << n;
    ASSERT_FALSE(own.Load(b.data(), int(n), false));
  }
  // Reads through the pointer Save returned before the failed loads, so those must not free or
  // overwrite that buffer.
  EXPECT_EQ(Bytes(ownBytes, ownBytes + ownLength), ownCopy);
  EXPECT_FALSE(u.Load(nullptr, 10, false));
  EXPECT_FALSE(u.Load(b.data(), 0, false));
}

// Cases the reader must refuse, each a patch of a valid saved tree.
TEST(TreePersistence, BadRecordsAreRefused) {
  GCacheTree t;
  t.AddGroupNode();
  t.BeginPrimitive(kGCacheV3F);
  t.AddDrawRange(4);
  const double v[3] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) t.AddVertex(kGCacheV3F, v);
  const Bytes b = SaveBytes(t);
  // Layout: header 24, group record 20, primitive header 20 + format, V, R at
  // 64..75, 36 bytes of floats, the range at 112..123.
  ASSERT_EQ(b.size(), 124u);
  auto patched = [&](size_t at, uint32_t value) {
    Bytes p = b;
    std::memcpy(&p[at], &value, 4);
    return p;
  };
  // Each case changes one word. Four vertices would fill bytes 76 to 123 and leave no room for the
  // range. The two overflow counts are chosen so that count times 12 bytes wraps to exactly 0 in
  // 32 bits, which a size check in 32-bit arithmetic would accept. A range of three vertices
  // starting at 1 would need a fourth.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"version above 1", patched(0, 7)},
      {"root outside the nodes", patched(8, 2)},
      {"link outside the nodes", patched(24 + 4, 5)},
      {"link below -1", patched(24 + 12, uint32_t(-2))},
      {"vertex bytes past the end", patched(68, 4)},
      {"vertex count overflowing 32 bits", patched(68, 0x80000000u)},
      {"range count overflowing 32 bits", patched(72, 0x40000000u)},
      {"range past the vertices", patched(116, 1)},
      {"range count past the vertices", patched(120, 4)},
      {"range without a first vertex", patched(116, uint32_t(-1))},
      {"a node linked twice", patched(24 + 4, 0)},
      {"has origin neither 0 nor 1", patched(12, 2)},
  };
  for (const Case& c : cases) {
    GCacheTree u;
    EXPECT_FALSE(u.Load(c.bytes.data(), int(c.bytes.size()), false)) << c.what;
    EXPECT_EQ(u.NodeCount(), 0) << c.what;
  }
  // An unknown kind with a huge length word.
  Bytes huge = b;
  // The length word is 0xFFFFFFF0, which is -16 as a signed number, so a signed reader would step
  // backwards instead of running out of data.
  const Bytes record = {9, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF};
  huge.insert(huge.end(), record.begin(), record.end());
  GCacheTree u;
  EXPECT_FALSE(u.Load(huge.data(), int(huge.size()), false));
  // An unknown interleaved format is kept and saved back as it was.
  Bytes odd = patched(64, 0x2A22);
  // This format has 0 floats per vertex, so the 36 bytes of positions must go as well or the
  // reader would take them for the range. The vertex count of 3 stays and still covers the range.
  odd.erase(odd.begin() + 76, odd.begin() + 112);
  ASSERT_TRUE(u.Load(odd.data(), int(odd.size()), false));
  EXPECT_EQ(SaveBytes(u), odd);
}

// The name follows the 24-byte header as two-byte units ending in a zero unit, and 255 units is
// the longest accepted.
TEST(TreePersistence, FontNames) {
  GCacheTree t;
  t.fontRecord = new GCacheFontRecord;
  t.fontRecord->name = String(std::u16string(255, u'x'));
  const Bytes b = SaveBytes(t);
  GCacheTree u;
  ASSERT_TRUE(u.Load(b.data(), int(b.size()), false));
  EXPECT_EQ(u.fontRecord->name.Length(), 255);
  // 256 units before the terminator are refused, as is a name that runs to
  // the end of the buffer.
  Bytes longer = b;
  // Two bytes make one more unit at the front of the name, 256 in all.
  longer.insert(longer.begin() + 24, {'y', 0});
  EXPECT_FALSE(u.Load(longer.data(), int(longer.size()), false));
  // Keeps 100 units of the name and no terminator.
  Bytes unterminated(b.begin(), b.begin() + 24 + 200);
  EXPECT_FALSE(u.Load(unterminated.data(), int(unterminated.size()), false));
}

// The sample has triangle ranges of 600000 and 399999 vertices and a last range of one point.
// After a copying load these must lie in several sibling primitives that together hold each vertex
// once.
TEST(TreePersistence, LargePrimitivesAreSplitOnLoad) {
  GCacheTree t;
  tree_samples::BuildLargePrimitive(t, 1000000);
  const Bytes b = SaveBytes(t);
  GCacheTree u;
  ASSERT_TRUE(u.Load(b.data(), int(b.size()), false));
  // A multiple of 3, so a full piece can end on a whole triangle: 58254 of them. A million
  // vertices need at least six pieces of this size.
  constexpr int kM = 174762;
  int64_t total = 0;
  int pieces = 0;
  int previous = -1;
  for (int n = u.root >= 0 ? u.Node(u.root)->firstChild : -1; n >= 0; n = u.Node(n)->nextSibling) {
    auto* p = static_cast<GCachePrimitive*>(u.Node(n));
    ASSERT_EQ(p->kind, kGCachePrimitive);
    EXPECT_EQ(p->prevSibling, previous);
    EXPECT_EQ(p->parent, u.root);
    previous = n;
    ++pieces;
    total += p->vertexCount;
    int64_t inPiece = 0;
    for (int r = 0; r < p->rangeCount; ++r) {
      // The first vertex of a range counts from the start of its own piece, so it has to be
      // rebased when a primitive is split.
      const GCacheRange range = GCacheTree::GetRange(p->ranges, r);
      if (range.mode == 4) {
        EXPECT_EQ(range.count % 3, 0);
      }
      EXPECT_GE(range.first, 0);
      EXPECT_LE(int64_t(range.first) + range.count, p->vertexCount);
      inPiece += range.count;
    }
    EXPECT_LE(inPiece, kM);
  }
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(total, 1000000);
  // With borrow nothing is split and the arrays point into the buffer.
  GCacheTree w;
  ASSERT_TRUE(w.Load(b.data(), int(b.size()), true));
  auto* whole = static_cast<GCachePrimitive*>(w.Node(w.Node(w.root)->firstChild));
  EXPECT_EQ(whole->vertexCount, 1000000);
  EXPECT_GE(reinterpret_cast<const uint8_t*>(whole->vertices), b.data());
  EXPECT_LT(reinterpret_cast<const uint8_t*>(whole->vertices), b.data() + b.size());
  // A split tree saves and loads to the same structure again.
  const Bytes again = SaveBytes(u);
  GCacheTree x;
  ASSERT_TRUE(x.Load(again.data(), int(again.size()), false));
  EXPECT_EQ(SaveBytes(x), again);
}

// The fuzz corpus (its seeds and whatever the fuzzer found) as regression
// cases: each input loads or is refused cleanly, and what loads saves and
// loads again to the same bytes.
TEST(TreePersistence, FuzzCorpusRoundTrips) {
  const std::filesystem::path corpus = std::filesystem::path(NIMBREL_SOURCE_DIR) / "tests/render/cachetree/fuzz/corpus";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses keep the compiler from reading this line as a function declaration.
    const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    GCacheTree t;
    if (!t.Load(input.data(), int(input.size()), false)) {
      EXPECT_EQ(t.NodeCount(), 0) << entry.path();
      continue;
    }
    const Bytes first = SaveBytes(t, 1.0);
    GCacheTree u;
    // A refused save would give empty bytes, which Load rejects, so this line catches that as
    // well.
    ASSERT_TRUE(u.Load(first.data(), int(first.size()), false)) << entry.path();
    EXPECT_EQ(SaveBytes(u, 1.0), first) << entry.path();
  }
  // Refused inputs count too. Without this check an empty corpus directory would let the test pass
  // with nothing tried.
  EXPECT_GE(files, 3);
}

}  // namespace
