// The small helpers of the display classes and the globe accessors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "DisplayTestSupport.h"
#include "platform/objectmodel/SpatialReference.h"

using namespace display_test;

namespace {

struct LocaleCase {
  const char16_t* text;
  double expected;
};
// Each case pairs a text with the number it must parse to, so a new number format is covered by
// adding a row below.
class LocaleDouble : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleDouble, TheLastSeparatorIsTheDecimalOne) {
  EXPECT_DOUBLE_EQ(ParseLocaleDouble(GetParam().text), GetParam().expected);
}

// With one separator, comma and point both mark the decimals: "45,5" gives 45.5. In "1,234.5" the
// point comes last and is the decimal one; the earlier comma is not skipped as digit grouping but
// ends the number, which leaves 1.0. Empty text gives 0.0.
INSTANTIATE_TEST_SUITE_P(Texts, LocaleDouble,
                         ::testing::Values(LocaleCase{u"45.5", 45.5}, LocaleCase{u"45,5", 45.5},
                                           LocaleCase{u"-50", -50.0}, LocaleCase{u"1,234.5", 1.0},
                                           LocaleCase{u"", 0.0}, LocaleCase{u"19000,25", 19000.25}));

TEST(DisplayHelpers, ParseLocaleDoubleOfNullIsZero) { EXPECT_EQ(ParseLocaleDouble(nullptr), 0.0); }

TEST(DisplayHelpers, DataSetParamsCoverTheWorld) {
  DataSetParams params;
  // The junk fill makes a field that Init leaves unwritten fail its check, where zeroed memory
  // could hide the omission in the flags, values and counts.
  std::memset(&params, 0x5A, sizeof params);
  DataSetParams::Init(&params);
  EXPECT_EQ(params.xmin, -180.0);
  EXPECT_EQ(params.xmax, 180.0);
  EXPECT_EQ(params.ymin, -90.0);
  EXPECT_EQ(params.ymax, 90.0);
  EXPECT_EQ(params.wkid, 4326);
  EXPECT_EQ(params.tileWidth, 256);
  EXPECT_EQ(params.tileHeight, 256);
  EXPECT_EQ(params.counter, -1);
  for (const auto& pair : params.pairs) {
    EXPECT_EQ(pair.flag, 0);
    EXPECT_EQ(pair.value, 0);
  }
  EXPECT_EQ(params.counts[0], 0);
}

// Each colour byte becomes colour * alpha / 255 with the fraction dropped, and alpha itself stays.
// At alpha 128, 200 gives 25600 / 255 = 100.39, so 100. Alpha 0 clears the colour and alpha 255
// leaves it unchanged. The second argument counts pixels, not bytes: 3 for these 12 bytes.
TEST(DisplayHelpers, PremultiplyScalesColourByAlpha) {
  uint8_t pixels[] = {200, 100, 50, 128, 255, 255, 255, 0, 10, 20, 30, 255};
  PremultiplyBgra(pixels, 3);
  const uint8_t expected[] = {100, 50, 25, 128, 0, 0, 0, 0, 10, 20, 30, 255};
  EXPECT_EQ(0, std::memcmp(pixels, expected, sizeof pixels));
}

// The function takes ownership of the record together with its layers array, so both are allocated
// with new here and neither is touched after the call. A null record is accepted.
TEST(DisplayHelpers, DeleteViewRecordAcceptsEmptyRecords) {
  DeleteViewRecord(nullptr);
  auto* record = new ViewRecord();
  record->layers = new velmar::BaseArray<LayerInfo*>();
  DeleteViewRecord(record);  // the sanitizers check nothing leaks
}

