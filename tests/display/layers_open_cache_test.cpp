// A globe cache folder written by the engine's data set, opened as a layer
// through the display's utility interface and its engine-side interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DisplayTestSupport.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"

using namespace display_test;
namespace fs = std::filesystem;

namespace {

// Writes cache folders with vozDataSet, opens them through OpenCacheFolder and reads the name,
// extent, type and flags back from the layer and its globe properties. Each test starts with an
// empty temporary folder and a new Skyvane with its own vozManager. MakeCache and any extra or
// damaged files have to come before Open, which looks at what is on disk. Open and PropertiesOf
// each hand over a reference that the test releases.
class OpenCache : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    char pattern[] = "/tmp/nimbrel-open-cache-XXXXXX";
    // mkdtemp writes the unique name into its argument, so the pattern has to be a writable array
    // and not a pointer to a literal.
    base = mkdtemp(pattern);
    sky = new Skyvane();
    sky->engineManager = new vozManager();
  }
  void TearDown() override {
    // The object was made with new, so its own count is dropped through the non-delegating
    // unknown. This comes before the folder is removed.
    sky->GetNonDelegatingUnknown()->Release();
    fs::remove_all(base);
  }
  // A cache folder whose description the engine writes.
  fs::path MakeCache(const std::string& name, int type, int format = 0) {
    const fs::path folder = base / name;
    fs::create_directories(folder);
    // The set is a local that ends with this method, so only what Save leaves in the folder can
    // reach the tests.
    vozDataSet set(sky->engineManager, U16(folder.string()).c_str());
    set.SetName(U16(name).c_str());
    set.SetDataType(type);
    set.SetDataFormat(format);
    set.SetVersion(5);
    set.SetExtent(-10.0, 20.0, 30.0, 40.0, 0.0, 0.0);  // south, north, west, east
    set.Activate();
    set.Save();
    return folder;
  }
  static std::u16string U16(const std::string& text) { return nimbrel::win::Utf8ToUtf16(text); }
  // Opens the path through ISkyvaneUtil; the one layer's properties, or null.
  HRESULT Open(const std::string& path, ILayer** layer) {
    *layer = nullptr;
    BSTR text = SysAllocString(U16(path).c_str());
    // The value is not a usable pointer, so a call that failed without clearing its output would
    // be caught at once, when the block below used it as an enumerator.
    IEnumLayer* layers = reinterpret_cast<IEnumLayer*>(1);  // not written before
    const HRESULT hr = static_cast<ISkyvaneUtil*>(sky)->OpenCacheFolder(text, &layers);
    SysFreeString(text);
    // A result of S_OK can come without layers, so callers have to look at the layer as well as at
    // the code.
    if (layers != nullptr) {
      EXPECT_EQ(layers->Next(layer), S_OK);
      ILayer* more = nullptr;
      EXPECT_EQ(layers->Next(&more), S_FALSE);  // one layer
      layers->Release();
    }
    return hr;
  }
  // Walks the layer's extensions until one answers to ILayerGlobeProperties. The reference from
  // that query goes to the caller, while each extension's own reference is released within the
  // loop. Null means that the layer has no extensions interface or none of them fits.
  static ILayerGlobeProperties* PropertiesOf(ILayer* layer) {
    ILayerExtensions* extensions = nullptr;
    layer->QueryInterface(ILayerExtensions::kIID, reinterpret_cast<void**>(&extensions));
    if (extensions == nullptr) return nullptr;
    LONG count = 0;
    extensions->get_ExtensionCount(&count);
    ILayerGlobeProperties* found = nullptr;
    for (LONG i = 0; i < count && found == nullptr; ++i) {
      IUnknown* e = nullptr;
      extensions->get_Extension(i, &e);
      if (e) e->QueryInterface(ILayerGlobeProperties::kIID, reinterpret_cast<void**>(&found));
      if (e) e->Release();
    }
    extensions->Release();
    return found;
  }
  static void WriteText(const fs::path& file, const std::string& text) {
    // Binary mode keeps CR LF pairs and control bytes exactly as the cases spell them.
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  fs::path base;
  Skyvane* sky = nullptr;
};

