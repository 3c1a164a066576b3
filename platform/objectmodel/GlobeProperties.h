#pragma once
// The globe properties of a layer: the layer extension that carries its
// cache folder, data type, compression, height settings and caching flags
// (one object answering the chain of interfaces below), and the layer's
// height settings object. Both are value holders: what is put is got back,
// persisted through IPersistStream (so SaveObject/LoadObject clone them and
// layer files carry them), with the defaults listed beside each slot.
//
// Slot numbers continue down the chain: ILayerCacheSettings (slots 81-110)
// derives from ILayerGlobeProperties (3-80), ILayerRasterizeSetting
// (111-119) from it, ILayerOverlaySource (120-153) from that. Setters that
// callers do not name take free slots next to their getters; those slots are
// marked "(ours)".
#include <string>
#include <string_view>

#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"

struct IEnvelope;

inline constexpr CLSID CLSID_LayerGlobeProperties = MakeGuid("2C0D96EA-CAAF-4BDE-848C-3FF86BD9F525");
inline constexpr CLSID CLSID_LayerHeightProperties = MakeGuid("69FBCDDF-43DE-4227-8B7C-A19CC688B913");

// Height values of a height settings object; element 0 is the constant
// height of mode 1 (always present, default 0). The interface is ours.
struct IHeightValues : IUnknown {
  NIMBREL_IID("76DACC14-90B4-4931-902D-12B0FD126345")
  virtual HRESULT get_Count(LONG* count) = 0;                  // 3 (at least 1)
  virtual HRESULT Add(double value) = 0;                       // 4
  virtual HRESULT get_Element(LONG index, double* value) = 0;  // 5 (E_INVALIDARG out of range)
  virtual HRESULT put_Element(LONG index, double value) = 0;   // 6
};

// How a layer stands on the globe.
struct ILayerHeightProperties : IUnknown {
  NIMBREL_IID("7FBD3FE8-885B-48CB-96AF-A3D296892DA3")
  // 3/4: height mode: 0 on the globe surface (default), 1 floating in its own
  // view at a constant height, 2 on another layer's surface, 3 an elevation
  // surface itself.
  virtual HRESULT get_HeightMode(LONG* mode) = 0;  // 3
  virtual HRESULT put_HeightMode(LONG mode) = 0;   // 4
  virtual HRESULT Reserved5() { return E_NOTIMPL; }
  virtual HRESULT Reserved6() { return E_NOTIMPL; }
  virtual HRESULT get_HeightValues(IHeightValues** values) = 0;  // 7: shared with this object
  virtual HRESULT put_ConstantHeight(double height) = 0;         // 8 (ours): element 0
  virtual HRESULT get_BaseHeight(double* offset) = 0;            // 9: offset added to heights, default 0
  virtual HRESULT put_BaseHeight(double offset) = 0;             // 10 (ours)
  virtual HRESULT get_SurfaceLayer(IUnknown** layer) = 0;        // 11: mode 2's surface; null and S_FALSE when none
  virtual HRESULT putref_SurfaceLayer(IUnknown* layer) = 0;      // 12 (ours)
  virtual HRESULT Reserved13() { return E_NOTIMPL; }
  virtual HRESULT get_HeightFactor(double* factor) = 0;  // 14: vertical factor, default 1.0
  virtual HRESULT put_HeightFactor(double factor) = 0;   // 15
  virtual HRESULT Reserved16() { return E_NOTIMPL; }
  virtual HRESULT Reserved17() { return E_NOTIMPL; }
  // 18/19: the features carry z values (default false).
  virtual HRESULT get_FeatureZAware(VARIANT_BOOL* on) = 0;  // 18
  virtual HRESULT put_FeatureZAware(VARIANT_BOOL on) = 0;   // 19 (ours)
  // 20/22: the features' z values are used for their heights (default false).
  virtual HRESULT get_UseFeatureZ(VARIANT_BOOL* on) = 0;  // 20
  // 21/23: non-zero when the features bring their own heights (extrusion or
  // expression), which keeps them off the surface (default 0).
  virtual HRESULT get_FeatureHeightMode(LONG* mode) = 0;  // 21
  virtual HRESULT put_UseFeatureZ(VARIANT_BOOL on) = 0;   // 22 (ours)
  virtual HRESULT put_FeatureHeightMode(LONG mode) = 0;   // 23 (ours)
};