// A globe whose scene hands out a geographic reference on a given spheroid.
struct FakeSpheroid : ISpheroid {
  double a, b;
  // The fakes live on the stack, so Release just counts down and never deletes. The count starts
  // at 1 for the test itself, and a final value of 1 shows that the display returned each
  // reference it took.
  int refs = 1;
  FakeSpheroid(double a_, double b_) : a(a_), b(b_) {}
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++refs); }
  ULONG Release() override { return ULONG(--refs); }
  HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_FactoryCode(LONG*) override { return E_NOTIMPL; }
  HRESULT get_SemiMajorAxis(double* out) override {
    *out = a;
    return S_OK;
  }
  HRESULT get_SemiMinorAxis(double* out) override {
    *out = b;
    return S_OK;
  }
};
struct FakeDatum : IDatum {
  FakeSpheroid* spheroid;
  int refs = 1;
  explicit FakeDatum(FakeSpheroid* s) : spheroid(s) {}
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++refs); }
  ULONG Release() override { return ULONG(--refs); }
  HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_FactoryCode(LONG*) override { return E_NOTIMPL; }
  HRESULT get_Spheroid(ISpheroid** out) override {
    // The getter hands the caller a reference of its own, as COM out parameters do. Without this
    // AddRef the caller's Release would push the count below 1 and the balance checks would fail.
    spheroid->AddRef();
    *out = spheroid;
    return S_OK;
  }
};
struct FakeGeographic : IGeographicCoordinateSystem {
  FakeDatum* datum;
  int refs = 1;
  explicit FakeGeographic(FakeDatum* d) : datum(d) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    // Other interfaces are refused, so a caller that asks for a projected system gets
    // E_NOINTERFACE and has to use this object as the geographic one.
    if (iid != __uuidof(IGeographicCoordinateSystem) && iid != __uuidof(IUnknown)) return E_NOINTERFACE;
    AddRef();
    *ppv = this;
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++refs); }
  ULONG Release() override { return ULONG(--refs); }
  HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_FactoryCode(LONG*) override { return E_NOTIMPL; }
  HRESULT ExportToWKT(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_Datum(IDatum** out) override {
    datum->AddRef();
    *out = datum;
    return S_OK;
  }
};
// The globe answers the scene interface itself; slot 22 gives the reference.
struct FakeGlobe : IUnknown {
  // A plain pointer without a reference: the test must keep the reference object alive for as long
  // as the globe is used.
  ISpatialReference* reference;
  int refs = 1;
  explicit FakeGlobe(ISpatialReference* r) : reference(r) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != MakeGuid("787F54E2-BA26-11D2-92F8-44D1F8C00000")) return E_NOINTERFACE;
    AddRef();
    *ppv = this;
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++refs); }
  ULONG Release() override { return ULONG(--refs); }
// IUnknown takes vtable slots 0 to 2 and these fillers take 3 to 21, which puts
// get_SpatialReference, declared next, at slot 22. The declaration order is the layout, so adding,
// dropping or moving a filler would shift that method away from the slot its callers use.
#define FAKE_SLOT(n) \
  virtual HRESULT Slot##n() { return E_NOTIMPL; }
  FAKE_SLOT(3) FAKE_SLOT(4) FAKE_SLOT(5) FAKE_SLOT(6) FAKE_SLOT(7) FAKE_SLOT(8) FAKE_SLOT(9) FAKE_SLOT(10)
  FAKE_SLOT(11) FAKE_SLOT(12) FAKE_SLOT(13) FAKE_SLOT(14) FAKE_SLOT(15) FAKE_SLOT(16) FAKE_SLOT(17)
  FAKE_SLOT(18) FAKE_SLOT(19) FAKE_SLOT(20) FAKE_SLOT(21)
#undef FAKE_SLOT
  virtual HRESULT get_SpatialReference(ISpatialReference** out) {  // 22
    reference->AddRef();
    *out = reference;
    return S_OK;
  }
};

struct RadiusCase {
  double a, b, expected;
};
class GlobeRadius : public ::testing::TestWithParam<RadiusCase> {};

// Setting the globe leads the display from the scene to its spatial reference, datum and spheroid,
// and the two axes give the radius. The test then checks that globe and scene are the same object
// and that the references balance.
TEST_P(GlobeRadius, MeanRadiusOfTheSpheroidWhenBothAxesAreKnown) {
  ScratchRegistry registry;
  // Each fake points at the one before it, so they are built from the spheroid up and destroyed in
  // reverse. The display must be released before they go out of scope.
  FakeSpheroid spheroid(GetParam().a, GetParam().b);
  FakeDatum datum(&spheroid);
  FakeGeographic geographic(&datum);
  FakeGlobe globe(&geographic);
  auto* sky = new Skyvane();
  ISkyvane3* main = sky;
  EXPECT_EQ(main->putref_Globe(&globe), S_OK);
  EXPECT_DOUBLE_EQ(sky->globeRadius, GetParam().expected);
  IUnknown* back = nullptr;
  EXPECT_EQ(main->get_Globe(&back), S_OK);
  EXPECT_EQ(back, &globe);
  back->Release();
  IUnknown* scene = nullptr;
  EXPECT_EQ(main->get_Scene(&scene), S_OK);
  EXPECT_EQ(scene, &globe);
  scene->Release();
  // The references from get_Globe and get_Scene were released above, so the remaining 1 is the
  // test's own.
  EXPECT_EQ(globe.refs, 1);  // the display holds no reference to the globe
  EXPECT_EQ(sky->spatialReference, &geographic);
  // The display still keeps the spatial reference at this point, so the counts below are compared
  // after it has gone.
  sky->InternalRelease();
  EXPECT_EQ(geographic.refs, 1);
  EXPECT_EQ(datum.refs, 1);
  EXPECT_EQ(spheroid.refs, 1);
}

