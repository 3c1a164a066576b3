// The display's picking on Mesa: the pick render pass with its narrowed
// camera window, the multi-LOD handler's pick, the element queries with
// their container fallback, resolving picked objects, group containment and
// the list of pick-class hit nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "display/SkyvaneMultiLODHandler.h"
#include "overlays/SelectionRecords.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GraphicsLayer.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/MemoryFeatureClass.h"
#include "platform/objectmodel/PickObjects.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Symbols.h"
#include "tests/display/ViewsTestSupport.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
using views_test::NewLayer;

// What RenderPickPass returns when the selection records do not fit into the bound buffer.
constexpr HRESULT kOverflow = static_cast<HRESULT>(0x80260503);

// Tests that pick first attach a 100 x 100 view, place the camera and draw until complete; only
// then does PickAt have a finished scene to select from. The helpers below read back the camera
// and GL state that a pass has to leave as it found it.
struct PickFixture : views_test::ViewsFixture {
  // One pass over (x, y) of w x h into the display's buffer; the records' kinds.
  struct Pass {
    // Starts as a failure so that a pass that never ran cannot look like a hit or a miss.
    HRESULT hr = E_FAIL;
    LONG count = 0;
    std::vector<SelectionRecord> records;
    std::vector<uint32_t> words;
  };
  // The selection buffer is shared, so the lock is held from binding it until its words are copied
  // out. The context has to be current before the bind, because GL attaches a selection buffer to
  // the current context.
  Pass PickAt(double x, double y, double w, double h) {
    Pass p;
    std::lock_guard<std::mutex> lock(SelectionBufferMutex());
    viewer->MakeContextCurrent();
    EXPECT_TRUE(Skyvane::BindSelectionBuffer());
    p.hr = sky->RenderPickPass(viewer, x, y, w, h, &p.count);
    // The records are walked over this copy and not over the shared buffer, so a later pass cannot
    // change what this one found.
    p.words.assign(Skyvane::PickBuffer(), Skyvane::PickBuffer() + Skyvane::PickBufferSize());
    ForEachSelectionRecord(p.words.data(), p.words.size(), p.count,
                           [&](const SelectionRecord& r) { p.records.push_back(r); });
    return p;
  }
  // The window fractions the last selection draw used, from the frustum it drew with.
  void LastPickWindow(double out[4]) {
    const double* narrow = sky->frame.narrow;
    const double* full = sky->frame.full;
    // Maps a frustum edge from -right..right to 0..1, which relies on the full frustum being
    // symmetric about the view axis. A narrowed left edge at -0.05 of the full right edge gives
    // (-0.05 + 1) / 2 = 0.475.
    out[0] = (narrow[0] / full[1] + 1) / 2;
    out[1] = (narrow[1] / full[1] + 1) / 2;
    out[2] = (narrow[2] / full[3] + 1) / 2;
    out[3] = (narrow[3] / full[3] + 1) / 2;
  }
  // Writes to an out array because ASSERT_TRUE needs a function returning void. A failed assertion
  // leaves only this helper, not the test that called it.
  void CameraWindow(double out[4]) {
    Ref<IGlobeCamera> g = QueryAs<IGlobeCamera>(camera);
    ASSERT_TRUE(g);
    g->GetCameraWindow(&out[0], &out[1], &out[2], &out[3]);
  }
  // Reads whatever context is current, so the viewer's context must be current at the call.
  void ReadGlState(double projection[16], GLint* renderMode, GLint* matrixMode) {
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_RENDER_MODE, renderMode);
    glGetIntegerv(GL_MATRIX_MODE, matrixMode);
  }
};

