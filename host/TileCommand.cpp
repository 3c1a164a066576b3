// nimbrel tile: one tile of one layer, produced by the layer's own data
// source as the display's tile loading produces a tile it does not find in
// the cache (the cache is neither read nor written for it), and written out: texture tiles as RGBA PNG (northern row
// first), elevation tiles as their samples as stored (little-endian, bottom
// row first), vector tiles as the tile file's bytes.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "display/ILayerTileProduction.h"
#include "display/ISkyvane3.h"
#include "display/ISkyvaneLayers2.h"
#include "host/ComponentLibrary.h"
#include "host/ComQuery.h"
#include "host/AddedLayers.h"
#include "host/DataLayers.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComTypes.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/RasterCatalog.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/MapService.h"
#include "platform/objectmodel/TiledServiceLayer.h"
#include "platform/objectmodel/Surface.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/windows/Utf.h"

namespace nimbrel::host {
namespace {

// Makes one tile by its address, without drawing a view, and writes its content to a file.
// TileCommand sets up a display with a globe and an offscreen viewer, adds the single layer of
// DATA to globe and display, and asks the display for the layer's data set. That data set supplies
// the data type, cut level and tile sizes against which the address is checked before
// ProduceLayerTile runs. The type then picks the output: pixels as PNG, elevation samples as
// bytes, or the vector tile's own file. Scope-bound holders undo the setup on each return.
constexpr CLSID kSkyvaneClass = MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B");

// -1 marks an address part that was not given, since 0 is valid for all four and the parser
// accepts nothing lower.
struct TileArgs {
  long face = -1, level = -1, row = -1, col = -1;
  std::string out, data;
  bool elevation = false;
};

int TileUsage() {
  std::fprintf(stderr,
               "usage: nimbrel tile --face F --level L --row R --col C --out FILE DATA\n"
               "  produces one tile of DATA's layer through its data source (the cache\n"
               "  is neither read nor written) and writes it to FILE: a texture tile as\n"
               "  RGBA PNG, northern row first; an elevation tile as its samples as\n"
               "  stored (little-endian, bottom row first); a vector tile as the tile\n"
               "  file's bytes. F is the cube face 0-5, L the tile file level (the\n"
               "  L%%02d of the cache), R and C the row and column at that level.\n"
               "  DATA is as for render (one layer; elevation:FILE for elevation,\n"
               "  vector:FILE for a feature file's features as vector features,\n"
               "  graphics:FILE for them as graphics drawn into texture tiles,\n"
               "  surface:FILE a DEM as a TIN surface or a vector file with heights,\n"
               "  elevation:surface:FILE for its elevation tiles; a vector file\n"
               "  without a prefix is laid on the globe as a map, filled grey,\n"
               "  RGB 200,200,200).\n"
               "  Prints: tile F/L/R/C KIND bytes=N hasData=0|1 uniform=0|1, vector tiles\n"
               "  with records=K vertices=V (a vertex run counts its vertices, an object\n"
               "  record one). Exit 0; 1 when the tile cannot be made; 2 on bad\n"
               "  arguments; 3 for a level below the data set's cut level.\n");
  return 2;
}

// Accepts only a text that is a number as a whole: end == text catches a text without digits, *end
// != 0 catches a tail as in 12x. A number too large for strtoll comes back as the limit of long
// long and so fails the range test. out is written only on success.
bool ParseWhole(const char* text, long lowest, long highest, long* out) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != 0 || v < lowest || v > highest) return false;
  *out = static_cast<long>(v);
  return true;
}