TEST_F(OpenCache, TheFolderItsDescriptionAndAFileInItOpenTheSameDataSet) {
  const fs::path folder = MakeCache("imagery", 0);
  WriteText(folder / "other.dat", "x");
  // All five spellings must lead to one folder: plain, with a trailing slash, through the
  // description file with a file: prefix, the same in capitals, and through a neighbouring file.
  // The description is stored as voz.xml, so the capital form works on a case-sensitive file
  // system only if case is ignored.
  for (const std::string& path :
       {folder.string(), folder.string() + "/", "file:" + (folder / "voz.xml").string(),
        "FILE:" + (folder / "VOZ.XML").string(), (folder / "other.dat").string()}) {
    ILayer* layer = nullptr;
    ASSERT_EQ(Open(path, &layer), S_OK) << path;
    ASSERT_NE(layer, nullptr) << path;
    BSTR name = nullptr;
    layer->get_Name(&name);
    EXPECT_EQ(std::u16string(name), u"imagery") << path;
    SysFreeString(name);
    ILayerGlobeProperties* properties = PropertiesOf(layer);
    ASSERT_NE(properties, nullptr) << path;
    // Starts at -1 because the expected type is 0, which an unwritten variable could otherwise
    // imitate.
    LONG type = -1;
    properties->get_DataType(&type);
    EXPECT_EQ(type, 0);
    BSTR cache = nullptr;
    properties->get_CacheFolder(&cache);
    // Both paths are put in normal form, so a doubled separator or a dot element does not count as
    // a difference.
    EXPECT_EQ(fs::path(nimbrel::win::Utf16ToUtf8(cache)).lexically_normal(),
              fs::path(folder).lexically_normal()) << path;
    SysFreeString(cache);
    // The extent is (west, south, east, north) of the data set.
    IEnvelope* extent = nullptr;
    properties->get_LayerExtent(nullptr, &extent);
    ASSERT_NE(extent, nullptr);
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    extent->QueryCoords(&xmin, &ymin, &xmax, &ymax);
    EXPECT_DOUBLE_EQ(xmin, 30.0);
    EXPECT_DOUBLE_EQ(ymin, -10.0);
    EXPECT_DOUBLE_EQ(xmax, 40.0);
    EXPECT_DOUBLE_EQ(ymax, 20.0);
    extent->Release();
    properties->Release();
    layer->Release();
  }
}

TEST_F(OpenCache, PathsWithoutACacheGiveNoLayer) {
  const fs::path folder = MakeCache("imagery", 0);
  const fs::path empty = base / "empty" / "deeper";
  fs::create_directories(empty);
  const fs::path broken = base / "broken";
  fs::create_directories(broken);
  // The description breaks off inside an element and has a word where the version number belongs.
  // The folder is found, so the result is S_OK, but no layer comes of it.
  WriteText(broken / "voz.xml", "<vozDataSet><Version>five");
  struct Case {
    std::string path;
    HRESULT expected;
  } const cases[] = {
      {empty.string(), S_FALSE},                              // no description here nor in the parent
      {"relative/nowhere", S_FALSE},                          // relative, nothing there
      {std::string(5000, 'a'), S_FALSE},                      // very long
      {"file:" + (folder / "other.dat").string(), S_OK},      // a file: path to another file
      {"file:", S_OK},
      {broken.string(), S_OK},                                // a description the engine refuses
  };
  for (const Case& c : cases) {
    ILayer* layer = nullptr;
    // Only the first 80 characters go into the message, since one case is a path of 5000.
    EXPECT_EQ(Open(c.path, &layer), c.expected) << c.path.substr(0, 80);
    EXPECT_EQ(layer, nullptr) << c.path.substr(0, 80);
  }
  // A missing output pointer is reported as E_POINTER, even though the path is null as well.
  EXPECT_EQ(static_cast<ISkyvaneUtil*>(sky)->OpenCacheFolder(nullptr, nullptr), E_POINTER);
  IEnumLayer* layers = reinterpret_cast<IEnumLayer*>(1);
  EXPECT_EQ(static_cast<ISkyvaneUtil*>(sky)->OpenCacheFolder(nullptr, &layers), E_FAIL);  // empty, no properties
  // The output is set to null on failure too, so a caller may test it without looking at the
  // result code.
  EXPECT_EQ(layers, nullptr);
}

