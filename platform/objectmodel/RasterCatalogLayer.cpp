// The raster catalog layer over a tile index.
#include "platform/objectmodel/RasterCatalogLayer.h"

#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/CatalogRaster.h"
#include "platform/objectmodel/LayerExtensionList.h"
#include "platform/objectmodel/RasterCatalog.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

// A null BSTR gives an empty string. The length comes from SysStringLen rather than a search for a
// terminator, so zero characters inside the text are passed to the conversion too.
std::string Utf8(BSTR s) { return s ? nimbrel::win::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string(); }
// The caller owns the result and must free it with SysFreeString or hand it on through an out
// parameter. The length passed is in UTF-16 units, not in the UTF-8 bytes of the argument.
BSTR Alloc(const std::string& s) {
  const std::u16string w = nimbrel::win::Utf8ToUtf16(s);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}
// VARIANT_TRUE is -1, so a C++ bool, which converts to 1, can't be stored in a VARIANT_BOOL as it
// is.
VARIANT_BOOL VB(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// One object serves as the layer, its item table, its display settings and its persisted form.
// Open sets catalog_, the feature class of footprints that drawing, extent and validity rest on;
// AllItems builds the item collection from it on first use. The definition expression narrows what
// Draw shows, while the item table, extent and count ignore it. Without an open index the object
// still exists and keeps its settings, but get_Valid answers false and the item calls fail.
class CatalogLayer final : public IRasterCatalogLayer,
                           public IRasterCatalogItems,
                           public IRasterCatalogDisplay,
                           public IRasterCatalogDefinition,
                           public IRasterCatalogItemRenderer,
                           public ILayerExtentSource,
                           public ILayerExtensions,
                           public IPersistStream {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Not the collection interface ({605BC37A-...}): the display would add
    // such a layer as a collection of member layers.
    if (riid == IID_IUnknown || riid == ILayer::kIID || riid == IRasterCatalogLayer::kIID)
      return static_cast<IRasterCatalogLayer*>(this);
    // With several bases, each interface sits at its own address inside the object. The result
    // travels as void*, so the cast to the exact base has to happen here; returning plain this
    // would give callers the wrong function table.
    if (riid == IRasterCatalogItems::kIID) return static_cast<IRasterCatalogItems*>(this);
    if (riid == IRasterCatalogDisplay::kIID) return static_cast<IRasterCatalogDisplay*>(this);
    if (riid == IRasterCatalogDefinition::kIID) return static_cast<IRasterCatalogDefinition*>(this);
    if (riid == IRasterCatalogItemRenderer::kIID) return static_cast<IRasterCatalogItemRenderer*>(this);
    if (riid == ILayerExtentSource::kIID) return static_cast<ILayerExtentSource*>(this);
    if (riid == ILayerExtensions::kIID) return static_cast<ILayerExtensions*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }

  // Replaces the index. The path is stored before anything can fail, and the cached items are
  // dropped along with the old table, since AllItems would otherwise go on serving items of the
  // previous index.
  HRESULT Open(const std::string& path) {
    path_ = path;
    catalog_ = Ref<IFeatureClass>();
    all_ = Ref<IRasterCatalogItemCollection>();
    if (FAILED(OpenFeatureClass(path.c_str(), nullptr, catalog_.put())) || !catalog_) return E_FAIL;
    Ref<IFields> fields;
    LONG field = -1;
    catalog_->get_Fields(fields.put());
    BSTR name = Alloc("location");
    if (fields) fields->FindField(name, &field);
    SysFreeString(name);
    // The field index stays at -1 when there is no "location" field. Such a table can't say where
    // its rasters are, so it is let go again and the layer remains invalid instead of half open.
    if (field < 0) {
      catalog_ = Ref<IFeatureClass>();
      return E_FAIL;
    }
    return S_OK;
  }

  // ---- ILayer
  HRESULT get_Name(BSTR* n) override { return n ? (*n = Alloc(name_), S_OK) : E_POINTER; }
  HRESULT put_Name(BSTR n) override { return name_ = Utf8(n), S_OK; }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return v ? (*v = VB(static_cast<bool>(catalog_)), S_OK) : E_POINTER; }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return get_Extent(e); }
  HRESULT get_MinimumScale(double* s) override { return s ? (*s = minScale_, S_OK) : E_POINTER; }
  HRESULT put_MinimumScale(double s) override { return minScale_ = s, S_OK; }
  HRESULT get_MaximumScale(double* s) override { return s ? (*s = maxScale_, S_OK) : E_POINTER; }
  HRESULT put_MaximumScale(double s) override { return maxScale_ = s, S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return v ? (*v = VB(visible_), S_OK) : E_POINTER; }
  HRESULT put_Visible(VARIANT_BOOL v) override { return visible_ = v != VARIANT_FALSE, S_OK; }
  HRESULT get_Cached(VARIANT_BOOL* v) override { return v ? (*v = VB(cached_), S_OK) : E_POINTER; }
  HRESULT put_Cached(VARIANT_BOOL v) override { return cached_ = v != VARIANT_FALSE, S_OK; }
  // Accepted without effect: the layer keeps no reference of its own, and get_SpatialReference
  // goes on answering with that of the index.
  HRESULT putref_SpatialReference(ISpatialReference*) override { return S_OK; }
  // Phase 1: the footprints of the items that pass the definition
  // expression, drawn with the default fill symbol as a polygon layer
  // would; the drawing display has no operation for images, so the items'
  // images are never drawn here. Other phases draw nothing.
  HRESULT Draw(LONG phase, IUnknown* display, IUnknown* cancel) override {
    if (phase != 1) return S_OK;
    if (!catalog_) return E_FAIL;
    // A temporary feature layer does the drawing and goes at the end of the call, so each draw
    // picks up the current definition expression.
    Ref<IFeatureLayer> footprints;
    HRESULT hr = PlinCreateInstance(CLSID_FeatureLayer, nullptr, CLSCTX_ALL, IFeatureLayer::kIID, footprints.put_void());
    if (FAILED(hr)) return hr;
    footprints->putref_FeatureClass(catalog_.get());
    BSTR where = Alloc(definition_);
    hr = footprints->put_DefinitionQuery(where);
    SysFreeString(where);
    // A refused expression ends the draw with its error; going on would show the footprints
    // unfiltered.
    if (FAILED(hr)) return hr;
    return footprints->Draw(1, display, cancel);
  }

  // ---- IRasterCatalogLayer
  HRESULT get_ItemTable(IRasterCatalogItems** items) override {
    if (items == nullptr) return E_POINTER;
    *items = static_cast<IRasterCatalogItems*>(this);
    // The table is this same object under another interface, so the reference counted here belongs
    // to the caller and keeps the whole layer alive until it is released.
    AddRef();
    return S_OK;
  }
  HRESULT get_RasterCatalog(IFeatureClass** catalog) override {
    if (catalog == nullptr) return E_POINTER;
    catalog_.CopyTo(catalog);
    return catalog_ ? S_OK : E_FAIL;
  }
  // Every call makes a new renderer, so changes a caller makes to one don't reach the layer or
  // other callers. GetItemRenderer differs in choosing the kind from the item's own raster.
  HRESULT get_Renderer(IRasterRenderer** renderer) override {
    if (renderer == nullptr) return E_POINTER;
    *renderer = nullptr;
    Ref<IRasterRenderer> made;
    if (FAILED(PlinCreateInstance(CLSID_RasterRenderer, nullptr, CLSCTX_ALL, IRasterRenderer::kIID, made.put_void())))
      return E_FAIL;
    made->put_Kind(0);  // items are drawn as colour images
    *renderer = made.detach();
    return S_OK;
  }

  // ---- IRasterCatalogItems: every item of the index, unfiltered.
  HRESULT get_ItemCount(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return AllItems() ? all_->get_Count(count) : E_FAIL;
  }
  HRESULT GetItem(LONG id, IUnknown** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    LONG count = 0;
    if (!AllItems()) return E_FAIL;
    all_->get_Count(&count);
    // Ids are not positions, so the items are searched in order. With ids 5, 8 and 9, asking for 8
    // skips index 0 and stops at index 1. An item that can't be fetched or gives no id is passed
    // over, and the test order keeps get_Id from running on an item that failed to load.
    for (LONG i = 0; i < count; ++i) {
      Ref<IRasterCatalogItem> one;
      LONGLONG oid = -1;
      if (FAILED(all_->get_Item(i, one.put())) || FAILED(one->get_Id(&oid)) || oid != id) continue;
      Ref<IRaster> raster;
      // The id exists but its raster can't be had: E_FAIL, distinct from the E_INVALIDARG below
      // for an id that no item carries.
      if (FAILED(one->get_Raster(raster.put())) || !raster) return E_FAIL;
      *item = raster.detach();
      return S_OK;
    }
    return E_INVALIDARG;
  }
  HRESULT get_ItemId(LONG index, LONG* id) override {
    if (id == nullptr) return E_POINTER;
    *id = -1;
    Ref<IRasterCatalogItem> one;
    LONGLONG oid = -1;
    if (!AllItems() || FAILED(all_->get_Item(index, one.put())) || !one) return E_INVALIDARG;
    one->get_Id(&oid);
    *id = static_cast<LONG>(oid);
    return S_OK;
  }

  // ---- IRasterCatalogDisplay
  HRESULT get_DisplaySetting(LONG* v) override { return v ? (*v = displaySetting_, S_OK) : E_POINTER; }
  HRESULT put_DisplaySetting(LONG v) override { return displaySetting_ = v, S_OK; }
  HRESULT get_FootprintsOnly(VARIANT_BOOL* v) override { return v ? (*v = VB(footprintsOnly_), S_OK) : E_POINTER; }
  HRESULT put_FootprintsOnly(VARIANT_BOOL v) override { return footprintsOnly_ = v != VARIANT_FALSE, S_OK; }
  HRESULT get_DisplayCount(LONG* v) override { return v ? (*v = displayCount_, S_OK) : E_POINTER; }
  // A negative count is refused and the old value stays; zero is allowed. Load keeps the same rule
  // by turning a negative stored count into 0.
  HRESULT put_DisplayCount(LONG v) override { return v < 0 ? E_INVALIDARG : (displayCount_ = v, S_OK); }

  // ---- IRasterCatalogDefinition
  HRESULT get_DefinitionExpression(BSTR* w) override { return w ? (*w = Alloc(definition_), S_OK) : E_POINTER; }
  HRESULT put_DefinitionExpression(BSTR w) override {
    const std::string where = Utf8(w);
    // The check comes before the assignment, so a refused expression leaves the previous one in
    // force. A null BSTR arrives here as an empty string.
    if (!IsBalancedWhereClause(where)) return E_INVALIDARG;
    definition_ = where;
    return S_OK;
  }

  // ---- IRasterCatalogItemRenderer
  HRESULT GetItemRenderer(IRaster* item, IRasterRenderer** renderer) override {
    if (renderer == nullptr) return E_POINTER;
    return CreateDefaultRenderer(item, renderer);
  }

  // ---- ILayerExtentSource
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (sr == nullptr) return E_POINTER;
    *sr = nullptr;
    // The extent and reference are asked of the feature class each time rather than kept here. The
    // definition expression plays no part, so the extent is that of the whole index.
    Ref<ILayerExtentSource> s = QueryAs<ILayerExtentSource>(catalog_.get());
    return s ? s->get_SpatialReference(sr) : E_FAIL;
  }
  HRESULT get_Extent(IEnvelope** e) override {
    if (e == nullptr) return E_POINTER;
    *e = nullptr;
    Ref<ILayerExtentSource> s = QueryAs<ILayerExtentSource>(catalog_.get());
    return s ? s->get_Extent(e) : E_FAIL;
  }

  // ---- ILayerExtensions
  HRESULT get_ExtensionCount(LONG* n) override { return extensions_.Count(n); }
  HRESULT get_Extension(LONG i, IUnknown** e) override { return extensions_.Get(i, e); }
  HRESULT AddExtension(IUnknown* e) override { return extensions_.Add(e); }
  HRESULT RemoveExtension(LONG i) override { return extensions_.Remove(i); }

  // ---- IPersistStream: version 1, name, index path, definition
  // expression, display setting, footprints flag, display count, visible,
  // scales, then the persistable extensions.
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_RasterCatalogLayer, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Save(IStream* s, BOOL) override {
    if (s == nullptr) return E_POINTER;
    // The order and widths must match Load exactly, since the stream carries no field tags. The
    // chain stops at the first failed write. The cached flag is not stored.
    bool ok = io::Write<uint16_t>(s, 1) && io::WriteString(s, name_) && io::WriteString(s, path_) &&
              io::WriteString(s, definition_) && io::Write<int32_t>(s, displaySetting_) &&
              io::Write<uint8_t>(s, footprintsOnly_) && io::Write<int32_t>(s, displayCount_) &&
              io::Write<uint8_t>(s, visible_) && io::Write(s, minScale_) && io::Write(s, maxScale_);
    // Extensions that can't persist are sorted out first because the count precedes the objects.
    // With three extensions, one of them without IPersistStream, the stream says 2 and two objects
    // follow; writing 3 would make Load read past them.
    std::vector<IUnknown*> persistable;
    for (const auto& e : extensions_.Items())
      if (QueryAs<IPersistStream>(e.get())) persistable.push_back(e.get());
    ok = ok && io::Write<uint32_t>(s, static_cast<uint32_t>(persistable.size()));
    for (IUnknown* e : persistable) ok = ok && SUCCEEDED(SaveObject(s, e));
    return ok ? S_OK : STG_E_WRITEFAULT;
  }
  HRESULT Load(IStream* s) override {
    if (s == nullptr) return E_POINTER;
    uint16_t version = 0;
    int32_t setting = 0, count = 0;
    uint8_t footprints = 0, visible = 1;
    std::string path;
    if (!io::Read(s, version) || version != 1 || !io::ReadString(s, name_) || !io::ReadString(s, path) ||
        !io::ReadString(s, definition_) || !io::Read(s, setting) || !io::Read(s, footprints) || !io::Read(s, count) ||
        !io::Read(s, visible) || !io::Read(s, minScale_) || !io::Read(s, maxScale_))
      return E_FAIL;
    // A stored expression gets the same test as one set by a caller. One that fails is dropped and
    // loading continues, leaving the layer unfiltered.
    if (!IsBalancedWhereClause(definition_)) definition_.clear();
    displaySetting_ = setting, footprintsOnly_ = footprints != 0, displayCount_ = count < 0 ? 0 : count;
    visible_ = visible != 0;
    uint32_t n = 0;
    // The limit stops a damaged count from driving a huge loop of object loads.
    if (!io::Read(s, n) || n > 100000) return E_FAIL;
    for (uint32_t i = 0; i < n; ++i) {
      Ref<IUnknown> e;
      if (FAILED(LoadObject(s, IID_IUnknown, e.put_void()))) return E_FAIL;
      extensions_.Add(e.get());
    }
    // The index is opened again; one gone since makes an invalid layer.
    if (!path.empty()) Open(path);
    // The path is kept even when the index didn't open, so saving the layer again doesn't lose it.
    path_ = path;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (size == nullptr) return E_POINTER;
    size->QuadPart = 1 << 20;
    return S_OK;
  }

  std::string name_;

 private:
  ~CatalogLayer() = default;

  // Builds the collection on first need and keeps it for later calls. After a failure all_ stays
  // empty, so the next call tries again. The catalog must be given to the raster before its items
  // are asked for.
  bool AllItems() {
    if (all_) return true;
    if (!catalog_) return false;
    Ref<ICatalogRaster> raster;
    if (FAILED(PlinCreateInstance(CLSID_CatalogRaster, nullptr, CLSCTX_ALL, ICatalogRaster::kIID, raster.put_void())))
      return false;
    raster->putref_Catalog(catalog_.get());
    return SUCCEEDED(raster->get_Items(all_.put())) && all_;
  }

  std::string path_, definition_;
  Ref<IFeatureClass> catalog_;
  // Belongs to the current catalog_ and must be cleared whenever that changes, as Open does.
  Ref<IRasterCatalogItemCollection> all_;
  LayerExtensionList extensions_;
  LONG displaySetting_ = 0, displayCount_ = 9;
  bool footprintsOnly_ = false, visible_ = true, cached_ = false;
  double minScale_ = 0, maxScale_ = 0;
};

