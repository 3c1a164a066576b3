// nimbrel locate: what lies under a pixel of a frame. The data files become
// layers of the globe, frames are drawn until one is complete, then the
// display locates at the pixel: every hit (nearest first) with its owner,
// object and point, and the surface point under the pixel.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "display/ISkyvane3.h"
#include "display/ISkyvaneLayers2.h"
#include "host/AddedLayers.h"
#include "host/ComQuery.h"
#include "host/HostDisplay.h"
#include "host/ComponentLibrary.h"
#include "host/DataLayers.h"
#include "host/ViewOptions.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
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

// Drawing stops here even when tiles are still coming: the locate asks the
// layers themselves, not their drawn tiles.
constexpr double kTimeoutSeconds = 30;

// What Parse fills in. A width or height of 0 means the option was not given, while the pixel
// needs its own flag because 0,0 is a valid position.
struct LocateArgs {
  HostView view;
  bool hasPixel = false;
  LONG pixel[2] = {0, 0};
  bool nearest = false;
  bool hasLayers = false;
  std::vector<std::string> layerNames;
  std::vector<std::string> dataFiles;
};

// Returns the exit status for bad arguments, so the caller can return the call itself. Parse has
// by then printed the particular reason.
int Usage() {
  std::fprintf(stderr,
               "usage: nimbrel locate --width W --height H [--lon X --lat Y --alt KM] --at PX,PY\n"
               "                      [--layers NAME,...] [--nearest] [DATA FILE...]\n"
               "  locate what lies under pixel (PX, PY) (from the top left) of the frame:\n"
               "  one line per hit, nearest first: hit, owner, object, longitude, latitude,\n"
               "  height km, distance; then the surface point under the pixel\n");
  return 2;
}

// Reads from argv[2], after the program and command names. The shared view options get the first
// look at each argument and may move i past their values. An option whose value is missing fails
// its i + 1 < argc test and falls through to the branch for a leading dash, which reports it as
// incomplete.
bool Parse(int argc, char** argv, LocateArgs* a) {
  ViewOptions view("locate", &a->view);
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (const ViewOptions::Taken taken = view.Take(argc, argv, &i); taken != ViewOptions::Taken::kNotOurs) {
      if (taken == ViewOptions::Taken::kBad) return false;
    } else if (arg == "--at" && i + 1 < argc) {
      if (!ParseWholeNumbers(argv[++i], 2, a->pixel)) {
        std::fprintf(stderr, "nimbrel locate: --at takes two whole pixel numbers, PX,PY\n");
        return false;
      }
      a->hasPixel = true;
    } else if (arg == "--layers" && i + 1 < argc) {
      const std::string text = argv[++i];
      a->hasLayers = true;
      // Splits at commas and drops empty names. For "a,,b" the pieces start at 0, 2 and 3: "a" is
      // kept, the empty piece at 2 is skipped, and "b" runs to the end at 4, after which start is
      // 5 and the loop stops. The min turns "no comma found" into the end of the text.
      for (size_t start = 0; start <= text.size();) {
        const size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) a->layerNames.push_back(text.substr(start, comma - start));
        start = comma + 1;
      }
      // Text with nothing but commas, or no text at all, would otherwise ask for a locate on no
      // layers.
      if (a->layerNames.empty()) {
        std::fprintf(stderr, "nimbrel locate: --layers takes layer names\n");
        return false;
      }
    } else if (arg == "--nearest") {
      a->nearest = true;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "nimbrel locate: bad or incomplete argument %s\n", arg.c_str());
      return false;
    } else {
      a->dataFiles.push_back(arg);
    }
  }
  if (a->view.width == 0 || a->view.height == 0 || !a->hasPixel) {
    std::fprintf(stderr, "nimbrel locate: --width, --height and --at are needed\n");
    return false;
  }
  const LONG px = a->pixel[0], py = a->pixel[1];
  // Pixels count from 0, so in a window 800 wide the last column is 799 and 800 is refused.
  if (px < 0 || py < 0 || px >= a->view.width || py >= a->view.height) {
    std::fprintf(stderr, "nimbrel locate: pixel %ld,%ld lies outside the %d x %d window\n", long(px), long(py),
                 a->view.width, a->view.height);
    return false;
  }
  if (!view.Finish()) return false;
  // The command makes one locate call per run, and --nearest would win over --layers without a
  // word if both got through.
  if (a->hasLayers && a->nearest) {
    std::fprintf(stderr, "nimbrel locate: --layers and --nearest are two different locates\n");
    return false;
  }
  return true;
}

