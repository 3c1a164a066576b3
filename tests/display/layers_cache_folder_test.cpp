// The layer's data set and cache folder: the gate, the folder under the
// cache path by the sanitised name, caches of another type, the state
// carried from a cache into the layer, and new data sets for earth.jpg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "framework/SettingsKey.h"
#include "layers/LayerInfo.h"
#include "platform/com/SafeArray.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "tilecache/CacheControl.h"

using namespace display_test;
using namespace layer_test;
namespace fs = std::filesystem;

namespace {

std::u16string U16(const fs::path& p) { return nimbrel::win::Utf8ToUtf16(p.string()); }
// Binary mode writes the text byte for byte, so the control files below keep their LF and CR LF
// line ends as given. A file already there is replaced.
void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A byte array of n bytes, the overlay kind at offset 1064 when it fits.
VARIANT ByteArray(size_t n, int32_t kind) {
  VARIANT v;
  VariantInit(&v);
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(n));
  void* data = nullptr;
  SafeArrayAccessData(a, &data);
  std::memset(data, 0x11, n);
  // The kind takes bytes 1064 to 1067, so 1068 is the shortest array that holds it; in shorter
  // ones each byte is 0x11. The caller frees the array with VariantClear.
  if (n >= 1068) std::memcpy(static_cast<uint8_t*>(data) + 1064, &kind, 4);
  SafeArrayUnaccessData(a);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = a;
  return v;
}

// Gives each test a cache root of its own in a fresh temporary folder, and a Skyvane to create
// data sets with. Tests make the layer and its properties themselves; a loop that makes several
// releases them and sets both pointers to null after each round, or TearDown would release them
// again.
struct CacheFolderFixture : ::testing::Test {
  ScratchRegistry registry;
  RegisteredOptionsClass optionsClass;
  fs::path base, root;
  std::string savedCacheDir;
  Skyvane* sky = nullptr;
  TestLayer* layer = nullptr;
  ILayerOverlaySource* props = nullptr;

  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    // The caller's setting is kept for TearDown. An unset and an empty variable look the same
    // there, and both end up unset.
    if (const char* dir = std::getenv("NIMBREL_CACHE_DIR")) savedCacheDir = dir;
    char pattern[] = "/tmp/nimbrel-cache-folder-XXXXXX";
    base = mkdtemp(pattern);
    setenv("NIMBREL_CACHE_DIR", base.c_str(), 1);
    root = base / "GlobeCache";
    fs::create_directories(root);
    sky = new Skyvane();
    sky->engineManager = new vozManager();
    sky->dataSourceManager = new DataSourceManager();
    sky->globeRadius = 6371008.77;
  }
  void TearDown() override {
    if (layer) layer->Release();
    if (props) props->Release();
    // The fixture frees the record and clears the pointer while sky still exists, so that
    // releasing sky finds no dangling pointer.
    if (sky->pendingRecord) delete sky->pendingRecord;
    sky->pendingRecord = nullptr;
    sky->GetNonDelegatingUnknown()->Release();
    // The tracked usage is global and would carry over into the next test.
    SetTrackedCacheUsage(0.0);
    if (savedCacheDir.empty()) unsetenv("NIMBREL_CACHE_DIR");
    else setenv("NIMBREL_CACHE_DIR", savedCacheDir.c_str(), 1);
    fs::remove_all(base);
  }
  ILayer* AsLayer() { return Query<ILayer>(layer); }
  void MakeLayer(const char16_t* name, LONG kind) {
    layer = MakeTestLayer(CLSID_RasterLayer, name, kind, &props);
    layer->hidden = {IRasterLayer::kIID};
    IEnvelope* e = MakeEnvelope(-10, -10, 10, 10);
    props->put_LayerExtent(e);
    e->Release();
  }
  // A cache the engine wrote: its "voz.xml" with type, format and compression.
  void MakeCache(const fs::path& folder, int type, int format, int compression, int16_t quality = 0) {
    fs::create_directories(folder);
    vozDataSet ds(sky->engineManager, U16(folder).c_str());
    ds.SetDataType(type);
    ds.SetDataFormat(format);
    ds.SetCompressionType(compression);
    ds.SetCompressionQuality(quality);
    ds.SetTileSize(type == 1 ? 256 : 512);
    ds.Activate();
  }
  int32_t Create(const fs::path& folder, bool create, bool update, bool selection, vozDataSet** out,
                 std::u16string* used = nullptr) {
    BString cacheFolder{std::u16string_view(U16(folder))};
    vozDataSet* ds = nullptr;
    ILayer* l = AsLayer();
    const int32_t result = sky->CreateDataSetForLayer(l, create, update, selection, cacheFolder, ds);
    l->Release();
    if (used) *used = std::u16string(cacheFolder.View());
    // With out given, the caller owns the data set, which may be there even when the result is not
    // 0; without it the set is deleted here.
    if (out) *out = ds;
    else delete ds;
    return result;
  }
  void SetPropagation(DWORD on) {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    velmar::WriteRegistryDword(key, kFullCachePropagationModeValue, on);
    RegCloseKey(key);
  }
};