// Drops the folder and the last extension: "/data/tiles.v2.shp" gives "tiles.v2". A name whose
// only dot comes first, such as ".index", stays whole, as cutting there would leave nothing.
std::string BaseName(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

HRESULT OpenRasterCatalogLayer(const char* indexPath, ILayer** layer) {
  if (layer == nullptr) return E_POINTER;
  *layer = nullptr;
  if (indexPath == nullptr || *indexPath == 0) return E_INVALIDARG;
  // AllItems creates the catalog raster by class id, so its class has to be registered before the
  // layer is used.
  RegisterCatalogRasterClasses();
  std::error_code ec;
  // Save stores this path, so it is made absolute to keep a reload independent of the working
  // directory. From /work, "a/../tiles.shp" becomes "/work/tiles.shp". With the error code
  // overload a failure gives an empty path instead of an exception.
  const std::string path = std::filesystem::absolute(indexPath, ec).lexically_normal().string();
  auto* made = new (std::nothrow) CatalogLayer();
  if (made == nullptr) return E_OUTOFMEMORY;
  if (FAILED(made->Open(path))) {
    // The destructor is private, so the object is given up through its reference count; on success
    // that first reference passes to the caller.
    made->Release();
    return E_FAIL;
  }
  made->name_ = BaseName(path);
  *layer = static_cast<IRasterCatalogLayer*>(made);
  return S_OK;
}

void RegisterRasterCatalogLayerClasses() {
  static std::once_flag once;
  // Repeated or concurrent calls register once. The catalog raster classes are included because a
  // layer created by class id and then loaded doesn't pass through OpenRasterCatalogLayer.
  std::call_once(once, [] {
    RegisterCatalogRasterClasses();
    RegisterCreatable<CatalogLayer>(CLSID_RasterCatalogLayer);
  });
}

}  // namespace nimbrel::om
