#pragma once
// Skyvane: the full display COM class, one per globe viewer set. On top of
// SimpleSkyvane it answers the viewer, layer, rendering, statistics,
// picking, overlay and private interfaces, reads its settings from the
// settings key, owns the engine objects once the engine has started (on the
// first viewer), and on destruction of the last display stops the
// process-wide GL thread and tile loader.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "display/IActiveViewAdmin.h"
#include "display/IActiveViewEvents.h"
#include "display/DisplayCacheAccounting.h"
#include "display/ICursorUpdatingDisplay.h"
#include "display/IDisplay3D.h"
#include "display/IGlobeOverlay.h"
#include "display/IGlobeStatInfo.h"
#include "display/IPickClassHitNodeContainer.h"
#include "display/ISceneGraphInternal.h"
#include "display/ISceneViewer.h"
#include "display/IScreenDisplayOverlaysCallback.h"
#include "display/IScreenSelectionDisplay.h"
#include "display/ISkyvane3.h"
#include "display/ISkyvane3Dep.h"
#include "display/ISkyvaneLayers2.h"
#include "display/ISkyvanePriv.h"
#include "display/ISkyvaneRendering3.h"
#include "display/ISkyvaneUtil.h"
#include "display/ISkyvaneVectors.h"
#include "display/SimpleSkyvane.h"
#include "framework/GlobeAdvancedOptions.h"
#include "framework/SkyvaneEvents.h"
#include "platform/objectmodel/ConnectionHelper.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/orbicon/EngineTypes.h"
#include "platform/plinthos/BString.h"
#include "render/FrameState.h"

inline constexpr CLSID CLSID_Skyvane = MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B");

class CGraticule;
class CGrid;
class CMGRSGrid;
class CUSNGGrid;
class GCacheTree;
class GlobeOverlay;
struct IMap;
class MultithreadedGlobeTileLoader;
class vozDataSet;
class vozDataView;
class ZyrDataSource;
struct ICachePackageProvider;
struct ICamera;
struct IGlobeCamera;

// Sets the data set's level limits from a layer's far and near visibility
// distances (metres, 0: no limit).
void ComputeLevelRange(double farDistance, double nearDistance, vozDataSet* dataSet);
// A layer name as a cache folder or data set name: space ( ) - . / : and
// backslash become '_'.
std::u16string SanitizeCacheName(std::u16string name);

namespace MLT {
class MLT_Handler;
}
// The multi-LOD statistics line of the status bar for a window of that size.
String MultiLODStatisticsLine(const MLT::MLT_Handler& handler, int width, int height);

// A viewer context that shares lists with a viewer's (owned by the caller).
struct DataViewEntry;
struct SharedContext {
  HGLRC context = nullptr;
  HDC deviceContext = nullptr;
};

// What the tile-loading callback reads of its display.
struct TileLoadingContext {
  velmar::BaseArray<ViewRecord*>* viewRecords = nullptr;
  IGlobeAdvancedOptions3* options = nullptr;  // counted
  VARIANT_BOOL* navigating = nullptr;
};

// The process-wide settings of the tile loaders, read by every display.
struct LoaderSettings {
  DWORD helperLoaderThreads = 12;
  DWORD requestQueueLimit = 1000;
  bool parallel3DFeatureFetching = false;
  DWORD textureLoaderThreads3D = 1;
};