TEST_F(CacheFolderFixture, TheGateTouchesNoFile) {
  MakeLayer(u"gate", 0);
  WriteText(base / "a-file", "x");
  auto listing = [this] {
    // Sorted because the iterator promises no order, and the two listings are compared element by
    // element.
    std::vector<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(base)) all.push_back(e.path());
    std::sort(all.begin(), all.end());
    return all;
  };
  const std::vector<fs::path> before = listing();
  for (const char* folder : {"", "..", "??", "nowhere", "a-file"}) {
    const fs::path p = folder[0] == 0 ? fs::path() : (std::string(folder) == "nowhere" || std::string(folder) == "a-file")
                                                         ? base / folder
                                                         : fs::path(folder);
    vozDataSet* ds = reinterpret_cast<vozDataSet*>(1);
    EXPECT_EQ(Create(p, true, true, false, &ds), 1) << folder;
    EXPECT_EQ(ds, nullptr) << folder;
  }
  EXPECT_FALSE(fs::exists(base / "nowhere"));
  // No globe properties.
  IUnknown* bare = nullptr;
  PlinCreateInstance(CLSID_RasterLayer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&bare));
  ILayer* l = Query<ILayer>(bare);
  BString folder{std::u16string_view(U16(root))};
  vozDataSet* ds = nullptr;
  EXPECT_EQ(sky->CreateDataSetForLayer(l, true, true, false, folder, ds), 1);
  EXPECT_EQ(ds, nullptr);
  l->Release();
  bare->Release();
  EXPECT_EQ(listing(), before);
}

TEST_F(CacheFolderFixture, TheDefaultLocationBySanitisedNameIsUsedAndWrittenIntoTheLayer) {
  MakeLayer(u"My Layer (1)", 0);
  // The space and both brackets each turn into an underscore: "My Layer (1)" gives My_Layer__1_,
  // with two in a row for the space and the opening bracket.
  MakeCache(root / "My_Layer__1_", 0, 1, 9);
  const fs::path other = base / "other";
  // This folder exists but holds no cache, so the one found under the layer's name takes its
  // place.
  fs::create_directories(other);
  std::u16string used;
  vozDataSet* ds = nullptr;
  ASSERT_EQ(Create(other, false, false, false, &ds, &used), 0);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(used, U16(root) + u"\\My_Layer__1_");
  BSTR stored = nullptr;
  props->get_CacheFolder(&stored);
  EXPECT_EQ(std::u16string(stored, SysStringLen(stored)), used);
  SysFreeString(stored);
  EXPECT_EQ(ds->GetName(), String(u"My_Layer__1_"));
  delete ds;
  // Not for a selection.
  BSTR empty = SysAllocString(u"");
  props->put_CacheFolder(empty);
  SysFreeString(empty);
  ds = nullptr;
  // With selection set, the cache under the layer's name is not taken up: the result is 1 and the
  // given folder comes back unchanged.
  EXPECT_EQ(Create(other, false, false, true, &ds, &used), 1);
  EXPECT_EQ(ds, nullptr);
  EXPECT_EQ(used, U16(other));
}

TEST_F(CacheFolderFixture, ATextureCacheServesAnElevationLayerOnlyWhenAllowed) {
  struct Case {
    bool allowed, create;
    int32_t result;
    int type;  // -1: no data set
    bool oldTilesKept;
  } cases[] = {
      {true, false, 0, 0, true},
      {false, false, 1, 0, true},   // the rejected set is left to the caller
      {false, true, 0, 1, false},  // a new set of the layer's type over an emptied folder
  };
  for (const Case& c : cases) {
    MakeLayer(u"heights", 1);
    const fs::path folder = root / "heights";
    MakeCache(folder, 0, 1, 9);
    fs::create_directories(folder / "T0" / "L01");
    // The old tile shows whether the folder was emptied: it goes only in the third case, where the
    // texture set may not be used and a new one may be created.
    WriteText(folder / "T0" / "L01" / "old", "tile");
    // This property is what allows a texture cache, type 0, to serve a layer of kind 1.
    props->put_Draped(c.allowed ? VARIANT_TRUE : VARIANT_FALSE);
    vozDataSet* ds = nullptr;
    EXPECT_EQ(Create(folder, c.create, false, false, &ds), c.result);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->GetDataType(), c.type);
    EXPECT_EQ(fs::exists(folder / "T0" / "L01" / "old"), c.oldTilesKept);
    delete ds;
    fs::remove_all(folder);
    layer->Release();
    props->Release();
    layer = nullptr;
    props = nullptr;
  }
}

