// A feature layer drawing itself on a display.
#include <string>

#include "platform/com/Variant.h"
#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/LayerDrawDelegate.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Renderers.h"

namespace nimbrel::om {
// The extent worth drawing: the display's own answer, else what its
// transformation shows; null when neither says.
Ref<IEnvelope> DisplayDrawingExtent(IUnknown* display) {
  // The two sources are tried in turn, and only S_OK together with an envelope counts as an
  // answer. A null result tells DrawFeatureLayer to search without a spatial filter, so every
  // feature is then visited.
  Ref<IEnvelope> extent;
  if (Ref<IDraw> draw = QueryAs<IDraw>(display)) {
    if (draw->get_DrawExtent(extent.put()) == S_OK && extent) return extent;
    // Drops whatever a call without S_OK left behind, so that it is never returned as the answer.
    extent = Ref<IEnvelope>();
  }
  if (Ref<IDisplay> screen = QueryAs<IDisplay>(display)) {
    Ref<IUnknown> transform;
    if (SUCCEEDED(screen->get_Transform(transform.put())) && transform)
      if (Ref<IDisplayTransformation> t = QueryAs<IDisplayTransformation>(transform.get())) {
        if (t->get_VisibleBounds(extent.put()) == S_OK && extent) return extent;
        extent = Ref<IEnvelope>();
      }
  }
  return extent;
}

// Picks the display call by geometry type. A type with no drawing gives S_FALSE, which is no
// failure, so a layer drawing goes on with its next feature.
HRESULT DrawShapeOn(IDisplay* display, IGeometry* shape) {
  LONG type = 0;
  HRESULT hr = shape->get_GeometryType(&type);
  if (FAILED(hr)) return hr;
  switch (type) {
    case 1: return display->DrawPoint(shape);
    case 2: return display->DrawMultipoint(shape);
    case 3: return display->DrawPolyline(shape);
    case 4: return display->DrawPolygon(shape);
    // A multipatch reaches a 3D display's geometry drawing; a flat display
    // has nothing to draw it with.
    case 9: {
      Ref<IDraw> draw = QueryAs<IDraw>(display);
      return draw ? draw->Draw(shape) : S_FALSE;
    }
    default: return S_FALSE;
  }
}

// Phase 1 draws the features of the layer and phase 4 those of its selection set; any other phase
// succeeds without drawing. Each feature goes to the delegate first, if there is one, and
// otherwise through the renderer's symbol to the display. The first failed call ends the drawing
// with its HRESULT.
HRESULT DrawFeatureLayer(IFeatureLayer* layer, IUnknown* renderer, LONG phase, IUnknown* display, IUnknown* cancel) {
  if (!layer) return E_INVALIDARG;
  if (phase != 1 && phase != 4) return S_OK;
  Ref<IDisplay> screen = QueryAs<IDisplay>(display);
  if (!screen) return E_INVALIDARG;
  Ref<IFeatureRenderer> symbols = QueryAs<IFeatureRenderer>(renderer);
  if (!symbols) return E_FAIL;
  Ref<IDraw> draw = QueryAs<IDraw>(display);
  Ref<ICancelTracker> tracker = QueryAs<ICancelTracker>(cancel);
  Ref<ILayerDrawDelegate> delegate;
  if (Ref<ILayerDrawDelegates> holder = QueryAs<ILayerDrawDelegates>(layer)) {
    Ref<IUnknown> d;
    if (SUCCEEDED(holder->get_DrawDelegate(d.put())) && d) delegate = QueryAs<ILayerDrawDelegate>(d.get());
  }

  Ref<ISpatialFilter> filter;
  if (Ref<IEnvelope> extent = DisplayDrawingExtent(display)) {
    VARIANT_BOOL empty = VARIANT_FALSE;
    extent->get_IsEmpty(&empty);
    // A failed get_IsEmpty leaves the flag false, so drawing goes on with the extent as filter.
    if (empty) return S_OK;  // nothing of the map is visible
    HRESULT hr = PlinCreateInstance(CLSID_SpatialFilter, nullptr, CLSCTX_ALL, ISpatialFilter::kIID, filter.put_void());
    if (FAILED(hr)) return hr;
    filter->putref_Geometry(extent.get());
    filter->put_SpatialRel(1);
  }
  Ref<IFeatureCursor> cursor;
  HRESULT hr = S_OK;
  if (phase == 4) {
    Ref<ILayerSelection> selection = QueryAs<ILayerSelection>(layer);
    Ref<ISelectionSet> set;
    // Without a selection interface hr is still S_OK here, as it is when the set comes back null,
    // so both cases become E_FAIL; a failed get_SelectionSet keeps its own code.
    if (!selection || FAILED(hr = selection->get_SelectionSet(set.put())) || !set) return FAILED(hr) ? hr : E_FAIL;
    hr = set->Search(filter.get(), VARIANT_FALSE, cursor.put());
  } else {
    hr = layer->Search(filter.get(), VARIANT_FALSE, cursor.put());
  }
  if (FAILED(hr)) return hr;
  if (!cursor) return E_FAIL;

  for (;;) {
    if (tracker) {
      VARIANT_BOOL goOn = VARIANT_TRUE;
      // Asked before each fetch, so a cancelled drawing stops between features with S_FALSE. A
      // tracker that fails to answer does not stop it.
      if (SUCCEEDED(tracker->Continue(&goOn)) && !goOn) return S_FALSE;
    }
    Ref<IFeature> feature;
    hr = cursor->NextFeature(feature.put());
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE || !feature) return S_OK;
    Ref<IGeometry> shape;
    if (FAILED(feature->get_Shape(shape.put())) || !shape) continue;
    VARIANT_BOOL empty = VARIANT_FALSE;
    if (SUCCEEDED(shape->get_IsEmpty(&empty)) && empty) continue;
    if (delegate) {
      hr = delegate->DrawFeature(feature.get(), shape.get(), phase, display);
      if (FAILED(hr)) return hr;
      // S_OK means the delegate has dealt with the feature. Any other success code, such as
      // S_FALSE, leaves it to the symbol drawing below.
      if (hr == S_OK) continue;
    }
    Ref<IUnknown> symbol;
    hr = symbols->SymbolByFeature(feature.get(), symbol.put());
    if (FAILED(hr)) return hr;
    // A feature for which the renderer gives no symbol is left out, and the loop continues.
    if (!symbol) continue;
    hr = screen->SetSymbol(symbol.get());
    if (FAILED(hr)) return hr;
    // The object id goes to the display before the shape is drawn, so it is in place when the
    // drawing call comes.
    if (draw) {
      LONGLONG id = -1;
      feature->get_OID(&id);
      VARIANT v{};
      v.vt = VT_I4;
      v.lVal = static_cast<LONG>(id);
      hr = draw->put_DrawParameter(v);
      if (FAILED(hr)) return hr;
    }
    hr = DrawShapeOn(screen.get(), shape.get());
    if (FAILED(hr)) return hr;
  }
}

}  // namespace nimbrel::om