// The host's enumeration of the layers it names.
class NamedLayers final : public IEnumLayer {
 public:
  // Holds a reference to each layer for its own lifetime, so the caller's vector may be released
  // independently.
  explicit NamedLayers(std::vector<ILayer*> layers) : layers_(std::move(layers)) {
    for (ILayer* l : layers_) l->AddRef();
  }
  ~NamedLayers() {
    for (ILayer* l : layers_) l->Release();
  }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The out pointer is already null here, so a refused interface leaves nothing stale for the
    // caller to release.
    if (iid != IID_IUnknown && iid != IEnumLayer::kIID) return E_NOINTERFACE;
    *out = static_cast<IEnumLayer*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied first because the member is gone once the object has deleted itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Each layer goes out with a reference for the caller. Past the end the answer is S_FALSE and a
  // null layer, until Reset starts again from the first.
  HRESULT Next(ILayer** layer) override {
    if (layer == nullptr) return E_POINTER;
    *layer = nullptr;
    if (next_ >= layers_.size()) return S_FALSE;
    *layer = layers_[next_++];
    (*layer)->AddRef();
    return S_OK;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }

 private:
  std::vector<ILayer*> layers_;
  size_t next_ = 0;
  // Starts at 1 for whoever made the object, so new is paired with one Release and no AddRef.
  std::atomic<ULONG> refs_{1};
};

// What rounds to zero prints as 0, not -0.
double Plain(double v) { return std::fabs(v) < 5e-7 ? 0.0 : v; }

// Gives "-" for an object that is not a layer and for a layer with an empty name, so that the
// tab-separated column is never blank.
std::string NameOf(IUnknown* object) {
  ILayer* layer = Query<ILayer>(object);
  if (layer == nullptr) return "-";
  BSTR name = nullptr;
  layer->get_Name(&name);
  std::string text = nimbrel::win::Utf16ToUtf8(name ? name : u"");
  SysFreeString(name);
  layer->Release();
  return text.empty() ? "-" : text;
}

// A feature is shown by its object ID, any other object by the word "object" and no object by "-".
// The ID stays -1 if the feature does not supply one.
std::string ObjectText(IUnknown* object) {
  if (object == nullptr) return "-";
  if (IFeature* feature = Query<IFeature>(object)) {
    LONGLONG id = -1;
    feature->get_OID(&id);
    feature->Release();
    return std::to_string(id);
  }
  return "object";
}

// One output line as plain values, so each hit's references can be released before the lines are
// sorted.
struct HitLine {
  std::string owner, object;
  double lon = 0, lat = 0, height = 0, distance = 0;
};

void PrintHits(IHitSet* set) {
  IUnknown* listObject = nullptr;
  set->get_HitList(&listObject);
  IArray* list = Query<IArray>(listObject);
  ReleaseIf(listObject);
  std::vector<HitLine> lines;
  LONG n = 0;
  // Without a list n stays 0, so nothing is printed and list is not touched again except by
  // ReleaseIf.
  if (list) list->get_Count(&n);
  for (LONG i = 0; i < n; ++i) {
    IUnknown* element = nullptr;
    list->get_Element(i, &element);
    IHitRecord* hit = Query<IHitRecord>(element);
    ReleaseIf(element);
    // An element that is not a hit record is passed over without ending the listing.
    if (hit == nullptr) continue;
    HitLine line;
    IUnknown* owner = nullptr;
    IUnknown* object = nullptr;
    IPoint* point = nullptr;
    hit->get_Owner(&owner);
    hit->get_Object(&object);
    hit->get_Point(&point);
    hit->get_Distance(&line.distance);
    line.owner = owner ? NameOf(owner) : "-";
    line.object = ObjectText(object);
    // A hit without a point prints nan instead of a believable position at 0,0. Plain lets NaN
    // through because its comparison with NaN is false.
    line.lon = line.lat = line.height = std::nan("");
    if (point) {
      point->QueryCoords(&line.lon, &line.lat);
      point->get_Z(&line.height);
    }
    ReleaseIf(owner);
    ReleaseIf(object);
    ReleaseIf(point);
    hit->Release();
    lines.push_back(line);
  }
  ReleaseIf(list);
  // The list is not taken to be in distance order. A stable sort keeps hits at equal distance in
  // the order the display gave them.
  std::stable_sort(lines.begin(), lines.end(), [](const HitLine& a, const HitLine& b) { return a.distance < b.distance; });
  for (const HitLine& l : lines)
    std::printf("hit\t%s\t%s\t%.6f\t%.6f\t%.6f\t%.6f\n", l.owner.c_str(), l.object.c_str(), Plain(l.lon),
                Plain(l.lat), Plain(l.height), l.distance);
}

