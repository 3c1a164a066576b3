// The host's globe object: its interfaces over one layer list, the scene's
// spatial reference, the keyed object set and the view-event connection point.
#include <gtest/gtest.h>

#include <array>

#include "om_test_support.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

// Creation goes by class id, so the classes are registered first. A failed creation is only an
// EXPECT failure and returns an empty Ref, so a test that cannot go on without the globe has to
// assert on the result itself.
Ref<IGlobeObject> NewGlobe() {
  omtest::Register();
  Ref<IGlobeObject> globe;
  EXPECT_EQ(PlinCreateInstance(CLSID_Globe, nullptr, 0, IGlobeObject::kIID, globe.put_void()), S_OK);
  return globe;
}

Ref<ILayer> NewLayer(const CLSID& clsid) {
  omtest::Register();
  Ref<ILayer> layer;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, 0, ILayer::kIID, layer.put_void()), S_OK);
  return layer;
}

// COM lets two interface pointers of one object differ in address, and only the pointer answered
// for IUnknown has to be the same each time. That is why both sides are queried for IUnknown
// before they are compared.
TEST(GlobeObject, AnswersEveryInterfaceOnOneIdentity) {
  Ref<IGlobeObject> globe = NewGlobe();
  ASSERT_TRUE(globe);
  Ref<IUnknown> identity = QueryAs<IUnknown>(globe.get());
  const IID iids[] = {IGlobe::kIID, IGlobeScene::kIID, IGlobeLayers::kIID, IMap::kIID,
                      IKeyedObjectSetSource::kIID, IGlobeLayerRefresh::kIID, IID_IConnectionPointContainer};
  for (const IID& iid : iids) {
    IUnknown* itf = nullptr;
    ASSERT_EQ(globe->QueryInterface(iid, reinterpret_cast<void**>(&itf)), S_OK);
    EXPECT_EQ(QueryAs<IUnknown>(itf).get(), identity.get());
    // QueryInterface handed over a counted reference in a raw pointer that no Ref owns, so it must
    // be given back by hand or the globe would outlive the test.
    itf->Release();
  }
}

TEST(GlobeObject, UnitsAreMetresUntilSet) {
  Ref<IGlobeObject> globe = NewGlobe();
  Ref<IGlobe> asGlobe = globe.As<IGlobe>();
  LONG units = 0;
  EXPECT_EQ(asGlobe->get_DistanceUnits(&units), S_OK);
  EXPECT_EQ(units, 9);
  asGlobe->put_DistanceUnits(3);
  globe->get_DistanceUnits(&units);  // the same slot through the globe's own interface
  EXPECT_EQ(units, 3);
  EXPECT_EQ(asGlobe->get_DistanceUnits(nullptr), E_POINTER);
}

TEST(GlobeObject, SceneReferenceIsWgs84UnlessSet) {
  Ref<IGlobeScene> scene = NewGlobe().As<IGlobeScene>();
  Ref<ISpatialReference> reference;
  ASSERT_EQ(scene->get_SpatialReference(reference.put()), S_OK);
  // The test holds no pointer to the default reference, so it compares by meaning; the reference
  // it puts itself is checked by address below.
  EXPECT_TRUE(nimbrel::om::SameSpatialReference(reference.get(), omtest::Code(4326).get()));
  Ref<ISpatialReference> cube = omtest::Code(54051);
  scene->putref_SpatialReference(cube.get());
  scene->get_SpatialReference(reference.put());
  EXPECT_EQ(reference.get(), cube.get());
  // Null is a valid argument here: it brings back the WGS84 default instead of leaving the scene
  // without a reference.
  scene->putref_SpatialReference(nullptr);
  scene->get_SpatialReference(reference.put());
  EXPECT_TRUE(nimbrel::om::SameSpatialReference(reference.get(), omtest::Code(4326).get()));
}

