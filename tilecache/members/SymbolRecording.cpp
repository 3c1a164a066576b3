// The display's symbol table (finding a symbol, its colour) and the
// recording of a symbol into the recording tree: its colour, point size or
// line width, a text symbol's font record, a picture marker's image, its
// sub-layers.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>

#include "display/ISkyvaneLayers2.h"
#include "display/SimpleSkyvane.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/Labels.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SymbolEquality.h"
#include "platform/objectmodel/SymbolKinds.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/windows/Bitmaps.h"
#include "render/cachetree/GCacheTree.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Two symbols by the object model's equality; multi-layer symbols layer by
// layer, and a multi-layer symbol never equals a single one.
bool SymbolsEqual(IUnknown* a, IUnknown* b) {
  auto la = QueryAs<ILayeredSymbol>(a);
  auto lb = QueryAs<ILayeredSymbol>(b);
  if (bool(la) != bool(lb)) return false;
  if (!la) return nimbrel::om::IsEqualObject(a, b);
  LONG na = 0, nb = 0;
  la->get_LayerCount(&na);
  lb->get_LayerCount(&nb);
  if (na != nb) return false;
  for (LONG i = 0; i < na; ++i) {
    Ref<IUnknown> x, y;
    la->get_Layer(i, x.put());
    lb->get_Layer(i, y.put());
    if (!nimbrel::om::IsEqualObject(x.get(), y.get())) return false;
  }
  return true;
}

// What a text symbol is compared by.
struct TextLook {
  Ref<IColor> color;
  double size = 0;
  std::u16string font;
  VARIANT_BOOL bold = 0, italic = 0, underline = 0, strikethrough = 0;
  LONG horizontal = 0, vertical = 0;
  Ref<IColor> background;
};

bool ReadTextLook(IUnknown* symbol, TextLook* look) {
  auto text = QueryAs<ITextSymbol>(symbol);
  if (!text) return false;
  text->get_Size(&look->size);
  BSTR font = nullptr;
  if (SUCCEEDED(text->get_Font(&font)) && font != nullptr) look->font.assign(font, SysStringLen(font));
  SysFreeString(font);
  if (auto format = QueryAs<ITextSymbolFormat>(symbol)) {
    format->get_Color(look->color.put());
    format->get_Bold(&look->bold);
    format->get_Italic(&look->italic);
    format->get_Underline(&look->underline);
    format->get_Strikethrough(&look->strikethrough);
    format->get_HorizontalAlignment(&look->horizontal);
    format->get_VerticalAlignment(&look->vertical);
    format->get_BackgroundColor(look->background.put());
  }
  return true;
}

bool SameFontName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(wint_t(a[i])) != std::towlower(wint_t(b[i]))) return false;
  return true;
}

bool TextLooksEqual(const TextLook& a, const TextLook& b) {
  return nimbrel::om::IsEqualColor(a.color.get(), b.color.get()) && a.size == b.size && SameFontName(a.font, b.font) &&
         (a.bold != 0) == (b.bold != 0) && (a.italic != 0) == (b.italic != 0) &&
         (a.underline != 0) == (b.underline != 0) && (a.strikethrough != 0) == (b.strikethrough != 0) &&
         a.horizontal == b.horizontal && a.vertical == b.vertical;
}

// The colour of a marker, line or fill symbol (in that order).
Ref<IColor> OwnColor(IUnknown* symbol) {
  Ref<IColor> color;
  if (auto marker = QueryAs<IMarkerSymbol>(symbol)) marker->get_Color(color.put());
  else if (auto line = QueryAs<ILineSymbol>(symbol)) line->get_Color(color.put());
  else if (auto fill = QueryAs<IFillSymbol>(symbol)) fill->get_Color(color.put());
  return color;
}

