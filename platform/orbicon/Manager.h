#pragma once
// The engine manager (one per display): callbacks, the render and data
// locks, the memory manager, the tile fetch queue and the data-set calls.
//
// Fetching: tiles that a view needs are requested (RequestTile; the view-
// driven selection calls it once per frame) with a priority, higher first.
// LoadNextTile takes the most wanted queued request, calls the tile-loading
// callback for it (background true, holding the data lock and then the
// render lock, in that order) and keeps what comes back in the tile's node.
// Loaded tiles are charged to the memory kind of their data type and purged
// least recently used first when a kind goes over its budget.
//
// Memory kinds: 0 raster, 1 elevation, 2 line, 3 text, 4 multipatch,
// 5 point; raster and vector texture usage is kept apart
// (SetMaxTextureUsage, UpdateTextureUsage).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/EngineTypes.h"
#include "platform/windows/Sync.h"

// A record of engine calls, on when enabled, so that tests of the calling
// code can assert the order of what reached the engine.
class vozCallLog {
 public:
  void Enable(bool on);
  bool IsEnabled() const;
  void Record(const std::string& entry);
  std::vector<std::string> Entries() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::vector<std::string> entries_;
};

class vozMemory {
 public:
  static constexpr int kKinds = 6;
  explicit vozMemory(vozCallLog* log = nullptr) : log_(log) {}

  void SetMemory(int kind, float megabytes);
  float GetMemory(int kind) const;
  void SetMaxTextureUsage(float rasterMB, float vectorMB);
  void GetMaxTextureUsage(float* rasterMB, float* vectorMB) const;
  void GetCurrentTextureUsage(double* rasterMB, double* vectorMB) const;
  // Megabytes held by tiles of a kind.
  double GetMemoryUsage(int kind) const;
  // Texture megabytes added (or, with a negative amount, freed) for raster
  // (vector false) or vector textures. The drawing trees count the textures
  // they upload to OpenGL as vector (true) and the decoded images waiting
  // for their upload as raster (false), beside the engine's tile textures.
  void UpdateTextureUsage(double megabytes, bool vector);
  void UpdateTextureUsage(bool add, double megabytes, bool vector) { UpdateTextureUsage(add ? megabytes : -megabytes, vector); }
  // Tile accounting (bytes).
  void Charge(int kind, int64_t bytes);
  bool IsOverBudget(int kind) const;

 private:
  vozCallLog* log_;
  mutable std::mutex mutex_;
  float budgets_[kKinds] = {256, 128, 64, 32, 128, 64};
  int64_t used_[kKinds] = {};
  float maxRaster_ = 512, maxVector_ = 256;
  double rasterUse_ = 0, vectorUse_ = 0;
};

class vozManager {
 public:
  vozManager();
  virtual ~vozManager();
  vozManager(const vozManager&) = delete;
  vozManager& operator=(const vozManager&) = delete;