TEST_F(PickFixture, APickAtTheCentreOfTheBareGlobeHitsTheSurfaceOnly) {
  Attach(100, 100);
  Place(0, 0, 10000);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  const Pass p = PickAt(50, 50, 5, 5);
  ASSERT_EQ(p.hr, S_OK);
  ASSERT_EQ(p.records.size(), 1u);
  const SelectionRecord& r = p.records[0];
  // LiveRecordsOf goes by address (the record tests hand it that of an int), so the cast chooses
  // which base's address is used to look up the display's data sets.
  const ClassifiedRecord c = ClassifySelectionRecord(r, LiveRecordsOf(static_cast<SimpleSkyvane*>(sky)));
  EXPECT_EQ(c.kind, SelectionRecordKind::kDisplay);
  // The surface is drawn by the display itself, so its record is of the display's kind but leads
  // to no data set; the item code -2 alone tells it apart.
  EXPECT_EQ(c.dataSet, nullptr);
  EXPECT_EQ(c.itemCode, -2);
  EXPECT_GT(r.zmin, 0.0);
  EXPECT_LT(r.zmin, 1.0);
  // S_FALSE is the answer for a pass that ran but selected nothing, as opposed to a failure.
  EXPECT_EQ(PickAt(2, 2, 3, 3).hr, S_FALSE) << "the corner of a far view is sky";
}

TEST_F(PickFixture, ThePassNarrowsTheCameraWindowAndPutsEverythingBack) {
  Attach(100, 100);
  Place(0, 0, 10000);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  struct Case {
    const char* what;
    double x, y, w, h;
    double window[4];
  } cases[] = {
      {"5 x 5 at the centre", 50, 50, 5, 5, {0.475, 0.525, 0.475, 0.525}},
      {"at the top edge, reaching above it", 50, 0, 5, 5, {0.475, 0.525, 0.975, 1.025}},
      {"no width or height: one pixel", 50, 50, 0, 0, {0.495, 0.505, 0.495, 0.505}},
  };
  for (const Case& c : cases) {
    viewer->MakeContextCurrent();
    // A known matrix mode is set first, so the check at the end can tell whether the pass put it
    // back.
    glMatrixMode(GL_MODELVIEW);
    double before[4], after[4], projectionBefore[16], projectionAfter[16];
    GLint renderMode = 0, matrixMode = 0;
    CameraWindow(before);
    ReadGlState(projectionBefore, &renderMode, &matrixMode);
    const Pass p = PickAt(c.x, c.y, c.w, c.h);
    // Either result will do, since this test is about the window and not about what lies under it.
    EXPECT_TRUE(p.hr == S_OK || p.hr == S_FALSE) << c.what;
    double used[4];
    LastPickWindow(used);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(used[i], c.window[i], 1e-9) << c.what << " " << i;
    CameraWindow(after);
    ReadGlState(projectionAfter, &renderMode, &matrixMode);
    // The comparison is exact on purpose: the window and the projection must be put back from
    // saved values, as recomputing them could leave small rounding differences that add up over
    // many picks.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(after[i], before[i]) << c.what;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(projectionAfter[i], projectionBefore[i]) << c.what;
    // Were the context left in selection mode, later draws would put nothing on the screen.
    EXPECT_EQ(renderMode, GL_RENDER) << c.what;
    EXPECT_EQ(matrixMode, GL_MODELVIEW) << c.what;
  }
}

// The centre pixel shows the globe, whose surface record takes six words: three of header and
// three names. A buffer of three words therefore overflows on the first record, and the failing
// path has to restore the same state as the successful one.
TEST_F(PickFixture, AnOverflowingBufferFailsAndStillRestoresTheView) {
  Attach(100, 100);
  Place(0, 0, 10000);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  viewer->MakeContextCurrent();
  glMatrixMode(GL_MODELVIEW);
  double before[4], after[4], projectionBefore[16], projectionAfter[16];
  GLint renderMode = 0, matrixMode = 0;
  CameraWindow(before);
  ReadGlState(projectionBefore, &renderMode, &matrixMode);
  GLuint tiny[3] = {0, 0, 0};
  // A nonzero start shows that the pass writes 0 to the count even when it fails.
  LONG count = 7;
  {
    std::lock_guard<std::mutex> lock(SelectionBufferMutex());
    // Takes the place of the display's own buffer, which works because the pass uses whatever
    // buffer is bound. The context goes on pointing at this local array afterwards, so the next
    // pass has to bind again first, as PickAt does.
    glSelectBuffer(3, tiny);
    EXPECT_EQ(sky->RenderPickPass(viewer, 50, 50, 5, 5, &count), kOverflow);
  }
  EXPECT_EQ(count, 0);
  CameraWindow(after);
  ReadGlState(projectionAfter, &renderMode, &matrixMode);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after[i], before[i]);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(projectionAfter[i], projectionBefore[i]);
  EXPECT_EQ(renderMode, GL_RENDER);
  EXPECT_EQ(matrixMode, GL_MODELVIEW);
}