// The layer's globe properties: the first extension of a layer that answers
// this interface.
struct ILayerGlobeProperties : IUnknown {
  NIMBREL_IID("86958A26-FDED-4F90-B7C4-B6830065B5E2")
  // 3/4: data type, the engine's: -1 not displayable (default), 0 image,
  // 1 elevation, 2-5 vector kinds, 6 other.
  virtual HRESULT get_DataType(LONG* type) = 0;  // 3
  virtual HRESULT put_DataType(LONG type) = 0;   // 4
  virtual HRESULT Refresh() = 0;                 // 5: before the type is read; nothing to refresh here
  // 6: prepares the properties for a globe: when the cache folder is empty
  // and a layer is given, it becomes <default globe cache>/<layer name with
  // space ( ) - . / : \ turned into _>; a non-empty folder is created when
  // missing. globe and reset are accepted as given.
  virtual HRESULT Prepare(IUnknown* globe, IUnknown* layer, VARIANT_BOOL reset) = 0;
  virtual HRESULT get_HeightProperties(ILayerHeightProperties** heights) = 0;   // 7: null and S_FALSE when none
  virtual HRESULT putref_HeightProperties(ILayerHeightProperties* heights) = 0;  // 8
  virtual HRESULT get_CacheFolder(BSTR* folder) = 0;  // 9: default ""
  virtual HRESULT put_CacheFolder(BSTR folder) = 0;   // 10
  // 11/12: a value held at 0 while the layer file is written (default 0).
  virtual HRESULT get_HeldState(LONG* value) = 0;  // 11
  virtual HRESULT put_HeldState(LONG value) = 0;   // 12
  virtual HRESULT Reserved13() { return E_NOTIMPL; }
  // 14: binds the properties to a display; kept by nobody (the display holds
  // its layers, so a reference here would keep both alive).
  virtual HRESULT putref_Display(IUnknown* display) = 0;
  // 15/16: cache removal mode (default 0; 2 for members of a collection
  // whose cache is deleted with it).
  virtual HRESULT get_RemovalMode(LONG* mode) = 0;  // 15
  virtual HRESULT put_RemovalMode(LONG mode) = 0;   // 16
  // 17/18: the texture cache uses data format 2 (default false).
  virtual HRESULT get_TextureFormat2(VARIANT_BOOL* on) = 0;  // 17
  virtual HRESULT put_TextureFormat2(VARIANT_BOOL on) = 0;   // 18
  // 19/20: the elevation cache uses data format 6 (default false).
  virtual HRESULT get_ElevationFormat6(VARIANT_BOOL* on) = 0;  // 19
  virtual HRESULT put_ElevationFormat6(VARIANT_BOOL on) = 0;   // 20
  // 21/22: lossy texture compression and its quality (default false, 75).
  virtual HRESULT get_LossyCompression(VARIANT_BOOL* on, SHORT* quality) = 0;  // 21
  virtual HRESULT put_LossyCompression(VARIANT_BOOL on, SHORT quality) = 0;    // 22
  // 23/24: the layer asks to be cached fully at once (default false).
  virtual HRESULT get_CacheFully(VARIANT_BOOL* on) = 0;  // 23
  virtual HRESULT put_CacheFully(VARIANT_BOOL on) = 0;   // 24
  // 25/26: the layer's cache is complete (default false).
  virtual HRESULT get_FullyCached(VARIANT_BOOL* on) = 0;  // 25
  virtual HRESULT put_FullyCached(VARIANT_BOOL on) = 0;   // 26
  virtual HRESULT put_PendingRefresh(LONG value) = 0;     // 27: told 0 once a rebuilt cache is filled
  // 28/29: the layer counts as valid even when its data cannot be opened
  // (a cache package); default false. 29 always answers S_OK.
  virtual HRESULT put_ValidWithoutData(VARIANT_BOOL on) = 0;    // 28 (ours)
  virtual HRESULT get_ValidWithoutData(VARIANT_BOOL* on) = 0;   // 29
  virtual HRESULT put_WritingLayerFile(VARIANT_BOOL on) = 0;    // 30: true while the layer file is written
  // 31: the layer's extent: the stored one (a copy) when set, else the
  // layer's own extent in geographic WGS 1984 degrees; S_FALSE and null
  // when there is neither.
  virtual HRESULT get_LayerExtent(IUnknown* layer, IEnvelope** extent) = 0;
  virtual HRESULT put_LayerExtent(IEnvelope* extent) = 0;  // 32: stores a copy (null forgets)
  virtual HRESULT putref_Layer(IUnknown* layer) = 0;       // 33: binds to the layer (not kept, as 14)
  virtual HRESULT LayerRemoved(IUnknown* layer) = 0;       // 34: the layer has left the globe
  // 35/36 (ours): the layer is rasterized into a texture cache, and the
  // engine level up to which its cache is made (default false, -1); not
  // persisted: a cache job sets them for its run.
  virtual HRESULT get_Rasterize(VARIANT_BOOL* on, LONG* level) = 0;  // 35 (ours)
  virtual HRESULT put_Rasterize(VARIANT_BOOL on, LONG level) = 0;    // 36 (ours)
  // 37 (ours): told -1 when the making of the layer's cache starts, 0 when
  // it ended; 38 (ours): S_OK when a cache of the layer may be written (the
  // argument -1 asks for any level).
  virtual HRESULT NotifyCaching(LONG state) = 0;  // 37 (ours)
  virtual HRESULT CheckCacheWritable(LONG level) = 0;  // 38 (ours)
  // 39-42: near and far visibility distances in metres (0: no limit, default).
  virtual HRESULT get_NearDistance(double* metres) = 0;  // 39
  virtual HRESULT put_NearDistance(double metres) = 0;   // 40 (ours)
  virtual HRESULT get_FarDistance(double* metres) = 0;   // 41
  virtual HRESULT put_FarDistance(double metres) = 0;    // 42 (ours)
  virtual HRESULT Reserved43() { return E_NOTIMPL; }
  virtual HRESULT Reserved44() { return E_NOTIMPL; }
  // 45/46: texture drawing priority, also the packed cache code (default 0).
  virtual HRESULT get_DrawingPriority(LONG* value) = 0;  // 45
  virtual HRESULT put_DrawingPriority(LONG value) = 0;   // 46
  virtual HRESULT Reserved47() { return E_NOTIMPL; }
  virtual HRESULT Reserved48() { return E_NOTIMPL; }
  // 49/50: texture mode on (default false; any non-zero value puts it on).
  virtual HRESULT get_TextureMode(VARIANT_BOOL* on) = 0;  // 49
  virtual HRESULT put_TextureMode(VARIANT_BOOL on) = 0;   // 50
  // 51/52: drawing resolution in metres per pixel (default 0: not set).
  virtual HRESULT get_Resolution(double* metresPerPixel) = 0;  // 51 (ours)
  virtual HRESULT put_Resolution(double metresPerPixel) = 0;   // 52
  // 53/54: the vector tile limit: segments and vertexes per tile (default 2048).
  virtual HRESULT get_MaxVertexCount(LONG* count) = 0;  // 53
  virtual HRESULT put_MaxVertexCount(LONG count) = 0;   // 54 (ours)
  // 55/56: the layer is draped on the surface as an image; a texture cache
  // may then serve a layer declared of another type (default false).
  virtual HRESULT put_Draped(VARIANT_BOOL on) = 0;   // 55
  virtual HRESULT get_Draped(VARIANT_BOOL* on) = 0;  // 56
  virtual HRESULT Reserved57() { return E_NOTIMPL; }
  virtual HRESULT Reserved58() { return E_NOTIMPL; }
  // 59/60: a vector cache (data type 4) may serve a layer declared of
  // another type (default false).
  virtual HRESULT put_VectorCacheServesAnyType(VARIANT_BOOL on) = 0;   // 59 (ours)
  virtual HRESULT get_VectorCacheServesAnyType(VARIANT_BOOL* on) = 0;  // 60
  virtual HRESULT LayerAdded(IUnknown* layer) = 0;                      // 61: shown on the globe
  virtual HRESULT put_CacheStateCarried(VARIANT_BOOL on) = 0;           // 62: after the cache state was carried over
  // 63/72: the layer is not updated from an existing cache (default false).
  virtual HRESULT get_NoCacheUpdate(VARIANT_BOOL* on) = 0;  // 63
  // 64/65: the surface this elevation surface is stacked on (a reference;
  // not persisted: it is a link between two layers of one globe).
  virtual HRESULT putref_BaseSurface(IUnknown* layer) = 0;  // 64
  virtual HRESULT get_BaseSurface(IUnknown** layer) = 0;    // 65: null and S_FALSE when none
  // 66/67: the maximum cache level (-1 unknown, default).
  virtual HRESULT get_MaxLevel(LONG* level) = 0;  // 66
  virtual HRESULT put_MaxLevel(LONG level) = 0;   // 67
  // 68/69: a member that refreshes its combining group (default false).
  virtual HRESULT put_RefreshesParent(VARIANT_BOOL on) = 0;   // 68
  virtual HRESULT get_RefreshesParent(VARIANT_BOOL* on) = 0;  // 69 (ours)
  // 70/71: the group combines its members into one layer (default false).
  virtual HRESULT put_CombinesMembers(VARIANT_BOOL on) = 0;   // 70
  virtual HRESULT get_CombinesMembers(VARIANT_BOOL* on) = 0;  // 71
  virtual HRESULT put_NoCacheUpdate(VARIANT_BOOL on) = 0;     // 72 (ours)
  virtual HRESULT Reserved73() { return E_NOTIMPL; }
  // 74: the cache level of a vector layer, from the stored extent: the first
  // level at which a cube-face tile (90 / 2^level degrees) spans at most an
  // eighth of the extent's larger side, 0 to 20 (10 without an extent). Out:
  // first level (0), the level, the tile size (256), the vertex limit (53),
  // reserved (0). Any out pointer may be null except level (E_POINTER).
  virtual HRESULT ComputeCacheLevel(LONG* firstLevel, LONG* level, LONG* tileSize, LONG* vertexLimit,
                                    LONG* reserved) = 0;
  // 75/76: the cache's tile size (default 0: not known yet).
  virtual HRESULT get_TileSize(LONG* size) = 0;  // 75 (ours)
  virtual HRESULT put_TileSize(LONG size) = 0;   // 76
  virtual HRESULT Reserved77() { return E_NOTIMPL; }
  virtual HRESULT Reserved78() { return E_NOTIMPL; }
  // 79/80: the source's own maximum level for raster sources (-1 none, default).
  virtual HRESULT put_SourceMaxLevel(LONG level) = 0;   // 79 (ours)
  virtual HRESULT get_SourceMaxLevel(LONG* level) = 0;  // 80
};

