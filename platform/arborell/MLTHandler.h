#pragma once
// The multi-LOD tree handler of a display (see README.md for what it does
// so far). Layers are identified by their IUnknown identity.
//
// The tree: node 0 is the root; nodes live in a store indexed by node id
// (slots may be empty), their data (mesh, texture, regions, ...) in the
// handler's scratch file with a bounded cache in memory (NodeDataStore).
// A cook runs on a thread of the handler (SelectCurrentLODRoot with its flag
// set): it calls the display back (IMultiLODTree::BuildMLT) and ends with a
// cook status.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cooker/containers/StringHashMap.h"
#include "platform/arborell/CookStatistics.h"
#include "platform/arborell/NodeDataStore.h"
#include "platform/arborell/SceneLayerTree.h"
#include "platform/arborell/SphereNode.h"
#include "platform/arborell/TreeFileFormat.h"
#include "platform/com/ComTypes.h"
#include "platform/com/SafeArray.h"
#include "platform/plinthos/String.h"
#include "platform/plinthos/Geometry.h"
#include "platform/windows/Sync.h"
#include "platform/windows/WinTypes.h"

namespace i3slib::utl {
class Slpk_writer;
}
// The display's callback sub-object (declared by the display).
struct IMultiLODTree;

namespace MLT {

// The scene layer writer interface and its parameters (declared with the
// writers).
class MLT_DataReadWriter;
struct MLT_DataReadWriterParams;
// What a feature scan records into leaf nodes (LeafRecorder.h).
class LeafRecorder;
struct RecordingStatistics;

// Process-wide out-of-memory flag of the node builds: set when an atlas or
// mesh buffer cannot be allocated; nothing clears it. SetOutOfMemory also
// counts, so a cook can tell whether it ran out of memory itself.
std::atomic<uint8_t>& OutOfMemoryFlag();
void SetOutOfMemory();
uint64_t OutOfMemoryCount();

// Cook status of the last cook.
enum CookStatus : int {
  kCookCompleted = 0,
  kCookCancelled = 1,
  kCookOutOfMemory = 2,
  kCookFailed = 3,
  kCookNone = -1,  // no cook has ended yet
};

// The log of a handler: one line per call (source, message, level 0
// information, 1 warning, 2 failure), kept in memory and handed to a sink.
class MLT_Logger {
 public:
  struct Line {
    String source;
    String message;
    int level;
  };
  using Sink = void (*)(void* context, const Line& line);
  virtual ~MLT_Logger() = default;
  virtual void Log(const char16_t* source, const char16_t* message, int level);
  void SetSink(Sink sink, void* context);
  std::vector<Line> Lines() const;
  void ClearLines();

 private:
  mutable std::mutex lock_;
  std::vector<Line> lines_;
  Sink sink_ = nullptr;
  void* sinkContext_ = nullptr;
};

// The cancel holder: the cook's cancel tracker and the cancel byte that is
// set when the tracker says stop (read by every cook step and thread).
struct MLT_CancelHolder {
  IUnknown* tracker = nullptr;  // counted
  std::atomic<uint8_t> cancelByte{0};
  bool IsCancelled() const { return cancelByte.load(std::memory_order_relaxed) != 0; }
  void SetCancelled() { cancelByte.store(1, std::memory_order_relaxed); }
};

// The material table: records by id, and a map from a record's key text to
// its id.
struct MLT_MaterialTable {
  StringHashMap map{17};
  std::vector<MLT_MaterialRecord> records;
};

// The hidden window a cooking context draws on.
class MLT_CookerContext {
 public:
  MLT_CookerContext();
  ~MLT_CookerContext();
  MLT_CookerContext(const MLT_CookerContext&) = delete;
  MLT_CookerContext& operator=(const MLT_CookerContext&) = delete;

  HWND GetWindow() const { return window_; }
  // Ends the cooking of every context (process-wide); the windows stay
  // until their contexts are deleted. Safe to call more than once.
  static void Cleanup();
  static int GetCleanupCount();

  // The cooking GL context on the window (made on first use); true when it
  // is current on the calling thread afterwards.
  bool MakeCurrent();
  HDC GetDeviceContext() const { return dc_; }
  HGLRC GetGLContext() const { return glrc_; }

