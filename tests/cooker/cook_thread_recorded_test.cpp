// Whole cooks through SelectCurrentLODRoot of recorded layers: extruded
// coastlines from a GeoPackage, textured prisms from the in-memory class and
// the extruded lakes layer end as complete trees, with 1, 4 and 8 workers
// (this program also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <filesystem>

#include "cooker/CookerSettings.h"
#include "framework/SettingsKey.h"
#include "platform/arborell/LayerDrawWrapper.h"
#include "platform/arborell/LeafRecorder.h"
#include "platform/objectmodel/LayerDrawDelegate.h"
#include "tests/cooker/RecordingFixture.h"

namespace {

using cook_test::CookFixture;

// The tests count the source with InputTriangles or take the count from the layer's maker, run
// Cook, and let ExpectCompleteTree compare both with the tree. SetUp resets the cooker's settings,
// so a worker count set by an earlier test is not the starting point of the next.
struct RecordedCook : CookFixture {
  void SetUp() override {
    CookFixture::SetUp();
    cooker::CookerSettings::ResetForTests();
    display->wkid = 4326;
  }
  // Stores the worker count before the cook starts, because SelectCurrentLODRoot has no parameter
  // for it. WaitForCook then blocks until the cook ends, so the caller can read the tree and the
  // statistics without racing the workers. Its status is returned for the caller to compare with
  // kCookCompleted.
  int Cook(IUnknown* layer, DWORD workers) {
    HKEY key = nullptr;
    EXPECT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    velmar::WriteRegistryDword(key, u"MLT Cooker: Number of Worker Threads", workers);
    RegCloseKey(key);
    EXPECT_EQ(Tree()->SelectCurrentLODRoot(nullptr, layer, nullptr, VARIANT_TRUE), S_OK);
    return H()->WaitForCook();
  }
  // Triangles of a GeoPackage of prisms as the recording counts them: a
  // face of n distinct points (repeats in a row and the closing point
  // dropped) is n - 2 triangles.
  static int64_t InputTriangles(IFeatureLayer* layer) {
    // Counts from the shapes themselves and not from anything the cooker reports, so the
    // expectation is independent of the code under test. The layer must have been opened
    // successfully, since no result is checked here.
    IFeatureClass* fc = nullptr;
    layer->get_FeatureClass(&fc);
    IFeatureCursor* cursor = nullptr;
    fc->Search(nullptr, VARIANT_FALSE, &cursor);
    int64_t triangles = 0;
    // The loop's step releases the feature, so a body that left early with break or return would
    // leak one.
    for (IFeature* f = nullptr; cursor->NextFeature(&f) == S_OK && f != nullptr; f->Release()) {
      IGeometry* g = nullptr;
      f->get_Shape(&g);
      std::vector<std::vector<WKSPointZ>> parts;
      nimbrel::om::GetGeometryParts(g, parts);
      g->Release();
      for (const auto& part : parts) {
        std::vector<WKSPointZ> pts;
        // Points are compared exactly and only with the last one kept. A ring A B B C D A becomes
        // A B C D after both steps and counts as 4 - 2 = 2 triangles.
        for (const WKSPointZ& p : part) {
          if (pts.empty() || p.X != pts.back().X || p.Y != pts.back().Y || p.Z != pts.back().Z) pts.push_back(p);
        }
        // Stopping at one point keeps front and back valid when a part is the same point
        // throughout. Such a part ends with one point and adds no triangles.
        while (pts.size() > 1 && pts.front().X == pts.back().X && pts.front().Y == pts.back().Y &&
               pts.front().Z == pts.back().Z)
          pts.pop_back();
        if (pts.size() >= 3) triangles += static_cast<int64_t>(pts.size()) - 2;
      }
    }
    cursor->Release();
    fc->Release();
    return triangles;
  }
  // Ties three counts together: the input's triangles, those the recording kept or skipped, and
  // those found by walking the leaves. A triangle lost between scan and leaf shows up in one of
  // the two equalities.
  void ExpectCompleteTree(int64_t inputTriangles, int64_t features) {
    const MLT::RecordingStatistics s = H()->GetRecordingStatistics();
    EXPECT_EQ(s.features, features);
    EXPECT_EQ(s.triangles + s.skippedTriangles, inputTriangles) << "every input triangle kept or counted";
    // Skipped triangles must stay under one percent, written as a product to avoid integer
    // division. With 5000 triangles, 49 skipped pass (4900 < 5000) and 50 fail. An empty input
    // fails too, as 0 is not less than 0.
    EXPECT_LT(s.skippedTriangles * 100, inputTriangles) << "few triangles without area";
    EXPECT_FALSE(H()->HasInaccessibleNodes());
    const cook_test::TreeShape shape = cook_test::WalkTree(H());
    EXPECT_EQ(shape.leafTriangles, s.triangles) << "every recorded triangle in exactly one leaf";
    EXPECT_GT(shape.leaves, 0);
    EXPECT_LE(shape.widestAtlas, 4096);
  }
};

TEST_F(RecordedCook, ExtrudedCoastlinesWithOneFourAndEightWorkers) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const std::string path = Path("coast.gpkg");
  ASSERT_TRUE(cook_test::WritePrisms(path, "prisms", 60, 30.0));
  IFeatureLayer* layer = cook_test::OpenLayer(path, "prisms", true);
  // The input is counted once and compared after each of the three cooks of this layer, so
  // statistics carried over from an earlier cook would fail the second round.
  const int64_t input = InputTriangles(layer);
  for (DWORD workers : {1u, 4u, 8u}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(Cook(layer, workers), MLT::kCookCompleted);
    ExpectCompleteTree(input, 60);
  }
  // Drawn outside a cook, the layer still wears the (now empty) wrapper and
  // adds nothing to the tree.
  const int64_t nodes = H()->SkipNodes(0);
  IUnknown* delegate = nullptr;
  ILayerDrawDelegates* holder = nullptr;
  layer->QueryInterface(__uuidof(ILayerDrawDelegates), reinterpret_cast<void**>(&holder));
  ASSERT_NE(holder, nullptr);
  holder->get_DrawDelegate(&delegate);
  ASSERT_NE(delegate, nullptr);
  ILayerDrawWrapper* wrapper = nullptr;
  delegate->QueryInterface(__uuidof(ILayerDrawWrapper), reinterpret_cast<void**>(&wrapper));
  ASSERT_NE(wrapper, nullptr);
  // Starts as a non-null value that is no real object, so the null check below proves that
  // get_Delegate wrote the pointer and did not just leave it alone.
  IUnknown* inner = reinterpret_cast<IUnknown*>(1);
  wrapper->get_Delegate(&inner);
  EXPECT_EQ(inner, nullptr);
  layer->Draw(1, static_cast<IMultiLODTree*>(display), nullptr);
  EXPECT_EQ(H()->SkipNodes(0), nodes);
  wrapper->Release();
  delegate->Release();
  holder->Release();
  layer->Release();
}