struct ILayerCacheSettings : ILayerGlobeProperties {
  NIMBREL_IID("E5A7AB17-F40C-47B1-BAF6-8C2193427A35")
  // The drawing settings of the raster and drawn sources (81-84, 89-92,
  // 99, 101-103, 107, 110-114, all ours). 81/82: the drawing resolution in
  // units of the source's reference per pixel (default 0: not set).
  virtual HRESULT get_ResolutionUnits(double* unitsPerPixel) = 0;  // 81 (ours)
  virtual HRESULT put_ResolutionUnits(double unitsPerPixel) = 0;   // 82 (ours)
  // 83/84: the smallest source page side in pixels (default 0: none).
  virtual HRESULT get_MinimumPageSize(LONG* pixels) = 0;  // 83 (ours)
  virtual HRESULT put_MinimumPageSize(LONG pixels) = 0;   // 84 (ours)
  // 85/86: a group layer is rasterized as one image (default false).
  virtual HRESULT put_RasterizeGroup(VARIANT_BOOL on) = 0;   // 85 (ours)
  virtual HRESULT get_RasterizeGroup(VARIANT_BOOL* on) = 0;  // 86
  // 87/88: the layer is left out of the globe (default false).
  virtual HRESULT put_ExcludeFromGlobe(VARIANT_BOOL on) = 0;   // 87 (ours)
  virtual HRESULT get_ExcludeFromGlobe(VARIANT_BOOL* on) = 0;  // 88
  // 89/90: the page value the drawn sources set (default 0).
  virtual HRESULT get_PageValue(LONG* value) = 0;  // 89 (ours)
  virtual HRESULT put_PageValue(LONG value) = 0;   // 90 (ours)
  // 91/92: the reference value (a scale factor; default -1: not set, the
  // fallback of 99 applies).
  virtual HRESULT get_ReferenceValue(double* value) = 0;  // 91 (ours)
  virtual HRESULT put_ReferenceValue(double value) = 0;   // 92 (ours)
  // 93/94: a 32-bit caching flag; 94 answers 1 and S_FALSE while it was
  // never put, the value and S_OK after.
  virtual HRESULT put_CacheFlag(LONG value) = 0;   // 93
  virtual HRESULT get_CacheFlag(LONG* value) = 0;  // 94
  virtual HRESULT get_CacheId(BSTR* id) = 0;       // 95: the cache id shared by a collection's members, default ""
  // 96/97: keep the cache and write its layer file beside it (default true).
  virtual HRESULT get_KeepCache(VARIANT_BOOL* on) = 0;  // 96
  virtual HRESULT put_KeepCache(VARIANT_BOOL on) = 0;   // 97
  virtual HRESULT put_CacheId(BSTR id) = 0;             // 98 (ours)
  virtual HRESULT get_FallbackReferenceValue(double* value) = 0;  // 99 (ours): default 0
  // 100: sets the cache folder (as slot 10); flags are accepted as given.
  virtual HRESULT put_CachePath(BSTR path, LONG flags) = 0;
  virtual HRESULT put_FallbackReferenceValue(double value) = 0;  // 101 (ours)
  // 102/103: the surface settings' kind (default 0; 2: the layer is draped
  // with a surface object attached, see 113).
  virtual HRESULT get_SurfaceKind(LONG* kind) = 0;  // 102 (ours)
  virtual HRESULT put_SurfaceKind(LONG kind) = 0;   // 103 (ours)
  // 104/105: the level range cached ahead of viewing (default -1, -1).
  virtual HRESULT put_CachedLevels(LONG fromLevel, LONG toLevel) = 0;    // 104
  virtual HRESULT get_CachedLevels(LONG* fromLevel, LONG* toLevel) = 0;  // 105 (ours)
  virtual HRESULT PrepareRebuild() = 0;                                  // 106: before the cache is rebuilt
  virtual HRESULT get_ZFactor(double* factor) = 0;  // 107 (ours): the surface settings' z factor, default 1.0
  // 108/109: texture compression mode (4: GPU-ready); 109 answers 3 and
  // S_FALSE while it was never put.
  virtual HRESULT put_TextureCompressionMode(LONG mode) = 0;   // 108 (ours)
  virtual HRESULT get_TextureCompressionMode(LONG* mode) = 0;  // 109
  virtual HRESULT put_ZFactor(double factor) = 0;  // 110 (ours)
};

