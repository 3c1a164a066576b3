// Class factories: creation, aggregation rules, failures that never escape,
// server locks and the per-thread singleton.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "framework/ClassFactory.h"
#include "tests/framework/TestObjects.h"

namespace {

using nimbrel::test::IWidget;
using nimbrel::test::Outer;
using nimbrel::test::Widget;

enum class Failure { None, BadAlloc, Runtime, Integer };

// A widget whose constructor fails after its base parts are built, so that
// the unwinding has something to destroy.
class Fragile : public Widget {
 public:
  // Static because the factory builds the object itself and passes nothing but the outer pointer,
  // which leaves the test no other way to choose the failure. SetUp resets it for each test.
  static inline Failure failure = Failure::None;
  // The Widget base is complete before the body throws, so its destructor runs during unwinding
  // and takes the live count back down.
  explicit Fragile(IUnknown* outer) : Widget(outer) {
    switch (failure) {
      case Failure::BadAlloc: throw std::bad_alloc();
      case Failure::Runtime: throw std::runtime_error("broken");
      case Failure::Integer: throw 42;
      case Failure::None: break;
    }
  }
};

// Gives each test a fresh factory and checks afterwards that no reference, widget or object count
// is left over. Tests that expect a failed creation rely on these closing checks to prove the
// cleanup.
struct FactoryFixture : ::testing::Test {
  void SetUp() override {
    Fragile::failure = Failure::None;
    factory = new velmar::ClassFactory<Fragile>();
    // Read while the factory is already alive, but compared after its last release, so the two
    // match only if the factory itself adds nothing to the count.
    objectsBefore = velmar::GlobalObjectCount.load();
  }
  void TearDown() override {
    // Zero means that the test gave back each reference it took on the factory.
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(Widget::live.load(), 0);
    EXPECT_EQ(velmar::GlobalObjectCount.load(), objectsBefore);
  }
  velmar::ClassFactory<Fragile>* factory = nullptr;
  LONG objectsBefore = 0;
};

TEST_F(FactoryFixture, AnswersItsTwoInterfacesOnly) {
  void* out = nullptr;
  EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, &out), S_OK);
  EXPECT_EQ(out, static_cast<IClassFactory*>(factory));
  // A successful query adds a reference, which has to go back before TearDown expects zero.
  factory->Release();
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &out), S_OK);
  factory->Release();
  // A non-null start value makes it visible that the failed query clears the pointer.
  out = reinterpret_cast<void*>(1);
  // ISingleton belongs to the singleton factory tested further down, not to this one.
  EXPECT_EQ(factory->QueryInterface(__uuidof(ISingleton), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST_F(FactoryFixture, CreatesWithTheCallerHoldingTheOnlyReference) {
  IWidget* widget = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IWidget), reinterpret_cast<void**>(&widget)), S_OK);
  EXPECT_EQ(velmar::GlobalObjectCount.load(), objectsBefore + 1);
  // A result of 0 shows that neither the factory nor the creation step kept a reference of its
  // own.
  EXPECT_EQ(widget->Release(), 0u);
}

TEST_F(FactoryFixture, UnknownInterfaceDestroysTheNewObject) {
  void* out = reinterpret_cast<void*>(1);
  // No widget answers this id. The caller receives nothing it could release, so the factory has to
  // destroy the object, which TearDown confirms through the live count.
  EXPECT_EQ(factory->CreateInstance(nullptr, MakeGuid("00000000-1111-2222-3333-444444444444"), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST_F(FactoryFixture, AggregationNeedsIUnknown) {
  Outer outer;
  void* out = reinterpret_cast<void*>(1);
  // COM lets an aggregated object be created only through IUnknown, because the outer object needs
  // the inner one's non-delegating unknown to control its lifetime.
  EXPECT_EQ(factory->CreateInstance(&outer, __uuidof(IWidget), &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Widget::live.load(), 0);

  IUnknown* inner = nullptr;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  EXPECT_EQ(Widget::live.load(), 1);
  EXPECT_EQ(outer.count.load(), 1u);  // the outer is not counted by the inner unknown
  // This release works on the inner object's own count. Had it been delegated, it would have
  // lowered the outer's count instead and left the widget alive.
  EXPECT_EQ(inner->Release(), 0u);
}

// Pairs what the constructor throws with the result that CreateInstance must turn it into.
struct FailureCase {
  Failure failure;
  HRESULT expected;
};

class FactoryFailure : public FactoryFixture, public ::testing::WithParamInterface<FailureCase> {};

// Exceptions must not cross a COM call, so each one has to come back as a result code with a null
// pointer, both for a plain object and for an aggregated one.
TEST_P(FactoryFailure, ConstructorExceptionsBecomeResults) {
  Fragile::failure = GetParam().failure;
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, __uuidof(IWidget), &out), GetParam().expected);
  EXPECT_EQ(out, nullptr);
  Outer outer;
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &out), GetParam().expected);
  EXPECT_EQ(out, nullptr);
}

