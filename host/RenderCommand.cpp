// nimbrel render: one frame of the bare globe (or of the given camera
// position) drawn by the component library into an offscreen viewer and
// written as PNG.
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>
#include <climits>
#include <png.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/AddedLayers.h"
#include "host/ComponentLibrary.h"
#include "host/HostDisplay.h"
#include "host/DataLayers.h"
#include "host/FullCaching.h"
#include "host/InstallDir.h"
#include "host/RenderDrape.h"
#include "host/RenderSceneGraph.h"
#include "host/ViewOptions.h"
#include "display/IGlobeOverlay.h"
#include "display/IGlobeStatInfo.h"
#include "display/ISkyvane3.h"
#include "display/ISkyvaneLayers2.h"
#include "display/ISkyvaneRendering3.h"
#include "display/ISkyvaneUtil.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/OverlayElements.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/RasterCatalog.h"
#include "platform/windows/Utf.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/MapService.h"
#include "platform/objectmodel/TiledServiceLayer.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/opengl/Wgl.h"

namespace nimbrel::host {
namespace {

// The command line's values, with defaults for what was not given. Only out has no usable default,
// and ParseArgs insists on it.
struct RenderArgs {
  HostView view{1024, 768};
  std::string out;
  // INT_MAX stands for no practical frame limit, which leaves timeoutSeconds to end the drawing.
  int maxFrames = INT_MAX;
  double timeoutSeconds = 300;
  // 0 skips the timing pass altogether.
  int timedFrames = 0;
  // The data files, each with whether it is an elevation layer.
  std::vector<std::pair<std::string, bool>> dataFiles;
  // Window positions to pick after the last frame, pixels from the top-left corner.
  std::vector<std::pair<double, double>> picks;
  bool stats = false;
  bool cacheFully = false;  // each layer is cached fully before the first frame
  // Feature files whose polygons and polylines are draped in every frame.
  std::vector<std::string> drapes;
  bool stars = false;       // the star field behind the globe
  bool hud = false;         // the viewer's north rose and instrument panel
  bool overlayText = false;  // a host text at overlay index 3
  std::string overlayTextValue;
  int overlayAnchor = 8;     // its anchor code, 0 (top left) to 8 (bottom right)
  int gridMode = 0;         // the coordinate grid (0 none)
  GeoPoints track;          // a line drawn over the globe (--track)
  GeoPoints area;           // an outline drawn over the globe (--area)
};

// Puts a text element with the text at overlay index 3 of the display,
// anchored as asked, and shows it: white, so that it reads over space.
void ShowOverlayText(IUnknown* display, const std::string& text, int anchor) {
  // Both the element and the overlay interface are references of this function and are released
  // before it returns. When either cannot be had, the frame is drawn without the text and nothing
  // is reported.
  IUnknown* element = nullptr;
  if (FAILED(nimbrel::om::CreateOverlayTextElement(nimbrel::win::Utf8ToUtf16(text).c_str(), anchor, u"DejaVu Sans",
                                                   nimbrel::om::kTextElementDefaultSize, 0xFFFFFF, &element)))
    return;
  IGlobeOverlay* overlays = nullptr;
  if (display != nullptr &&
      SUCCEEDED(display->QueryInterface(__uuidof(IGlobeOverlay), reinterpret_cast<void**>(&overlays))) && overlays) {
    // The element is put in place before its index is made visible, so the index is not shown
    // while it is still empty.
    overlays->putref_Overlay(3, element);
    overlays->put_OverlayVisible(3, VARIANT_TRUE);
    overlays->Release();
  }
  element->Release();
}

// Returns the exit status for bad arguments, which RenderCommand passes straight on.
int RenderUsage() {
  std::fprintf(stderr,
               "usage: nimbrel render --width W --height H --out FILE.png\n"
               "                      [--lon X --lat Y --alt KM] [--frames N] [--timeout S]\n"
               "                      [--time T] [--pick X,Y]... [--stats] [--stars] [--hud] [--grid MODE]\n"
               "                      [--elevation FILE] [--cache-fully] [--drape SHAPES]...\n"
               "                      [--overlay-text TEXT [--overlay-anchor N]]\n"
               "                      [--track \"LON,LAT;LON,LAT;...\"] [--area \"LON,LAT;...\"]\n"
               "                      [DATA FILE...]\n"
               "  draws frames until no tiles are left to fetch (at most N frames, or\n"
               "  S seconds, default 300) and writes the last one; without\n"
               "  --lon/--lat/--alt the full view; each DATA FILE adds its layers: a\n"
               "  raster, a layer file, a globe document, a globe cache folder, a scene\n"
               "  layer package or folder (drawn as a multi-LOD 3D layer),\n"
               "  tiles:URL-TEMPLATE ({z}, {x}, {y}; #levels=A-B), wms:URL\n"
               "  (#layers=NAME; default the first named layer), image:URL (an image\n"
               "  service), catalog:INDEX for a tile index as a raster catalog,\n"
               "  custom:FILE for a raster through a custom tile provider;\n"
               "  elevation:FILE (elevation:catalog:INDEX) or --elevation FILE for\n"
               "  an elevation raster; graphics:FILE the features of a vector file as\n"
               "  graphics, filled sea green, RGB 46,139,87; a vector file without a\n"
               "  prefix, or vector:FILE, as vector features in the layer's symbols\n"
               "  (the default renderer fills grey, RGB 200,200,200), their symbol\n"
               "  tables kept in the layer cache's Tables folder;\n"
               "  --time T draws T more frames after that and reports their mean time\n"
               "  and the frame rate meter;\n"
               "  --pick X,Y prints the longitude and latitude under pixel X,Y (from the\n"
               "  top-left corner) after the last frame; --stats resets the statistics\n"
               "  before the first frame and prints them after the last one;\n"
               "  --cache-fully caches every layer completely when it is added;\n"
               "  --drape SHAPES drapes the polygons (red) and polylines (yellow) of a\n"
               "  shapefile or GeoPackage over the globe in every frame;\n"
               "  --track draws a red line through the points, --area a translucent\n"
               "  blue area inside the outline through them (degrees);\n"
               "  --stars draws the star field; --hud the north rose and the\n"
               "  instrument panel; --overlay-text shows TEXT over the frame at the\n"
               "  anchor N (0 top left, 1 top centre, 2 top right, 3 to 5 the middle\n"
               "  row, 6 bottom left, 7 bottom centre, 8 bottom right: the default);\n"
               "  --grid MODE lays a coordinate grid over the globe:\n"
               "  1 to 4 latitude and longitude lines labelled in degrees, minutes and\n"
               "  seconds (1), with hundredths of seconds (2), in degrees and decimal\n"
               "  minutes (3) or decimal degrees (4), 5 the MGRS grid, 6 the US National\n"
               "  Grid, 0 none (the default)\n");
  return 2;
}

// A whole-number option from its double: the range is checked on the double,
// before any conversion (1e20, NaN or -inf have no int).
bool TakeCount(const char* option, double v, int lowest, int highest, int* out) {
  // The test is written as "not inside", so NaN, for which every comparison is false, is refused.
  // The upper bound is highest + 1 because the conversion drops the fraction: with 0 to 8, a value
  // of 8.9 passes and becomes 8, while 9 is refused. For INT_MAX the bound is 2147483648, which a
  // double holds exactly.
  if (!(v >= lowest && v < double(highest) + 1.0)) {
    std::fprintf(stderr, "nimbrel render: %s must be %d to %d\n", option, lowest, highest);
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// Fills a from argv[2] on and prints the reason for any false. Options are tried in turn, the
// shared view options first. A data file is what is left when no option matches and there is no
// leading dash.
bool ParseArgs(int argc, char** argv, RenderArgs* a) {
  ViewOptions view("render", &a->view);
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves on to the following argument and reads it as a number. On a bad number i has already
    // moved, but arg still holds the option's name, so no later branch matches and the last else
    // reports that option as bad.
    auto next = [&](double* value) { return i + 1 < argc && ParseNumber(argv[++i], value); };
    double v = 0;
    if (const ViewOptions::Taken taken = view.Take(argc, argv, &i); taken != ViewOptions::Taken::kNotOurs) {
      if (taken == ViewOptions::Taken::kBad) return false;
    } else if (arg == "--frames" && next(&v)) {
      if (!TakeCount("--frames", v, 1, INT_MAX, &a->maxFrames)) return false;
    } else if (arg == "--timeout" && next(&v)) {
      // Written as a negated range so that NaN fails too.
      if (!(v > 0 && v <= 86400)) {
        std::fprintf(stderr, "nimbrel render: --timeout must be above 0 and at most 86400\n");
        return false;
      }
      a->timeoutSeconds = v;
    } else if (arg == "--elevation" && i + 1 < argc) {
      // Goes into the same list as the plain data files, so layers are added in command-line order
      // whatever their kind.
      a->dataFiles.emplace_back(argv[++i], true);
    } else if (arg == "--time" && next(&v)) {
      if (!TakeCount("--time", v, 0, INT_MAX, &a->timedFrames)) return false;
    } else if (arg == "--pick" && i + 1 < argc) {
      const std::string text = argv[++i];
      // The text before the first comma is X and the rest is Y. Both are read as doubles, so
      // fractional positions are accepted, and they are not checked against the window size.
      const size_t comma = text.find(',');
      double x = 0, y = 0;
      if (comma == std::string::npos || !ParseNumber(text.substr(0, comma).c_str(), &x) ||
          !ParseNumber(text.substr(comma + 1).c_str(), &y)) {
        std::fprintf(stderr, "nimbrel render: --pick takes X,Y\n");
        return false;
      }
      a->picks.emplace_back(x, y);
    } else if (arg == "--stats") {
      a->stats = true;
    } else if (arg == "--drape" && i + 1 < argc) {
      a->drapes.emplace_back(argv[++i]);
    } else if (arg == "--cache-fully") {
      a->cacheFully = true;
    } else if (arg == "--stars") {
      a->stars = true;
    } else if (arg == "--hud") {
      a->hud = true;
    } else if (arg == "--overlay-text" && i + 1 < argc) {
      a->overlayText = true;
      a->overlayTextValue = argv[++i];
    } else if (arg == "--overlay-anchor" && next(&v)) {
      if (!TakeCount("--overlay-anchor", v, 0, 8, &a->overlayAnchor)) return false;
    } else if (arg == "--grid") {
      // The number is read inside the branch so that a missing or unreadable mode gets this
      // message too. A fraction such as 2.5 is refused here, whereas TakeCount would cut it to 2.
      if (!next(&v) || !(v >= 0 && v <= 6) || v != std::floor(v)) {
        std::fprintf(stderr, "nimbrel render: --grid takes a mode of 0 to 6\n");
        return false;
      }
      a->gridMode = static_cast<int>(v);
    } else if (arg == "--track" && i + 1 < argc) {
      if (!ParseGeoPoints("--track", argv[++i], 2, &a->track)) return false;
    } else if (arg == "--area" && i + 1 < argc) {
      if (!ParseGeoPoints("--area", argv[++i], 3, &a->area)) return false;
    } else if (arg == "--out" && i + 1 < argc) {
      a->out = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      // The prefix is 10 characters long, so "elevation:dem.tif" is stored as "dem.tif" and marked
      // as elevation. Other prefixes stay in the name for the code that opens the file.
      if (arg.rfind("elevation:", 0) == 0) {
        a->dataFiles.emplace_back(arg.substr(10), true);
      } else {
        a->dataFiles.emplace_back(arg, false);
      }
    } else {
      // Also takes an empty argument and a lone "-", neither of which counts as a file name.
      std::fprintf(stderr, "nimbrel render: bad argument %s\n", arg.c_str());
      return false;
    }
  }
  if (!view.Finish()) return false;
  // Checked once all arguments are read, because --out may stand anywhere among them.
  if (a->out.empty()) {
    std::fprintf(stderr, "nimbrel render: --out FILE.png is required\n");
    return false;
  }
  return true;
}

// Writes the colour of an RGBA picture and drops its alpha. The buffer must hold width * height *
// 4 bytes, since its size is not checked. True means libpng wrote the whole file.
bool WritePng(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height) {
  // The simplified libpng interface needs the structure zeroed and its version set before use.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
  // The two indexes step by 4 and 3, so pixel 2 is read from byte 8 and written to byte 6. The RGB
  // size ends the loop.
  for (size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3) {
    rgb[j] = rgba[i];
    rgb[j + 1] = rgba[i + 1];
    rgb[j + 2] = rgba[i + 2];
  }
  // A row stride of 0 tells libpng that the rows are packed without padding, which holds for the
  // buffer built above.
  return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

// Prints the geographic position of the globe point under a pixel.
void PrintPick(ISkyvane3* display, double x, double y, int width, int height) {
  // The half aims at the middle of the pixel. In a 1024 x 768 window, pixel 0,0 gives fx = 0.5 /
  // 1024, about 0.0005, and fy = 1 - 0.5 / 768, about 0.9993, near the top because fy grows
  // upwards.
  const double fx = (x + 0.5) / width;
  const double fy = 1.0 - (y + 0.5) / height;  // the display counts from the bottom
  IPoint* point = nullptr;
  double px = 0, py = 0, pz = 0;
  // Anything but S_OK with a point, such as a pixel over space, is printed as none.
  if (display->ScreenToGlobe(fx, fy, 0, &point) == S_OK && point != nullptr) {
    point->QueryCoords(&px, &py);
    point->get_Z(&pz);
    point->Release();
    constexpr double kDeg = 180.0 / 3.14159265358979323846;
    // The point is taken as x, y, z from the globe's centre, so both angles depend on its
    // direction and not on its length or unit. For (0, 1, 1) the longitude is atan2(1, 0) = 90
    // degrees and the latitude atan2(1, 1) = 45 degrees. With atan2 the quadrant is right and a
    // zero x needs no special case.
    std::printf("pick %g %g: lon %.6f lat %.6f\n", x, y, std::atan2(py, px) * kDeg,
                std::atan2(pz, std::hypot(px, py)) * kDeg);
  } else {
    std::printf("pick %g %g: none\n", x, y);
  }
}

void PrintStatistics(ISkyvane3* display) {
  IGlobeStatInfo* stats = Query<IGlobeStatInfo>(display);
  if (stats == nullptr) return;
  // Covers the same six indexes that RenderCommand resets before the first frame, so the second
  // number is the change over this run's drawing.
  for (LONG i = 0; i < 6; ++i) {
    double current = 0, delta = 0;
    stats->get_Statistic(i, &current);
    stats->get_StatisticDelta(i, &delta);
    std::printf("statistic %d: %.3f (since reset %.3f)\n", int(i), current, delta);
  }
  stats->Release();
}

// Opens every data file, gives its layers globe properties where they have
// none, and adds them to the globe and the display. False (said on standard
// error) when a file cannot be opened or holds a layer not drawable yet.

// A globe cache folder (or "file:" and its "voz.xml") opened by the display
// itself; S_FALSE when there is no cache.
HRESULT OpenCacheThroughDisplay(IUnknown* display, const std::string& file, std::vector<ILayer*>* layers) {
  // The layers found are appended with their references, which pass to the caller. The display's
  // own result is returned unchanged, so the caller must tell S_FALSE from S_OK.
  ISkyvaneUtil* util = Query<ISkyvaneUtil>(display);
  if (util == nullptr) return E_NOINTERFACE;
  // A folder goes to the display as an absolute path; "file:" forms as given.
  std::string path = file;
  // The prefix is matched in any letter case. Other paths are made absolute and tidied: run in
  // /data, "./a/../globe" becomes "/data/globe".
  if (!(file.size() >= 5 && strncasecmp(file.c_str(), "file:", 5) == 0)) {
    std::error_code ec;
    path = std::filesystem::absolute(file, ec).lexically_normal().string();
  }
  BSTR text = SysAllocString(nimbrel::win::Utf8ToUtf16(path).c_str());
  IEnumLayer* found = nullptr;
  const HRESULT hr = util->OpenCacheFolder(text, &found);
  // The string belongs to this function and is freed as soon as the call returns, whatever its
  // result.
  SysFreeString(text);
  util->Release();
  if (found != nullptr) {
    // Each layer's reference moves into the vector, so there is no Release here. The pointer is
    // set back to null every round, so a call that fills in nothing ends the loop instead of
    // repeating the previous layer.
    for (ILayer* layer = nullptr; found->Next(&layer) == S_OK && layer != nullptr; layer = nullptr) {
      BSTR name = nullptr;
      layer->get_Name(&name);
      std::printf("cache %s: layer %s\n", file.c_str(), nimbrel::win::Utf16ToUtf8(name ? name : u"").c_str());
      SysFreeString(name);
      layers->push_back(layer);
    }
    found->Release();
  }
  return hr;
}

// Each file goes through the same path: open it, make sure each layer has globe properties, check
// its kind, add it to the globe and the display, then print what was added. The first failure ends
// the loop over the files, and false is returned after the interfaces are released. Layers added
// before it stay in kept for the caller to remove.
bool AddDataLayers(const RenderArgs& args, DllGetClassObjectFn getClassObject, ISkyvane3* display,
                   IGlobeObject* globe, AddedLayers* kept) {
  ISkyvaneLayers2* displayLayers = Query<ISkyvaneLayers2>(display);
  IGlobeLayers* globeLayers = Query<IGlobeLayers>(globe);
  bool ok = displayLayers != nullptr;
  kept->SetDisplay(displayLayers);
  for (const auto& [file, elevation] : args.dataFiles) {
    if (!ok) break;
    std::vector<ILayer*> layers;
    HRESULT opened = S_OK;
    if (IsGlobeCacheArgument(file)) {
      opened = OpenCacheThroughDisplay(display, file, &layers);
      // The display can answer with success and yet give no layers, which is treated like S_FALSE.
      // A failure code goes on to the general message below instead.
      if (opened == S_FALSE || (SUCCEEDED(opened) && layers.empty())) {
        std::fprintf(stderr, "nimbrel render: %s: no globe cache here\n", file.c_str());
        ok = false;
        continue;
      }
    } else {
      opened = OpenDataLayers(file, getClassObject, &layers, PlainVectorFiles::kFeatures);
    }
    if (FAILED(opened)) {
      std::fprintf(stderr, "nimbrel render: %s: cannot open (0x%08X)\n", file.c_str(), unsigned(opened));
      ok = false;
    }
    // Runs to the end even after a failure, because each layer in the vector carries a reference
    // that must be released. The ok tests inside skip all the other work.
    for (ILayer* layer : layers) {
      ILayerGlobeProperties* properties = nullptr;
      if (ok) displayLayers->GetLayerGlobeProperties(layer, &properties);
      if (ok && properties == nullptr) {
        // Asks whether the layer offers any one of five interfaces. Which one answers makes no
        // difference: the pointer serves as a yes and is released at once.
        IUnknown* raster = Query<IRasterLayer>(layer);
        if (raster == nullptr) raster = Query<ITiledServiceLayer>(layer);
        if (raster == nullptr) raster = Query<IRasterCatalogLayer>(layer);
        if (raster == nullptr) raster = Query<ILayerDrawingKind>(layer);
        if (raster == nullptr) raster = Query<IMapServiceLayer>(layer);
        if (raster != nullptr) {
          raster->Release();
          PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerGlobeProperties::kIID,
                             reinterpret_cast<void**>(&properties));
          if (properties != nullptr) {
            // The elevation flag has an effect only here, so a layer that already has globe
            // properties keeps the data type they state.
            properties->put_DataType(elevation ? 1 : 0);
            if (ILayerExtensions* extensions = Query<ILayerExtensions>(layer)) {
              // The properties join the layer's extensions before the display is asked to add the
              // layer, so they are already in place when it does.
              extensions->AddExtension(properties);
              extensions->Release();
            }
          }
        } else {
          std::fprintf(stderr, "nimbrel render: %s: not a raster\n", file.c_str());
          ok = false;
        }
      }
      // -1 is not an accepted kind, so a layer whose properties could not be made is refused by
      // the kind test below. Past that test properties is therefore not null and is used without
      // another check.
      LONG type = -1;
      if (ok && properties != nullptr) properties->get_DataType(&type);
      // Asked only for kind 2, where it decides whether the printed line says vector or image.
      VARIANT_BOOL draped = VARIANT_FALSE;
      if (ok && type == 2) properties->get_Draped(&draped);
      if (ok && type != 0 && type != 1 && type != 2 && type != 4) {
        std::fprintf(stderr, "nimbrel render: %s: layers of kind %d are not drawable yet\n", file.c_str(), int(type));
        ok = false;
      }
      if (ok) {
        if (globeLayers != nullptr) globeLayers->AddLayer(layer);
        // Must come before the display's AddLayer, since a layer is cached as part of being added.
        if (args.cacheFully) FullCachingRun::Ask(properties);
        // Only the display's AddLayer is timed, which makes addSeconds the time that Report gives
        // for caching.
        const auto adding = std::chrono::steady_clock::now();
        const HRESULT added = displayLayers->AddLayer(layer);
        const double addSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - adding).count();
        BSTR name = nullptr, folder = nullptr;
        layer->get_Name(&name);
        properties->get_CacheFolder(&folder);
        if (FAILED(added)) {
          std::fprintf(stderr, "nimbrel render: %s: adding the layer failed (0x%08X)\n", file.c_str(),
                       unsigned(added));
          ok = false;
        } else {
          // Recorded only once the display has accepted the layer, so RemoveAll is not asked to
          // remove one that was refused.
          kept->Add(layer);
          if (args.cacheFully) FullCachingRun::Report(nimbrel::win::Utf16ToUtf8(folder ? folder : u""), addSeconds);
          // A draped layer of kind 2 is reported as an image, the same word as for kind 0. Null
          // names and folders print as empty text.
          std::printf("layer %s: %s, cache %s\n", nimbrel::win::Utf16ToUtf8(name ? name : u"").c_str(),
                      type == 1 ? "elevation" : type == 4 ? "3D" : type == 2 && !draped ? "vector" : "image",
                      nimbrel::win::Utf16ToUtf8(folder ? folder : u"").c_str());
        }
        // SysFreeString accepts null, so a name or folder that was never set needs no test.
        SysFreeString(name);
        SysFreeString(folder);
      }
      if (properties) properties->Release();
      layer->Release();
    }
  }
  if (displayLayers) displayLayers->Release();
  if (globeLayers) globeLayers->Release();
  return ok;
}

}  // namespace

// Exit status: 0 when the frame was written, 1 on a failure, 2 on bad arguments.
int RenderCommand(int argc, char** argv) {
  RenderArgs args;
  if (!ParseArgs(argc, argv, &args)) return RenderUsage();

  // Made first and so destroyed last, after the scene graph, drapes and layers that work on its
  // display.
  HostSession session;
  if (!session.Open("render")) return 1;
  ISkyvane3* const display = session.display;
  const DllGetClassObjectFn getClassObject = session.getClassObject;

  int status = 1;
  // The display's own scene graph, registered before the attach so that the
  // attach initialises it.
  HostSceneGraph sceneGraph;
  const bool wantsGraphics = !args.track.empty() || !args.area.empty();
  // Needed only for --track and --area. On failure the return leaves the cleanup to the
  // destructors, since no viewer is attached yet.
  if (wantsGraphics && !sceneGraph.Connect(display)) return 1;
  if (session.Attach(args.view, true)) {
    ISceneViewer* const viewer = session.viewer;
    ICamera* const camera = session.camera;
    if (args.stars) {
      // The star, grid, instrument and statistics settings are each skipped without a message when
      // the object lacks the interface, and the frame is still drawn.
      if (ISkyvaneRendering3* rendering = Query<ISkyvaneRendering3>(display)) {
        rendering->put_ShowStars(VARIANT_TRUE);
        rendering->Release();
      }
    }
    if (args.overlayText) ShowOverlayText(display, args.overlayTextValue, args.overlayAnchor);
    if (args.gridMode != 0) {
      if (ISkyvaneRendering3* rendering = Query<ISkyvaneRendering3>(display)) {
        rendering->put_GridMode(static_cast<ULONG>(args.gridMode));
        rendering->Release();
      }
    }
    if (args.hud) {
      if (IGlobeViewer* globeViewer = Query<IGlobeViewer>(viewer)) {
        globeViewer->put_ShowRose(VARIANT_TRUE);
        globeViewer->put_ShowPanel(VARIANT_TRUE);
        globeViewer->Release();
      }
    }
    // Used by the timing loop, which swaps buffers itself; DrawUntilComplete fetches its own.
    HDC dc = nullptr;
    viewer->get_hDC(&dc);
    if (args.stats) {
      if (IGlobeStatInfo* stats = Query<IGlobeStatInfo>(display)) {
        // Comes before the layers are added, so their loading falls within the "since reset"
        // figures too.
        for (LONG i = 0; i < 6; ++i) stats->ResetStatistic(i);
        stats->Release();
      }
    }
    // A frame without the layers asked for is not the frame asked for.
    std::unique_ptr<FullCachingRun> fullCaching;
    // Must exist before the layers are added, because that is when the caching and its progress
    // take place.
    if (args.cacheFully) fullCaching = std::make_unique<FullCachingRun>(display);
    AddedLayers added;
    DrapedShapes drapes;
    bool drapesOpen = true;
    // The && stops at the first file that cannot be opened; later ones are not tried.
    for (const std::string& file : args.drapes) drapesOpen = drapesOpen && drapes.Open(file);
    if (drapesOpen && !args.drapes.empty() && !drapes.Connect(display)) {
      std::fprintf(stderr, "nimbrel render: cannot draw the draped shapes\n");
      drapesOpen = false;
    }
    bool graphicsAdded = true;
    if (!args.track.empty()) graphicsAdded = sceneGraph.AddBand(getClassObject, args.track, 3, u"/AfterDraw/Track");
    if (!args.area.empty())
      graphicsAdded = graphicsAdded && sceneGraph.AddBand(getClassObject, args.area, 4, u"/AfterDraw/Area");
    // The && chain adds no data layers once a drape or a graphic has failed, so a long caching run
    // is not spent on a frame that will not be written.
    const bool layersAdded =
        drapesOpen && graphicsAdded && AddDataLayers(args, getClassObject, display, session.globe, &added);
    // Ends the full-caching mode and takes the progress tracker off the display before any frame
    // is drawn. It runs after a failed add as well.
    fullCaching.reset();
    HostSession::Drawing drawing;
    if (layersAdded) drawing = session.DrawUntilComplete(args.maxFrames, args.timeoutSeconds);
    // E_ABORT stands in for a result when nothing was drawn, which keeps the timing pass from
    // running.
    const HRESULT drawn = layersAdded ? drawing.drawn : E_ABORT;
    const int frames = drawing.frames;
    // An incomplete frame counts as success here, so the timing also runs after the frame or time
    // budget is spent.
    if (SUCCEEDED(drawn) && args.timedFrames > 0) {
      const auto started = std::chrono::steady_clock::now();
      for (int i = 0; i < args.timedFrames; ++i) {
        // The same steps as in DrawUntilComplete but with no pause between frames and no early
        // end, so the mean covers exactly the number of frames asked for: 500 ms over 25 frames
        // prints 20.000 ms.
        viewer->MakeContextCurrent();
        display->Redraw(camera);
        glFinish();
        SwapBuffers(dc);
      }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      std::printf("frame time: %.3f ms (mean of %d frames)\n", ms / args.timedFrames, args.timedFrames);
      if (IGlobeStatInfo* stats = Query<IGlobeStatInfo>(display)) {
        double rate = 0;
        stats->get_Statistic(0, &rate);
        std::printf("frame rate meter: %.1f/s\n", rate);
        stats->Release();
      }
    }
    for (const auto& [x, y] : args.picks) PrintPick(display, x, y, args.view.width, args.view.height);
    if (args.stats) PrintStatistics(display);
    nimbrel::om::OffscreenViewerInfo info;
    std::vector<uint8_t> rgba;
    int width = 0, height = 0;
    // Each step is tried only if the one before it worked, so one message at most is printed and
    // status becomes 0 only after the file is written.
    if (!layersAdded) {
      // Said already.
    } else if (FAILED(drawn)) {
      std::fprintf(stderr, "nimbrel render: the redraw failed: 0x%08X\n", unsigned(drawn));
    } else if (!nimbrel::om::GetOffscreenViewerInfo(viewer, &info) ||
               !nimbrel::gl::ReadWindowPixels(info.window, rgba, width, height)) {
      std::fprintf(stderr, "nimbrel render: cannot read the frame back\n");
    } else if (!WritePng(args.out, rgba, width, height)) {
      std::fprintf(stderr, "nimbrel render: cannot write %s\n", args.out.c_str());
    } else {
      // The division needs no test: the redraw succeeded and at least one frame is allowed, so
      // frames is 1 or more. For 0.5 s over 10 frames it prints 50.00 ms. An incomplete frame is
      // written too and still gives status 0; only this line tells it apart.
      std::printf("%s: %d x %d, %d frame%s, %s, %.2f ms per frame\n", args.out.c_str(), width, height, frames,
                  frames == 1 ? "" : "s", drawn == S_OK ? "complete" : "incomplete (time or frame budget spent)",
                  drawing.drawSeconds * 1000.0 / frames);
      status = 0;
    }
    // What draws into the frame is disconnected first, then the layers are removed, and the viewer
    // is detached last while the display is still held by the session.
    drapes.Disconnect();
    sceneGraph.Disconnect();
    added.RemoveAll();
    session.Detach();
  }
  // Covers the case where the viewer could not be attached and the block above was skipped. After
  // a normal run this is a second call, so Disconnect has to accept being called again.
  sceneGraph.Disconnect();
  return status;
}

}  // namespace nimbrel::host