// The style word of a text symbol's font record: bits 0-3 bold, italic,
// underline, strikethrough; bits 4-5 the horizontal and 6-7 the vertical
// alignment code; from bit 8 the background colour as four 6-bit values
// (red lowest, then green, blue and transparency).
uint32_t FontStyleWord(const TextLook& look) {
  uint32_t style = 0;
  if (look.bold) style |= 1u;
  if (look.italic) style |= 2u;
  if (look.underline) style |= 4u;
  if (look.strikethrough) style |= 8u;
  const uint32_t horizontal = look.horizontal == 1 ? 3u : look.horizontal == 2 ? 2u : 1u;
  const uint32_t vertical = look.vertical == 0 ? 2u : look.vertical == 1 ? 3u : 1u;
  style |= horizontal << 4 | vertical << 6;
  if (look.background) {
    LONG rgb = 0;
    BYTE transparency = 255;
    look.background->get_RGB(&rgb);
    look.background->get_Transparency(&transparency);
    const uint32_t parts[4] = {uint32_t(rgb & 0xFF), uint32_t((rgb >> 8) & 0xFF), uint32_t((rgb >> 16) & 0xFF),
                               transparency};
    for (int i = 0; i < 4; ++i) style |= (parts[i] * 63 / 255) << (8 + 6 * i);
  }
  return style;
}

// Links a new node under the tree's current node (it becomes current).
HRESULT LinkNewNode(GCacheTree* tree, GCacheNode* node) {
  const int index = tree->AllocNode(node);
  if (index < 0) return E_OUTOFMEMORY;
  tree->LinkNode(index);
  return S_OK;
}

// The picture of a picture marker as an image node's pixels: a copy of the
// bitmap at its own size (a same-size halftone stretch copies), red and
// blue swapped into RGB order, rows from the bottom row up as glDrawPixels
// reads them, each padded to 4 bytes as a device-independent bitmap's are.
// With a background colour the pixels are RGBA and those of that colour get
// alpha 0, all others 255. False (no pixels) when the bitmap cannot be read.
bool CopyPicture(IPictureMarkerSymbol* picture, GCacheImage* image) {
  HBITMAP bitmap = nullptr;
  if (FAILED(picture->get_Bitmap(&bitmap)) || bitmap == nullptr) return false;
  DIBSECTION ds{};
  if (GetObjectW(bitmap, sizeof ds, &ds) < int(sizeof ds) || ds.dsBm.bmBits == nullptr || ds.dsBm.bmBitsPixel != 32)
    return false;
  const int width = ds.dsBm.bmWidth, height = ds.dsBm.bmHeight < 0 ? -ds.dsBm.bmHeight : ds.dsBm.bmHeight;
  if (width <= 0 || height <= 0) return false;
  Ref<IColor> background;
  const bool keyed = picture->get_BackgroundColor(background.put()) == S_OK && background;
  LONG key = 0;
  if (keyed) background->get_RGB(&key);
  const int channels = keyed ? 4 : 3;
  const size_t stride = (size_t(width) * size_t(channels) + 3) & ~size_t(3);
  auto* pixels = static_cast<uint8_t*>(std::calloc(stride * size_t(height), 1));
  if (pixels == nullptr) return false;
  const bool topDown = ds.dsBmih.biHeight < 0;
  const auto* bits = static_cast<const uint8_t*>(ds.dsBm.bmBits);
  for (int row = 0; row < height; ++row) {
    // Output row 0 is the picture's bottom row.
    const int sourceRow = topDown ? height - 1 - row : row;
    const uint8_t* in = bits + size_t(sourceRow) * size_t(ds.dsBm.bmWidthBytes);
    uint8_t* out = pixels + size_t(row) * stride;
    for (int x = 0; x < width; ++x, in += 4, out += channels) {
      out[0] = in[2], out[1] = in[1], out[2] = in[0];
      if (keyed) {
        const LONG rgb = LONG(in[2]) | LONG(in[1]) << 8 | LONG(in[0]) << 16;
        out[3] = rgb == (key & 0xFFFFFF) ? 0 : 255;
      }
    }
  }
  image->width = uint32_t(width);
  image->height = uint32_t(height);
  image->format = keyed ? 0x1908u : 0x1907u;  // GL_RGBA, GL_RGB
  image->pixels = pixels;
  return true;
}

