// The catalog raster: items of a footprint table, their rasters, and the
// mosaic of the filtered items as a GDAL VRT built in memory.
#include "platform/objectmodel/CatalogRaster.h"

#include <cpl_vsi.h>
#include <gdal_utils.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/DataStore.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

namespace fs = std::filesystem;

// The length comes from SysStringLen, so embedded zeros survive; a null BSTR becomes an empty
// string.
std::string Utf8(BSTR s) { return s ? nimbrel::win::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string(); }
// The caller owns the returned BSTR and must free it or hand it on.
BSTR Alloc(const std::string& s) {
  const std::u16string w = nimbrel::win::Utf8ToUtf16(s);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// Only the text is lowered, so the prefix must be given in lower case: "/VSIZIP/a" matches "/vsi".
// A text shorter than the prefix does not match.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != 0; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// "scheme:" or "DRIVER:" in front: a URL or a GDAL connection string.
bool HasSchemePrefix(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '.' && c != '-' && c != '_') return false;
  }
  return false;
}

// One row of the footprint table, copied out so that items need no cursor or feature. LoadItems
// sets hasArea only for a footprint of positive width and height.
struct ItemRecord {
  LONGLONG id = -1;
  std::string location;
  WKSEnvelope extent{};
  bool hasArea = false;
};

// The rasters of the items, opened once and shared by every item object of
// one catalog raster (an item's bands are read once).
struct ItemRasters {
  // Guards both maps below; the folder is set by putref_Catalog before any item can see this
  // object.
  std::mutex mutex;
  std::string folder;
  std::map<LONGLONG, Ref<IRaster>> opened;
  // Only the presence of a key counts. A failure is remembered for the life of this object, so a
  // bad file is not tried again on each draw.
  std::map<LONGLONG, bool> refused;

  // The lock is held while a raster opens, so two threads asking for the same item get one raster,
  // and other items wait meanwhile.
  HRESULT Get(const ItemRecord& r, IRaster** raster) {
    std::lock_guard lock(mutex);
    *raster = nullptr;
    if (auto it = opened.find(r.id); it != opened.end()) {
      it->second.CopyTo(raster);
      return S_OK;
    }
    if (refused.count(r.id) != 0) return E_FAIL;
    std::string path;
    Ref<IRaster> opening;
    // The order matters: OpenRaster is reached only with a path that ResolveCatalogLocation has
    // accepted.
    if (!ResolveCatalogLocation(folder, r.location, &path) || FAILED(OpenRaster(path.c_str(), opening.put())) ||
        !opening) {
      refused[r.id] = true;
      return E_FAIL;
    }
    opened[r.id] = opening;
    opening.CopyTo(raster);
    return S_OK;
  }
};

// Holds its own copy of the record and a share of the raster cache, so it stays usable after the
// catalog raster changes its filter or is released.
class CatalogItem final : public IRasterCatalogItem {
 public:
  CatalogItem(ItemRecord record, Ref<ISpatialReference> sr, std::shared_ptr<ItemRasters> rasters)
      : record_(std::move(record)), sr_(std::move(sr)), rasters_(std::move(rasters)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IRasterCatalogItem::kIID) ? static_cast<IRasterCatalogItem*>(this) : nullptr;
  }
  HRESULT get_Extent(IEnvelope** e) override {
    if (e == nullptr) return E_POINTER;
    const WKSEnvelope& x = record_.extent;
    return CreateEnvelope(x.XMin, x.YMin, x.XMax, x.YMax, sr_.get(), e);
  }
  HRESULT get_Raster(IRaster** raster) override {
    if (raster == nullptr) return E_POINTER;
    return rasters_->Get(record_, raster);
  }
  HRESULT get_Id(LONGLONG* id) override { return id ? (*id = record_.id, S_OK) : E_POINTER; }

 private:
  ~CatalogItem() = default;
  ItemRecord record_;
  Ref<ISpatialReference> sr_;
  std::shared_ptr<ItemRasters> rasters_;
};

