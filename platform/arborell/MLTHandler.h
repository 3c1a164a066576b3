#pragma once
// The multi-LOD tree handler of a display (see README.md for what it does
// so far). Layers are identified by their IUnknown identity.
#include <cstdint>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/plinthos/Geometry.h"
#include "platform/windows/Sync.h"
#include "platform/windows/WinTypes.h"

// The display's callback sub-object (declared by the display).
struct IMultiLODTree;

namespace MLT {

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

 private:
  HWND window_ = nullptr;
};

// Status bits of Draw.
enum : uint32_t {
  kDrawAnotherFrame = 0x1,  // another frame is wanted
  kDrawSomething = 0x2,     // something was drawn (or hit in a pick pass)
  kDrawCallAgain = 0x4,     // call again with first = false
};

// The current vertex the display reads and writes between recording calls.
struct CurrentVertex {
  double position[3] = {0, 0, 0};
  float texCoord[2] = {0, 0};
  float normal[3] = {0, 0, 1};
  uint32_t rgba = 0xFFFFFFFFu;
  double cornerA[3] = {0, 0, 0};
  double cornerB[3] = {0, 0, 0};
  int32_t vertexCount = 0;
  int32_t triangleCount = 0;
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

  // Drawing.
  void SetCoordinateOrigin(const WKSPointZ& origin) { origin_ = origin; }
  uint32_t Draw(IUnknown* camera, bool first);
  int32_t activeNodes = 0;
  int32_t renderedNodes = 0;
  int64_t renderedBytes = 0;
  int32_t renderedNodesPerLevel[32] = {};

  // Recording.
  bool IsRecording() const { return recordingDepth_ > 0; }
  int RecordingDepth() const { return recordingDepth_; }
  void ClearRecordingDepth() { recordingDepth_ = 0; }
  // Non-zero refuses the primitive.
  int SetVertexCount(int count, bool hasTexCoords, bool hasNormals);
  // False: the display draws the vertex itself.
  bool AddVertexTN(const double position[3], const float texCoord[2], const float normal[3], uint32_t rgba);
  CurrentVertex currentVertex;
  // True when taken.
  bool DrawMultiPatch(IUnknown* geometry, IMultiLODTree* tree, bool topLevel);
  void EnableBackFaceCulling(bool on) { backFaceCulling_ = on; }
  bool GetBackFaceCulling() const { return backFaceCulling_; }

  HRESULT SelectCurrentLODRoot(BSTR treeName, IUnknown* featureLayer, IUnknown* cancelTracker, bool flag);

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
  };
  LayerEntry* FindLayer(IUnknown* layer);
  const LayerEntry* FindLayer(IUnknown* layer) const;

  IMultiLODTree* tree_;
  MLT_CookerContext* cooker_ = nullptr;
  bool initialised_ = false;
  bool cooking_ = false;
  std::vector<IUnknown*> viewers_;  // counted
  std::vector<LayerEntry> layers_;
  IUnknown* selecting_ = nullptr;
  WKSPointZ origin_{};
  int recordingDepth_ = 0;
  bool backFaceCulling_ = false;
};

}  // namespace MLT