class Skyvane : public SimpleSkyvane,
                public ISkyvane3,
                public ISkyvane3Dep,
                public ISkyvaneLayers2,
                public ISkyvaneRendering3,
                public IActiveViewEvents,
                public ISceneGraphInternal,
                public IDisplay3D,
                public IGlobeStatInfo,
                public ISkyvanePriv,
                public IPickClassHitNodeContainer,
                public ISkyvaneUtil,
                public ISkyvaneVectors,
                public IScreenSelectionDisplay,
                public ICursorUpdatingDisplay,
                public IScreenDisplayOverlaysCallback,
                public IGlobeOverlay,
                public IActiveViewAdmin {
 public:
  explicit Skyvane(IUnknown* outer = nullptr);
  ~Skyvane() override;

  VELMAR_DELEGATING_UNKNOWN

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  ULONG InternalAddRef() override;
  ULONG InternalRelease() override;
  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;

  // ---- the COM slots (order and owners: the interface headers) ----
  // ISkyvane3
  HRESULT get_Scene(IUnknown** scene) override;  // 3
  HRESULT putref_Scene(IUnknown* scene) override;  // 4
  HRESULT AddViewer(ISceneViewer* viewer) override;  // 5
  HRESULT RemoveViewer(ISceneViewer* viewer) override;  // 6
  HRESULT FindViewer(BSTR caption, ISceneViewer** viewer) override;  // 7
  HRESULT get_Viewers(IUnknown** viewers) override;  // 8
  HRESULT putref_MainViewer(ISceneViewer* viewer) override;  // 9
  HRESULT get_MainViewer(ISceneViewer** viewer) override;  // 10
  HRESULT RefreshViewers() override;  // 11
  HRESULT get_IsNavigating(VARIANT_BOOL* navigating) override;  // 12
  HRESULT put_IsNavigating(VARIANT_BOOL navigating) override;  // 13
  HRESULT put_ViewersFrozen(VARIANT_BOOL frozen) override;  // 14
  HRESULT get_ViewersFrozen(VARIANT_BOOL* frozen) override;  // 15
  HRESULT put_SceneColorFactors(float r, float g, float b) override;  // 16
  HRESULT get_SceneColorFactors(float* r, float* g, float* b) override;  // 17
  HRESULT putref_CameraViewer(ISceneViewer* viewer) override;  // 18
  HRESULT get_CameraViewer(ISceneViewer** viewer) override;  // 19
  HRESULT Redraw(IUnknown* camera) override;  // 20 (render/Redraw.cpp)
  HRESULT get_Globe(IUnknown** globe) override;  // 21
  HRESULT putref_Globe(IUnknown* globe) override;  // 22
  HRESULT put_FetchEnabled(VARIANT_BOOL enabled) override;  // 23
  HRESULT put_LayerCombinesMembers(ILayer* layer, VARIANT_BOOL on) override;  // 24
  HRESULT ScreenToGlobe(double x, double y, LONG viewIndex, IPoint** point) override;  // 25
  HRESULT SurfaceHeight(double longitude, double latitude, VARIANT_BOOL fine, double* height) override;  // 26
  HRESULT get_CanRedraw(VARIANT_BOOL* canRedraw) override;  // 27 (render/Redraw.cpp)
  HRESULT put_SelectionColor(IColor* color) override;  // 28
  HRESULT get_SelectionColor(IColor** color) override;  // 29
  HRESULT putref_AdvancedOptions(IUnknown* options) override;  // 30
  HRESULT get_AdvancedOptions(IUnknown** options) override;  // 31
  HRESULT put_PrintingExporting(VARIANT_BOOL on) override;  // 32
  HRESULT get_PrintingExporting(VARIANT_BOOL* on) override;  // 33
  HRESULT GetCacheFolderUsage(BSTR folder, VARIANT_BOOL recompute, double* usageMB) override;  // 34
  HRESULT get_ShowCredits(VARIANT_BOOL* show) override;  // 35
  HRESULT put_ShowCredits(VARIANT_BOOL show) override;  // 36
  HRESULT SkyvaneReserved37() override;  // 37
  HRESULT put_CullFactors(double factor) override;  // 38
  HRESULT ApplyCullFactors() override;  // 39
  HRESULT LocateEx(ISceneViewer* viewer, LONG x, LONG y, VARIANT_BOOL globeCoordinates, VARIANT_BOOL addGlobeHit,
                   IPoint** point, IUnknown** owner, IUnknown** object) override;  // 40 (overlays/)
  HRESULT Locate(ISceneViewer* viewer, LONG x, LONG y, VARIANT_BOOL computePoints, VARIANT_BOOL globeCoordinates,
                 VARIANT_BOOL addGlobeHit, VARIANT_BOOL recordsOnly, IHitSet** hits) override;  // 41 (overlays/)
  HRESULT LocateMultipleDefault(ISceneViewer* viewer, LONG x, LONG y, IEnumLayer* layers, VARIANT_BOOL computePoints,
                                VARIANT_BOOL globeCoordinates, VARIANT_BOOL addGlobeHits, VARIANT_BOOL featuresOnly,
                                VARIANT_BOOL nearestOnly, IHitSet** hits, ICancelTracker* tracker) override;  // 42 (overlays/)
  HRESULT LocateLayer(ISceneViewer* viewer, LONG x, LONG y, IUnknown** owner, IUnknown** object) override;  // 43 (overlays/)
  HRESULT get_IsReady(VARIANT_BOOL* ready) override;  // 44
  HRESULT InitGLState() override;  // 45
  HRESULT put_Visible(VARIANT_BOOL visible) override;  // 46
  HRESULT get_Visible(VARIANT_BOOL* visible) override;  // 47
  HRESULT SuspendTileLoading() override;  // 48
  HRESULT ResumeTileLoading() override;  // 49
  HRESULT get_FetchPause(VARIANT_BOOL* pause) override;  // 50
  HRESULT put_FetchPause(VARIANT_BOOL pause) override;  // 51
  HRESULT get_FetchPauseState(VARIANT_BOOL* suspended) override;  // 52
  HRESULT put_FetchPauseState(VARIANT_BOOL suspended) override;  // 53
  HRESULT LocateMultiple(ISceneViewer* viewer, LONG x, LONG y, LONG toleranceFactor, IEnumLayer* layers,
                         VARIANT_BOOL computePoints, VARIANT_BOOL globeCoordinates, VARIANT_BOOL addGlobeHits,
                         VARIANT_BOOL featuresOnly, VARIANT_BOOL nearestOnly, IHitSet** hits,
                         ICancelTracker* tracker) override;  // 54 (overlays/)
  HRESULT LocateSurface(ISceneViewer* viewer, LONG x, LONG y, LONG mode, VARIANT_BOOL globeCoordinates,
                        IPoint* point) override;  // 55 (overlays/)
  HRESULT get_DraftMode(VARIANT_BOOL* on) override;  // 56
  HRESULT put_DraftMode(VARIANT_BOOL on) override;  // 57
  HRESULT get_DrawLock(VARIANT_BOOL* held) override;  // 58
  HRESULT put_DrawLock(VARIANT_BOOL hold) override;  // 59
  HRESULT LocateFeature(ISceneViewer* viewer, LONG x, LONG y, IUnknown** container, LONG* index) override;  // 60 (overlays/)
  HRESULT get_SuspendFetchWhenNavigating(VARIANT_BOOL* on) override;  // 61
  HRESULT put_SuspendFetchWhenNavigating(VARIANT_BOOL on) override;  // 62
  // ISkyvane3Dep
  HRESULT get_ImageBuffer(void** buffer) override;  // 28
  HRESULT get_ViewersFrozenDep(VARIANT_BOOL* frozen) override;  // 55
  HRESULT put_ViewersFrozenDep(VARIANT_BOOL frozen) override;  // 56
  // ISkyvaneLayers2
  HRESULT AddLayer(ILayer* layer) override;  // 3
  HRESULT RemoveLayer(ILayer* layer) override;  // 4
  HRESULT RefreshLayer(ILayer* layer) override;  // 5
  HRESULT RefreshSelection(ILayer* layer) override;  // 6
  HRESULT put_LayerVisible(ILayer* layer, VARIANT_BOOL visible) override;  // 7
  HRESULT put_LayerTransparency(ILayer* layer, SHORT percent) override;  // 8
  HRESULT put_LayerLighting(ILayer* layer, VARIANT_BOOL on) override;  // 9
  HRESULT put_LayerShaded(ILayer* layer, VARIANT_BOOL on) override;  // 10
  HRESULT put_LayerCulling(ILayer* layer, LONG mode) override;  // 11
  HRESULT LayersNop12() override;  // 12
  HRESULT put_LayerSmoothShading(ILayer* layer, VARIANT_BOOL on) override;  // 13
  HRESULT put_LayerDrawingPriority(ILayer* layer, LONG priority) override;  // 14
  HRESULT put_LayerViewOrder(ILayer* layer, LONG order) override;  // 15
  HRESULT put_LayerTextureMode(ILayer* layer, LONG mode) override;  // 16
  HRESULT put_LayerPerTileVisibility(ILayer* layer, VARIANT_BOOL on) override;  // 17
  HRESULT put_LayerDraped(ILayer* layer) override;  // 18
  HRESULT GetLayerGlobeProperties(ILayer* layer, ILayerGlobeProperties** properties) override;  // 19 (layers/)
  // The layer file "cache.lyr" in folder (layers/): 1 for a "KML Graphics
  // Layer", 0 when the file exists and force is false, else the writer's result.
  int32_t SaveLayerFile(ILayer* layer, BSTR folder, bool force);
  // The layer file in the layer's own cache folder, the cache settings held
  // while it is written (E_UNEXPECTED without globe properties).
  HRESULT SaveLayerFileInCache(ILayer* layer);
  HRESULT GetLayerExtent(IUnknown* layer, IEnvelope** extent) override;  // 20 (layers/)
  HRESULT PrepareSurfaceLayer(ILayer* layer) override;  // 21
  HRESULT GetSurfaceLayers(IUnknown** set) override;  // 22
  HRESULT ResetLayerDataPath(IUnknown* layer) override;  // 23 (layers/)
  HRESULT GetLayerCacheLevels(ILayer* layer, LONG* topLevel) override;  // 24
  HRESULT CacheLayerLevels(ILayer* layer, LONG fromLevel, LONG toLevel) override;  // 25
  HRESULT get_LayerEffectiveVisibility(ILayer* layer, VARIANT_BOOL* visible) override;  // 26
  HRESULT put_LayerParent(ILayer* layer, ILayer* parent) override;  // 27
  HRESULT put_CacheSizeLimit(ILayer* layer, double limit) override;  // 28
  HRESULT put_CacheLevelLimit(ILayer* layer, LONG limit) override;  // 29
  HRESULT DeleteLayerCacheTiles(IUnknown* layer, IEnvelope* extent, LONG fromLevel, LONG toLevel,
                                VARIANT_BOOL refresh, VARIANT_BOOL refreshAllTiles) override;  // 30 (layers/)
  HRESULT put_LayerFeatureTransformation(IUnknown* layer, LONG featureId, IUnknown* offset, IUnknown* scale,
                                         IUnknown* rotation) override;  // 31 (layers/)
  HRESULT get_LayerFeatureTransformation(IUnknown* layer, LONG featureId, IUnknown** offset, IUnknown** scale,
                                         IUnknown** rotation) override;  // 32 (layers/)
  HRESULT put_LayerFeatureVisibility(IUnknown* layer, LONG featureId, VARIANT_BOOL visible,
                                     LONG value) override;  // 33 (layers/)
  HRESULT get_LayerFeatureVisibility(IUnknown* layer, LONG featureId, VARIANT_BOOL* visible,
                                     LONG* value) override;  // 34 (layers/)
  HRESULT put_LayerOptimizeOnDemand(ILayer* layer, VARIANT_BOOL on) override;  // 35
  HRESULT put_CachingEnabled(VARIANT_BOOL on) override;  // 36
  HRESULT get_CachingEnabled(VARIANT_BOOL* on) override;  // 37
  HRESULT CountLayerTiles(ILayer* layer, LONG fromLevel, LONG toLevel, double* count) override;  // 38
  HRESULT put_LayerTextureFiltering(ILayer* layer, LONG mode) override;  // 39
  HRESULT get_LayerViewIndex(ILayer* layer, LONG* viewIndex) override;  // 40
  HRESULT put_LayerNavigationBehaviour(ILayer* layer, VARIANT_BOOL invisible, VARIANT_BOOL noFetch) override;  // 41
  // ISkyvaneRendering3
  HRESULT put_SceneModeFlag(VARIANT_BOOL on) override;  // 3
  HRESULT get_SceneModeFlag(VARIANT_BOOL* on) override;  // 4
  HRESULT get_RenderOption(ULONG* option) override;  // 5
  HRESULT put_RenderOption(ULONG option) override;  // 6
  HRESULT put_AmbientColor(float r, float g, float b) override;  // 7
  HRESULT get_AmbientColor(float* r, float* g, float* b) override;  // 8
  HRESULT put_LightRange(float nearRange, float farRange) override;  // 9
  HRESULT get_LightRange(float* nearRange, float* farRange) override;  // 10
  HRESULT put_SunPosition(double latitude, double longitude) override;  // 11
  HRESULT get_SunPosition(double* latitude, double* longitude) override;  // 12
  HRESULT put_LightColor(float r, float g, float b) override;  // 13
  HRESULT get_LightColor(float* r, float* g, float* b) override;  // 14
  HRESULT put_LightMode(ULONG mode) override;  // 15
  HRESULT get_LightMode(ULONG* mode) override;  // 16
  HRESULT put_LightIntensity(float intensity) override;  // 17
  HRESULT get_LightIntensity(float* intensity) override;  // 18
  HRESULT put_TerrainScale(double scale) override;  // 19
  HRESULT get_TerrainScale(double* scale) override;  // 20
  HRESULT put_TerrainScaleEx(double scale) override;  // 21
  HRESULT get_TerrainScaleEx(double* scale) override;  // 22
  HRESULT get_GlobeRadius(double* radius) override;  // 23
  HRESULT put_ShowStars(VARIANT_BOOL on) override;  // 24
  HRESULT get_ShowStars(VARIANT_BOOL* on) override;  // 25
  HRESULT put_ShowHalo(VARIANT_BOOL on) override;  // 26
  HRESULT get_ShowHalo(VARIANT_BOOL* on) override;  // 27
  HRESULT put_GridMode(ULONG mode) override;  // 28
  HRESULT get_GridMode(ULONG* mode) override;  // 29
  // IActiveViewEvents
  HRESULT ViewEvents3() override;  // 3
  HRESULT ViewEvents4() override;  // 4
  HRESULT ViewEvents5() override;  // 5
  HRESULT ViewEvents6() override;  // 6
  HRESULT ViewEventsNop7() override;  // 7
  HRESULT ViewEvents8() override;  // 8
  HRESULT ViewEventsReserved9() override;  // 9
  HRESULT ViewEventsNop10() override;  // 10
  HRESULT ViewEventsReserved11() override;  // 11
  HRESULT ViewEvents12() override;  // 12
  HRESULT ViewEvents13() override;  // 13
  // ISceneGraphInternal
  HRESULT putref_SceneGraph(IUnknown* root) override;  // 3
  HRESULT get_SceneGraph(IUnknown** root) override;  // 4
  HRESULT get_IsInternal(VARIANT_BOOL* internal) override;  // 5
  HRESULT SceneGraphReserved6() override;  // 6
  HRESULT SceneGraphReserved7() override;  // 7
  HRESULT SceneGraphReserved8() override;  // 8
  HRESULT SceneGraphReserved9() override;  // 9
  // IDisplay3D
  HRESULT put_PickTolerance(LONG tolerance) override;  // 3
  HRESULT get_PickTolerance(LONG* tolerance) override;  // 4
  HRESULT Display3DReserved5() override;  // 5
  HRESULT Display3DReserved6() override;  // 6
  HRESULT Display3DReserved7() override;  // 7
  HRESULT Display3DReserved8() override;  // 8
  HRESULT CanStartOperation(LONG* state) override;  // 9
  HRESULT Display3DNop10() override;  // 10
  HRESULT FlashShape(IPoint* point) override;  // 11
  HRESULT FlashFeature(IUnknown* layer, IUnknown* object) override;  // 12
  // IGlobeStatInfo
  HRESULT get_Statistic(LONG index, double* value) override;  // 3
  HRESULT ResetStatistic(LONG index) override;  // 4
  HRESULT get_StatisticDelta(LONG index, double* value) override;  // 5
  HRESULT put_StatisticWindow(LONG index, LONG samples) override;  // 6
  // ISkyvanePriv
  HRESULT ForwardToPriv3(IUnknown* geometries) override;  // 3
  HRESULT SetGLColor(double r, double g, double b, double a) override;  // 4
  HRESULT SetGLLineWidth(float width) override;  // 5
  HRESULT get_HasLayerRecords(IUnknown* layer, VARIANT_BOOL* has) override;  // 6
  HRESULT put_GlobalFlag(VARIANT_BOOL on) override;  // 7
  HRESULT SaveLayerFile(ILayer* layer, BSTR folder) override;  // 8 (layers/)
  HRESULT put_LayerAlphaThreshold(IUnknown* layer, double threshold) override;  // 9
  HRESULT put_LayerDistanceThresholds(IUnknown* layer, double nearDistance, double farDistance) override;  // 10
  HRESULT ForwardQuery(IUnknown** out) override;  // 11
  HRESULT ScreenToGlobePoint(LONG x, LONG y, WKSPointZ* point) override;  // 12
  HRESULT AttachLayerToGroup(IUnknown* group, IUnknown* member) override;  // 13
  HRESULT put_SuppressRedraw(VARIANT_BOOL suppress) override;  // 15
  HRESULT get_SuppressRedraw(VARIANT_BOOL* suppress) override;  // 16
  HRESULT StopEngineWork() override;  // 17
  HRESULT put_LayerDistanceThresholdsEx(IUnknown* layer, double nearDistance, double farDistance, LONG a, double b, LONG c, double d, LONG e) override;  // 18
  HRESULT DrawGreatCircleSegment(WKSPointZ* from, WKSPointZ* to) override;  // 19
  HRESULT DrawPolylineGeometry(IUnknown* geometry, VARIANT_BOOL onTop, VARIANT_BOOL draped) override;  // 20
  HRESULT put_CookingMode(VARIANT_BOOL on) override;  // 21
  HRESULT DrawPolygonGeometry(IUnknown* geometry) override;  // 22
  HRESULT DrawDrapedContainer(GCVertices* container) override;  // 23
  HRESULT SurfaceHeightEx(double longitude, double latitude, double z, VARIANT_BOOL fine, VARIANT_BOOL keepExaggeration, double* height, WKSPointZ* point) override;  // 24
  HRESULT put_CoordinateOrigin(WKSPointZ origin) override;  // 25
  HRESULT get_CoordinateOrigin(WKSPointZ* origin) override;  // 26
  HRESULT FindDrapedSurfacePoint(DrapedVertex* vertex, VARIANT_BOOL fine, VARIANT_BOOL keepExaggeration) override;  // 27
  HRESULT put_BoolOption28(VARIANT_BOOL on) override;  // 28
  HRESULT get_BoolOption28(VARIANT_BOOL* on) override;  // 29
  HRESULT BeginStencilDrawing() override;  // 30
  HRESULT EndStencilDrawing() override;  // 31
  HRESULT DrawGraphicsWithNames(GCVertices* container) override;  // 32
  HRESULT SupportsDirectDrawForLayer(IUnknown* layer, VARIANT_BOOL* supported) override;  // 33
  HRESULT SupportsDirectDrawPriv(IUnknown* unused, VARIANT_BOOL* supported, IUnknown** properties) override;  // 34
  HRESULT ClearCloakedFeatures(IUnknown* layer) override;  // 35 (render/graphics/EditHistory.cpp)
  HRESULT PrivNop36() override;  // 36
  HRESULT FillContainerFromGraphic(IUnknown* graphic, GCVertices* container) override;  // 37 (render/graphics/FeatureGraphics.cpp)
  HRESULT ApplySymbolToContainer(IUnknown* symbol, GCVertices* container) override;  // 38
  HRESULT put_VideoLayerState(VARIANT state) override;  // 39
  HRESULT ApplyVideoLayerState(IUnknown* layer) override;  // 40
  HRESULT CloakAndDrawFeatures(IUnknown* layer, IUnknown* feature) override;  // 41 (render/graphics/EditHistory.cpp)
  HRESULT DrawFeatureGeometries(IUnknown* layer, IUnknown* feature) override;  // 42
  HRESULT CloakFeatures(IUnknown* layer, IUnknown* feature) override;  // 43
  HRESULT SupersedeSelectedSnapshots() override;  // 44
  HRESULT BeginEditOperation() override;  // 45
  HRESULT ResetLiveContainers() override;  // 46
  HRESULT UndoEditOperation() override;  // 47
  HRESULT RedoEditOperation() override;  // 48
  HRESULT get_RenderLock(VARIANT_BOOL* held) override;  // 49
  HRESULT put_RenderLock(VARIANT_BOOL hold) override;  // 50
  HRESULT put_ViewportRect(LONG columns, LONG rows, LONG column, LONG row) override;  // 51
  HRESULT put_TargetPoint(IPoint* point) override;  // 52
  HRESULT put_TargetPointXYZ(WKSPointZ* point, VARIANT_BOOL valid) override;  // 53
  HRESULT get_TargetPoint(WKSPointZ* point, VARIANT_BOOL* valid) override;  // 54
  HRESULT SetGLPointSize(float size) override;  // 56
  HRESULT GetCacheUsage(IUnknown* progress, ULONGLONG* bytes) override;  // 57
  HRESULT SelectEditFeature(IUnknown* layer, IUnknown* feature) override;  // 58
  HRESULT CommitEditsToCache() override;  // 59
  HRESULT ResetCounter(LONG clearCloakedExtent) override;  // 60
  HRESULT GetZeroSurfaceHeight(double longitude, double latitude, double z, double* height, WKSPointZ* point) override;  // 61
  HRESULT AbortEditOperation() override;  // 62
  HRESULT GetLayerZFactor(IUnknown* layer, VARIANT_BOOL* noSurface, double* baseFactor, double* zFactor) override;  // 63
  HRESULT put_RenderGridMesh(VARIANT_BOOL on) override;  // 64
  HRESULT get_RenderGridMesh(VARIANT_BOOL* on) override;  // 65
  HRESULT put_WithinEditingSession(VARIANT_BOOL on) override;  // 66
  HRESULT get_WithinEditingSession(VARIANT_BOOL* on) override;  // 67
  HRESULT putref_Listener(IUnknown* listener) override;  // 68
  HRESULT ReleaseListener() override;  // 69
  HRESULT ClearDirty() override;  // 70
  HRESULT SetDirty() override;  // 71
  HRESULT put_NearValue(double value) override;  // 72
  HRESULT put_FarValue(double value) override;  // 73
  HRESULT IsFeatureEdited(IUnknown* layer, IUnknown* feature, VARIANT_BOOL* edited) override;  // 74
  HRESULT ReportProgress(LONG done, LONG total, LONG kind) override;  // 75
  HRESULT CookLayerTextures(ILayer* layer, ILayer** cooked, BSTR* textureFile) override;  // 76
  HRESULT SuspendHeartbeat() override;  // 77
  HRESULT ResumeHeartbeat() override;  // 78
  HRESULT PickSortedByDepth(ISceneViewer* viewer, LONG x, LONG y, IUnknown** container, LONG* count,
                            LONG** indexes) override;  // 79 (overlays/)
  HRESULT RotateGeometry(IUnknown* geometry, IUnknown* anchor, double angle) override;  // 80 (render/graphics/GlobeTransforms.cpp)
  HRESULT ScaleGeometry(IUnknown* geometry, IUnknown* anchor, double factor) override;  // 81
  HRESULT MoveGeometry(IUnknown* geometry, double dx, double dy) override;  // 82
  HRESULT ToggleCustomMode(LONG mode) override;  // 83
  HRESULT DrawScreenOverlaysNow() override;  // 84
  HRESULT GetScaleForViewDistance(double* scale) override;  // 85
  HRESULT RefreshGroupMembers(IUnknown* group) override;  // 86
  // IPickClassHitNodeContainer
  // (overlays/SkyvanePicking.cpp)
  HRESULT NextHitNode(IUnknown** node) override;  // 3
  HRESULT ResetHitNodes() override;  // 4
  HRESULT put_HitNodeClassFilter(LONG pickClass) override;  // 5
  HRESULT RemoveHitNodesOfClass(LONG pickClass) override;  // 6
  HRESULT ClearHitNodes() override;  // 7
  // ISkyvaneUtil
  HRESULT OpenCacheFolder(BSTR path, IEnumLayer** result) override;  // 3
  // A cache folder as a layer through the controlling unknown's
  // ISimpleSkyvaneImpl (an aggregating host may answer it).
  HRESULT ForwardOpenCacheDataSet(BSTR path, ILayerGlobeProperties* properties, IEnumLayer** result);
  // ISkyvaneVectors
  HRESULT get_VectorContainer(IUnknown** container) override;  // 3
  HRESULT FindVectorIndex(IUnknown* layer, LONG* index) override;  // 4
  // IScreenSelectionDisplay
  HRESULT SetSelectionShape(IUnknown* shape, IUnknown* colour, float width) override;  // 3
  HRESULT SelectByScreenShape(ISceneViewer* viewer, LONG x0, LONG y0, LONG x1, LONG y1, LONG reservedA,
                              LONG reservedB, IUnknown** result) override;  // 4
  HRESULT SelectionReserved5() override;  // 5
  // ICursorUpdatingDisplay
  HRESULT put_CursorUpdating(VARIANT_BOOL on) override;  // 3
  HRESULT get_CursorUpdating(VARIANT_BOOL* on) override;  // 4
  HRESULT put_CursorUpdateEnabled(VARIANT_BOOL on) override;  // 5
  HRESULT get_CursorUpdateEnabled(VARIANT_BOOL* on) override;  // 6
  // IScreenDisplayOverlaysCallback
  HRESULT get_OverlayCount(LONG* count) override;  // 3
  HRESULT get_OverlayRect(LONG index, RECT* rect) override;  // 4
  HRESULT get_OverlayBitmap(LONG index, HBITMAP* bitmap) override;  // 5
  HRESULT DrawOverlay(LONG index, LONG deviceContext) override;  // 6
  // IGlobeOverlay
  HRESULT get_Overlay(LONG index, IUnknown** overlay) override;  // 3
  HRESULT putref_Overlay(LONG index, IUnknown* overlay) override;  // 4
  HRESULT get_OverlayVisible(LONG index, VARIANT_BOOL* visible) override;  // 5
  HRESULT put_OverlayVisible(LONG index, VARIANT_BOOL visible) override;  // 6
  HRESULT HitTestOverlay(LONG index, LONG x, LONG y, VARIANT_BOOL* hit) override;  // 7
  // The overlay list (overlays/SkyvaneOverlays.cpp): entry i, null beyond
  // the list; the list grown to count entries (false when memory ran out,
  // the list unchanged); destroying every entry.
  GlobeOverlay* OverlayEntry(LONG index) const;
  bool GrowOverlays(size_t count);
  void DestroyOverlays();
  // The frame of the main viewer's window (its camera's viewport), (0, 0, 0, 0) without one.
  RECT OverlayDeviceFrame() const;
  // Draws one entry over the frame (visible and with a map).
  void DrawOverlayEntry(GlobeOverlay* entry, IUnknown* drawingDisplay);
  // Before the overlays of a frame are drawn: the credits (0), time (1) and
  // logo (2) entries of the globe's map, made while the list is shorter
  // than 3, shown and given their pictures by the map's service layers.
  void UpdateCreditsOverlay();
  void UpdateCreditsEntries(IMap* map);
  // Whether a service layer of the map (a credited map service with an area
  // of interest) meets the map's extent; whether the first such layer's mode is 0.
  bool HasServiceLayerInView(IMap* map);
  bool ServiceLayerModeIsZero(IMap* map);
  // Shows the time entry; no operation of the display changes it.
  int16_t timeOverlayFlag = 0;
  // The object-model display the overlays' elements are laid out and drawn
  // on (made at the first overlay draw or update, given the display's own
  // transformation), the reference display made with the display, and the
  // guard that keeps an element's own drawing from drawing the overlays
  // again (overlays/SkyvaneOverlays.cpp).
  IUnknown* overlayDrawingDisplay = nullptr;
  IUnknown* referenceDisplay = nullptr;
  uint8_t overlayDrawingGuard = 0;
  void CreateReferenceDisplay();
  // The overlay drawing display given the display's own transformation
  // (made when there is none); not counted, null when it cannot be made.
  IUnknown* PrepareOverlayDrawingDisplay();
  // IActiveViewAdmin
  HRESULT AdminReserved3() override;  // 3
  HRESULT get_AdminFlags(LONG* flags) override;  // 4
  HRESULT OnActivateRequest(LONG kind, LONG unused, LONG x, LONG y, VARIANT_BOOL* handled) override;  // 5
  HRESULT OnActiveStateQuery(LONG kind, LONG unused, LONG x, LONG y) override;  // 6
  HRESULT OnDeactivate(LONG kind, LONG unused1, LONG unused2, LONG unused3, VARIANT_BOOL* out) override;  // 7
  HRESULT AdminReserved8() override;  // 8
  HRESULT AdminReserved9() override;  // 9
  HRESULT AdminReserved10() override;  // 10
  HRESULT AdminReserved11() override;  // 11
  HRESULT get_ActiveState(LONG* state) override;  // 12
  HRESULT AdminReserved13() override;  // 13
  HRESULT AdminReserved14() override;  // 14
  HRESULT AdminReserved15() override;  // 15
  HRESULT AdminReserved16() override;  // 16
  HRESULT AdminReserved17() override;  // 17
  HRESULT get_MainViewerWindow(HWND* window) override;
  HRESULT LeaveDrawScope() override;
  // Strips and fans with packed normals (render/TriangleStrips.cpp).
  HRESULT UnpackNormal(double packed, IUnknown* vector, VARIANT_BOOL* valid) override;
  HRESULT UnpackTextureCoordinates(double packed, double* s, double* t, void* reserved) override;
  HRESULT AddTriangleStrip(LONG first, LONG end, double* xy, double* z, double* m) override;
  HRESULT AddTriangleFan(LONG first, LONG end, double* xy, double* z, double* m) override;
  // The normal packed in an M value, through a fresh 3D vector of the object
  // model; false (out unchanged) when the value holds none.
  static bool UnpackNormalToPoint(Skyvane* display, double packed, WKSPointZ* out);
  HRESULT AddStripOrFan(bool fan, LONG first, LONG end, double* xy, double* z, double* m);
  HRESULT CopyImageToBuffer(const void* pixels, LONG width, LONG height, LONG unused, void** out) override;
  HRESULT putref_ViewObject(IGeometry* geometry, IUnknown* object, SHORT value) override;
  HRESULT EnableBackFaceCulling() override;
  HRESULT DrawPolylines(IUnknown* geometries, VARIANT_BOOL onTop) override;
  HRESULT DrawGLPoint(IUnknown* point, VARIANT_BOOL onTop) override;

  // ---- engine start-up (EngineStartup.cpp) ----
  // Brings the engine up on the first viewer; at once S_OK when the scene exists.
  HRESULT StartEngine();
  // Hands the options' memory budgets to the engine's memory manager.
  void SetTextureMemoryQuotas();
  // Registers the display's callbacks with the engine managers.
  void RegisterEngineCallbacks();

  // ---- construction helpers ----
  // Reads the settings key (values written back as the class defines).
  void ReadSettings();
  static void AllocatePickBuffer(DWORD entries);

  // ---- OpenGL state ----
  // Lights 0 and 1 from the rendering properties.
  void SetupLights();

  // ---- the frame (render/) ----
  // One frame of the camera into the current context (S_FALSE: incomplete).
  HRESULT DrawScene(IUnknown* camera, bool selecting);
  // The engine scene's view from the current camera, for reference radius r.
  void SetupViewFrustum(double r);
  void ApplyEngineProjection();
  void AdaptLevelOfDetail();
  // Hands the display to its companion object after a frame.
  void NotifyCompanion();
  void DrawScreenOverlays();
  static void RotateToNormal(const double n[3]);
  void RefreshObserverFromCamera() override;
  // The star field's display list from the star table (render/StarField.cpp).
  void BuildStarList();
  // The head-up display over the frame of camera (render/HeadUpDisplay.cpp).
  void DrawHud(IUnknown* camera);
  // The coordinate grids (overlays/SkyvaneGrids.cpp): made with the display;
  // the grid the grid mode selects (null for none); its lines in the 3D pass
  // and its labels in the 2D pass (E_OUTOFMEMORY when a label text could not
  // be allocated); whether any grid holds GL lists; deleting the grids (their
  // lists only with the display's context current, else the names are dropped).
  void CreateGrids();
  CGrid* SelectedGrid() const;
  void DrawGrid(IUnknown* camera);
  HRESULT DrawGridLabels(IUnknown* camera);
  bool HasGridLists() const;
  void DestroyGrids(bool contextCurrent);
  void MakeHudFont();
  void DrawPanel(ICamera* hostCamera, IGlobeCamera* globeCamera, LONG m2, float lw);
  // The head-up display's state: the host's selection shape (counted, as
  // IUnknown) with its colour and line width, the font's average character
  // width and ascent over its height, and the marker image's list and texture.
  IUnknown* selectionShape = nullptr;
  IUnknown* selectionColour = nullptr;
  float selectionWidth = 1.0f;
  double hudCharWidth = 0.6;
  double hudAscent = 0.75;
  uint32_t markerList = 0;
  uint32_t markerTexture = 0;
  void MarkTexturesChanged() override { frame.texturesChanged = 1; }
  WKSPointZ TextureObserver() const override {
    return WKSPointZ{fetchObserver[0].load(), fetchObserver[1].load(), fetchObserver[2].load()};
  }

  // ---- globe views and layer records (SkyvaneViews.cpp) ----
  // A new view record in the first empty slot (else appended); its index.
  int AddView();
  // The layer's first data view over the data set in the view, or null; the
  // companion of an OpenGL-drawn image set through *companion.
  vozDataView* CreateDataView(IUnknown* layer, vozDataSet* dataSet, int viewIndex, vozDataView** companion);
  void AttachLayerToView(LayerInfo* record, int viewIndex);
  void FreeDataViews(LayerInfo* record);
  void RemoveLayerFromViews(LayerInfo* record);
  void DetachLayer(LayerInfo* record, int viewIndex, IUnknown* notify);
  void ForEachViewLayer(int viewIndex);
  void ResetLayerDataFlags(int viewIndex);
  // The record of the layer (same pointer or same COM identity), or null.
  LayerInfo* FindLayerInfo(IUnknown* layer);
  static bool AreAncestorsVisible(const LayerInfo* record);
  bool FindLayerInCollection(IUnknown* group, IUnknown* layer, VARIANT_BOOL* visible);
  // The per-frame visibility pass (distance in globe radii).
  void UpdateLayerScaleState(double distanceInRadii, int pass);
  // Refreshes the layers of the main view (feature sets) or of the other views after a terrain scale change.
  void RefreshLayersForTerrainScale(bool mainView);
  // The record's globe properties (null when the layer has none).
  ILayerGlobeProperties* LayerGlobeProperties(IUnknown* layer);

  // ---- engine draw callbacks (SkyvaneDrawCallbacks.cpp) ----
  // Draws the multi-LOD trees; true when a tree asks for another frame.
  bool DrawMultiLODLayers();
  // Marks a redraw pending and invalidates every viewer.
  void RequestRefreshAllViewers();
  // Whether the modelview in force is the display's view matrix (true) or
  // the engine scene's (false); each draw callback saves and restores it.
  static VARIANT_BOOL& DrawOverlayMatrixFlag();
  // The observer of the last frame (globe radii), for the GL thread's tile
  // fetching, which must not read the scene while a frame changes it.
  std::atomic<double> fetchObserver[3] = {0.0, 0.0, 4.0};
  uint8_t pickPassRunning = 0;
  uint8_t multiLODHitInPick = 0;
  // ---- picking (overlays/SkyvanePicking.cpp) ----
  // The pick render pass: the scene drawn once in selection mode through the
  // camera window narrowed to the rectangle of centre (x, y) (pixels, y from
  // the top) and size w x h (at least one pixel each way), the window and
  // the projection put back, then the multi-LOD handler asked for its own
  // hit at the pixel, whatever the selection found (a hit goes into
  // multiLODHits). S_OK with the record count, S_FALSE with 0 when none,
  // 0x80260503 with 0 when the buffer overflowed. The caller holds
  // SelectionBufferMutex() and has handed the buffer to glSelectBuffer.
  HRESULT RenderPickPass(ISceneViewer* viewer, double x, double y, double w, double h, LONG* hits);
  // The object a picked (layer, id) names, with a reference: S_OK with the
  // object or none, E_FAIL when the id cannot be resolved, a feature
  // cursor's error unchanged.
  HRESULT ResolvePickedObject(IUnknown* layer, LONG id, IUnknown** object);
  // Whether the layer is a member of the group container, directly or in
  // nested groups (false for the group itself and for a cycle of groups).
  bool LayerContains(IUnknown* container, IUnknown* layer);
  // A scene point as longitude, latitude (degrees) and height (km) above
  // the sphere of the reference radius; the locates convert picked points
  // through it (CartesianToGeographic is the same conversion).
  void XYZToGeo(double referenceRadius, double x, double y, double z, double* longitude, double* latitude,
                double* height) const;
  void CartesianToGeographic(double unitRadius, double x, double y, double z, double* longitude, double* latitude,
                             double* height) const {
    XYZToGeo(unitRadius, x, y, z, longitude, latitude, height);
  }
  // The squared distance from the globe centre (globe radii) of the last
  // surface point located (overlays/SkyvaneLocateNearest.cpp).
  double lastLocatedSquaredRadius = 1.0;
  // The pick size of the single-point queries and the pick tolerance of the
  // locates (one member, pickTolerance, 3.0 when made).
  double PickSize() const { return pickTolerance; }
  // The selection records of a pass: the process-wide buffer, handed to
  // glSelectBuffer (false, with nothing selected into, when the buffer is missing).
  static bool BindSelectionBuffer();
  // The display's live records by the address halves a pass read back.
  gmxiDataSet* FindOwnDataSetRecord(uint32_t low, uint32_t high) const;
  // The element queries' common part: the pass at (x, y) with the pick size
  // and the candidates whose layer is an element container (counted).
  struct ElementHit {
    IUnknown* container = nullptr;  // counted
    LONG index = 0;
    double depth = 0;  // zmin + zmax
  };
  HRESULT PickElements(ISceneViewer* viewer, LONG x, LONG y, std::vector<ElementHit>* hits);
  static void ReleaseElementHits(std::vector<ElementHit>& hits);
  // The pick-class hit nodes of the last pick, with the host's cursor and filter.
  velmar::BaseArray<IUnknown*> hitNodes;
  LONG hitNodeCursor = 0;
  LONG hitNodeClassFilter = -1;
  // ---- selection inside a screen shape (overlays/SkyvaneSelection.cpp) ----
  // Surface points under a rectangle's pixels, by pixel key.
  using ScreenSampleMap = std::map<int64_t, WKSPointZ>;
  // The key of pixel (x, y): x in the high half, y in the low half, each as
  // its 32 bits (a negative row keeps a key per pixel).
  static int64_t ScreenSampleKey(LONG x, LONG y) {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) |
                                static_cast<uint32_t>(y));
  }
  // The sampling budget's clock in milliseconds (monotonic; tests may set
  // their own).
  int64_t (*selectionClock)() = nullptr;
  int64_t SelectionClockNow() const;
  static constexpr int64_t kSamplingBudgetMs = 2000;
  // Samples the surface under the rectangle by quarters until each quarter's
  // corners lie close together on the globe (or the budget is spent).
  HRESULT SampleScreenRectangle(ISceneViewer* viewer, IUnknown* conversion, int64_t startClock, LONG xMin, LONG yMin,
                                LONG xMax, LONG yMax, ScreenSampleMap* samples);
  // The selection polygons, in the globe's geographic system, of the
  // samples' hull; S_FALSE when no polygon comes of them.
  HRESULT BuildSelectionShape(ISceneViewer* viewer, IUnknown* conversion, const ScreenSampleMap& samples,
                              IUnknown** collection);
  // The view-matched projected systems, made on first use and updated with
  // the observer afterwards (counted, released with the display).
  velmar::ComPtr<IUnknown> perspectiveSystem;
  velmar::ComPtr<IUnknown> azimuthalSystem;
  HRESULT CreatePerspectiveSpatialReference(double latitude, double longitude, double altitudeKm, IUnknown* gcs,
                                            IUnknown** system);
  HRESULT CreateAzimuthalSpatialReference(double latitude, double longitude, IUnknown* gcs, IUnknown** system);
  // The feature of a vector container's item: the feature's own record and
  // id (false when no container holds the id).
  bool RedirectVectorContainerPick(gmxiDataSet* containerRecord, int32_t id, gmxiDataSet** record,
                                   int32_t* featureId);
  HRESULT SelectionShapePhase(ISceneViewer* viewer, LONG x0, LONG y0, LONG x1, LONG y1, IUnknown* items);
  HRESULT SelectionPickPhase(ISceneViewer* viewer, LONG x0, LONG y0, LONG x1, LONG y1, IUnknown* items);
  // Hit records of the multi-LOD handler's picks (an array, made on the
  // first hit; counted), until a locate takes them.
  IUnknown* multiLODHits = nullptr;
  // ---- data sets and their sources (layers/members/SkyvaneDataSource.cpp) ----
  // The kinds of tile source the factory can choose, in the order of its rules.
  enum class SourceChoice {
    kUnsupported, kNone, kVector, kInternetTiled, kRasterizedMap, kRasterizedVectors, kTinElevation,
    kFeatureElevation, kRasterCatalog, kImageServer, kRaster, kMapServer, kGroup, kCustomRasterTile, kFail
  };
  // The rule that decides the source of the layer for data type T (reads, and
  // may write back, the raster catalog switch of the registry).
  static SourceChoice ChooseDataSource(int dataType, IUnknown* layer);
  // Builds the tile data source of the layer for the data set (which carries
  // its data type already) and ties its origin, pixel size and extent to it.
  // True with a null source for a self-drawing layer (type 6).
  bool CreateDataSource(bool engineFlag, bool creationFlag, bool mapFlag, vozDataSet* dataSet, IUnknown* layer,
                        ZyrDataSource** source);
  // Fills the data set from the layer and its globe properties. False, with
  // the data set left to its owner, when there are no globe properties, no
  // usable extent or the layer kind is outside 0 to 5.
  bool ConfigureDataSet(vozDataSet* dataSet, IUnknown* layer);

  // ---- the layer's data set and cache folder (layers/members/SkyvaneLayerDataSet.cpp) ----
  // Opens the layer's cache in its folder (or under the cache path by its
  // sanitised name), or creates and prepares a new data set there. 0: a data
  // set is ready; 1: none (or, with dataSet set, one the caller must not
  // use); E_INVALIDARG / E_FAIL / E_OUTOFMEMORY for unreadable overlay and
  // video images.
  int32_t CreateDataSetForLayer(ILayer* layer, bool createIfMissing, bool updateLayerFromCache, bool forSelection,
                                BString& cacheFolder, vozDataSet*& dataSet);
  static void SetDataSetGroundOverlays(ILayer* layer, vozDataSet* dataSet);
  // The layer's ground overlay block and, for a video layer, its overlay
  // state handed to the data set (the block only for an untiled layer).
  static HRESULT ApplyOverlayState(ILayerGlobeProperties* properties, ILayer* layer, vozDataSet* dataSet,
                                   bool tiledLayer);
  // The overlay parameter image of the layer: the defaults, then at most
  // the first kGroundOverlaySize bytes of the layer's byte array, and the
  // layer pointer at its end.
  static HRESULT ReadOverlayImage(ILayerGlobeProperties* properties, ILayer* layer, uint8_t* image);
  // Adds the size of a filled cache folder to its cache root's usage.
  void AddFolderToCacheUsage(const char16_t* folder);
  // Prepares a new data set from its layer's source (full: every tile).
  bool CacheLayerFully(vozDataSet* dataSet, ILayer* layer, bool full, bool forSelection);
  // Unpacks a packaged cache into the folder: true when the folder received
  // "voz.xml" and either the unzipped "config.zip" or the face files.
  bool ExtractPackagedCache(BSTR folder, ICachePackageProvider* provider);
  // Destroys every data source on its owning thread and clears the layer
  // records that point to one.
  void DestroyAllDataSources();
  // The layer's extent from its data set, when the globe properties have none.
  void UpdateLayerExtent(ILayer* layer, vozDataSet* dataSet);
  // A group's (op 86) or a collection's (op 119) rasterize flag into *out:
  // S_FALSE for those two kinds, S_OK (out false) for any other layer.
  static HRESULT QueryLayerFlag(ILayerGlobeProperties* properties, IUnknown* layer, VARIANT_BOOL* out);
  // The texture data sets of a group's visible, valid members on the globe
  // (depth first through member groups): the group data set's maximum level
  // becomes their highest; the sets, flags and drawing priorities are what a
  // group source draws from.
  struct GroupMemberDataSets {
    std::vector<vozDataSet*> dataSets;
    std::vector<int32_t> flags;
    std::vector<int32_t> keys;
  };
  void UpdateGroupMaxLevel(ZyrDataSource* source, vozDataSet* groupDataSet, IUnknown* groupLayer,
                           GroupMemberDataSets* collected = nullptr);
  void CollectGroupMemberDataSets(IUnknown* groupLayer, GroupMemberDataSets& collected, int* maxLevel);
  // Grows both work buffers to at least bytes (their contents are lost).
  bool GrowWorkBuffers(int bytes);
  LayerInfo* pendingRecord = nullptr;

  // ---- adding layers (layers/members/SkyvaneAddLayer.cpp) ----
  // Adds every member of a group, collection or composite layer, then the
  // group itself with its own record.
  HRESULT AddGroupLayer(ILayer* layer);
  velmar::BaseArray<LayerInfo*> parentStack;  // group records being filled, innermost last
  uint8_t addingGroupItself = 0;
  int32_t floatingViewIndex = -1;  // the view of floating layers; -1: a new one each
  // The layer's packed cache code: bit 0 and bits 9-19 of the old code, 31 -
  // maxLevel in bits 1-5 (the old bits for a level outside 0-31), the
  // geometry class of the shape type in bits 6-8.
  static int32_t PackCacheCode(int32_t oldCode, int maxLevel, LONG shapeType);
  // The thread's error info for a video layer whose data set failed.
  static void ReportVideoLayerError(const vozDataSet* dataSet);
  void StoreVideoLayerState(ILayer* layer, const VARIANT& state);
  // A renamed member's cache path: its last component replaced when it is
  // the old name, by the new name made safe as a folder name.
  // ---- caching by level (layers/members/SkyvaneCacheLevels.cpp) ----
  bool PrepareForLevels(vozDataSet* dataSet, ILayer* layer);
  VARIANT_BOOL cachingEnabled = VARIANT_TRUE;  // handed to the level generation

  // Shows the entry's data view (made when missing, in the entry's view) with
  // the entry's alpha, the record's flags and zSource's Z parameters; the
  // view when it was made now, else null.
  vozDataView* ShowDataView(LayerInfo* record, DataViewEntry* entry, const LayerInfo* zSource);
  // Sets and clears rendering flag bits of the layer's record and hands the
  // flags to each of its data views; S_FALSE without a record.
  HRESULT ChangeRenderingFlags(ILayer* layer, int32_t set, int32_t clear);
  uint8_t reAddingLayer = 0;  // set while put_LayerVisible adds a hidden layer again
  // For a layer on another layer's surface (height mode 2): adds that surface
  // unless a view other than the globe view shows it already.
  void AddSurfaceLayerFirst(ILayerGlobeProperties* properties);
  HRESULT CombineMembers(LayerInfo* record, bool on, bool holdRefresh);

  // ---- refreshing layers (layers/members/SkyvaneRefreshLayer.cpp) ----
  HRESULT RefreshLayerData(ILayer* layer, bool full);
  // The multi-LOD path of RefreshLayer: the first multi-LOD settings of the
  // layer that ask for a tree select it again (*result: the selection's
  // HRESULT); false when none does.
  bool RefreshMultiLODTree(ILayer* layer, bool fresh, HRESULT* result);
  uint8_t multiLODSelectionFlag = 0;  // set while RefreshLayer selects a fresh tree
  uint8_t refreshEntryByte = 0;       // cleared on every RefreshLayer

  // ---- removing layers (layers/members/SkyvaneRemoveLayer.cpp) ----
  // The loader's key of a layer's tile service: its COM identity (0: none).
  static uint64_t TileServiceKey(IUnknown* layer);
  // The recorded elevation surfaces (type 1, height mode 3), counted, in record order.
  std::vector<ILayer*> SurfaceLayerList();
  // "CanRemoveLayer" of the settings key (written back 0 when unusable).
  static bool CanRemoveLayerCache();
  // Drains the texture threads, retires the record's data set and destroys it.
  void RetireRecord(LayerInfo* record);

  // ---- the selection (layers/members/SkyvaneRefreshSelection.cpp) ----
  // Takes a selection record out of the records, its parent and its view,
  // and retires it (its owner forgets it).
  void DestroySelectionRecord(LayerInfo* selection);
  // Makes the record's missing data views (zSource's Z parameters), new
  // ones with the given texture drawing priority.
  void ShowMissingDataViews(LayerInfo* record, const LayerInfo* zSource, int priority);
  // Marks the parts of the data set's vector containers selected when their
  // feature id is in the selection, unselected otherwise; 0.
  int FindVectorContainer(vozDataSet* dataSet,
                          const velmar::Hash<uint32_t, uint8_t, velmar::HashProcIdentity>& selection);
  // Tells the globe's 3D layers, which rest on the elevation, that it
  // changed (the globe's first layer and every layer of the extent-optional
  // kind that answers the 3D drawing state).
  void RefreshLayersOfType();
  static std::u16string RenamedMemberCachePath(const std::u16string& path, const std::u16string& oldName,
                                               const std::u16string& newName);
  ZyrDataSource* cachingSource = nullptr;  // not owned
  // While a feature layer is cached fully: the drawing tree that collects
  // its drawing (data type 4; owned), the cached drawing to be rebuilt, and
  // the two layer settings the drawing reads (globe properties 60, the
  // height properties' 20).
  struct VectorCachingState {
    bool active = false;
    GCacheTree* tree = nullptr;
    int treeCachingMode = 0;
    bool rebuildCachedDrawing = false;
    VARIANT_BOOL vectorCacheServesAnyType = VARIANT_FALSE;
    VARIANT_BOOL useFeatureZ = VARIANT_FALSE;
  } vectorCaching;
  void EnterVectorCaching(ZyrDataSource* source, vozDataSet* dataSet, ILayerGlobeProperties* properties);
  void LeaveVectorCaching();
  // Empties the display's vector drawing caches (the drawn symbols and the
  // cached textures).
  void ClearVectorDrawingCaches();

  // ---- progress of long tile work (layers/members/SkyvaneCachingProgress.cpp) ----
  // The engine's progress-and-cancel function: writes the counted message and
  // the position into the host's step progressor, refreshes the viewers every
  // ten timer units, and answers whether the work may go on.
  static bool CachingProgressCallback(void* display, vozDataSet* dataSet, ULONG done, ULONG total,
                                      StepProgressorMsg kind);
  // A line the helper printed ("PROGRESS: done, total") as one call of the
  // callback for the progress line target.
  static bool ParseProgressLine(const char* line);
  struct ProgressLineTarget {
    void* display = nullptr;
    vozDataSet* dataSet = nullptr;
    StepProgressorMsg kind = 0;
  };
  static ProgressLineTarget& ProgressLineTargetState();

  // ---- process-wide statics ----
  // The draft level-of-detail offsets are in force (one flag for the process).
  static bool& DraftLodApplied();
  static LONG& DisplayCount();
  static LoaderSettings& Loader();
  static double& ViewDistanceFactor();
  static DWORD& PickBufferSize();
  static DWORD*& PickBuffer();
  static SimpleSkyvane*& HeartbeatDisplay();
  static VARIANT_BOOL*& StatisticsNavigatingFlag();
  // Statistic 5: the tile cache's tracked usage in megabytes.
  static double StatisticsCacheUsage();
  // The two placeholder textures of the engine (shared by all displays).
  static uint32_t& PlaceholderTexture(int index);

  // ---- fields ----
  UINT_PTR heartbeatTimerId = 0;
  LONG heartbeatSuspendCount = 0;
  VARIANT_BOOL fetchPause = 0;
  VARIANT_BOOL tileLoadingSuspended = 0;
  VARIANT_BOOL suspendFetchWhenNavigating = 0;
  VARIANT_BOOL draftMode = 0;
  VARIANT_BOOL sceneModeFlag = 0;
  double pickTolerance = 3.0;  // pixels: the side of the square pick window
  velmar::BaseArray<double> savedCullFactors;  // the scenes' factors before the first put_CullFactors
  // Heading (degrees) and size of the next marker symbols (slots 72, 73).
  double symbolHeading = 0.0;
  double symbolSize = 0.0;
  LONG viewportRect[4] = {1, 1, 0, 0};  // print tiling: columns, rows, column, row
  WKSPointZ targetPoint{0, 0, 0};
  VARIANT_BOOL targetPointValid = 0;
  VARIANT_BOOL boolOption28 = 0;
  // While set the geometry conversion does nothing (slots 70, 71).
  uint8_t vectorDrawingOff = 1;
  VARIANT_BOOL showCredits = 0;
  LONG operationState = 0;  // non-zero while a long caching or conversion operation runs
  velmar::BaseArray<ISceneViewer*> viewers;
  velmar::BaseArray<IUnknown*> viewerSectionArray;  // the second interface array of the viewer section
  ISceneViewer* mainViewer = nullptr;       // counted
  ISceneViewer* cameraViewer = nullptr;     // counted
  HGLRC firstContext = nullptr;
  LONG pixelFormat = 0;
  VARIANT_BOOL viewersFrozen = 0;
  VARIANT_BOOL viewersFrozenDep = 0;
  VARIANT_BOOL suppressRedraw = 0;
  IUnknown* currentCamera = nullptr;  // not owned
  IUnknown* listener = nullptr;       // counted
  IUnknown* statusBar = nullptr;      // counted
  IUnknown* progressBar = nullptr;    // counted
  LONG progressPercent = 101;
  velmar::ComPtr<IUnknown> viewEventObject;  // as {F6EB2F65-1710-4B41-8146-6FE284EDB2EF}
  std::atomic<LONG> alive{1};  // read by the GL thread while the destructor runs
  volatile LONG remainingTiles = 0;
  velmar::ComPtr<IEventConnectionHelper> globeConnection;  // the host's helper
  velmar::ComPtr<IGlobeAdvancedOptions3> options;
  DisplayCacheAccounting cacheAccounting{options};
  float lodFallOff = 1.0f;
  double otherViewsTerrainScale = 1.0;  // the terrain scale of every view but the first
  VARIANT_BOOL renderGridMesh = -1;
  VARIANT_BOOL updateFeatureClassExtentOnRefresh = 0;
  velmar::ComPtr<IUnknown> glContextHelper;  // as {E7A017C9-B7F1-4E25-9E89-3637F1CD6E83}
  velmar::ComPtr<IUnknown> screenDisplay;    // as {E6BDB004-4D35-11D0-98BE-00805F7CED21}
  velmar::ComPtr<IUnknown> sceneGraphRoot;   // as IGvContainer {39C3EE54-00E2-4BAB-A02A-91B358B0E0F5}
  velmar::ComPtr<IUnknown> factoryObject;    // class {3B6C52A4-7231-4189-B341-C30E7FB58BCF}
  CGraticule* graticule = nullptr;
  CMGRSGrid* mgrsGrid = nullptr;
  CUSNGGrid* usngGrid = nullptr;
  uint8_t* workBuffers[2] = {nullptr, nullptr};
  int workBufferSize = 0;
  float sceneColorFactors[3] = {0, 0, 0};
  float ambientColor[3] = {0.4f, 0.6f, 0.8f};
  float lightColor[3] = {1.0f, 1.0f, 1.0f};
  float lightRange[2] = {100.0f, 300.0f};
  float lightIntensity = 0.15f;
  ULONG lightMode = 50;
  ULONG renderOption = 0;
  TileLoadingContext tileLoadingContext;
  uint8_t cloakedExtentFlag = 0;
  VARIANT_BOOL withinEditingSession = 0;
  std::vector<GlobeOverlay*> overlays;
  // Display lists and textures of the display's own drawing.
  uint32_t displayLists[3] = {0, 0, 0};
  uint32_t ownTextures[2] = {0, 0};
  // Work buffers of the frame (image buffer and one more).
  void* imageBuffer = nullptr;
  void* extraBuffer = nullptr;
  class vozBitmapFont* bitmapFont = nullptr;
  IUnknown* cachedInterface = nullptr;  // counted
  IUnknown* listenerPointers[3] = {nullptr, nullptr, nullptr};
  IUnknown* viewerSectionPointers[2] = {nullptr, nullptr};
  // ---- the private and auxiliary slots (SkyvaneAuxiliary.cpp) ----
  // Stores the active state of the first viewer, when there is one.
  void SetActiveState(LONG state);
  // The selection colour for a draped part: its RGB (yellow when it cannot
  // be read) and its transparency / 255 x 0.6 (SkyvaneDrapedContainer.cpp).
  void SelectionGLColor(double rgba[4]);
  // Draped segments between the points first..end of a container; an empty
  // point ends a run and the next run starts at the next real point.
  void DrapedLineWalk(GCVertices* container, int32_t first, int32_t end);
  VARIANT_BOOL cookingMode = 0;
  VARIANT_BOOL cursorUpdating = 0;
  VARIANT_BOOL cursorUpdateEnabled = -1;
  LONG activeState = 0;
  double navigationShrinkFactor = 1.0;
  velmar::ComPtr<IUnknown> sceneGraphObject;
  velmar::ComPtr<IPropertySet> videoStateProperties;  // the stored "VideoLayerState"
  velmar::ComPtr<IUnknown> cancelTracker;  // as ICancelTracker, made by the first progress report

  // ---- dynamic graphics of features and their edit history (render/graphics/) ----
  // Puts currentVectorList into the table under the layer with a new block
  // of picking ids and an internal data set, and reads the layer's 3D
  // settings into it; nothing for a null layer.
  void RegisterVectorContainer(IUnknown* layer);
  // Converts one geometry into currentVectorList's containers.
  void GeometryToVectorContainers(IUnknown* geometry);
  // The symbol path of the conversion: a point's symbol or a multipatch
  // recorded into a tree of the edit container's part for this geometry.
  void SymbolToVectorContainers(IGeometry* geometry, bool point, bool transformed);
  // Sets currentVectorList's symbol, colour and width for a feature.
  void PrepareFeatureSymbol(IUnknown* layer, IUnknown* feature);
  // The layer's record (made, registered and, with makeCurrent, made
  // current when there is none); null for a null layer.
  VectorContainerList* RecordOfLayer(IUnknown* layer, bool makeCurrent);
  // The engine data set of the layer's record, or null.
  vozDataSet* DataSetOfLayer(IUnknown* layer);
  // The edit container of the record becomes a new snapshot.
  void CommitEditContainer(VectorContainerList* record);
  // Mirrors the engine layer's selection of a data set onto the snapshots.
  void RefreshSnapshotSelection(vozDataSet* dataSet);
  // Frees every snapshot of every record; the generation goes back to 0.
  void ClearVectorContainers();
  // Clears the engine's cloak bits of every layer record's data set.
  void ClearCloakBits();
  // Frees every layer's record; the display's own record stays under key 0
  // and becomes current.
  void DropLayerRecords();
  // Slots 41 and 42: cloaked selects the cloak-and-draw form.
  HRESULT DrawEditedFeature(IUnknown* layer, IUnknown* feature, bool cloaked);
  // The points of the multipatch path of slots 80 to 82.
  HRESULT TransformMultiPatch(IUnknown* geometry, const double* anchor, double angle);
  HRESULT TransformAboutAnchor(IUnknown* geometry, IUnknown* anchor, double value, bool rotate);
  int16_t editGeneration = 0;
  std::deque<int16_t> undoGenerations;
  std::deque<int16_t> redoGenerations;
  velmar::ComPtr<IEnvelope> editedExtent;
  uint8_t tileRefreshFlag = 0;
  uint8_t markerMode = 0;
  uint8_t editLineMode = 0;
  uint8_t featureEditing = 0;
  uint8_t screenCorrection = 0;
  // The pixel the screen correction last located at (-99 once it ran).
  int32_t lastLocatedPixel[2] = {0, 0};
  void CorrectAnchorOnScreen(IUnknown* geometry, bool zeroSurface, double z, double* x, double* y);
  int32_t pendingFeatureId = -1;
  int16_t useListColor = -1;  // -1: the record's colour and width, 0: the display's
  // The thread that holds the draw lock through put_DrawLock (0: none).
  std::atomic<DWORD> drawLockOwner{0};

 protected:
  void ClearOwnerCloakedFeatures() override;
};

// A context for another thread that shares lists with the viewer's context;
// null on any failure, with no context current afterwards.
SharedContext* CreateSharedContext(Skyvane* display, ISceneViewer* viewer);

// Multiplies blue, green and red of each 32-bit pixel by alpha / 255.
void PremultiplyBgra(uint8_t* pixels, size_t pixelCount);
// The "PNG" resource of that id as a premultiplied 32-bit bitmap, or null.
HBITMAP LoadPngResourcePremultiplied(UINT resourceId);
