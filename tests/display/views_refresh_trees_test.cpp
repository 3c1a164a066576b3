// Refreshing layers whose data is a cooked tree or a packaged cache: a
// multi-LOD 3D layer selects its tree again through the tree handler (a
// scene layer is read again; one that cannot be read leaves the tree as it
// was), and a packaged layer is unpacked again into its cache folder.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "ViewsTestSupport.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/objectmodel/CachePackage.h"
#include "platform/objectmodel/SceneLayer3DProperties.h"
#include "platform/windows/Utf.h"
#include "tests/platform/arborell/SceneLayerFolder.h"

namespace {

using namespace views_test;
namespace fs = std::filesystem;

constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";

// Gives each test its own folder for scene layers, packages and the display's cache, removed again
// afterwards.
struct RefreshTreesFixture : ViewsFixture {
  display_test::RegisteredOptionsClass optionsClass;
  fs::path base;
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; a string literal could
    // not be passed.
    char pattern[] = "/tmp/nimbrel-refresh-trees-XXXXXX";
    base = mkdtemp(pattern);
    // Set before the base fixture sets up the display, so that the cache location is known from
    // the start. TearDown goes the other way round and deletes the files last.
    setenv("NIMBREL_CACHE_DIR", (base / "cache").c_str(), 1);
    ViewsFixture::SetUp();
  }
  void TearDown() override {
    ViewsFixture::TearDown();
    unsetenv("NIMBREL_CACHE_DIR");
    fs::remove_all(base);
  }
  ISkyvaneLayers2* L() { return static_cast<ISkyvaneLayers2*>(sky); }
  // Redraws for as long as the display answers S_FALSE. The initial S_FALSE guarantees at least
  // one pass, and after 180 seconds that same value is returned, so a caller that asserts S_OK
  // fails instead of hanging.
  HRESULT DrawUntilComplete() {
    HRESULT hr = S_FALSE;
    const auto start = std::chrono::steady_clock::now();
    while (hr == S_FALSE && std::chrono::steady_clock::now() - start < std::chrono::seconds(180)) {
      // OpenGL calls act on the context current on the calling thread, so it is made current again
      // before each pass.
      viewer->MakeContextCurrent();
      hr = S()->Redraw(camera);
      if (hr == S_FALSE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return hr;
  }
  // A layer of no data of its own drawn from the scene layer at folder.
  Ref<ILayer> SceneLayer(const fs::path& folder, I3DProperties** settings) {
    Ref<ILayer> layer;
    EXPECT_EQ(PlinCreateInstance(CLSID_RasterLayer, nullptr, 0, ILayer::kIID, layer.put_void()), S_OK);
    Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 4});
    properties->put_ValidWithoutData(VARIANT_TRUE);
    *settings = nimbrel::om::CreateSceneLayer3DProperties(nimbrel::win::Utf8ToUtf16(folder.string()));
    QueryAs<ILayerExtensions>(layer.get())->AddExtension(*settings);
    return layer;
  }
  // The handler looks trees up by COM identity, so the layer is asked for IUnknown; an ILayer
  // pointer to the same object may have another address. The result is null without a tree and is
  // not owned by the caller.
  const MLT::SceneLayerTree* TreeOf(ILayer* layer) {
    IUnknown* identity = nullptr;
    layer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    const MLT::SceneLayerTree* tree = sky->multiLODHandler->GetSceneLayer(identity);
    identity->Release();
    return tree;
  }
};

