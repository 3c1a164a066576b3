// The display's symbol table (finding a symbol, its colour) and the
// recording of a symbol into the recording tree: its colour, point size or
// line width, the picture of a 3D marker's kind, its sub-layers.
#include <cmath>
#include <mutex>

#include "display/SimpleSkyvane.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SymbolEquality.h"
#include "platform/objectmodel/Symbols.h"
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

// The colour of a marker, line or fill symbol (in that order).
Ref<IColor> OwnColor(IUnknown* symbol) {
  Ref<IColor> color;
  if (auto marker = QueryAs<IMarkerSymbol>(symbol)) marker->get_Color(color.put());
  else if (auto line = QueryAs<ILineSymbol>(symbol)) line->get_Color(color.put());
  else if (auto fill = QueryAs<IFillSymbol>(symbol)) fill->get_Color(color.put());
  return color;
}

}  // namespace

int32_t SimpleSkyvane::FindSymbol(IUnknown* symbol) {
  if (symbol == nullptr) return -1;
  std::lock_guard<std::mutex> lock(drawableSymbolsLock);
  for (size_t i = 0; i < givenSymbols.size(); ++i)
    if (givenSymbols[i] == symbol) return int32_t(i);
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

HRESULT SimpleSkyvane::RecordSymbolLayer(IUnknown* layer, int16_t option, double, const double*) {
  if (recordingTree == nullptr || layer == nullptr) return E_FAIL;
  Ref<IUnknown> color;
  if (auto marker = QueryAs<IMarkerSymbol>(layer)) {
    // 3D markers of the object model draw no geometry of their own: they
    // record as markers.
    double size = 0;
    marker->get_Size(&size);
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
  return E_FAIL;
}

double SimpleSkyvane::TransformZ(double z) const {
  if (zTransform.useConstant) return (zTransform.constantZ + zTransform.offset) * zTransform.factor;
  if (std::isnan(z) || z <= -1e38) z = 0;
  return (z + zTransform.offset) * zTransform.factor;
}
