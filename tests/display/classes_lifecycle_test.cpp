// Creation and destruction of the two display classes, alone and together,
// and their identity and reference counting.
#include <gtest/gtest.h>

#include <vector>

#include "DisplayTestSupport.h"
#include "framework/Unknown.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Registration.h"
#include "render/VectorContainers.h"
#include "tilecache/TextureThreads.h"

using namespace display_test;

namespace {

// Makes SimpleSkyvane and Skyvane objects, through factory functions or directly with new, and
// checks their counters, identifiers, starting fields, reference counts and aggregation. Tests
// that read fields keep the concrete pointer, while the pair cases work through IUnknown as a host
// would. Each test declares its ScratchRegistry first, so the registry is destroyed after the
// other locals. The object counters are process-wide, so a display that outlives its test changes
// what later tests see.
struct Maker {
  const char* name;
  // The pointer also tells the two classes apart: the pair test compares it with &NewSkyvane to
  // work out how many Skyvanes to expect.
  IUnknown* (*make)();
};
const Maker kSimple{"SimpleSkyvane", &NewSimpleSkyvane};
const Maker kSky{"Skyvane", &NewSkyvane};

struct PairCase {
  Maker first, second;
  // True releases the object made first before the other; false undoes the creation in reverse
  // order.
  bool releaseFirstFirst;
};

class TwoDisplays : public ::testing::TestWithParam<PairCase> {};

TEST_P(TwoDisplays, CountsReturnToTheStartWhateverTheOrder) {
  ScratchRegistry registry;
  const PairCase& c = GetParam();
  // Read before either display exists. The later checks compare against these values, so the test
  // does not need the counters to start at zero.
  const LONG objectsBefore = velmar::GlobalObjectCount.load();
  const LONG displaysBefore = Skyvane::DisplayCount();
  const LONG simpleBefore = SimpleSkyvane::ObjectCount().load();
  IUnknown* a = c.first.make();
  IUnknown* b = c.second.make();
  // Each comparison gives 0 or 1, so a Skyvane with a SimpleSkyvane makes 1 and two Skyvanes make
  // 2. The SimpleSkyvane count is expected to rise by 2 in every case, because it covers both
  // classes.
  const LONG skyvanes = (c.first.make == &NewSkyvane) + (c.second.make == &NewSkyvane);
  EXPECT_EQ(Skyvane::DisplayCount(), displaysBefore + skyvanes);
  EXPECT_EQ(SimpleSkyvane::ObjectCount().load(), simpleBefore + 2);
  if (c.releaseFirstFirst) {
    // A factory result carries one reference, so a single Release must return 0. The count read
    // next shows that the object goes at once and does not wait for its partner.
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(SimpleSkyvane::ObjectCount().load(), simpleBefore + 1);
    EXPECT_EQ(b->Release(), 0u);
  } else {
    EXPECT_EQ(b->Release(), 0u);
    EXPECT_EQ(a->Release(), 0u);
  }
  EXPECT_EQ(Skyvane::DisplayCount(), displaysBefore);
  EXPECT_EQ(SimpleSkyvane::ObjectCount().load(), simpleBefore);
  EXPECT_EQ(velmar::GlobalObjectCount.load(), objectsBefore);
}

// Four ordered pairs of classes times two release orders make eight cases.
INSTANTIATE_TEST_SUITE_P(EveryOrder, TwoDisplays,
                         ::testing::Values(PairCase{kSimple, kSimple, true}, PairCase{kSimple, kSimple, false},
                                           PairCase{kSky, kSky, true}, PairCase{kSky, kSky, false},
                                           PairCase{kSky, kSimple, true}, PairCase{kSky, kSimple, false},
                                           PairCase{kSimple, kSky, true}, PairCase{kSimple, kSky, false}));

TEST(DisplayClasses, NamesAndClassIds) {
  ScratchRegistry registry;
  auto* simple = new SimpleSkyvane();
  auto* sky = new Skyvane();
  EXPECT_EQ(std::u16string(simple->GetClassName()), u"SimpleSkyvane");
  EXPECT_EQ(std::u16string(sky->GetClassName()), u"Skyvane");
  CLSID id{};
  EXPECT_EQ(simple->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_SimpleSkyvane);
  EXPECT_EQ(sky->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_Skyvane);
  EXPECT_EQ(sky->GetClassID(nullptr), E_POINTER);
  // An object made with new starts with a count of 1, and this gives that reference up.
  simple->InternalRelease();
  sky->InternalRelease();
}

// The display's table object is the object model's geometry environment,
// whose tolerance densifying sets and restores.
TEST(DisplayClasses, TableObjectIsTheGeometryEnvironment) {
  ScratchRegistry registry;
  // Has to come before the display is made, because the constructor already fills tableObject.
  nimbrel::om::RegisterObjectModelClasses();
  auto* simple = new SimpleSkyvane();
  ASSERT_NE(simple->tableObject.GetInterfacePtr(), nullptr);
  IGeometryEnvironment* environment = nullptr;
  EXPECT_EQ(simple->tableObject->QueryInterface(IGeometryEnvironment::kIID, reinterpret_cast<void**>(&environment)),
            S_OK);
  // A successful QueryInterface hands over a reference of its own, which is returned here. The
  // check for null is needed because a failed EXPECT does not stop the test.
  if (environment) environment->Release();
  EXPECT_NE(simple->propertyEncoder.GetInterfacePtr(), nullptr);  // made with the display too
  simple->InternalRelease();
}

TEST(DisplayClasses, FieldDefaults) {
  ScratchRegistry registry;
  auto* simple = new SimpleSkyvane();
  auto* sky = new Skyvane();
  EXPECT_EQ(simple->visible, -1);
  EXPECT_EQ(sky->visible, 0);  // a Skyvane starts hidden
  EXPECT_EQ(simple->redrawPending, 1);
  EXPECT_EQ(simple->currentSymbolIndex, -1);
  EXPECT_EQ(simple->storedLong, 3);
  EXPECT_EQ(simple->storedLong2, 3);
  EXPECT_DOUBLE_EQ(simple->globeRadius, -1.0);
  EXPECT_DOUBLE_EQ(simple->surfaceHuggingThreshold, 9e-08);
  EXPECT_EQ(simple->textureExtension, String(u".ddt"));
  EXPECT_EQ(simple->blankText.Length(), 74);
  EXPECT_EQ(simple->wkid, 4326);
  EXPECT_NE(simple->dataLibrary, nullptr);
  EXPECT_NE(simple->tessellator, nullptr);
  EXPECT_NE(simple->multiLODHandler, nullptr);
  // A Skyvane is its own owner from the start, but a SimpleSkyvane has none, so code that reads
  // ownerDisplay must allow for null.
  EXPECT_EQ(simple->ownerDisplay, nullptr);
  EXPECT_EQ(sky->ownerDisplay, sky);
  EXPECT_EQ(sky->lightMode, 50u);
  EXPECT_FLOAT_EQ(sky->lightIntensity, 0.15f);
  EXPECT_FLOAT_EQ(sky->ambientColor[2], 0.8f);
  EXPECT_FLOAT_EQ(sky->lightRange[1], 300.0f);
  EXPECT_EQ(sky->renderGridMesh, -1);
  EXPECT_EQ(sky->alive.load(), 1);
  EXPECT_EQ(sky->progressPercent, 101);
  EXPECT_EQ(sky->workBufferSize, 1048576);
  EXPECT_NE(sky->workBuffers[0], nullptr);
  EXPECT_NE(sky->workBuffers[1], nullptr);
  // The internal data set record sits under key 0 with its graphics set.
  ASSERT_NE(sky->recordHash.Lookup(0), nullptr);
  // Lookup returns a pointer to the stored value, with null for a missing key, so the assertion
  // above must hold before this dereference.
  EXPECT_EQ(*sky->recordHash.Lookup(0), sky->internalDataSetRecord);
  EXPECT_NE(sky->internalGraphicsSet, nullptr);
  EXPECT_EQ(sky->internalDataSetRecord->worldSizedSymbols, -1);
  EXPECT_EQ(sky->internalDataSetRecord->featureId, -1);
  // The time display connection point first, then the display's two.
  EXPECT_EQ(simple->ConnectionPoints().GetCount(), 1);
  EXPECT_EQ(sky->ConnectionPoints().GetCount(), 3);
  simple->InternalRelease();
  sky->InternalRelease();
}

TEST(DisplayClasses, AddRefAndReleaseDoNothingOnceDestructionBegan) {
  ScratchRegistry registry;
  auto* sky = new Skyvane();
  IUnknown* unknown = sky->GetNonDelegatingUnknown();
  EXPECT_EQ(unknown->AddRef(), 2u);
  // Clearing the flag by hand imitates a display under destruction without running the destructor.
  // Both calls must then return 0 and leave the stored count at 2.
  sky->alive = 0;
  EXPECT_EQ(unknown->AddRef(), 0u);
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(sky->GetReferenceCount(), 2u);
  // Without this the two releases below would be ignored as well and the display would never be
  // destroyed. With the flag set they count from 2 to 1 to 0.
  sky->alive = 1;
  EXPECT_EQ(unknown->Release(), 1u);
  EXPECT_EQ(unknown->Release(), 0u);
}

TEST(DisplayClasses, TheLastDisplayStopsTheTextureThreadsEarlierOnesOnlyFlush) {
  ScratchRegistry registry;
  const LONG before = SimpleSkyvane::ObjectCount().load();
  // This test needs exactly zero, not just a known start: with another display alive, releasing
  // first would not be the last release and no stop would be requested.
  ASSERT_EQ(before, 0) << "another display outlived its test";
  const uint32_t stops = TextureThreadStopRequests();
  IUnknown* first = NewSimpleSkyvane();
  IUnknown* second = NewSkyvane();
  second->Release();
  EXPECT_EQ(TextureThreadStopRequests(), stops);
  first->Release();
  EXPECT_EQ(TextureThreadStopRequests(), stops + 1);
  EXPECT_FALSE(TextureThreadsStopping());  // a finished stop leaves the threads ready to start again
}

TEST(DisplayClasses, AggregatedDisplayDelegatesToTheOuterObject) {
  ScratchRegistry registry;
  // A controlling object that keeps its own count and refuses every interface. It lives on the
  // stack, so Release only counts down and deletes nothing.
  struct Outer : IUnknown {
    ULONG refs = 1;
    HRESULT QueryInterface(REFIID, void** ppv) override {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
  } outer;
  auto* sky = new Skyvane(&outer);
  ISkyvane3* itf = nullptr;
  // Asks the display itself, bypassing the outer object, which would refuse. The interface handed
  // out takes its reference on the outer, so refs goes from 1 to 2.
  ASSERT_EQ(sky->InternalQueryInterface(__uuidof(ISkyvane3), reinterpret_cast<void**>(&itf)), S_OK);
  EXPECT_EQ(outer.refs, 2u);
  void* other = nullptr;
  EXPECT_EQ(itf->QueryInterface(__uuidof(IDraw), &other), E_NOINTERFACE);  // the outer decides
  itf->Release();
  EXPECT_EQ(outer.refs, 1u);
  // The release through itf reached only the outer's count, so the display's own reference from
  // new still has to be dropped here.
  sky->InternalRelease();
}

}  // namespace