  // Resets the per-cook values (bounds inverted, counts 0, the node build
  // flags clear, multi-threading on). The values the cook entry sets before
  // (clustering unit, building and furniture flags) stay.
  void InitCTX();

  // ---- values of a cook (read and written directly by the cook steps) ----
  double boundsMin[3] = {0, 0, 0};  // DBL_MAX after InitCTX
  double boundsMax[3] = {0, 0, 0};  // -DBL_MAX after InitCTX
  int32_t leafCount = 0;
  int32_t featureCount = 0;
  double runningSum = 0.0;
  int32_t sampleCount = 0;
  double coordinateScale = 1.0;  // 111319.49079327357 for a geographic scene
  double nodeFloatSource = 0.0;  // the value each leaf keeps as its float
  double clusteringDistanceUnit = 1.0;
  uint8_t buildingFlag = 0;
  uint8_t buildingDecided = 0;
  uint8_t furnitureFlag = 0;
  uint8_t afterFurnitureByte = 0;
  // The node-build state the worker threads carry from node to node (the
  // last node to finish decides).
  std::atomic<uint8_t> probeFlag{0};
  uint8_t multiThreadFlag = 1;
  uint8_t trimRequestFlag = 0;
  std::atomic<uint8_t> weldIndicesFlag{0};
  std::atomic<uint8_t> weldPositionsFlag{0};
  uint8_t forceFlags[2] = {0, 0};
  std::atomic<uint8_t> mergeOnlyFlag{0};
  uint8_t quarterBudgetFlag = 0;
  std::atomic<uint8_t> absorbedFlag{0};
  int32_t baseCount = 0;          // triangulation base count
  double levelThreshold = 0.0;
  int32_t keyCounter = 0;
  std::vector<int64_t> permutation;  // node id buffer of the index levels
  int64_t* chain = nullptr;          // co-location chain (owned by the cooker steps)
  int32_t chainCapacity = 0;
  void* scratchBuffer = nullptr;     // freed by the cook entry at its end
  uint32_t scratchSize = 0;

 private:
  HWND window_ = nullptr;
  HDC dc_ = nullptr;
  HGLRC glrc_ = nullptr;
};

// Status bits of Draw.
enum : uint32_t {
  kDrawAnotherFrame = 0x1,  // another frame is wanted
  kDrawSomething = 0x2,     // something was drawn (or hit in a pick pass)
  kDrawCallAgain = 0x4,     // call again with first = false
};

// A vertex as the display hands it over: position, texture coordinate,
// normal and colour (bytes red, green, blue, alpha from the low byte up).
struct TNVertex {
  double position[3] = {0, 0, 0};
  float texCoord[2] = {0, 0};
  float normal[3] = {0, 0, 1};
  uint32_t rgba = 0xFFFFFFFFu;
};

// The current vertex the display reads and writes between recording calls:
// the vertex in progress (its normal and texture coordinate are the defaults
// of vertices that bring none), the two corners a strip or fan keeps for the
// independent triangles it becomes, and the counters of the primitive.
struct CurrentVertex : TNVertex {
  TNVertex cornerA;
  TNVertex cornerB;
  int32_t vertexCount = 0;
  int32_t triangleCount = 0;
};

// The query a display hands the handler for the object under a pixel of a
// pick pass: the handler fills layer (one reference, which the asker
// releases), point, id and found while the next draw runs. x and y are whole
// pixels, y counted from the bottom of the viewport.
struct _PickDataQuery {
  IUnknown* layer = nullptr;
  WKSPointZ point{};
  int32_t x = 0;
  int32_t y = 0;
  int32_t id = 0;
  bool found = false;
};

class MLT_Handler {
 public:
  // The handler calls back through tree (not owned; it lives as long as
  // the display that owns the handler).
  explicit MLT_Handler(IMultiLODTree* tree);
  virtual ~MLT_Handler();
  MLT_Handler(const MLT_Handler&) = delete;
  MLT_Handler& operator=(const MLT_Handler&) = delete;

