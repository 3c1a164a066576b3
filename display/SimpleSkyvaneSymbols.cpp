// The current symbol: its index in the display's symbol table, the drawable
// counterpart the globe shows for it (markers rasterised into pictures,
// marker layers turned into 3D markers), its colour, and with a texture
// table its drawing tree built and drawn at once.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "display/SimpleSkyvane.h"
#include "platform/com/Bstr.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/MarkerSymbols.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/plinthos/Installation.h"
#include "platform/plinthos/ObjectStream.h"
#include "render/VectorContainers.h"
#include "render/cachetree/GCacheTree.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

constexpr double kRasterSize = 25.0;   // points: the size a marker is rasterised at
constexpr double kMin3DMarkerSize = 8.0;
constexpr LONG kDefaultRgb = 0xC8C8C8;
constexpr DWORD kSymbolFileMode = STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_DENY_WRITE | STGM_READWRITE;
constexpr DWORD kSymbolStreamMode = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;

// The folder the marker files are made in: this process's own, readable by
// its user only, so no other user can see, replace or race for the names.
const std::string& SymbolFileFolder() {
  static const ProcessPrivateFolder folder("nimbrel-symbols-");
  return folder.path;
}

// RGB and transparency of a colour (defaults for a null one or failed reads).
void ColorBytes(IUnknown* object, LONG* rgb, BYTE* transparency) {
  *rgb = kDefaultRgb;
  *transparency = 255;
  auto color = QueryAs<IColor>(object);
  if (!color) return;
  if (FAILED(color->get_RGB(rgb))) *rgb = kDefaultRgb;
  if (FAILED(color->get_Transparency(transparency))) *transparency = 255;
}

void ToFactors(IUnknown* color, double out[4]) {
  LONG rgb = 0;
  BYTE transparency = 0;
  ColorBytes(color, &rgb, &transparency);
  out[0] = (rgb & 0xFF) / 255.0;
  out[1] = ((rgb >> 8) & 0xFF) / 255.0;
  out[2] = ((rgb >> 16) & 0xFF) / 255.0;
  out[3] = transparency / 255.0;
}

// The symbol as it is handed out for drawing (through ISymbol when it has
// it), with a reference of its own.
IUnknown* AsDrawable(IUnknown* symbol) {
  IUnknown* out = nullptr;
  if (FAILED(symbol->QueryInterface(ISymbol::kIID, reinterpret_cast<void**>(&out))) || out == nullptr) {
    symbol->AddRef();
    out = symbol;
  }
  return out;
}

// The colour of the first layer of a layered symbol that carries one.
Ref<IColor> FirstLayerColor(IUnknown* symbol) {
  auto layered = QueryAs<ILayeredSymbolLayers>(symbol);
  if (!layered) return {};
  LONG count = 0;
  layered->get_LayerCount(&count);
  for (LONG i = 0; i < count; ++i) {
    Ref<IUnknown> layer;
    if (FAILED(layered->get_Layer(i, layer.put())) || !layer) continue;
    auto colored = QueryAs<IColorLayer>(layer.get());
    if (!colored) continue;
    Ref<IColor> color;
    if (SUCCEEDED(colored->get_Color(color.put())) && color) return color;
  }
  return {};
}

// The 3D simple marker shape standing for a flat marker style.
LONG Marker3DStyle(LONG flatStyle) {
  switch (flatStyle) {
    case 0: return 5;  // circle: sphere
    case 1: return 1;  // square: cube
    case 4: return 4;  // diamond
    default: return 6;
  }
}

// A 3D marker for the first layer of a layered symbol: null when that layer
// is neither a character nor a simple marker.
Ref<IMarkerSymbol> Make3DMarker(IUnknown* layer) {
  Ref<IMarkerSymbol> made;
  if (auto glyph = QueryAs<ICharacterMarkerSymbol>(layer)) {
    Ref<ICharacterMarker3D> marker;
    if (FAILED(PlinCreateInstance(CLSID_CharacterMarker3DSymbol, nullptr, CLSCTX_INPROC_SERVER,
                                  ICharacterMarker3D::kIID, marker.put_void())) ||
        !marker)
      return {};
    LONG code = 0;
    glyph->get_CharacterIndex(&code);
    // Code 92 (the backslash) stands for its neighbour in the 3D glyph set.
    marker->put_CharacterIndex(code == 92 ? 93 : code);
    BSTR face = nullptr;
    if (SUCCEEDED(glyph->get_Font(&face))) marker->put_Font(face);
    SysFreeString(face);
    marker->put_Thickness(0);
    if (auto option = QueryAs<IMarker3DOption>(marker.get())) option->put_FacesViewer(VARIANT_TRUE);
    made = QueryAs<IMarkerSymbol>(marker.get());
  } else if (auto simple = QueryAs<ISimpleMarkerStyle>(layer)) {
    Ref<ISimpleMarker3DStyle> marker;
    if (FAILED(PlinCreateInstance(CLSID_SimpleMarker3DSymbol, nullptr, CLSCTX_INPROC_SERVER,
                                  ISimpleMarker3DStyle::kIID, marker.put_void())) ||
        !marker)
      return {};
    LONG style = 0;
    simple->get_Style(&style);
    marker->put_Style(Marker3DStyle(style));
    made = QueryAs<IMarkerSymbol>(marker.get());
  }
  if (!made) return {};
  IUnknown* placement = nullptr;
  if (SUCCEEDED(made->QueryInterface(IMarker3DPlacement::kIID, reinterpret_cast<void**>(&placement))) && placement) {
    static_cast<IMarker3DPlacementOffset*>(static_cast<IMarker3DPlacement*>(placement))->put_ZOffset(0.0);
    placement->Release();
  }
  if (auto flat = QueryAs<IMarkerSymbol>(layer)) {
    Ref<IColor> color;
    if (SUCCEEDED(flat->get_Color(color.put())) && color) made->put_Color(color.get());
    double size = 0;
    flat->get_Size(&size);
    made->put_Size(std::max(size, kMin3DMarkerSize));
  } else {
    made->put_Size(kMin3DMarkerSize);
  }
  return made;
}