TEST_F(RecordedCook, TexturedPrismsFromTheMemoryClass) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  const auto crops = cook_test::WorldCrops(8, 64);
  if (crops.empty()) GTEST_SKIP() << "no world image";
  // TexturedPrisms reports its own triangle count here, so this test needs no pass through
  // InputTriangles.
  int64_t input = 0;
  IFeatureClass* fc = cook_test::TexturedPrisms(40, 30.0, crops, &input);
  ASSERT_NE(fc, nullptr);
  IFeatureLayer* layer = cook_test::LayerOver(fc, u"prisms", true);
  for (DWORD workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(Cook(layer, workers), MLT::kCookCompleted);
    // Two materials a prism: a textured wall leaf and a roof leaf.
    EXPECT_EQ(H()->GetRecordingStatistics().leaves, 80);
    ExpectCompleteTree(input, 40);
  }
  layer->Release();
  fc->Release();
}

TEST_F(RecordedCook, TheExtrudedLakesLayer) {
  if (!std::filesystem::exists(cook_test::kLakes)) GTEST_SKIP() << "no lake data";
  const std::string path = Path("lakes.gpkg");
  ASSERT_TRUE(cook_test::WritePrisms(path, "lakes", -1, 20.0, {}, "EPSG:4326", cook_test::kLakes, 1 << 20));
  IFeatureLayer* layer = cook_test::OpenLayer(path, "lakes", true);
  const int64_t input = InputTriangles(layer);
  // The number of lakes is not fixed by the test, so the expected feature count is read from the
  // class that the layer shows.
  LONGLONG count = 0;
  IFeatureClass* fc = nullptr;
  layer->get_FeatureClass(&fc);
  fc->FeatureCount(nullptr, &count);
  fc->Release();
  EXPECT_EQ(Cook(layer, 4), MLT::kCookCompleted);
  ExpectCompleteTree(input, count);
  layer->Release();
}

}  // namespace
