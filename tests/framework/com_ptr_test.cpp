// ComPtr and the typed helpers built on it.
#include <gtest/gtest.h>

#include "framework/ClassIDImpl.h"
#include "framework/ComHelpers.h"
#include "framework/ComPtr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Registration.h"
#include "tests/framework/TestObjects.h"

namespace {

using nimbrel::test::IOuterOnly;
using nimbrel::test::IWidget;
using nimbrel::test::Widget;
using velmar::ComPtr;

struct ComPtrFixture : ::testing::Test {
  // Runs after the test's local pointers are gone, so a widget still alive means a leaked
  // reference.
  void TearDown() override { EXPECT_EQ(Widget::live.load(), 0); }
};

// A fresh widget held by a ComPtr that owns the creation reference.
ComPtr<IWidget> NewWidget() {
  // A new widget starts with one reference. Attach takes that one over without adding another, so
  // the count is 1 when the pointer is returned.
  ComPtr<IWidget> p;
  p.Attach(static_cast<IWidget*>(new Widget()));
  return p;
}

TEST_F(ComPtrFixture, CopiesAndAssignmentsCount) {
  ComPtr<IWidget> a = NewWidget();
  // The cast from the interface back to the class gives access to the reference count. The raw
  // pointer owns nothing and is valid while some ComPtr holds the widget.
  auto* object = static_cast<Widget*>(a.GetInterfacePtr());
  {
    ComPtr<IWidget> b(a);
    ComPtr<IWidget> c;
    c = b;
    c = b;  // the same pointer again changes nothing
    // One reference each for a, b and c. The repeated assignment must not add a fourth.
    EXPECT_EQ(object->GetReferenceCount(), 3u);
  }
  EXPECT_EQ(object->GetReferenceCount(), 1u);
  // Release also empties the pointer, so the destructor does not release a second time.
  a.Release();
  EXPECT_FALSE(a);
}

TEST_F(ComPtrFixture, MoveAssignmentHandsTheReferenceOver) {
  ComPtr<IWidget> a = NewWidget();
  auto* object = static_cast<Widget*>(a.GetInterfacePtr());
  ComPtr<IWidget> b = NewWidget();
  b = std::move(a);  // b's old widget goes, a's reference moves
  EXPECT_FALSE(a);
  EXPECT_EQ(b.GetInterfacePtr(), static_cast<IWidget*>(object));
  EXPECT_EQ(object->GetReferenceCount(), 1u);
  // The alias lets the pointer be moved onto itself. An assignment that released the old pointer
  // before taking the new one would destroy the widget here.
  ComPtr<IWidget>& same = b;
  b = std::move(same);  // moving onto itself keeps the reference
  EXPECT_EQ(b.GetInterfacePtr(), static_cast<IWidget*>(object));
  EXPECT_EQ(object->GetReferenceCount(), 1u);
}

// Building a ComPtr from a pointer of another interface type runs a query. A refused query or a
// null source leaves the new pointer empty instead of raising an error.
TEST_F(ComPtrFixture, QueriesOnConversion) {
  ComPtr<IWidget> widget = NewWidget();
  ComPtr<IUnknown> unknown(widget);
  EXPECT_TRUE(unknown);
  ComPtr<IOuterOnly> refused(widget);
  EXPECT_FALSE(refused);
  // Querying back from the unknown must give the very same IWidget pointer, since both belong to
  // one object.
  ComPtr<IWidget> fromRaw(unknown.GetInterfacePtr());
  EXPECT_EQ(fromRaw.GetInterfacePtr(), widget.GetInterfacePtr());
  ComPtr<IWidget> fromNull(static_cast<IUnknown*>(nullptr));
  EXPECT_FALSE(fromNull);
}

TEST_F(ComPtrFixture, QueryFromAndClearEmptiesTheSource) {
  ComPtr<IWidget> widget = NewWidget();
  ComPtr<IUnknown> source(widget);
  ComPtr<IWidget> target;
  EXPECT_EQ(target.QueryFromAndClear(source), S_OK);
  EXPECT_FALSE(source);
  EXPECT_TRUE(target);
  // The source was emptied by the first call, and a null source is answered like an interface that
  // is not supported.
  EXPECT_EQ(target.QueryFromAndClear(source), E_NOINTERFACE);  // null source
  ComPtr<IUnknown> kept(widget);
  ComPtr<IWidget> copy;
  // In contrast to the clearing variant, this one leaves the source holding its reference.
  EXPECT_EQ(copy.QueryFromCopy(kept), S_OK);
  EXPECT_TRUE(kept);
}

// COM defines identity by the IUnknown pointer, so two interface pointers can differ and still
// mean one object. Plain pointer comparison would give the wrong answer for the class id
// interface.
TEST_F(ComPtrFixture, IsEqualObjectComparesIdentities) {
  ComPtr<IWidget> a = NewWidget();
  ComPtr<IWidget> b = NewWidget();
  IClassID* classId = nullptr;
  ASSERT_EQ(a->QueryInterface(__uuidof(IClassID), reinterpret_cast<void**>(&classId)), S_OK);
  EXPECT_TRUE(a.IsEqualObject(classId));  // a tear-off: another pointer, one object
  EXPECT_FALSE(b.IsEqualObject(classId));
  // Null equals nothing but null: a held object differs from it, while an empty pointer matches
  // it.
  EXPECT_FALSE(a.IsEqualObject(nullptr));
  ComPtr<IWidget> empty;
  EXPECT_TRUE(empty.IsEqualObject(nullptr));
  // The raw pointer has no owner to release it, and the test must leave nothing alive for
  // TearDown.
  classId->Release();
}

TEST_F(ComPtrFixture, CreatesByClassIdThroughTheRegistry) {
  // The widget begins with one reference and a successful query adds the caller's. Dropping the
  // first then leaves the caller as sole owner. If the query fails, the same release destroys the
  // widget, so no separate error path is needed.
  nimbrel::com::RegisterClassCreator(nimbrel::test::CLSID_Widget, [](IUnknown* outer, REFIID iid, void** ppv) {
    auto* widget = new Widget(outer);
    HRESULT hr = widget->InternalQueryInterface(iid, ppv);
    widget->InternalRelease();
    return hr;
  });
  ComPtr<IWidget> created(nimbrel::test::CLSID_Widget);
  EXPECT_TRUE(created);
  ComPtr<IWidget> viaServer;
  // Asking for a local server still finds the creator registered in this process.
  EXPECT_EQ(viaServer.CreateInstance(nimbrel::test::CLSID_Widget, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  EXPECT_TRUE(viaServer);
  ComPtr<IWidget> missing(MakeGuid("00000000-0000-0000-0000-0000000000AB"));
  EXPECT_FALSE(missing);
  // The constructor above can show failure only as an empty pointer; CreateInstance also returns
  // the failure code.
  EXPECT_TRUE(FAILED(missing.CreateInstance(MakeGuid("00000000-0000-0000-0000-0000000000AB"))));
  // The registry outlives the test, so the creator is taken out again.
  nimbrel::com::UnregisterClassFactory(nimbrel::test::CLSID_Widget);
}

// A counter with a 64-bit count getter.
struct ICounter : IUnknown {
  // The three methods have the shapes that the helpers below accept as member pointers: a count
  // getter, a setter for an array with its length, and a setter for one value.
  NIMBREL_IID("6A0C1F53-2E41-4C1B-9B0E-3D1F7A5C2B20")
  virtual HRESULT GetCount(LONGLONG* count) = 0;
  virtual HRESULT SetItems(LONG count, IUnknown** items) = 0;
  virtual HRESULT SetLevel(LONG level) = 0;
};

struct Counter : velmar::Unknown, ICounter {
  VELMAR_DELEGATING_UNKNOWN
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override {
    // A null ppv is left to the base class, which gets the call unchanged.
    if (ppv && riid == __uuidof(ICounter)) return GiveInterface(static_cast<ICounter*>(this), ppv);
    return Unknown::InternalQueryInterface(riid, ppv);
  }
  HRESULT GetCount(LONGLONG* count) override {
    *count = value;
    // The value is written even when the result is a failure, which lets the tests see what the
    // helper does with the output of a failed getter.
    return result;
  }
  HRESULT SetItems(LONG count, IUnknown** items) override {
    // Copies the pointer values without counting references, so the entries need not be real
    // objects.
    received.assign(items, items + count);
    return S_OK;
  }
  HRESULT SetLevel(LONG l) override {
    level = l;
    return S_OK;
  }
  LONGLONG value = 0;
  HRESULT result = S_OK;
  std::vector<IUnknown*> received;
  LONG level = 0;
};

// Narrowing a 64-bit count has two separate outcomes. A successful getter whose count does not fit
// gives an error, -1 and a recorded conversion error. A failed getter keeps its own code and
// records nothing, but its value is still limited to the int range.
TEST(ComHelpers, GetCountAsInt32) {
  struct Case {
    LONGLONG value;
    HRESULT getter;
    HRESULT expected;
    int out;
    bool reported;
  };
  // 2147483647 is the largest int and passes, while one more is refused. In the last row 2 to the
  // power of 40 comes out as 0x7FFFFFFF together with the getter's E_FAIL.
  const Case cases[] = {
      {12, S_OK, S_OK, 12, false},
      {-3, S_OK, S_OK, -3, false},
      {2147483647LL, S_OK, S_OK, 2147483647, false},
      {2147483648LL, S_OK, E_COUNT_DOES_NOT_FIT, -1, true},
      {5, E_FAIL, E_FAIL, 5, false},
      {1LL << 40, E_FAIL, E_FAIL, 0x7FFFFFFF, false},
  };
  for (const Case& c : cases) {
    auto* counter = new Counter();
    counter->value = c.value;
    counter->result = c.getter;
    ComPtr<ICounter> p;
    p.Attach(static_cast<ICounter*>(counter));
    // The record is shared, so it is cleared for each case to make a count of 0 or 1 meaningful.
    nimbrel::plinthos::ResetConversionErrors();
    int out = -1;
    EXPECT_EQ(velmar::GetCountAsInt32(p, &ICounter::GetCount, &out), c.expected) << c.value;
    EXPECT_EQ(out, c.out) << c.value;
    auto record = nimbrel::plinthos::ConversionErrors();
    EXPECT_EQ(record.countErrors, c.reported ? 1u : 0u) << c.value;
    if (c.reported) {
      // The record keeps the full 64-bit count, which the int output could not carry.
      EXPECT_EQ(record.lastCount, c.value);
    }
  }
}

TEST(ComHelpers, CallWithPointerArrayPassesCountAndCopy) {
  auto* counter = new Counter();
  ComPtr<ICounter> p;
  p.Attach(static_cast<ICounter*>(counter));
  // The two non-null entries are made-up addresses. The helper may pass them on but must not call
  // AddRef or anything else through them.
  IUnknown* items[3] = {reinterpret_cast<IUnknown*>(0x10), nullptr, reinterpret_cast<IUnknown*>(0x30)};
  EXPECT_EQ(velmar::CallWithPointerArray(p, &ICounter::SetItems, items, 3), S_OK);
  // Order and the null in the middle must survive the copy.
  EXPECT_EQ(counter->received, (std::vector<IUnknown*>{items[0], items[1], items[2]}));
  ComPtr<ICounter> empty;
  // An empty interface pointer is reported as a result and the setter is never reached.
  EXPECT_EQ(velmar::CallWithPointerArray(empty, &ICounter::SetItems, items, 3), E_POINTER);
}

TEST(ComHelpers, RestoreOnExitCallsTheSetterWithTheSavedValue) {
  auto* counter = new Counter();
  counter->level = 3;
  {
    // The guard receives the value to restore as an argument, and it keeps its own reference so
    // that the object is still there when the scope ends.
    velmar::RestoreOnExit<ICounter, LONG> restore(static_cast<ICounter*>(counter), &ICounter::SetLevel, 3);
    counter->level = 9;
    EXPECT_EQ(counter->GetReferenceCount(), 2u);
  }
  EXPECT_EQ(counter->level, 3);
  EXPECT_EQ(counter->GetReferenceCount(), 1u);
  // No ComPtr took over this counter, so its creation reference is dropped by hand.
  counter->InternalRelease();
}

// A clonable object that is no envelope: its clone is either null or another
// object of its own kind, which does not answer IEnvelope.
struct FakeClonable : velmar::Unknown, IClone {
  VELMAR_DELEGATING_UNKNOWN
  explicit FakeClonable(bool cloneGivesNull) : cloneGivesNull_(cloneGivesNull) { ++live; }
  ~FakeClonable() override { --live; }
  // Answers IClone but not IEnvelope, so the extent helper gets past its first query and then
  // fails at a later stage.
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IClone)) return GiveInterface(static_cast<IClone*>(this), ppv);
    return Unknown::InternalQueryInterface(riid, ppv);
  }
  // Reports success even when it gives null, so a caller has to check the pointer as well as the
  // result. A clone it does make will itself clone to a real object.
  HRESULT Clone(IClone** clone) override {
    *clone = cloneGivesNull_ ? nullptr : static_cast<IClone*>(new FakeClonable(false));
    return S_OK;
  }
  // Counts originals and clones alike, so a clone that the helper forgets to release shows at the
  // end of the test.
  static inline int live = 0;
  bool cloneGivesNull_;
};