// Opens each data file and adds its layers to the globe and the display, recording in kept what
// the display took. Layers whose name was asked for also go into named, each with a reference that
// the caller releases. The first failure clears ok; after that no further file is opened, but the
// layers already in hand are still walked so that each is released.
bool AddLayers(const LocateArgs& args, DllGetClassObjectFn getClassObject, ISkyvane3* display, IGlobeObject* globe,
               AddedLayers* kept, std::vector<ILayer*>* named) {
  ISkyvaneLayers2* displayLayers = Query<ISkyvaneLayers2>(display);
  IGlobeLayers* globeLayers = Query<IGlobeLayers>(globe);
  kept->SetDisplay(displayLayers);
  bool ok = displayLayers != nullptr;
  for (const std::string& file : args.dataFiles) {
    std::vector<ILayer*> layers;
    // E_ABORT only fills the result when opening is skipped. The message below tests ok as well,
    // so an earlier failure is not reported again for every later file.
    const HRESULT opened = ok ? OpenDataLayers(file, getClassObject, &layers, PlainVectorFiles::kDraped) : E_ABORT;
    if (ok && FAILED(opened)) {
      std::fprintf(stderr, "nimbrel locate: %s: cannot open (0x%08X)\n", file.c_str(), unsigned(opened));
      ok = false;
    }
    for (ILayer* layer : layers) {
      ILayerGlobeProperties* properties = nullptr;
      if (ok) displayLayers->GetLayerGlobeProperties(layer, &properties);
      // Only a raster without globe properties is given new ones. Any other layer without them is
      // refused further down.
      IRasterLayer* raster = ok && properties == nullptr ? Query<IRasterLayer>(layer) : nullptr;
      if (raster != nullptr) {
        AttachGlobeProperties(layer, 0, &properties);
        raster->Release();
      }
      if (ok && properties != nullptr) {
        if (globeLayers) globeLayers->AddLayer(layer);
        const HRESULT added = displayLayers->AddLayer(layer);
        if (FAILED(added)) {
          std::fprintf(stderr, "nimbrel locate: %s: adding the layer failed (0x%08X)\n", file.c_str(),
                       unsigned(added));
          ok = false;
        } else {
          kept->Add(layer);
          const std::string name = NameOf(layer);
          for (const std::string& wanted : args.layerNames)
            if (wanted == name) {
              // The layer's own reference is released at the end of this round, so the entry in
              // named needs another.
              layer->AddRef();
              named->push_back(layer);
            }
        }
      } else if (ok) {
        std::fprintf(stderr, "nimbrel locate: %s: not a layer the globe draws\n", file.c_str());
        ok = false;
      }
      // Reached by every layer, added or refused, which balances the references that came with
      // properties and layers.
      if (properties) properties->Release();
      layer->Release();
    }
  }
  ReleaseIf(displayLayers);
  ReleaseIf(globeLayers);
  return ok;
}

}  // namespace