TEST(GlobeObject, DrawingExtentNarrowsTheSceneExtentUntilCleared) {
  Ref<IGlobeObject> globe = NewGlobe();
  Ref<IGlobeScene> scene = globe.As<IGlobeScene>();
  Ref<IGlobeDrawingExtent> drawing = globe.As<IGlobeDrawingExtent>();
  ASSERT_TRUE(drawing);
  // Reads back through IGlobeScene while the narrowing is done through IGlobeDrawingExtent, so a
  // change seen here proves that the two interfaces share state. The order is xmin, ymin, xmax,
  // ymax.
  auto extentOf = [&] {
    Ref<IEnvelope> e;
    EXPECT_EQ(scene->get_Extent(e.put()), S_OK);
    std::array<double, 4> box{};
    e->QueryCoords(&box[0], &box[1], &box[2], &box[3]);
    return box;
  };
  using Box = std::array<double, 4>;
  EXPECT_EQ(extentOf(), (Box{-180, -90, 180, 90}));
  Ref<IEnvelope> tile, empty, current;
  nimbrel::om::CreateEnvelope(22.5, -22.5, 45, 0, nullptr, tile.put());
  // QueryCurrentExtent fills an envelope the caller already has, so one is created first. Its
  // zeros differ from the tile, which shows that the call really wrote to it.
  nimbrel::om::CreateEnvelope(0, 0, 0, 0, nullptr, current.put());
  ASSERT_EQ(drawing->SetDrawingExtent(tile.get()), S_OK);
  EXPECT_EQ(extentOf(), (Box{22.5, -22.5, 45, 0}));
  ASSERT_EQ(drawing->QueryCurrentExtent(current.get()), S_OK);
  Box box{};
  current->QueryCoords(&box[0], &box[1], &box[2], &box[3]);
  EXPECT_EQ(box, (Box{22.5, -22.5, 45, 0}));
  ASSERT_EQ(drawing->SetDrawingExtent(nullptr), S_OK);
  EXPECT_EQ(extentOf(), (Box{-180, -90, 180, 90}));
  EXPECT_EQ(scene->get_Extent(nullptr), E_POINTER);
  EXPECT_EQ(drawing->QueryCurrentExtent(nullptr), E_POINTER);
}

TEST(GlobeObject, LayerListIsSharedByTheMapAndTheLayerAccess) {
  Ref<IGlobeObject> globe = NewGlobe();
  Ref<IGlobeLayers> layers = globe.As<IGlobeLayers>();
  Ref<IMap> map = globe.As<IMap>();
  Ref<IUnknown> first;
  // An empty list answers S_FALSE, which is a success code; callers must look at the pointer or
  // compare with S_OK, as SUCCEEDED would not tell the cases apart.
  EXPECT_EQ(layers->get_GlobeLayer(first.put()), S_FALSE);
  EXPECT_FALSE(first);
  Ref<ILayer> raster = NewLayer(CLSID_RasterLayer);
  Ref<ILayer> group = NewLayer(CLSID_GroupLayer);
  Ref<ILayer> member = NewLayer(CLSID_FeatureLayer);
  // The member goes into the group and not into the globe, so the globe's count stays at 2 and the
  // member turns up only in a recursive walk.
  group.As<IGroupLayerTag>()->Add(member.get());
  EXPECT_EQ(layers->AddLayer(nullptr), E_INVALIDARG);
  layers->AddLayer(raster.get());
  layers->AddLayer(group.get());
  LONG count = 0;
  map->get_LayerCount(&count);
  EXPECT_EQ(count, 2);
  Ref<ILayer> second;
  EXPECT_EQ(map->get_Layer(1, second.put()), S_OK);
  EXPECT_EQ(second.get(), group.get());
  // Indices run from 0 to count - 1, so with two layers 2 is the first one refused.
  EXPECT_EQ(map->get_Layer(2, second.put()), E_INVALIDARG);
  EXPECT_EQ(layers->get_GlobeLayer(first.put()), S_OK);
  // The first layer comes back as IUnknown, so it is compared with the identity pointer of the
  // raster layer and not with its ILayer pointer.
  EXPECT_EQ(first.get(), QueryAs<IUnknown>(raster.get()).get());

  // Enumeration by type, with and without the members of groups.
  const struct {
    const IID* type;
    VARIANT_BOOL recursive;
    // A null type means no filter. The raster and the group give 2, and recursion adds the group's
    // member for 3. The feature layer sits inside the group, so it is found 0 times flat and once
    // recursively.
    int expected;
  } cases[] = {{nullptr, VARIANT_FALSE, 2}, {nullptr, VARIANT_TRUE, 3}, {&IFeatureLayer::kIID, VARIANT_FALSE, 0},
               {&IFeatureLayer::kIID, VARIANT_TRUE, 1}, {&IRasterLayer::kIID, VARIANT_TRUE, 1}};
  for (const auto& c : cases) {
    Ref<IEnumLayer> walk;
    ASSERT_EQ(map->get_Layers(c.type, c.recursive, walk.put()), S_OK);
    int n = 0;
    Ref<ILayer> item;
    while (walk->Next(item.put()) == S_OK) ++n;
    EXPECT_EQ(n, c.expected);
    // The walk has run to its end here; Reset must make it usable again, and a walk without
    // matches must still end at once.
    walk->Reset();
    EXPECT_EQ(walk->Next(item.put()) == S_OK, c.expected > 0);
  }
  layers->ClearLayers();
  layers->get_LayerCount(&count);
  EXPECT_EQ(count, 0);
}