// The multi-LOD handler reports its hits outside the GL selection records. The pass therefore
// returns S_FALSE for the sky pixel and still fills the list, so callers must look at the list
// whatever the result says.
TEST_F(PickFixture, AScriptedMultiLODHitIsListedEvenWhenTheSelectionFoundNothing) {
  Attach(100, 100);
  Place(0, 0, 10000);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  S()->putref_CameraViewer(viewer);  // the frames draw the multi-LOD trees for this viewer
  Ref<ILayer> layer = NewLayer(CLSID_FeatureLayer);
  // The scripted point uses binary fractions, so its coordinates can be compared exactly below.
  sky->multiLODHandler->ScriptPickForTesting(layer.get(), 17, WKSPointZ{0.5, 0.25, 0.75});
  EXPECT_EQ(sky->multiLODHits, nullptr) << "no list before the first hit";
  EXPECT_EQ(PickAt(2, 2, 3, 3).hr, S_FALSE) << "sky under the pixel";
  ASSERT_NE(sky->multiLODHits, nullptr) << "made on the first hit";
  Ref<IArray> list = QueryAs<IArray>(sky->multiLODHits);
  {
    LONG n = 0;
    list->get_Count(&n);
    ASSERT_EQ(n, 1);
    Ref<IUnknown> element;
    list->get_Element(0, element.put());
    Ref<IHitRecord> hit = QueryAs<IHitRecord>(element.get());
    ASSERT_TRUE(hit);
    Ref<IUnknown> owner;
    hit->get_Owner(owner.put());
    // COM promises equal pointers for the same object only through IUnknown, so both sides are
    // queried for it before they are compared.
    EXPECT_EQ(owner.get(), QueryAs<IUnknown>(layer.get()).get());
    Ref<IUnknown> object;
    hit->get_Object(object.put());
    EXPECT_FALSE(object) << "a layer without a feature class gives a hit without an object";
    Ref<IPoint> point;
    hit->get_Point(point.put());
    ASSERT_TRUE(point);
    double x = 0, y = 0, z = 0;
    point->QueryCoords(&x, &y);
    point->get_Z(&z);
    EXPECT_EQ(x, 0.5);
    EXPECT_EQ(y, 0.25);
    EXPECT_EQ(z, 0.75);
    VARIANT_BOOL resolved = 0;
    hit->get_Resolved(&resolved);
    // The hit counts as resolved although it has no object.
    EXPECT_EQ(resolved, VARIANT_TRUE);
  }
  EXPECT_FALSE(sky->multiLODHandler->GetPickRenderMode()) << "the pick mode lasts for the second draw only";
  // Ends the scripted hit, so that the handler has no more part in the reference count taken
  // below.
  sky->multiLODHandler->ScriptPickForTesting(nullptr, 0, WKSPointZ{});
  // Once the hit is taken out of the list, the pass has left no reference to the layer behind.
  list->RemoveAll();
  layer->AddRef();
  // Release returns the references that remain: 1 is the test's own `layer`, and anything higher
  // would be one kept by the pass or the handler.
  EXPECT_EQ(layer->Release(), 1u);
}