  IMultiLODTree* GetTree() const { return tree_; }
  bool HasCookerContext() const { return cooker_ != nullptr; }
  MLT_CookerContext* GetCookerContext() const { return cooker_; }
  HWND GetCookerContextWindow() const { return cooker_ ? cooker_->GetWindow() : nullptr; }
  // Cleans the cooker context up and deletes it.
  void CleanupCookerContext();

  // cooking: true in a cooking host.
  void Init(bool cooking);
  bool IsInitialised() const { return initialised_; }
  bool IsCooking() const { return cooking_; }
  // A viewer (null in a cooking host) whose frames will draw trees.
  void InitFutures(IUnknown* viewer);
  int GetViewerCount() const { return static_cast<int>(viewers_.size()); }

  // Layers by identity. AddLayer's result is not relied on (true when new).
  bool AddLayer(IUnknown* layer, IUnknown* properties3D, IUnknown* reserved);
  void SetPtrTag(IUnknown* layer, void* tag);
  void* GetPtrTag(IUnknown* layer) const;
  bool Remove(IUnknown* layer);
  bool HasLayer(IUnknown* layer) const;
  int GetLayerCount() const { return static_cast<int>(layers_.size()); }
  void SetVisibility(IUnknown* layer, bool visible);
  void SetLightingOption(IUnknown* layer, int option);
  void SetCullingOption(IUnknown* layer, int option);
  void BeginSelection(IUnknown* layer);
  void EndSelection();
  // True when the handler took the selection (then the engine is not told).
  bool RefreshSelection(IUnknown* layer, const LONG* ids, int count);

  // Drawing. A layer whose multi-LOD settings name a scene layer (a package
  // or a folder) as its tree is drawn from it; after a completed cook of a
  // layer the handler knows, that layer is drawn from the tree the cook
  // left here (until the next cook or Clear; a scene layer it was drawn
  // from gives way). Draw draws every visible layer's tree in the GL
  // context and view in force (globe coordinates), lit with the context's
  // lights where the layer's lighting option is set.
  void SetCoordinateOrigin(const WKSPointZ& origin) { origin_ = origin; }
  uint32_t Draw(IUnknown* camera, bool first);
  double globeRadius = 6378137.0;  // metres
  int32_t drawLoadBudget = 8;      // nodes loaded per Draw
  // The scene layer drawn for a layer (null: none). S_OK when the layer's
  // tree is (now) the scene layer at path; the failing HRESULT and the tree
  // as it was when it cannot be read (why: the reason).
  const SceneLayerTree* GetSceneLayer(IUnknown* layer) const;
  HRESULT OpenSceneLayer(IUnknown* layer, const String& path, std::string* why);
  // The nearest hit of a ray (globe coordinates) on what the last Draw drew:
  // the layer (its identity, not counted), the node and the feature.
  bool Pick(const double origin[3], const double direction[3], IUnknown** layer, SceneHit* hit) const;
  // Picking through a draw: the pick render mode (with the viewport x, y,
  // width, height; null when switched off), the query the next draw fills
  // (null: none; replace is kept for the callers' sake) and the picking
  // switch. The handler finds nothing of its own yet: a query stays
  // unfound unless a test scripted a hit.
  void SetPickRenderMode(bool on, int* viewport);
  void RegisterPickQuery(_PickDataQuery* query, bool replace);
  void SetPicking(bool on) { picking_ = on; }
  bool GetPicking() const { return picking_; }
  bool GetPickRenderMode() const { return pickRenderMode_; }
  // A test's scripted pick: a draw in selection mode reports that it drew
  // (status bit 2), and a draw in pick render mode fills a registered query
  // with the layer (a reference for the query), the id and the point. A
  // null layer removes the script.
  void ScriptPickForTesting(IUnknown* layer, int32_t id, const WKSPointZ& point);

  int32_t activeNodes = 0;
  int32_t renderedNodes = 0;
  int64_t renderedBytes = 0;
  int32_t renderedNodesPerLevel[32] = {};