// The three extents of a 3D marker at a new scale. Without kept
// proportions the extent the size names becomes scale and the other two
// keep their proportion to it; with them (and the proportional-size
// interface) the width and depth dimensions likewise, the size dimensions
// set size and depth only; without the interface only the size is set. A
// zero extent is not divided by: the others stay.
void ScaleExtents(double scale, LONG dimension, bool keep, bool proportional, double* size, double* width,
                  double* depth) {
  const double s = *size, w = *width, d = *depth;
  auto by = [scale](double value, double named) { return named != 0 ? scale * value / named : value; };
  const bool sizeNamed = dimension != 1 && dimension != 2;
  if (keep && !proportional) {
    *size = scale;
    return;
  }
  if (keep && sizeNamed) {
    *size = scale;
    *depth = by(d, s);
    return;
  }
  if (sizeNamed) {
    *size = scale, *width = by(w, s), *depth = by(d, s);
  } else if (dimension == 1) {
    *width = scale, *size = by(s, w), *depth = by(d, w);
  } else {
    *depth = scale, *size = by(s, d), *width = by(w, d);
  }
}

}  // namespace

HRESULT SimpleSkyvane::RecordMarkerModel(IUnknown* layer, double referenceSize, const double* referenceAngles) {
  auto shape = QueryAs<IMarker3DShape>(layer);
  auto marker = QueryAs<IMarkerSymbol>(layer);
  if (!shape || !marker) return E_FAIL;
  Ref<IPoint> at;
  PlinCreateInstance(CLSID_Point, nullptr, 0x17, IPoint::kIID, at.put_void());
  if (!at) return E_OUTOFMEMORY;
  at->PutCoords(0, 0);
  at->put_Z(0);
  double size = 0, width = 0, depth = 0;
  marker->get_Size(&size);
  shape->get_Width(&width);
  shape->get_Depth(&depth);
  auto placement = QueryAs<IMarker3DPlacement>(layer);
  double angles[3] = {0, 0, 0};
  if (placement) placement->QueryRotationAngles(&angles[0], &angles[1], &angles[2]);
  if (sizeNormalising) {
    const double scale = referenceSize > 0 ? size / referenceSize : 1.0;
    LONG dimension = 0;
    VARIANT_BOOL keep = 0;
    shape->get_SizeDimension(&dimension);
    shape->get_KeepProportions(&keep);
    IUnknown* tag = nullptr;
    const bool proportional =
        SUCCEEDED(layer->QueryInterface(IID_Marker3DProportionalSize, reinterpret_cast<void**>(&tag))) && tag;
    if (tag != nullptr) tag->Release();
    double s = size, w = width, d = depth;
    ScaleExtents(scale, dimension, keep != 0, proportional, &s, &w, &d);
    marker->put_Size(s);
    shape->put_Width(w);
    shape->put_Depth(d);
  }
  if (angleFlag && placement) {
    const double first = referenceSize > 0 && referenceAngles ? referenceAngles[0] : 0.0;
    const double second = referenceSize > 0 && referenceAngles ? referenceAngles[1] : 0.0;
    placement->SetRotationAngles(angles[0] - first, angles[1] - second, angles[2]);
  }
  Ref<IGeometry> model;
  shape->GetGeometryAt(at.get(), model.put());
  // The marker as it was.
  marker->put_Size(size);
  shape->put_Width(width);
  shape->put_Depth(depth);
  if (placement) placement->SetRotationAngles(angles[0], angles[1], angles[2]);

  Ref<IUnknown> color;
  GetSymbolColor(layer, color.put());
  SetDrawColor(color.get(), true);
  const LONG savedFlags = drawFlags;
  VARIANT_BOOL draped = 0, unlit = 0;
  shape->get_Draped(&draped);
  shape->get_LightingOff(&unlit);
  if (draped) drawFlags &= ~LONG(0x40);
  else drawFlags |= 0x40;
  if (unlit) {
    auto* node = new (std::nothrow) GCacheNode;
    if (node == nullptr) return E_OUTOFMEMORY;
    node->kind = kGCacheUnlit;
    if (FAILED(LinkNewNode(recordingTree, node))) {
      delete node;
      drawFlags = savedFlags;
      return E_OUTOFMEMORY;
    }
    recordingTree->flags |= kGCacheUnlitFlag;
  }
  // The entry point records the model's primitives into the tree.
  if (model) DrawHeldGeometry(model.get());
  drawFlags = savedFlags;
  return S_OK;
}

