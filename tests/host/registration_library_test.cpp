// The built library registers and unregisters its classes into the registry
// store, creates its options object with the object model's helpers
// registered at load, and exports the helper classes by name.
#include <dlfcn.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/GlobeAdvancedOptions.h"  // the interface declarations only
#include "platform/com/ComTypes.h"

namespace {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllNoArgFn = HRESULT (*)();

// Gives each test a scratch folder of its own, points both environment variables into it and loads
// the library. TearDown undoes this in reverse: the library is closed, the variables are restored,
// and the folder is deleted last.
class RegistrationLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the real name over the X's in place, so the
    // pattern is a mutable string and root_ is copied from it afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nimbrel-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* name : {"NIMBREL_REGISTRY_DIR", "NIMBREL_CACHE_DIR"}) {
      const char* value = getenv(name);
      // nullopt records that a variable was unset, which differs from set but empty, so TearDown
      // knows whether to set or to unset it.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    // Both variables are set before dlopen, so code that runs while the library loads already sees
    // the scratch folder.
    setenv("NIMBREL_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
    setenv("NIMBREL_CACHE_DIR", (root_ + "/cache").c_str(), 1);
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
    module_ = dlopen(SKYVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs when an assertion stops SetUp, so module_ may still be null here.
    if (module_) dlclose(module_);
    // The names must stay in the order used in SetUp, because saved_ is matched by index. If SetUp
    // stopped early, saved_ is empty and the loop does nothing.
    const char* names[] = {"NIMBREL_REGISTRY_DIR", "NIMBREL_CACHE_DIR"};
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) setenv(names[i], saved_[i]->c_str(), 1);
      else unsetenv(names[i]);
    }
    // FTW_DEPTH visits the contents before their folder, as remove fails on a folder that is not
    // empty. FTW_PHYS keeps the walk from following symbolic links.
    nftw(root_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
  // A hive file that cannot be opened reads as an empty string, so a check that a key is gone
  // holds whether the file was deleted or just lacks the key.
  std::string Hive(const char* name) const {
    std::ifstream in(root_ + "/registry/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  template <class Fn>
  Fn Symbol(const char* name) const {
    // dlsym returns null for an unknown name and knows nothing of types, so Fn must match the real
    // signature.
    return reinterpret_cast<Fn>(dlsym(module_, name));
  }

  std::string root_;
  void* module_ = nullptr;
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(RegistrationLibrary, RegistersAndUnregistersTheTwelveClasses) {
  auto registerServer = Symbol<DllNoArgFn>("velmarDllRegisterServer");
  auto unregisterServer = Symbol<DllNoArgFn>("velmarDllUnregisterServer");
  ASSERT_NE(registerServer, nullptr);
  ASSERT_NE(unregisterServer, nullptr);
  ASSERT_EQ(registerServer(), S_OK);
  const std::string hive = Hive("HKCR.reg");
  size_t classKeys = 0;
  // Counts key headers that end in InprocServer32, the closing bracket being part of the match.
  // Each search starts one character past the last hit, or it would find the same header forever.
  for (size_t at = hive.find("\\InprocServer32]"); at != std::string::npos; at = hive.find("\\InprocServer32]", at + 1))
    ++classKeys;
  EXPECT_EQ(classKeys, 12u);
  for (const char* key : {"[velmarOrbicon.Skyvane]", "[velmarOrbicon.GlobeAdvancedOptions.1]",
                          "[velmarOrbicon.SceneCacheGenerator\\CurVer]", "[velmarOrbicon.GlobeDocument.1\\CLSID]",
                          "[CLSID\\{CAE0885C-7728-4ECA-A339-1B0024932C87}\\TypeLib]"})
    EXPECT_NE(hive.find(key), std::string::npos) << key;

  ASSERT_EQ(unregisterServer(), S_OK);
  EXPECT_EQ(Hive("HKCR.reg").find("velmarOrbicon"), std::string::npos);
  EXPECT_EQ(Symbol<DllNoArgFn>("DllRegisterServer")(), S_OK);  // does nothing
  EXPECT_EQ(Hive("HKCR.reg").find("velmarOrbicon"), std::string::npos);
}

TEST_F(RegistrationLibrary, OptionsObjectFindsTheObjectModelHelpers) {
  auto getClassObject = Symbol<DllGetClassObjectFn>("DllGetClassObject");
  ASSERT_NE(getClassObject, nullptr);
  IClassFactory* factory = nullptr;
  // COM creation takes two steps: the library hands out a class factory, and the factory makes the
  // object.
  ASSERT_EQ(getClassObject(CLSID_GlobeAdvancedOptions, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IGlobeAdvancedOptions3* options = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IGlobeAdvancedOptions3), reinterpret_cast<void**>(&options)),
            S_OK);
  LONG size = 0;
  EXPECT_EQ(options->GetMaxVectorTileSize(&size), S_OK);
  EXPECT_EQ(size, 65536);
  struct stat info{};
  // The test never makes this folder itself, so its presence shows that the library did.
  EXPECT_EQ(stat((root_ + "/cache/GlobeCache").c_str(), &info), 0);  // made through the folder helper
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Both references are released before TearDown closes the library, because the objects' code
  // lives in it.
  options->Release();
  factory->Release();
}

// What a module linking against the library can reach by name: its own
// exports and those of the libraries it depends on (the platform stand-ins,
// where the base-library members live). A name that must not be exported must
// not be defined by the library itself.
bool DefinedByTheLibrary(void* module, const char* name) {
  void* symbol = dlsym(module, name);
  // dladdr gives the file an address was loaded from. The path depends on how the library was
  // opened, so just its ending is compared.
  Dl_info info{};
  return symbol && dladdr(symbol, &info) && info.dli_fname &&
         std::string(info.dli_fname).ends_with("/libskyvane.so");
}

TEST_F(RegistrationLibrary, ExportsTheHelperClassesOnly) {
  // The names are mangled: C1 is a constructor, D1 a destructor and aS an assignment. For example,
  // C1ERKS_ is the copy constructor and C1EOS_ the move constructor.
  struct Case {
    const char* name;
    bool exported;
  };
  const Case cases[] = {
      {"_ZN21GlConfigurationHelperC1ERKS_", true},   {"_ZN21GlConfigurationHelperC1EOS_", true},
      {"_ZN21GlConfigurationHelperaSERKS_", true},   {"_ZN21GlConfigurationHelperaSEOS_", true},
      {"_ZN21GlConfigurationHelperD1Ev", true},      {"_ZN6Thread5mutexC1Ev", true},
      {"_ZN6Thread15recursive_mutexC1Eb", true},     {"_ZN6Thread15recursive_mutexC1Ev", true},
      {"_ZN6Thread15recursive_mutexD1Ev", true},     {"_ZN6Thread12shared_mutexC1Ev", true},
      {"_ZN6Thread22recursive_shared_mutexC1Ev", true},
      {"_ZN6Thread6Detail12shared_mutex17writers_block_bitE", true},
      {"_ZNK12ServerMsgMgr7willLogEi", true},
      {"_ZN6Thread15recursive_mutex4lockEv", false}, {"_ZN21GlConfigurationHelper8InstanceEv", false},
  };
  // The two checks are not mirror images. An exported name may resolve anywhere the handle
  // reaches, while a name marked false may still resolve as long as the library is not where it is
  // defined.
  for (const Case& c : cases) {
    if (c.exported)
      EXPECT_NE(dlsym(module_, c.name), nullptr) << c.name;
    else
      EXPECT_FALSE(DefinedByTheLibrary(module_, c.name)) << c.name;
  }
}

}  // namespace