  // Recording: from ResetNodeCount (with a count or references) to
  // PostRecord, every multipatch the display hands over goes into the
  // current feature's leaves. RecordingDepth is above 0 while the handler
  // itself is inside DrawMultiPatch.
  bool IsRecording() const { return recording_.load(std::memory_order_acquire); }
  int RecordingDepth() const { return recordingDepth_; }
  void ClearRecordingDepth() { recordingDepth_ = 0; }
  // What the recording took and skipped since the last ResetNodeCount.
  RecordingStatistics GetRecordingStatistics() const;
  // The handler recording for tree (null when none is).
  static MLT_Handler* RecordingHandlerOf(IMultiLODTree* tree);
  // Non-zero refuses the primitive (the answer is vertexCountAnswer; the
  // count asked is kept in lastVertexCount).
  int SetVertexCount(int count, bool hasTexCoords, bool hasNormals);
  // False: the display draws the vertex itself. While recording the vertex
  // is kept in receivedVertices (three make a triangle; emptied by
  // ResetNodeCount) unless
  // acceptVertices is cleared; otherwise false.
  bool AddVertexTN(const double position[3], const float texCoord[2], const float normal[3], uint32_t rgba);
  CurrentVertex currentVertex;
  int vertexCountAnswer = 0;
  int lastVertexCount = 0;
  bool acceptVertices = true;
  std::vector<TNVertex> receivedVertices;
  // True when taken: while recording, the multipatch's triangles go into
  // the current feature's leaves (LeafRecorder.h says how).
  bool DrawMultiPatch(IUnknown* geometry, IMultiLODTree* tree, bool topLevel);
  void EnableBackFaceCulling(bool on) { backFaceCulling_ = on; }
  bool GetBackFaceCulling() const { return backFaceCulling_; }

  // ---- set-up ----
  // Empties the tree (nodes, node data, materials); hostTest keeps the
  // scene layer documents.
  void Clear(bool hostTest);
  void CleanupMLT(bool all);
  void CleanupThreads();
  // Returns the previous type (3 by default; 5 is GPU-ready DDS).
  int SetTextureCompressionType(int type);
  int GetTextureCompressionType() const { return textureCompressionType_; }
  void SetOutputEPSGcode(LONG code) { outputCoordinateSystem = code; }
  void SetOutputWKT(const char16_t* wkt);
  const String& GetOutputWKT() const { return outputWKT_; }
  void SetUnitSphereOption(int16_t option) { unitSphere = option != 0; unitSphereOption_ = option; }
  int16_t GetUnitSphereOption() const { return unitSphereOption_; }
  void SetZProperties(double offset, double factor) { zOffset_ = offset; zFactor_ = factor; }
  double GetZOffset() const { return zOffset_; }
  double GetZFactor() const { return zFactor_; }
  HRESULT SetTransparency(IUnknown* object, LONG transparency);
  LONG GetTransparency() const { return transparency_; }
  void SetReportProgress(bool on) { reportProgress_ = on; }
  bool GetReportProgress() const { return reportProgress_; }
  void SetHistoricMoment(double milliseconds) { historicMoment_ = milliseconds; }
  double GetHistoricMoment() const { return historicMoment_; }
  void SetMLTDataWriter(MLT_DataReadWriter* writer) { writer_ = writer; }
  MLT_DataReadWriter* GetMLTDataWriter() const { return writer_; }
  void SetMLTDataWriterParams(MLT_DataReadWriterParams* params) { writerParams_ = params; }
  MLT_DataReadWriterParams* GetMLTDataWriterParams() const { return writerParams_; }
  // ---- writing the cooked tree (read by the cook job after the cook) ----
  uint8_t writerFlag = 0;           // the last cook wrote its tree through a writer
  uint8_t buildingFlag = 0;         // the package writer cooks a building layer
  // The package the cook's package writer appends to (none: files).
  std::shared_ptr<i3slib::utl::Slpk_writer> packageWriter;
  int32_t nodesPerPage = 64;        // node page size of the written layer
  int64_t nodeNumberingStart = 0;   // first node index (a partial update continues after its nodes)
  // Output formats per channel (normal, metallic-roughness, emissive); the
  // KTX2 switches stay off (no Basis encoder).
  uint8_t pngSwitches[3] = {0, 0, 0};
  uint8_t ktx2Switches[3] = {0, 0, 0};
  uint8_t writeDdsTextures = 0;     // also write "0_0_1" (DDS) textures (so does texture type 5)
  uint8_t writeKtxTextures = 0;     // also write "0_0_2" (KTX, ETC2) textures
  uint8_t writeFieldStatistics = 1; // the library writes the fields' statistics
  int32_t maximumTextureSize = 4096;  // edge in pixels; larger textures are halved
  int32_t writerThreads = 4;
  bool HasCookStatistics() const { return statistics_ != nullptr; }
  MLT_CookStatistics* GetCookStatistics() { return statistics_.get(); }
  // The handler's own scratch folder (made on first use), with a trailing '/'.
  String GetLocalTempPath();
  // Logs text with the seconds since the previous lap (or the start) and
  // keeps it; LapTexts gives the texts in order.
  void LapTimer(const char16_t* text);
  std::vector<String> LapTexts() const;
  MLT_Logger* GetLogger() { return &logger_; }

