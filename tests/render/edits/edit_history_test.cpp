// The edit history of features of a real coastline layer: generations,
// the snapshots current at each, the engine's cloak state through undo,
// redo, deletion and abort, and the commit that deletes the cached tiles
// under the edited extent.
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "render/VectorContainers.h"
#include "tests/display/DisplayTestSupport.h"
#include "tests/display/LayerTestSupport.h"
#include "tilecache/TileFile.h"

using namespace display_test;
using namespace layer_test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

// Two layers take part. Features are read from the coastline file through `features`, while the
// display's record belongs to a separate test layer, `asLayer`. Edits name `asLayer` as their
// layer and pass a coastline feature; the tests then check the cloaks by feature id in the
// record's data set.
struct EditFixture : ::testing::Test {
  ScratchRegistry registry;
  Skyvane* sky = nullptr;
  IGlobeObject* globe = nullptr;
  TestLayer* layer = nullptr;
  ILayer* asLayer = nullptr;
  ILayerOverlaySource* props = nullptr;
  LayerInfo* record = nullptr;
  fs::path folder;
  velmar::ComPtr<ILayer> coast;
  velmar::ComPtr<IFeatureClass> features;

  void SetUp() override {
    // A skip returns from SetUp before the display exists, but TearDown still runs, which is why
    // it begins by testing `sky`.
    if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
    nimbrel::om::RegisterObjectModelClasses();
    GDALAllRegister();
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kCoast, &coast), S_OK);
    velmar::ComPtr<IFeatureLayer> featureLayer(coast);
    ASSERT_TRUE(featureLayer);
    ASSERT_EQ(featureLayer->get_FeatureClass(&features), S_OK);
    sky = new Skyvane();
    sky->engineManager = new vozManager();
    PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_INPROC_SERVER, IGlobeObject::kIID,
                       reinterpret_cast<void**>(&globe));
    sky->globe = globe;
    ISpatialReference* geographic = nullptr;
    ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(4326, &geographic), S_OK);
    sky->spatialReference = geographic;  // the display's reference (counted)
    layer = MakeTestLayer(CLSID_RasterLayer, u"coast", 0, &props);
    asLayer = Query<ILayer>(layer);
    folder = fs::path(registry.folder) / "cache";
    fs::create_directories(folder);
    record = new LayerInfo();
    record->FillFromLayer(asLayer);
    record->dataSet = new vozDataSet(sky->engineManager, nimbrel::win::Utf8ToUtf16(folder.string()).c_str());
    record->dataSet->SetTileSize(512);
    // Stored levels start at 9, the offset that Tile() adds, so this maximum of 13 is level 4 in
    // the tests' own counting.
    record->dataSet->SetMaxLevel(9 + 4);
    sky->layerRecords.Add(record);
    props->put_KeepCache(VARIANT_TRUE);
  }
  void TearDown() override {
    if (sky == nullptr) return;
    // The order matters: cloaks go while the record and its data set still exist, the list is
    // emptied before the record it points to is deleted, and the display's globe pointer is
    // cleared before the globe is released. The display itself goes last.
    sky->ClearCloakedFeatures(nullptr);
    sky->layerRecords.FreeMemory();
    delete record;
    sky->globe = nullptr;
    props->Release();
    asLayer->Release();
    layer->Release();
    globe->Release();
    sky->GetNonDelegatingUnknown()->Release();
  }
  ISkyvanePriv* P() { return static_cast<ISkyvanePriv*>(sky); }
  // A failed lookup is recorded without stopping the test, so the caller goes on with whatever
  // pointer came back.
  velmar::ComPtr<IFeature> Feature(LONGLONG id) {
    velmar::ComPtr<IFeature> f;
    EXPECT_EQ(features->GetFeature(id, &f), S_OK);
    return f;
  }
  VectorContainerList* Record() { return sky->RecordOfLayer(asLayer, false); }
  bool Cloaked(LONG id) { return sky->engineManager->IsFeatureCloaked(record->dataSet, id); }
  // The created generations of the snapshots current now.
  std::vector<int> Current() {
    std::vector<int> gens;
    for (GCVertices* s : Record()->snapshots) {
      const GCPart* f = s->Part(0);
      // A snapshot is current from createdGen up to, but not including, supersededGen. With
      // feature 7 drawn at generations 1 and 2, the first snapshot covers 1 only, so generation 1
      // lists {1} and generation 2 lists {2}. The vertex count must be tested too: a deletion
      // marker spans generation 0 to 1 and would otherwise be listed after its deletion is undone.
      if (s->count > 0 && f->createdGen <= sky->editGeneration && sky->editGeneration < f->supersededGen)
        gens.push_back(f->createdGen);
    }
    return gens;
  }
  // Levels are counted from 0 here and stored from 9, so level 0 gives the single tile at stored
  // level 9 of a face.
  fs::path Tile(int face, int level, int row, int col) {
    return fs::path(String(FormatTilePath(record->dataSet->GetDataPath(), face, level + 9, row, col)).ToUtf8());
  }
};