// Only a readable line with 0 or 1 changes the states. A number of twenty digits, too large for 64
// bits, is treated like a missing line and not cut down to some value.
TEST_F(OpenCache, CacheControlLinesSetTheFullyCachedState) {
  struct Case {
    const char* what;
    int type;
    int format;
    std::string control;  // empty: no file
    bool touched;         // the two states were set
    VARIANT_BOOL value;
  } const cases[] = {
      {"fully cached 0", 0, 0, "Removal mode: 1\nFully cached: 0\n", true, VARIANT_FALSE},
      {"fully cached 1, CR LF", 0, 0, "Removal mode: 0\r\nFully cached: 1\r\n", true, VARIANT_TRUE},
      {"line missing", 0, 0, "Removal mode: 0\n", false, 0},
      {"junk", 0, 0, "Fully\x01\xff cached: x\n\x00\x02", false, 0},
      {"huge number", 0, 0, "Removal mode: 0\nFully cached: 99999999999999999999\n", false, 0},
      {"no file", 0, 0, "", false, 0},
  };
  // The counter gives each case its own folder, so a control file from one case cannot affect the
  // next.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = MakeCache("c" + std::to_string(n++), c.type, c.format);
    if (!c.control.empty()) WriteText(folder / "CacheControl.dat", c.control);
    ILayer* layer = nullptr;
    ASSERT_EQ(Open(folder.string(), &layer), S_OK) << c.what;
    ASSERT_NE(layer, nullptr) << c.what;
    ILayerGlobeProperties* properties = PropertiesOf(layer);
    ASSERT_NE(properties, nullptr);
    // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that wrote nothing would
    // be noticed.
    VARIANT_BOOL fully = 7, request = 7;
    properties->get_FullyCached(&fully);
    properties->get_CacheFully(&request);
    if (c.touched) {
      // The one line sets both states: what is cached, and what is requested.
      EXPECT_EQ(fully, c.value) << c.what;
      EXPECT_EQ(request, c.value) << c.what;
    } else {
      // Untouched: the defaults of new properties.
      ILayerGlobeProperties* fresh = nullptr;
      // The comparison uses a new object and no fixed constants, so it still holds if the defaults
      // change.
      PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerGlobeProperties::kIID,
                         reinterpret_cast<void**>(&fresh));
      VARIANT_BOOL freshFully = 7, freshRequest = 7;
      fresh->get_FullyCached(&freshFully);
      fresh->get_CacheFully(&freshRequest);
      EXPECT_EQ(fully, freshFully) << c.what;
      EXPECT_EQ(request, freshRequest) << c.what;
      fresh->Release();
    }
    properties->Release();
    layer->Release();
  }
}

TEST_F(OpenCache, AnElevationSetSetsOnlyItsFormatFlag) {
  // The flag depends on type and format together. Format 6 with type 1 sets the elevation flag,
  // and format 2 with type 0 sets the texture flag. Format 2 with type 1 sets neither, which shows
  // that the format alone does not decide.
  struct Case {
    int type, format;
    VARIANT_BOOL elevation6, texture2;
  } const cases[] = {{1, 6, VARIANT_TRUE, VARIANT_FALSE}, {1, 2, VARIANT_FALSE, VARIANT_FALSE},
                     {0, 2, VARIANT_FALSE, VARIANT_TRUE}};
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = MakeCache("e" + std::to_string(n++), c.type, c.format);
    ILayer* layer = nullptr;
    ASSERT_EQ(Open(folder.string(), &layer), S_OK);
    ASSERT_NE(layer, nullptr);
    ILayerGlobeProperties* properties = PropertiesOf(layer);
    VARIANT_BOOL elevation = 7, texture = 7;
    properties->get_ElevationFormat6(&elevation);
    properties->get_TextureFormat2(&texture);
    EXPECT_EQ(elevation, c.elevation6) << c.type << " " << c.format;
    EXPECT_EQ(texture, c.texture2) << c.type << " " << c.format;
    properties->Release();
    layer->Release();
  }
}

}  // namespace
