// The display's view state: the view geometry and object a drawing is
// about (slot 33) and its reset (slot 58).
#include <cmath>

#include "ViewsTestSupport.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"

namespace {

using namespace views_test;

// A feature that only reports its object id.
class IdFeature : public IFeature {
 public:
  // The id is fixed at construction, and get_OID is the one getter that hands out real data.
  explicit IdFeature(LONGLONG id) : id_(id) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Other interface ids get a null out pointer, already written above, together with
    // E_NOINTERFACE.
    if (riid != IID_IUnknown && riid != IFeature::kIID) return E_NOINTERFACE;
    *out = static_cast<IFeature*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  // The comma expression clears the out parameter first and then yields the result code, so a
  // caller never reads an unset pointer. The other one-line getters with an out pointer work the
  // same way.
  HRESULT get_Fields(IFields** fields) override { return *fields = nullptr, E_NOTIMPL; }
  HRESULT get_OID(LONGLONG* id) override { return *id = id_, S_OK; }
  HRESULT get_Value(LONG, VARIANT*) override { return E_NOTIMPL; }
  HRESULT get_Shape(IGeometry** shape) override { return *shape = nullptr, S_OK; }
  HRESULT get_Extent(IEnvelope** extent) override { return *extent = nullptr, E_NOTIMPL; }
  // Starts at 1 for the test itself. A reading of 2 therefore means the display holds the feature,
  // and 1 means it has let go.
  ULONG refs = 1;

 private:
  LONGLONG id_;
};

struct ViewState : ViewsFixture {
  IDisplay3DPriv3* Priv3() { return static_cast<IDisplay3DPriv3*>(sky); }
  // Builds a point with its coordinates and the spatial reference for the given code: 4326 is
  // longitude and latitude in degrees, 3857 is Web Mercator in metres.
  Ref<IPoint> Point(double x, double y, LONG code) {
    Ref<IPoint> p;
    EXPECT_EQ(PlinCreateInstance(CLSID_Point, nullptr, 0, IPoint::kIID, p.put_void()), S_OK);
    p->PutCoords(x, y);
    Ref<ISpatialReference> sr;
    EXPECT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(code, sr.put()), S_OK);
    p->putref_SpatialReference(sr.get());
    return p;
  }
};

TEST_F(ViewState, AFeatureWithASmallIdIsTheViewObjectOthersGiveTheSecondValue) {
  Ref<IPoint> p = Point(10, 20, 4326);
  // A view object cannot be set without a geometry, so a null geometry is refused.
  EXPECT_EQ(Priv3()->putref_ViewObject(nullptr, nullptr, 1), E_INVALIDARG);

  // The limit lies between 65534 and 65535. The last id, 2 to the power of 40, has 32 zero low
  // bits, so an id cut to 32 bits would look small and wrongly be stored.
  struct Case {
    LONGLONG id;
    bool object;  // stored as the view object
  } cases[] = {{1, true}, {65534, true}, {65535, false}, {1LL << 40, false}};
  for (const Case& c : cases) {
    // The feature lives for one pass of the loop, so the display must have dropped it before the
    // pass ends. The call with a null object below sees to that.
    IdFeature feature(c.id);
    ASSERT_EQ(Priv3()->putref_ViewObject(p.get(), &feature, 7), S_OK) << c.id;
    EXPECT_EQ(static_cast<IGeometry*>(sky->viewGeometry), static_cast<IGeometry*>(p.get())) << c.id;
    EXPECT_EQ(sky->viewObject != nullptr, c.object) << c.id;
    // The third argument, 7, lands in one of two fields: the first value when the feature is
    // stored, the second when it is not. The field not used reads 0.
    EXPECT_EQ(sky->viewValueFirst, c.object ? 7 : 0) << c.id;
    EXPECT_EQ(sky->viewValueSecond, c.object ? 0 : 7) << c.id;
    EXPECT_EQ(feature.refs, c.object ? 2u : 1u) << c.id;
    if (c.object) {
      EXPECT_EQ(sky->pendingViewDraw, -1) << c.id;
    }
    // The next call releases the object it held.
    ASSERT_EQ(Priv3()->putref_ViewObject(p.get(), nullptr, 3), S_OK);
    // With a null object the value takes the same path as for a large id, so 3 goes to the second
    // value and the first is cleared, whichever kind of feature came before.
    EXPECT_EQ(feature.refs, 1u) << c.id;
    EXPECT_EQ(sky->viewValueSecond, 3);
    EXPECT_EQ(sky->viewValueFirst, 0);
  }
}