  // ---- callbacks ----
  // The tile-loading callback runs outside the render lock: a feature
  // source it reaches takes the data-source lock and then the render lock
  // (lock order: tile-loading lock, data-source lock, render lock), so
  // nothing holding the render lock may call it.
  void SetTileLoadingCallback(TileLoadingCallbackFn f) { tileLoading_ = f; }
  void SetSymbolLoadingCallback(SymbolLoadingCallbackFn f) { symbolLoading_ = f; }
  void SetTextureLoadingCallback(TextureLoadingCallbackFn f) { textureLoading_ = f; }
  void SetSymbolCleaningCallback(SymbolCleaningCallbackFn f) { symbolCleaning_ = f; }
  void SetTextureCleaningCallback(TextureCleaningCallbackFn f) { textureCleaning_ = f; }
  void SetSymbolCallback(SymbolCallbackFn f) { symbol_ = f; }
  void SetObjectConvertCallback(ObjectConvertCallbackFn f) { objectConvert_ = f; }
  void SetObjectDrawCallback(ObjectDrawCallbackFn f) { objectDraw_ = f; }
  void SetObjectDeleteCallback(ObjectDeleteCallbackFn f) { objectDelete_ = f; }
  void SetFeatureSelectionCallback(FeatureSelectionCallbackFn f) { featureSelection_ = f; }
  void SetRemainingTileCountCallback(RemainingTileCountCallbackFn f) { remainingTiles_ = f; }
  void SetCustomLayerDrawCallback(CustomLayerDrawCallbackFn f) { customLayerDraw_ = f; }
  void SetDrawVectorContainerCallback(DrawVectorContainerCallbackFn f) { drawVectorContainer_ = f; }
  void SetAdjustGlobeViewPropsCallback(AdjustGlobeViewPropsCallbackFn f) { adjustGlobeViewProps_ = f; }
  void SetIsBillboardSymbolCallback(IsBillboardSymbolCallbackFn f) { isBillboard_ = f; }
  // The setter bears the callback's name.
  void GetHelperTexturesCallback(GetHelperTexturesCallbackFn f) { helperTextures_ = f; }
  void SetClearGlobeServerLayerTileRequests(ClearGlobeServerLayerTileRequestsCallbackFn f) { clearRequests_ = f; }
  void SetRebalanceMemoryQuotasCallback(RebalanceMemoryQuotasCallbackFn f) { rebalance_ = f; }
  // The context handed to every callback; null detaches (no callback is
  // called while there is none).
  void SetSkyvane(void* display) { display_ = display; }
  void* GetSkyvane() const { return display_; }
  void SetIsFetchingSuspendedWhenNavigating(bool on) { suspendWhenNavigating_ = on; }
  bool GetIsFetchingSuspendedWhenNavigating() const { return suspendWhenNavigating_; }
  void SetDeferredDrawContainer(void* container, DeferredDrawCallbackFn f) {
    deferredContainer_ = container;
    deferredDraw_ = f;
  }
  void SetRequestTexturesCallback(RequestTexturesCallbackFn f) { requestTextures_ = f; }
  void SetKillTextureRequestsCallback(KillTextureRequestsCallbackFn f) { killTextureRequests_ = f; }
  void SetGetBoundingsphereParamsCallback(GetBoundingsphereParamsCallbackFn f) { boundingSphere_ = f; }
  void SetGetTextureIDsCallback(GetTextureIDsCallbackFn f) { textureIds_ = f; }
  void SetOutOfMemoryCallback(OutOfMemoryCallbackFn f) { outOfMemory_ = f; }
  void SetUpdateCachedObjectsCallback(UpdateCachedObjectsCallbackFn f) { updateCachedObjects_ = f; }

  // The registered functions (for the drawing and for tests).
  struct Callbacks {
    TileLoadingCallbackFn tileLoading;
    SymbolLoadingCallbackFn symbolLoading;
    TextureLoadingCallbackFn textureLoading;
    SymbolCleaningCallbackFn symbolCleaning;
    TextureCleaningCallbackFn textureCleaning;
    SymbolCallbackFn symbol;
    ObjectConvertCallbackFn objectConvert;
    ObjectDrawCallbackFn objectDraw;
    ObjectDeleteCallbackFn objectDelete;
    FeatureSelectionCallbackFn featureSelection;
    RemainingTileCountCallbackFn remainingTiles;
    CustomLayerDrawCallbackFn customLayerDraw;
    DrawVectorContainerCallbackFn drawVectorContainer;
    AdjustGlobeViewPropsCallbackFn adjustGlobeViewProps;
    IsBillboardSymbolCallbackFn isBillboard;
    GetHelperTexturesCallbackFn helperTextures;
    ClearGlobeServerLayerTileRequestsCallbackFn clearRequests;
    RebalanceMemoryQuotasCallbackFn rebalance;
    DeferredDrawCallbackFn deferredDraw;
    void* deferredContainer;
    RequestTexturesCallbackFn requestTextures;
    KillTextureRequestsCallbackFn killTextureRequests;
    GetBoundingsphereParamsCallbackFn boundingSphere;
    GetTextureIDsCallbackFn textureIds;
    OutOfMemoryCallbackFn outOfMemory;
    UpdateCachedObjectsCallbackFn updateCachedObjects;
  };
  Callbacks GetCallbacks() const;

  // ---- locks (re-entrant; the render lock is lent to the tile loader) ----
  CRITICAL_SECTION* GetRenderLock() { return &renderLock_; }
  CRITICAL_SECTION* GetDataLock() { return &dataLock_; }
  void EnterRenderLock() { EnterCriticalSection(&renderLock_); }
  void LeaveRenderLock() { LeaveCriticalSection(&renderLock_); }
  void EnterDataLock() { EnterCriticalSection(&dataLock_); }
  void LeaveDataLock() { LeaveCriticalSection(&dataLock_); }

  vozMemory* GetMemory() { return &memory_; }
  vozCallLog* GetCallLog() { return &log_; }

  // ---- tile nodes (call under the render lock) ----
  // Node kind 0: the node's own state; 1: its owner's per-node state.
  // They touch only the node (and its owner), so whoever holds the lock
  // (the tile loader holds only the lock) can call them.
  static uint8_t GetNodeKind(Tile* node);
  static void MarkNodeLoaded(Tile* node, uint8_t nodeKind);
  static void ClearNodeQueued(Tile* node, uint8_t nodeKind);

