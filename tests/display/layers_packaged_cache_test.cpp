// Unpacking a layer's packaged cache into its folder: the description with
// CR LF line ends, the archive extracted (and refused when hostile), or one
// face tree per face with a blob. The packages are made from a real cache of
// earth.jpg and archives written by python3's zipfile.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "display/Skyvane.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/CachePackage.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "tilecache/CacheControl.h"

using namespace display_test;
using namespace layer_test;
namespace fs = std::filesystem;

namespace {

// Builds packaged caches in a temporary folder, has ExtractPackagedCache unpack them and compares
// the return value and the files with what was packed. A real cache made from an image supplies
// the description, short python3 scripts write the archives, and OddReader supplies arrays of
// other types and ranks from memory. The tests share two folders, package for input and target for
// output, and clear what an earlier case left there, because leftover files would change the
// checks.
const char* kEarth = "/usr/share/xplanet/images/earth.jpg";

// A file that cannot be opened reads as an empty string, so a test that expects an empty file has
// to check that it exists as well.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// Expects bare line feeds: "a\nb" becomes "a\r\nb", but text that already has CR LF would get a
// second CR.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}
// Every path under the folder, sorted.
std::vector<fs::path> Listing(const fs::path& folder) {
  // A missing folder gives an empty list. The order of directory iteration is not specified, so
  // sorting is what lets two listings be compared.
  std::vector<fs::path> all;
  if (fs::exists(folder))
    for (const auto& e : fs::recursive_directory_iterator(folder)) all.push_back(e.path());
  std::sort(all.begin(), all.end());
  return all;
}

// Writes an archive with python3's zipfile; entries are Python expressions
// of (name, bytes) or ("link", name, target) for a symbolic link.
bool MakeZip(const fs::path& zip, const std::vector<std::string>& entries) {
  // Warnings are switched off because zipfile warns about duplicate names, which one case writes
  // on purpose. The path goes between single quotes in the script, so it must not contain one.
  std::string script = "import zipfile,warnings\nwarnings.simplefilter('ignore')\nz=zipfile.ZipFile('" +
                       zip.string() + "','w')\n";
  for (const std::string& e : entries) {
    // An entry such as link:'T0' gives the name after the prefix, and the link's target is fixed
    // as ../outside. System 3 marks the entry as made on Unix, where the upper 16 bits of the
    // attributes hold the file mode; 0o120777 is a symbolic link with full permissions.
    if (e.rfind("link:", 0) == 0) {
      script += "i=zipfile.ZipInfo(" + e.substr(5) + ")\ni.create_system=3\ni.external_attr=0o120777<<16\n"
                "z.writestr(i,'../outside')\n";
    } else {
      script += "z.writestr(" + e + ")\n";
    }
  }
  script += "z.close()\n";
  const fs::path file = zip.string() + ".py";
  WriteAll(file, script);
  const int status = std::system(("/usr/bin/python3 '" + file.string() + "'").c_str());
  // The script lies next to the archive, inside the package folder, and is removed so that it does
  // not become part of the package.
  fs::remove(file);
  return status == 0 && fs::exists(zip);
}

struct PackagedCacheFixture : ::testing::Test {
  ScratchRegistry registry;
  RegisteredOptionsClass optionsClass;
  fs::path base, cache, package, target;
  Skyvane* sky = nullptr;

  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    char pattern[] = "/tmp/nimbrel-packaged-cache-XXXXXX";
    base = mkdtemp(pattern);
    // The variable holds for the whole process. It is set before Skyvane is created, and TearDown
    // unsets it so that later tests do not inherit a deleted folder.
    setenv("NIMBREL_CACHE_DIR", base.c_str(), 1);
    cache = base / "GlobeCache" / "earth";
    package = base / "package";
    target = base / "unpacked" / "layer";
    fs::create_directories(cache);
    fs::create_directories(package);
    // Only the parent is created; the target folder itself has to come from the extraction.
    fs::create_directories(target.parent_path());
    sky = new Skyvane();
    sky->engineManager = new vozManager();
    sky->dataSourceManager = new DataSourceManager();
    sky->globeRadius = 6371008.77;
  }
  void TearDown() override {
    sky->GetNonDelegatingUnknown()->Release();
    // The tracked usage lives outside the fixture, so it is set back to zero for the tests that
    // follow.
    SetTrackedCacheUsage(0.0);
    unsetenv("NIMBREL_CACHE_DIR");
    fs::remove_all(base);
  }
  // The cache the display makes for earth.jpg (its "voz.xml").
  bool MakeEarthCache() {
    const fs::path images = base / "images";
    fs::create_directories(images);
    fs::copy_file(kEarth, images / "earth.jpg");
    // The pixel is 360 / 2048 degrees and its first centre lies half a pixel in from (-180, 90),
    // so a 2048 by 1024 image covers the globe.
    WriteAll(images / "earth.jgw", "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n");
    ILayer* inner = nullptr;
    if (nimbrel::om::OpenLayerFromFile((images / "earth.jpg").c_str(), &inner) != S_OK) return false;
    TestLayer* layer = new TestLayer(inner);
    inner->Release();
    ILayerOverlaySource* props = AttachGlobeProperties(layer, 0);
    BString folder{std::u16string_view(nimbrel::win::Utf8ToUtf16(cache.string()))};
    vozDataSet* ds = nullptr;
    ILayer* asLayer = Query<ILayer>(layer);
    // Returns 0 on success and passes back a data set that this method owns. The set is deleted
    // below, since only the files it left in the cache folder are needed.
    const int32_t made = sky->CreateDataSetForLayer(asLayer, true, false, false, folder, ds);
    asLayer->Release();
    delete ds;
    props->Release();
    layer->Release();
    return made == 0 && fs::exists(cache / "voz.xml");
  }
  bool Extract(ICachePackageProvider* provider) {
    BString folder{std::u16string_view(nimbrel::win::Utf8ToUtf16(target.string()))};
    return sky->ExtractPackagedCache(folder, provider);
  }
  bool ExtractFolderPackage() {
    // The provider reads whatever the package folder holds, so a test has to lay out its files
    // before this call. The 7 is just the package id it is given.
    ICachePackageProvider* provider = nullptr;
    EXPECT_EQ(nimbrel::om::CreateFolderCachePackage(package.c_str(), 7, &provider), S_OK);
    const bool ok = Extract(provider);
    provider->Release();
    return ok;
  }
};

