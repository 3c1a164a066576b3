// nimbrel select: the features under a rectangle of a drawn view, as the
// display's selection inside a screen shape finds them.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "display/IScreenSelectionDisplay.h"
#include "display/ISkyvane3.h"
#include "display/ISkyvaneLayers2.h"
#include "host/AddedLayers.h"
#include "host/ComQuery.h"
#include "host/ComponentLibrary.h"
#include "host/HostDisplay.h"
#include "host/DataLayers.h"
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

constexpr int kMaxSide = 16384;  // pixels
constexpr int kMaxFrames = 600;
constexpr double kDrawSeconds = 120.0;

struct SelectArgs {
  int width = 0, height = 0;
  bool placed = false;
  double longitude = 0, latitude = 0, altitudeKm = 0;
  bool rect = false;
  LONG corners[4] = {0, 0, 0, 0};
  std::vector<std::string> dataFiles;
};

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

bool ParseNumber(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == 0;
}

// A corner coordinate: a whole number of pixels within 32 bits.
bool ParseCorner(const std::string& text, LONG* out) {
  double v = 0;
  if (!ParseNumber(text.c_str(), &v) || v != std::floor(v) || !(v >= INT32_MIN && v <= INT32_MAX)) return false;
  *out = static_cast<LONG>(v);
  return true;
}

bool ParseRect(const std::string& text, LONG corners[4]) {
  size_t from = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = text.find(',', from);
    if ((i < 3) != (comma != std::string::npos)) return false;
    if (!ParseCorner(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from), &corners[i]))
      return false;
    from = comma + 1;
  }
  return true;
}

bool ParseArgs(int argc, char** argv, SelectArgs* a) {
  bool lon = false, lat = false, alt = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&](double* value) { return i + 1 < argc && ParseNumber(argv[++i], value); };
    double v = 0;
    if ((arg == "--width" || arg == "--height") && next(&v)) {
      if (!(v >= 1 && v <= kMaxSide) || v != std::floor(v)) {
        std::fprintf(stderr, "nimbrel select: %s must be 1 to %d\n", arg.c_str(), kMaxSide);
        return false;
      }
      (arg == "--width" ? a->width : a->height) = static_cast<int>(v);
    } else if (arg == "--lon" && next(&a->longitude)) {
      lon = true;
    } else if (arg == "--lat" && next(&a->latitude)) {
      lat = true;
    } else if (arg == "--alt" && next(&a->altitudeKm)) {
      alt = true;
    } else if (arg == "--rect" && i + 1 < argc) {
      if (!ParseRect(argv[++i], a->corners)) {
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
  if (lon || lat || alt) {
    if (!(lon && lat && alt)) {
      std::fprintf(stderr, "nimbrel select: --lon, --lat and --alt go together\n");
      return false;
    }
    if (!std::isfinite(a->longitude) || !(a->latitude >= -90 && a->latitude <= 90) || !(a->altitudeKm > 0)) {
      std::fprintf(stderr, "nimbrel select: --lat must be -90 to 90 and --alt above 0\n");
      return false;
    }
    a->placed = true;
  }
  if (a->width == 0 || a->height == 0 || !a->rect) {
    std::fprintf(stderr, "nimbrel select: --width, --height and --rect are required\n");
    return false;
  }
  return true;
}

std::string LayerName(IUnknown* owner) {
  std::string name;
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
    LONG id = -1;
    if (item != nullptr) item->get_Owner(&owner);
    if (itemId != nullptr) itemId->get_ObjectId(&id);
    std::printf("%s\t%ld\n", LayerName(owner).c_str(), long(id));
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
    for (ILayer* layer : layers) {
      if (ok) {
        globeLayers->AddLayer(layer);
        const HRESULT added = displayLayers->AddLayer(layer);
        if (FAILED(added)) {
          std::fprintf(stderr, "nimbrel select: %s: adding the layer failed (0x%08X)\n", file.c_str(),
                       unsigned(added));
          ok = false;
        } else {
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
  if (argc == 3 && std::string(argv[2]) == "--help") {
    SelectUsage();
    return 0;
  }
  SelectArgs args;
  if (!ParseArgs(argc, argv, &args)) return SelectUsage();

  const DllGetClassObjectFn getClassObject = LoadComponentLibrary();
  if (!getClassObject) return 1;
  nimbrel::om::RegisterObjectModelClasses();

  ISkyvane3* display = CreateLibraryDisplay(getClassObject, "select");
  if (display == nullptr) return 1;
  IGlobeObject* globe = nullptr;
  PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, reinterpret_cast<void**>(&globe));
  if (globe != nullptr) display->putref_Globe(globe);

  int status = 1;
  ISceneViewer* viewer = nullptr;
  ICamera* camera = nullptr;
  HRESULT hr = S_OK;
  const HostView view{args.width, args.height, args.placed, args.longitude, args.latitude, args.altitudeKm};
  if (AttachHostViewer(display, view, "select", false, &viewer, &camera)) {
    AddedLayers added;
    const bool layersAdded = AddLayers(args, getClassObject, display, globe, &added);
    HRESULT drawn = layersAdded ? S_FALSE : E_ABORT;
    const auto started = std::chrono::steady_clock::now();
    for (int frames = 0; layersAdded && frames < kMaxFrames; ++frames) {
      viewer->MakeContextCurrent();
      drawn = display->Redraw(camera);
      if (FAILED(drawn) || drawn == S_OK) break;
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > kDrawSeconds) break;
      // Let the fetch threads bring the tiles the frame asked for.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
      hr = selection->SelectByScreenShape(viewer, args.corners[0], args.corners[1], args.corners[2], args.corners[3],
                                          0, 0, &result);
      if (FAILED(hr)) {
        std::fprintf(stderr, "nimbrel select: 0x%08X\n", unsigned(hr));
      } else {
        if (result != nullptr) PrintItems(result);
        status = 0;
      }
      ReleaseIf(result);
    }
    ReleaseIf(selection);
    ReleaseIf(camera);
    added.RemoveAll();
    display->RemoveViewer(viewer);
  }
  ReleaseIf(viewer);
  display->putref_Globe(nullptr);
  ReleaseIf(globe);
  display->Release();
  // The library stays loaded: its thread-local destructors still run at exit.
  return status;
}

}  // namespace nimbrel::host
