// The engine side of the display as documents, vector sources and the
// display's own code reach it: the direct-draw question, the current symbol
// index, the display object behind its interface, the main viewer's window,
// the refresh of the layers resting on the elevation and the small COM
// helpers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "DisplayTestSupport.h"
#include "framework/Enumerator.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "render/StencilDrawing.h"
#include "tests/layers/StubLayer.h"

using namespace display_test;

namespace {

#define DRAWING_STATE_RESERVED(n) \
  virtual HRESULT Reserved##n() { return E_NOTIMPL; }

// The 3D drawing state of a layer as far as these tests see it: slot 26
// tells the layer that the surface under it changed.
struct IDrawingState : IUnknown {
  DRAWING_STATE_RESERVED(3) DRAWING_STATE_RESERVED(4) DRAWING_STATE_RESERVED(5) DRAWING_STATE_RESERVED(6)
  DRAWING_STATE_RESERVED(7) DRAWING_STATE_RESERVED(8) DRAWING_STATE_RESERVED(9) DRAWING_STATE_RESERVED(10)
  DRAWING_STATE_RESERVED(11) DRAWING_STATE_RESERVED(12) DRAWING_STATE_RESERVED(13) DRAWING_STATE_RESERVED(14)
  DRAWING_STATE_RESERVED(15) DRAWING_STATE_RESERVED(16) DRAWING_STATE_RESERVED(17) DRAWING_STATE_RESERVED(18)
  DRAWING_STATE_RESERVED(19) DRAWING_STATE_RESERVED(20) DRAWING_STATE_RESERVED(21) DRAWING_STATE_RESERVED(22)
  DRAWING_STATE_RESERVED(23) DRAWING_STATE_RESERVED(24) DRAWING_STATE_RESERVED(25)
  virtual HRESULT SurfaceChanged() = 0;  // 26
};
constexpr IID kDrawingStateIid = MakeGuid("7765609C-564F-475D-A6D6-FE9CC4EBDBAF");

// A layer that counts the surface changes it is told of; with drawing false
// it does not answer the drawing state.
struct CountingLayer final : layers_test::StubLayer, IDrawingState {
  explicit CountingLayer(bool drawing) : drawing(drawing) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == ILayer::kIID) *ppv = static_cast<ILayer*>(this);
    if (riid == kDrawingStateIid && drawing) *ppv = static_cast<IDrawingState*>(this);
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // on the test's stack
  HRESULT get_Name(BSTR* name) override { return *name = nullptr, S_OK; }
  HRESULT put_Name(BSTR) override { return S_OK; }
  HRESULT SurfaceChanged() override { return ++told, S_OK; }
  bool drawing;
  int told = 0;
  ULONG refs = 1;
};

// A globe of the given first layer and layers of the extent-optional kind;
// it records what kind of layers it was asked for.
struct ListGlobe final : IGlobeLayers {
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IGlobeLayers::kIID) return E_NOINTERFACE;
    *ppv = static_cast<IGlobeLayers*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT get_LayerCount(LONG* count) override { return *count = LONG(listed.size()), S_OK; }
  HRESULT get_Layers(const IID* type, VARIANT_BOOL recursive, IEnumLayer** layers) override {
    askedType = type != nullptr ? *type : IID_IUnknown;
    askedRecursive = recursive;
    velmar::BaseArray<ILayer*> items;
    for (ILayer* layer : listed) items.Add(layer);
    *layers = new velmar::LayerEnumerator(nullptr, items, false);  // the construction reference
    return S_OK;
  }
  HRESULT ClearLayers() override { return S_OK; }
  HRESULT get_GlobeLayer(IUnknown** layer) override {
    *layer = first;
    if (first == nullptr) return S_FALSE;
    first->AddRef();
    return S_OK;
  }
  HRESULT AddLayer(ILayer*) override { return E_NOTIMPL; }
  IUnknown* first = nullptr;
  std::vector<ILayer*> listed;
  IID askedType = IID_IUnknown;
  VARIANT_BOOL askedRecursive = VARIANT_FALSE;
};