  // ---- cook ----
  // With flag set, starts a cook of featureLayer on the handler's thread
  // (S_OK; E_UNEXPECTED while a cook runs, E_INVALIDARG without a layer or
  // callbacks); without, only keeps the name and tracker (S_FALSE).
  HRESULT SelectCurrentLODRoot(BSTR treeName, IUnknown* featureLayer, IUnknown* cancelTracker, bool flag);
  // Acquire: what the cook wrote before clearing the flag (statistics, status)
  // is visible to a poller that sees it clear.
  bool IsCookingNow() const { return cookingFlag_.load(std::memory_order_acquire) != 0; }
  std::atomic<uint8_t>& CookingFlag() { return cookingFlag_; }
  // Waits for the cook thread to end; its status.
  int WaitForCook();
  int GetCookStatus() const { return cookStatus_.load(std::memory_order_relaxed); }
  HRESULT GetLastCookResult() const { return lastCookResult_.load(std::memory_order_relaxed); }
  const String& GetTreeName() const { return treeName_; }
  MLT_CancelHolder* GetCancelHolder() { return &cancel_; }
  IUnknown* GetCancelTracker() const { return cancel_.tracker; }
  // Sets the tracker of the cancel holder (counted; null clears it).
  void SetCancelTracker(IUnknown* tracker);
  // Feature count and the input and output references of a scan.
  HRESULT ResetNodeCount(LONG count, IUnknown* inReference, IUnknown* outReference, double scale);
  IUnknown* GetInputReference() const { return inReference_; }
  IUnknown* GetOutputReference() const { return outReference_; }
  // Writes the leaves recorded for the previous feature.
  void FinishPrevNodeOutput(int32_t sampleCount);
  // Ends the recording: the last feature's leaves are written (keep: the
  // recording's buffers stay for another scan).
  void PostRecord(bool keep);
  // True when a live node (positive id and radius) cannot be reached from
  // the root through the child lists.
  bool HasInaccessibleNodes() const;
  // Drops retired and unreachable nodes and renumbers the rest in their
  // order (the root stays 0); links follow. The new node count.
  int64_t TrimLodTree();
  // Marks each node's content flags from the data it holds.
  void FinalizeNodeRegions(IUnknown* layer);
  // False (cook status 1 or 3) when cancelled or the tree has no leaf.
  bool FinishBuildingMLT(bool cancelByte);