// The layer is known to the display but never drawn, so the selection holds no record of its
// elements. PickSortedByDepth then searches the containers around the surface point under the
// pixel, while LocateFeature stops at the selection and reports nothing.
TEST_F(PickFixture, ElementQueriesFallBackToTheContainersNearTheSurfacePoint) {
  Attach(100, 100);
  Place(0, 0, 3000);
  Ref<ILayer> layer = NewLayer(CLSID_GraphicsLayer);
  Ref<IGraphicsLayer> graphics = QueryAs<IGraphicsLayer>(layer.get());
  Ref<ISpatialReference> wgs;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(4326, wgs.put()), S_OK);
  Ref<IUnknown> symbol;
  ASSERT_EQ(PlinCreateInstance(CLSID_SimpleMarkerSymbol, nullptr, 0, IID_IUnknown, symbol.put_void()), S_OK);
  // Adding in this order puts the far element at index 0, so returning the first indexes found
  // would not pass by chance.
  for (double lon : {40.0, 0.0, 0.0}) {
    Ref<IPoint> p;
    ASSERT_EQ(nimbrel::om::CreatePoint(lon, 0, wgs.get(), p.put()), S_OK);
    graphics->AddElement(p.get(), symbol.get());
  }
  // The display's record of the layer; the engine does not draw it.
  auto* record = new LayerInfo();
  record->FillFromLayer(layer.get());
  sky->layerRecords.Add(record);
  ASSERT_EQ(DrawUntilComplete(), S_OK);
  // Elements 1 and 2 lie under the centre pixel, element 0 far from it.
  IUnknown* container = nullptr;
  LONG count = -1;
  LONG* indexes = nullptr;
  ASSERT_EQ(static_cast<ISkyvanePriv*>(sky)->PickSortedByDepth(viewer, 50, 50, &container, &count, &indexes), S_OK);
  ASSERT_EQ(count, 2);
  // Both elements sit at the same place, so their order is left open. With indexes 0 to 2, two
  // different ones add up to 3 only as 1 and 2.
  EXPECT_EQ(indexes[0] + indexes[1], 3);
  EXPECT_TRUE(QueryAs<IUnknown>(container).get() == QueryAs<IUnknown>(layer.get()).get());
  // The caller owns both results: the container is released and the index array goes back to the
  // COM task allocator.
  container->Release();
  CoTaskMemFree(indexes);
  // The element queries do not look near the surface: nothing is named there.
  LONG index = 99;
  // A junk address that is never followed; it shows that LocateFeature sets the container to null
  // on a miss, while the index keeps its 99.
  container = reinterpret_cast<IUnknown*>(&index);
  EXPECT_EQ(sky->LocateFeature(viewer, 50, 50, &container, &index), S_FALSE);
  EXPECT_EQ(container, nullptr);
  EXPECT_EQ(index, 99);
  // Nothing near a pixel off the elements.
  count = -1;
  // The pixel is 30 to the right of the two elements at the centre. Here a miss leaves the count
  // untouched, so callers must test for S_FALSE before reading it.
  EXPECT_EQ(static_cast<ISkyvanePriv*>(sky)->PickSortedByDepth(viewer, 80, 50, &container, &count, &indexes), S_FALSE);
  EXPECT_EQ(count, -1) << "left as it was";
  EXPECT_EQ(sky->LocateFeature(nullptr, 1, 1, &container, &index), E_POINTER);
  EXPECT_EQ(static_cast<ISkyvanePriv*>(sky)->PickSortedByDepth(viewer, 1, 1, nullptr, &count, &indexes), E_POINTER);
}

