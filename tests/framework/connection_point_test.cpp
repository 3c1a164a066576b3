// Connection points, their container and the enumerators.
#include <gtest/gtest.h>

#include "framework/ConnectionPoint.h"
#include "framework/ConnectionPointContainer.h"
#include "framework/Enumerator.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "tests/framework/TestObjects.h"

namespace {

using nimbrel::test::IOuterOnly;
using nimbrel::test::IWidget;
using nimbrel::test::Widget;
using velmar::ConnectionPointContainer;

const IID kOtherEvents = MakeGuid("6A0C1F53-2E41-4C1B-9B0E-3D1F7A5C2B10");

// The fixture owns one reference on the container and one on its IWidget point. Widget::live
// counts living sinks, so each test also checks for leaks: after both releases the count must be
// back to 0.
struct PointFixture : ::testing::Test {
  void SetUp() override {
    container = new ConnectionPointContainer();
    ASSERT_EQ(container->AddConnectionPoint(__uuidof(IWidget)), S_OK);
    ASSERT_EQ(container->FindConnectionPoint(__uuidof(IWidget), &point), S_OK);
  }
  void TearDown() override {
    // Sinks a test leaves advised are still held by the point here. They go away with the point
    // and container, which is why the live count is read only after both releases.
    point->Release();
    container->InternalRelease();
    EXPECT_EQ(Widget::live.load(), 0);
    // A test that arms an allocation failure must also use it up, or the leftover would break an
    // allocation in a later test.
    EXPECT_EQ(velmar::BaseArrayAllocationFailuresForTests, 0);
  }
  // A new sink; the point's reference keeps it alive after the test's is dropped.
  DWORD AdviseNewSink(HRESULT expected = S_OK) {
    auto* sink = new Widget();
    // The odd start value shows whether Advise really wrote the cookie.
    DWORD cookie = 12345;
    EXPECT_EQ(point->Advise(sink->GetNonDelegatingUnknown(), &cookie), expected);
    sink->InternalRelease();
    return cookie;
  }
  ConnectionPointContainer* container = nullptr;
  IConnectionPoint* point = nullptr;
};

// Cookies come from a counter that only moves forward. Removing 101 leaves a gap and the next sink
// gets 102, so an old cookie cannot end a newer connection.
TEST_F(PointFixture, CookiesStartAt100AndAreNotReused) {
  EXPECT_EQ(AdviseNewSink(), 100u);
  EXPECT_EQ(AdviseNewSink(), 101u);
  EXPECT_EQ(point->Unadvise(101), S_OK);
  EXPECT_EQ(Widget::live.load(), 1);
  EXPECT_EQ(AdviseNewSink(), 102u);
}

// Cookie 0 is refused as an argument, since failed Advise calls hand it out, while an unknown
// cookie such as 555 is merely not found. A second Unadvise with the same cookie counts as
// unknown.
TEST_F(PointFixture, UnadviseErrors) {
  EXPECT_EQ(point->Unadvise(100), CONNECT_E_NOCONNECTION);  // no entries at all
  AdviseNewSink();
  EXPECT_EQ(point->Unadvise(0), E_INVALIDARG);
  EXPECT_EQ(point->Unadvise(555), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(100), S_OK);
  EXPECT_EQ(point->Unadvise(100), CONNECT_E_NOCONNECTION);
}

TEST_F(PointFixture, SinkWithoutTheInterfaceCannotConnect) {
  // An object that answers IUnknown only.
  auto* plain = new velmar::Unknown();
  // Starting at 7 makes the 0 below a proof that Advise clears the cookie on failure.
  DWORD cookie = 7;
  EXPECT_EQ(point->Advise(plain->GetNonDelegatingUnknown(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  // A count of 1 is the creation reference alone, so the refused Advise left nothing behind.
  EXPECT_EQ(plain->GetReferenceCount(), 1u);
  plain->InternalRelease();
}

TEST_F(PointFixture, FailedGrowthRefusesTheSinkAndKeepsTheCookie) {
  for (int i = 0; i < 4; ++i) AdviseNewSink();  // the first block holds four entries
  auto* sink = new Widget();
  DWORD cookie = 9;
  // One failure is armed. The fifth sink needs the array to grow past its four entries, so that
  // growth is the allocation that fails.
  velmar::BaseArrayAllocationFailuresForTests = 1;
  EXPECT_EQ(point->Advise(sink->GetNonDelegatingUnknown(), &cookie), E_OUTOFMEMORY);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(sink->GetReferenceCount(), 1u);  // nothing kept on it
  sink->InternalRelease();
  // The four sinks took 100 to 103. The refused one used up no number, so the next success gets
  // 104.
  EXPECT_EQ(AdviseNewSink(), 104u);
}

// While an enumerator is open, Unadvise only marks the entry, so positions in the list stay valid.
// The marked sink is released when the last enumerator, clones included, is gone.
TEST_F(PointFixture, UnadviseDuringEnumerationIsDeferred) {
  AdviseNewSink();
  AdviseNewSink();
  AdviseNewSink();
  IEnumConnections* connections = nullptr;
  ASSERT_EQ(point->EnumConnections(&connections), S_OK);
  EXPECT_EQ(point->Unadvise(101), S_OK);
  EXPECT_EQ(Widget::live.load(), 3);  // still in place

  // Three are asked for but only 100 and 102 are delivered, and a short delivery is reported as
  // S_FALSE with the count in fetched.
  CONNECTDATA data[3] = {};
  ULONG fetched = 99;
  EXPECT_EQ(connections->Next(3, data, &fetched), S_FALSE);  // the marked one is passed over
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(data[0].dwCookie, 100u);
  EXPECT_EQ(data[1].dwCookie, 102u);
  // Next hands out a reference with each pUnk, and the caller must release it. Kept references
  // would also spoil the live counts below.
  data[0].pUnk->Release();
  data[1].pUnk->Release();

  IEnumConnections* clone = nullptr;
  ASSERT_EQ(connections->Clone(&clone), S_OK);
  connections->Release();
  EXPECT_EQ(Widget::live.load(), 3);  // the clone keeps the enumeration open
  clone->Release();
  // Releasing the clone closed the enumeration, so the marked sink 101 was dropped and two of the
  // three remain.
  EXPECT_EQ(Widget::live.load(), 2);
  EXPECT_EQ(point->Unadvise(101), CONNECT_E_NOCONNECTION);
}

TEST_F(PointFixture, EnumConnectionsNextSkipReset) {
  // A non-null start value shows that the failing call clears the out pointer.
  IEnumConnections* empty = reinterpret_cast<IEnumConnections*>(1);
  EXPECT_EQ(point->EnumConnections(&empty), OLE_E_NOCONNECTION);
  EXPECT_EQ(empty, nullptr);

  for (int i = 0; i < 4; ++i) AdviseNewSink();
  IEnumConnections* connections = nullptr;
  ASSERT_EQ(point->EnumConnections(&connections), S_OK);
  CONNECTDATA data[2] = {};
  EXPECT_EQ(connections->Next(2, data, nullptr), E_POINTER);  // more than one needs a count
  EXPECT_EQ(connections->Next(1, nullptr, nullptr), E_POINTER);
  // Neither refused call moved the position, so this one still delivers the first connection, 100.
  // For a single item the count may be null.
  EXPECT_EQ(connections->Next(1, data, nullptr), S_OK);
  EXPECT_EQ(data[0].dwCookie, 100u);
  data[0].pUnk->Release();
  // This passes over 101 and 102 and leaves only 103, so the request for two below gets one and
  // S_FALSE.
  EXPECT_EQ(connections->Skip(2), S_OK);
  ULONG fetched = 0;
  EXPECT_EQ(connections->Next(2, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(data[0].dwCookie, 103u);
  data[0].pUnk->Release();
  // Nothing is left to skip, and falling short is S_FALSE, not an error.
  EXPECT_EQ(connections->Skip(1), S_FALSE);
  EXPECT_EQ(connections->Reset(), S_OK);
  EXPECT_EQ(connections->Next(2, data, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  data[0].pUnk->Release();
  data[1].pUnk->Release();
  connections->Release();
}

TEST_F(PointFixture, PointKnowsItsInterfaceAndContainer) {
  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, __uuidof(IWidget));
  IConnectionPointContainer* back = nullptr;
  // The container comes back with a reference of its own, which the test must release or the
  // container would outlive TearDown.
  ASSERT_EQ(point->GetConnectionPointContainer(&back), S_OK);
  EXPECT_EQ(back, static_cast<IConnectionPointContainer*>(container));
  back->Release();
}

// Points are found by IID and enumerated in the order they were added: the fixture's IWidget point
// first, then kOtherEvents.
TEST_F(PointFixture, ContainerFindsPointsInOrder) {
  IConnectionPoint* missing = reinterpret_cast<IConnectionPoint*>(1);
  EXPECT_EQ(container->FindConnectionPoint(kOtherEvents, &missing), E_NOINTERFACE);
  EXPECT_EQ(missing, nullptr);
  ASSERT_EQ(container->AddConnectionPoint(kOtherEvents), S_OK);
  IConnectionPoint* other = nullptr;
  ASSERT_EQ(container->FindConnectionPoint(kOtherEvents, &other), S_OK);
  EXPECT_NE(other, point);

  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* got[5] = {};
  ULONG fetched = 0;
  // The Reset undoes this Skip. Without it, Next below would deliver one point instead of two.
  EXPECT_EQ(points->Skip(1), S_OK);
  EXPECT_EQ(points->Reset(), S_OK);
  // Unlike the connection enumerator, a partial delivery counts as S_OK here. S_FALSE comes only
  // when nothing is left, so callers must read fetched.
  EXPECT_EQ(points->Next(5, got, &fetched), S_OK);  // 2 left of 5 asked
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(got[0], point);
  EXPECT_EQ(got[1], other);
  EXPECT_EQ(got[2], nullptr);
  got[0]->Release();
  got[1]->Release();
  EXPECT_EQ(points->Next(1, got, &fetched), S_FALSE);
  // This enumerator wants the count pointer even when one item is asked for.
  EXPECT_EQ(points->Next(1, got, nullptr), E_POINTER);

  IEnumConnectionPoints* clone = nullptr;
  EXPECT_EQ(points->Clone(nullptr), E_POINTER);
  ASSERT_EQ(points->Clone(&clone), S_OK);
  EXPECT_EQ(clone->Skip(2), S_FALSE);
  clone->Release();
  points->Release();
  other->Release();
}

TEST(ConnectionPointContainer, WithoutPointsHasNothingToEnumerate) {
  auto* container = new ConnectionPointContainer();
  IEnumConnectionPoints* points = reinterpret_cast<IEnumConnectionPoints*>(1);
  // An empty container yields an error and a null pointer instead of an enumerator with no items.
  EXPECT_EQ(container->EnumConnectionPoints(&points), OLE_E_NOCONNECTION);
  EXPECT_EQ(points, nullptr);
  IConnectionPointContainer* itf = nullptr;
  ASSERT_EQ(container->InternalQueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&itf)), S_OK);
  itf->Release();
  EXPECT_EQ(std::u16string(container->GetClassName()), u"ConnectionPointContainer");
  container->InternalRelease();
}

// ---------------------------------------------------------- layer enumerator

// The reference count of a host object, read through AddRef/Release.
ULONG RefCount(IUnknown* object) {
  // Release returns the count after its own decrement, which equals the count before the AddRef.
  // The caller needs a live reference, or the Release would destroy the object.
  object->AddRef();
  return object->Release();
}

// The enumerator keeps its layers and its owner alive by itself. The test drops its own references
// early and then walks the list twice.
TEST(LayerEnumerator, WalksItsOwnReferences) {
  // The group layer is created by class ID below, so its class has to be registered first.
  nimbrel::om::RegisterObjectModelClasses();
  auto* owner = new Widget();
  ILayer* layers[2] = {};
  for (ILayer*& layer : layers)
    ASSERT_EQ(PlinCreateInstance(CLSID_GroupLayer, nullptr, CLSCTX_ALL, __uuidof(ILayer),
                                 reinterpret_cast<void**>(&layer)),
              S_OK);
  velmar::BaseArray<ILayer*> list;
  for (ILayer* layer : layers) list.Add(layer);
  auto* enumerator = new velmar::LayerEnumerator(owner->GetNonDelegatingUnknown(), list, true);
  for (ILayer* layer : layers) {
    // One reference is the test's and the other was added by the enumerator.
    EXPECT_EQ(RefCount(layer), 2u);
    layer->Release();  // the enumerator's references keep them
  }
  owner->InternalRelease();
  EXPECT_EQ(Widget::live.load(), 1);  // the enumerator holds its owner

  IEnumLayer* itf = nullptr;
  ASSERT_EQ(enumerator->InternalQueryInterface(__uuidof(IEnumLayer), reinterpret_cast<void**>(&itf)), S_OK);
  // The interface pointer now holds the enumerator, so the creation reference can go. That makes
  // the final Release return 0.
  enumerator->InternalRelease();
  ILayer* layer = nullptr;
  EXPECT_EQ(itf->Next(nullptr), E_POINTER);
  // The null call before did not advance, so the first layer is still delivered.
  ASSERT_EQ(itf->Next(&layer), S_OK);
  EXPECT_EQ(layer, layers[0]);
  layer->Release();
  ASSERT_EQ(itf->Next(&layer), S_OK);
  layer->Release();
  EXPECT_EQ(itf->Next(&layer), S_FALSE);
  EXPECT_EQ(layer, nullptr);
  EXPECT_EQ(itf->Reset(), S_OK);
  ASSERT_EQ(itf->Next(&layer), S_OK);
  EXPECT_EQ(layer, layers[0]);
  layer->Release();
  // The last reference destroys the enumerator, which lets go of its owner too. The live count
  // below drops to 0.
  EXPECT_EQ(itf->Release(), 0u);
  EXPECT_EQ(Widget::live.load(), 0);
}

}  // namespace