TEST_F(PackagedCacheFixture, PackagesOfARealCacheUnpackAsDelivered) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  ASSERT_TRUE(MakeEarthCache());
  const std::string description = ReadAll(cache / "voz.xml");
  // Without a line feed in the description the later CR LF comparison would prove nothing.
  ASSERT_NE(description.find('\n'), std::string::npos);
  // The archive and the face trees carry the cache's own bytes.
  const std::string control = description;
  struct Case {
    const char* name;
    bool description, emptyDescription, archive;
    std::vector<int> faces;
    bool expected;
  } cases[] = {
      {"archive: unzipped, no face files", true, false, true, {0, 3}, true},
      {"no archive: one face tree per face with a blob", true, false, false, {0, 2, 5}, true},
      {"no description: false even after unzipping", false, false, true, {}, false},
      {"no description and no archive", false, false, false, {1}, false},
      {"an empty description: an empty file and true", true, true, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared for each case, since an archive or face file from the case before
    // would change which branch is taken.
    fs::remove_all(package);
    fs::remove_all(target);
    fs::create_directories(package);
    if (c.description) WriteAll(package / "voz.xml", c.emptyDescription ? std::string() : description);
    if (c.archive) {
      ASSERT_TRUE(MakeZip(package / "config.zip",
                          {"'copy.xml'," + std::string("open('") + (cache / "voz.xml").string() +
                               "','rb').read()",
                           "'T1/L09/R00000000/C00000000',b'tile'"}));
    }
    // The face number is appended to the bytes, so a tree written under the wrong face shows up in
    // the comparison.
    for (int face : c.faces) WriteAll(package / ("T" + std::to_string(face)) / "voz.mqt", control + char('0' + face));

    EXPECT_EQ(ExtractFolderPackage(), c.expected);
    if (c.description) {
      ASSERT_TRUE(fs::exists(target / "voz.xml"));
      EXPECT_EQ(ReadAll(target / "voz.xml"), c.emptyDescription ? std::string() : WithCrLf(description));
    } else {
      EXPECT_FALSE(fs::exists(target / "voz.xml"));
    }
    if (c.archive) {
      // The copy inside the archive keeps its bare line feeds, while the same text delivered as
      // voz.xml gets CR LF: only the description is converted.
      EXPECT_EQ(ReadAll(target / "copy.xml"), description);
      EXPECT_EQ(ReadAll(target / "T1/L09/R00000000/C00000000"), "tile");
      EXPECT_TRUE(fs::exists(target / "config.zip"));
    }
    for (int face = 0; face < 6; ++face) {
      // Face trees are written only with a description and without an archive. The first case
      // packs faces 0 and 3 next to an archive, and the fourth packs face 1 without a description,
      // so neither may leave a face file.
      const bool written = !c.archive && c.description &&
                           std::find(c.faces.begin(), c.faces.end(), face) != c.faces.end();
      EXPECT_EQ(fs::exists(target / ("T" + std::to_string(face)) / "voz.mqt"), written) << face;
      if (written) {
        EXPECT_EQ(ReadAll(target / ("T" + std::to_string(face)) / "voz.mqt"), control + char('0' + face));
      }
    }
  }
}

