// Resolving a picked (layer, id) by the layer's own rules: the flags of its
// globe properties, object ids, point identifiers; and group containment
// that the group answers itself or that a group drawn as one image refuses.
#include <gtest/gtest.h>

#include <tuple>

#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/PickResolution.h"
#include "platform/orbicon/DataSet.h"
#include "render/VectorContainers.h"
#include "render/graphics/GCVertices.h"
#include "tests/display/ViewsTestSupport.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
using views_test::NewLayer;

// The tests put a layer or a fake COM object before the fixture's display `sky` and compare its
// answer with a table row. Rows share the same layer and fakes, so each row sets the switches it
// depends on before the call. The fakes live on the test's stack and count references without
// deleting themselves. The last test bypasses layers: it plants a container in the display's
// record table and checks which of its ids lead back to a feature record.
const char* const kLand = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

// A small COM object answering the interfaces a test gives it.
template <class... I>
struct Fake : I... {
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    // Every interface brings its own IUnknown base, so a direct cast would be ambiguous. Going
    // through the first interface in the list gives the same IUnknown pointer on every query,
    // which COM identity requires.
    if (iid == IID_IUnknown) *ppv = static_cast<IUnknown*>(static_cast<std::tuple_element_t<0, std::tuple<I...>>*>(this));
    ((iid == I::kIID ? (*ppv = static_cast<I*>(this), 0) : 0), ...);
    // A refused interface leaves the out pointer null and the count untouched; only a successful
    // query adds a reference.
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // on the stack of the test
};

// Stands for a layer that finds objects by point id. It records what the incoming point carries
// and knows the single id 42; any other id gives S_FALSE and a null object.
struct PointLayer : Fake<IPointIdLookup> {
  IUnknown* object = nullptr;
  LONG seenId = -1;
  // Starting at -1 makes a point at (0, 0) distinguishable from a lookup that never ran.
  double seenX = -1, seenY = -1;
  HRESULT FindByPoint(IPoint* point, IUnknown*, IUnknown** found) override {
    QueryAs<IPointIdentifier>(point)->get_PointId(&seenId);
    point->QueryCoords(&seenX, &seenY);
    *found = nullptr;
    if (seenId != 42) return S_FALSE;
    // The caller receives a reference of its own, which the test gives back with Release after
    // comparing the object.
    object->AddRef();
    *found = object;
    return S_OK;
  }
};

// Claims point ids but answers no IPointIdLookup query, so the resolver has nothing to search
// with.
struct PointTagOnly : Fake<IPointIdPicking> {};

struct Members : Fake<ILayerMembership> {
  VARIANT_BOOL answer = VARIANT_FALSE;
  HRESULT HoldsLayer(IUnknown*, VARIANT_BOOL* holds) override {
    *holds = answer;
    return S_OK;
  }
};

// Attaches a new properties object to the layer as an extension and returns that same object.
// Flags set later through the returned reference are therefore the ones the layer's extension
// holds.
Ref<ILayerGlobeProperties> GiveGlobeProperties(ILayer* layer) {
  Ref<ILayerGlobeProperties> properties;
  PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0, ILayerGlobeProperties::kIID, properties.put_void());
  QueryAs<ILayerExtensions>(layer)->AddExtension(properties.get());
  return properties;
}

struct ResolutionFixture : views_test::ViewsFixture {};

TEST_F(ResolutionFixture, ThePickedIdIsReadAsTheLayerSays) {
  Ref<ILayer> land = NewLayer(CLSID_FeatureLayer);
  Ref<IFeatureClass> fc;
  ASSERT_EQ(nimbrel::om::OpenFeatureClass(kLand, nullptr, fc.put()), S_OK);
  QueryAs<IFeatureLayer>(land.get())->putref_FeatureClass(fc.get());
  Ref<ILayerPickResolution> flags = GiveGlobeProperties(land.get()).As<ILayerPickResolution>();
  ASSERT_TRUE(flags);
  // With both flags off, id 7 means the seventh feature found, and its object id is 6 because this
  // data counts from 0. With byObjectId set, the same 7 is the object id itself. The last row sets
  // both flags to show that noResolution wins.
  struct Case {
    const char* what;
    VARIANT_BOOL noResolution, byObjectId;
    LONG id;
    HRESULT hr;
    LONGLONG oid;  // -1: no object
  } cases[] = {
      {"the id-th feature of the search", VARIANT_FALSE, VARIANT_FALSE, 7, S_OK, 6},
      {"the feature of that object id", VARIANT_FALSE, VARIANT_TRUE, 7, S_OK, 7},
      {"object id 0 is a feature too", VARIANT_FALSE, VARIANT_TRUE, 0, S_OK, 0},
      {"not resolved", VARIANT_TRUE, VARIANT_TRUE, 7, S_FALSE, -1},
  };
  for (const Case& c : cases) {
    flags->put_NoResolution(c.noResolution);
    flags->put_ResolveByObjectId(c.byObjectId);
    IUnknown* object = nullptr;
    EXPECT_EQ(sky->ResolvePickedObject(land.get(), c.id, &object), c.hr) << c.what;
    Ref<IUnknown> held(object, false);
    // Reset for each row, so a row without an object compares -1 with -1 and cannot pass or fail
    // on the previous row's id.
    LONGLONG oid = -1;
    if (object) QueryAs<IFeature>(object)->get_OID(&oid);
    EXPECT_EQ(oid, c.oid) << c.what;
  }
}

