// Leaf clustering over hand-made leaves: parts of a feature by material,
// the bucket limits, candidates, co-location chains and their runs, the
// distance rule along edges, and the renumbering at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cooker/CookerSettings.h"
#include "tests/cooker/TreeCookFixture.h"

namespace {

// Every test adds leaves by hand and then runs the step once; the ones that loop over cases clear
// the hierarchy first, since a step leaves merged and renumbered nodes behind. Two materials are
// captured so that leaves can use material 0 or 1, and the bounds are wide enough to take in the
// leaf that Far() puts at 90000.
struct Clustering : cook_test::TreeCookFixture {
  void SetUp() override {
    TreeCookFixture::SetUp();
    for (int m = 0; m < 2; ++m) {
      MLT::MLT_MaterialRecord r;
      r.value = m + 1;
      H()->CaptureMaterial(r, true);
    }
    ctx->boundsMin[0] = ctx->boundsMin[1] = -1000;
    ctx->boundsMax[0] = ctx->boundsMax[1] = 100000;
  }
  // Runs the step; the vertex counts of the live leaves, sorted.
  std::vector<int> Cluster() {
    // The leaves bypass the code that counts them, so the count is set here. SkipNodes(0) is one
    // past the last id and id 0 is the root, hence the minus one.
    ctx->leafCount = static_cast<int32_t>(H()->SkipNodes(0) - 1);
    SimpleSkyvane::ClusterLeafNodes(display);
    std::vector<int> out;
    for (int64_t id = 1; id < H()->SkipNodes(0); ++id) {
      const MLT::SphereNode* n = H()->GetLODNode(id);
      // Ids must be dense after the step: the node found at each index carries that same index, so
      // leaves that were merged away leave no holes.
      EXPECT_EQ(n->NodeId(), id) << "renumbered";
      EXPECT_GT(n->radius, 0.0f);
      out.push_back(n->vertexCount);
    }
    EXPECT_EQ(ctx->leafCount, static_cast<int32_t>(H()->SkipNodes(0) - 1));
    std::sort(out.begin(), out.end());
    return out;
  }
  // A leaf far beyond the clustering distance from the others. Its 10 triangles are the lone 30
  // vertices in the expected lists.
  int64_t Far() { return tree.Leaf({90000, 90000, 0}, 0, 10, 16, 999); }
};

TEST_F(Clustering, PartsOfOneFeatureMergeByMaterial) {
  // The parts lie 3000 apart, so the distance rule cannot be what joins them. Five parts of 100
  // triangles give 5 * 100 * 3 = 1500 vertices, while the part in material 1 keeps its own 300.
  for (int i = 0; i < 5; ++i) tree.Leaf({i * 3000.0, 0, 0}, 0, 100, 16, 7, 512);
  tree.Leaf({0, 3000, 0}, 1, 100, 16, 7, 512);
  EXPECT_EQ(Cluster(), (std::vector<int>{300, 1500}));
}

TEST_F(Clustering, BucketsMergeUpToTheirTextureArea) {
  struct Case {
    int w1, h1, w2, h2;
    bool merged;
  };
  // The limit is 4096 * 4096 = 16777216 texels, inclusive. In the first case one more texel gives
  // 16777217 and the leaves stay apart; in the second 4096 * 4095 + 64 * 64 is exactly 16777216
  // and they merge.
  for (const Case c : {Case{4096, 4096, 1, 1, false}, Case{4096, 4095, 64, 64, true}}) {
    H()->Clear(false);
    const int64_t a = tree.Leaf({0, 0, 0}, 0, 10, 16, 5, 8);
    const int64_t b = tree.Leaf({3000, 0, 0}, 0, 10, 16, 5, 8);
    tree.ClaimTexture(a, c.w1, c.h1);
    tree.ClaimTexture(b, c.w2, c.h2);
    Far();
    const std::vector<int> expected = c.merged ? std::vector<int>{30, 60} : std::vector<int>{30, 30, 30};
    EXPECT_EQ(Cluster(), expected) << c.w1 << "x" << c.h1;
  }
}

TEST_F(Clustering, CandidatesHaveFewerTrianglesThanTheLimit) {
  // The leaves are 50 apart, so only their size can keep them separate: 4998 triangles still
  // qualify and 4999 do not. The check is on each leaf going in, not on the result, as the merged
  // leaf has 9996 triangles.
  for (int triangles : {4998, 4999}) {
    H()->Clear(false);
    tree.Leaf({0, 0, 0}, 0, triangles, 16, 1);
    tree.Leaf({50, 0, 0}, 0, triangles, 16, 2);
    Far();
    const auto leaves = Cluster();
    if (triangles == 4998) {
      EXPECT_EQ(leaves, (std::vector<int>{30, 2 * 3 * 4998}));
    } else {
      EXPECT_EQ(leaves, (std::vector<int>{30, 3 * 4999, 3 * 4999}));
    }
  }
}

TEST_F(Clustering, EdgesGroupUpToTheClusteringDistance) {
  // The distance is inclusive: a gap of exactly 100 merges and 100.5 does not. Both values are
  // exact as doubles, so the == below picks the right case.
  for (double gap : {100.0, 100.5}) {
    H()->Clear(false);
    tree.Leaf({0, 0, 0}, 0, 10, 16, 1);
    tree.Leaf({gap, 0, 0}, 0, 10, 16, 2);
    Far();
    const std::vector<int> expected = gap == 100.0 ? std::vector<int>{30, 60} : std::vector<int>{30, 30, 30};
    EXPECT_EQ(Cluster(), expected) << gap;
  }
}

TEST_F(Clustering, CoLocatedLeavesMergeAlongTheirChain) {
  tree.Leaf({500, 500, 0}, 0, 10, 16, 1);
  tree.Leaf({500, 500, 0}, 0, 20, 16, 2);
  Far();
  EXPECT_EQ(Cluster(), (std::vector<int>{30, 90}));
  // The chain's 90 vertices fit in one run, and the flag stays clear; the long chain in the next
  // test sets it.
  EXPECT_EQ(ctx->mergeOnlyFlag.load(), 0);
}

TEST_F(Clustering, LongChainsMergeInRunsOfAtMost200000Vertices) {
  // Raised because leaves of this size would otherwise not be candidates at all.
  cooker::CookerSettings::maxTrianglesToCluster = 100000;
  tree.Leaf({500, 500, 0}, 0, 50000, 16, 1);
  tree.Leaf({500, 500, 0}, 0, 33334, 16, 2);
  tree.Leaf({500, 500, 0}, 0, 30000, 16, 3);
  Far();
  // The 150000 vertices of the first leaf pass 200000 with either of the others, so it stands
  // alone. The other two make 192002 and share a run.
  EXPECT_EQ(Cluster(), (std::vector<int>{30, 150000, 100002 + 90000}));
  EXPECT_EQ(ctx->mergeOnlyFlag.load(), 1);
}

TEST_F(Clustering, WithoutCandidatesOnlyLinksAndNumbersChange) {
  // Below the 10 triangles of each leaf, so none is a candidate although they lie only 10 apart.
  cooker::CookerSettings::maxTrianglesToCluster = 5;
  for (int i = 0; i < 4; ++i) {
    const int64_t id = tree.Leaf({i * 10.0, 0, 0}, i % 2, 10, 16, i);
    // A stale link to a node that does not exist; finding -1 afterwards proves that the step
    // rewrote it.
    H()->GetLODNode(id)->NextSiblingId() = 77;
  }
  const int64_t before = H()->SkipNodes(0);
  EXPECT_EQ(Cluster(), (std::vector<int>{30, 30, 30, 30}));
  EXPECT_EQ(H()->SkipNodes(0), before);
  for (int64_t id = 1; id < before; ++id) {
    EXPECT_EQ(H()->GetLODNode(id)->NextSiblingId(), -1);
    EXPECT_EQ(H()->GetLODNode(id)->FirstChildId(), -2);
  }
  const auto laps = H()->LapTexts();
  // Must stop the test here, since size() - 2 would wrap round on a shorter list.
  ASSERT_GE(laps.size(), 2u);
  EXPECT_EQ(laps[laps.size() - 2].Str(), u"c_maxTriangles2Cluster(5), c_maxTextureSize2Cluster(2048) updated in:");
  EXPECT_EQ(laps.back().Str(), u"Leaf Nodes Clustered, with c_maxClusteringDistance(100) from 4 to 4 in:");
}

}  // namespace