TEST_F(ViewState, AGeometryInAnotherReferenceIsKeptProjectedTheCallersStaysAsItWas) {
  Ref<ISpatialReference> mercator;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(3857, mercator.put()), S_OK);
  MLT::MLT_Handler* h = sky->Handler();
  ASSERT_NE(h, nullptr);
  // The old reference is remembered because the handler's field is changed for the length of each
  // call and put back afterwards. The handler must not be left pointing at this test's mercator
  // object.
  IUnknown* before = h->spatialReference;
  h->spatialReference = mercator.get();
  Ref<IPoint> p = Point(10, 20, 4326);
  ASSERT_EQ(Priv3()->putref_ViewObject(p.get(), nullptr, 0), S_OK);
  h->spatialReference = before;
  double x = 0, y = 0;
  p->QueryCoords(&x, &y);
  // The caller's point must still read in degrees, which shows that the projection was done on
  // another object.
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 20);
  ASSERT_NE(static_cast<IGeometry*>(sky->viewGeometry), static_cast<IGeometry*>(p.get()));
  Ref<IPoint> kept = QueryAs<IPoint>(static_cast<IGeometry*>(sky->viewGeometry));
  ASSERT_TRUE(kept);
  kept->QueryCoords(&x, &y);
  EXPECT_NEAR(x, 1113194.9, 1.0);  // 10 degrees east in metres on the sphere
  // Latitude 20 comes to about 2273031 metres on this projection, so the bound is enough to tell
  // projected metres from degrees.
  EXPECT_GT(y, 2.2e6);

  // In the handler's own reference the geometry itself is kept.
  h->spatialReference = mercator.get();
  // This point is already in 3857, so there is nothing to project and the very same pointer is
  // expected.
  Ref<IPoint> m = Point(5, 5, 3857);
  ASSERT_EQ(Priv3()->putref_ViewObject(m.get(), nullptr, 0), S_OK);
  h->spatialReference = before;
  EXPECT_EQ(static_cast<IGeometry*>(sky->viewGeometry), static_cast<IGeometry*>(m.get()));
}

TEST_F(ViewState, ResetReleasesBothAndRestoresTheZTransform) {
  Ref<IPoint> p = Point(1, 2, 4326);
  // Id 4 is below the limit, so the feature is stored with a reference and 5 goes to the first
  // value. The reset then has something to release and clear.
  IdFeature feature(4);
  ASSERT_EQ(Priv3()->putref_ViewObject(p.get(), &feature, 5), S_OK);
  // These three values all differ from what the reset restores (0, 1 and NaN), so a setting it
  // skipped would show.
  Priv3()->put_ZOffset(12.0);
  Priv3()->put_ZFactor(3.0);
  Priv3()->put_ConstantZ(40.0);
  sky->storedShort = 9;
  ASSERT_EQ(Priv3()->ResetViewState(), S_OK);
  EXPECT_EQ(feature.refs, 1u);
  EXPECT_EQ(static_cast<IGeometry*>(sky->viewGeometry), nullptr);
  EXPECT_EQ(sky->viewValueFirst, 0);
  EXPECT_EQ(sky->viewValueSecond, 0);
  // Storing a feature set this to -1, so 0 here is the work of the reset.
  EXPECT_EQ(sky->pendingViewDraw, 0);
  EXPECT_EQ(sky->storedShort, 0);
  // The starting values are not the expected ones, so a getter that writes nothing fails the
  // checks below.
  double offset = -1, factor = -1, z = 0;
  Priv3()->get_ZOffset(&offset);
  Priv3()->get_ZFactor(&factor);
  Priv3()->get_ConstantZ(&z);
  EXPECT_EQ(offset, 0.0);
  EXPECT_EQ(factor, 1.0);
  // An unset constant height is NaN, which is unequal even to itself, so it has to be tested with
  // isnan.
  EXPECT_TRUE(std::isnan(z));
}

}  // namespace