// Exit status: 0 when the locate answered (hits or nothing), 1 on a failure, 2 on bad arguments.
int LocateCommand(int argc, char** argv) {
  LocateArgs args;
  // Arguments are checked before the session opens, so a mistake costs no library load.
  if (!Parse(argc, argv, &args)) return Usage();
  // Declared before everything that uses it, so its destructor runs last and the display outlives
  // the layer list.
  HostSession session;
  if (!session.Open("locate")) return 1;
  int status = 1;
  if (session.Attach(args.view, true)) {
    ISkyvane3* const display = session.display;
    ISceneViewer* const viewer = session.viewer;
    AddedLayers added;
    std::vector<ILayer*> named;
    // The layers must be added before drawing, and the names can be checked only once all the
    // files have been opened.
    const bool layersAdded = AddLayers(args, session.getClassObject, display, session.globe, &added, &named);
    if (layersAdded && args.hasLayers && named.size() < args.layerNames.size()) {
      std::fprintf(stderr, "nimbrel locate: --layers names a layer none of the data files holds\n");
    } else if (layersAdded) {
      // INT_MAX leaves the time as the only practical limit. S_OK is a complete frame and S_FALSE
      // an incomplete one, which is still good enough to locate on.
      const HRESULT drawn = session.DrawUntilComplete(INT_MAX, kTimeoutSeconds).drawn;
      if (drawn == S_FALSE) std::fprintf(stderr, "nimbrel locate: the frame is still incomplete; locating on it\n");
      const LONG x = args.pixel[0], y = args.pixel[1];
      IHitSet* set = nullptr;
      HRESULT located = S_OK;
      if (FAILED(drawn)) {
        std::fprintf(stderr, "nimbrel locate: the redraw failed: 0x%08X\n", unsigned(drawn));
        // Passing the redraw's failure on sends control to the failure branch below, which then
        // stays quiet because drawn has failed and was reported here.
        located = drawn;
      } else if (args.nearest) {
        // This form answers with a single hit in separate out values and no hit set. It gives no
        // distance, so the last column is "-".
        IPoint* point = nullptr;
        IUnknown* owner = nullptr;
        IUnknown* object = nullptr;
        located = display->LocateEx(viewer, x, y, VARIANT_FALSE, VARIANT_TRUE, &point, &owner, &object);
        if (located == S_OK) {
          // NaN marks a position that was not supplied, as in PrintHits.
          double lon = std::nan(""), lat = std::nan(""), h = std::nan("");
          if (point) {
            point->QueryCoords(&lon, &lat);
            point->get_Z(&h);
          }
          std::printf("hit\t%s\t%s\t%.6f\t%.6f\t%.6f\t-\n", owner ? NameOf(owner).c_str() : "-",
                      ObjectText(object).c_str(), Plain(lon), Plain(lat), Plain(h));
        }
        ReleaseIf(point);
        ReleaseIf(owner);
        ReleaseIf(object);
      } else if (args.hasLayers) {
        NamedLayers* layers = new NamedLayers(named);
        located = display->LocateMultiple(viewer, x, y, 3, layers, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE,
                                          VARIANT_FALSE, VARIANT_FALSE, &set, nullptr);
        // Gives up the reference from new; the enumeration then lives only as long as someone else
        // holds it.
        layers->Release();
      } else {
        located = display->Locate(viewer, x, y, VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, &set);
      }
      if (set != nullptr) PrintHits(set);
      ReleaseIf(set);
      // Finding nothing is a valid answer with status 0, and no surface line follows it.
      if (located == S_FALSE) {
        std::printf("nothing\n");
        status = 0;
      } else if (FAILED(located)) {
        // SUCCEEDED is also true for S_FALSE, so a failed locate on an incomplete frame is still
        // reported.
        if (SUCCEEDED(drawn)) std::fprintf(stderr, "nimbrel locate: the locate failed: 0x%08X\n", unsigned(located));
      } else {
        IPoint* surface = nullptr;
        // The point is made here and filled in by the display. If it cannot be made, E_OUTOFMEMORY
        // takes the same failure path as a failed call.
        PlinCreateInstance(CLSID_Point, nullptr, CLSCTX_ALL, IPoint::kIID, reinterpret_cast<void**>(&surface));
        const HRESULT found =
            surface ? display->LocateSurface(viewer, x, y, 5, VARIANT_FALSE, surface) : E_OUTOFMEMORY;
        if (SUCCEEDED(found)) {
          double lon = 0, lat = 0, h = 0;
          surface->QueryCoords(&lon, &lat);
          surface->get_Z(&h);
          std::printf("surface\t%.6f\t%.6f\t%.6f\n", Plain(lon), Plain(lat), Plain(h));
          // After a hit, success also needs the surface point. If that fails the hit lines are
          // already printed, but the status stays 1.
          status = 0;
        } else {
          std::fprintf(stderr, "nimbrel locate: the surface locate failed: 0x%08X\n", unsigned(found));
        }
        ReleaseIf(surface);
      }
    }
    // The named references go first, then the layers leave the display, and the viewer comes off
    // last while the session still holds everything.
    for (ILayer* l : named) l->Release();
    added.RemoveAll();
    session.Detach();
  }
  return status;
}

}  // namespace nimbrel::host