// Writes the symbol into a new compound file at path, stream "Symbol".
bool StoreSymbol(IUnknown* symbol, const std::string& path) {
  const String name = String::FromUtf8(path);
  IStorage* storage = nullptr;
  if (FAILED(StgCreateDocfile(name.c_str(), kSymbolFileMode, 0, &storage)) || storage == nullptr) return false;
  IStream* stream = nullptr;
  HRESULT hr = storage->CreateStream(u"Symbol", kSymbolStreamMode, 0, 0, &stream);
  if (SUCCEEDED(hr) && stream != nullptr) {
    hr = SaveObject(stream, symbol);
    stream->Release();
  } else if (SUCCEEDED(hr)) {
    hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) hr = storage->Commit(0);
  storage->Release();
  return SUCCEEDED(hr);
}

}  // namespace

void SimpleSkyvane::OwnedTreeRelease::operator()(GCacheTree* tree) const {
  if (tree != nullptr) tree->Release();
}

bool SimpleSkyvane::RasterizeMarker(IUnknown* symbol, double size, IUnknown** drawable) {
  Ref<IPictureMarkerFile> picture;
  if (FAILED(PlinCreateInstance(CLSID_PictureMarkerSymbol, nullptr, CLSCTX_INPROC_SERVER, IPictureMarkerFile::kIID,
                                picture.put_void())) ||
      !picture)
    return false;
  // The name is taken by creating the file itself, exclusively, in the
  // private folder; it is deleted on every path below.
  const std::string path = VelmarOSDir::CreateExclusiveFile(SymbolFileFolder(), "symbol", ".png");
  lastSymbolFile = path;
  if (path.empty()) return false;
  bool ok = StoreSymbol(symbol, path);
  if (ok) {
    const String name = String::FromUtf8(path);
    HelperProcessLink* helper = &helperLinks[0];
    if (helperAvailable && HelperProcessLink::HasChild(helper)) {
      ok = HelperProcessLink::SendCommand(helper, name);
      while (ok && HelperProcessLink::PollReply(helper, true) == 0) {
      }
      ok = ok && !helper->commandFailed;
    } else {
      ok = SUCCEEDED(RasterizeSymbolFile(this, name));
    }
    if (ok) {
      BSTR file = SysAllocString(name.c_str());
      ok = file != nullptr && picture->LoadPictureFromFile(file) == S_OK;
      SysFreeString(file);
    }
  }
  std::remove(path.c_str());
  if (!ok) return false;
  auto marker = QueryAs<IMarkerSymbol>(picture.get());
  if (marker) marker->put_Size(size);
  *drawable = AsDrawable(picture.get());
  return true;
}

bool SimpleSkyvane::RenderSymbolToTexture(IUnknown* symbol, IUnknown** drawable) {
  if (drawable == nullptr) return false;
  *drawable = nullptr;
  if (symbol == nullptr || SymbolHasLayerOfType(symbol)) return false;
  if (auto marker = QueryAs<IMarkerSymbol>(symbol)) {
    double size = 0;
    marker->get_Size(&size);
    marker->put_Size(kRasterSize);
    const bool ok = RasterizeMarker(symbol, size, drawable);
    marker->put_Size(size);
    return ok;
  }
  if (auto layered = QueryAs<ILayeredSymbol>(symbol)) {
    LONG count = 0;
    layered->get_LayerCount(&count);
    Ref<IUnknown> first;
    for (LONG i = 0; i < count && !first; ++i) {
      Ref<IUnknown> layer;
      if (SUCCEEDED(layered->get_Layer(i, layer.put())) && layer) first = layer;
    }
    if (first) {
      if (Ref<IMarkerSymbol> made = Make3DMarker(first.get())) {
        *drawable = AsDrawable(made.get());
        return true;
      }
    }
  }
  *drawable = AsDrawable(symbol);
  return true;
}