// One row of a scripted history: the call to make, the result it must return, and the generation,
// current snapshots and cloak state that must hold right after it.
struct Step {
  const char* name;
  std::function<HRESULT()> op;
  HRESULT result;
  int generation;
  std::vector<int> current;
  bool cloaked;
};

// The rows build on each other: each call starts from the state the previous row left, so rows
// can't be reordered or removed on their own. Failures don't stop the run, and the trace names the
// row. Only the cloak of feature `id` is checked.
void RunSteps(EditFixture& f, const std::vector<Step>& steps, LONG id) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.op(), s.result);
    EXPECT_EQ(f.sky->editGeneration, s.generation);
    EXPECT_EQ(f.Current(), s.current);
    EXPECT_EQ(f.Cloaked(id), s.cloaked);
  }
}

}  // namespace

TEST_F(EditFixture, EditHistoryUndoAndRedoMoveTheGenerationAndTheCloaks) {
  auto f7 = Feature(7);
  auto begin = [&] { return P()->BeginEditOperation(); };
  auto draw = [&] { return P()->CloakAndDrawFeatures(asLayer, f7); };
  auto undo = [&] { return P()->UndoEditOperation(); };
  auto redo = [&] { return P()->RedoEditOperation(); };
  // The generation climbs to 2, falls to 0 and climbs again through redo. The last rows matter
  // most: after an undo to 1, a new begin reuses number 2. The old snapshot created at 2 would
  // then count as current again, so begin has to discard it, along with the chance to redo it.
  // That is why the current list stays {1}.
  RunSteps(*this,
           {
               {"undo with nothing to undo", undo, S_OK, 0, {}, false},
               {"redo with nothing to redo", redo, S_OK, 0, {}, false},
               {"begin", begin, S_OK, 1, {}, false},
               {"draw feature 7", draw, S_OK, 1, {1}, true},
               {"begin again", begin, S_OK, 2, {1}, true},
               {"draw feature 7 again", draw, S_OK, 2, {2}, true},
               {"undo", undo, S_OK, 1, {1}, true},
               {"undo to the start uncloaks", undo, S_OK, 0, {}, false},
               {"redo", redo, S_OK, 1, {1}, true},
               {"redo again", redo, S_OK, 2, {2}, true},
               {"undo once more", undo, S_OK, 1, {1}, true},
               {"begin discards the undone snapshot", begin, S_OK, 2, {1}, true},
               {"redo after a begin does nothing", redo, S_OK, 2, {1}, true},
           },
           7);
  // Two draws made two snapshots; the one from generation 2 was dropped by the begin that followed
  // the undo.
  EXPECT_EQ(Record()->snapshots.size(), 1u);
  EXPECT_TRUE(sky->redoGenerations.empty());
  // The snapshots are picked under the record's id block and internal data set.
  EXPECT_EQ(Record()->idBase % 10000, 0);
  EXPECT_NE(Record()->internalDataSet, nullptr);
  EXPECT_EQ(Record()->snapshots[0]->Part(0)->featureId, 7);
  // A polygon's outline needs at least three vertices.
  EXPECT_GT(Record()->snapshots[0]->count, 2);
}