struct ILayerRasterizeSetting : ILayerCacheSettings {
  NIMBREL_IID("D22FBEEE-BE11-4040-9670-CE1897CCD8A5")
  // 111/112: the drawing mode value (default 0; the drawn sources set -1).
  virtual HRESULT get_DrawingMode(LONG* mode) = 0;  // 111 (ours)
  virtual HRESULT put_DrawingMode(LONG mode) = 0;   // 112 (ours)
  // 113/114: the object attached to the surface settings (a link, not
  // persisted; null and S_FALSE when none).
  virtual HRESULT get_SurfaceObject(IUnknown** object) = 0;    // 113 (ours)
  virtual HRESULT putref_SurfaceObject(IUnknown* object) = 0;  // 114 (ours)
  virtual HRESULT Reserved115() { return E_NOTIMPL; }
  virtual HRESULT Reserved116() { return E_NOTIMPL; }
  virtual HRESULT Reserved117() { return E_NOTIMPL; }
  // 118/119: a collection layer is rasterized as one image (default false).
  virtual HRESULT put_RasterizeCollection(VARIANT_BOOL on) = 0;   // 118 (ours)
  virtual HRESULT get_RasterizeCollection(VARIANT_BOOL* on) = 0;  // 119
};

struct ILayerOverlaySource : ILayerRasterizeSetting {
  NIMBREL_IID("78AF872A-B94C-4820-A699-E7CC84ED08D2")
  virtual HRESULT Reserved120() { return E_NOTIMPL; }
  virtual HRESULT Reserved121() { return E_NOTIMPL; }
  virtual HRESULT Reserved122() { return E_NOTIMPL; }
  virtual HRESULT Reserved123() { return E_NOTIMPL; }
  // 124: the layer's five drawing settings (a byte, a number, a byte, a
  // number, a byte), as a service hands them over; 125 (ours) reads them
  // (default all 0).
  virtual HRESULT SetDrawingSettings(BYTE a, double b, BYTE c, double d, BYTE e) = 0;  // 124
  virtual HRESULT GetDrawingSettings(BYTE* a, double* b, BYTE* c, double* d, BYTE* e) = 0;  // 125 (ours)
  virtual HRESULT Reserved126() { return E_NOTIMPL; }
  virtual HRESULT Reserved127() { return E_NOTIMPL; }
  virtual HRESULT Reserved128() { return E_NOTIMPL; }
  virtual HRESULT Reserved129() { return E_NOTIMPL; }
  virtual HRESULT Reserved130() { return E_NOTIMPL; }
  // 131/137: the ground-overlay parameter image as a byte array
  // (VT_ARRAY | VT_UI1); a copy, VT_EMPTY by default. 137 takes a copy of
  // any value (VT_EMPTY forgets).
  virtual HRESULT get_OverlayParameters(VARIANT* value) = 0;        // 131
  virtual HRESULT put_RequestFlag(VARIANT_BOOL on) = 0;             // 132
  virtual HRESULT get_RequestFlag(VARIANT_BOOL* on) = 0;            // 133: 16-bit request flag, default false
  // 134/135: labels shown (default false).
  virtual HRESULT put_ShowLabels(VARIANT_BOOL on) = 0;   // 134
  virtual HRESULT get_ShowLabels(VARIANT_BOOL* on) = 0;  // 135
  virtual HRESULT Reserved136() { return E_NOTIMPL; }
  virtual HRESULT put_OverlayParameters(const VARIANT* value) = 0;  // 137 (ours)
  virtual HRESULT Reserved138() { return E_NOTIMPL; }
  virtual HRESULT Reserved139() { return E_NOTIMPL; }
  virtual HRESULT Reserved140() { return E_NOTIMPL; }
  virtual HRESULT Reserved141() { return E_NOTIMPL; }
  virtual HRESULT Reserved142() { return E_NOTIMPL; }
  virtual HRESULT Reserved143() { return E_NOTIMPL; }
  virtual HRESULT Reserved144() { return E_NOTIMPL; }
  virtual HRESULT Reserved145() { return E_NOTIMPL; }
  virtual HRESULT Reserved146() { return E_NOTIMPL; }
  // 147/148 (ours): the layer's texture cache carries alpha (default
  // false; not persisted: a cache job takes it from the cache's data set).
  virtual HRESULT get_Alpha(VARIANT_BOOL* on) = 0;  // 147 (ours)
  virtual HRESULT put_Alpha(VARIANT_BOOL on) = 0;   // 148 (ours)
  // 149/150 (ours): the two hand-back flags of a cache job (default false,
  // false; not persisted): with either set, a tile asked back from a level
  // between the cut level and the maximum level is refused as lying beyond
  // the nearer of the two.
  virtual HRESULT get_HandBackFlags(VARIANT_BOOL* first, VARIANT_BOOL* second) = 0;  // 149 (ours)
  virtual HRESULT put_HandBackFlags(VARIANT_BOOL first, VARIANT_BOOL second) = 0;    // 150 (ours)
  virtual HRESULT CacheFolderUnchanged() = 0;           // 151: a rebuild kept the folder
  virtual HRESULT put_FreshTree(VARIANT_BOOL on) = 0;   // 152 (ours)
  virtual HRESULT get_FreshTree(VARIANT_BOOL* on) = 0;  // 153: ask for a fresh multi-LOD tree, default false
  // 154 to 161 (ours), the scene properties of a multi-LOD tree cook (not
  // persisted): positions not in degrees (default 0), the output spatial
  // reference code (default 0: none) and well-known text (default ""), and
  // the cook path (0: the layer draws itself, else the cooker; default 1).
  virtual HRESULT get_UnitSphereOption(SHORT* option) = 0;  // 154
  virtual HRESULT put_UnitSphereOption(SHORT option) = 0;   // 155
  virtual HRESULT get_OutputSpatialReferenceCode(LONG* code) = 0;  // 156
  virtual HRESULT put_OutputSpatialReferenceCode(LONG code) = 0;   // 157
  virtual HRESULT get_OutputWKT(BSTR* wkt) = 0;  // 158
  virtual HRESULT put_OutputWKT(BSTR wkt) = 0;   // 159
  virtual HRESULT get_CookPath(SHORT* path) = 0;  // 160
  virtual HRESULT put_CookPath(SHORT path) = 0;   // 161
};

