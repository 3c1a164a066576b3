// The cook on the handler's thread against the display, without data files
// (this program also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include "tests/cooker/CookFixture.h"
#include "tests/cooker/TreeFixture.h"

namespace {

using cook_test::CookFixture;

// The pointer starts as null and the creation result is not returned, so a caller detects failure
// by testing the pointer. The caller owns the reference and releases it.
IFeatureLayer* PlainLayer() {
  IFeatureLayer* layer = nullptr;
  PlinCreateInstance(CLSID_FeatureLayer, nullptr, CLSCTX_ALL, __uuidof(IFeatureLayer), reinterpret_cast<void**>(&layer));
  return layer;
}

TEST_F(CookFixture, CookThreadCompletesWithLeavesAndCancels) {
  struct Case {
    bool cancel;
    int status;
    HRESULT result;
  } cases[] = {{false, MLT::kCookCompleted, S_OK}, {true, MLT::kCookCancelled, E_ABORT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancel);
    // Both cases use node ids 1 to 3 in the same tree, so the first case's nodes have to go before
    // the second attaches its own.
    H()->Clear(false);
    for (int id = 1; id <= 3; ++id) {
      MLT::SphereNode leaf;
      leaf.NodeId() = id;
      leaf.radius = 1.0f;
      leaf.center = WKSPointZ{static_cast<double>(id), 0, 0};
      H()->AttachLODNode(&leaf);
      // Content for the interior nodes above them.
      const std::vector<uint8_t> mesh = cook_test::TreeBuilder::Mesh(4, id);
      H()->SetLODNodeMeshData(id, static_cast<LONG>(mesh.size()), mesh.data());
      // Twelve vertices are four triangles of three, matching the 4 given to Mesh.
      H()->GetLODNode(id)->vertexCount = 12;
    }
    IFeatureLayer* layer = PlainLayer();
    ASSERT_NE(layer, nullptr);
    ITrackCancel* tracker = nullptr;
    ASSERT_EQ(nimbrel::om::CreateCancelTracker(&tracker), S_OK);
    // Set before the cook starts, so the cancelled case depends on the tracker and not on how fast
    // this thread runs.
    if (c.cancel) tracker->put_StopAfter(2);
    ASSERT_EQ(Tree()->SelectCurrentLODRoot(nullptr, layer, tracker, VARIANT_TRUE), S_OK);
    EXPECT_EQ(H()->WaitForCook(), c.status);
    EXPECT_EQ(H()->GetLastCookResult(), c.result);
    EXPECT_FALSE(H()->IsCookingNow());
    EXPECT_EQ(display->progressMaximum, 2);
    EXPECT_EQ(display->progressPosition, 1);
    // The handler lives on into the next case, so it is detached from this tracker before the test
    // gives up its reference.
    H()->SetCancelTracker(nullptr);
    tracker->Release();
    layer->Release();
  }
}

// Nothing waits for the cook here, so the last release may arrive while it is still running. The
// layer is held until after that release.
TEST_F(CookFixture, DisplayGoesAfterItsCookEnds) {
  IFeatureLayer* layer = PlainLayer();
  SimpleSkyvane* other = new SimpleSkyvane();
  ASSERT_EQ(static_cast<IMultiLODTree*>(other)->SelectCurrentLODRoot(nullptr, layer, nullptr, VARIANT_TRUE), S_OK);
  other->GetNonDelegatingUnknown()->Release();  // joins the cook first
  layer->Release();
}

}  // namespace