int32_t SimpleSkyvane::FindSymbol(IUnknown* symbol) {
  if (symbol == nullptr) return -1;
  std::lock_guard<std::mutex> lock(drawableSymbolsLock);
  for (size_t i = 0; i < givenSymbols.size(); ++i)
    if (givenSymbols[i] == symbol) return int32_t(i);
  TextLook text;
  if (ReadTextLook(symbol, &text)) {
    // Text symbols by what they look like.
    for (size_t i = 0; i < givenSymbols.size(); ++i) {
      TextLook entry;
      if (givenSymbols[i] != nullptr && ReadTextLook(givenSymbols[i], &entry) && TextLooksEqual(text, entry))
        return int32_t(i);
    }
    return -1;
  }
  for (size_t i = 0; i < givenSymbols.size(); ++i) {
    IUnknown* entry = givenSymbols[i];
    if (entry == nullptr || !SymbolsEqual(entry, symbol)) continue;
    // An entry still drawn as itself takes the new object; one with a
    // rendered replacement keeps it.
    if (i < drawableSymbols.size() && drawableSymbols[i] == entry) {
      symbol->AddRef();
      symbol->AddRef();
      entry->Release();
      entry->Release();
      givenSymbols[i] = drawableSymbols[i] = symbol;
    }
    return int32_t(i);
  }
  return -1;
}

bool SimpleSkyvane::SymbolHasLayerOfType(IUnknown* symbol) {
  if (symbol == nullptr) return false;
  if (QueryAs<IMarker3DPlacement>(symbol)) return true;
  auto layered = QueryAs<ILayeredSymbol>(symbol);
  if (!layered) return false;
  LONG count = 0;
  layered->get_LayerCount(&count);
  for (LONG i = count - 1; i >= 0; --i) {
    Ref<IUnknown> layer;
    if (SUCCEEDED(layered->get_Layer(i, layer.put())) && QueryAs<IMarker3DPlacement>(layer.get())) return true;
  }
  return false;
}

void SimpleSkyvane::GetSymbolColor(IUnknown* symbol, IUnknown** color) {
  if (color == nullptr) return;
  *color = nullptr;
  Ref<IColor> own = OwnColor(symbol);
  if (!own) return;
  // A null colour (transparency 0 stands for it here) defers to the first
  // layer of a multi-layer symbol.
  BYTE transparency = 255;
  own->get_Transparency(&transparency);
  if (transparency == 0) {
    if (auto layered = QueryAs<ILayeredSymbol>(symbol)) {
      Ref<IUnknown> first;
      if (SUCCEEDED(layered->get_Layer(0, first.put()))) {
        if (Ref<IColor> inner = OwnColor(first.get())) own = inner;
      }
    }
  }
  *color = own.detach();
}

int32_t SimpleSkyvane::SetDrawColor(IUnknown* color, bool addNode) {
  LONG rgb = 0xFFFFFF;
  BYTE transparency = 255;
  if (auto c = QueryAs<IColor>(color)) {
    c->get_RGB(&rgb);
    c->get_Transparency(&transparency);
  }
  int r = rgb & 0xFF, g = (rgb >> 8) & 0xFF, b = (rgb >> 16) & 0xFF;
  if (transparency == 0 && r == 0 && g == 0 && b == 0) r = g = b = transparency = 255;
  r |= 1, g |= 1, b |= 1;
  if (GCacheTreeDrawPolygonOffsetMode() >= 9 && pickFlags > 0) {
    if (pickFlags & 1) b &= ~1;
    if (pickFlags & 2) g &= ~1;
    if (pickFlags & 4) r &= ~1;
  }
  currentGLColor[0] = r / 255.0, currentGLColor[1] = g / 255.0, currentGLColor[2] = b / 255.0;
  currentGLColor[3] = transparency / 255.0;
  if (!addNode || recordingTree == nullptr) return -1;
  return recordingTree->AddColorNode(uint8_t(r), uint8_t(g), uint8_t(b), transparency);
}