  // ---- nodes ----
  // Copies the record into the store at its node id (identifiers[0], 1 or
  // more; the root is 0) and takes its attached object. E_INVALIDARG for a
  // null record or a negative id.
  HRESULT AttachLODNode(SphereNode* node);
  // The stored record, or null outside the store.
  SphereNode* GetLODNode(int64_t id);
  const SphereNode* GetLODNode(int64_t id) const;
  // what 0: the node count (at least 1, the root); 1: adds a node, whose id
  // is the result - 1.
  int64_t SkipNodes(int what);
  // Re-links every node's children in ascending id order, unlinks retired
  // children and recounts; no id changes.
  void ReorderNodes();
  // Renumbers: the listed nodes become 0, 1, ... in list order; with keep
  // the other live nodes follow in id order, else they are dropped. Links
  // follow. The new node count.
  int64_t PermutateNodes(const std::vector<int64_t>& list, bool keep);
  void SetLevelThreshold(int level, double threshold);
  double GetLevelThreshold(int level) const;
  // Lowers every level below the root by value (thresholds move with them).
  void NormalizeLODNodes(int value);
  HRESULT SaveMultiLODData(const char16_t* path);
  HRESULT LoadMultiLODData(const char16_t* path);
  // The oriented box of a mesh block (relative to the node's centre) into
  // the node's box; E_INVALIDARG for a bad node or block.
  HRESULT CalculateOBB(int64_t id, const uint8_t* mesh, uint32_t size);
  // The id of an equal material, or a new one.
  int32_t CaptureMaterial(const MLT_MaterialRecord& material, bool force);
  MLT_MaterialTable* GetMaterialTable() { return &materials_; }
  std::vector<uint8_t>& ClusteredFlags() { return clustered_; }

  // ---- node data (sizes in bytes; 0 when absent) ----
  HRESULT GetLODNodeSizes(int64_t id, LONG* mesh, LONG* texture, LONG* regions, LONG* regionIDs, SphereNode** node);
  HRESULT GetNodePBRTextureSizes(int64_t id, LONG* normal, LONG* metallicRoughness, LONG* emissive);
  HRESULT GetNodeData(int64_t id, int kind, LONG* size, const uint8_t** data);
  // Keeps a copy; E_INVALIDARG for a node outside the store, a negative
  // size or null data with a positive size (the node is unchanged).
  HRESULT SetNodeData(int64_t id, int kind, LONG size, const uint8_t* data);
  HRESULT GetLODNodeMeshData(int64_t id, LONG* size, const uint8_t** data) { return GetNodeData(id, kMeshData, size, data); }
  HRESULT GetLODNodeTextureData(int64_t id, LONG* size, const uint8_t** data) { return GetNodeData(id, kTextureData, size, data); }
  HRESULT GetLODNodeRegionsData(int64_t id, LONG* size, const uint8_t** data) { return GetNodeData(id, kRegionsData, size, data); }
  HRESULT GetLODNodeRegionIDsData(int64_t id, LONG* size, const uint8_t** data) { return GetNodeData(id, kRegionIDsData, size, data); }
  HRESULT SetLODNodeMeshData(int64_t id, LONG size, const uint8_t* data) { return SetNodeData(id, kMeshData, size, data); }
  HRESULT SetLODNodeTextureData(int64_t id, LONG size, const uint8_t* data) { return SetNodeData(id, kTextureData, size, data); }
  HRESULT SetLODNodeRegionsData(int64_t id, LONG size, const uint8_t* data) { return SetNodeData(id, kRegionsData, size, data); }
  HRESULT SetLODNodeRegionIDsData(int64_t id, LONG size, const uint8_t* data) { return SetNodeData(id, kRegionIDsData, size, data); }
  HRESULT SetLODNodeTextureDataDDS(int64_t id, LONG size, const uint8_t* data) { return SetNodeData(id, kTextureDataDDS, size, data); }
  // The channel textures: the file bytes (JPEG or PNG) of the normal,
  // occlusion (kept with metallic-roughness), emissive and specular maps.
  HRESULT GetNodePBRTextureSizes(int64_t id, LONG* normal, LONG* occlusion, LONG* specular, LONG* emissive);
  HRESULT GetLODNodeNormalTextureData(int64_t id, LONG* size, const uint8_t** data) { return GetNodeData(id, kNormalTexture, size, data); }
  HRESULT GetLODNodeOcclusionTextureData(int64_t id, LONG* size, const uint8_t** data) { return GetNodeData(id, kMetallicRoughnessTexture, size, data); }
  HRESULT GetLODNodeEmissiveTextureData(int64_t id, LONG* size, const uint8_t** data) { return GetNodeData(id, kEmissiveTexture, size, data); }
  HRESULT GetLODNodeSpecularTextureData(int64_t id, LONG* size, const uint8_t** data) { return GetNodeData(id, kSpecularTexture, size, data); }
  // Decodes a JPEG or PNG channel texture into pixels: RGB, or RGBA for a
  // PNG with alpha (channels 3 or 4), rows from the top, packed. An image
  // needing more than maxBytes, or above 16384 on a side, is refused before
  // its pixels are allocated. False for bytes that do not decode.
  bool UncompressPBRTexture(const uint8_t* data, LONG size, std::vector<uint8_t>* pixels, uint64_t maxBytes,
                            int* width, int* height, int* channels);
  // A PNG of width x height pixels of 1 to 4 channels (byteCount at least
  // their bytes) as a new SAFEARRAY of VT_UI1 (the caller destroys it).
  HRESULT CompressTextureToPNG(const uint8_t* pixels, uint64_t byteCount, int channels, int width, int height,
                               SAFEARRAY** png);
  // Sets the current node's texture of a channel (0 base colour: a node
  // texture block of width, height, bytes per pixel, kind and the bytes; 4
  // normal, 8 occlusion, 16 emissive, 32 specular: the file bytes). kind is
  // 2 raw, 3 JPEG or 6 PNG. Non-zero *flags makes the texture part of the
  // node's material definition: they are added to the node's material
  // texture flags (and *flags keeps them; 0 when nothing was set). The
  // texture counters count the texture.
  HRESULT DefineAndSetMaterialTexture(int width, int height, int bytesPerPixel, LONG byteSize, int kind,
                                      const uint8_t* data, uint32_t* flags, int channel);
  int64_t currentNodeId = -1;
  uint8_t currentLevelByte = 0;
  int64_t definedTextureBytes = 0;
  int32_t definedTextureCount = 0;
  // The per-node mark: nodes whose textures define their material.
  void SetNodeMark(int64_t id, bool marked);
  bool IsNodeMarked(int64_t id) const;
  // The material texture flags the definitions gave a node (0: none).
  uint32_t GetMaterialTextureFlags(int64_t id) const;
  // Writes pending node data to the scratch file.
  HRESULT FlushFiles();
  NodeDataStore* GetNodeDataStore() { return &data_; }
  // The scene layer documents by name (held references).
  HRESULT SetSceneLayerJSON(const char16_t* name, IUnknown* json);
  HRESULT GetSceneLayerJSON(const char16_t* name, IUnknown** json);