  // ---- fetching ----
  void SetTileMode(int mode);  // 1: a GL thread loads tiles
  int GetTileMode() const { return tileMode_; }
  // Queues a tile for the fetch (a higher priority is fetched first); a tile
  // already queued takes the higher of the two priorities. Returns the node.
  Tile* RequestTile(vozDataSet* dataSet, int face, int level, int row, int col, double priority);
  // The view-driven selection wraps its requests of one frame in a pass:
  // tiles queued before the pass and not requested again during it are no
  // longer wanted and leave the queue when the pass ends (EndRequestPass
  // answers how many tiles stay queued). RequestTile outside a pass keeps
  // its request until it is fetched or the queue is cleared.
  void BeginRequestPass();
  int EndRequestPass();
  // The node of a tile when it exists (queued or loaded).
  Tile* FindTile(vozDataSet* dataSet, int face, int level, int row, int col);
  // Fetches the most wanted queued tile; the node when a tile came back,
  // null when nothing was loaded (empty queue, paused, no callback or
  // context, or the callback had no tile now).
  // The tile answered is only for telling that one was loaded: the request
  // pass of another thread may drop it at any time, so its data type comes
  // through dataType (of its data set) instead of from the tile.
  Tile* LoadNextTile(WKSPointZ observer, int* dataType = nullptr);
  // Queued tiles of a data type (-1: all).
  int CountTiles(int kind);
  void ClearFetchQueue();
  void SetFetchPause(bool on) { fetchPause_ = on; }
  bool GetFetchPause() const { return fetchPause_; }
  void SetIsNavigating(bool on) { navigating_ = on; }
  bool GetIsNavigating() const { return navigating_; }
  void SetDraftMode(bool on, const vozDraftModeParams& params);
  bool GetDraftMode(vozDraftModeParams* params = nullptr) const;
  void SetPrintingExporting(bool on) { printing_ = on; }
  bool GetPrintingExporting() const { return printing_; }
  static bool s_bCurrentlyFetching;
  // Reloads one tile at the next fetch.
  void ReloadTile(vozDataSet* dataSet, int face, int level, int row, int col);
  // Loaded tiles kept, and their bytes.
  int CountLoadedTiles() const;
  // Purges loaded tiles of a kind, least recently used first, until the
  // kind fits its budget; returns how many were dropped.
  int PurgeToBudget(int kind);
  // The memory kind of a data set's tiles.
  static int MemoryKindOf(vozDataSet* dataSet);

  // ---- data sets ----
  void RetireDataSet(vozDataSet* dataSet, bool keepFiles);
  void RetireDataSetExtent(vozDataSet* dataSet, bool a, bool b, int face, int fromLevel, int toLevel, double x0,
                           double y0, double x1, double y1, bool c);
  void RefreshDataSet(vozDataSet* dataSet, bool reload = true);
  void RefreshFeaturesXYZ(vozDataSet* dataSet, bool all);
  void RefreshSelection(vozDataSet* dataSet, void* selection);
  void SelectOID(vozDataSet* dataSet, LONG oid);  // negative unselects
  bool IsOIDSelected(vozDataSet* dataSet, LONG oid) const;
  void SetSelectionColor(float r, float g, float b, float a);
  void GetSelectionColor(float* r, float* g, float* b, float* a) const;
  void RetireBigTiles(int a, int b);

  // ---- editing: cloaked features ----
  // True when the feature is cloaked after the call (also when it already was).
  // Without an extent the feature's extent (lon/lat) is looked up in the
  // loaded feature tiles of the data set.
  bool CloakFeature(vozDataSet* dataSet, LONG featureId, const WKSEnvelope* extent = nullptr);
  bool UncloakFeature(vozDataSet* dataSet, LONG featureId);
  bool IsFeatureCloaked(vozDataSet* dataSet, LONG featureId) const;
  void ClearCloakBit(vozDataSet* dataSet);
  // Union of the cloaked features' extents; empty when none.
  void QueryCloakedExtent(vozDataSet* dataSet, WKSEnvelope* extent) const;
  // Hands every symbol tree of the data set's graphics set to the texture-id
  // callback (with the display as context).
  void QueryExistingTextureIDs(vozDataSet* dataSet);
  void SetIsWithinEditingSession(bool on) { editing_ = on; }
  bool GetIsWithinEditingSession() const { return editing_; }

  // ---- modes ----
  bool ToggleCustomMode(int mode);
  int GetCustomMode() const { return customMode_; }
  void SetRenderGridMesh(bool on) { gridMesh_ = on; }
  bool GetRenderGridMesh() const { return gridMesh_; }
  void SetSelecting(bool on) { selecting_ = on; }
  bool GetSelecting() const { return selecting_; }
  void SetFlyingInSpaceMode(bool on) { flyingInSpace_ = on; }
  void SetNavigatingInSpaceMode(bool on) { navigatingInSpace_ = on; }
  void SetVisibleExtent(double fov, double xmin, double xmax, double ymin, double ymax);