TEST_F(EditFixture, EditHistoryUndoToTheStartEmptiesTheEditContainers) {
  auto f7 = Feature(7);
  ASSERT_EQ(P()->BeginEditOperation(), S_OK);
  ASSERT_EQ(P()->CloakAndDrawFeatures(asLayer, f7), S_OK);
  ASSERT_NE(Record()->editContainer, nullptr);
  EXPECT_GT(Record()->editContainer->count, 0);
  ASSERT_EQ(P()->UndoEditOperation(), S_OK);
  // The container is emptied but stays allocated, so it can still be read here after the undo.
  EXPECT_EQ(Record()->editContainer->count, 0);
  EXPECT_FALSE(Cloaked(7));
}

TEST_F(EditFixture, CloakDeletionAbortAndTheEditedQuery) {
  auto f9 = Feature(9);
  auto f7 = Feature(7);
  // A deletion cloaks the feature without drawing anything in its place, so the current list stays
  // empty in every row while the cloak goes on, off and on again.
  RunSteps(*this,
           {
               {"begin", [&] { return P()->BeginEditOperation(); }, S_OK, 1, {}, false},
               {"delete feature 9", [&] { return P()->CloakFeatures(asLayer, f9); }, S_OK, 1, {}, true},
               {"undo the deletion uncloaks", [&] { return P()->UndoEditOperation(); }, S_OK, 0, {}, false},
               {"redo cloaks again", [&] { return P()->RedoEditOperation(); }, S_OK, 1, {}, true},
           },
           9);
  // The marker: no vertices, hidden, created at 0, superseded by the deletion.
  ASSERT_EQ(Record()->snapshots.size(), 1u);
  GCVertices* marker = Record()->snapshots[0];
  EXPECT_EQ(marker->count, 0);
  EXPECT_NE(marker->hidden, 0);
  EXPECT_EQ(marker->Part(0)->createdGen, 0);
  EXPECT_EQ(marker->Part(0)->supersededGen, 1);

  // Abort drops the operation; with no operation left every cloak goes.
  ASSERT_EQ(P()->BeginEditOperation(), S_OK);
  ASSERT_EQ(P()->CloakAndDrawFeatures(asLayer, f7), S_OK);
  EXPECT_TRUE(Cloaked(7));
  // A heading other than 0, so that the reset made by the abort can be seen below.
  sky->symbolHeading = 45;
  // The display's camera is told to drop what it has pending.
  ICamera* camera = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_Camera, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ICamera),
                               reinterpret_cast<void**>(&camera)),
            S_OK);
  sky->currentCamera = camera;
  EXPECT_EQ(P()->AbortEditOperation(), S_OK);
  // The display's pointer is cleared before the test gives up its own reference to the camera.
  sky->currentCamera = nullptr;
  const std::vector<std::string> cameraLog = nimbrel::om::CameraLog(camera);
  EXPECT_EQ(std::count(cameraLog.begin(), cameraLog.end(), "PendingOffset"), 1);
  camera->Release();
  EXPECT_EQ(sky->symbolHeading, 0.0);
  // Aborting shortens the undo list from two operations to one but leaves the generation at 2. The
  // second abort takes the remaining operation, the redone deletion of feature 9, and only then
  // are both cloaks checked.
  EXPECT_EQ(sky->editGeneration, 2);
  EXPECT_EQ(sky->undoGenerations.size(), 1u);
  EXPECT_EQ(P()->AbortEditOperation(), S_OK);
  EXPECT_TRUE(sky->undoGenerations.empty());
  EXPECT_FALSE(Cloaked(7));
  EXPECT_FALSE(Cloaked(9));

  // Every feature counts as edited on a layer without per-feature cloaking.
  VARIANT_BOOL edited = VARIANT_FALSE;
  EXPECT_EQ(P()->IsFeatureEdited(asLayer, Feature(123), &edited), S_OK);
  EXPECT_EQ(edited, VARIANT_TRUE);
  EXPECT_EQ(P()->IsFeatureEdited(asLayer, nullptr, &edited), S_FALSE);
  EXPECT_EQ(edited, VARIANT_FALSE);
  EXPECT_EQ(P()->IsFeatureEdited(nullptr, f7, nullptr), S_FALSE);
  // From here the answer depends on the feature. Feature 7 still counts as edited although its
  // operation was aborted, while feature 123, never touched, does not.
  Record()->perFeatureCloaking = -1;
  EXPECT_EQ(P()->IsFeatureEdited(asLayer, f7, &edited), S_OK);  // it has snapshots
  EXPECT_EQ(P()->IsFeatureEdited(asLayer, Feature(123), &edited), S_FALSE);
  EXPECT_EQ(edited, VARIANT_FALSE);
}