// A snapshot of the records at the time of the call; later changes to the catalog or filter do not
// reach it. Selections made from it share the same raster cache.
class ItemCollection final : public IRasterCatalogItemCollection {
 public:
  ItemCollection(std::vector<ItemRecord> records, Ref<ISpatialReference> sr, std::shared_ptr<ItemRasters> rasters)
      : records_(std::move(records)), sr_(std::move(sr)), rasters_(std::move(rasters)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IRasterCatalogItemCollection::kIID)
               ? static_cast<IRasterCatalogItemCollection*>(this)
               : nullptr;
  }
  HRESULT get_Count(LONG* n) override { return n ? (*n = static_cast<LONG>(records_.size()), S_OK) : E_POINTER; }
  HRESULT get_Item(LONG index, IRasterCatalogItem** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= records_.size()) return E_INVALIDARG;
    *item = new CatalogItem(records_[index], sr_, rasters_);
    return S_OK;
  }
  // Brings the area into the catalog's reference if needed, then tests each footprint in turn,
  // which keeps the table's order. No match gives an empty collection and S_OK.
  HRESULT SelectByExtent(IEnvelope* area, IRasterCatalogItemCollection** selected) override {
    if (selected == nullptr) return E_POINTER;
    *selected = nullptr;
    if (area == nullptr) return E_INVALIDARG;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // Starts as true so that a failing get_IsEmpty counts as an empty area.
    VARIANT_BOOL empty = VARIANT_TRUE;
    area->get_IsEmpty(&empty);
    if (empty) return E_INVALIDARG;
    Ref<ISpatialReference> areaSr;
    area->get_SpatialReference(areaSr.put());
    area->QueryCoords(&x0, &y0, &x1, &y1);
    // When either side has no reference, the coordinates are compared as they stand.
    if (areaSr && sr_ && !SameSpatialReference(areaSr.get(), sr_.get())) {
      Ref<IEnvelope> copy;
      // Projects a copy, so the caller's envelope keeps its coordinates and reference.
      if (FAILED(CreateEnvelope(x0, y0, x1, y1, areaSr.get(), copy.put())) || FAILED(copy->Project(sr_.get())))
        return E_FAIL;
      copy->get_IsEmpty(&empty);
      if (empty) return E_FAIL;
      copy->QueryCoords(&x0, &y0, &x1, &y1);
    }
    if (!(x0 <= x1) || !(y0 <= y1)) return E_FAIL;  // NaN corners
    std::vector<ItemRecord> meeting;
    for (const ItemRecord& r : records_) {
      const WKSEnvelope& e = r.extent;
      // The comparisons are strict, so touching edges do not meet: a footprint of x 0 to 10 misses
      // an area of x 10 to 20. An area without width still meets a footprint around it, such as x
      // 5 to 5.
      if (r.hasArea && e.XMin < x1 && e.XMax > x0 && e.YMin < y1 && e.YMax > y0) meeting.push_back(r);
    }
    *selected = new ItemCollection(std::move(meeting), sr_, rasters_);
    return S_OK;
  }

 private:
  ~ItemCollection() = default;
  std::vector<ItemRecord> records_;
  Ref<ISpatialReference> sr_;
  std::shared_ptr<ItemRasters> rasters_;
};

// Shared by all catalog rasters of the process, so that each mosaic gets its own name in GDAL's
// process-wide memory file system.
std::atomic<uint64_t> mosaicSerial{0};

