// The tree build after the scan, end to end over hand-made leaves: leaf
// clustering, index levels and interior nodes with 1, 4 and 8 workers (this
// program also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "cooker/skyvane/InteriorNodes.h"
#include "framework/SettingsKey.h"
#include "tests/cooker/TreeCookFixture.h"

namespace {

// The cook's scan is not run by this fixture: it supplies the two materials that the leaves refer
// to as 0 and 1, and the test makes the leaves and the context's bounds and leaf count by hand.
struct TreeBuild : cook_test::TreeCookFixture {
  void SetUp() override {
    TreeCookFixture::SetUp();
    // The interval is static and outlives the fixture, which is why TearDown puts 500 back for
    // whatever test runs next in this program.
    cooker::InteriorNodeHooks::pollMilliseconds = 20;
    for (int m = 0; m < 2; ++m) {
      MLT::MLT_MaterialRecord r;
      r.value = m + 1;
      H()->CaptureMaterial(r, true);
    }
  }
  void TearDown() override {
    cooker::InteriorNodeHooks::pollMilliseconds = 500;
    CookFixture::TearDown();
  }
};

TEST_F(TreeBuild, EveryLeafTriangleEndsInOneReachableLeaf) {
  for (DWORD workers : {1u, 4u, 8u}) {
    SCOPED_TRACE(workers);
    // Each round starts from an empty tree and a fresh context, since all three share the
    // fixture's objects.
    H()->Clear(false);
    ctx->InitCTX();
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    velmar::WriteRegistryDword(key, u"MLT Cooker: Number of Worker Threads", workers);
    RegCloseKey(key);
    // 600 leaves of two materials: features of one to three parts on a
    // 2 km square, some of them stacked on one another.
    int64_t triangles = 0;
    // The seed is set anew in each round, so every worker count gets the same leaves. Unsigned
    // arithmetic wraps by definition, and the shift drops the low bits, which repeat quickly in
    // such a generator. Results lie in 0 to 9999, so x and y lie in 0 to 1999.8.
    unsigned seed = 77;
    auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % 10000;
    };
    for (int f = 0; f < 300; ++f) {
      const double x = next() * 0.2, y = next() * 0.2;
      const int parts = 1 + static_cast<int>(next() % 3);
      for (int p = 0; p < parts; ++p) {
        const int t = 10 + static_cast<int>(next() % 200);
        // Every tenth feature stacks its parts at heights 0, 3 and 6 over the same point; the
        // others lay them 5 apart along x at height 0.
        const double z = f % 10 == 0 ? p * 3.0 : 0.0;
        // The material alternates with the part, so a feature of two or more parts uses both.
        tree.Leaf({x + (f % 10 == 0 ? 0 : p * 5.0), y, z}, (f + p) % 2, t, 16, f);
        triangles += t;
      }
    }
    ctx->boundsMin[0] = ctx->boundsMin[1] = 0;
    ctx->boundsMax[0] = ctx->boundsMax[1] = 2000;
    // SkipNodes(0) serves as the node count including the root at id 0, hence the minus one.
    ctx->leafCount = static_cast<int32_t>(H()->SkipNodes(0) - 1);

    // The order matters: leaves are clustered first, the index levels are built over the clusters,
    // and the nodes are reordered before the interior nodes get their content.
    SimpleSkyvane::ClusterLeafNodes(display);
    ASSERT_EQ(SimpleSkyvane::ClusterIndexLevels(display), 0);
    H()->ReorderNodes();
    // The index levels' spheres hold their children's (the interior builds
    // then size each node to its own, reduced, content).
    for (int64_t id = 1; id < H()->SkipNodes(0); ++id) {
      const MLT::SphereNode* n = H()->GetLODNode(id);
      for (int64_t c = n->FirstChildId(); c > 0; c = H()->GetLODNode(c)->NextSiblingId()) {
        const MLT::SphereNode* k = H()->GetLODNode(c);
        const double d = std::sqrt(std::pow(k->center.X - n->center.X, 2) + std::pow(k->center.Y - n->center.Y, 2) +
                                   std::pow(k->center.Z - n->center.Z, 2));
        // A child's sphere lies inside its parent's when centre distance plus child radius does
        // not exceed the parent radius. A child of radius 10 that is 5 away needs a parent of
        // about 15; the two small terms absorb rounding.
        EXPECT_LE(d + k->radius, n->radius * (1 + 1e-4) + 1e-3) << "node " << c << " under " << id;
      }
    }
    SimpleSkyvane::PopulateInteriorNodes(display);
    EXPECT_FALSE(H()->HasInaccessibleNodes());

    int64_t leafTriangles = 0;
    int leaves = 0;
    // A std::function lets the lambda call itself by name. The ASSERT inside leaves only the
    // current call, not the test.
    std::function<void(int64_t)> walk = [&](int64_t id) {
      const MLT::SphereNode* n = H()->GetLODNode(id);
      ASSERT_NE(n, nullptr);
      // The root is excluded so that a tree without any children is not counted as one leaf.
      if (id != 0 && n->childCount == 0) {
        leafTriangles += n->vertexCount / 3;
        ++leaves;
        return;
      }
      if (id != 0) {
        EXPECT_LE(n->vertexCount / 3, 19999) << "interior node " << id;
      }
      int children = 0;
      for (int64_t c = n->FirstChildId(); c > 0; c = H()->GetLODNode(c)->NextSiblingId()) {
        const MLT::SphereNode* k = H()->GetLODNode(c);
        EXPECT_EQ(k->ParentId(), id);
        // The level step is checked only below the root; its own children are held to the parent
        // link alone.
        if (id != 0) {
          EXPECT_EQ(k->Level(), n->Level() + 1);
        }
        ++children;
        walk(c);
      }
      // The sibling chain and the stored count are separate records of the same children, so a
      // node dropped from the chain shows up here.
      EXPECT_EQ(children, n->childCount);
    };
    walk(0);
    EXPECT_EQ(leafTriangles, triangles);
    EXPECT_GT(leaves, 1);
    EXPECT_LE(H()->GetLODNode(0)->childCount, 31);
  }
}

}  // namespace