TEST_F(CacheFolderFixture, CacheStateIsCarriedIntoTheLayer) {
  struct Case {
    const char* control;
    DWORD propagation;
    // Both flags start true, so a case that expects true twice either agrees with the file or
    // leaves the flags alone. In the second case propagation is off, and cacheFully is cleared
    // though the cache is full; in the third, the 0 clears both, even without a line end after it.
    VARIANT_BOOL fullyCached, cacheFully;
  } cases[] = {
      {"Removal mode: 0\nFully cached: 1\n", 1, VARIANT_TRUE, VARIANT_TRUE},
      {"Removal mode: 0\r\nFully cached: 1\r\n", 0, VARIANT_TRUE, VARIANT_FALSE},
      {"Removal mode: 0\nFully cached: 0", 1, VARIANT_FALSE, VARIANT_FALSE},
      // Something else, huge numbers, the lines swapped: the flags stay.
      {"Usage: 12.5\nLast update in month 3\n", 1, VARIANT_TRUE, VARIANT_TRUE},
      {"Removal mode: 99999999999999999999\nFully cached: 0\n", 1, VARIANT_TRUE, VARIANT_TRUE},
      {"Fully cached: 0\nRemoval mode: 0\n", 1, VARIANT_TRUE, VARIANT_TRUE},
      {"", 1, VARIANT_TRUE, VARIANT_TRUE},
  };
  for (const Case& c : cases) {
    MakeLayer(u"state", 0);
    const fs::path folder = root / "state";
    MakeCache(folder, 0, 2, 10, 60);
    WriteText(folder / "CacheControl.dat", c.control);
    SetPropagation(c.propagation);
    props->put_FullyCached(VARIANT_TRUE);
    props->put_CacheFully(VARIANT_TRUE);
    // The opposite of what the cache holds, so the checks for true and 60 below pass only if the
    // values were carried over.
    props->put_LossyCompression(VARIANT_FALSE, 20);
    vozDataSet* ds = nullptr;
    ASSERT_EQ(Create(folder, false, true, false, &ds), 0) << c.control;
    VARIANT_BOOL fully = 0, request = 0, lossy = 0, format2 = 0;
    SHORT quality = 0;
    props->get_FullyCached(&fully);
    props->get_CacheFully(&request);
    props->get_LossyCompression(&lossy, &quality);
    props->get_TextureFormat2(&format2);
    EXPECT_EQ(fully, c.fullyCached) << c.control;
    EXPECT_EQ(request, c.cacheFully) << c.control;
    EXPECT_EQ(lossy, VARIANT_TRUE);
    EXPECT_EQ(quality, 60);
    EXPECT_EQ(format2, VARIANT_TRUE);
    delete ds;
    fs::remove_all(folder);
    layer->Release();
    props->Release();
    layer = nullptr;
    props = nullptr;
  }
}

