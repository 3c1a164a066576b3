// libskyvane.so loaded as a host loads it: by path, through its exported
// entry points only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include <thread>

#include "framework/ClassIDImpl.h"  // the IClassID declaration only
#include "tests/framework/ExpectedClassMap.h"
#include "platform/com/ComTypes.h"

namespace {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllNoArgFn = HRESULT (*)();

// The interface and class IDs the tests pass to the library. IClassID's comes from its own
// declaration, while the other three are spelled out here.
const IID IID_IClassID = IClassID::kIID;
const IID IID_ISupportErrorInfo = MakeGuid("DF0B3D60-548F-101B-8E65-08002B2BD119");
const IID IID_ISingleton = MakeGuid("932AB930-A190-11D1-8467-0000F875B9C6");
const CLSID CLSID_GlobeDocument = MakeGuid("BDB85D20-0285-4E2B-BBD9-DB44638CA326");

// The library is loaded once for the suite, and its handle and two entry points are shared by the
// tests through static members. Whatever a test obtains from the library it must release before it
// ends, because TearDown asks the library whether it could be unloaded. An object leaked by one
// test would therefore also fail the tests after it.
class Library : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves undefined functions at load, so a missing one is reported here and not in
    // the middle of a test. RTLD_LOCAL keeps the library's symbols out of the global scope, so
    // they are reached through this handle.
    module = dlopen(SKYVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    // A failed assertion leaves this function at once, with both entry points still null. SetUp
    // then stops the test body from running.
    ASSERT_NE(module, nullptr) << dlerror();
    getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(module, "DllGetClassObject"));
    canUnloadNow = reinterpret_cast<DllNoArgFn>(dlsym(module, "DllCanUnloadNow"));
  }
  static void TearDownTestSuite() {
    // The two entry points keep their old addresses after this, so nothing may call them once the
    // suite has been torn down.
    if (module) dlclose(module);
    module = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);
  }
  void TearDown() override { EXPECT_EQ(canUnloadNow(), S_OK) << "objects left alive"; }

  // Hands the caller a reference that it must release. EXPECT does not stop the test, so a refused
  // class gives a null pointer, which the callers assert against.
  static IClassFactory* Factory(const CLSID& clsid) {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    return factory;
  }

  static inline void* module = nullptr;
  static inline DllGetClassObjectFn getClassObject = nullptr;
  static inline DllNoArgFn canUnloadNow = nullptr;
};

TEST_F(Library, ExportsTheEntryPointsOnly) {
  struct Case {
    const char* name;
    bool exported;
    bool call;       // no arguments and no side effect: call it
    HRESULT result;
  };
  const Case cases[] = {
      {"DllRegisterServer", true, true, S_OK},
      {"DllUnregisterServer", true, true, S_OK},
      // They write the registry; their results are the registration tests' business.
      {"velmarDllRegisterServer", true, false, S_OK},
      {"velmarDllUnregisterServer", true, false, S_OK},
      {"_ZN6velmar17GlobalObjectCountE", false, false, 0},
      {"GetCurrentThreadId", false, false, 0},
  };
  for (const Case& c : cases) {
    void* symbol = dlsym(module, c.name);
    Dl_info info{};
    // dlsym on a handle also searches the libraries that the module depends on, so finding a
    // symbol does not show who defines it. dladdr names the file that holds the address, and a
    // symbol from another file counts as not exported.
    const bool own = symbol && dladdr(symbol, &info) && info.dli_fname &&
                     std::string(info.dli_fname).ends_with("/libskyvane.so");
    EXPECT_EQ(own, c.exported) << c.name;
    if (own && c.call) {
      EXPECT_EQ(reinterpret_cast<DllNoArgFn>(symbol)(), c.result) << c.name;
    }
  }
}