// What the tile loading asks of a layer's globe properties, on the same
// object (the interface and its slots are ours).
struct ILayerTileLoading : IUnknown {
  NIMBREL_IID("5E0B7C21-8F3A-4D6B-A1C9-2E7F4B8D9A13")
  virtual HRESULT get_CacheOnDisk(VARIANT_BOOL* on) = 0;  // 3: tiles are read and written as files (default true)
  virtual HRESULT put_CacheOnDisk(VARIANT_BOOL on) = 0;   // 4
  // 5/6: production gates (default all off): with the first set, a tile is
  // produced only for a layer answering the source gate, the second clear
  // and the third set.
  virtual HRESULT get_GatingFlags(VARIANT_BOOL* first, VARIANT_BOOL* second, VARIANT_BOOL* third) = 0;
  virtual HRESULT put_GatingFlags(VARIANT_BOOL first, VARIANT_BOOL second, VARIANT_BOOL third) = 0;
  virtual HRESULT get_Blocking(VARIANT_BOOL* on) = 0;            // 7: no production at all (default false)
  virtual HRESULT put_Blocking(VARIANT_BOOL on) = 0;             // 8
  virtual HRESULT get_ServiceSuppressed(VARIANT_BOOL* on) = 0;   // 9: the tile service is not asked (default false)
  virtual HRESULT put_ServiceSuppressed(VARIANT_BOOL on) = 0;    // 10
  virtual HRESULT get_VisibilityDistance(double* metres) = 0;    // 11 (default 0: none)
  virtual HRESULT put_VisibilityDistance(double metres) = 0;     // 12
  // 13: the viewing distance of a level: the level-0 distance halved per
  // level; 14 sets the level-0 distance (default 0).
  virtual HRESULT get_LevelDistance(LONG level, double* metres) = 0;
  virtual HRESULT put_LevelDistance(double levelZeroMetres) = 0;
  virtual HRESULT get_Ready(VARIANT_BOOL* on) = 0;  // 15: the layer's data can be read (default true)
  virtual HRESULT put_Ready(VARIANT_BOOL on) = 0;   // 16
  virtual HRESULT get_EdgeMode(LONG* mode, VARIANT_BOOL* flag) = 0;  // 17 (default 0, false)
  virtual HRESULT put_EdgeMode(LONG mode, VARIANT_BOOL flag) = 0;    // 18
  virtual HRESULT get_RecordingSettings(SHORT* first, SHORT* second) = 0;  // 19 (default 0, 0)
  virtual HRESULT put_RecordingSettings(SHORT first, SHORT second) = 0;    // 20
  virtual HRESULT get_TextureReduction(double* factor) = 0;  // 21 (default 1)
  virtual HRESULT put_TextureReduction(double factor) = 0;   // 22
  // 23/24: the layer is drawn at every level, the coarse ones included
  // (default false); 25/26: these are the properties of a private copy of
  // a layer (default false; not persisted).
  virtual HRESULT get_FullRange(VARIANT_BOOL* on) = 0;  // 23
  virtual HRESULT put_FullRange(VARIANT_BOOL on) = 0;   // 24
  virtual HRESULT get_CopyMark(VARIANT_BOOL* on) = 0;   // 25
  virtual HRESULT put_CopyMark(VARIANT_BOOL on) = 0;    // 26
};

