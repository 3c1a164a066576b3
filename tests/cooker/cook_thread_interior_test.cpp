// Interior nodes built level by level on worker threads (this program also
// runs under ThreadSanitizer): worker counts, the calling thread's build,
// failed thread starts, cancellation and the root radius.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cooker/CookerSettings.h"
#include "cooker/skyvane/InteriorNodes.h"
#include "framework/SettingsKey.h"
#include "tests/cooker/TreeCookFixture.h"

namespace {

// Builds small trees under the root for PopulateInteriorNodes and steers it through static hooks.
// The hooks outlive a test, so they are set on the way in and put back on the way out.
struct Interior : cook_test::TreeCookFixture {
  std::vector<int64_t> parents;
  void SetUp() override {
    TreeCookFixture::SetUp();
    cooker::InteriorNodeHooks::failStartAfter = -1;
    cooker::InteriorNodeHooks::pollMilliseconds = 20;
    // Stays at -1 when no worker start is attempted, which differs from the 0 left when the very
    // first start fails.
    cooker::InteriorNodeHooks::workersStarted = -1;
  }
  void TearDown() override {
    cooker::InteriorNodeHooks::afterCallingThreadBuild = nullptr;
    cooker::InteriorNodeHooks::failStartAfter = -1;
    cooker::InteriorNodeHooks::pollMilliseconds = 500;
    CookFixture::TearDown();
  }
  // Stores the worker count in the settings key, so it has to be called before
  // PopulateInteriorNodes. A failed assertion leaves only this helper, not the test.
  void Threads(DWORD n) {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    velmar::WriteRegistryDword(key, u"MLT Cooker: Number of Worker Threads", n);
    RegCloseKey(key);
  }
  // count parents of two leaves each under the root (parents at level 0,
  // leaves at 1).
  void Build(int count) {
    MLT::SphereNode* root = H()->GetLODNode(0);
    root->SetLevel(-1);
    std::vector<int64_t> top;
    for (int p = 0; p < count; ++p) {
      // Pairs are 100 apart and the leaves of a pair 20 apart: for p = 2 they sit at x = 200 and
      // 220.
      const int64_t a = tree.Leaf({p * 100.0, 0, 0}, 0, 30, 1);
      const int64_t b = tree.Leaf({p * 100.0 + 20, 0, 0}, 0, 30, 1);
      const int64_t ids[2] = {a, b};
      const int64_t parent = SimpleSkyvane::ClusterNodes(display, 2, ids, nullptr, false, true, false);
      ASSERT_GT(parent, 0);
      parents.push_back(parent);
    }
    root->childCount = count;
    root->FirstChildId() = parents[0];
    // The links wait until all parents exist, as each needs the id of the next. Three parents give
    // a chain from the first to the second to the third, closed by -3.
    for (size_t i = 0; i < parents.size(); ++i) {
      MLT::SphereNode* n = H()->GetLODNode(parents[i]);
      n->ParentId() = 0;
      n->NextSiblingId() = i + 1 < parents.size() ? parents[i + 1] : -3;
    }
  }
  void ExpectBuilt() {
    for (int64_t id : parents) {
      LONG mesh = 0;
      H()->GetLODNodeSizes(id, &mesh, nullptr, nullptr, nullptr, nullptr);
      // A block of 4 bytes holds just a vertex count, so more than 4 means that the node has
      // received vertices.
      EXPECT_GT(mesh, 4) << "node " << id;
      EXPECT_GT(H()->GetLODNode(id)->radius, 0.0f);
    }
  }
};

TEST_F(Interior, WithoutInteriorNodesOnlyTheRootRadiusChanges) {
  MLT::SphereNode* root = H()->GetLODNode(0);
  const int64_t a = tree.Leaf({10, 0, 0}, 0, 4, 0);
  const int64_t b = tree.Leaf({-10, 0, 0}, 0, 4, 0);
  root->center = {0, 0, 0};
  root->childCount = 2;
  root->FirstChildId() = a;
  H()->GetLODNode(a)->NextSiblingId() = b;
  H()->GetLODNode(b)->NextSiblingId() = -3;
  // A value no vertex can give, so the result below must have been computed.
  root->radius = 99.0f;
  EXPECT_EQ(SimpleSkyvane::PopulateInteriorNodes(display), 0);
  // The farthest vertex: leaf b's third corner at (-12, 0.4, 0).
  EXPECT_NEAR(root->radius, std::hypot(12.0, 0.4), 1e-4);
  EXPECT_EQ(cooker::InteriorNodeHooks::workersStarted.load(), -1);
  // A root whose children have no vertices keeps its radius.
  const std::vector<uint8_t> empty(4, 0);
  // Four zero bytes are a vertex count of 0.
  H()->SetLODNodeMeshData(a, 4, empty.data());
  H()->SetLODNodeMeshData(b, 4, empty.data());
  root->radius = 5.0f;
  SimpleSkyvane::PopulateInteriorNodes(display);
  EXPECT_EQ(root->radius, 5.0f);
  // A block claiming more vertices than it holds is read only as far as it goes.
  const int32_t lie = 1000000;
  // Room for the count and a single vertex of 32 bytes, although the count claims 1000000. The
  // position is the vertex's last 12 bytes, at offset 20.
  std::vector<uint8_t> short_(4 + 32, 0);
  std::memcpy(short_.data(), &lie, 4);
  const float far[3] = {0, 30, 0};
  std::memcpy(short_.data() + 4 + 20, far, 12);
  H()->SetLODNodeMeshData(a, static_cast<LONG>(short_.size()), short_.data());
  SimpleSkyvane::PopulateInteriorNodes(display);
  // Vertices are relative to their leaf's centre: (10, 0, 0) + (0, 30, 0) lies hypot(10, 30) from
  // the root. Leaf b is still empty and adds nothing.
  EXPECT_NEAR(root->radius, std::hypot(10.0, 30.0), 1e-4);
}

TEST_F(Interior, OneWorkerPerIdUpToTheSetting) {
  Threads(8);
  Build(3);
  EXPECT_EQ(SimpleSkyvane::PopulateInteriorNodes(display), 0);
  // The smaller of 8 allowed workers and 3 nodes.
  EXPECT_EQ(cooker::InteriorNodeHooks::workersStarted.load(), 3);
  ExpectBuilt();
  EXPECT_FALSE(H()->HasInaccessibleNodes());
}

TEST_F(Interior, ASettingOfOneBuildsOnTheCallingThread) {
  Threads(1);
  Build(4);
  EXPECT_EQ(SimpleSkyvane::PopulateInteriorNodes(display), 0);
  EXPECT_EQ(ctx->multiThreadFlag, 0);
  EXPECT_EQ(cooker::InteriorNodeHooks::workersStarted.load(), -1);
  ExpectBuilt();
  EXPECT_EQ(display->progressMaximum, 4) << "progress over the whole cook";
}

TEST_F(Interior, ATrimRequestRestartsFromTheLeaves) {
  Threads(1);
  Build(3);
  // Static so that the hook below can count without capturing anything; it is set to 0 separately
  // because a static keeps its value if the test is repeated.
  static int builds = 0;
  builds = 0;
  cooker::InteriorNodeHooks::afterCallingThreadBuild = [](SimpleSkyvane* d) {
    // Asks for a trim on the first build only; asking on each one would call for another restart
    // after every pass.
    if (++builds == 1) d->Handler()->GetCookerContext()->trimRequestFlag = 1;
  };
  cook_test::RecordingProgressor progressor;
  ITrackCancel* tracker = nullptr;
  nimbrel::om::CreateCancelTracker(&tracker);
  tracker->putref_Progressor(&progressor);
  H()->SetCancelTracker(tracker);
  EXPECT_EQ(SimpleSkyvane::PopulateInteriorNodes(display), 0);
  // Built: three nodes of the first pass (the trim comes after the level),
  // then all three again after the restart.
  EXPECT_EQ(builds, 6);
  int levelTexts = 0;
  for (const auto& m : progressor.messages) levelTexts += m == u"Populating interior nodes (level 1 of 1)";
  EXPECT_EQ(levelTexts, 3) << "the level, its repeat after the trim, and the level again";
  ExpectBuilt();
  // The tracker points to progressor, which is on the stack, so the handler and the test both let
  // go of it before the function ends.
  H()->SetCancelTracker(nullptr);
  tracker->Release();
}

TEST_F(Interior, AFailedThreadStartStillFinishesTheLevel) {
  // With 0 no worker starts and with 1 a single one does; all five nodes must be built either way.
  for (int after : {0, 1}) {
    H()->Clear(false);
    // Ids from the round before are gone after Clear, and Build would link them into the new tree.
    parents.clear();
    // A run can leave this flag at 0, as the setting of one does, so each round turns it on again.
    ctx->multiThreadFlag = 1;
    Threads(8);
    Build(5);
    cooker::InteriorNodeHooks::failStartAfter = after;
    EXPECT_EQ(SimpleSkyvane::PopulateInteriorNodes(display), 0);
    EXPECT_EQ(cooker::InteriorNodeHooks::workersStarted.load(), after);
    ExpectBuilt();
  }
}

TEST_F(Interior, ACancelJoinsEveryWorkerBeforeTheSharedObjectGoes) {
  Threads(8);
  Build(16);
  IUnknown* shared = nullptr;
  nimbrel::om::CreateCancelTracker(reinterpret_cast<ITrackCancel**>(&shared));
  H()->sharedObject = shared;  // the handler's reference
  // Set before the call, so the workers meet the cancel from the start. The call still returns 0.
  H()->GetCancelHolder()->SetCancelled();
  EXPECT_EQ(SimpleSkyvane::PopulateInteriorNodes(display), 0);
  // The test's only reference was handed to the handler, so it does not release the object itself.
  EXPECT_EQ(H()->sharedObject, nullptr);
  // Takes the cancel back so that the teardown does not run under it.
  H()->GetCancelHolder()->cancelByte = 0;
}

}  // namespace
