// Node grouping: new nodes over one to four nodes, groups of any size
// merged into one leaf, and the bounding spheres of new nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cooker/containers/MeshBuffers.h"
#include "tests/cooker/TreeCookFixture.h"

namespace {

// The mesh buffers are reused by every grouping call within a test; gtest builds a new fixture,
// and so new buffers, for the next one.
struct Grouping : cook_test::TreeCookFixture {
  MeshBuffers buffers;
  int LiveLeaves() {
    int live = 0;
    for (int64_t id = 1; id < H()->SkipNodes(0); ++id) {
      const MLT::SphereNode* n = H()->GetLODNode(id);
      // A merged node keeps its slot but gets a negative id and radius 0, so the number of slots
      // says nothing about how many leaves are left. These tests run no renumbering.
      if (n != nullptr && n->NodeId() > 0 && n->radius > 0) ++live;
    }
    return live;
  }
};

TEST_F(Grouping, GroupsOfAnySizeBecomeOneLeaf) {
  struct Case {
    int nodes;
    int merges;
  };
  // Each merge takes at most four nodes, and a remainder of one still costs a merge. Five nodes go
  // 4 + 1, then 2: three merges. Nine go 4 + 4 + 1, then 3: four. Seventeen make five nodes, then
  // two, then one: 5 + 2 + 1 = 8.
  for (const Case c : {Case{5, 3}, Case{9, 4}, Case{2, 1}, Case{17, 8}}) {
    H()->Clear(false);
    std::vector<int64_t> ids;
    for (int i = 0; i < c.nodes; ++i) ids.push_back(tree.Leaf({i * 10.0, 0, 0}, 0, 20, 7));
    const int64_t before = H()->SkipNodes(0);
    EXPECT_EQ(SimpleSkyvane::ClusterNodeGroups(display, 0, c.nodes, ids.data(), &buffers), 0);
    EXPECT_EQ(H()->SkipNodes(0) - before, c.merges) << c.nodes << " nodes";
    EXPECT_EQ(LiveLeaves(), 1) << c.nodes << " nodes";
    // New nodes are appended, so the result of the last merge has the highest id.
    const MLT::SphereNode* leaf = H()->GetLODNode(H()->SkipNodes(0) - 1);
    EXPECT_GT(leaf->NodeId(), 0);
    // Each source has 20 triangles, or 60 vertices; none may be lost in the rounds between.
    EXPECT_EQ(leaf->vertexCount, c.nodes * 60);
    EXPECT_EQ(leaf->childCount, 0);
    EXPECT_EQ(leaf->FirstChildId(), -1);
    EXPECT_EQ(leaf->Level(), 7) << "the merged leaf keeps the first node's level";
    for (int64_t id : ids) {
      EXPECT_LT(H()->GetLODNode(id)->NodeId(), 0);
      EXPECT_EQ(H()->GetLODNode(id)->radius, 0.0f);
    }
  }
}

TEST_F(Grouping, OneNodeInTheMergeFormCopiesItsSphereAndRetiresIt) {
  const int64_t a = tree.Leaf({5, 6, 7}, 0, 10, 3);
  // This flag combination merges content and retires the sources. The index tests below pass the
  // opposite values, which keep the sources as children.
  const int64_t id = SimpleSkyvane::ClusterNodes(display, 1, &a, &buffers, true, false, true);
  ASSERT_GT(id, a);
  const MLT::SphereNode* n = H()->GetLODNode(id);
  EXPECT_EQ(n->center.X, 5);
  EXPECT_EQ(n->center.Z, 7);
  EXPECT_GT(n->radius, 0.0f);
  EXPECT_EQ(n->vertexCount, 30);
  EXPECT_LT(H()->GetLODNode(a)->NodeId(), 0);
}

TEST_F(Grouping, IndexFormKeepsChildrenUnderAContentlessParent) {
  const int64_t ids[3] = {tree.Leaf({0, 0, 0}, 0, 10, 16), tree.Leaf({5, 0, 0}, 0, 20, 16),
                          tree.Leaf({9, 0, 0}, 0, 5, 16)};
  // Sized to end at the last leaf, with only the middle one set. The new node's entry does not
  // exist yet, so the call has to grow the array as well as carry the flag over.
  H()->ClusteredFlags().assign(static_cast<size_t>(ids[2]) + 1, 0);
  H()->ClusteredFlags()[static_cast<size_t>(ids[1])] = 1;
  LONG meshBefore = 0;
  H()->GetLODNodeSizes(ids[0], &meshBefore, nullptr, nullptr, nullptr, nullptr);
  const int64_t id = SimpleSkyvane::ClusterNodes(display, 3, ids, &buffers, false, true, false);
  ASSERT_GT(id, 0);
  const MLT::SphereNode* p = H()->GetLODNode(id);
  // One less than the children's 16, as levels count down towards the root here.
  EXPECT_EQ(p->Level(), 15);
  // The sum over the children, 30 + 60 + 15, even though the parent holds no mesh bytes of its
  // own.
  EXPECT_EQ(p->vertexCount, 105);
  EXPECT_EQ(p->childCount, 3);
  EXPECT_EQ(p->FirstChildId(), ids[0]);
  EXPECT_EQ(H()->ClusteredFlags()[static_cast<size_t>(id)], 1) << "a set flag is inherited";
  LONG mesh = 0;
  H()->GetLODNodeSizes(id, &mesh, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(mesh, 0);
  for (int i = 0; i < 3; ++i) {
    const MLT::SphereNode* c = H()->GetLODNode(ids[i]);
    EXPECT_EQ(c->NodeId(), ids[i]);
    EXPECT_EQ(c->ParentId(), id);
    // The last child has no successor in ids to compare with.
    if (i < 2) {
      EXPECT_EQ(c->NextSiblingId(), ids[i + 1]);
    }
  }
}

TEST_F(Grouping, MixedMaterialsMakeNothing) {
  const int64_t ids[2] = {tree.Leaf({0, 0, 0}, 0, 10, 16), tree.Leaf({5, 0, 0}, 1, 10, 16)};
  // Emptied so that its size afterwards shows how far the refused call got: the entry for the
  // first node was made, but no node was added and no parent was set.
  H()->ClusteredFlags().clear();
  const int64_t count = H()->SkipNodes(0);
  EXPECT_EQ(SimpleSkyvane::ClusterNodes(display, 2, ids, &buffers, false, true, false), -1);
  // An empty group is refused with the same -1 as a mixed one.
  EXPECT_EQ(SimpleSkyvane::ClusterNodes(display, 0, ids, &buffers, false, true, false), -1);
  EXPECT_EQ(H()->SkipNodes(0), count);
  EXPECT_EQ(H()->ClusteredFlags().size(), static_cast<size_t>(ids[0]) + 1) << "only the flags grew";
  EXPECT_EQ(H()->GetLODNode(ids[0])->ParentId(), -1);
}

TEST_F(Grouping, ParentSpheres) {
  MLT::SphereNode a, b, p;
  a.center = {0, 0, 0};
  b.center = {4, 0, 0};
  a.radius = b.radius = 1.0f;
  MLT::SphereNode* children[2] = {&a, &b};
  p.childCount = 2;
  ASSERT_TRUE(SimpleSkyvane::ComputeParentSphere(display, children, &p));
  EXPECT_DOUBLE_EQ(p.center.X, 2.0);
  EXPECT_DOUBLE_EQ(p.center.Y, 0.0);
  // This is sqrt(11), half the diagonal of the box round both spheres, whose half extents are 3, 1
  // and 1. The tightest sphere would have radius 3, so an exact solver would fail here.
  EXPECT_NEAR(p.radius, 3.3166, 1e-4);
  // More than four children are refused, and the radius left by the call above is reset to 0. The
  // array holds only two pointers, so the count has to be checked before the children are read.
  p.childCount = 5;
  EXPECT_FALSE(SimpleSkyvane::ComputeParentSphere(display, children, &p));
  EXPECT_EQ(p.radius, 0.0f);

  // Geographic: centres in degrees and metres, radii in globe radii.
  display->wkid = 4326;
  const double R = display->globeRadius;
  MLT::SphereNode g[4];
  const double where[4][3] = {{10, 45, 100}, {10.01, 45.02, 300}, {9.98, 44.99, 0}, {179.99, -10, 50}};
  for (int i = 0; i < 4; ++i) {
    g[i].center = {where[i][0], where[i][1], where[i][2]};
    // 200 metres expressed in globe radii, the unit in which geographic radii are stored.
    g[i].radius = static_cast<float>(200.0 / R);
  }
  for (int k : {2, 3, 4}) {
    MLT::SphereNode* c[4] = {&g[0], &g[1], &g[2], &g[3]};
    if (k == 2) c[1] = &g[3];  // across the date line
    MLT::SphereNode q;
    q.childCount = k;
    ASSERT_TRUE(SimpleSkyvane::ComputeParentSphere(display, c, &q));
    double qx, qy, qz;
    // Degrees and metres cannot be compared with a radius directly; in unit coordinates, distances
    // and radii share one scale.
    SimpleSkyvane::GeoToUnitXYZ(display, q.center.X, q.center.Y, q.center.Z, &qx, &qy, &qz);
    EXPECT_LE(q.center.X, 180.0);
    for (int i = 0; i < k; ++i) {
      double x, y, z;
      SimpleSkyvane::GeoToUnitXYZ(display, c[i]->center.X, c[i]->center.Y, c[i]->center.Z, &x, &y, &z);
      const double d = std::sqrt((x - qx) * (x - qx) + (y - qy) * (y - qy) + (z - qz) * (z - qz));
      // A child is inside when the distance between centres plus its radius stays within the
      // parent's radius. The small factor allows for radii stored as float.
      EXPECT_LE(d + c[i]->radius, q.radius * (1 + 1e-6)) << k << " children, child " << i;
    }
  }
  double x, y, z;
  // A height of one globe radius puts the point two radii from the centre, and longitude 90 on the
  // equator is the y axis, which gives (0, 2, 0).
  SimpleSkyvane::GeoToUnitXYZ(display, 90.0, 0.0, R, &x, &y, &z);
  EXPECT_NEAR(x, 0.0, 1e-12);
  EXPECT_NEAR(y, 2.0, 1e-12);
  EXPECT_NEAR(z, 0.0, 1e-12);
}

}  // namespace