// What an id means depends on the layer. For a feature layer it is a position in the search
// counted from 1, with 0 succeeding without an object; for a graphics layer it is an index counted
// from 0. With three features, id 4 runs out of the search, and with one element, index 1 is
// beyond the list.
TEST_F(PickFixture, PickedObjectsResolveByLayerKind) {
  Ref<ISpatialReference> wgs;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(4326, wgs.put()), S_OK);
  Ref<IFeatureClass> fc;
  ASSERT_EQ(nimbrel::om::CreateMemoryFeatureClass(1, wgs.get(), u"points", fc.put()), S_OK);
  for (int i = 0; i < 3; ++i) {
    Ref<IPoint> p;
    nimbrel::om::CreatePoint(i, i, wgs.get(), p.put());
    nimbrel::om::AddMemoryFeature(fc.get(), p.get(), nullptr);
  }
  Ref<ILayer> features = NewLayer(CLSID_FeatureLayer);
  QueryAs<IFeatureLayer>(features.get())->putref_FeatureClass(fc.get());
  Ref<ILayer> graphics = NewLayer(CLSID_GraphicsLayer);
  Ref<IPoint> element;
  nimbrel::om::CreatePoint(5, 5, wgs.get(), element.put());
  Ref<IUnknown> symbol;
  ASSERT_EQ(PlinCreateInstance(CLSID_SimpleMarkerSymbol, nullptr, 0, IID_IUnknown, symbol.put_void()), S_OK);
  QueryAs<IGraphicsLayer>(graphics.get())->AddElement(element.get(), symbol.get());
  Ref<ILayer> raster = NewLayer(CLSID_RasterLayer);
  struct Case {
    const char* what;
    ILayer* layer;
    LONG id;
    HRESULT hr;
    bool object;
    LONGLONG oid;
  } cases[] = {
      {"feature 0 fetches nothing", features.get(), 0, S_OK, false, 0},
      {"the second feature of the search", features.get(), 2, S_OK, true, 2},
      {"a search that runs out", features.get(), 4, E_FAIL, false, 0},
      {"an element by index", graphics.get(), 0, S_OK, true, 0},
      {"an element beyond the list", graphics.get(), 1, E_FAIL, false, 0},
      {"another kind of layer", raster.get(), 1, E_FAIL, false, 0},
      {"no layer", nullptr, 1, E_FAIL, false, 0},
  };
  for (const Case& c : cases) {
    // Starts as a non-null junk pointer, so the null check below proves that the call clears it on
    // failure and for feature 0 as well.
    IUnknown* object = reinterpret_cast<IUnknown*>(&cases);
    EXPECT_EQ(sky->ResolvePickedObject(c.layer, c.id, &object), c.hr) << c.what;
    EXPECT_EQ(object != nullptr, c.object) << c.what;
    if (object == nullptr) continue;
    if (c.layer == features.get()) {
      LONGLONG oid = 0;
      QueryAs<IFeature>(object)->get_OID(&oid);
      EXPECT_EQ(oid, c.oid) << c.what;
    } else {
      EXPECT_TRUE(QueryAs<IUnknown>(object).get() == QueryAs<IUnknown>(element.get()).get()) << c.what;
    }
    // A resolved object comes with a reference that the caller has to give back.
    object->Release();
  }
  EXPECT_EQ(sky->ResolvePickedObject(features.get(), 1, nullptr), E_POINTER);
}

