// Index levels above hand-made leaves: when levels are built, the grouping
// per level, the root's children and sphere, the level distances and
// thresholds, the building limits, and nodes that cannot be triangulated.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <vector>

#include "cooker/CookerSettings.h"
#include "cooker/skyvane/ProximityGroups.h"
#include "tests/cooker/TreeCookFixture.h"

namespace {

struct Levels : cook_test::TreeCookFixture {
  void Bounds(double x0, double y0, double x1, double y1) {
    ctx->boundsMin[0] = x0;
    ctx->boundsMin[1] = y0;
    ctx->boundsMax[0] = x1;
    ctx->boundsMax[1] = y1;
  }
  // n leaves of material m scattered over a square of side size.
  std::vector<int64_t> Scatter(int n, double size, int32_t m = 0, unsigned seed = 5) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      const double x = (seed >> 8) % 10000 / 10000.0 * size;
      seed = seed * 1103515245u + 12345u;
      const double y = (seed >> 8) % 10000 / 10000.0 * size;
      ids.push_back(tree.Leaf({x, y, 0}, m, 4, 0));
    }
    ctx->leafCount = static_cast<int32_t>(H()->SkipNodes(0) - 1);
    return ids;
  }
  // n leaves of material m on a row, spacing apart.
  std::vector<int64_t> Row(int n, double spacing, int32_t m = 0, double y = 0) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(tree.Leaf({i * spacing, y, 0}, m, 4, 0));
    ctx->leafCount = static_cast<int32_t>(H()->SkipNodes(0) - 1);
    return ids;
  }
  std::vector<int64_t> RootChildren() {
    std::vector<int64_t> out;
    for (int64_t c = H()->GetLODNode(0)->FirstChildId(); c > 0; c = H()->GetLODNode(c)->NextSiblingId()) {
      out.push_back(c);
      if (out.size() > 100000) break;
    }
    return out;
  }
  // Every leaf reached exactly once from the root; each parent's sphere
  // holds its children's; levels rise by one from parent to child.
  void CheckTree(const std::vector<int64_t>& leaves) {
    std::multiset<int64_t> reached;
    std::function<void(int64_t)> walk = [&](int64_t id) {
      const MLT::SphereNode* n = H()->GetLODNode(id);
      int count = 0;
      for (int64_t c = n->FirstChildId(); c > 0; c = H()->GetLODNode(c)->NextSiblingId()) {
        const MLT::SphereNode* k = H()->GetLODNode(c);
        EXPECT_EQ(k->ParentId(), id);
        if (id != 0) {
          EXPECT_EQ(k->Level(), n->Level() + 1);
          const double dist = std::sqrt(std::pow(k->center.X - n->center.X, 2) + std::pow(k->center.Y - n->center.Y, 2) +
                                        std::pow(k->center.Z - n->center.Z, 2));
          EXPECT_LE(dist + k->radius, n->radius * (1 + 1e-5) + 1e-6);
        }
        ++count;
        walk(c);
      }
      EXPECT_EQ(count, n->childCount);
      if (count == 0) reached.insert(id);
    };
    walk(0);
    EXPECT_EQ(reached.size(), leaves.size());
    for (int64_t id : leaves) EXPECT_EQ(reached.count(id), 1u) << "leaf " << id;
  }
};

TEST_F(Levels, TwoLeavesNeedNoLevels) {
  Bounds(0, 0, 100, 10);
  const auto ids = Row(2, 50);
  EXPECT_EQ(SimpleSkyvane::ClusterIndexLevels(display), 1);
  EXPECT_EQ(RootChildren(), ids);
  // Level 1 under the root, renumbered so that the root's children are 0.
  EXPECT_EQ(MltCooker::RootLevel(), 1);
  for (int64_t id : ids) EXPECT_EQ(H()->GetLODNode(id)->Level(), 0);
  EXPECT_EQ(H()->GetLODNode(0)->Level(), -1);
  EXPECT_EQ(H()->GetLODNode(ids[1])->NextSiblingId(), -3);
}