// Works lazily: the setters only store values and drop what depends on them. LoadItems then reads
// the rows when items or pixels are first asked for, and Mosaic builds one raster from them, to
// which the raster interfaces delegate.
class CatalogRaster final : public ICatalogRaster, public IRaster, public IRasterProps, public IRasterBandCollection {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Each of the four bases carries an IUnknown, so the identity query must give the same one
    // every time.
    if (riid == IID_IUnknown || riid == ICatalogRaster::kIID) return static_cast<ICatalogRaster*>(this);
    if (riid == IRaster::kIID) return static_cast<IRaster*>(this);
    if (riid == IRasterProps::kIID) return static_cast<IRasterProps*>(this);
    if (riid == IRasterBandCollection::kIID) return static_cast<IRasterBandCollection*>(this);
    return nullptr;
  }

  // ---- ICatalogRaster
  HRESULT putref_Catalog(IFeatureClass* catalog) override {
    catalog_ = Ref<IFeatureClass>(catalog);
    // A fresh cache instead of a cleared one: items handed out earlier keep the old folder and
    // rasters, and object ids of the new catalog cannot hit old entries.
    rasters_ = std::make_shared<ItemRasters>();
    rasters_->folder = CatalogFolder(catalog);
    sr_ = Ref<ISpatialReference>();
    if (Ref<ILayerExtentSource> view = QueryAs<ILayerExtentSource>(catalog)) view->get_SpatialReference(sr_.put());
    Invalidate();
    return S_OK;
  }
  HRESULT put_FilterText(BSTR where) override {
    const std::string text = Utf8(where);
    // Checked before anything is stored, so a refused clause leaves the filter and the built
    // mosaic as they were.
    if (!IsBalancedWhereClause(text)) return E_INVALIDARG;
    // Setting the same text again keeps the records and the mosaic, which are costly to rebuild.
    if (text != filter_) {
      filter_ = text;
      Invalidate();
    }
    return S_OK;
  }
  HRESULT get_FilterText(BSTR* where) override { return where ? (*where = Alloc(filter_), S_OK) : E_POINTER; }
  HRESULT put_DisplaySetting(LONG setting) override { return displaySetting_ = setting, S_OK; }
  HRESULT get_DisplaySetting(LONG* setting) override { return setting ? (*setting = displaySetting_, S_OK) : E_POINTER; }
  HRESULT put_Option(LONG, VARIANT_BOOL on) override { return option_ = on != 0, S_OK; }
  HRESULT put_MosaicSetting(LONG setting) override { return mosaicSetting_ = setting, S_OK; }
  // Needs no Invalidate: the type is applied when a block is created, and the mosaic itself does
  // not depend on it.
  HRESULT put_PixelType(LONG type) override { return pixelType_ = type, S_OK; }
  HRESULT get_Items(IRasterCatalogItemCollection** items) override {
    if (items == nullptr) return E_POINTER;
    *items = nullptr;
    // The collection also holds rows without area or with a refused location, which the mosaic
    // leaves out; for the latter get_Raster fails.
    if (!LoadItems()) return E_FAIL;
    *items = new ItemCollection(records_, sr_, rasters_);
    return S_OK;
  }

  // ---- IRasterProps, of the mosaic
  HRESULT get_Width(LONG* v) override { return Props() ? props_->get_Width(v) : E_FAIL; }
  // This and the other setters below write to the current mosaic's properties, so their values are
  // lost when a new catalog or filter drops that mosaic.
  HRESULT put_Width(LONG v) override { return Props() ? props_->put_Width(v) : E_FAIL; }
  HRESULT get_Height(LONG* v) override { return Props() ? props_->get_Height(v) : E_FAIL; }
  HRESULT put_Height(LONG v) override { return Props() ? props_->put_Height(v) : E_FAIL; }
  HRESULT get_PixelType(LONG* v) override {
    if (v == nullptr) return E_POINTER;
    // An override is answered without building the mosaic, so this can succeed where the other
    // properties fail.
    if (pixelType_ >= 0) return *v = pixelType_, S_OK;
    return Props() ? props_->get_PixelType(v) : E_FAIL;
  }
  HRESULT get_NoDataValue(VARIANT* v) override { return Props() ? props_->get_NoDataValue(v) : E_FAIL; }
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return Props() ? props_->get_SpatialReference(sr) : E_FAIL; }
  HRESULT put_SpatialReference(ISpatialReference* sr) override { return Props() ? props_->put_SpatialReference(sr) : E_FAIL; }
  HRESULT get_MeanCellSize(IPoint** size) override { return Props() ? props_->get_MeanCellSize(size) : E_FAIL; }
  HRESULT get_Extent(IEnvelope** e) override {
    if (e == nullptr) return E_POINTER;
    *e = nullptr;
    return Props() ? props_->get_Extent(e) : E_FAIL;
  }
  HRESULT put_Extent(IEnvelope* e) override { return Props() ? props_->put_Extent(e) : E_FAIL; }

  // ---- IRasterBandCollection
  HRESULT get_Count(LONG* n) override {
    // Asked of the mosaic on each call, so no band collection of a dropped mosaic is kept.
    Ref<IRasterBandCollection> b = Mosaic() ? mosaic_.As<IRasterBandCollection>() : Ref<IRasterBandCollection>();
    return b ? b->get_Count(n) : E_FAIL;
  }
  HRESULT Item(LONG index, IRasterBand** band) override {
    Ref<IRasterBandCollection> b = Mosaic() ? mosaic_.As<IRasterBandCollection>() : Ref<IRasterBandCollection>();
    return b ? b->Item(index, band) : E_FAIL;
  }

  // ---- IRaster
  HRESULT CreatePixelBlock(LONG width, LONG height, IPixelBlock** block) override {
    if (block == nullptr) return E_POINTER;
    *block = nullptr;
    if (!Mosaic()) return E_FAIL;
    HRESULT hr = mosaic_->CreatePixelBlock(width, height, block);
    // Every plane gets the override, so that the block agrees with what get_PixelType reports.
    if (SUCCEEDED(hr) && *block != nullptr && pixelType_ >= 0) {
      LONG planes = 0;
      (*block)->get_PlaneCount(&planes);
      for (LONG p = 0; p < planes; ++p) (*block)->put_PixelType(p, pixelType_);
    }
    return hr;
  }
  HRESULT Read(IPoint* origin, IPixelBlock* block) override { return Mosaic() ? mosaic_->Read(origin, block) : E_FAIL; }

 private:
  ~CatalogRaster() = default;

  // Must follow any change of catalog or filter. Clearing mosaicTried_ matters as much as dropping
  // the mosaic, since a failed attempt would otherwise stay final.
  void Invalidate() {
    recordsValid_ = false;
    mosaicTried_ = false;
    mosaic_ = Ref<IRaster>();
    props_ = Ref<IRasterProps>();
  }

  // Reads the filtered rows into records_. The valid flag is set only at the end, so after a
  // failure the next call starts again from an empty list.
  bool LoadItems() {
    if (recordsValid_) return true;
    records_.clear();
    if (!catalog_) return false;
    Ref<IFields> fields;
    // Stays -1 when the field is not found, which ends the load below.
    LONG locationField = -1;
    catalog_->get_Fields(fields.put());
    BSTR name = Alloc("location");
    if (fields) fields->FindField(name, &locationField);
    SysFreeString(name);
    if (locationField < 0) return false;
    Ref<IQueryFilter> filter;
    if (FAILED(PlinCreateInstance(CLSID_QueryFilter, nullptr, CLSCTX_ALL, IQueryFilter::kIID, filter.put_void())))
      return false;
    BSTR where = Alloc(filter_);
    filter->put_WhereClause(where);
    SysFreeString(where);
    Ref<IFeatureCursor> cursor;
    if (FAILED(catalog_->Search(filter.get(), VARIANT_FALSE, cursor.put())) || !cursor) return false;
    Ref<IFeature> feature;
    while (cursor->NextFeature(feature.put()) == S_OK && feature) {
      ItemRecord r;
      feature->get_OID(&r.id);
      VARIANT v;
      VariantInit(&v);
      // A null or non-text location leaves the string empty. The row is still kept, and
      // ResolveCatalogLocation refuses it later.
      if (SUCCEEDED(feature->get_Value(locationField, &v)) && v.vt == VT_BSTR) r.location = Utf8(v.bstrVal);
      VariantClear(&v);
      Ref<IEnvelope> e;
      // Starts as true, so a row whose extent cannot be had keeps a zero extent and no area.
      VARIANT_BOOL empty = VARIANT_TRUE;
      if (SUCCEEDED(feature->get_Extent(e.put())) && e) e->get_IsEmpty(&empty);
      if (!empty) {
        e->QueryCoords(&r.extent.XMin, &r.extent.YMin, &r.extent.XMax, &r.extent.YMax);
        // A point or an upright line has XMax equal to XMin and so counts as having no area.
        r.hasArea = r.extent.XMax > r.extent.XMin && r.extent.YMax > r.extent.YMin;
      }
      records_.push_back(std::move(r));
      // Emptied before the next fetch, so the loop's test on feature cannot pass on the previous
      // row.
      feature = Ref<IFeature>();
    }
    recordsValid_ = true;
    return true;
  }

  // The mosaic of the filtered items that can be read, built on first use
  // after the catalog or the filter changed.
  bool Mosaic() {
    if (mosaicTried_) return static_cast<bool>(mosaic_);
    // Set before the work, so every early return below counts as tried: a catalog without readable
    // items is not searched again for each property call.
    mosaicTried_ = true;
    if (!LoadItems()) return false;
    std::vector<std::string> paths;
    for (const ItemRecord& r : records_) {
      std::string path;
      // Unusable rows are skipped without an error. The paths go straight to GDAL, so the mosaic
      // does not use the item rasters opened through ItemRasters.
      if (!r.hasArea || !ResolveCatalogLocation(rasters_->folder, r.location, &path)) continue;
      paths.push_back(path);
    }
    if (paths.empty()) return false;
    // A VRT draws its later sources over its earlier ones: the first item
    // goes last so that it wins, as in the item-by-item drawing.
    std::reverse(paths.begin(), paths.end());
    // These pointers borrow from the strings in paths, which must stay unchanged until
    // GDALBuildVRT returns.
    std::vector<const char*> names;
    for (const std::string& p : paths) names.push_back(p.c_str());
    // The mosaic takes the finest pixel size among its sources: items of 1 m and 5 m give a mosaic
    // of 1 m. The list must end with a null.
    const char* args[] = {"-resolution", "highest", nullptr};
    GDALBuildVRTOptions* options = GDALBuildVRTOptionsNew(const_cast<char**>(args), nullptr);
    const std::string vrt = "/vsimem/nimbrel-catalog-" + std::to_string(++mosaicSerial) + ".vrt";
    int failed = 0;
    GDALAllRegister();
    GDALDatasetH built =
        GDALBuildVRT(vrt.c_str(), static_cast<int>(names.size()), nullptr, names.data(), options, &failed);
    GDALBuildVRTOptionsFree(options);
    if (built != nullptr) GDALClose(built);  // writes the VRT
    // Opening has to follow GDALClose, because the file's content is only written out there.
    if (built != nullptr && !failed) OpenRaster(vrt.c_str(), mosaic_.put());
    // Removed whether or not opening worked, so rebuilding after filter changes leaves no memory
    // files behind.
    VSIUnlink(vrt.c_str());
    if (mosaic_) props_ = mosaic_.As<IRasterProps>();
    return static_cast<bool>(mosaic_);
  }
  // Callers may use props_ only after this returns true; a mosaic without IRasterProps counts as a
  // failure.
  bool Props() { return Mosaic() && props_; }

  Ref<IFeatureClass> catalog_;
  Ref<ISpatialReference> sr_;
  // Never null, since putref_Catalog also puts a new one in; get_Items and Mosaic rely on that.
  std::shared_ptr<ItemRasters> rasters_ = std::make_shared<ItemRasters>();
  std::string filter_;
  // For pixelType_ any negative value means no override, while 0 is an override like the positive
  // types.
  LONG displaySetting_ = 0, mosaicSetting_ = 0, pixelType_ = -1;
  bool option_ = false;
  std::vector<ItemRecord> records_;
  bool recordsValid_ = false, mosaicTried_ = false;
  Ref<IRaster> mosaic_;
  Ref<IRasterProps> props_;
};

}  // namespace