HRESULT SimpleSkyvane::RecordSymbol(IUnknown* symbol, int16_t option) {
  if (recordingTree == nullptr || symbol == nullptr) return E_FAIL;
  recordingTree->Clear(false);
  auto layered = QueryAs<ILayeredSymbol>(symbol);
  if (!layered) {
    const double zero[3] = {0, 0, 0};
    return RecordSymbolLayer(symbol, option, 0.0, zero);
  }
  double referenceSize = 0;
  if (auto marker = QueryAs<IMarkerSymbol>(symbol)) marker->get_Size(&referenceSize);
  double angles[3] = {0, 0, 0};
  GetRotationAngles(symbol, &angles[0], &angles[1], &angles[2]);
  LONG count = 0;
  layered->get_LayerCount(&count);
  for (LONG i = 0; i < count; ++i) {
    Ref<IUnknown> layer;
    HRESULT hr = layered->get_Layer(i, layer.put());
    if (SUCCEEDED(hr)) hr = RecordSymbolLayer(layer.get(), option, referenceSize, angles);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT SimpleSkyvane::RecordSymbolLayer(IUnknown* layer, int16_t option, double referenceSize,
                                         const double* referenceAngles) {
  if (recordingTree == nullptr || layer == nullptr) return E_FAIL;
  Ref<IUnknown> color;
  if (option == 0 && QueryAs<IMarker3DShape>(layer)) return RecordMarkerModel(layer, referenceSize, referenceAngles);
  if (auto marker = QueryAs<IMarkerSymbol>(layer)) {
    // A 3D marker without its model (or with another option) records as
    // a marker.
    double size = 0;
    marker->get_Size(&size);
    if (auto picture = QueryAs<IPictureMarkerSymbol>(layer); picture && directSymbolMode) {
      // Drawn as its picture, the marker size its drawn height; a picture
      // that cannot be read leaves an image that draws nothing.
      auto* image = new (std::nothrow) GCacheImage;
      if (image == nullptr) return E_OUTOFMEMORY;
      image->kind = kGCacheImage;
      image->drawnHeight = float(size);
      CopyPicture(picture.get(), image);
      const HRESULT hr = LinkNewNode(recordingTree, image);
      if (FAILED(hr)) {
        std::free(image->pixels);
        delete image;
      }
      return hr;
    }
    GetSymbolColor(layer, color.put());
    SetDrawColor(color.get(), true);
    if (option == -1) {
      recordingTree->AddFloatNode(float(size));
    } else {
      auto* node = new (std::nothrow) GCacheFloat;
      if (node == nullptr) return E_OUTOFMEMORY;
      node->kind = kGCachePointSize;
      node->value = float(size);
      const int index = recordingTree->AllocNode(node);
      if (index < 0) {
        delete node;
        return E_OUTOFMEMORY;
      }
      recordingTree->LinkNode(index);
    }
    return S_OK;
  }
  if (auto elements = QueryAs<ISymbolElementList>(layer)) {
    LONG count = 0;
    elements->get_ElementCount(&count);
    for (LONG i = 0; i < count; ++i) {
      Ref<IColor> own;
      if (elements->get_ElementColor(i, own.put()) == S_OK && own) {
        SetDrawColor(own.get(), true);
        break;
      }
    }
    return S_OK;
  }
  if (QueryAs<IFillSymbol>(layer)) {
    GetSymbolColor(layer, color.put());
    SetDrawColor(color.get(), true);
    return S_OK;
  }
  if (auto line = QueryAs<ILineSymbol>(layer)) {
    GetSymbolColor(layer, color.put());
    SetDrawColor(color.get(), true);
    if (option == 0) {
      double width = 1.0;
      line->get_Width(&width);
      recordingTree->AddFloatNode(float(width));
    }
    return S_OK;
  }
  if (TextLook text; ReadTextLook(layer, &text)) {
    SetDrawColor(text.color.get(), true);
    auto* font = new (std::nothrow) GCacheFontRecord;
    if (font == nullptr) return E_OUTOFMEMORY;
    font->name = String(text.font.c_str());
    font->size = text.size;
    font->style = FontStyleWord(text);
    font->recorded = 1;
    delete recordingTree->fontRecord;
    recordingTree->fontRecord = font;
    return S_OK;
  }
  return E_FAIL;
}

double SimpleSkyvane::TransformZ(double z) const {
  if (zTransform.useConstant) return (zTransform.constantZ + zTransform.offset) * zTransform.factor;
  if (std::isnan(z) || z <= -1e38) z = 0;
  return (z + zTransform.offset) * zTransform.factor;
}

bool SimpleSkyvane::IsCollectingGeometry(IUnknown* geometry) {
  if (collectorSuppress) return true;
  IUnknown* held = collectorHeld.GetInterfacePtr();
  if (held == nullptr || collectorHeld.IsEqualObject(geometry)) return false;
  if (collectorDeferred) {
    // Cleared first: the held geometry's own drawing asks again.
    collectorDeferred = 0;
    velmar::ComPtr<IUnknown> keep(held);
    DrawHeldGeometry(keep.GetInterfacePtr());
  }
  return collectorResult == -1;
}

HRESULT SimpleSkyvane::DrawHeldGeometry(IUnknown* geometry) {
  auto shape = QueryAs<IGeometry>(geometry);
  if (!shape) return E_INVALIDARG;
  LONG type = 0;
  shape->get_GeometryType(&type);
  switch (type) {
    case 1: return DrawPoint(shape.get());
    case 2: return DrawMultipoint(shape.get());
    case 3: return DrawPolyline(shape.get());
    case 4: return DrawPolygon(shape.get());
    case 9: return DrawMultiPatch(shape.get());
    default: return S_FALSE;
  }
}

void SimpleSkyvane::GetFeatureSymbol(IUnknown** symbol, IUnknown* layer, IUnknown* feature) {
  if (symbol == nullptr) return;
  *symbol = nullptr;
  editingSymbol.layer = layer;
  editingSymbol.feature = feature;
  editingSymbol.symbol = nullptr;
  editingSymbol.symbolId = 0;
  auto asFeature = QueryAs<IFeature>(feature);
  auto drawing = QueryAs<IFeatureLayerDrawing>(layer);
  if (!asFeature || !drawing) return;
  Ref<IUnknown> rendererObject;
  drawing->get_Renderer(rendererObject.put());
  auto renderer = QueryAs<IFeatureRenderer>(rendererObject.get());
  if (!renderer) return;
  Ref<IUnknown> found;
  if (FAILED(renderer->SymbolByFeature(asFeature.get(), found.put())) || !found) return;
  // The renderer's own symbol is what the feature draws with: no picture
  // of it is rendered here.
  if (SymbolHasLayerOfType(found.get())) {
    editingSymbol.symbol = found.get();
    editingSymbol.symbolId = 0xFFFF;
    SHORT option = 0;
    Ref<ILayerGlobeProperties> properties;
    if (auto layers = QueryAs<ISkyvaneLayers2>(static_cast<IAppDisplay*>(this)); layers) {
      if (auto asLayer = QueryAs<ILayer>(layer)) layers->GetLayerGlobeProperties(asLayer.get(), properties.put());
    }
    auto source = QueryAs<ILayerMarker3DOption>(properties.get());
    if (!source) source = QueryAs<ILayerMarker3DOption>(layer);
    if (source) source->get_Marker3DOption(&option);
    editingSymbol.marker3DOption = option;
  }
  *symbol = found.detach();
}