TEST_F(RefreshTreesFixture, AMultiLODLayerSelectsItsTreeAgain) {
  Attach(64, 64);
  nimbrel::test::SceneLayerFolder scene;
  const fs::path folder = base / "scene";
  scene.Write(folder);
  I3DProperties* raw = nullptr;
  Ref<ILayer> layer = SceneLayer(folder, &raw);
  // False takes over the reference from creation without adding another.
  Ref<I3DProperties> settings(raw, false);
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  const MLT::SceneLayerTree* first = TreeOf(layer.get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(sky->FindLayerInfo(layer.get()), nullptr);
  LayerInfo* record = sky->FindLayerInfo(layer.get());
  // Kept to show that refreshing replaces the tree but not the data set behind the record.
  vozDataSet* dataSet = record->dataSet;

  // Read again, the data set left as it is.
  EXPECT_EQ(L()->RefreshLayer(layer.get()), S_OK);
  const MLT::SceneLayerTree* second = TreeOf(layer.get());
  ASSERT_NE(second, nullptr);
  // The old pointer is compared and not read through, as its tree may be gone by now.
  EXPECT_NE(second, first) << "a new reading of the scene layer";
  EXPECT_EQ(sky->FindLayerInfo(layer.get())->dataSet, dataSet);
  EXPECT_EQ(sky->multiLODSelectionFlag, 0);

  // A scene layer that can no longer be read: the failure, the tree kept.
  fs::remove_all(folder);
  EXPECT_EQ(L()->RefreshLayer(layer.get()), E_FAIL);
  // The same pointer as before: the old tree is given up only once a new reading has succeeded.
  EXPECT_EQ(TreeOf(layer.get()), second);

  // A fresh tree asked for: a mode without bit 0 becomes 2, one with it stays.
  scene.Write(folder);
  Ref<IMultiLODSettings> lod = QueryAs<IMultiLODSettings>(settings.get());
  Ref<ILayerGlobeProperties> properties;
  L()->GetLayerGlobeProperties(layer.get(), properties.put());
  QueryAs<ILayerOverlaySource>(properties.get())->put_FreshTree(VARIANT_TRUE);
  // Mode 4 is binary 100 with bit 0 clear, so it turns into 2; mode 1 has bit 0 set and stays 1.
  struct Case {
    LONG mode, after;
  } cases[] = {{4, 2}, {1, 1}};
  for (const Case& c : cases) {
    lod->put_MultiLODMode(c.mode);
    EXPECT_EQ(L()->RefreshLayer(layer.get()), S_OK) << c.mode;
    LONG mode = -1;
    lod->get_MultiLODMode(&mode);
    EXPECT_EQ(mode, c.after);
  }
  QueryAs<ILayerOverlaySource>(properties.get())->put_FreshTree(VARIANT_FALSE);

  // Not a multi-LOD layer any more: the data set is rebuilt instead.
  lod->put_MultiLODMode(0);
  // Fetched after the mode has changed but before the refresh, so the comparison covers the
  // refresh alone.
  const MLT::SceneLayerTree* kept = TreeOf(layer.get());
  L()->RefreshLayer(layer.get());
  EXPECT_EQ(TreeOf(layer.get()), kept);
  EXPECT_EQ(L()->RemoveLayer(layer.get()), S_OK);
  // Removing the layer also drops its tree, even though the layer is no longer multi-LOD.
  EXPECT_EQ(TreeOf(layer.get()), nullptr);
}

// A raster layer of no data whose cache comes as a package.
class PackagedLayer final : public layer_test::LayerForwarder<ILayer> {
 public:
  PackagedLayer(IUnknown* inner, ICachePackageProvider* provider)
      : layer_test::LayerForwarder<ILayer>(inner), provider_(provider) {
    // Holds a reference of its own, because the test releases its provider pointer as soon as the
    // layer is made.
    provider_->AddRef();
  }
  // IUnknown and ILayer are answered by the wrapper, so the display sees the wrapper as the layer;
  // passing them on would expose the plain raster, which has no package. The package interface
  // goes to the provider, and the remaining ones to the inner raster.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == ILayer::kIID) {
      *ppv = static_cast<ILayer*>(this);
      AddRef();
      return S_OK;
    }
    if (riid == IID_CachePackageProvider) return provider_->QueryInterface(riid, ppv);
    return inner_->QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied first, since the member no longer exists once the object has deleted
    // itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  // Private, so the object can end only through Release and cannot be placed on the stack.
  ~PackagedLayer() override { provider_->Release(); }
  ICachePackageProvider* provider_;
  // Starts at 1 for the creator, which is why the test wraps the new layer in a Ref that adds
  // none.
  std::atomic<ULONG> refs_{1};
};

TEST_F(RefreshTreesFixture, APackagedLayerIsUnpackedAgain) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Attach(64, 64);
  Place(22, 20, 3000);
  // The package: the cache the display makes of earth.jpg.
  fs::copy_file(kEarth, base / "earth.jpg");
  // A world file: pixel width, two rotations, negative pixel height, then the centre of the upper
  // left pixel. 0.17578125 is 360 / 2048 degrees, and half a pixel in from -180 and 90 gives
  // -179.912109375 and 89.912109375, so a 2048 by 1024 image covers the whole globe.
  std::ofstream(base / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
  {
    Ref<ILayer> earth;
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile((base / "earth.jpg").c_str(), earth.put()), S_OK);
    AddProperties(earth.get(), {.type = 0});
    ASSERT_EQ(L()->AddLayer(earth.get()), S_OK);
    // The cache must be complete before it is copied as a package, so drawing goes on until
    // nothing is outstanding.
    ASSERT_EQ(DrawUntilComplete(), S_OK);
    // Taken out of the display before its cache folder is copied.
    ASSERT_EQ(L()->RemoveLayer(earth.get()), S_OK);
  }
  const fs::path made = base / "cache" / "GlobeCache" / "earth";
  ASSERT_TRUE(fs::exists(made / "voz.xml"));
  fs::copy(made, base / "package", fs::copy_options::recursive);

  // Two packages with the same content and different ids: 7 is unpacked again, while -1 answers
  // S_FALSE and leaves the folder alone.
  struct Case {
    const char* what;
    LONG packageId;
    HRESULT refreshed;
    bool unpacked;
  } cases[] = {{"a package", 7, S_OK, true}, {"a package without an id", -1, S_FALSE, false}};
  for (const Case& c : cases) {
    ICachePackageProvider* provider = nullptr;
    ASSERT_EQ(nimbrel::om::CreateFolderCachePackage((base / "package").c_str(), c.packageId, &provider), S_OK);
    Ref<ILayer> raster;
    ASSERT_EQ(PlinCreateInstance(CLSID_RasterLayer, nullptr, 0, ILayer::kIID, raster.put_void()), S_OK);
    BSTR name = SysAllocString(u"packaged");
    raster->put_Name(name);
    SysFreeString(name);
    Ref<ILayer> layer(new PackagedLayer(raster.get(), provider), false);
    provider->Release();
    Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 0});
    properties->put_ValidWithoutData(VARIANT_TRUE);
    ASSERT_EQ(L()->AddLayer(layer.get()), S_OK) << c.what;
    BSTR rawFolder = nullptr;
    properties->get_CacheFolder(&rawFolder);
    const fs::path folder = nimbrel::win::Utf16ToUtf8(rawFolder ? rawFolder : u"");
    SysFreeString(rawFolder);
    // Adding the layer may already have put this file there. Once it is deleted, its presence
    // after the refresh can only come from a new unpacking.
    fs::remove(folder / "voz.xml");
    EXPECT_EQ(L()->RefreshLayer(layer.get()), c.refreshed) << c.what;
    EXPECT_EQ(fs::exists(folder / "voz.xml"), c.unpacked) << c.what;
    // Both cases give their layer the same name, so the first leaves the display before the second
    // is added.
    EXPECT_EQ(L()->RemoveLayer(layer.get()), S_OK) << c.what;
  }
}

}  // namespace