// Running out of memory keeps its own code, while other failures become E_FAIL. The thrown integer
// is not derived from std::exception, so a handler for that type alone would miss it.
INSTANTIATE_TEST_SUITE_P(Throws, FactoryFailure,
                         ::testing::Values(FailureCase{Failure::BadAlloc, E_OUTOFMEMORY},
                                           FailureCase{Failure::Runtime, E_FAIL},
                                           FailureCase{Failure::Integer, E_FAIL}));

// Server locks go into the same global count as living objects. Two locks raise it by 2, and each
// needs its own unlock.
TEST_F(FactoryFixture, LockServerCountsAsAnObject) {
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(velmar::GlobalObjectCount.load(), objectsBefore + 2);
  factory->LockServer(FALSE);
  factory->LockServer(FALSE);
  EXPECT_EQ(velmar::GlobalObjectCount.load(), objectsBefore);
}

// ------------------------------------------------------------ singleton

struct SingletonFixture : ::testing::Test {
  void SetUp() override { factory = new velmar::SingletonClassFactory<Widget>(); }
  // The factory's own reference keeps the instance alive, so it is dropped before the live count
  // is checked. The call reaches the instance of the test's thread; other threads must release
  // theirs themselves.
  void TearDown() override {
    factory->ReleaseInstance();
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(Widget::live.load(), 0);
  }
  // Each call hands out a counted reference that the caller must release, even when the instance
  // already existed.
  IWidget* Create() {
    IWidget* widget = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, __uuidof(IWidget), reinterpret_cast<void**>(&widget)), S_OK);
    return widget;
  }
  velmar::SingletonClassFactory<Widget>* factory = nullptr;
};

TEST_F(SingletonFixture, OneInstancePerThread) {
  IWidget* first = Create();
  IWidget* second = Create();
  EXPECT_EQ(first, second);

  // The second thread gives back both the caller's reference and the factory's before it ends,
  // because TearDown could not do so from the main thread.
  IWidget* other = nullptr;
  std::thread([&] {
    other = Create();
    other->Release();
    factory->ReleaseInstance();  // that thread's instance goes with it
  }).join();
  // The other widget is already destroyed here, yet the comparison is sound: the first one was
  // alive throughout, so the two could not share an address.
  EXPECT_NE(other, first);
  EXPECT_EQ(Widget::live.load(), 1);

  first->Release();
  second->Release();
}

TEST_F(SingletonFixture, ReleasesOnlyAnUnsharedInstance) {
  IWidget* widget = Create();
  // The call reports success even though the instance is shared and therefore stays.
  ASSERT_EQ(factory->ReleaseInstance(), S_OK);
  EXPECT_EQ(Widget::live.load(), 1);  // the caller still holds it
  widget->Release();
  EXPECT_EQ(Widget::live.load(), 1);  // the factory's reference keeps it
  // Now the factory holds the last reference, so the same call destroys the widget.
  ASSERT_EQ(factory->ReleaseInstance(), S_OK);
  EXPECT_EQ(Widget::live.load(), 0);
  // A later call makes a new one.
  IWidget* again = Create();
  // The factory still holds this second instance; TearDown lets it go.
  again->Release();
}

TEST_F(SingletonFixture, ReleaseInstanceLeavesOtherThreadsAlone) {
  IWidget* widget = Create();
  widget->Release();
  // The main thread's widget is held by the factory alone, so it would be destroyed if the call
  // looked beyond its own thread. This thread has created no instance.
  std::thread([&] { factory->ReleaseInstance(); }).join();
  EXPECT_EQ(Widget::live.load(), 1);
}

TEST_F(SingletonFixture, RefusesAggregationAndUnknownInterfaces) {
  Outer outer;
  void* out = reinterpret_cast<void*>(1);
  // Unlike the plain factory, this one refuses an outer object even when IUnknown is asked for,
  // since a shared instance cannot belong to one outer.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, __uuidof(nimbrel::test::IOuterOnly), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Widget::live.load(), 0);  // the failed instance was not kept
}

TEST_F(SingletonFixture, SingletonInterfaceForwardsToTheFactory) {
  ISingleton* singleton = nullptr;
  ASSERT_EQ(factory->QueryInterface(__uuidof(ISingleton), reinterpret_cast<void**>(&singleton)), S_OK);
  IClassFactory* back = nullptr;
  // Going back from ISingleton must lead to the same class factory pointer, so both interfaces
  // belong to one object.
  ASSERT_EQ(singleton->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&back)), S_OK);
  EXPECT_EQ(back, static_cast<IClassFactory*>(factory));
  back->Release();
  IWidget* widget = Create();
  widget->Release();
  // The widget was released just before, so it is unshared and the call really destroys it.
  EXPECT_EQ(singleton->ReleaseInstance(), S_OK);
  EXPECT_EQ(Widget::live.load(), 0);
  // Like the release of back above, this returns a queried reference, so that the factory reaches
  // zero in TearDown.
  singleton->Release();
}

}  // namespace
