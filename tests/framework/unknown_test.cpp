// The COM base: counting, identity, the tear-offs and aggregation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/ClassIDImpl.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guid.h"
#include "platform/windows/Registry.h"
#include "framework/Unknown.h"
#include "platform/com/ErrorInfo.h"
#include "tests/framework/TestObjects.h"

namespace {

using nimbrel::test::IOuterOnly;
using nimbrel::test::IWidget;
using nimbrel::test::Outer;
using nimbrel::test::Widget;

// The reference that new gives counts as one and the query adds a second, so the two Release calls
// on the same pointer give back both: the first returns 1, the second returns 0 and ends the
// object. The global count is compared with its value on entry, so objects left by other tests do
// not matter.
TEST(Unknown, NewObjectCountsOneAndDiesAtZero) {
  LONG before = velmar::GlobalObjectCount.load();
  auto* widget = new Widget();
  EXPECT_EQ(widget->GetReferenceCount(), 1u);
  EXPECT_EQ(velmar::GlobalObjectCount.load(), before + 1);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(widget->InternalQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown->Release(), 1u);
  EXPECT_EQ(Widget::live.load(), 1);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(Widget::live.load(), 0);
  EXPECT_EQ(velmar::GlobalObjectCount.load(), before);
}

TEST(Unknown, IUnknownIdentityIsTheSameFromEveryInterface) {
  auto* widget = new Widget();
  IWidget* itf = nullptr;
  ASSERT_EQ(widget->InternalQueryInterface(__uuidof(IWidget), reinterpret_cast<void**>(&itf)), S_OK);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  ASSERT_EQ(itf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(widget->GetNonDelegatingUnknown()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(a, b);
  // For an object that is not aggregated, the non-delegating unknown is itself the COM identity,
  // so all three pointers must be equal.
  EXPECT_EQ(a, widget->GetNonDelegatingUnknown());
  // Four references are open here: the one from new and one each for itf, a and b. Each is given
  // back below before the live count is checked.
  EXPECT_EQ(widget->GetReferenceCount(), 4u);
  a->Release();
  b->Release();
  itf->Release();
  widget->InternalRelease();
  EXPECT_EQ(Widget::live.load(), 0);
}

TEST(Unknown, RefusesUnknownInterfacesAndNullOut) {
  auto* widget = new Widget();
  // The pointer starts as a non-null dummy, so finding it null afterwards proves that the refusing
  // call cleared it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(widget->InternalQueryInterface(__uuidof(IOuterOnly), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(widget->InternalQueryInterface(IID_IUnknown, nullptr), E_POINTER);
  widget->InternalRelease();
}

TEST(Unknown, SupportErrorInfoIsRefused) {
  auto* widget = new Widget();
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(widget->InternalQueryInterface(IID_ISupportErrorInfo, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  widget->InternalRelease();
}

// A class that agrees to error info gets the ErrorInfoImpl tear-off.
class Informative : public Widget {
 public:
  // The answer is the same for every interface id. This override is what turns the refusal seen
  // with a plain Widget into a tear-off.
  bool SupportsErrorInfo(REFIID) override { return true; }
};

TEST(Unknown, ErrorInfoTearOffWhenTheClassAgrees) {
  auto* object = new Informative();
  ISupportErrorInfo* info = nullptr;
  ASSERT_EQ(object->InternalQueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(__uuidof(IWidget)), S_OK);
  object->InternalRelease();  // the tear-off keeps it alive
  EXPECT_EQ(Widget::live.load(), 1);
  info->Release();
  EXPECT_EQ(Widget::live.load(), 0);
}

TEST(Unknown, ClassIdTearOffKeepsOwnerAliveAndForwardsQueries) {
  auto* widget = new Widget();
  IClassID* classId = nullptr;
  ASSERT_EQ(widget->InternalQueryInterface(__uuidof(IClassID), reinterpret_cast<void**>(&classId)), S_OK);
  CLSID clsid{};
  EXPECT_EQ(classId->GetCLSID(&clsid), S_OK);
  EXPECT_EQ(clsid, nimbrel::test::CLSID_Widget);
  EXPECT_EQ(classId->GetCLSID(nullptr), E_POINTER);
  EXPECT_EQ(classId->GetProgID(nullptr), E_POINTER);

  IWidget* itf = nullptr;
  // A query through the tear-off reaches the widget's own interfaces. The result is released at
  // once so that it does not keep the widget alive in the steps below.
  ASSERT_EQ(classId->QueryInterface(__uuidof(IWidget), reinterpret_cast<void**>(&itf)), S_OK);
  itf->Release();

  EXPECT_EQ(classId->AddRef(), 2u);  // counted on the tear-off itself
  // From here only the tear-off holds the widget. Its own count goes from 2 to 1 to 0, and the
  // widget must live until that last step.
  widget->InternalRelease();
  EXPECT_EQ(Widget::live.load(), 1);
  EXPECT_EQ(classId->Release(), 1u);
  EXPECT_EQ(classId->Release(), 0u);
  EXPECT_EQ(Widget::live.load(), 0);
}

TEST(Unknown, ProgIdOfAnUnregisteredClassFails) {
  auto* widget = new Widget();
  IClassID* classId = nullptr;
  ASSERT_EQ(widget->InternalQueryInterface(__uuidof(IClassID), reinterpret_cast<void**>(&classId)), S_OK);
  // The dummy value shows that a failing GetProgID sets its result to null, so a caller has no
  // string to free.
  BSTR progId = reinterpret_cast<BSTR>(1);
  EXPECT_TRUE(FAILED(classId->GetProgID(&progId)));
  EXPECT_EQ(progId, nullptr);
  classId->Release();
  widget->InternalRelease();
}

// Points the registry at a fresh folder for one test.
struct ScratchRegistry {
  // The variable is changed before the reset, here and in the destructor, so that what the
  // registry looks up after a reset goes by the new setting. mkdtemp fills in the X characters in
  // place, which is why the pattern is a writable array.
  ScratchRegistry() {
    char pattern[] = "/tmp/nimbrel-unknown-test-XXXXXX";
    folder = mkdtemp(pattern);
    setenv("NIMBREL_REGISTRY_DIR", folder.c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
  }
  ~ScratchRegistry() {
    unsetenv("NIMBREL_REGISTRY_DIR");
    nimbrel::win::ResetRegistryForTests();
    // The folder goes last, once the registry no longer points at it.
    std::filesystem::remove_all(folder);
  }
  std::string folder;
};

TEST(Unknown, ProgIdOfARegisteredClassComesFromItsClassKey) {
  // As a local object it is undone on every way out of the test, also when an ASSERT returns
  // early.
  ScratchRegistry registry;
  std::u16string key = u"CLSID\\" + nimbrel::com::GuidToString(nimbrel::test::CLSID_Widget) + u"\\ProgID";
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  const char16_t progId[] = u"velmarOrbicon.Widget.1";
  // A null value name writes the key's default value. The size is in bytes and includes the
  // terminator: 22 characters and the null make 23 units of 2 bytes, so 46.
  ASSERT_EQ(RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(progId), sizeof progId),
            ERROR_SUCCESS);
  RegCloseKey(handle);

  auto* widget = new Widget();
  IClassID* classId = nullptr;
  ASSERT_EQ(widget->InternalQueryInterface(__uuidof(IClassID), reinterpret_cast<void**>(&classId)), S_OK);
  BSTR text = nullptr;
  ASSERT_EQ(classId->GetProgID(&text), S_OK);
  EXPECT_EQ(std::u16string(text), progId);
  // The caller owns the returned string. It is compared through a copy first and then freed.
  SysFreeString(text);
  classId->Release();
  widget->InternalRelease();
}

TEST(Unknown, BaseClassAnswersItsName) {
  velmar::Unknown* base = new velmar::Unknown();
  EXPECT_EQ(std::u16string(base->GetClassName()), u"Unknown");
  // The base class reports success without writing an id, so the variable is filled with a
  // recognisable value that must still be there after the call.
  CLSID untouched = MakeGuid("11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(base->GetClassID(&untouched), S_OK);
  EXPECT_EQ(untouched, MakeGuid("11111111-2222-3333-4444-555555555555"));
  base->InternalRelease();
}

TEST(Unknown, AggregatedObjectCountsOnTheOuter) {
  Outer outer;
  auto* inner = new Widget(&outer);
  // No reference is added here: the one from new becomes the outer's hold on the inner object,
  // which is why the inner count is still 1 below.
  outer.inner = inner->GetNonDelegatingUnknown();

  IWidget* itf = nullptr;
  ASSERT_EQ(inner->GetNonDelegatingUnknown()->QueryInterface(__uuidof(IWidget), reinterpret_cast<void**>(&itf)), S_OK);
  // The query finds IWidget on the inner object, but the reference it hands out is counted on the
  // outer, which goes from 1 to 2.
  EXPECT_EQ(outer.count.load(), 2u);
  EXPECT_EQ(inner->GetReferenceCount(), 1u);

  // The inner object's interfaces delegate to the outer: the outer's own
  // interface and identity come back through them.
  IOuterOnly* outerOnly = nullptr;
  ASSERT_EQ(itf->QueryInterface(__uuidof(IOuterOnly), reinterpret_cast<void**>(&outerOnly)), S_OK);
  EXPECT_EQ(outerOnly, static_cast<IOuterOnly*>(&outer));
  IUnknown* identity = nullptr;
  ASSERT_EQ(itf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  // All three pointers were counted on the outer, so releasing them takes it back to 1 and leaves
  // the inner count alone.
  identity->Release();
  outerOnly->Release();
  itf->Release();
  EXPECT_EQ(outer.count.load(), 1u);

  // Releasing the inner unknown the outer holds ends the inner object.
  outer.inner = nullptr;
  // The outer's pointer was cleared first so that it does not refer to an object this release
  // destroys.
  EXPECT_EQ(inner->GetNonDelegatingUnknown()->Release(), 0u);
  EXPECT_EQ(Widget::live.load(), 0);
}

}  // namespace