class EngineSide : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    sky = new Skyvane();
  }
  void TearDown() override {
    SetDirectDrawContextMakerForTests(nullptr);
    sky->globe = nullptr;
    sky->GetNonDelegatingUnknown()->Release();
  }
  ScratchRegistry registry;
  Skyvane* sky = nullptr;
};

// Documents ask this before they give a globe a viewer: a thread that has
// or can make a GL context answers what the platform says, one that cannot
// answers no with the failure.
TEST_F(EngineSide, DirectDrawAnswersWhatTheProbeFinds) {
  ISimpleSkyvaneImpl* impl = sky;
  EXPECT_EQ(impl->SupportsDirectDraw(nullptr), E_POINTER);
  struct Case {
    const char* name;
    bool (*maker)(SimpleSkyvane*);
    HRESULT hr;
    VARIANT_BOOL supported;
  } const cases[] = {
      {"the hidden context", nullptr, S_OK, VARIANT_TRUE},
      {"a context made otherwise", [](SimpleSkyvane*) { return true; }, S_OK, VARIANT_TRUE},
      {"no context to be had", [](SimpleSkyvane*) { return false; }, E_FAIL, VARIANT_FALSE},
  };
  for (const Case& c : cases) {
    SetDirectDrawContextMakerForTests(c.maker);
    HRESULT hr = S_FALSE;
    VARIANT_BOOL supported = 7;
    // A thread of its own: no context is current on it before.
    std::thread([&] { hr = impl->SupportsDirectDraw(&supported); }).join();
    EXPECT_EQ(hr, c.hr) << c.name;
    EXPECT_EQ(supported, c.supported) << c.name;
  }
}

TEST_F(EngineSide, CurrentSymbolIndexIsWidenedWithItsSign) {
  ISimpleSkyvaneImpl* impl = sky;
  EXPECT_EQ(impl->get_CurrentSymbolIndex(nullptr), E_POINTER);
  struct Case {
    int16_t stored;
    LONG reported;
  } const cases[] = {
      {-1, -1},  // no symbol set yet
      {0, 0},
      {5, 5},
      {0x7FFF, 32767},
      {static_cast<int16_t>(0x8003), -32765},  // the flag bit: callers keep the low 15 bits
  };
  for (const Case& c : cases) {
    sky->currentSymbolIndex = c.stored;
    LONG index = 12345;
    EXPECT_EQ(impl->get_CurrentSymbolIndex(&index), S_OK);
    EXPECT_EQ(index, c.reported) << c.stored;
    EXPECT_EQ(index & 0x7FFF, c.stored & 0x7FFF);
  }
}

TEST_F(EngineSide, ObjectPointerIsTheDisplayBehindItsInterface) {
  ISimpleSkyvaneImpl* impl = sky;
  EXPECT_EQ(impl->get_ObjectPointer(nullptr), E_POINTER);
  void* object = nullptr;
  EXPECT_EQ(impl->get_ObjectPointer(&object), S_OK);
  EXPECT_EQ(object, static_cast<SimpleSkyvane*>(sky));
  // Through the interface as a vector source reaches it.
  ISimpleSkyvaneImpl* asked = nullptr;
  ASSERT_EQ(sky->GetControllingUnknown()->QueryInterface(ISimpleSkyvaneImpl::kIID, reinterpret_cast<void**>(&asked)),
            S_OK);
  object = nullptr;
  asked->get_ObjectPointer(&object);
  EXPECT_EQ(object, static_cast<SimpleSkyvane*>(sky));
  asked->Release();
}