  // ---- values the cook steps read and write directly ----
  uint8_t ddsFlag = 0;
  uint8_t modeByte = 0;
  uint8_t modeCompanion = 0;
  uint8_t perCookByte = 0;
  uint8_t messagePrefixFlag = 0;
  int32_t decimatorType = 0;
  std::atomic<uint8_t> aggressiveFlag{0};
  int32_t reductionMode = 0;
  uint16_t atlasMaterialBit = 0x100;
  // The content flags of every merged node (worker threads add to it).
  std::atomic<uint16_t> contentSummary{0};
  int32_t currentMaterial = 0;
  uint16_t materialMask = 0;
  double extent[4] = {0, 0, 0, 0};  // x min, y min, x max, y max
  double scanStatistics[3] = {0, 0, 0};
  int32_t scanStatisticsCount = 0;
  IUnknown* propertySet = nullptr;   // not owned
  IUnknown* sharedObject = nullptr;  // counted; released between levels
  void ReleaseSharedObject();

  // Read directly by the display.
  bool unitSphere = false;
  LONG outputCoordinateSystem = 4326;
  char16_t outputCoordinateSystemText[64] = u"GCS_WGS_1984";
  LONG outputVerticalSystem = 0;
  IUnknown* spatialReference = nullptr;  // not owned

  // Held from a tessellation's begin to its end, across all handlers.
  static CRITICAL_SECTION m_MLT_LoadingCriticalSection;

 private:
  struct LayerEntry {
    IUnknown* identity;  // counted
    void* tag;
    bool visible;
    int lighting;
    int culling;
    std::shared_ptr<SceneLayerTree> scene = nullptr;
    bool cookedPending = false;  // its cook has completed: the next Draw draws that tree
  };
  // The cooked tree's drawing: Draw holds drawLock_; a cook's start and
  // Clear retire the trees drawn from the handler's nodes under it.
  std::mutex drawLock_;
  std::atomic<bool> cookedTreeReady_{false};
  void RetireCookedScenes();
  void AttachCookedTree();
  LayerEntry* FindLayer(IUnknown* layer);
  const LayerEntry* FindLayer(IUnknown* layer) const;