TEST_F(EditFixture, EditSessionAndGenerationLimits) {
  auto f7 = Feature(7);
  ASSERT_EQ(P()->BeginEditOperation(), S_OK);
  ASSERT_EQ(P()->CloakAndDrawFeatures(asLayer, f7), S_OK);
  // The session flag set to its own value clears nothing.
  EXPECT_EQ(P()->put_WithinEditingSession(VARIANT_FALSE), S_OK);
  EXPECT_EQ(Record()->snapshots.size(), 1u);
  EXPECT_TRUE(Cloaked(7));
  // Entering a session clears every edit graphic and cloak.
  EXPECT_EQ(P()->put_WithinEditingSession(VARIANT_TRUE), S_OK);
  VARIANT_BOOL on = 0;
  EXPECT_EQ(P()->get_WithinEditingSession(&on), S_OK);
  EXPECT_EQ(on, VARIANT_TRUE);
  // The flag is passed on to the engine's manager as well as kept by the display.
  EXPECT_TRUE(sky->engineManager->GetIsWithinEditingSession());
  EXPECT_EQ(P()->get_WithinEditingSession(nullptr), E_POINTER);
  EXPECT_EQ(sky->recordHash.GetCount(), 1u);
  EXPECT_EQ(sky->editGeneration, 0);
  EXPECT_FALSE(Cloaked(7));

  // The generation never reaches the mark of snapshots not superseded.
  sky->editGeneration = 32765;
  EXPECT_EQ(P()->BeginEditOperation(), S_OK);
  EXPECT_EQ(sky->editGeneration, 32766);
  const size_t undoDepth = sky->undoGenerations.size();
  // A refused begin must leave no trace: neither the generation nor the undo list may change.
  EXPECT_EQ(P()->BeginEditOperation(), E_FAIL);
  EXPECT_EQ(sky->editGeneration, 32766);
  EXPECT_EQ(sky->undoGenerations.size(), undoDepth);
}