HRESULT SimpleSkyvane::SetCollectedSymbol(IUnknown* symbol) {
  VectorContainerList* context = DrawScopeContext();
  Ref<IUnknown> chosen(symbol);
  if (context != nullptr && context->layer && context->feature) {
    IUnknown* found = nullptr;
    GetFeatureSymbol(&found, context->layer.GetInterfacePtr(), context->feature.GetInterfacePtr());
    if (found != nullptr) chosen = Ref<IUnknown>(found, false);
  }
  Ref<IColor> color;
  if (auto fill = QueryAs<IFillSymbol>(chosen.get())) {
    fill->get_Color(color.put());
  } else if (auto line = QueryAs<ILineSymbol>(chosen.get())) {
    line->get_Color(color.put());
    double width = 0;
    if (SUCCEEDED(line->get_Width(&width))) {
      symbolColorFactorF = float(width);
      if (context != nullptr) context->width = float(width);
    }
  }
  if (color) {
    ToFactors(color.get(), symbolColorFactors);
    if (context != nullptr) std::copy(symbolColorFactors, symbolColorFactors + 4, context->color);
  }
  return S_FALSE;
}

HRESULT SimpleSkyvane::SetSymbol(IUnknown* symbol) {
  if (symbol == nullptr) return E_INVALIDARG;
  if (IsRecording()) return SetCollectedSymbol(symbol);
  if (currentSymbol.IsEqualObject(symbol) && !textureTableLoaded) return S_OK;
  int32_t index = FindSymbol(symbol);
  IUnknown* drawable = nullptr;
  if (index < 0) {
    {
      std::lock_guard<std::mutex> lock(drawableSymbolsLock);
      if (drawableSymbols.size() > 0x7FFE) return E_FAIL;  // the index has 15 bits
    }
    if (!RenderSymbolToTexture(symbol, &drawable) || drawable == nullptr) {
      if (drawable != nullptr) drawable->Release();
      drawable = symbol;
      symbol->AddRef();
    }
    std::lock_guard<std::mutex> lock(drawableSymbolsLock);
    index = int32_t(drawableSymbols.size());
    givenSymbols.resize(drawableSymbols.size(), nullptr);
    symbol->AddRef();
    givenSymbols.push_back(symbol);
    drawableSymbols.push_back(drawable);  // the list's reference
    drawable->AddRef();                   // ours, below
  } else {
    std::lock_guard<std::mutex> lock(drawableSymbolsLock);
    drawable = size_t(index) < drawableSymbols.size() ? drawableSymbols[size_t(index)] : nullptr;
    if (drawable == nullptr) drawable = symbol;
    drawable->AddRef();
  }
  const Ref<IUnknown> held(drawable, false);
  currentSymbol = symbol;
  currentSymbolIndex = static_cast<int16_t>(index);

  Ref<IColor> color = FirstLayerColor(drawable);
  if (!color) {
    IUnknown* own = nullptr;
    GetSymbolColor(drawable, &own);
    color = QueryAs<IColor>(own);
    if (own != nullptr) own->Release();
  }
  if (color) {
    auto line = QueryAs<ILineSymbol>(drawable);
    if ((line || QueryAs<IFillSymbol>(drawable)) && textureTableLoaded && (drawFlags & 0x80) != 0) {
      if (line) {
        double width = 0;
        line->get_Width(&width);
        SetGLLineWidth(float(width));
      }
      double rgba[4];
      ToFactors((drawFlags & 0x2) != 0 ? selectionColor.GetInterfacePtr() : color.get(), rgba);
      SetGLColor(rgba[0], rgba[1], rgba[2], rgba[3]);
    }
    SetDrawColor(color.get(), false);
  }

  if (!textureTableLoaded) {
    // Bit 15 tells the tile features which symbols are drawn as themselves
    // (3D markers) and which by their pictures.
    if (SymbolHasLayerOfType(drawable)) currentSymbolIndex = int16_t(currentSymbolIndex & 0x7FFF);
    else currentSymbolIndex = int16_t(uint16_t(currentSymbolIndex) | 0x8000);
    return S_OK;
  }
  if ((drawFlags & 0x80) == 0) {
    if (drawTree == nullptr) {
      symbolDrawTree.reset(new GCacheTree());
      drawTree = symbolDrawTree.get();
    }
    drawMode = 1;
    // The symbol is built into the drawing tree: its colour and size nodes
    // and the primitives of its 3D models land in the same tree.
    GCacheTree* recording = recordingTree;
    recordingTree = drawTree;
    RecordSymbol(drawable, 0);
    recordingTree = recording;
    DrawTreeAtOnce(drawTree);
  }
  drawMode = 2;
  return S_OK;
}
