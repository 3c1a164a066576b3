// nimbrel select: the features under a rectangle of a drawn view, as the
// display's selection inside a screen shape finds them.
#include <cstdio>
#include <string>
#include <vector>

#include "display/IScreenSelectionDisplay.h"
#include "display/ISkyvane3.h"
#include "display/ISkyvaneLayers2.h"
#include "host/AddedLayers.h"
#include "host/ComQuery.h"
#include "host/ComponentLibrary.h"
#include "host/HostDisplay.h"
#include "host/DataLayers.h"
#include "host/ViewOptions.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/PickObjects.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/windows/Utf.h"

namespace nimbrel::host {
namespace {

// Turns a command line into a drawn globe view and prints what a screen rectangle hits in it.
// SelectCommand parses the arguments, attaches a host session to the requested view, lays the data
// files on the globe, draws, and only then asks the display for the selection, whose result
// PrintItems walks. Each stage runs only if the one before it succeeded, and the status stays 1
// until the selection call has succeeded. Once the session is attached, the added layers are
// removed before it is detached, whatever failed in between.
constexpr int kMaxFrames = 600;
constexpr double kDrawSeconds = 120.0;

// corners holds X0, Y0, X1, Y1 as typed; nothing here sorts them or clips them to the view. rect
// records that --rect was read, which four zeros alone could not tell.
struct SelectArgs {
  HostView view;
  bool rect = false;
  LONG corners[4] = {0, 0, 0, 0};
  std::vector<std::string> dataFiles;
};

// Returns 2 so that a caller can print the text and return the bad-argument status in one
// statement; the --help path drops the value and returns 0.
int SelectUsage() {
  std::fprintf(stderr,
               "usage: nimbrel select --width W --height H [--lon X --lat Y --alt KM]\n"
               "                      --rect X0,Y0,X1,Y1 [DATA FILE...]\n"
               "  draws the view until it is complete, selects what lies inside the\n"
               "  rectangle (pixels from the top-left corner, corners in any order)\n"
               "  and prints one line per selected item: layer name, a tab, object id;\n"
               "  each DATA FILE (a shapefile or GeoPackage) is a feature layer laid on\n"
               "  the globe\n");
  return 2;
}

// ViewOptions gets the first look at each argument; what it declines is tried as --rect and then
// as a data file. A repeated option keeps its last value, while data files add up in the order
// given.
bool ParseArgs(int argc, char** argv, SelectArgs* a) {
  ViewOptions view("select", &a->view);
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Take moves i onto the option's value itself, so the loop's own ++i goes on to the next
    // option.
    if (const ViewOptions::Taken taken = view.Take(argc, argv, &i); taken != ViewOptions::Taken::kNotOurs) {
      if (taken == ViewOptions::Taken::kBad) return false;
    } else if (arg == "--rect" && i + 1 < argc) {
      // 10,20,110,80 fills corners with 10, 20, 110 and 80. A trailing --rect without a value
      // never gets here: it fails the i + 1 < argc test and, starting with a dash, is reported as
      // a bad argument.
      if (!ParseWholeNumbers(argv[++i], 4, a->corners)) {
        std::fprintf(stderr, "nimbrel select: --rect takes X0,Y0,X1,Y1 (whole pixels)\n");
        return false;
      }
      a->rect = true;
    } else if (!arg.empty() && arg[0] != '-') {
      a->dataFiles.push_back(arg);
    } else {
      std::fprintf(stderr, "nimbrel select: bad argument %s\n", arg.c_str());
      return false;
    }
  }
  if (!view.Finish()) return false;
  // Take refuses sides below 1, so a 0 here means that the option was not given.
  if (a->view.width == 0 || a->view.height == 0 || !a->rect) {
    std::fprintf(stderr, "nimbrel select: --width, --height and --rect are required\n");
    return false;
  }
  return true;
}

std::string LayerName(IUnknown* owner) {
  std::string name;
  // An owner without ILayer gives an empty name, and its line is still printed, with nothing
  // before the tab.
  if (ILayer* layer = Query<ILayer>(owner)) {
    BSTR text = nullptr;
    layer->get_Name(&text);
    name = nimbrel::win::Utf16ToUtf8(text ? text : u"");
    SysFreeString(text);
    layer->Release();
  }
  return name;
}

// One line per item of the result's list, in the list's order.
void PrintItems(IUnknown* result) {
  // A missing interface at any step leaves count at 0, so a result without a usable list prints
  // nothing.
  IHitSet* hits = Query<IHitSet>(result);
  IUnknown* listObject = nullptr;
  if (hits != nullptr) hits->get_HitList(&listObject);
  IArray* list = Query<IArray>(listObject);
  LONG count = 0;
  if (list != nullptr) list->get_Count(&count);
  for (LONG i = 0; i < count; ++i) {
    IUnknown* element = nullptr;
    list->get_Element(i, &element);
    IHitRecord* item = Query<IHitRecord>(element);
    IHitRecordId* itemId = Query<IHitRecordId>(element);
    IUnknown* owner = nullptr;
    // Stays -1, and is printed so, for an element without IHitRecordId.
    LONG id = -1;
    if (item != nullptr) item->get_Owner(&owner);
    if (itemId != nullptr) itemId->get_ObjectId(&id);
    std::printf("%s\t%ld\n", LayerName(owner).c_str(), long(id));
    // The references taken in this turn are given back before the next, so a long list does not
    // pile them up.
    ReleaseIf(owner);
    ReleaseIf(itemId);
    ReleaseIf(item);
    ReleaseIf(element);
  }
  ReleaseIf(list);
  ReleaseIf(listObject);
  ReleaseIf(hits);
}

// The data files' layers on the globe and in the display, laid on the
// surface; false (said on standard error) when one cannot be opened.
bool AddLayers(const SelectArgs& args, DllGetClassObjectFn getClassObject, ISkyvane3* display, IGlobeObject* globe,
               AddedLayers* kept) {
  // A layer has to go into both the globe and the display; if either interface is missing, no file
  // is opened and the result is false.
  ISkyvaneLayers2* displayLayers = Query<ISkyvaneLayers2>(display);
  IGlobeLayers* globeLayers = Query<IGlobeLayers>(globe);
  bool ok = displayLayers != nullptr && globeLayers != nullptr;
  kept->SetDisplay(displayLayers);
  for (const std::string& file : args.dataFiles) {
    if (!ok) break;
    std::vector<ILayer*> layers;
    const HRESULT opened = OpenDataLayers(file, getClassObject, &layers, PlainVectorFiles::kDraped);
    if (FAILED(opened)) {
      std::fprintf(stderr, "nimbrel select: %s: cannot open (0x%08X)\n", file.c_str(), unsigned(opened));
      ok = false;
    }
    // Runs to the end even after a failure: one file can give several layers, and each comes with
    // a reference that must be released whether or not the layer was added.
    for (ILayer* layer : layers) {
      if (ok) {
        globeLayers->AddLayer(layer);
        const HRESULT added = displayLayers->AddLayer(layer);
        if (FAILED(added)) {
          std::fprintf(stderr, "nimbrel select: %s: adding the layer failed (0x%08X)\n", file.c_str(),
                       unsigned(added));
          ok = false;
        } else {
          // Only a layer the display accepted is recorded for removal.
          kept->Add(layer);
        }
      }
      layer->Release();
    }
  }
  ReleaseIf(displayLayers);
  ReleaseIf(globeLayers);
  return ok;
}

}  // namespace