TEST_F(EditFixture, EditFeatureIdsBeyond32BitsChangeNothing) {
  // A GeoPackage written here holds a feature whose id needs 34 bits.
  const fs::path gpkg = fs::path(registry.folder) / "big-ids.gpkg";
  {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    ASSERT_NE(driver, nullptr);
    GDALDataset* ds = driver->Create(gpkg.string().c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    OGRLayer* l = ds->CreateLayer("big", &wgs84, wkbPolygon, nullptr);
    ASSERT_NE(l, nullptr);
    OGRFeature* f = OGRFeature::CreateFeature(l->GetLayerDefn());
    // The cast comes before the shift because 1 << 33 overflows a 32-bit int. The id is
    // 8589934592, whose low 32 bits are all zero, so cutting it to 32 bits would turn it into
    // feature 0.
    f->SetFID(GIntBig(1) << 33);
    OGRPolygon square;
    OGRLinearRing ring;
    ring.addPoint(0, 0), ring.addPoint(1, 0), ring.addPoint(1, 1), ring.addPoint(0, 0);
    // addRing and SetGeometry both copy what they are given, so the ring and polygon can live on
    // the stack.
    square.addRing(&ring);
    f->SetGeometry(&square);
    ASSERT_EQ(l->CreateFeature(f), OGRERR_NONE);
    OGRFeature::DestroyFeature(f);
    // Closing writes the file out, which must happen before the layer is opened from it below.
    GDALClose(ds);
  }
  velmar::ComPtr<ILayer> big;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(gpkg.string().c_str(), &big), S_OK);
  velmar::ComPtr<IFeatureLayer> bigLayer(big);
  velmar::ComPtr<IFeatureClass> bigClass;
  ASSERT_EQ(bigLayer->get_FeatureClass(&bigClass), S_OK);
  velmar::ComPtr<IFeature> huge;
  ASSERT_EQ(bigClass->GetFeature(GIntBig(1) << 33, &huge), S_OK);

  ASSERT_EQ(P()->BeginEditOperation(), S_OK);
  // Only selecting reports the oversized id as an error. The two cloaking calls return S_OK and do
  // nothing, as the empty snapshot list shows.
  EXPECT_EQ(P()->SelectEditFeature(asLayer, huge), static_cast<HRESULT>(0x80040959));
  EXPECT_EQ(P()->CloakAndDrawFeatures(asLayer, huge), S_OK);
  EXPECT_EQ(P()->CloakFeatures(asLayer, huge), S_OK);
  EXPECT_TRUE(Record()->snapshots.empty());
  Record()->perFeatureCloaking = -1;
  // Starts as true so that the false expected below must have been written by the call.
  VARIANT_BOOL edited = VARIANT_TRUE;
  EXPECT_EQ(P()->IsFeatureEdited(asLayer, huge, &edited), S_FALSE);
  EXPECT_EQ(edited, VARIANT_FALSE);
  // A layer without a record: nothing to cloak or draw.
  EXPECT_EQ(P()->CloakAndDrawFeatures(coast, Feature(7)), S_OK);
  EXPECT_FALSE(Cloaked(7));
  EXPECT_EQ(P()->SelectEditFeature(nullptr, nullptr), S_OK);
  // Selecting without a layer falls back to the display's internal record.
  EXPECT_EQ(sky->currentVectorList, sky->internalDataSetRecord);
}

TEST_F(EditFixture, CommitEditsDeletesTheCachedTilesUnderTheEditedExtentOnly) {
  // Australia: the polygon containing (134, -25).
  velmar::ComPtr<IFeatureCursor> cursor;
  ASSERT_EQ(features->Search(nullptr, VARIANT_FALSE, &cursor), S_OK);
  velmar::ComPtr<IFeature> australia;
  for (velmar::ComPtr<IFeature> f; cursor->NextFeature(&f) == S_OK && f;) {
    velmar::ComPtr<IGeometry> shape;
    f->get_Shape(&shape);
    velmar::ComPtr<IEnvelope> e;
    if (shape) shape->get_Envelope(&e);
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (e) e->QueryCoords(&x0, &y0, &x1, &y1);
    // The test is on the bounding box, not the outline. A feature without a shape keeps zero
    // bounds and fails, since 134 < 0 is false. The loop runs to the end, so the last match is
    // kept.
    if (x0 < 134 && 134 < x1 && y0 < -25 && -25 < y1) australia = f;
  }
  ASSERT_TRUE(australia);
  LONGLONG id = 0;
  australia->get_OID(&id);
  // The order counts: the edit runs first and fills `removedByEdit`, which the deletion is then
  // compared with.
  const struct Case {
    const char* name;
    bool deletion;
  } cases[] = {{"an edited polygon", false}, {"a deleted polygon", true}};
  std::set<std::string> removedByEdit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> all;
    // Each case lays the full set of files again, because the previous commit removed some. Levels
    // 0 to 5 hold 1 + 4 + 16 + 64 + 256 + 1024 = 1365 tiles a face, 8190 over six faces.
    for (int face = 0; face < 6; ++face)
      for (int level = 0; level < 6; ++level)
        for (int r = 0; r < (1 << level); ++r) {
          // The folders must exist first, since opening an ofstream creates no directories.
          MakeTileFolders(record->dataSet->GetDataPath(), face, level + 9, r, true);
          for (int col = 0; col < (1 << level); ++col) {
            std::ofstream(Tile(face, level, r, col)) << "t";
            // Kept relative to the cache folder, so the path can be joined to it again when
            // looking for removed files.
            all.insert(Tile(face, level, r, col).lexically_relative(folder).string());
          }
        }
    ASSERT_EQ(P()->BeginEditOperation(), S_OK);
    if (c.deletion) {
      ASSERT_EQ(P()->CloakFeatures(asLayer, australia), S_OK);
    } else {
      ASSERT_EQ(P()->CloakAndDrawFeatures(asLayer, australia), S_OK);
    }
    ASSERT_EQ(P()->CommitEditsToCache(), S_OK);
    std::set<std::string> removed;
    for (const std::string& t : all)
      if (!fs::exists(folder / t)) removed.insert(t);
    std::printf("%s: tile files before the commit: %zu, removed under the edited extent: %zu\n", c.name,
                all.size(), removed.size());
    for (const std::string& t : removed) std::printf("  removed %s\n", t.c_str());
    EXPECT_FALSE(removed.empty());
    // An upper bound of 2047 of the 8190 files, which catches a commit that clears far more than
    // the edited extent.
    EXPECT_LT(removed.size(), all.size() / 4);
    // The extent lies on one or two faces: every level-0 tile of the others stays.
    int levelZeroRemoved = 0;
    for (int face = 0; face < 6; ++face) levelZeroRemoved += !fs::exists(Tile(face, 0, 0, 0));
    EXPECT_GE(levelZeroRemoved, 1);
    EXPECT_LE(levelZeroRemoved, 2);
    // Deleting the polygon clears the tiles where it was, as editing it in place does.
    if (c.deletion) EXPECT_EQ(removed, removedByEdit);
    else removedByEdit = removed;
    // All edit graphics are gone.
    EXPECT_EQ(sky->recordHash.GetCount(), 1u);
    EXPECT_FALSE(Cloaked(static_cast<LONG>(id)));
    // Back at generation 0, so the second case starts from the same state as the first.
    EXPECT_EQ(sky->editGeneration, 0);
  }
}