  // ---- scenes ----
  vozScene* FirstScene();
  vozScene* GetScene();  // the next scene after FirstScene, null at the end
  void RegisterScene(vozScene* scene);
  void UnregisterScene(vozScene* scene);

 private:
  struct Key {
    vozDataSet* set;
    int face, level, row, col;
    bool operator<(const Key& o) const;
  };
  struct Entry {
    std::unique_ptr<Tile> node;
    double priority = 0;
    bool queued = false;
    bool loaded = false;
    int64_t bytes = 0;
    uint64_t pass = 0;  // the request pass that last asked for it
  };
  void Log(const std::string& s) { log_.Record(s); }
  void DropEntry(std::map<Key, Entry>::iterator it);
  // The lon/lat extent of a feature in the loaded feature tiles of a data set
  // (empty when none holds it).
  WKSEnvelope FeatureExtentInTiles(vozDataSet* dataSet, LONG featureId);

  void* display_ = nullptr;
  TileLoadingCallbackFn tileLoading_ = nullptr;
  SymbolLoadingCallbackFn symbolLoading_ = nullptr;
  TextureLoadingCallbackFn textureLoading_ = nullptr;
  SymbolCleaningCallbackFn symbolCleaning_ = nullptr;
  TextureCleaningCallbackFn textureCleaning_ = nullptr;
  SymbolCallbackFn symbol_ = nullptr;
  ObjectConvertCallbackFn objectConvert_ = nullptr;
  ObjectDrawCallbackFn objectDraw_ = nullptr;
  ObjectDeleteCallbackFn objectDelete_ = nullptr;
  FeatureSelectionCallbackFn featureSelection_ = nullptr;
  RemainingTileCountCallbackFn remainingTiles_ = nullptr;
  CustomLayerDrawCallbackFn customLayerDraw_ = nullptr;
  DrawVectorContainerCallbackFn drawVectorContainer_ = nullptr;
  AdjustGlobeViewPropsCallbackFn adjustGlobeViewProps_ = nullptr;
  IsBillboardSymbolCallbackFn isBillboard_ = nullptr;
  GetHelperTexturesCallbackFn helperTextures_ = nullptr;
  ClearGlobeServerLayerTileRequestsCallbackFn clearRequests_ = nullptr;
  RebalanceMemoryQuotasCallbackFn rebalance_ = nullptr;
  DeferredDrawCallbackFn deferredDraw_ = nullptr;
  void* deferredContainer_ = nullptr;
  RequestTexturesCallbackFn requestTextures_ = nullptr;
  KillTextureRequestsCallbackFn killTextureRequests_ = nullptr;
  GetBoundingsphereParamsCallbackFn boundingSphere_ = nullptr;
  GetTextureIDsCallbackFn textureIds_ = nullptr;
  OutOfMemoryCallbackFn outOfMemory_ = nullptr;
  UpdateCachedObjectsCallbackFn updateCachedObjects_ = nullptr;
  // Set by the host's thread, read by the tile fetching of the GL thread.
  std::atomic<bool> suspendWhenNavigating_{false};

  CRITICAL_SECTION renderLock_;
  CRITICAL_SECTION dataLock_;
  vozCallLog log_;
  vozMemory memory_;

  mutable std::recursive_mutex tilesMutex_;
  std::map<Key, Entry> tiles_;
  uint64_t useTick_ = 0;
  uint64_t requestPass_ = 0;
  bool inPass_ = false;
  int tileMode_ = 0;
  std::atomic<bool> fetchPause_{false};
  std::atomic<bool> navigating_{false};
  bool draft_ = false;
  vozDraftModeParams draftParams_{};
  bool printing_ = false;

  mutable std::mutex stateMutex_;
  std::map<vozDataSet*, std::set<LONG>> selected_;
  struct Cloak {
    bool cloaked = false;
    WKSEnvelope extent;
  };
  std::map<vozDataSet*, std::map<LONG, Cloak>> cloaked_;
  float selectionColor_[4] = {0, 1, 1, 1};
  bool editing_ = false;
  int customMode_ = 0;
  bool gridMesh_ = true;
  bool selecting_ = false;
  bool flyingInSpace_ = false;
  bool navigatingInSpace_ = false;
  double visibleExtent_[5] = {};
  std::vector<vozScene*> scenes_;
  size_t sceneCursor_ = 0;
};
