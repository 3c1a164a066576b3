/*
 * Cuts one raster into square tiles addressed by cube face, level, row and column. The factory
 * opens the raster and collects its renderer, extent and references; GetTile then checks the
 * address, converts the level and has the private Draw render the cell. Draw points the one shared
 * raster at the tile's area, renders it into a pixel block, and copies the pixels out with rows
 * flipped and two colour bytes swapped. Because the raster is set up anew for each tile, that work
 * runs under a mutex.
 */
#include "platform/objectmodel/CustomTileLayer.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/LayerExtensionList.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/orbicon/CubeFaces.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

// Clears the pointer after the release, so dropping it again does nothing and a null pointer is
// accepted.
template <class T>
void Drop(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

class CustomTileLayer final : public ILayerDrawingKind, public ILayerExtentSource, public ILayer, public ILayerExtensions {
 public:
  CustomTileLayer(LONG flags, double resolution) : flags_(flags), resolution_(resolution) {}

  // Has to succeed before the object is handed out: get_Extent and Draw use these members without
  // testing them. A raster without a spatial reference is still accepted, and reference_ then
  // stays null.
  HRESULT Open(const char* path) {
    if (FAILED(OpenRaster(path, &raster_)) || raster_ == nullptr) return E_FAIL;
    CreateDefaultRenderer(raster_, &renderer_);
    CreateSpatialReferenceFromCode(54051, &cube_);
    CreatePoint(0, 0, nullptr, &origin_);
    IRasterProps* props = nullptr;
    if (SUCCEEDED(raster_->QueryInterface(IRasterProps::kIID, reinterpret_cast<void**>(&props)))) {
      // Read before the first tile is drawn, since Draw puts its own extent and spatial reference
      // on this same raster.
      props->get_Extent(&extent_);
      props->get_SpatialReference(&reference_);
      props->Release();
    }
    return renderer_ != nullptr && cube_ != nullptr && extent_ != nullptr ? S_OK : E_FAIL;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The class has several IUnknown bases, and COM identity needs one fixed pointer, so IUnknown
    // is answered through the ILayerDrawingKind base.
    if (riid == IID_IUnknown || riid == ILayerDrawingKind::kIID)
      *ppv = static_cast<ILayerDrawingKind*>(this);
    else if (riid == ILayerExtentSource::kIID)
      *ppv = static_cast<ILayerExtentSource*>(this);
    else if (riid == ILayer::kIID)
      *ppv = static_cast<ILayer*>(this);
    else if (riid == ILayerExtensions::kIID)
      *ppv = static_cast<ILayerExtensions*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT get_DrawingFlags(LONG* flags) override { return flags ? (*flags = flags_, S_OK) : E_POINTER; }
  HRESULT put_DrawingFlags(LONG flags) override {
    flags_ = flags;
    return S_OK;
  }
  HRESULT get_Resolution(double* r) override { return r ? (*r = resolution_, S_OK) : E_POINTER; }

  HRESULT GetTile(LONG t, LONG face, LONG level, LONG row, LONG column, SAFEARRAY** tile) override {
    if (tile == nullptr) return E_POINTER;
    *tile = nullptr;
    // A tile size of at least 2 leaves half the size nonzero for the level conversion; 4096 caps a
    // tile at 16,777,216 pixels of four bytes.
    if (t < 2 || t > 4096 || face < 0 || face > 5 || row < 0 || column < 0) return E_INVALIDARG;
    // The engine's level counts the tile's own subdivision: level minus the
    // bit length of half the tile size is the level of the cube grid.
    const int grid = static_cast<int>(level) - static_cast<int>(std::bit_width(static_cast<unsigned>(t / 2)));
    // With t = 256, half is 128, whose bit length is 8, so level 10 becomes grid level 2 and rows
    // and columns run from 0 to 3. The cap of 30 keeps the shift within a 32-bit LONG.
    if (grid < 0 || grid > 30 || row >= (1L << grid) || column >= (1L << grid)) return E_INVALIDARG;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI4, 0, static_cast<ULONG>(t) * static_cast<ULONG>(t));
    if (array == nullptr) return E_OUTOFMEMORY;
    if (orbicon::IsPolarFace(face)) {  // zero-filled: nothing to show
      *tile = array;
      return S_OK;
    }
    const HRESULT hr = Draw(t, face, grid, row, column, array);
    if (FAILED(hr)) {
      // The array belongs to this method until it is stored in *tile, so a failed drawing frees it
      // and the caller keeps a null pointer.
      SafeArrayDestroy(array);
      return hr;
    }
    *tile = array;
    return S_OK;
  }

  // ---- ILayer: the basics a display asks of any layer; it draws nothing
  // itself (its tiles are its drawing).
  HRESULT get_Name(BSTR* n) override { return n ? (*n = SysAllocString(name_.c_str()), S_OK) : E_POINTER; }
  // A null BSTR counts as an empty string, as is usual in COM.
  HRESULT put_Name(BSTR n) override { return name_ = n ? std::u16string(n, SysStringLen(n)) : std::u16string(), S_OK; }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return v ? (*v = VARIANT_TRUE, S_OK) : E_POINTER; }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return get_Extent(e); }
  HRESULT get_MinimumScale(double* s) override { return s ? (*s = 0, S_OK) : E_POINTER; }
  // The scale setters and the spatial reference setter accept a value without storing it; the
  // scale getters go on reporting 0 and the reference stays the raster's.
  HRESULT put_MinimumScale(double) override { return S_OK; }
  HRESULT get_MaximumScale(double* s) override { return s ? (*s = 0, S_OK) : E_POINTER; }
  HRESULT put_MaximumScale(double) override { return S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return v ? (*v = visible_, S_OK) : E_POINTER; }
  // Any nonzero input is stored as VARIANT_TRUE, so the getter returns one of the two standard
  // values.
  HRESULT put_Visible(VARIANT_BOOL v) override { return visible_ = v ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT get_Cached(VARIANT_BOOL* v) override { return v ? (*v = cached_, S_OK) : E_POINTER; }
  HRESULT put_Cached(VARIANT_BOOL v) override { return cached_ = v ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT putref_SpatialReference(ISpatialReference*) override { return S_OK; }
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override { return E_NOTIMPL; }

  // ---- ILayerExtensions
  HRESULT get_ExtensionCount(LONG* n) override { return extensions_.Count(n); }
  HRESULT get_Extension(LONG i, IUnknown** e) override { return extensions_.Get(i, e); }
  HRESULT AddExtension(IUnknown* e) override { return extensions_.Add(e); }
  HRESULT RemoveExtension(LONG i) override { return extensions_.Remove(i); }

  void SetName(const std::string& name) { name_ = nimbrel::win::Utf8ToUtf16(name); }

  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (sr == nullptr) return E_POINTER;
    *sr = reference_;
    // The caller receives its own reference to release; a raster without a spatial reference
    // yields null and S_FALSE.
    if (reference_ != nullptr) reference_->AddRef();
    return reference_ ? S_OK : S_FALSE;
  }
  HRESULT get_Extent(IEnvelope** extent) override {
    if (extent == nullptr) return E_POINTER;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    extent_->QueryCoords(&x0, &y0, &x1, &y1);
    // Hands out a new envelope built from the coordinates, so a caller that edits it leaves the
    // layer's extent_ as it was.
    return CreateEnvelope(x0, y0, x1, y1, reference_, extent);
  }

 private:
  ~CustomTileLayer() {
    Drop(origin_);
    Drop(extent_);
    Drop(reference_);
    Drop(cube_);
    Drop(renderer_);
    Drop(raster_);
  }

  HRESULT Draw(LONG t, LONG face, int grid, LONG row, LONG column, SAFEARRAY* array) {
    // The cell's bounds come in frame units and are scaled to metres, the unit of the envelope
    // made in the cube's reference.
    const orbicon::FrameExtent f = orbicon::TileFrameExtent(face, grid, row, column);
    const double m = orbicon::kMetresPerFrameUnit;
    IEnvelope* area = nullptr;
    if (FAILED(CreateEnvelope(f.xMin * m, f.yMin * m, f.xMax * m, f.yMax * m, cube_, &area))) return E_FAIL;
    // One raster: one tile resampled at a time.
    std::lock_guard<std::mutex> lock(mutex_);
    IRasterProps* props = nullptr;
    IPixelBlock* block = nullptr;
    void* data = nullptr;
    // From here on failures are gathered in ok instead of returning early, so that the block, the
    // properties and the area are released on every path.
    bool ok = SUCCEEDED(raster_->QueryInterface(IRasterProps::kIID, reinterpret_cast<void**>(&props)));
    if (ok) {
      // These settings stay on the raster after the call, which is why all four are set for each
      // tile.
      props->put_SpatialReference(cube_);
      props->put_Width(t);
      props->put_Height(t);
      props->put_Extent(area);
    }
    // The chain stops at the first failure, so the renderer runs only on a block that exists and
    // the pixel pointer is fetched only after drawing. The copy below reads one 32-bit value per
    // pixel from plane 0.
    ok = ok && SUCCEEDED(raster_->CreatePixelBlock(t, t, &block)) && block != nullptr &&
         SUCCEEDED(block->put_PixelType(0, 7)) && SUCCEEDED(renderer_->Draw(raster_, origin_, block)) &&
         SUCCEEDED(block->get_PixelData(0, &data, nullptr)) && data != nullptr;
    void* out = nullptr;
    if (ok && SUCCEEDED(SafeArrayAccessData(array, &out))) {
      const auto* pixels = static_cast<const uint32_t*>(data);
      auto* target = static_cast<uint32_t*>(out);
      for (LONG r = 0; r < t; ++r) {
        // The block has its top row first and the tile its bottom row first: for t = 256, output
        // row 0 reads source row 255.
        const uint32_t* from = pixels + static_cast<size_t>(t - 1 - r) * t;
        uint32_t* to = target + static_cast<size_t>(r) * t;
        for (LONG c = 0; c < t; ++c) {
          const uint32_t v = from[c];
          // Swaps bytes 0 and 2 and keeps bytes 1 and 3: 0xFF112233 becomes 0xFF332211.
          to[c] = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        }
      }
      SafeArrayUnaccessData(array);
    } else {
      // An array that cannot be locked counts as a failure too, so GetTile destroys it instead of
      // returning it unfilled.
      ok = false;
    }
    Drop(block);
    Drop(props);
    Drop(area);
    return ok ? S_OK : E_FAIL;
  }

  std::atomic<ULONG> refs_{1};
  std::u16string name_ = u"custom";
  VARIANT_BOOL visible_ = VARIANT_TRUE, cached_ = VARIANT_FALSE;
  LayerExtensionList extensions_;
  LONG flags_;
  double resolution_;
  // Held by Draw while the shared raster carries one tile's settings; without it two tiles could
  // overwrite each other's extent and size.
  std::mutex mutex_;
  IRaster* raster_ = nullptr;
  IRasterRenderer* renderer_ = nullptr;
  ISpatialReference* cube_ = nullptr;
  ISpatialReference* reference_ = nullptr;
  // Not null once Open has succeeded.
  IEnvelope* extent_ = nullptr;
  IPoint* origin_ = nullptr;
};

}  // namespace

HRESULT CreateCustomTileLayer(const char* rasterPath, LONG flags, double resolution, ILayerDrawingKind** layer) {
  if (layer == nullptr) return E_POINTER;
  *layer = nullptr;
  if (rasterPath == nullptr) return E_INVALIDARG;
  auto* object = new (std::nothrow) CustomTileLayer(flags, resolution);
  if (object == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = object->Open(rasterPath);
  std::string name = rasterPath;
  // The layer name is the file name without folder and last extension: "/data/a.b.tif" gives
  // "a.b". The dot > 0 test keeps a name such as ".tif" whole.
  if (const size_t slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  object->SetName(name);
  if (FAILED(hr)) {
    // The object still has just its first reference, so this deletes it and the destructor drops
    // whatever Open had obtained.
    object->Release();
    return hr;
  }
  *layer = object;
  return S_OK;
}

}  // namespace nimbrel::om
