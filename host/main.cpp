// nimbrel: the least host that drives the component library. It loads
// libskyvane.so from the installation's lib folder, as a desktop host would,
// and runs one command.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/InstallDir.h"
#include "host/ClassTable.h"
#include "platform/com/ComTypes.h"

namespace nimbrel::host { int RenderCommand(int argc, char** argv); }  // RenderCommand.cpp
namespace nimbrel::host { int DocCommand(int argc, char** argv); }  // DocCommand.cpp
namespace nimbrel::host { int TextureCommand(int argc, char** argv); }  // TextureCommand.cpp
namespace nimbrel::host { int CacheCommand(int argc, char** argv); }  // CacheCommand.cpp
namespace nimbrel::host { int TileCommand(int argc, char** argv); }  // TileCommand.cpp
namespace nimbrel::host { int CookCommand(int argc, char** argv); }  // CookCommand.cpp
namespace nimbrel::host { int LocateCommand(int argc, char** argv); }  // LocateCommand.cpp
namespace nimbrel::host { int SelectCommand(int argc, char** argv); }  // SelectCommand.cpp

namespace {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT (*)();

using nimbrel::host::InstallDir;

// The braced form has 38 characters, so 40 bytes hold it with its terminator, and it fits the
// 38-wide id column that ListClasses prints. Data4 is printed byte by byte because the last hyphen
// falls after its second byte.
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Status 2 tells a wrong command line apart from the 0 and 1 of ListClasses. The text goes to
// stderr, so that output piped from a command stays free of it.
int Usage() {
  std::fprintf(stderr,
               "usage: nimbrel [classes | render ... | doc ... | texture ... | cache ... | tile ... | cook ...]\n"
               "  classes   load the component library, get each class object and\n"
               "            create one instance of each class (the default)\n"
               "  render --width W --height H --out FILE.png [--lon X --lat Y --alt KM]\n"
               "            [--frames N] [--pick X,Y] [--stats] [DATA FILE...]\n"
               "            draw the globe into an offscreen viewer and write the frame\n"
               "  doc save --out DOC [--lon X --lat Y --alt KM] [DATA FILE...]\n"
               "  doc info DOC\n"
               "            write a globe document of data files; describe one\n"
               "  texture [--gpu] [--as ddt|555|888] IMAGE\n"
               "            convert IMAGE into the texture file IMAGE.<form> beside it\n"

               "  cache --out DIR [--levels FROM-TO] [--area W,S,E,N] ... RASTER\n"
               "            make the globe tile cache of a raster\n"
               "  tile --face F --level L --row R --col C --out FILE DATA\n"
               "            write one tile of a layer as its data source makes it\n"
               "  cook --out FILE.slpk | --couchdb URL --db NAME | --cloud CONNECTION\n"
               "       [--id URI] [--map FILE.mapx | --msd FILE.msd] [--where CLAUSE] DATA_FILE\n"
               "            cook the point scene layer of a feature file\n"
               "  locate --width W --height H [--lon X --lat Y --alt KM] --at PX,PY\n"
               "         [--layers NAME,...] [--nearest] [DATA FILE...]\n"
               "            list what lies under a pixel of the frame\n"
               "  select --width W --height H [--lon X --lat Y --alt KM] --rect X0,Y0,X1,Y1 [DATA FILE...]\n"
               "            print the features inside a rectangle of the view (layer, object id)\n");
  return 2;
}

// Exit status: 0 when every class object was found and every class that can
// be made without a viewer was made; 1 otherwise.
int ListClasses() {
  // The path contains a slash, which makes dlopen take exactly this file instead of searching the
  // system's library folders.
  std::filesystem::path lib = InstallDir() / "lib" / "libskyvane.so";
  // RTLD_NOW resolves the library's undefined symbols here, so a missing one fails with a message
  // from dlerror instead of stopping the process halfway through the table. RTLD_LOCAL keeps the
  // library's symbols out of the lookup for libraries loaded later.
  void* module = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "nimbrel: cannot load %s: %s\n", lib.c_str(), dlerror());
    return 1;
  }
  // dlsym returns an untyped pointer, so the compiler cannot check these signatures. They must
  // match the library's exports by hand.
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(module, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(module, "DllCanUnloadNow"));
  // Both exports are required before the first class is asked for, so a library that lacks one
  // prints no partial table.
  if (!getClassObject || !canUnloadNow) {
    std::fprintf(stderr, "nimbrel: %s does not export DllGetClassObject and DllCanUnloadNow\n", lib.c_str());
    dlclose(module);
    return 1;
  }
  std::printf("loaded %s\n", lib.c_str());
  std::printf("%-20s %-38s %-12s %s\n", "class", "class id", "class object", "instance");
  bool ok = true;
  // A failing class clears ok but does not end the loop, so one run reports on the whole list.
  for (const auto& known : nimbrel::host::kKnownClasses) {
    IClassFactory* factory = nullptr;
    HRESULT factoryResult = getClassObject(known.clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    std::string instanceText = "-";
    // A success code that comes with a null factory counts as a failure too.
    if (SUCCEEDED(factoryResult) && factory) {
      // Classes that need a viewer keep "-" in the instance column and affect the exit status
      // through their class object alone.
      if (known.creatableWithoutViewer) {
        IUnknown* instance = nullptr;
        HRESULT created = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&instance));
        char text[16];
        // "0x", eight digits and the terminator take 11 of the 16 bytes. E_NOINTERFACE, for
        // instance, prints as 0x80004002.
        std::snprintf(text, sizeof text, "0x%08X", unsigned(created));
        instanceText = text;
        if (FAILED(created)) ok = false;
        // Release runs code inside the library, so instance and factory are both given back before
        // dlclose below.
        if (instance) instance->Release();
      }
      factory->Release();
    } else {
      ok = false;
    }
    // The factory's result is printed for failed classes as well, since it is the one clue to why
    // a row has no instance.
    std::printf("%-20s %-38s 0x%08X   %s\n", known.name, GuidText(known.clsid).c_str(), unsigned(factoryResult),
                instanceText.c_str());
  }
  // Asked after the loop has released its references, so the answer shows whether the library
  // still counts objects as alive. It is printed for information and does not change the exit
  // status.
  HRESULT unload = canUnloadNow();
  std::printf("DllCanUnloadNow 0x%08X\n", unsigned(unload));
  dlclose(module);
  return ok ? 0 : 1;
}

}  // namespace

