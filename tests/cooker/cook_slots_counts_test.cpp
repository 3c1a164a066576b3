/*
 * Drives the tree's ResetNodeCount and BuildMLT with small COM stubs and checks what reaches the
 * cooker context: the feature count, the output reference and the clustering distance unit. The
 * stubs live on the stack and only count their references, so a test can compare the final count
 * with the initial 1 to see whether everything taken was given back. For that, the owner has to
 * let go of the stub before it leaves scope: the handler through its own ResetNodeCount with null
 * arguments, the layer through its last Release.
 */
#include <gtest/gtest.h>

#include "tests/cooker/CookFixture.h"

namespace {

using cook_test::CookFixture;

// A feature class that only counts (the count may not fit 32 bits).
struct CountingClass : IFeatureClass {
  std::atomic<ULONG> refs{1};
  LONGLONG count = 0;
  HRESULT failure = S_OK;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == __uuidof(IFeatureClass)) {
      *ppv = static_cast<IFeatureClass*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, because the tests own the object on the stack.
  ULONG Release() override { return --refs; }
  HRESULT get_Fields(IFields**) override { return E_NOTIMPL; }
  HRESULT get_HasOID(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_OIDFieldName(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_ShapeType(LONG*) override { return E_NOTIMPL; }
  HRESULT get_FeatureType(LONG*) override { return E_NOTIMPL; }
  HRESULT get_ShapeFieldName(BSTR*) override { return E_NOTIMPL; }
  // The count is written even when the call fails, so the failing row hands out 5 together with
  // E_FAIL and the caller has to go by the HRESULT.
  HRESULT FeatureCount(IQueryFilter*, LONGLONG* n) override {
    *n = count;
    return failure;
  }
  HRESULT GetFeature(LONGLONG, IFeature**) override { return E_NOTIMPL; }
  HRESULT Search(IQueryFilter*, VARIANT_BOOL, IFeatureCursor**) override { return E_NOTIMPL; }
  HRESULT CreateSelectionSet(ISelectionSet**) override { return E_NOTIMPL; }
};

TEST_F(CookFixture, ResetNodeCountTable) {
  struct Case {
    const char* name;
    // Wider than the int32_t it ends up in: 1 << 31 is 2147483648, one above the int32_t maximum,
    // and must give an error instead of a wrapped count.
    LONGLONG count;
    HRESULT failure;
    // Zero means no limit here: with 120 features a context count of 0 stores 120, 50 stays 50,
    // and 500 drops to 120.
    int32_t contextCount;  // the cooker context's feature count before
    HRESULT result;
    int32_t stored;
  } cases[] = {
      {"plain", 120, S_OK, 0, S_OK, 120},
      {"the context's smaller count wins", 120, S_OK, 50, S_OK, 50},
      {"a larger context count does not", 120, S_OK, 500, S_OK, 120},
      {"failing count", 5, E_FAIL, 0, E_FAIL, 0},
      {"beyond 32 bits", (LONGLONG{1} << 31), S_OK, 0, static_cast<HRESULT>(0x80040959), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingClass fc;
    fc.count = c.count;
    fc.failure = c.failure;
    MLT::MLT_CookerContext* ctx = H()->GetCookerContext();
    // The rows share one context, so without this the count stored by one row would limit the
    // next.
    ctx->featureCount = c.contextCount;
    const HRESULT hr = Tree()->ResetNodeCount(&fc);
    EXPECT_EQ(hr, c.result);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(ctx->featureCount, c.stored);
    } else {
      EXPECT_EQ(ctx->featureCount, c.contextCount) << "nothing changed";
    }
    // Makes the handler drop the feature class while fc still exists; the count can only be back
    // at 1 after this.
    H()->ResetNodeCount(0, nullptr, nullptr, 1.0);
    EXPECT_EQ(fc.refs.load(), 1u);
  }
}

TEST_F(CookFixture, ResetNodeCountBuildsTheOutputReference) {
  CountingClass fc;
  fc.count = 3;
  // The code has to be in place first, since the output reference is built from it during
  // ResetNodeCount.
  H()->SetOutputEPSGcode(4326);
  ASSERT_EQ(Tree()->ResetNodeCount(&fc), S_OK);
  EXPECT_EQ(display->wkid, 4326);
  ISpatialReference* out = nullptr;
  ASSERT_NE(H()->GetOutputReference(), nullptr);
  H()->GetOutputReference()->QueryInterface(__uuidof(ISpatialReference), reinterpret_cast<void**>(&out));
  ASSERT_NE(out, nullptr);
  LONG code = 0;
  out->get_FactoryCode(&code);
  EXPECT_EQ(code, 4326);
  out->Release();
  H()->ResetNodeCount(0, nullptr, nullptr, 1.0);
}

// A layer extension that gives the clustering distance unit.
struct UnitExtension : IClusteringUnitExtension {
  std::atomic<ULONG> refs{1};
  double unit = 0.0;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == __uuidof(IClusteringUnitExtension)) {
      *ppv = static_cast<IClusteringUnitExtension*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetUnit(double* u) override {
    *u = unit;
    return S_OK;
  }
};

TEST_F(CookFixture, ClusteringUnitFromTheLayersExtension) {
  struct Case {
    // A unit of 0 is replaced by 1.0, while 2.5 passes through unchanged.
    double unit, stored;
  } cases[] = {{2.5, 2.5}, {0.0, 1.0}};
  for (const Case& c : cases) {
    IFeatureLayer* layer = nullptr;
    PlinCreateInstance(CLSID_FeatureLayer, nullptr, CLSCTX_ALL, __uuidof(IFeatureLayer),
                       reinterpret_cast<void**>(&layer));
    ASSERT_NE(layer, nullptr);
    ILayerGlobeProperties* props = nullptr;
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, __uuidof(ILayerGlobeProperties),
                       reinterpret_cast<void**>(&props));
    UnitExtension unit;
    unit.unit = c.unit;
    ILayerExtensions* extensions = nullptr;
    layer->QueryInterface(__uuidof(ILayerExtensions), reinterpret_cast<void**>(&extensions));
    ASSERT_NE(extensions, nullptr);
    extensions->AddExtension(props);
    // Added behind props, so the unit is found only if the lookup goes beyond the first extension.
    extensions->AddExtension(&unit);
    extensions->Release();
    props->Release();
    // Neither expected value is -5, so a unit that BuildMLT leaves untouched fails the check.
    H()->GetCookerContext()->clusteringDistanceUnit = -5;
    Tree()->BuildMLT(layer);
    EXPECT_EQ(H()->GetCookerContext()->clusteringDistanceUnit, c.stored);
    // The layer holds the extension, so it has to go before the reference count is read and before
    // unit leaves the stack.
    layer->Release();
    EXPECT_EQ(unit.refs.load(), 1u);
  }
}

}  // namespace