// Exit status: 0 when the selection ran (also when it found nothing), 1 when
// it failed, 2 on bad arguments.
int SelectCommand(int argc, char** argv) {
  // --help counts only as the sole argument; next to others it reaches ParseArgs and is refused.
  if (argc == 3 && std::string(argv[2]) == "--help") {
    SelectUsage();
    return 0;
  }
  SelectArgs args;
  if (!ParseArgs(argc, argv, &args)) return SelectUsage();

  HostSession session;
  if (!session.Open("select")) return 1;
  int status = 1;
  if (session.Attach(args.view, false)) {
    ISkyvane3* const display = session.display;
    ISceneViewer* const viewer = session.viewer;
    AddedLayers added;
    const bool layersAdded = AddLayers(args, session.getClassObject, display, session.globe, &added);
    // E_ABORT only gives drawn a value when the draw was skipped; layersAdded is tested first
    // below, so it is never printed.
    const HRESULT drawn = layersAdded ? session.DrawUntilComplete(kMaxFrames, kDrawSeconds).drawn : E_ABORT;
    IScreenSelectionDisplay* selection = Query<IScreenSelectionDisplay>(display);
    if (!layersAdded) {
      // Said already.
    } else if (FAILED(drawn)) {
      std::fprintf(stderr, "nimbrel select: the redraw failed: 0x%08X\n", unsigned(drawn));
    } else if (selection == nullptr) {
      std::fprintf(stderr, "nimbrel select: 0x%08X\n", unsigned(E_NOINTERFACE));
    } else {
      IUnknown* result = nullptr;
      viewer->MakeContextCurrent();
      const HRESULT hr = selection->SelectByScreenShape(viewer, args.corners[0], args.corners[1], args.corners[2],
                                                        args.corners[3], 0, 0, &result);
      if (FAILED(hr)) {
        std::fprintf(stderr, "nimbrel select: 0x%08X\n", unsigned(hr));
      } else {
        // Success without a result object is an empty selection: nothing is printed and the status
        // is still 0.
        if (result != nullptr) PrintItems(result);
        status = 0;
      }
      ReleaseIf(result);
    }
    ReleaseIf(selection);
    added.RemoveAll();
    session.Detach();
  }
  return status;
}

}  // namespace nimbrel::host