TEST(ComHelpers, GetObjectExtentGivesTheEnvelopeOfAClone) {
  nimbrel::om::RegisterObjectModelClasses();
  IEnvelope* envelope = reinterpret_cast<IEnvelope*>(1);
  // Having no object is not an error: the result is S_OK with a null envelope, which the non-null
  // start value makes visible.
  EXPECT_EQ(velmar::GetObjectExtent(nullptr, &envelope), S_OK);
  EXPECT_EQ(envelope, nullptr);

  auto* widget = new Widget();
  // A widget has no IClone, so the helper stops at its first query.
  EXPECT_EQ(velmar::GetObjectExtent(widget->GetNonDelegatingUnknown(), &envelope), E_NOINTERFACE);
  widget->InternalRelease();

  IEnvelope* source = nullptr;
  ASSERT_EQ(nimbrel::om::CreateEnvelope(-10, 20, 30, 40, nullptr, &source), S_OK);
  ASSERT_EQ(velmar::GetObjectExtent(source, &envelope), S_OK);
  ASSERT_NE(envelope, nullptr);
  EXPECT_NE(envelope, source);  // a copy, not the object itself
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  ASSERT_EQ(envelope->QueryCoords(&xmin, &ymin, &xmax, &ymax), S_OK);
  EXPECT_EQ(xmin, -10);
  EXPECT_EQ(ymin, 20);
  EXPECT_EQ(xmax, 30);
  EXPECT_EQ(ymax, 40);
  // The copy and the source are separate objects, and each needs its own release.
  envelope->Release();
  source->Release();

  auto* broken = new FakeClonable(true);
  // Clone returned S_OK with a null pointer, and the helper has to turn that into E_FAIL instead
  // of using the pointer.
  EXPECT_EQ(velmar::GetObjectExtent(broken->GetNonDelegatingUnknown(), &envelope), E_FAIL);
  EXPECT_EQ(envelope, nullptr);
  broken->InternalRelease();

  auto* notAnEnvelope = new FakeClonable(false);
  // Here a clone exists but refuses IEnvelope, so the helper must pass on the query's error and
  // release the clone.
  EXPECT_EQ(velmar::GetObjectExtent(notAnEnvelope->GetNonDelegatingUnknown(), &envelope), E_NOINTERFACE);
  EXPECT_EQ(envelope, nullptr);
  notAnEnvelope->InternalRelease();
  // Three objects were made in all: the two created here and one clone. Zero proves that the clone
  // was released on the failure path.
  EXPECT_EQ(FakeClonable::live, 0);
}

}  // namespace