// Takes each record of the expected class map through the path a host uses: class object,
// instance, then the instance's own report of its class ID. A map entry wired to the wrong class
// fails at the comparison of the two IDs.
TEST_F(Library, EveryClassHasAClassObjectAndCreatesAnInstance) {
  for (const auto& record : expected::kClassMap) {
    SCOPED_TRACE(record.name);
    IClassFactory* factory = Factory(record.clsid);
    ASSERT_NE(factory, nullptr);
    IUnknown* instance = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&instance)), S_OK);

    IClassID* classId = nullptr;
    ASSERT_EQ(instance->QueryInterface(IID_IClassID, reinterpret_cast<void**>(&classId)), S_OK);
    CLSID clsid{};
    EXPECT_EQ(classId->GetCLSID(&clsid), S_OK);
    EXPECT_EQ(clsid, record.clsid);
    classId->Release();

    // Starts non-null so that the check below proves the refused call wrote null, and did not just
    // leave the pointer alone.
    void* refused = reinterpret_cast<void*>(1);
    EXPECT_EQ(instance->QueryInterface(IID_ISupportErrorInfo, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);

    EXPECT_EQ(canUnloadNow(), S_FALSE);  // the instance is alive
    instance->Release();
    factory->Release();
  }
}

TEST_F(Library, UnknownClassIsNotAvailable) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(getClassObject(MakeGuid("00000000-0000-0000-0000-000000000001"), IID_IClassFactory, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  // Same Data1 as Skyvane, other bytes.
  EXPECT_EQ(getClassObject(MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F800"), IID_IClassFactory, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  // A known class asked for an interface its factory does not have.
  EXPECT_EQ(getClassObject(expected::kClassMap[0].clsid, IID_IClassID, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

// COM lets an aggregated object be asked for IUnknown alone at creation. A request for another
// interface with an outer object has to be refused, without leaving an instance behind.
TEST_F(Library, AggregationNeedsIUnknown) {
  // The index depends on the order of kClassMap, so reordering that table changes which class is
  // tested here.
  IClassFactory* factory = Factory(expected::kClassMap[6].clsid);  // GvContainer
  ASSERT_NE(factory, nullptr);
  // The outer object is only passed along, never called for a refused request.
  IUnknown* outer = reinterpret_cast<IUnknown*>(factory);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(outer, IID_IClassID, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  // The factory is still held at this point, so a class object alone does not keep the library
  // loaded.
  EXPECT_EQ(canUnloadNow(), S_OK);  // nothing was made
  factory->Release();
}

// Two locks and one unlock leave a count of one, so the library must stay. This would fail if the
// lock were a plain flag that the first unlock cleared.
TEST_F(Library, CanUnloadFollowsServerLocks) {
  IClassFactory* factory = Factory(expected::kClassMap[1].clsid);
  ASSERT_NE(factory, nullptr);
  factory->LockServer(TRUE);
  factory->LockServer(TRUE);
  factory->LockServer(FALSE);
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  factory->LockServer(FALSE);
  EXPECT_EQ(canUnloadNow(), S_OK);
  factory->Release();
}

// The document's factory gives each thread one shared instance and keeps a reference to it. The
// instance goes away when canUnloadNow runs on a thread where nobody else holds it, so that call
// is both a question and a cleanup step here.
TEST_F(Library, DocumentIsOnePerThreadAndReleasedWhenUnshared) {
  IClassFactory* factory = Factory(CLSID_GlobeDocument);
  ASSERT_NE(factory, nullptr);
  IUnknown* singleton = nullptr;
  ASSERT_EQ(factory->QueryInterface(IID_ISingleton, reinterpret_cast<void**>(&singleton)), S_OK);
  singleton->Release();

  IUnknown* first = nullptr;
  IUnknown* second = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&first)), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&second)), S_OK);
  EXPECT_EQ(first, second);
  void* aggregated = reinterpret_cast<void*>(1);
  // Even IUnknown is refused with an outer object, since a shared instance cannot belong to one
  // outer. The first document merely serves as a non-null outer.
  EXPECT_EQ(factory->CreateInstance(first, IID_IUnknown, &aggregated), CLASS_E_NOAGGREGATION);

  IUnknown* other = nullptr;
  // The join comes before the result is read, so the two threads do not race on it. A failed
  // assertion inside the lambda leaves the lambda, not the test.
  std::thread([&] {
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&other)), S_OK);
    other->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE);  // releases this thread's document; the main one lives
  }).join();
  // Only the addresses are compared, because the other document has already been released on its
  // thread. The first one was alive throughout, so its address could not have been reused.
  EXPECT_NE(other, first);

  EXPECT_EQ(canUnloadNow(), S_FALSE);  // held by this test: not released
  first->Release();
  second->Release();
  EXPECT_EQ(canUnloadNow(), S_OK);  // now only the factory held it
  factory->Release();
}

}  // namespace