// Refuses by the text first, then builds a normalized path, and touches the disk only at the end.
// On refusal *path is empty, unless path itself is null.
bool ResolveCatalogLocation(const std::string& folder, const std::string& location, std::string* path) {
  if (path == nullptr) return false;
  path->clear();
  if (location.empty() || location[0] == '<' || StartsWithNoCase(location, "/vsi") || HasSchemePrefix(location))
    return false;
  // Control characters such as line breaks are refused. The unsigned type keeps UTF-8 bytes from
  // 0x80 up from looking negative and being refused too.
  for (unsigned char c : location) {
    if (c < 0x20) return false;
  }
  std::string text = location;
  // Lets rows written with backslashes resolve on every platform: "tiles\a.tif" becomes
  // "tiles/a.tif".
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path resolved;
  if (fs::path(text).is_absolute()) {
    resolved = fs::path(text).lexically_normal();
  } else {
    if (folder.empty()) return false;
    const fs::path base = fs::path(folder).lexically_normal();
    // Normalizing folds the dots before the test below. With folder "/data/cat", "sub/../a.tif"
    // gives "/data/cat/a.tif" and passes, while "../x.tif" gives "/data/x.tif", whose relative
    // form starts with ".." and is refused.
    resolved = (base / text).lexically_normal();
    // A relative location stays inside the catalog's folder.
    const fs::path inside = resolved.lexically_relative(base);
    if (inside.empty() || *inside.begin() == "..") return false;
  }
  const std::string whole = resolved.string();
  // Repeated on the final path because the prefix may appear only now: "\vsizip\a.zip" passes the
  // first test and becomes "/vsizip/a.zip" once its slashes are turned.
  if (StartsWithNoCase(whole, "/vsi")) return false;
  std::error_code ec;
  // The error_code form makes a missing or unreachable file a plain refusal instead of an
  // exception.
  if (!fs::is_regular_file(resolved, ec)) return false;
  *path = whole;
  return true;
}