bool ParseArgs(int argc, char** argv, TileArgs* a) {
  // One table serves the four numeric options. The highest row and column, 2^30 - 1, agree with
  // the clamp to 30 in TileCommand and fit the later conversion to int.
  struct Whole {
    const char* name;
    long* value;
    long highest;
  } wholes[] = {{"--face", &a->face, 5}, {"--level", &a->level, 31}, {"--row", &a->row, (1L << 30) - 1},
                {"--col", &a->col, (1L << 30) - 1}};
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    bool taken = false;
    for (const Whole& w : wholes) {
      // arg is a copy of the option's text, so after ++i the remaining entries are still compared
      // with the name, not with its value.
      if (arg != w.name) continue;
      taken = true;
      if (i + 1 >= argc || !ParseWhole(argv[++i], 0, w.highest, w.value)) {
        std::fprintf(stderr, "nimbrel tile: %s takes a whole number from 0 to %ld\n", w.name, w.highest);
        return false;
      }
    }
    if (taken) continue;
    if (arg == "--out" && i + 1 < argc) {
      a->out = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && a->data.empty()) {
      // Only the first bare argument is DATA; a second one falls through to the error.
      a->data = arg;
    } else {
      std::fprintf(stderr, "nimbrel tile: bad argument %s\n", arg.c_str());
      return false;
    }
  }
  if (a->face < 0 || a->level < 0 || a->row < 0 || a->col < 0 || a->out.empty() || a->data.empty()) {
    std::fprintf(stderr, "nimbrel tile: --face, --level, --row, --col, --out and DATA are required\n");
    return false;
  }
  // Takes off the outer prefix only, 10 characters: elevation:surface:dem.tif sets the flag and
  // leaves surface:dem.tif for OpenDataLayers.
  if (a->data.rfind("elevation:", 0) == 0) {
    a->elevation = true;
    a->data = a->data.substr(10);
  }
  return true;
}

// Owns one COM reference and releases it at the end of the scope. Copying is deleted because two
// holders would release the same reference twice. put and put_void hand out the address of p
// without releasing what it holds, so they are for an empty holder only.
template <class I>
struct Held {
  I* p = nullptr;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (p) p->Release();
  }
  I** put() { return &p; }
  void** put_void() { return reinterpret_cast<void**>(&p); }
};

// The texture tile as 8-bit RGBA, rows as in memory (southern first).
std::vector<uint8_t> TexturePixels(const uint8_t* data, int bytes, int side) {
  // Widened to size_t before multiplying, so a large side does not overflow int. The buffer starts
  // as zeros, which makes a tile without data fully transparent.
  const size_t pixels = static_cast<size_t>(side) * side;
  std::vector<uint8_t> rgba(pixels * 4, 0);
  if (data == nullptr) return rgba;
  // A side of 256 needs 262144 bytes. From there up the pixels are copied and any excess is
  // ignored, 4 to 262143 bytes count as a uniform tile, and 1 to 3 bytes leave it transparent.
  if (static_cast<size_t>(bytes) >= pixels * 4) {
    std::memcpy(rgba.data(), data, pixels * 4);
  } else if (bytes >= 4) {
    // A uniform tile: its first pixel stands for all.
    for (size_t i = 0; i < pixels; ++i) std::memcpy(&rgba[4 * i], data, 4);
  }
  return rgba;
}

// Rows are kept southern first in memory; a negative stride has the PNG
// start at the last one, the northern row.
bool WriteRgbaPng(const std::string& path, const std::vector<uint8_t>& rgba, int side) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(side);
  image.height = png_uint_32(side);
  image.format = PNG_FORMAT_RGBA;
  // The stride counts components, four to a pixel, so a side of 256 gives -1024; the buffer
  // argument is still the start of the memory.
  return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), -side * 4, nullptr) != 0;
}

// With size 0 the file is still created or emptied. The flush brings out errors of buffered
// writes, such as a full disk, while they can still be returned.
bool WriteBytes(const std::string& path, const void* bytes, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  if (size > 0) out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  return static_cast<bool>(out.flush());
}

// Records and vertices of a feature tile ("OVT1", with or without its lead
// word); a record cut short ends the count.
void CountFeatureRecords(const uint8_t* data, size_t size, uint64_t* records, uint64_t* vertices) {
  *records = *vertices = 0;
  if (data == nullptr) return;
  size_t at = 0;
  // With the lead word the records start at byte 12, without it at byte 8.
  if (size >= 8 && std::memcmp(data + 4, "OVT1", 4) == 0) at = 4;
  if (size < at + 8 || std::memcmp(data + at, "OVT1", 4) != 0) return;
  // memcpy allows any alignment, which matters because label bytes and objects of odd length can
  // shift the records after them.
  auto u32 = [&](size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, data + offset, 4);
    return v;
  };
  const uint32_t count = u32(at + 4);
  at += 8;
  for (uint32_t i = 0; i < count; ++i) {
    // at never passes size, so these subtractions cannot wrap; each length is compared with what
    // is left before at moves over it.
    if (size - at < 8) return;
    const uint8_t kind = data[at];
    at += 8;
    if (kind == 1) {
      if (size - at < 24) return;
      const uint64_t n = u32(at), label = u32(at + 20);
      at += 24;
      // The first test keeps the subtraction in the second from wrapping. With 100 bytes left and
      // n = 4 the vertices take 96, so a label of 4 bytes fits and one of 5 ends the count.
      if ((size - at) / 24 < n || size - at - n * 24 < label) return;
      at += static_cast<size_t>(n * 24 + label);
      *vertices += n;
    } else if (kind == 2) {
      if (size - at < 40) return;
      // An object's length stands in the last word of its 40-byte head; the body is skipped
      // unread.
      const uint64_t objectBytes = u32(at + 36);
      at += 40;
      if (size - at < objectBytes) return;
      at += static_cast<size_t>(objectBytes);
      *vertices += 1;
    } else {
      // The length of an unknown kind is not known either, so no later record could be found.
      return;
    }
    // Reached only when the record's whole body lies inside the data.
    ++*records;
  }
}