TEST_F(CacheFolderFixture, OverlayImagesOfAnyLength) {
  struct Case {
    size_t bytes;
    int32_t kind;
    // A kind of 1 to 3 is handed over and 0 is not, as the array of 1068 bytes shows. Length 2383
    // is one byte short and still accepted; 5000 is longer than needed. Each comes out as 2384
    // bytes.
    bool handedOver;
  } cases[] = {{0, 0, false},    {1, 0, false},    {39, 0, false},  {40, 0, false},
               {2383, 1, true}, {2384, 2, true}, {5000, 3, true}, {1068, 0, false}};
  for (const bool existing : {true, false}) {
    for (const Case& c : cases) {
      MakeLayer(u"overlay", 0);
      const fs::path folder = root / "overlay";
      if (existing) MakeCache(folder, 0, 1, 9);
      else fs::create_directories(folder);
      VARIANT v = ByteArray(c.bytes, c.kind);
      props->put_OverlayParameters(&v);
      VariantClear(&v);
      vozDataSet* ds = nullptr;
      ASSERT_EQ(Create(folder, true, true, false, &ds), 0) << c.bytes;
      ASSERT_NE(ds, nullptr);
      const std::vector<uint8_t>& image = ds->GetGroundOverlay();
      EXPECT_EQ(!image.empty(), c.handedOver) << c.bytes;
      if (!image.empty()) {
        ASSERT_EQ(image.size(), 2384u);
        EXPECT_EQ(image[0], 0x11);
        uint64_t pointer = 0;
        // The last eight bytes hold the pointer: 2376 + 8 = 2384. They are copied out since the
        // byte buffer need not be aligned for a 64-bit read.
        std::memcpy(&pointer, image.data() + 2376, 8);
        EXPECT_NE(pointer, 0u) << "the layer pointer at the end";
      }
      delete ds;
      fs::remove_all(folder);
      layer->Release();
      props->Release();
      layer = nullptr;
      props = nullptr;
    }
  }
}

TEST_F(CacheFolderFixture, AnOverlayValueThatIsNoByteArrayIsRefused) {
  for (const bool existing : {true, false}) {
    MakeLayer(u"bad overlay", 0);
    const fs::path folder = root / "bad";
    if (existing) MakeCache(folder, 0, 1, 9);
    else fs::create_directories(folder);
    VARIANT v;
    VariantInit(&v);
    // A plain integer in place of the byte array fails with E_INVALIDARG, but the data set has
    // been made by then and has to be deleted here.
    v.vt = VT_I4;
    v.lVal = 7;
    props->put_OverlayParameters(&v);
    vozDataSet* ds = nullptr;
    EXPECT_EQ(Create(folder, true, true, false, &ds), E_INVALIDARG) << existing;
    EXPECT_NE(ds, nullptr) << "the data set made so far stays the caller's";
    delete ds;
    fs::remove_all(folder);
    layer->Release();
    props->Release();
    layer = nullptr;
    props = nullptr;
  }
}

TEST_F(CacheFolderFixture, ANewDataSetForEarthIsPreparedAndReopenedWithItsSettings) {
  const char* earth = "/usr/share/xplanet/images/earth.jpg";
  if (!fs::exists(earth)) GTEST_SKIP() << "xplanet-images is not installed";
  const fs::path images = base / "images";
  fs::create_directories(images);
  // The copy lets the world file below stand next to the image under the same base name, which is
  // how it is found.
  fs::copy_file(earth, images / "earth.jpg");
  // Pixel size, two zero rotations and the centre of the upper left pixel. 360 / 2048 = 0.17578125
  // degrees, and half a pixel in from the corner gives -180 + 0.087890625 = -179.912109375 and 90
  // - 0.087890625 = 89.912109375.
  WriteText(images / "earth.jgw", "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n");
  ILayer* inner = nullptr;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile((images / "earth.jpg").c_str(), &inner), S_OK);
  layer = new TestLayer(inner);
  inner->Release();
  props = AttachGlobeProperties(layer, 0);
  props->put_LossyCompression(VARIANT_TRUE, 75);
  props->put_TextureFormat2(VARIANT_TRUE);
  const fs::path folder = root / "earth";
  fs::create_directories(folder);
  vozDataSet* ds = nullptr;
  ASSERT_EQ(Create(folder, true, false, false, &ds), 0);
  ASSERT_NE(ds, nullptr);
  EXPECT_TRUE(fs::exists(folder / "voz.xml"));
  EXPECT_EQ(ds->GetName(), String(u"earth"));
  // Deleted first, so that the second call has to read the settings back from the folder.
  delete ds;
  // The root's usage grew by the folder's size.
  double recorded = ReadCacheControl(sky->cacheAccounting, SysAllocString(U16(root).c_str()), false);
  EXPECT_GT(recorded, 0.0);

  ds = nullptr;
  ASSERT_EQ(Create(folder, false, false, false, &ds), 0);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->GetDataType(), 0);
  EXPECT_EQ(ds->GetDataFormat(), 2);
  // Lossy compression was asked for with quality 75 and comes back as type 10, just as
  // TextureFormat2 comes back as format 2.
  EXPECT_EQ(ds->GetCompressionType(), 10);
  EXPECT_EQ(ds->GetCompressionQuality(), 75);
  EXPECT_EQ(ds->GetTileSize(), 512);
  delete ds;
}

}  // namespace