// Each command gets argc and argv unchanged, so it finds its own name at argv[1] and its options
// from argv[2] on. Its return value becomes the exit status of the process.
int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "classes";
  if (command == "classes") return ListClasses();
  if (command == "render") return nimbrel::host::RenderCommand(argc, argv);
  if (command == "doc") return nimbrel::host::DocCommand(argc, argv);
  if (command == "texture") return nimbrel::host::TextureCommand(argc, argv);
  if (command == "cache") return nimbrel::host::CacheCommand(argc, argv);
  if (command == "tile") return nimbrel::host::TileCommand(argc, argv);
  if (command == "cook") return nimbrel::host::CookCommand(argc, argv);
  if (command == "locate") return nimbrel::host::LocateCommand(argc, argv);
  if (command == "select") return nimbrel::host::SelectCommand(argc, argv);
  // "help cook" is turned into "cook --help", so the command's own parser prints the detailed text
  // and it is kept in one place. The literal needs a const_cast because argv elements are plain
  // char pointers.
  if (command == "help" && argc > 2 && std::strcmp(argv[2], "cook") == 0) {
    char* help[] = {argv[0], argv[2], const_cast<char*>("--help")};
    return nimbrel::host::CookCommand(3, help);
  }
  if (command == "help" && argc > 2 && std::strcmp(argv[2], "select") == 0) {
    char* help[] = {argv[0], argv[2], const_cast<char*>("--help")};
    return nimbrel::host::SelectCommand(3, help);
  }
  // Reached by unknown commands, by "help" alone and by "help" with a topic other than cook or
  // select.
  return Usage();
}