// Ours, on the same object: the levels of a raster catalog's texture tiles
// (not persisted). Up to the threshold level tiles are not read from the
// catalog's images; the base level is the engine level of cube level 0.
struct ILayerCatalogLevels : IUnknown {
  NIMBREL_IID("5C1E8D32-7A4B-4F69-9E03-8B2D6F1A4C75")
  virtual HRESULT get_ThresholdLevel(LONG* level) = 0;        // 3 (default 0)
  virtual HRESULT put_ThresholdLevel(LONG level) = 0;         // 4
  virtual HRESULT get_ThresholdDistance(double* metres) = 0;  // 5 (default 0: none)
  virtual HRESULT put_ThresholdDistance(double metres) = 0;   // 6
  virtual HRESULT get_BaseLevel(LONG* level) = 0;             // 7 (default 9)
  virtual HRESULT put_BaseLevel(LONG level) = 0;              // 8
};

// When the layer's cache goes, on the same object.
struct ILayerCacheLifetime : IUnknown {
  NIMBREL_IID("B0B9EAD7-16A9-4525-BAB6-EE79CDA0FD80")
  virtual HRESULT get_DeleteOnRemove(VARIANT_BOOL* on) = 0;   // 3: delete the cache with the layer (default false)
  virtual HRESULT get_DeleteOnRefresh(VARIANT_BOOL* on) = 0;  // 4: delete the tiles on every rebuild (default false)
  virtual HRESULT put_DeleteOnRemove(VARIANT_BOOL on) = 0;    // 5 (ours)
  virtual HRESULT put_DeleteOnRefresh(VARIANT_BOOL on) = 0;   // 6 (ours)
  // 8 then 7 bracket the writing of the layer file: the cache deletion
  // settings read as false in between, so that the file does not carry them.
  virtual HRESULT EndLayerFileSave() = 0;              // 7
  virtual HRESULT BeginLayerFileSave() = 0;            // 8
  virtual HRESULT get_CacheName(BSTR* name) = 0;       // 9 (ours): default ""
  virtual HRESULT put_CacheName(BSTR name) = 0;        // 10: the collection's cache name
};