namespace {

TEST_F(Clustering, LeavesWithoutRegionsGetTheDefaultRegionWhereOthersHaveRegions) {
  const int64_t with = tree.Leaf({0, 0, 0}, 0, 10, 16, 1, 8);
  const int64_t without = tree.Leaf({5000, 0, 0}, 0, 10, 16, 2, 8);
  const int64_t otherMaterial = tree.Leaf({0, 5000, 0}, 1, 10, 16, 3, 8);
  Far();
  // The first byte is 1 and the rest are zero: 28 bytes, the size of three 32-bit integers and
  // four floats, which is how the default region is read back below.
  const uint8_t regions[28] = {1};
  H()->SetLODNodeRegionsData(with, sizeof regions, regions);
  ctx->leafCount = static_cast<int32_t>(H()->SkipNodes(0) - 1);
  // The nodes keep their ids: none merges, and the renumbering keeps order.
  SimpleSkyvane::ClusterLeafNodes(display);
  ASSERT_EQ(H()->SkipNodes(0), 5);
  LONG mesh = 0, texture = 0, regionBytes = 0, keyBytes = 0;
  H()->GetLODNodeSizes(without, &mesh, &texture, &regionBytes, &keyBytes, nullptr);
  EXPECT_EQ(regionBytes, 28);
  EXPECT_EQ(keyBytes, 116);
  LONG size = 0;
  const uint8_t* data = nullptr;
  H()->GetLODNodeRegionsData(without, &size, &data);
  int32_t head[3];
  float uv[4];
  // Copied out because a byte pointer promises no alignment for integers or floats.
  std::memcpy(head, data, 12);
  std::memcpy(uv, data + 12, 16);
  EXPECT_EQ(head[0], 1);
  EXPECT_EQ(head[1], 0);
  // Equal to the vertex count of a leaf with 10 triangles.
  EXPECT_EQ(head[2], 30);
  EXPECT_EQ(uv[1], 1.0f);
  EXPECT_EQ(uv[3], 1.0f);
  H()->GetLODNodeSizes(otherMaterial, &mesh, &texture, &regionBytes, &keyBytes, nullptr);
  EXPECT_EQ(regionBytes, 0) << "another material without regions is left alone";
}

}  // namespace