TEST_F(ResolutionFixture, PointIdentifiersAreLookedUpWithAPointCarryingTheId) {
  Ref<IPoint> target;
  ASSERT_EQ(nimbrel::om::CreatePoint(3, 4, nullptr, target.put()), S_OK);
  PointLayer points;
  points.object = target.get();
  PointTagOnly tagged;
  // The two ways of having no object differ in their result: a lookup that answers S_FALSE comes
  // back as E_FAIL, while a layer with point ids and no lookup gives S_OK with a null object.
  struct Case {
    const char* what;
    IUnknown* layer;
    LONG id;
    HRESULT hr;
    bool object;
  } cases[] = {
      {"the lookup finds it", static_cast<IPointIdLookup*>(&points), 42, S_OK, true},
      {"the lookup finds nothing", static_cast<IPointIdLookup*>(&points), 7, E_FAIL, false},
      {"point ids without a lookup", static_cast<IPointIdPicking*>(&tagged), 42, S_OK, false},
  };
  for (const Case& c : cases) {
    IUnknown* object = nullptr;
    EXPECT_EQ(sky->ResolvePickedObject(c.layer, c.id, &object), c.hr) << c.what;
    EXPECT_EQ(object != nullptr, c.object) << c.what;
    if (object) {
      // Interface pointers of one object may differ, so both sides are queried for IUnknown before
      // they are compared.
      EXPECT_EQ(QueryAs<IUnknown>(object).get(), QueryAs<IUnknown>(target.get()).get()) << c.what;
      object->Release();
    }
  }
  // The second row made the last lookup, with id 7; the tagged row never reaches this fake. The
  // zeros show that the point handed over carries only the id, with both coordinates at 0.
  EXPECT_EQ(points.seenId, 7);
  EXPECT_EQ(points.seenX, 0.0);
  EXPECT_EQ(points.seenY, 0.0);
}

TEST_F(ResolutionFixture, AGroupMayAnswerForItselfOrKeepItsMembersToItself) {
  Ref<ILayer> leaf = NewLayer(CLSID_FeatureLayer);
  Ref<ILayer> group = NewLayer(CLSID_GroupLayer);
  QueryAs<IGroupLayerTag>(group.get())->Add(leaf.get());
  Ref<ILayerCacheSettings> settings = GiveGlobeProperties(group.get()).As<ILayerCacheSettings>();
  ASSERT_TRUE(settings);
  Members says;
  // The first two rows differ in oneImage alone: the leaf stays in the group, yet the answer turns
  // from true to false. In the other two rows the container is the fake, and its own answer
  // decides.
  struct Case {
    const char* what;
    IUnknown* container;
    VARIANT_BOOL answer, oneImage;
    bool contained;
  } cases[] = {
      {"a member of a group", group.get(), VARIANT_FALSE, VARIANT_FALSE, true},
      {"a group drawn as one image", group.get(), VARIANT_FALSE, VARIANT_TRUE, false},
      {"a layer that says it holds it", static_cast<ILayerMembership*>(&says), VARIANT_TRUE, VARIANT_FALSE, true},
      {"a layer that says it does not", static_cast<ILayerMembership*>(&says), VARIANT_FALSE, VARIANT_FALSE, false},
  };
  for (const Case& c : cases) {
    says.answer = c.answer;
    settings->put_RasterizeGroup(c.oneImage);
    EXPECT_EQ(sky->LayerContains(c.container, leaf.get()), c.contained) << c.what;
  }
  QueryAs<IGroupLayerTag>(group.get())->Clear();
}

TEST_F(ResolutionFixture, AnItemOfAVectorContainerIsTheFeatureItShows) {
  // The feature's own record, live for this display, and a container whose
  // second part shows feature 77 of it.
  gmxiDataSet own(static_cast<SimpleSkyvane*>(sky));
  // A part names its owner by the record's address kept as an integer, so the resolver has to
  // match that number to a live record.
  const auto address = reinterpret_cast<uint64_t>(&own);
  auto* list = new VectorContainerList();
  list->idBase = NextVectorIdBase();
  list->primary = new GCVertices();
  // Three parts make the offsets 0 to 2 from idBase valid; the rows with -1 and 3 sit just outside
  // on either side.
  list->primary->SetPartCount(3);
  list->primary->Part(1)->pickOwner = address;
  list->primary->Part(1)->featureId = 77;
  list->primary->Part(2)->pickOwner = 0x1234567890ull;  // no record of this display
  const int64_t key = 0x7F00F00D;
  // The redirect receives only an id, so the list has to be in the display's table before the rows
  // run.
  sky->recordHash.SetAt(key, list);
  struct Case {
    const char* what;
    int64_t offset;
    bool found;
  } cases[] = {
      {"the part's feature", 1, true},
      {"a part whose owner is no record of the display", 2, false},
      {"below the container's ids", -1, false},
      {"beyond its parts", 3, false},
  };
  for (const Case& c : cases) {
    gmxiDataSet* record = nullptr;
    int32_t featureId = -1;
    EXPECT_EQ(sky->RedirectVectorContainerPick(nullptr, static_cast<int32_t>(list->idBase + c.offset), &record,
                                               &featureId),
              c.found)
        << c.what;
    if (c.found) {
      EXPECT_EQ(record, &own) << c.what;
      EXPECT_EQ(featureId, 77) << c.what;
    }
  }
  // The entry goes before the list is deleted, otherwise the display's table would keep a pointer
  // to freed memory.
  sky->recordHash.RemoveKey(key);
  delete list;
}

}  // namespace