// Ours, on the same object: the levels of a vector layer's feature tiles as
// its feature source reports them: the feature level (-1 until set), the
// level a tile overflowed at, the level the engine suggested, and a count of
// the refreshes the source asked for. The feature level, the face extents
// and the textured features are persisted with the properties (a layer
// analysis hands its results back through the layer file); the rest is not.
struct ILayerFeatureLevels : IUnknown {
  NIMBREL_IID("5B0E7C21-9D4A-4E36-8F12-7A3C5E9B1D42")
  virtual HRESULT get_FeatureLevel(LONG* level) = 0;    // 3
  virtual HRESULT put_FeatureLevel(LONG level) = 0;     // 4
  virtual HRESULT get_OverflowLevel(LONG* level) = 0;   // 5 (-1 none)
  virtual HRESULT put_OverflowLevel(LONG level) = 0;    // 6
  virtual HRESULT get_SuggestedLevel(LONG* level) = 0;  // 7 (-1 none)
  virtual HRESULT put_SuggestedLevel(LONG level) = 0;   // 8
  virtual HRESULT RefreshFeatures() = 0;                // 9
  virtual HRESULT get_RefreshCount(LONG* count) = 0;    // 10
  // 11/12: a face's extent in face units (0 .. 1): column start and end,
  // row start and end; a face without features has end < start (the
  // default: start the largest double, end the most negative).
  virtual HRESULT get_FaceExtent(LONG face, double* c0, double* c1, double* r0, double* r1) = 0;
  virtual HRESULT put_FaceExtent(LONG face, double c0, double c1, double r0, double r1) = 0;
  // 13/14/15: the object ids of the features the texture cook made textured objects of.
  virtual HRESULT get_TexturedFeatureCount(LONG* count) = 0;
  virtual HRESULT get_TexturedFeature(LONG index, LONG* id) = 0;
  virtual HRESULT put_TexturedFeatures(LONG count, const LONG* ids) = 0;
  // 16-19 (ours): the cache level and the far distance the layer's features
  // call for, as the object model worked them out (-1 and 0 until then); 18
  // works them out again (S_FALSE when there is nothing to work from), 19
  // stores them.
  virtual HRESULT get_ComputedLevel(LONG* level) = 0;         // 16
  virtual HRESULT get_ComputedDistance(double* metres) = 0;   // 17
  virtual HRESULT ComputeLevels() = 0;                        // 18
  virtual HRESULT put_ComputedLevels(LONG level, double metres) = 0;  // 19
};

namespace nimbrel::om {

// The cache folder name of a layer name: space ( ) - . / : \ become '_'.
std::u16string SanitizeCacheName(std::u16string_view name);

// Registers the two classes with PlinCreateInstance (once per process).
void RegisterGlobePropertiesClasses();

}  // namespace nimbrel::om
