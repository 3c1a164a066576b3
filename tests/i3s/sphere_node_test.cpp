#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "i3s/SphereNode.h"

namespace {

struct Tracked : MLT::NodeAttachment {
  explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
  ~Tracked() override { ++*destroyed_; }
  int* destroyed_;
};

// Release never deletes, because the object lives on the test's stack; refs starts at 1 for the
// test itself.
struct CountedUnknown : IUnknown {
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  ULONG refs = 1;
};

TEST(SphereNode, FreshNodeState) {
  MLT::SphereNodeNamed node;
  EXPECT_TRUE(node.center.IsEmpty());
  EXPECT_TRUE(node.point2.IsEmpty());
  EXPECT_EQ(node.scale, 1.0);
  EXPECT_EQ(node.identifier, -1);
  EXPECT_EQ(node.level, 0xFF);
  EXPECT_EQ(node.identifiers[3], -1);
  EXPECT_STREQ(node.codeA, "    ");
  EXPECT_STREQ(node.codeB, " ");
  EXPECT_STREQ(node.codeC, "     ");
  EXPECT_TRUE(node.name.IsEmpty());
  EXPECT_EQ(node.attached, nullptr);
  EXPECT_EQ(node.object, nullptr);
}

TEST(SphereNode, OwnershipOfAttachedObjectAndInterface) {
  int destroyed = 0;
  CountedUnknown unknown;
  {
    MLT::SphereNodeNamed node;
    node.attached = new Tracked(&destroyed);
    // The node gets a raw pointer along with this reference and gives it back when destroyed, so
    // the count goes 1, 2, 1.
    unknown.AddRef();
    node.object = &unknown;
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(unknown.refs, 1u);

  Tracked* kept = nullptr;
  {
    MLT::SphereNodeNamed node;
    kept = new Tracked(&destroyed);
    node.attached = kept;
    MLT::SphereNode* base = &node;
    base->ReleaseAttachedObject();  // the library took it
  }
  // Still 1: after ReleaseAttachedObject the node no longer deletes the attachment, so the test
  // must.
  EXPECT_EQ(destroyed, 1);
  delete kept;
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