// The chain is outer, middle, inner, leaf. A group does not count as its own member, so outer is
// not found in outer. Groups a and b hold each other, so the search must notice groups it has
// already been through, or looking for leaf there would never end.
TEST_F(PickFixture, GroupContainmentFollowsNestedGroupsAndEndsOnCycles) {
  Ref<ILayer> leaf = NewLayer(CLSID_FeatureLayer), other = NewLayer(CLSID_FeatureLayer);
  Ref<ILayer> outer = NewLayer(CLSID_GroupLayer), middle = NewLayer(CLSID_GroupLayer),
              inner = NewLayer(CLSID_GroupLayer);
  Ref<ILayer> a = NewLayer(CLSID_GroupLayer), b = NewLayer(CLSID_GroupLayer);
  QueryAs<IGroupLayerTag>(outer.get())->Add(middle.get());
  QueryAs<IGroupLayerTag>(middle.get())->Add(inner.get());
  QueryAs<IGroupLayerTag>(inner.get())->Add(leaf.get());
  QueryAs<IGroupLayerTag>(a.get())->Add(b.get());
  QueryAs<IGroupLayerTag>(b.get())->Add(a.get());  // a cycle of two groups
  struct Case {
    const char* what;
    ILayer* container;
    // Typed as IUnknown so that a case can pass the same layer through a different interface
    // pointer. The temporary reference taken for that is gone at once; `leaf` keeps the object
    // alive.
    IUnknown* layer;
    bool contained;
  } cases[] = {
      {"two levels down", outer.get(), leaf.get(), true},
      {"a member group", outer.get(), inner.get(), true},
      {"through another interface", outer.get(), QueryAs<IUnknown>(leaf.get()).get(), true},
      {"not a member", outer.get(), other.get(), false},
      {"a group in itself", outer.get(), outer.get(), false},
      {"a layer that is no group", leaf.get(), other.get(), false},
      {"a cycle without the layer ends", a.get(), leaf.get(), false},
      {"inside a cycle", a.get(), b.get(), true},
      {"missing container", nullptr, leaf.get(), false},
      {"missing layer", outer.get(), nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sky->LayerContains(c.container, c.layer), c.contained) << c.what;
  // a and b each hold a reference to the other, so neither count could reach zero while both are
  // still members.
  QueryAs<IGroupLayerTag>(a.get())->Clear();  // break the cycle's references
  QueryAs<IGroupLayerTag>(b.get())->Clear();
}

TEST_F(PickFixture, HitNodesEnumerateByClassAndRemoveWithoutMovingTheCursor) {
  // Replaces the list with one node per class. ClearHitNodes leaves the cursor and filter alone,
  // so a second fill needs ResetHitNodes before it is read from the start.
  auto fill = [&](std::initializer_list<LONG> classes) {
    sky->ClearHitNodes();
    for (LONG c : classes) {
      IPickClassHitNode* node = nullptr;
      ASSERT_EQ(PlinCreateInstance(CLSID_PickClassHitNode, nullptr, 0x17, IPickClassHitNode::kIID,
                                   reinterpret_cast<void**>(&node)),
                S_OK);
      node->put_PickClass(c);
      // Taken before the node is added, so the count equals the index it is about to get. This
      // name stays with the node when removals shift it, which lets the checks tell nodes apart.
      node->AddName(static_cast<LONG>(sky->hitNodes.GetCount()));  // its position
      sky->hitNodes.Add(node);
    }
  };
  // Returns the result of NextHitNode and gives the node's original position, or -1 when there was
  // none. The node arrives with a reference, released here.
  auto next = [&](LONG* position) {
    IUnknown* node = nullptr;
    const HRESULT hr = sky->NextHitNode(&node);
    *position = -1;
    if (node != nullptr) {
      QueryAs<IPickClassHitNode>(node)->get_Name(0, position);
      node->Release();
    }
    return hr;
  };
  LONG at = 0;
  fill({7, 5, 7, 5});
  // The filter passes over the 7s at positions 0 and 2, leaving 1 and 3. Asking again after the
  // end keeps giving S_FALSE and does not wrap round.
  sky->put_HitNodeClassFilter(5);
  EXPECT_EQ(next(&at), S_OK);
  EXPECT_EQ(at, 1);
  EXPECT_EQ(next(&at), S_OK);
  EXPECT_EQ(at, 3);
  EXPECT_EQ(next(&at), S_FALSE);
  EXPECT_EQ(next(&at), S_FALSE);
  sky->ResetHitNodes();
  EXPECT_EQ(next(&at), S_OK);
  EXPECT_EQ(at, 0) << "a reset drops the filter";

  // Removing a class at position 0 and elsewhere keeps the others in order.
  fill({5, 7, 5, 9, 5});
  sky->ResetHitNodes();
  EXPECT_EQ(next(&at), S_OK);  // cursor now 1
  // The list 5, 7, 5, 9, 5 shrinks to 7, 9, whose original positions were 1 and 3. The cursor
  // stays at 1, which now means the 9, so the 7 that moved to index 0 is passed over in this walk.
  EXPECT_EQ(sky->RemoveHitNodesOfClass(5), S_OK);
  ASSERT_EQ(sky->hitNodes.GetCount(), 2);
  std::vector<LONG> left;
  for (int i = 0; i < 2; ++i) {
    LONG c = 0;
    QueryAs<IPickClassHitNode>(sky->hitNodes[i])->get_PickClass(&c);
    left.push_back(c);
  }
  EXPECT_EQ(left, (std::vector<LONG>{7, 9}));
  EXPECT_EQ(sky->hitNodeCursor, 1) << "removal leaves the cursor";
  EXPECT_EQ(next(&at), S_OK);
  EXPECT_EQ(at, 3) << "the node now at position 1";
  const LONG cursor = sky->hitNodeCursor;
  EXPECT_EQ(sky->ClearHitNodes(), S_OK);
  EXPECT_EQ(sky->hitNodes.GetCount(), 0);
  // Clearing also gives up the array's storage, not just its entries.
  EXPECT_EQ(sky->hitNodes.GetCapacity(), 0);
  EXPECT_EQ(sky->hitNodeCursor, cursor) << "clearing leaves the cursor";
  // The kept cursor now lies beyond an empty list, and that must read as the end of the list.
  EXPECT_EQ(next(&at), S_FALSE);
  EXPECT_EQ(sky->NextHitNode(nullptr), E_POINTER);
}

}  // namespace