// Goes from dataset to workspace to store to its DATABASE property. When a step yields nothing the
// result is empty, and then only absolute locations can be resolved.
std::string CatalogFolder(IFeatureClass* catalog) {
  Ref<IDataset> dataset = QueryAs<IDataset>(catalog);
  Ref<IUnknown> workspace;
  if (dataset) dataset->get_Workspace(workspace.put());
  Ref<IDataStore> store = QueryAs<IDataStore>(workspace.get());
  Ref<IPropertySet> properties;
  if (store) store->get_ConnectionProperties(properties.put());
  if (!properties) return {};
  VARIANT v;
  VariantInit(&v);
  BSTR name = Alloc("DATABASE");
  properties->GetProperty(name, &v);
  SysFreeString(name);
  const std::string database = v.vt == VT_BSTR ? Utf8(v.bstrVal) : std::string();
  VariantClear(&v);
  if (database.empty()) return {};
  std::error_code ec;
  fs::path p = fs::absolute(database, ec).lexically_normal();
  // A store that is a single file, such as "/data/cat.gpkg", gives its parent "/data"; a store
  // that is a folder gives itself.
  if (fs::is_regular_file(p, ec)) p = p.parent_path();
  return p.string();
}

void RegisterCatalogRasterClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<CatalogRaster>(CLSID_CatalogRaster); });
}

}  // namespace nimbrel::om