TEST_F(PackagedCacheFixture, HostileOrDamagedArchivesAreRefusedWithNothingOutside) {
  // The target is unpacked/layer, so an entry named ../x would land here as unpacked/x.
  const fs::path outside = base / "unpacked";
  const std::string absolute = (base / "absolute-entry").string();
  // The four backslashes in the escaped parent entry are two in the Python script and one in the
  // archive, which gives the entry name ..\x.
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // empty: the bytes below instead
    std::string bytes;
  } cases[] = {
      {"a parent entry", {"'ok.txt',b'1'", "'../x',b'2'"}, ""},
      {"an absolute entry", {"'ok.txt',b'1'", "'" + absolute + "',b'2'"}, ""},
      {"a backslash-escaped parent", {"'ok.txt',b'1'", "'..\\\\x',b'2'"}, ""},
      {"a drive path", {"'C:/x',b'2'"}, ""},
      {"a link", {"'ok.txt',b'1'", "link:'T0'"}, ""},
      {"duplicate names", {"'a.txt',b'1'", "'a.txt',b'2'"}, ""},
      {"not a zip", {}, "this is no archive"},
      {"a truncated zip", {}, "truncated"},
  };
  // The description is good in every case, so a false result can come only from the archive.
  WriteAll(package / "voz.xml", "<voz/>\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    fs::remove(package / "config.zip");
    if (!c.entries.empty()) {
      ASSERT_TRUE(MakeZip(package / "config.zip", c.entries));
    } else if (c.bytes == "truncated") {
      // zipfile stores entries uncompressed by default, so half of the file ends within the 5000
      // bytes of big.txt. The central directory, which a zip keeps at its end, is lost with the
      // rest.
      ASSERT_TRUE(MakeZip(package / "config.zip", {"'big.txt',b'x'*5000", "'small.txt',b'y'"}));
      const std::string whole = ReadAll(package / "config.zip");
      WriteAll(package / "config.zip", whole.substr(0, whole.size() / 2));
    } else {
      WriteAll(package / "config.zip", c.bytes);
    }
    // Taken after the package is complete, so any path that is new afterwards comes from the
    // extraction.
    const std::vector<fs::path> before = Listing(base);
    EXPECT_FALSE(ExtractFolderPackage());
    // Only the folder changed: nothing appeared beside it or at the absolute path.
    std::vector<fs::path> after = Listing(base);
    after.erase(std::remove_if(after.begin(), after.end(),
                               [&](const fs::path& p) {
                                 // rfind with position 0 can match only at the start, so this
                                 // drops the target folder and everything below it from the
                                 // comparison.
                                 return p.string().rfind(target.string(), 0) == 0;
                               }),
                after.end());
    std::vector<fs::path> expected = before;
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [&](const fs::path& p) { return p.string().rfind(target.string(), 0) == 0; }),
                   expected.end());
    EXPECT_EQ(after, expected);
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(outside / "x"));
    // Refused before anything was extracted; the description still arrives.
    EXPECT_FALSE(fs::exists(target / "ok.txt"));
    EXPECT_TRUE(fs::exists(target / "voz.xml"));
  }
}

