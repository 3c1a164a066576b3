// Raster, feature and group layers, with their extensions and selection.
#include <cmath>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/DrawingSwitches.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/objectmodel/SourceTable.h"
#include "platform/objectmodel/Surface.h"
#include "platform/objectmodel/LayerDrawDelegate.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/LayerFile.h"
#include "platform/objectmodel/TileSource.h"
#include "platform/objectmodel/Identify.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

// Implements a single object type that acts as a raster, feature or group layer, with the kind
// fixed at construction deciding which interfaces it answers. Layers come from a file through
// OpenLayerFromFile, or are made empty by class id and then filled through their setters or Load.
// Drawing splits by kind: a group passes the call down to its visible members, a raster shows an
// image it renders once and keeps, and a feature layer hands itself and its renderer to
// DrawFeatureLayer. Default renderers and the selection set are made on first request and then
// kept. Save writes settings and the data path rather than the data, so Load opens the data again
// from that path.
std::string Utf8(BSTR s) { return s ? nimbrel::win::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string(); }
// The caller owns the returned string and frees it with SysFreeString. The length is passed
// explicitly, so an empty text gives an empty BSTR rather than null.
BSTR Alloc(const std::string& s) {
  const std::u16string w = nimbrel::win::Utf8ToUtf16(s);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// The numeric values are written to streams by Save and compared by Load (raster 0, feature 1,
// group 2), so reordering or inserting kinds breaks layers that are already saved.
enum class Kind { kRaster, kFeature, kGroup };

// One class for the three kinds; each answers the interfaces of its kind.
class Layer final : public IRasterLayer,
                    public IFeatureLayer,
                    public IGroupLayerTag,
                    public ILayerGroupMembers,
                    public ILayerExtentSource,
                    public ILayerExtensions,
                    public ILayerSelection,
                    public ILayerSelectionScope,
                    public IFeatureSelection,
                    public ISelectionOnly,
                    public ILayerPathBase,
                    public ILayerIdentity,
                    public IFeatureLayerDrawing,
                    public ILayerDrawingSwitch,
                    public ILayerSelectionColor,
                    public ISurfaceLayer2,
                    public ILayerSymbolRenderer,
                    public ILayerDrawDelegates,
                    public ILayerIdentify,
                    public IPersistStream {
 public:
  explicit Layer(Kind kind) : m_kind(kind) {}
  NIMBREL_OM_UNKNOWN
  ILayer* Base() {
    switch (m_kind) {
      case Kind::kRaster: return static_cast<IRasterLayer*>(this);
      case Kind::kFeature: return static_cast<IFeatureLayer*>(this);
      default: return static_cast<IGroupLayerTag*>(this);
    }
  }
  // Maps an interface id to the matching base of this object, or null when the kind does not offer
  // it. The casts matter because the bases lie at different addresses, so returning this directly
  // would hand out the wrong method table. A new interface needs both a base class and a line
  // here.
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ILayer::kIID) return Base();
    if (riid == IRasterLayer::kIID) return m_kind == Kind::kRaster ? static_cast<IRasterLayer*>(this) : nullptr;
    if (riid == IFeatureLayer::kIID) return m_kind == Kind::kFeature ? static_cast<IFeatureLayer*>(this) : nullptr;
    if (riid == ILayerSelection::kIID) return m_kind == Kind::kFeature ? static_cast<ILayerSelection*>(this) : nullptr;
    if (riid == ILayerSelectionScope::kIID) return m_kind == Kind::kFeature ? static_cast<ILayerSelectionScope*>(this) : nullptr;
    if (riid == IFeatureSelection::kIID) return m_kind == Kind::kFeature ? static_cast<IFeatureSelection*>(this) : nullptr;
    if (riid == ISelectionOnly::kIID) return m_kind == Kind::kFeature ? static_cast<ISelectionOnly*>(this) : nullptr;
    if (riid == IGroupLayerTag::kIID) return m_kind == Kind::kGroup ? static_cast<IGroupLayerTag*>(this) : nullptr;
    if (riid == ILayerGroupMembers::kIID) return m_kind == Kind::kGroup ? static_cast<ILayerGroupMembers*>(this) : nullptr;
    if (riid == ILayerExtentSource::kIID) return static_cast<ILayerExtentSource*>(this);
    if (riid == ILayerExtensions::kIID) return static_cast<ILayerExtensions*>(this);
    if (riid == IPersistStream::kIID || riid == IPersist::kIID) return static_cast<IPersistStream*>(this);
    if (riid == ILayerPathBase::kIID) return static_cast<ILayerPathBase*>(this);
    if (riid == ILayerIdentity::kIID) return static_cast<ILayerIdentity*>(this);
    if (riid == IFeatureLayerDrawing::kIID) return m_kind == Kind::kFeature ? static_cast<IFeatureLayerDrawing*>(this) : nullptr;
    if (riid == ILayerDrawingSwitch::kIID) return m_kind == Kind::kFeature ? static_cast<ILayerDrawingSwitch*>(this) : nullptr;
    if (riid == ILayerSelectionColor::kIID) return m_kind == Kind::kFeature ? static_cast<ILayerSelectionColor*>(this) : nullptr;
    // This answer depends on state as well as kind: it appears once GiveFeatureLayerSurface or
    // Load has set m_surface, so a caller refused earlier has to ask again.
    if (riid == ISurfaceLayer2::kIID) return m_kind == Kind::kFeature && m_surface ? static_cast<ISurfaceLayer2*>(this) : nullptr;
    if (riid == ILayerSymbolRenderer::kIID) return m_kind == Kind::kFeature ? static_cast<ILayerSymbolRenderer*>(this) : nullptr;
    if (riid == ILayerDrawDelegates::kIID) return m_kind == Kind::kFeature ? static_cast<ILayerDrawDelegates*>(this) : nullptr;
    // A raster layer offers identify only while its raster is open; a feature layer offers it even
    // without a class.
    if (riid == ILayerIdentify::kIID)
      return m_kind == Kind::kFeature || (m_kind == Kind::kRaster && m_raster) ? static_cast<ILayerIdentify*>(this)
                                                                                : nullptr;
    return nullptr;
  }

  Kind m_kind;
  std::string m_name, m_path, m_definition;
  std::string m_pathBase;  // while saved: the data path is stored relative to it when below it
  bool m_visible = true, m_cached = false, m_selectable = true;
  VARIANT_BOOL m_selectionApplies = VARIANT_FALSE;
  double m_minScale = 0, m_maxScale = 0;
  Ref<IRaster> m_raster;
  // Guards m_image and its width and height together, so simultaneous draws neither render twice
  // nor see pixels that do not match the size.
  std::mutex m_imageMutex;  // the drawn image, rendered on first use
  std::vector<uint32_t> m_image;
  LONG m_imageWidth = 0, m_imageHeight = 0;
  Ref<IRasterRenderer> m_renderer;
  Ref<IFeatureClass> m_class;
  Ref<ISelectionSet> m_selection;
  Ref<ISpatialReference> m_drawSr;
  // In drawing order. The references held here keep the members alive as long as the group lists
  // them.
  std::vector<Ref<ILayer>> m_members;
  std::vector<Ref<IUnknown>> m_extensions;
  // Feature drawing (not persisted: a loaded layer starts with its default renderer).
  Ref<IUnknown> m_featureRenderer, m_labelClasses;
  Ref<ILayerDrawDelegate> m_drawDelegate;
  bool m_labelsOn = false, m_drawingOn = true;
  Ref<IColor> m_selectionColor;
  // Answers the second TIN layer interface (persisted: a stream of version 2
  // carries the flag after the scales).
  bool m_surface = false;
  std::once_flag m_surfaceExtent;  // the class's extent is made with its z range

  // A layer is valid when its data is open. A group has no data of its own and is valid even when
  // it is empty or its members are not.
  bool Valid() const {
    switch (m_kind) {
      case Kind::kRaster: return static_cast<bool>(m_raster);
      case Kind::kFeature: return static_cast<bool>(m_class);
      default: return true;
    }
  }

  // ---- ILayer
  HRESULT get_Name(BSTR* n) override { return n ? (*n = Alloc(m_name), S_OK) : E_POINTER; }
  HRESULT put_Name(BSTR n) override { return m_name = Utf8(n), S_OK; }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return v ? (*v = Valid() ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return get_Extent(e); }
  HRESULT get_MinimumScale(double* s) override { return s ? (*s = m_minScale, S_OK) : E_POINTER; }
  HRESULT put_MinimumScale(double s) override { return m_minScale = s, S_OK; }
  HRESULT get_MaximumScale(double* s) override { return s ? (*s = m_maxScale, S_OK) : E_POINTER; }
  HRESULT put_MaximumScale(double s) override { return m_maxScale = s, S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return v ? (*v = m_visible ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_Visible(VARIANT_BOOL v) override { return m_visible = v != VARIANT_FALSE, S_OK; }
  HRESULT get_Cached(VARIANT_BOOL* v) override { return v ? (*v = m_cached ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_Cached(VARIANT_BOOL v) override { return m_cached = v != VARIANT_FALSE, S_OK; }
  HRESULT putref_SpatialReference(ISpatialReference* sr) override { return m_drawSr = Ref<ISpatialReference>(sr), S_OK; }
  HRESULT get_Surface(IUnknown** surface) override { return CreateEmptySurface(surface); }
  HRESULT Draw(LONG phase, IUnknown* display, IUnknown* cancel) override {
    if (m_kind == Kind::kGroup) {
      // The visible members in their order.
      for (const auto& m : m_members) {
        // Starts as true, so a member that fails to report its visibility without touching the
        // value is still drawn.
        VARIANT_BOOL visible = VARIANT_TRUE;
        m->get_Visible(&visible);
        if (!visible) continue;
        // The first member that fails ends the pass, and the members after it are not drawn in
        // this phase.
        const HRESULT hr = m->Draw(phase, display, cancel);
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    }
    if (m_kind == Kind::kRaster) return DrawRaster(phase, display);
    if (m_kind != Kind::kFeature) return E_NOTIMPL;
    // Switched-off drawing counts as success, so a group goes on to its next member.
    if (!m_drawingOn) return S_OK;
    Ref<IUnknown> renderer;
    // Phase 4 uses the selection colour only if one was put; otherwise it draws with the layer's
    // ordinary renderer. The selection renderer is built anew for each such draw, so colouring its
    // symbol does not touch the renderer the layer keeps.
    HRESULT hr = phase == 4 && m_selectionColor ? SelectionRenderer(renderer.put()) : get_Renderer(renderer.put());
    if (FAILED(hr)) return hr;
    return DrawFeatureLayer(static_cast<IFeatureLayer*>(this), renderer.get(), phase, display, cancel);
  }
  // A raster draws itself as its renderer's image over its extent, on a
  // display that takes images; the image is rendered once. Phase 1 only.
  HRESULT DrawRaster(LONG phase, IUnknown* display) {
    Ref<IDrawingImage> images = QueryAs<IDrawingImage>(display);
    // Checked before the phase, so a display that takes no images gets E_NOTIMPL in every phase,
    // while one that does gets S_OK with nothing drawn outside phase 1.
    if (!images || !m_raster) return E_NOTIMPL;
    if (phase != 1) return S_OK;
    Ref<IRasterProps> props = QueryAs<IRasterProps>(m_raster.get());
    Ref<IEnvelope> extent;
    if (!props || FAILED(props->get_Extent(extent.put())) || !extent) return E_FAIL;
    // Held until the image has been passed to the display, since DrawImage reads the shared pixels
    // directly.
    std::lock_guard<std::mutex> lock(m_imageMutex);
    if (m_image.empty()) {
      LONG w = 0, h = 0;
      props->get_Width(&w);
      props->get_Height(&h);
      // The product is taken in double because two LONG values could overflow when multiplied. The
      // limit is 67,108,864 pixels, or 256 MB at four bytes each: 8192 by 8192 just passes, while
      // 10000 by 7000 (70,000,000) is refused.
      if (w <= 0 || h <= 0 || static_cast<double>(w) * h > 64.0 * 1024 * 1024) return E_FAIL;
      Ref<IRasterRenderer> renderer;
      Ref<IPixelBlock> block;
      Ref<IPoint> origin;
      void* data = nullptr;
      // The order matters: the block is created at full raster size, given its pixel type, filled
      // by the renderer and only then read. The type of renderer selects the raster overload of
      // get_Renderer, which makes a default if none was put. A failure at any step leaves m_image
      // empty, so the next draw tries again.
      if (FAILED(get_Renderer(renderer.put())) || !renderer ||
          FAILED(PlinCreateInstance(CLSID_Point, nullptr, CLSCTX_ALL, IPoint::kIID, origin.put_void())) ||
          FAILED(origin->PutCoords(0, 0)) || FAILED(m_raster->CreatePixelBlock(w, h, block.put())) || !block ||
          FAILED(block->put_PixelType(0, 7)) ||
          FAILED(renderer->Draw(m_raster.get(), origin.get(), block.get())) ||
          FAILED(block->get_PixelData(0, &data, nullptr)) || !data)
        return E_FAIL;
      // The block is released at the end of this scope, so its pixels are copied into the layer.
      // They are read as 32-bit values, width times height of them without gaps.
      const auto* pixels = static_cast<const uint32_t*>(data);
      m_image.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h));
      m_imageWidth = w, m_imageHeight = h;
    }
    return images->DrawImage(m_imageWidth, m_imageHeight, m_image.data(), extent.get());
  }
  // The selection drawn in its colour: the default symbol of the shape
  // type in that colour.
  HRESULT SelectionRenderer(IUnknown** renderer) {
    // Stays 0 when the layer has no class, and the default renderer is then asked for with that
    // value.
    LONG shape = 0;
    if (m_class) m_class->get_ShapeType(&shape);
    HRESULT hr = CreateDefaultFeatureRenderer(shape, renderer);
    if (FAILED(hr)) return hr;
    Ref<IUnknown> symbol;
    // If the default renderer is not a simple one, the symbol stays null and the method still
    // succeeds.
    if (Ref<ISimpleRenderer> simple = QueryAs<ISimpleRenderer>(*renderer)) simple->get_Symbol(symbol.put());
    ColourSymbol(symbol.get(), m_selectionColor.get());
    return S_OK;
  }
  // ---- ILayerSelectionColor (not persisted)
  HRESULT putref_SelectionColor(IColor* colour) override { return m_selectionColor = Ref<IColor>(colour), S_OK; }
  // S_FALSE tells the caller that no colour was put, which is also the case where Draw uses the
  // ordinary renderer for phase 4.
  HRESULT get_SelectionColor(IColor** colour) override {
    if (!colour) return E_POINTER;
    m_selectionColor.CopyTo(colour);
    return m_selectionColor ? S_OK : S_FALSE;
  }

  // ---- ILayerSymbolRenderer: the feature renderer, as drawn
  HRESULT get_SymbolRenderer(IUnknown** r) override { return get_Renderer(r); }
  // Goes through Search, so whoever draws by this interface also sees only the features that pass
  // the definition query.
  HRESULT SearchFeatures(IQueryFilter* filter, VARIANT_BOOL recycling, IFeatureCursor** cursor) override {
    return Search(filter, recycling, cursor);
  }

  // ---- IFeatureLayerDrawing / ILayerDrawingSwitch
  HRESULT get_Renderer(IUnknown** r) override {
    if (!r) return E_POINTER;
    *r = nullptr;
    // The default is made once, from the shape type the class reports at that moment, and kept.
    // The class should therefore be in place before the first request or draw.
    if (!m_featureRenderer) {
      LONG shape = 0;
      if (m_class) m_class->get_ShapeType(&shape);
      HRESULT hr = CreateDefaultFeatureRenderer(shape, m_featureRenderer.put());
      if (FAILED(hr)) return hr;
    }
    m_featureRenderer.CopyTo(r);
    return S_OK;
  }
  HRESULT putref_Renderer(IUnknown* r) override {
    // An object that is not a feature renderer is refused and the present renderer stays, so
    // DrawFeatureLayer is not handed something it cannot use.
    if (!QueryAs<IFeatureRenderer>(r)) return E_INVALIDARG;
    m_featureRenderer = Ref<IUnknown>(r);
    return S_OK;
  }
  HRESULT get_DisplayLabels(VARIANT_BOOL* on) override { return on ? (*on = m_labelsOn ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_DisplayLabels(VARIANT_BOOL on) override { return m_labelsOn = on != VARIANT_FALSE, S_OK; }
  HRESULT get_LabelClasses(IUnknown** c) override { return c ? (m_labelClasses.CopyTo(c), S_OK) : E_POINTER; }
  HRESULT putref_LabelClasses(IUnknown* c) override { return m_labelClasses = Ref<IUnknown>(c), S_OK; }
  HRESULT get_DrawDelegate(IUnknown** d) override {
    if (!d) return E_POINTER;
    *d = nullptr;
    // The extra reference belongs to the caller, who releases it. With no delegate the result is
    // null and still S_OK.
    if (m_drawDelegate) (*d = m_drawDelegate.get())->AddRef();
    return S_OK;
  }
  HRESULT putref_DrawDelegate(IUnknown* d) override {
    Ref<ILayerDrawDelegate> delegate = QueryAs<ILayerDrawDelegate>(d);
    // Null is accepted and takes the delegate away. An object without the delegate interface is an
    // error and leaves the present one in place.
    if (d && !delegate) return E_INVALIDARG;
    m_drawDelegate = delegate;
    return S_OK;
  }
  HRESULT get_DrawingOn(VARIANT_BOOL* on) override { return on ? (*on = m_drawingOn ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_DrawingOn(VARIANT_BOOL on) override { return m_drawingOn = on != VARIANT_FALSE, S_OK; }

  // ---- ILayerExtentSource
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    *sr = nullptr;
    if (m_kind == Kind::kRaster && m_raster) {
      Ref<IRasterProps> p = m_raster.As<IRasterProps>();
      return p->get_SpatialReference(sr);
    }
    if (m_kind == Kind::kFeature && m_class) return m_class.As<ILayerExtentSource>()->get_SpatialReference(sr);
    // A group answers with its first member's reference, the same one get_Extent uses when it can
    // read that member's extent. An empty group has none and fails.
    if (m_kind == Kind::kGroup && !m_members.empty()) {
      Ref<ILayerExtentSource> s = m_members[0].As<ILayerExtentSource>();
      return s ? s->get_SpatialReference(sr) : E_FAIL;
    }
    return E_FAIL;
  }
  HRESULT get_Extent(IEnvelope** e) override {
    if (!e) return E_POINTER;
    *e = nullptr;
    // A layer of heights reports their range: the class's stored extent is
    // made once from its geometries (the data set's own extent has no z).
    if (m_kind == Kind::kFeature && m_surface && m_class) {
      // The update has to come before the class's extent is read below. Callers arriving at the
      // same time wait here until the first has finished.
      std::call_once(m_surfaceExtent, [this] {
        if (Ref<IFeatureClassExtentUpdate> update = m_class.As<IFeatureClassExtentUpdate>()) update->UpdateExtent();
      });
    }
    if (m_kind == Kind::kRaster && m_raster) return m_raster.As<IRasterProps>()->get_Extent(e);
    if (m_kind == Kind::kFeature && m_class) return m_class.As<ILayerExtentSource>()->get_Extent(e);
    if (m_kind == Kind::kGroup) {
      // The union of the members' extents, in the first member's reference.
      Ref<IEnvelope> all;
      for (const auto& m : m_members) {
        Ref<ILayerExtentSource> s = m.As<ILayerExtentSource>();
        Ref<IEnvelope> one;
        // A member with no readable extent is left out instead of failing the group, so one layer
        // with lost data does not hide the extent of the others. Only when no member has an extent
        // does the group fail.
        if (!s || FAILED(s->get_Extent(one.put())) || !one) continue;
        if (!all) {
          all = one;
          continue;
        }
        // Later extents are projected into the first one's reference before they are joined,
        // because coordinates in different references cannot be compared. Without a reference they
        // are joined as they are: x ranges 0 to 10 and 5 to 20 give 0 to 20.
        Ref<ISpatialReference> sr;
        all->get_SpatialReference(sr.put());
        if (sr) one->Project(sr.get());
        all->Union(one.get());
      }
      if (!all) return E_FAIL;
      all.CopyTo(e);
      return S_OK;
    }
    return E_FAIL;
  }

  // ---- IFeatureLayer
  HRESULT get_FeatureClass(IFeatureClass** fc) override { return fc ? (m_class.CopyTo(fc), S_OK) : E_POINTER; }
  HRESULT putref_FeatureClass(IFeatureClass* fc) override { return m_class = Ref<IFeatureClass>(fc), S_OK; }
  HRESULT get_Selectable(VARIANT_BOOL* v) override { return v ? (*v = m_selectable ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_Selectable(VARIANT_BOOL v) override { return m_selectable = v != VARIANT_FALSE, S_OK; }
  HRESULT get_DefinitionQuery(BSTR* w) override { return w ? (*w = Alloc(m_definition), S_OK) : E_POINTER; }
  HRESULT put_DefinitionQuery(BSTR w) override {
    const std::string where = Utf8(w);
    // A refused clause leaves the current query in force. The check matters because Search joins
    // this text with the caller's own clause.
    if (!IsBalancedWhereClause(where)) return E_INVALIDARG;
    m_definition = where;
    return S_OK;
  }
  // ---- ILayerIdentify (feature and raster layers)
  HRESULT Identify(IGeometry* envelope, ICancelTracker* tracker, IArray** result) override {
    // Each kind has its own search, and the layer passes itself along with the request. A group
    // does not get here through Find, which withholds this interface from it.
    if (m_kind == Kind::kRaster) return IdentifyRaster(Base(), m_raster.get(), envelope, tracker, result);
    return IdentifyFeatures(static_cast<IFeatureLayer*>(this), envelope, tracker, result);
  }
  HRESULT put_SearchScale(double) override { return S_OK; }  // every feature is searched at every scale
  HRESULT Search(IQueryFilter* filter, VARIANT_BOOL recycling, IFeatureCursor** cursor) override {
    if (!cursor) return E_POINTER;
    *cursor = nullptr;
    if (!m_class) return E_FAIL;
    // With no definition query the caller's filter goes to the class untouched, null included.
    if (m_definition.empty()) return m_class->Search(filter, recycling, cursor);
    // The definition query is combined with the caller's clause on a copy of the filter.
    Ref<IQueryFilter> f;
    // The new filter has to be of the caller's kind, or the geometry of a spatial search would
    // have nowhere to go. Working on a new object leaves the caller's filter unchanged, so it can
    // be used again without collecting the definition query a second time.
    Ref<ISpatialFilter> spatial = QueryAs<ISpatialFilter>(filter);
    if (FAILED(PlinCreateInstance(spatial ? CLSID_SpatialFilter : CLSID_QueryFilter, nullptr, CLSCTX_ALL,
                                  IQueryFilter::kIID, f.put_void())))
      return E_FAIL;
    std::string theirs;
    if (filter) {
      // The string returned by the filter is ours to free once converted. A null clause becomes an
      // empty one, the same as having no filter at all.
      BSTR w = nullptr;
      filter->get_WhereClause(&w);
      theirs = Utf8(w);
      SysFreeString(w);
    }
    std::string combined;
    if (!CombineWhereClauses(m_definition, theirs, combined)) return E_INVALIDARG;
    BSTR c = Alloc(combined);
    f->put_WhereClause(c);
    SysFreeString(c);
    if (spatial) {
      Ref<IGeometry> g;
      spatial->get_Geometry(g.put());
      f.As<ISpatialFilter>()->putref_Geometry(g.get());
    }
    return m_class->Search(f.get(), recycling, cursor);
  }

  // ---- ILayerSelection
  HRESULT get_SelectionSet(ISelectionSet** set) override {
    if (!set) return E_POINTER;
    *set = nullptr;
    // The set is made by the class on first request and then shared by later callers. After
    // putref_SelectionSet with null, the next request makes a new one.
    if (!m_selection) {
      if (!m_class) return E_FAIL;
      HRESULT hr = m_class->CreateSelectionSet(m_selection.put());
      if (FAILED(hr)) return hr;
    }
    m_selection.CopyTo(set);
    return S_OK;
  }
  HRESULT putref_SelectionSet(ISelectionSet* set) override { return m_selection = Ref<ISelectionSet>(set), S_OK; }
  // ---- ISelectionOnly: the flag of the layer's selection set, so that the
  // layer and its set tell the same.
  HRESULT get_SelectionOnly(VARIANT_BOOL* on) override {
    if (!on) return E_POINTER;
    *on = VARIANT_FALSE;
    // Reading the flag can create the selection set as a side effect. A layer that cannot provide
    // one, for instance without a class, reports false and succeeds, whereas put_SelectionOnly
    // passes the failure on.
    Ref<ISelectionSet> set;
    if (FAILED(get_SelectionSet(set.put()))) return S_OK;
    if (Ref<ISelectionOnly> flag = set.As<ISelectionOnly>()) return flag->get_SelectionOnly(on);
    return S_OK;
  }
  HRESULT put_SelectionOnly(VARIANT_BOOL on) override {
    Ref<ISelectionSet> set;
    const HRESULT hr = get_SelectionSet(set.put());
    if (FAILED(hr)) return hr;
    Ref<ISelectionOnly> flag = set.As<ISelectionOnly>();
    return flag ? flag->put_SelectionOnly(on) : E_NOTIMPL;
  }
  // ---- ILayerSelectionScope (not persisted)
  HRESULT get_SelectionApplies(VARIANT_BOOL* a) override { return a ? (*a = m_selectionApplies, S_OK) : E_POINTER; }
  // Any non-zero input is stored as VARIANT_TRUE, so 1 comes back as -1 and comparisons with
  // VARIANT_TRUE hold.
  HRESULT put_SelectionApplies(VARIANT_BOOL a) override { return m_selectionApplies = a ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  // What is cleared depends on the kind: a group lets go of its members, and other layers empty
  // their selection. A selection set that was never requested is not created just to be emptied,
  // and an existing set stays the same object.
  HRESULT Clear() override {
    if (m_kind == Kind::kGroup) {
      m_members.clear();
      return S_OK;
    }
    if (m_selection) m_selection->Clear();
    return S_OK;
  }

  // ---- IRasterLayer
  HRESULT get_Raster(IRaster** r) override { return r ? (m_raster.CopyTo(r), m_raster ? S_OK : E_FAIL) : E_POINTER; }
  HRESULT get_Renderer(IRasterRenderer** r) override {
    if (!r) return E_POINTER;
    *r = nullptr;
    // The default renderer needs an open raster. Its creation result is not looked at here; the
    // return value below depends on whether a renderer is now held.
    if (!m_renderer && m_raster) CreateDefaultRenderer(m_raster.get(), m_renderer.put());
    m_renderer.CopyTo(r);
    return m_renderer ? S_OK : E_FAIL;
  }
  HRESULT putref_Renderer(IRasterRenderer* r) override { return m_renderer = Ref<IRasterRenderer>(r), S_OK; }

  // ---- IGroupLayerTag / ILayerGroupMembers
  HRESULT Add(ILayer* l) override {
    if (!l) return E_POINTER;
    // The group takes its own reference. A layer added twice is listed and drawn twice. Draw and
    // get_Extent descend through the members, so groups must not contain themselves, directly or
    // through another group.
    m_members.emplace_back(l);
    return S_OK;
  }
  HRESULT get_Count(LONG* n) override { return n ? (*n = static_cast<LONG>(m_members.size()), S_OK) : E_POINTER; }
  HRESULT get_Layer(LONG i, ILayer** l) override {
    if (!l) return E_POINTER;
    *l = nullptr;
    // Indexes start at 0. The negative test comes first because the cast would turn -1 into a huge
    // unsigned number.
    if (i < 0 || static_cast<size_t>(i) >= m_members.size()) return E_INVALIDARG;
    m_members[i].CopyTo(l);
    return S_OK;
  }

  // ---- ILayerExtensions
  HRESULT get_ExtensionCount(LONG* n) override { return n ? (*n = static_cast<LONG>(m_extensions.size()), S_OK) : E_POINTER; }
  HRESULT get_Extension(LONG i, IUnknown** e) override {
    if (!e) return E_POINTER;
    *e = nullptr;
    if (i < 0 || static_cast<size_t>(i) >= m_extensions.size()) return E_INVALIDARG;
    m_extensions[i].CopyTo(e);
    return S_OK;
  }
  HRESULT AddExtension(IUnknown* e) override {
    if (!e) return E_POINTER;
    m_extensions.emplace_back(e);
    return S_OK;
  }
  HRESULT RemoveExtension(LONG i) override {
    if (i < 0 || static_cast<size_t>(i) >= m_extensions.size()) return E_INVALIDARG;
    // Later extensions move down by one: after removing index 1 of three, the former index 2 is
    // index 1. A loop that removes several should run from the end.
    m_extensions.erase(m_extensions.begin() + i);
    return S_OK;
  }

  // ---- IPersistStream: version 1 (2 for a layer of heights), kind, name,
  // path, definition query, flags, scales, (version 2) the heights flag, then
  // (group) the members and the persistable extensions.
  HRESULT GetClassID(CLSID* id) override {
    if (!id) return E_POINTER;
    *id = m_kind == Kind::kRaster ? CLSID_RasterLayer : m_kind == Kind::kFeature ? CLSID_FeatureLayer : CLSID_GroupLayer;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_FALSE; }
  // ---- ILayerPathBase: a data path below the base folder is stored relative
  // to it (it opens again against the current folder the layer file or
  // document reader switches to).
  HRESULT put_PathBase(BSTR folder) override { return m_pathBase = Utf8(folder), S_OK; }
  // Gives the path as Save writes it. With base /maps/city the path /maps/city/roads.shp becomes
  // roads.shp, and a base ending in a slash gives the same. /maps/cityhall/roads.shp stays whole,
  // because the character after the base must be a slash. Only the base has its backslashes
  // turned, and the comparison respects case, so a path written differently is stored whole.
  std::string StoredPath() const {
    std::string base = m_pathBase;
    for (char& c : base)
      if (c == '\\') c = '/';
    if (base.empty() || m_path.size() <= base.size() || m_path.compare(0, base.size(), base) != 0) return m_path;
    if (base.back() != '/' && m_path[base.size()] != '/') return m_path;
    return m_path.substr(base.size() + (base.back() == '/' ? 0 : 1));
  }
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    // The field order and widths are the stream format and must match Load exactly. Version 2 is
    // written only for a layer of heights, so other layers keep the version 1 layout. After the
    // first failed write, ok stays false and nothing more is written.
    bool ok = io::Write<uint16_t>(s, m_surface ? 2 : 1) && io::Write<int32_t>(s, static_cast<int32_t>(m_kind)) &&
              io::WriteString(s, m_name) && io::WriteString(s, StoredPath()) && io::WriteString(s, m_definition) &&
              io::Write<uint8_t>(s, m_visible) && io::Write<uint8_t>(s, m_cached) && io::Write<uint8_t>(s, m_selectable) &&
              io::Write(s, m_minScale) && io::Write(s, m_maxScale);
    if (m_surface) ok = ok && io::Write<uint8_t>(s, 1);
    ok = ok && io::Write<uint32_t>(s, static_cast<uint32_t>(m_members.size()));
    for (const auto& m : m_members) ok = ok && SUCCEEDED(SaveObject(s, m.get()));
    // Gathered first because the count precedes the objects in the stream. Extensions that cannot
    // persist are left out of both, so Load does not wait for objects that were never written.
    std::vector<IUnknown*> persistable;
    for (const auto& e : m_extensions)
      if (QueryAs<IPersistStream>(e.get())) persistable.push_back(e.get());
    ok = ok && io::Write<uint32_t>(s, static_cast<uint32_t>(persistable.size()));
    for (IUnknown* e : persistable) ok = ok && SUCCEEDED(SaveObject(s, e));
    return ok ? S_OK : STG_E_WRITEFAULT;
  }
  // Expects a newly created layer of the same kind as the stream: members and extensions are
  // appended to those already there, and a failure partway leaves the fields read so far in place.
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    int32_t kind = 0;
    uint8_t visible = 1, cached = 0, selectable = 1;
    uint8_t surface = 0;
    // A version 1 stream has no heights flag, so it is read only for version 2 and otherwise stays
    // 0. The kind in the stream must equal this object's own, which was fixed by its class id.
    if (!io::Read(s, version) || (version != 1 && version != 2) || !io::Read(s, kind) ||
        kind != static_cast<int32_t>(m_kind) || !io::ReadString(s, m_name) || !io::ReadString(s, m_path) ||
        !io::ReadString(s, m_definition) || !io::Read(s, visible) || !io::Read(s, cached) || !io::Read(s, selectable) ||
        !io::Read(s, m_minScale) || !io::Read(s, m_maxScale) || (version == 2 && !io::Read(s, surface)))
      return E_FAIL;
    // The heights flag has a meaning only for feature layers and is dropped for the other kinds.
    m_surface = surface != 0 && m_kind == Kind::kFeature;
    m_visible = visible, m_cached = cached, m_selectable = selectable;
    // A path stored relative to its file's folder (the current folder while
    // the file is read) is kept whole from here on.
    if (!m_path.empty() && m_path[0] != '/' && m_path[0] != '\\') {
      // With the current folder /maps/city, roads.shp becomes /maps/city/roads.shp and
      // ../roads.shp becomes /maps/roads.shp. This is done before the data is opened and means
      // later changes of folder do not matter. If the folder cannot be determined, the path stays
      // as stored.
      std::error_code ec;
      const std::filesystem::path whole = std::filesystem::absolute(m_path, ec);
      if (!ec) m_path = whole.lexically_normal().string();
    }
    // A stored query that fails the check is dropped instead of failing the load, as Search could
    // not combine it. The layer then opens unfiltered.
    if (!IsBalancedWhereClause(m_definition)) m_definition.clear();
    uint32_t n = 0;
    // The limit keeps a damaged count from driving a very long loop: 100000 is accepted and 100001
    // fails. The count is present for every kind, since Save writes it even when there are no
    // members.
    if (!io::Read(s, n) || n > 100000) return E_FAIL;
    for (uint32_t i = 0; i < n; ++i) {
      Ref<ILayer> l;
      // One member that cannot be read fails the whole load, because the position of the next
      // object in the stream is then unknown.
      if (FAILED(LoadObject(s, ILayer::kIID, l.put_void()))) return E_FAIL;
      m_members.push_back(l);
    }
    if (!io::Read(s, n) || n > 100000) return E_FAIL;
    for (uint32_t i = 0; i < n; ++i) {
      Ref<IUnknown> e;
      if (FAILED(LoadObject(s, IID_IUnknown, e.put_void()))) return E_FAIL;
      m_extensions.push_back(e);
    }
    // The data is opened again from its file; a file gone since makes an invalid layer.
    if (m_kind == Kind::kRaster && !m_path.empty()) OpenRaster(m_path.c_str(), m_raster.put());
    if (m_kind == Kind::kFeature && !m_path.empty()) OpenFeatureClass(m_path.c_str(), nullptr, m_class.put());
    // Success here means the settings were read, not that the data opened; get_Valid tells that.
    // The name and path are kept, so a layer whose file is missing can still be saved again.
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    size->QuadPart = 1 << 20;
    return S_OK;
  }

 private:
  // Private, so outside code cannot delete a layer or place one on the stack. Lifetime goes by
  // reference count.
  ~Layer() = default;
};

// The kind is a template argument so that each class id gets a plain function with the signature
// the registration expects. The result is an empty layer that still needs its data set or a Load.
// Aggregation is refused.
template <Kind kKind>
HRESULT CreateLayer(IUnknown* outer, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* l = new (std::nothrow) Layer(kKind);
  if (!l) return E_OUTOFMEMORY;
  return HandOut(l->Base(), iid, ppv);
}

// Cuts the folder and the last extension: /maps/roads.shp gives roads and a.tar.gz gives a.tar. A
// name whose only dot comes first, such as .hidden, is kept whole so that it does not become
// empty.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

HRESULT OpenLayerFromFile(const char* path, ILayer** layer) {
  if (!layer) return E_POINTER;
  *layer = nullptr;
  if (!path || !*path) return E_INVALIDARG;
  Ref<IFeatureClass> fc;
  Ref<IRaster> raster;
  Kind kind;
  // Raster is tried first, so a file that both openers accept becomes a raster layer. If neither
  // accepts it, no layer is made.
  if (SUCCEEDED(OpenRaster(path, raster.put()))) {
    kind = Kind::kRaster;
  } else if (SUCCEEDED(OpenFeatureClass(path, nullptr, fc.put()))) {
    kind = Kind::kFeature;
  } else {
    return E_FAIL;
  }
  // The object is returned below without a further AddRef, so the caller takes over the reference
  // it was created with and must release it.
  auto* l = new Layer(kind);
  l->m_name = BaseName(path);
  l->m_path = path;
  l->m_raster = raster;
  l->m_class = fc;
  *layer = l->Base();
  return S_OK;
}

std::string LayerDataPath(ILayer* layer) {
  if (layer == nullptr) return {};
  Ref<IPersistStream> persist = QueryAs<IPersistStream>(layer);
  CLSID id{};
  // The class id check is what justifies the cast below, as it picks out the three kinds built
  // from this class. A different implementation reporting one of these ids would break that
  // assumption. Other layers give an empty path.
  if (!persist || FAILED(persist->GetClassID(&id)) ||
      (id != CLSID_RasterLayer && id != CLSID_FeatureLayer && id != CLSID_GroupLayer))
    return {};
  return static_cast<Layer*>(persist.get())->m_path;
}

// Turns a feature layer into a layer of heights. From then on it answers ISurfaceLayer2,
// get_Extent first has the class update its stored extent, and Save writes version 2. Call it
// before the layer is handed to code that asks for that interface.
HRESULT GiveFeatureLayerSurface(ILayer* layer) {
  Ref<IPersistStream> persist = QueryAs<IPersistStream>(layer);
  CLSID id{};
  if (!persist || FAILED(persist->GetClassID(&id)) || id != CLSID_FeatureLayer) return E_INVALIDARG;
  static_cast<Layer*>(persist.get())->m_surface = true;
  return S_OK;
}

// Has to run before any of the three layers is created by class id, which includes reading saved
// layers back. OpenLayerFromFile builds its layer directly and does not depend on it.
void RegisterLayerClasses() {
  nimbrel::com::RegisterClassCreator(CLSID_RasterLayer, CreateLayer<Kind::kRaster>);
  nimbrel::com::RegisterClassCreator(CLSID_FeatureLayer, CreateLayer<Kind::kFeature>);
  nimbrel::com::RegisterClassCreator(CLSID_GroupLayer, CreateLayer<Kind::kGroup>);
}

}  // namespace nimbrel::om