TEST_F(EditFixture, EditSupersedeSelectedAndResetLiveContainers) {
  auto f7 = Feature(7);
  ASSERT_EQ(P()->BeginEditOperation(), S_OK);
  ASSERT_EQ(P()->CloakAndDrawFeatures(asLayer, f7), S_OK);
  ASSERT_EQ(Current(), std::vector<int>{1});
  // The snapshots mirror the engine layer's selection; unselected ones
  // stay current, selected ones end now.
  sky->RefreshSnapshotSelection(record->dataSet);
  EXPECT_EQ(Record()->snapshots[0]->Part(0)->selected, 0);
  EXPECT_EQ(P()->SupersedeSelectedSnapshots(), S_OK);
  EXPECT_EQ(Current(), std::vector<int>{1});
  sky->engineManager->SelectOID(record->dataSet, 7);
  sky->RefreshSnapshotSelection(record->dataSet);
  EXPECT_EQ(Record()->snapshots[0]->Part(0)->selected, -1);
  EXPECT_EQ(P()->SupersedeSelectedSnapshots(), S_OK);
  // The snapshot is still in the list but no longer current, because its supersededGen no longer
  // lies above the present generation.
  EXPECT_TRUE(Current().empty());
  // Reset: the live containers are emptied and the conversion is off.
  Record()->snapshots[0]->hidden = -1;
  sky->vectorDrawingOff = 0;
  sky->targetPointValid = VARIANT_TRUE;
  EXPECT_EQ(P()->ResetLiveContainers(), S_OK);
  EXPECT_EQ(Record()->editContainer->count, 0);
  // The emptied container keeps one part although it has no vertices. The snapshot also survives
  // the reset, losing only its hidden mark.
  EXPECT_EQ(Record()->editContainer->PartCount(), 1);
  EXPECT_EQ(Record()->snapshots[0]->hidden, 0);
  EXPECT_EQ(sky->vectorDrawingOff, 1);
  EXPECT_EQ(sky->targetPointValid, 0);
}