TEST_F(Levels, FortyLeavesStopAfterOneLevel) {
  Bounds(0, 0, 100, 100);
  const auto ids = Scatter(40, 100);
  const int64_t before = H()->SkipNodes(0);
  EXPECT_EQ(SimpleSkyvane::ClusterIndexLevels(display), 0);
  const auto top = RootChildren();
  EXPECT_GE(top.size(), 10u);
  EXPECT_LE(top.size(), 31u);
  EXPECT_EQ(H()->SkipNodes(0) - before, static_cast<int64_t>(top.size())) << "one level only";
  int fours = 0;
  for (int64_t id : top) fours += H()->GetLODNode(id)->childCount == 4;
  EXPECT_GT(fours, 0);
  CheckTree(ids);
  // Levels renumbered: the root's children at 0, leaves one below.
  EXPECT_EQ(MltCooker::RootLevel(), 15);
  EXPECT_EQ(H()->GetLODNode(top[0])->Level(), 0);
  EXPECT_EQ(H()->GetLODNode(ids[0])->Level(), 1);
}

}  // namespace

namespace {

TEST_F(Levels, ThresholdsHalvePerLevelAndMoveWithTheRenumbering) {
  Bounds(0, 0, 1000, 1000);
  const auto ids = Scatter(300, 1000);
  cooker::CookerSettings::maxRootChildren = 3;
  ctx->levelThreshold = 8.0;
  EXPECT_EQ(SimpleSkyvane::ClusterIndexLevels(display), 0);
  EXPECT_LE(RootChildren().size(), 3u);
  CheckTree(ids);
  const int root = MltCooker::RootLevel();
  ASSERT_LE(root, 13) << "at least three levels";
  // Before level 2 half the threshold (depth 15), before level 3 a quarter
  // (depth 14); none before level 1. The renumbering moves them with the
  // levels.
  EXPECT_EQ(H()->GetLevelThreshold(15 - root), 4.0);
  EXPECT_EQ(H()->GetLevelThreshold(14 - root), 2.0);
  EXPECT_EQ(H()->GetLevelThreshold(16 - root), 0.0);
}

TEST_F(Levels, BuildingsGetOneRootChild) {
  Bounds(0, 0, 100, 100);
  const auto ids = Scatter(200, 100);
  ctx->buildingFlag = 1;
  EXPECT_EQ(SimpleSkyvane::ClusterIndexLevels(display), 0);
  EXPECT_EQ(RootChildren().size(), 1u);
  CheckTree(ids);
  const auto top = RootChildren();
  EXPECT_EQ(H()->GetLODNode(0)->center.X, H()->GetLODNode(top[0])->center.X) << "one child gives the root its sphere";
  EXPECT_EQ(H()->GetLODNode(0)->radius, H()->GetLODNode(top[0])->radius);
}

TEST_F(Levels, NodesThatCannotBeTriangulatedGoOnAlone) {
  // Co-located leaves whose nudges stay on the same double, and leaves
  // outside the envelope: none is lost.
  Bounds(900, 900, 1100, 1100);
  std::vector<int64_t> ids;
  for (int i = 0; i < 700; ++i) {
    ids.push_back(tree.Leaf({1000, 1000, 0}, 0, 2, 0));
    H()->GetLODNode(ids.back())->radius = 1e-12f;
  }
  for (int i = 0; i < 5; ++i) ids.push_back(tree.Leaf({1e7 + i, 0, 0}, 0, 2, 0));
  ctx->leafCount = static_cast<int32_t>(H()->SkipNodes(0) - 1);
  EXPECT_EQ(SimpleSkyvane::ClusterIndexLevels(display), 0);
  CheckTree(ids);
  EXPECT_FALSE(H()->HasInaccessibleNodes());
}

TEST_F(Levels, LeavesWithoutMaterialStayInTheTree) {
  Bounds(0, 0, 100, 100);
  auto ids = Scatter(20, 100, 0);
  const auto more = Scatter(20, 100, -1, 9);
  ids.insert(ids.end(), more.begin(), more.end());
  EXPECT_EQ(SimpleSkyvane::ClusterIndexLevels(display), 0);
  CheckTree(ids);
  for (int64_t id : RootChildren()) {
    std::vector<int32_t> seen;
    std::function<void(int64_t)> walk = [&](int64_t n) {
      seen.push_back(H()->GetLODNode(n)->MaterialId());
      for (int64_t c = H()->GetLODNode(n)->FirstChildId(); c > 0; c = H()->GetLODNode(c)->NextSiblingId()) walk(c);
    };
    walk(id);
    for (int32_t m : seen) EXPECT_EQ(m, seen[0]) << "materials are never mixed";
  }
}

}  // namespace