  struct SceneDocument {
    String name;
    IUnknown* json;  // counted
  };
  void RunCook(IUnknown* layer);
  void JoinCook();
  void ClearNodes();
  std::vector<uint8_t> ReachableFromRoot() const;
  // Applies an id map (old -> new, -1 drops) to the store and the links.
  int64_t Renumber(const std::vector<int64_t>& map);

  IMultiLODTree* tree_;
  MLT_CookerContext* cooker_ = nullptr;
  std::vector<std::unique_ptr<SphereNode>> nodes_;
  mutable std::mutex nodeLock_;  // the store's vector (not the records)
  NodeDataStore data_;
  MLT_MaterialTable materials_;
  std::vector<uint8_t> clustered_;
  std::vector<uint8_t> nodeMarks_;
  std::vector<uint32_t> materialTextureFlags_;
  mutable std::mutex markLock_;
  double thresholds_[32] = {};
  int textureCompressionType_ = 3;
  String outputWKT_;
  int16_t unitSphereOption_ = 0;
  double zOffset_ = 0.0;
  double zFactor_ = 1.0;
  LONG transparency_ = 0;
  bool reportProgress_ = true;
  double historicMoment_ = 0.0;
  MLT_DataReadWriter* writer_ = nullptr;
  MLT_DataReadWriterParams* writerParams_ = nullptr;
  std::unique_ptr<MLT_CookStatistics> statistics_;
  String tempPath_;
  MLT_Logger logger_;
  mutable std::mutex lapLock_;
  std::vector<String> laps_;
  std::chrono::steady_clock::time_point lapStart_ = std::chrono::steady_clock::now();
  MLT_CancelHolder cancel_;
  std::atomic<uint8_t> cookingFlag_{0};
  std::atomic<int> cookStatus_{kCookNone};
  std::atomic<int> pendingStatus_{kCookNone};
  std::atomic<HRESULT> lastCookResult_{S_OK};
  std::thread cookThread_;
  String treeName_;
  IUnknown* inReference_ = nullptr;   // counted
  IUnknown* outReference_ = nullptr;  // counted
  int postRecorded_ = 0;
  std::vector<SceneDocument> documents_;
  bool initialised_ = false;
  bool cooking_ = false;
  std::vector<IUnknown*> viewers_;  // counted
  std::vector<LayerEntry> layers_;
  IUnknown* selecting_ = nullptr;
  bool picking_ = false;
  bool pickRenderMode_ = false;
  int pickViewport_[4] = {0, 0, 0, 0};
  _PickDataQuery* pickQuery_ = nullptr;  // not owned
  IUnknown* scriptedPickLayer_ = nullptr;  // counted
  int32_t scriptedPickId_ = 0;
  WKSPointZ scriptedPickPoint_{};
  // What a draw reports of the scripted pick (Draw's status bits).
  uint32_t ScriptedPickStatus(bool selecting);
  WKSPointZ origin_{};
  int recordingDepth_ = 0;
  bool backFaceCulling_ = false;
  // Scene layers put aside, freed in the next Draw (its GL context holds
  // their textures).
  std::vector<std::shared_ptr<SceneLayerTree>> retiredScenes_;
  void AttachSceneLayer(LayerEntry* entry, IUnknown* properties3D);
  // The recording (LeafRecorder.cpp); leaves are written at the latest at
  // the first read of node data.
  friend class LeafRecorder;
  void SetRecording(bool on);
  void FinishPendingLeaves() {
    if (recordPending_.load(std::memory_order_acquire)) FinishPendingLeavesNow();
  }
  void FinishPendingLeavesNow();
  std::unique_ptr<LeafRecorder> recorder_;
  std::atomic<bool> recording_{false};
  std::atomic<bool> recordPending_{false};
};

}  // namespace MLT