// GetErrorInfo hands over the thread's error object and clears it, so a second call in a row would
// give an empty text. The text is also empty when no error object is set or it has no description.
std::string ErrorText() {
  IErrorInfo* info = nullptr;
  std::string text;
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr)
      text = nimbrel::win::Utf16ToUtf8(description);
    SysFreeString(description);
    info->Release();
  }
  return text;
}

}  // namespace

// Exit status: 0 when the tile was written, 1 when it cannot be made, 2 on
// bad arguments, 3 below the cut level.
int TileCommand(int argc, char** argv) {
  TileArgs args;
  if (!ParseArgs(argc, argv, &args)) return TileUsage();

  const DllGetClassObjectFn getClassObject = LoadComponentLibrary();
  if (!getClassObject) return 1;
  nimbrel::om::RegisterObjectModelClasses();

  // What the run holds, let go in this order on every way out.
  Held<ISkyvane3> display;
  Held<IGlobeObject> globe;
  Held<ISceneViewer> viewer;
  // Holds references to the holders' pointers, so it sees what is filled in later. Locals are
  // destroyed in reverse order: this runs after added, properties and layer are gone, but before
  // viewer, globe and display are released, so its pointers are still valid.
  struct Detach {
    ISkyvane3*& display;
    ISceneViewer*& viewer;
    IGlobeObject*& globe;
    bool attached = false;
    ~Detach() {
      if (display == nullptr) return;
      // attached is set only after AddViewer succeeded, so an earlier return does not remove a
      // viewer that was never added.
      if (attached) display->RemoveViewer(viewer);
      if (globe != nullptr) display->putref_Globe(nullptr);
    }
  } detach{display.p, viewer.p, globe.p};
  Held<ILayer> layer;
  Held<ILayerGlobeProperties> properties;
  AddedLayers added;  // removed before the viewer is detached

  Held<IClassFactory> factory;
  // The display comes from the component library's own class factory, while the globe below is
  // created by class id, which is why the object model classes are registered first.
  HRESULT hr = getClassObject(kSkyvaneClass, IID_IClassFactory, factory.put_void());
  if (SUCCEEDED(hr) && factory.p) hr = factory.p->CreateInstance(nullptr, __uuidof(ISkyvane3), display.put_void());
  if (FAILED(hr) || display.p == nullptr) {
    std::fprintf(stderr, "nimbrel tile: cannot create the display: 0x%08X\n", unsigned(hr));
    return 1;
  }
  PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, globe.put_void());
  if (globe.p != nullptr) display.p->putref_Globe(globe.p);
  // Nothing here draws into this viewer, so its 64 by 64 pixels have no bearing on the tile's
  // size.
  hr = nimbrel::om::CreateOffscreenViewer(64, 64, 0, u"nimbrel tile", viewer.put());
  // hr is assigned inside the last test, so the message carries AddViewer's code when that is the
  // call that failed.
  if (FAILED(hr) || viewer.p == nullptr || FAILED(hr = display.p->AddViewer(viewer.p))) {
    std::fprintf(stderr, "nimbrel tile: cannot make the viewer: 0x%08X\n", unsigned(hr));
    return 1;
  }
  detach.attached = true;
  display.p->putref_MainViewer(viewer.p);

  std::vector<ILayer*> layers;
  hr = OpenDataLayers(args.data, getClassObject, &layers, PlainVectorFiles::kDraped);
  // An address names a tile of one layer, so DATA with none or several is refused. No holder has
  // taken the references yet, so they are released by hand.
  if (FAILED(hr) || layers.size() != 1) {
    for (ILayer* l : layers) l->Release();
    if (FAILED(hr))
      std::fprintf(stderr, "nimbrel tile: %s: cannot open (0x%08X)\n", args.data.c_str(), unsigned(hr));
    else
      std::fprintf(stderr, "nimbrel tile: %s: holds %zu layers, not one\n", args.data.c_str(), layers.size());
    return 1;
  }
  // The holder takes over the vector's reference, so there is no AddRef here and no release of
  // layers later.
  layer.p = layers[0];

  Held<ISkyvaneLayers2> displayLayers;
  display.p->QueryInterface(__uuidof(ISkyvaneLayers2), displayLayers.put_void());
  if (displayLayers.p == nullptr) return 1;
  displayLayers.p->GetLayerGlobeProperties(layer.p, properties.put());
  // A layer that already has globe properties keeps them; only one without them goes through the
  // checks below.
  if (properties.p == nullptr) {
    // The queries are a yes-or-no test: one of the seven interfaces is enough, and the pointer is
    // kept only to be released.
    IUnknown* raster = Query<IRasterLayer>(layer.p);
    if (raster == nullptr) raster = Query<ITiledServiceLayer>(layer.p);
    if (raster == nullptr) raster = Query<IRasterCatalogLayer>(layer.p);
    if (raster == nullptr) raster = Query<ILayerDrawingKind>(layer.p);
    if (raster == nullptr) raster = Query<IMapServiceLayer>(layer.p);
    if (raster == nullptr) raster = Query<ITinSurfaceLayer>(layer.p);
    if (raster == nullptr) raster = Query<ISurfaceLayer2>(layer.p);
    if (raster == nullptr) {
      std::fprintf(stderr, "nimbrel tile: %s: not a raster (vector:FILE takes a feature file)\n", args.data.c_str());
      return 1;
    }
    raster->Release();
    // The elevation: prefix takes effect only here, so it changes nothing for a layer that came
    // with its own properties.
    if (FAILED(hr = AttachGlobeProperties(layer.p, args.elevation ? 1 : 0, properties.put()))) {
      std::fprintf(stderr, "nimbrel tile: cannot give the layer globe properties: 0x%08X\n", unsigned(hr));
      return 1;
    }
  }
  if (IGlobeLayers* globeLayers = Query<IGlobeLayers>(globe.p)) {
    globeLayers->AddLayer(layer.p);
    globeLayers->Release();
  }
  if (FAILED(hr = displayLayers.p->AddLayer(layer.p))) {
    std::fprintf(stderr, "nimbrel tile: %s: adding the layer failed (0x%08X)\n", args.data.c_str(), unsigned(hr));
    return 1;
  }
  // Recorded only after AddLayer succeeded, so a refused layer is not taken out again.
  added.SetDisplay(displayLayers.p);
  added.Add(layer.p);
  Held<ILayerTileProduction> production;
  display.p->QueryInterface(__uuidof(ILayerTileProduction), production.put_void());
  vozDataSet* dataSet = nullptr;
  // Asked for after AddLayer, because it is the display that makes the data set, for a layer it
  // holds.
  if (production.p == nullptr || FAILED(production.p->GetLayerDataSet(layer.p, &dataSet)) || dataSet == nullptr) {
    std::fprintf(stderr, "nimbrel tile: %s: the display made no data set for the layer\n", args.data.c_str());
    return 1;
  }

  const int type = dataSet->GetDataType();
  const char* kind = type == 0 ? "texture" : type == 1 ? "elevation" : type <= 5 ? "vector" : nullptr;
  if (kind == nullptr) {
    std::fprintf(stderr, "nimbrel tile: %s: layers of data type %d have no tiles\n", args.data.c_str(), type);
    return 1;
  }
  const int face = int(args.face), level = int(args.level), row = int(args.row), col = int(args.col);
  char address[64];
  std::snprintf(address, sizeof address, "%d/%d/%d/%d", face, level, row, col);
  // Texture and elevation levels below the tile log size hold no tiles; the
  // feature tiles of those levels are one a face.
  int cut = dataSet->GetCutLevel();
  // With cut level 3 and tile log size 8, texture and elevation tiles start at level 8, vector
  // tiles at level 3.
  if (type <= 1) cut = std::max(cut, dataSet->GetTileLogSize());
  if (level < cut) {
    std::printf("tile %s %s below cut level %d\n", address, kind, cut);
    return 3;
  }
  // With tile log size 8, level 10 has 1 << 2 = 4 rows, so last is 3. Levels up to the log size
  // clamp to a shift of 0, which leaves one tile per face, at 0/0.
  const long last = (1L << std::clamp(level - dataSet->GetTileLogSize(), 0, 30)) - 1;
  if (args.row > last || args.col > last) {
    std::fprintf(stderr, "nimbrel tile: rows and columns of level %d go from 0 to %ld\n", level, last);
    return 2;
  }

  VARIANT tile;
  VariantInit(&tile);
  LONG size = 0;
  VARIANT_BOOL hasData = VARIANT_FALSE, uniform = VARIANT_FALSE;
  SetErrorInfo(0, nullptr);  // only what this tile's production says
  hr = production.p->ProduceLayerTile(layer.p, face, level, row, col, &tile, &size, &hasData, &uniform);
  if (FAILED(hr)) {
    const std::string why = ErrorText();
    if (!why.empty())
      std::fprintf(stderr, "nimbrel tile: %s\n", why.c_str());
    else
      std::fprintf(stderr, "nimbrel tile: %s: the data source gave no tile %s (0x%08X)\n", args.data.c_str(), address,
                   unsigned(hr));
    return 1;
  }
  std::vector<uint8_t> produced;
  // The bytes are copied out so that the VARIANT can be cleared before they are used. A variant
  // that is no byte array leaves produced empty, which is not an error.
  if (tile.vt == (VT_ARRAY | VT_UI1) && tile.parray != nullptr) {
    // upper starts below lower, so bounds that could not be read count as an empty array.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(tile.parray, 1, &lower);
    SafeArrayGetUBound(tile.parray, 1, &upper);
    void* p = nullptr;
    if (upper >= lower && SUCCEEDED(SafeArrayAccessData(tile.parray, &p)) && p != nullptr) {
      // Both bounds are inclusive, hence the + 1: 0 to 1023 is 1024 bytes.
      produced.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + (upper - lower + 1));
      SafeArrayUnaccessData(tile.parray);
    }
  }
  VariantClear(&tile);

  // An empty tile goes on as null, which TexturePixels turns into transparent pixels and
  // CountFeatureRecords into zero counts.
  const uint8_t* bytes = produced.empty() ? nullptr : produced.data();
  const int stored = static_cast<int>(produced.size());
  bool written = false;
  std::string extra;
  if (type == 0) {
    const int side = dataSet->GetTileSize();
    written = WriteRgbaPng(args.out, TexturePixels(bytes, stored, side), side);
  } else if (type == 1) {
    // Works on produced in place, so it has to come before the write.
    Tile::SwapTileNL(produced.data(), stored, dataSet);
    written = WriteBytes(args.out, produced.data(), produced.size());
  } else {
    // The counts come from the bytes ProduceLayerTile returned, the output from the tile file on
    // disk.
    uint64_t records = 0, vertices = 0;
    CountFeatureRecords(bytes, static_cast<size_t>(stored), &records, &vertices);
    extra = " records=" + std::to_string(records) + " vertices=" + std::to_string(vertices);
    // The tile file the feature run wrote; none when the tile is empty.
    const std::string path = orbicon::PathToUtf8(orbicon::TilePath(dataSet->GetDataPath(), face, level, row, col).c_str());
    std::ifstream in(path, std::ios::binary);
    // A tile file that cannot be opened gives an empty string, so the output is still written,
    // with no bytes.
    const std::string file = in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
    written = WriteBytes(args.out, file.data(), file.size());
  }
  if (!written) {
    std::fprintf(stderr, "nimbrel tile: cannot write %s\n", args.out.c_str());
    return 1;
  }
  // bytes is the size ProduceLayerTile reported, not the length of the output file; for a PNG the
  // two differ.
  std::printf("tile %s %s bytes=%ld hasData=%d uniform=%d%s\n", address, kind, long(size), hasData ? 1 : 0, uniform ? 1 : 0,
              extra.c_str());
  return 0;
}

}  // namespace nimbrel::host