// The mean radius is (2a + b) / 3, with the semi-major axis a counted twice; the first row comes
// to about 6371008.77. If either axis is NaN the radius is -1.0, the mark for an unknown radius,
// rather than a NaN that would spread through later arithmetic.
INSTANTIATE_TEST_SUITE_P(Spheroids, GlobeRadius,
                         ::testing::Values(RadiusCase{6378137.0, 6356752.314245, (2 * 6378137.0 + 6356752.314245) / 3},
                                           RadiusCase{NAN, 6356752.0, -1.0}, RadiusCase{6378137.0, NAN, -1.0}));

TEST(DisplayGlobe, NullOutPointersAreRefused) {
  ScratchRegistry registry;
  auto* sky = new Skyvane();
  ISkyvane3* main = sky;
  EXPECT_EQ(main->get_Globe(nullptr), E_POINTER);
  EXPECT_EQ(main->get_Scene(nullptr), E_POINTER);
  EXPECT_EQ(main->get_SceneColorFactors(nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(main->putref_Scene(nullptr), S_OK);  // no globe: the display forgets its globe
  // A non-null junk value, never dereferenced, so that the null seen afterwards proves that the
  // getter wrote the out pointer.
  IUnknown* globe = reinterpret_cast<IUnknown*>(1);
  main->get_Globe(&globe);
  EXPECT_EQ(globe, nullptr);
  sky->InternalRelease();
}

// Initialize takes the radius of the scene's spheroid, through a projected
// system's geographic one, and forgets it for a scene without one.
TEST(DisplayInitialize, RadiusFromTheScenesGeographicOrProjectedSystem) {
  ScratchRegistry registry;
  const double wgs84 = (2 * 6378137.0 + 6356752.314245) / 3;
  EXPECT_NEAR(wgs84, 6371008.771415, 1e-6);
  // The classes are registered before the two systems are created from their codes.
  nimbrel::om::RegisterSpatialReferenceClasses();
  ISpatialReference* wgs = nullptr;
  ISpatialReference* utm = nullptr;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(4326, &wgs), S_OK);
  // Code 32633 is a UTM zone based on WGS 84, so the geographic system beneath it has the same
  // spheroid as code 4326 and both cases expect the same radius.
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(32633, &utm), S_OK);
  FakeSpheroid noAxis(NAN, 6356752.314245);
  FakeDatum datumNoAxis(&noAxis);
  FakeGeographic geographicNoAxis(&datumNoAxis);
  FakeGlobe geographicScene(wgs), projectedScene(utm);
  FakeGlobe nanScene(&geographicNoAxis);
  struct Case {
    const char* what;
    IUnknown* scene;
    double expected;
  } const cases[] = {
      {"geographic", &geographicScene, wgs84},
      {"projected", &projectedScene, wgs84},
      {"no scene", nullptr, -1.0},
      {"NaN axis", &nanScene, -1.0},
  };
  for (const Case& c : cases) {
    auto* sky = new Skyvane();
    // The value 1.0 matches neither expected result, so a case passes only if Initialize really
    // replaced the old radius, including the cases that must reset it to -1.0.
    sky->globeRadius = 1.0;  // a radius of before
    auto* impl = static_cast<ISimpleSkyvaneImpl*>(sky);
    EXPECT_EQ(impl->Initialize(c.scene), S_OK) << c.what;
    EXPECT_NEAR(sky->globeRadius, c.expected, 1e-6) << c.what;
    EXPECT_EQ(sky->hostScene, c.scene) << c.what;
    // Not aggregated by a cooking host: no cook job.
    EXPECT_FALSE(sky->cookJob) << c.what;
    // Each case gets its own display, released before the next, so no radius or scene carries over
    // between cases.
    sky->InternalRelease();
  }
  EXPECT_EQ(geographicNoAxis.refs, 1);
  EXPECT_EQ(noAxis.refs, 1);
  // The fake scenes hold these two systems without counting them, so the test's references are
  // given up after the last display has used them.
  wgs->Release();
  utm->Release();
}

}  // namespace