TEST_F(EngineSide, MainViewerWindowIsTheMainViewersOwn) {
  EXPECT_EQ(sky->get_MainViewerWindow(nullptr), E_POINTER);
  HWND window = reinterpret_cast<HWND>(0x1234);
  EXPECT_EQ(sky->get_MainViewerWindow(&window), S_OK);
  EXPECT_EQ(window, reinterpret_cast<HWND>(0x1234));  // no main viewer: left as it was

  ISceneViewer* viewer = nullptr;
  ASSERT_EQ(nimbrel::om::CreateOffscreenViewer(32, 16, 0, u"main", &viewer), S_OK);
  HWND own = nullptr;
  ASSERT_EQ(viewer->get_hWnd(&own), S_OK);
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(IsWindow(own));
  sky->putref_MainViewer(viewer);
  EXPECT_EQ(sky->get_MainViewerWindow(&window), S_OK);
  EXPECT_EQ(window, own);
  // Through the display interface the host's symbols draw on.
  window = nullptr;
  EXPECT_EQ(static_cast<IAppDisplay*>(sky)->get_MainViewerWindow(&window), S_OK);
  EXPECT_EQ(window, own);
  sky->putref_MainViewer(nullptr);
  if (sky->mainViewer != nullptr) sky->mainViewer->Release(), sky->mainViewer = nullptr;
  viewer->Release();
}

TEST_F(EngineSide, ElevationChangesReachTheLayersThatRestOnIt) {
  sky->RefreshLayersOfType();  // no globe: nothing to tell

  CountingLayer first(true), standing(true), flat(false);
  ListGlobe globe;
  sky->globe = static_cast<IGlobeLayers*>(&globe);
  sky->RefreshLayersOfType();  // an empty globe
  EXPECT_EQ(globe.askedType, IID_ExtentOptionalLayer);
  EXPECT_EQ(globe.askedRecursive, VARIANT_TRUE);

  globe.first = static_cast<ILayer*>(&first);
  globe.listed = {&standing, &flat};
  sky->RefreshLayersOfType();
  EXPECT_EQ(first.told, 1);
  EXPECT_EQ(standing.told, 1);
  EXPECT_EQ(flat.told, 0);
  // Every reference taken was given back.
  for (const CountingLayer* layer : {&first, &standing, &flat}) EXPECT_EQ(layer->refs, 1u);

  // A first layer without the drawing state is passed over.
  CountingLayer plainFirst(false);
  globe.first = static_cast<ILayer*>(&plainFirst);
  sky->RefreshLayersOfType();
  EXPECT_EQ(plainFirst.told, 0);
  EXPECT_EQ(standing.told, 2);
}

// The small COM helpers: the geometry environment of an object, and
// "different objects" (true only for two objects of different identity).
TEST_F(EngineSide, TypedComHelpers) {
  IUnknown* environment = nullptr;
  ASSERT_EQ(PlinCreateInstance(CLSID_GeometryEnvironment, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&environment)),
            S_OK);
  CountingLayer layer(false);
  velmar::ComPtr<IGeometryEnvironment> target;
  SimpleSkyvane::SetInterfacePtr(target, velmar::ComPtr<IUnknown>(environment));
  EXPECT_TRUE(target);
  SimpleSkyvane::SetInterfacePtr(target, velmar::ComPtr<IUnknown>(static_cast<ILayer*>(&layer)));
  EXPECT_FALSE(target);  // refused
  SimpleSkyvane::SetInterfacePtr(target, velmar::ComPtr<IUnknown>(environment));
  SimpleSkyvane::SetInterfacePtr(target, velmar::ComPtr<IUnknown>());
  EXPECT_FALSE(target);  // a null source clears
  EXPECT_EQ(layer.refs, 1u);

  ILayer* asLayer = static_cast<ILayer*>(&layer);
  IUnknown* asState = nullptr;
  CountingLayer drawing(true);
  drawing.QueryInterface(kDrawingStateIid, reinterpret_cast<void**>(&asState));
  struct Case {
    const char* name;
    IUnknown* a;
    IUnknown* b;
    bool answer;
  } const cases[] = {
      {"the same pointer", asLayer, asLayer, false},
      {"two interfaces of one object", static_cast<ILayer*>(&drawing), asState, false},
      {"two objects", asLayer, environment, true},
      {"both null", nullptr, nullptr, false},
      {"one null", asLayer, nullptr, true},
  };
  for (const Case& c : cases) EXPECT_EQ(SimpleSkyvane::IsSameComObject(c.a, c.b), c.answer) << c.name;
  asState->Release();
  environment->Release();
}

}  // namespace