TEST(GlobeObject, KeyedSetWalksPairsInOrder) {
  Ref<IKeyedObjectSet> set;
  NewGlobe().As<IKeyedObjectSetSource>()->get_KeyedObjects(set.put());
  ASSERT_TRUE(set);
  Ref<ILayer> a = NewLayer(CLSID_RasterLayer);
  Ref<ILayer> b = NewLayer(CLSID_RasterLayer);
  set->Add(7, a.get());
  set->Add(-2, b.get());
  set->Add(7, b.get());  // a key again replaces its object
  LONG count = 0;
  set->get_Count(&count);
  // Three Adds with two distinct keys leave two pairs.
  EXPECT_EQ(count, 2);
  set->Reset();
  LONG key = 0;
  Ref<IUnknown> object;
  ASSERT_EQ(set->Next(&key, object.put()), S_OK);
  // Key 7 comes before -2, so the walk follows the order of first insertion: it is not sorted, and
  // replacing the object of 7 did not move it to the end.
  EXPECT_EQ(key, 7);
  EXPECT_EQ(object.get(), static_cast<IUnknown*>(b.get()));
  ASSERT_EQ(set->Next(&key, object.put()), S_OK);
  EXPECT_EQ(key, -2);
  // At the end the out pointer is cleared as well; it still held the object of key -2 from the
  // step before.
  EXPECT_EQ(set->Next(&key, object.put()), S_FALSE);
  EXPECT_FALSE(object);
  // The set class is creatable on its own (the data sources copy into one).
  Ref<IKeyedObjectSet> copy;
  EXPECT_EQ(PlinCreateInstance(CLSID_KeyedObjectSet, nullptr, 0, IKeyedObjectSet::kIID, copy.put_void()), S_OK);
}

TEST(GlobeObject, RefreshIsLeftToTheDisplay) {
  Ref<ILayer> layer = NewLayer(CLSID_RasterLayer);
  EXPECT_EQ(NewGlobe().As<IGlobeLayerRefresh>()->RefreshLayer(layer.get()), S_FALSE);
}

TEST(GlobeObject, ViewEventsAcceptSinks) {
  Ref<IGlobeObject> globe = NewGlobe();
  Ref<IConnectionPointContainer> container = globe.As<IConnectionPointContainer>();
  Ref<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(IID_IConnectionPoint, point.put()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(IID_IActiveViewEvents, point.put()), S_OK);
  // The layer merely gives the connection point an object to hold, since this test fires no event
  // at it.
  Ref<ILayer> sink = NewLayer(CLSID_RasterLayer);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink.get(), &cookie), S_OK);
  EXPECT_EQ(nimbrel::om::CountGlobeViewEventSinks(globe.get()), 1);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  // A cookie is good for one Unadvise. Using it again reports an error instead of passing
  // silently.
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(nimbrel::om::CountGlobeViewEventSinks(globe.get()), 0);
}

}  // namespace
