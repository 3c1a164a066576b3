/*
 * Checks how a vertex container sizes its array and its part list, and which drawables it deletes
 * on the way. Parts hold raw pointers to drawables, and ownership is read off a counter that each
 * probe raises when it is destroyed. A part deletes its drawable when it is trimmed, dropped,
 * freed or given another by a copy, unless it is marked shared or borrowed. Capacity, count and
 * the array are separate: a container can have a capacity without an array.
 */
#include <gtest/gtest.h>

#include <cfloat>

#include "render/cachetree/GCacheTree.h"
#include "render/graphics/GCVertices.h"

namespace {

// A drawable that reports its deletion.
struct Probe : GCacheTree {
  // Points at a counter in the test, which must outlive the probe.
  int* deleted;
  explicit Probe(int* d) : deleted(d) {}
  ~Probe() override { ++*deleted; }
};

TEST(Vertices, NewContainerAndPartDefaults) {
  GCVertices v;
  EXPECT_EQ(v.points, nullptr);
  EXPECT_EQ(v.vertices, nullptr);
  EXPECT_EQ(v.scale, 1.0);
  EXPECT_EQ(v.maxDistance2, DBL_MAX);
  EXPECT_EQ(v.drapeDistance2, 0.0);
  EXPECT_EQ(v.capacity, 0);
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(v.kind, 3);
  EXPECT_EQ(v.draped, 0);
  EXPECT_EQ(v.hidden, 0);
  ASSERT_EQ(v.PartCount(), 1);
  const GCPart& p = *v.Part(0);
  EXPECT_EQ(p.drawable, nullptr);
  EXPECT_EQ(p.pickOwner, 0u);
  for (float c : p.color) EXPECT_EQ(c, 1.0f);
  EXPECT_EQ(p.width, 3.0f);
  EXPECT_EQ(p.featureId, -1);
  EXPECT_EQ(p.createdGen, 0);
  EXPECT_EQ(p.supersededGen, 32767);
  EXPECT_EQ(p.symbolIndex, -1);
  EXPECT_EQ(p.symbolByte, 255);
  // The OR is 0 only if each of the flags is 0.
  EXPECT_EQ(p.selected | p.cloakedHere | p.cloaked | p.shared | p.worldSized | p.secondPass | p.borrowed, 0);

  GCVertices sized(40);
  EXPECT_NE(sized.vertices, nullptr);
  EXPECT_EQ(sized.capacity, 40);
  EXPECT_EQ(sized.count, 0);
  sized.Free();
  EXPECT_EQ(sized.vertices, nullptr);
  EXPECT_EQ(sized.parts, nullptr);
}

TEST(Vertices, PartCountEdgeCases) {
  struct Case {
    int start, asked, expected;
  } cases[] = {{1, 0, 1}, {1, -5, 1}, {3, 0, 1}, {1, 4, 4}, {6, 2, 2}};
  for (const Case& c : cases) {
    GCVertices v;
    v.SetPartCount(c.start);
    v.SetPartCount(c.asked);
    EXPECT_EQ(v.PartCount(), c.expected) << c.start << " -> " << c.asked;
  }
}

TEST(Vertices, ReserveDeletesTrailingPartsButNotSharedOrBorrowedDrawables) {
  int deleted = 0;
  GCVertices v;
  v.SetPartCount(5);
  for (int i = 0; i < 5; ++i) v.Part(i)->drawable = new Probe(&deleted);
  Probe keptShared(&deleted);
  Probe keptBorrowed(&deleted);
  // Part 4 is shared: its drawable survives; part 3's is owned and goes.
  delete v.Part(4)->drawable;
  // Deleting part 4's own probe by hand, before its pointer is overwritten, has raised the
  // counter; it starts again from 0 for the checks below.
  deleted = 0;
  v.Part(4)->drawable = &keptShared;
  v.Part(4)->shared = -1;
  // Trimming from five parts to three drops parts 3 and 4, but only part 3's probe is deleted.
  ASSERT_TRUE(v.Reserve(10, 3));
  EXPECT_EQ(v.PartCount(), 3);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(v.capacity, 10);
  EXPECT_EQ(v.vertices, nullptr);  // a container without an array only records the capacity

  // The owned probe has to go before the pointer is replaced, or it would leak.
  v.Part(2)->DropDrawable();
  EXPECT_EQ(deleted, 2);
  v.Part(2)->drawable = &keptBorrowed;
  v.Part(2)->borrowed = -1;
  v.Free();
  EXPECT_EQ(deleted, 4);  // parts 0 and 1 owned theirs
}

TEST(Vertices, ReserveNeverShrinksAndKeepsContents) {
  GCVertices v(8);
  for (int i = 0; i < 8; ++i) v.vertices[i].lon = i;
  GCVertex* before = v.vertices;
  ASSERT_TRUE(v.Reserve(4, 1));
  EXPECT_EQ(v.vertices, before);
  EXPECT_EQ(v.capacity, 8);
  // Growing may move the array, so the contents are read through the container again and not
  // through the earlier pointer.
  ASSERT_TRUE(v.Reserve(5000, 1));
  EXPECT_EQ(v.capacity, 5000);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(v.vertices[i].lon, i);

  GCVertices empty;
  ASSERT_TRUE(empty.Reserve(100, 1));
  EXPECT_EQ(empty.capacity, 100);
  EXPECT_EQ(empty.vertices, nullptr);
}

TEST(Vertices, CopyPartMovesTheDrawable) {
  int deleted = 0;
  GCPart source, destination;
  source.drawable = new Probe(&deleted);
  source.featureId = 12;
  source.color[0] = 0.25f;
  source.firstVertex = 99;
  GCacheTree* moved = source.drawable;
  // The first vertex comes from the argument, 7 and not the source's 99. The source's pointer is
  // cleared so that two parts never delete one drawable.
  GCVertices::CopyPart(&destination, &source, 7);
  EXPECT_EQ(destination.drawable, moved);
  EXPECT_EQ(source.drawable, nullptr);
  EXPECT_EQ(destination.featureId, 12);
  EXPECT_EQ(destination.color[0], 0.25f);
  EXPECT_EQ(destination.firstVertex, 7);

  // From a part without a drawable the destination keeps its own.
  GCPart plain;
  plain.featureId = 5;
  GCVertices::CopyPart(&destination, &plain, 1);
  EXPECT_EQ(destination.drawable, moved);
  EXPECT_EQ(destination.featureId, 5);

  // Copying a part onto itself changes nothing.
  GCVertices::CopyPart(&destination, &destination, 3);
  EXPECT_EQ(destination.firstVertex, 1);

  // A drawable replaced by a moved one is not leaked.
  GCPart other;
  other.drawable = new Probe(&deleted);
  // The destination's earlier probe is deleted here, making 1; the one moved in goes with the drop
  // below, making 2.
  GCVertices::CopyPart(&destination, &other, 0);
  EXPECT_EQ(deleted, 1);
  destination.DropDrawable();
  EXPECT_EQ(deleted, 2);
}

}  // namespace