// A reader that hands out arrays of any kind.
struct OddReader final : ICachePackageProvider, ICachePackageReader {
  // These three settings choose the element type, the number of dimensions and whether a reader is
  // offered. The defaults describe a valid package.
  VARTYPE vt = VT_UI1;
  UINT dims = 1;
  bool reader = true;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == ICachePackageProvider::kIID) *ppv = static_cast<ICachePackageProvider*>(this);
    else if (iid == ICachePackageReader::kIID) *ppv = static_cast<ICachePackageReader*>(this);
    else return *ppv = nullptr, E_NOINTERFACE;
    return S_OK;
  }
  // The object lives on the test's stack, so the counts are fixed figures and Release never
  // deletes it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT get_PackageId(LONG*) override { return E_NOTIMPL; }  // the id is then -1
  HRESULT get_PackageReader(ICachePackageReader** out) override {
    *out = reader ? static_cast<ICachePackageReader*>(this) : nullptr;
    return reader ? S_OK : S_FALSE;
  }
  HRESULT Make(LONG id, SAFEARRAY** out) {
    // get_PackageId fails, so the extraction has to ask with -1; any other id is refused here and
    // would make the first check of the test fail.
    if (id != -1) return E_INVALIDARG;
    // dims decides how many of the bounds are used: one gives 4 elements, two give 4 by 4.
    SAFEARRAYBOUND bounds[2] = {{4, 0}, {4, 0}};
    *out = SafeArrayCreate(vt, dims, bounds);
    return S_OK;
  }
  HRESULT GetDescription(LONG id, SAFEARRAY** out) override { return Make(id, out); }
  HRESULT GetFaceTree(LONG id, LONG, SAFEARRAY** out) override { return Make(id, out); }
  // No archive is offered, which sends the extraction on to the face trees.
  HRESULT GetArchive(LONG, SAFEARRAY** out) override { return *out = nullptr, S_FALSE; }
};

TEST_F(PackagedCacheFixture, OnlyOneDimensionalByteArraysAreWritten) {
  OddReader odd;
  EXPECT_TRUE(Extract(&odd));  // a 4-byte description and six 4-byte face trees
  EXPECT_EQ(fs::file_size(target / "voz.xml"), 4u);
  EXPECT_EQ(fs::file_size(target / "T5" / "voz.mqt"), 4u);
  // One case has the right rank but 4-byte integers, the other has bytes in two dimensions. Each
  // breaks one condition alone, so both have to be checked.
  for (auto [vt, dims] : {std::pair<VARTYPE, UINT>{VT_I4, 1}, {VT_UI1, 2}}) {
    fs::remove_all(target);
    odd.vt = vt;
    odd.dims = dims;
    EXPECT_FALSE(Extract(&odd)) << vt << " " << dims;
    // The array is refused before the description is created, so no partial file is left behind.
    EXPECT_FALSE(fs::exists(target / "voz.xml"));
  }
  // The provider now answers S_FALSE with a null reader, which must end in false, as must a
  // missing folder and provider.
  odd.reader = false;
  EXPECT_FALSE(Extract(&odd));
  EXPECT_FALSE(sky->ExtractPackagedCache(nullptr, nullptr));
}

}  // namespace
