/*
 * Tests how the class registry maps a CLSID to a factory and creates objects through it. The
 * fixture registers a recording factory before each test and unregisters it afterwards, so tests
 * can see both what reached the factory and how many references the registry holds. Calls go in
 * through PlinCreateInstance, CoCreateInstance or CoGetClassObject, reach the factory if the class
 * is known, and come back as an interface pointer or null. Reference counts are the main evidence
 * for correct ownership.
 */
#include <gtest/gtest.h>

#include "com_test_support.h"
#include "platform/com/ClassRegistry.h"

namespace {

using comtest::CountedObject;

constexpr CLSID kUnknownClass = MakeGuid("11111111-2222-3333-4444-555555555555");
constexpr CLSID kTestClass = MakeGuid("30707212-52D5-11D0-A8F2-00608C85EDE5");
constexpr IID kOtherIid = MakeGuid("1B077914-38C5-11D0-92D2-00805F7C28B0");

// Records what CreateInstance was asked for and answers from a script.
class RecordingFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The count is only recorded and nothing is deleted at zero, because the factory is a member of
  // the fixture.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    // Recorded before the outcome is chosen, so failed calls are visible to the tests too.
    lastOuter = outer;
    lastIid = riid;
    ++calls;
    if (FAILED(answer)) {
      *ppv = reinterpret_cast<void*>(0x1234);  // a careless factory: the registry must clear it
      return answer;
    }
    // The caller receives a reference of its own. The same object is returned whatever interface
    // was asked for, so riid is checked through lastIid instead.
    object.AddRef();
    *ppv = &object;
    return S_OK;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

  ULONG refs = 1;
  int calls = 0;
  IUnknown* lastOuter = nullptr;
  IID lastIid = GUID_NULL;
  HRESULT answer = S_OK;
  CountedObject object;
};

// Registers the factory around each test. It starts with one reference and the registry adds one,
// giving 2 while registered; after unregistering, the count must be back at 1 or a reference was
// leaked or dropped twice.
class ComClassRegistry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(nimbrel::com::RegisterClassFactory(kTestClass, &factory), S_OK); }
  void TearDown() override {
    nimbrel::com::UnregisterClassFactory(kTestClass);
    EXPECT_EQ(factory.refs, 1u);
  }
  RecordingFactory factory;
};

TEST_F(ComClassRegistry, UnknownClassLeavesNull) {
  // A non-null start value shows that the failing call itself writes null.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(PlinCreateInstance(kUnknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoGetClassObject(kUnknownClass, CLSCTX_ALL, nullptr, IID_IClassFactory, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
}

TEST_F(ComClassRegistry, RegisteredFactoryGetsTheRequestedInterface) {
  void* p = nullptr;
  ASSERT_EQ(PlinCreateInstance(kTestClass, nullptr, CLSCTX_ALL, kOtherIid, &p), S_OK);
  EXPECT_EQ(p, &factory.object);
  EXPECT_EQ(factory.lastIid, kOtherIid);
  EXPECT_EQ(factory.lastOuter, nullptr);
  static_cast<IUnknown*>(p)->Release();
  ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  // Both created objects were released, so only the object's initial reference remains.
  EXPECT_EQ(factory.object.refs, 1u);
  EXPECT_EQ(factory.refs, 2u);  // the table's reference only

  IClassFactory* cf = nullptr;
  ASSERT_EQ(CoGetClassObject(kTestClass, CLSCTX_ALL, nullptr, IID_PPV_ARGS(&cf)), S_OK);
  EXPECT_EQ(cf, &factory);
  cf->Release();
}

TEST_F(ComClassRegistry, FailedCreationLeavesNull) {
  // Makes the factory fail and write a bogus pointer, which must not reach the caller.
  factory.answer = E_OUTOFMEMORY;
  void* p = nullptr;
  EXPECT_EQ(PlinCreateInstance(kTestClass, nullptr, CLSCTX_ALL, kOtherIid, &p), E_OUTOFMEMORY);
  EXPECT_EQ(p, nullptr);
}

TEST_F(ComClassRegistry, AggregationAsksForIUnknownOnly) {
  CountedObject outer;
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(PlinCreateInstance(kTestClass, &outer, CLSCTX_ALL, kOtherIid, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  // The request was refused before the factory was reached: an outer object may only be combined
  // with a request for IUnknown.
  EXPECT_EQ(factory.calls, 0);
  ASSERT_EQ(PlinCreateInstance(kTestClass, &outer, CLSCTX_ALL, IID_IUnknown, &p), S_OK);
  EXPECT_EQ(factory.lastOuter, &outer);
  static_cast<IUnknown*>(p)->Release();
}

// Registering a creator function for a CLSID already in use takes over from the old factory. The
// lambda refers to the local object, so it has to be unregistered before the test returns.
TEST_F(ComClassRegistry, CreatorFunctionsAndReplacement) {
  CountedObject made;
  ASSERT_EQ(nimbrel::com::RegisterClassCreator(kTestClass,
                                               [&](IUnknown* outer, REFIID iid, void** ppv) -> HRESULT {
                                                 if (outer) return CLASS_E_NOAGGREGATION;
                                                 return made.QueryInterface(iid, ppv);
                                               }),
            S_OK);
  EXPECT_EQ(factory.refs, 1u);  // the replaced factory was released
  IUnknown* unk = nullptr;
  ASSERT_EQ(PlinCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unk)), S_OK);
  EXPECT_EQ(unk, &made);
  unk->Release();
  void* p = reinterpret_cast<void*>(1);
  // The creator's own error is passed on: here the object does not support the interface.
  EXPECT_EQ(PlinCreateInstance(kTestClass, nullptr, CLSCTX_ALL, kOtherIid, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(nimbrel::com::UnregisterClassFactory(kTestClass), S_OK);
  // A second removal finds nothing and says so with S_FALSE, which is still a success code.
  // TearDown's repeated call is therefore harmless.
  EXPECT_EQ(nimbrel::com::UnregisterClassFactory(kTestClass), S_FALSE);
  factory.refs = 1;  // nothing left for TearDown to release
}

}  // namespace
