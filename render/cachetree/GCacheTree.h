#pragma once
// The retained OpenGL drawing tree: drawing that is expensive to produce is
// recorded once as a tree of state nodes and interleaved vertex arrays, built
// in geographic coordinates, converted once to globe coordinates, saved into
// a flat byte form and loaded back, and drawn again every frame with a
// handful of GL calls (CacheTreeDraw.cpp).
#include <atomic>
#include <cstdint>

#include "platform/plinthos/String.h"

struct GCTexture;
struct vozDrawCachePars;
struct CacheTreeLoader;

enum GCacheNodeKind : uint16_t {
  kGCacheGroup = 0,
  kGCachePrimitive = 1,
  kGCacheColor = 2,
  kGCachePointSize = 3,
  kGCacheLineWidth = 4,
  kGCacheTexture = 5,
  kGCacheImage = 6,
  kGCacheUnlit = 7,
};

// Tree flags.
constexpr uint32_t kGCacheHasPrimitives = 1u << 0;
constexpr uint32_t kGCacheHasTextures = 1u << 1;
constexpr uint32_t kGCacheUnlitFlag = 1u << 2;
constexpr uint32_t kGCacheHasFilled = 1u << 3;

// Interleaved formats (the OpenGL interleaved array formats).
constexpr uint32_t kGCacheV3F = 0x2A21;
constexpr uint32_t kGCacheN3F_V3F = 0x2A25;
constexpr uint32_t kGCacheT2F_V3F = 0x2A27;
constexpr uint32_t kGCacheT2F_N3F_V3F = 0x2A2B;

struct GCacheNode {
  uint16_t kind = 0;
  uint16_t reserved = 0;
  int32_t firstChild = -1;
  int32_t parent = -1;
  int32_t nextSibling = -1;
  int32_t prevSibling = -1;
};

struct GCacheRange {
  uint32_t mode;
  int32_t first;  // -1 until the range receives its first vertex
  int32_t count;
};

// Vertex and range arrays are malloc blocks owned by the tree, or, in a tree
// loaded with borrow, point into the caller's buffer and may then be
// unaligned: read and write them through GCacheTree::GetFloat / GetRange.
struct GCachePrimitive : GCacheNode {
  uint32_t format = 0;
  float* vertices = nullptr;
  GCacheRange* ranges = nullptr;
  int32_t rangeCount = 0;
  int32_t rangeCapacity = 0;
  int32_t vertexCount = 0;
  int32_t vertexCapacity = 0;
};

struct GCacheColor : GCacheNode {
  uint8_t rgba[4] = {};
};

struct GCacheFloat : GCacheNode {  // point size (3) and line width (4)
  float value = 0.0f;
};

struct GCacheTextureNode : GCacheNode {
  int32_t number = 0;          // index in the data set's texture table
  GCTexture* record = nullptr;
  int32_t queryId = 0;         // 0 none, real id, -1 queued, -2 nothing visible, -3 no query support
  int32_t waitCounter = 0;
  int32_t step = 0;            // transition step
  uint8_t ownsRecord = 0;
};

struct GCacheImage : GCacheNode {
  float drawnHeight = 0.0f;  // pixels
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t format = 0;       // GL pixel format
  uint8_t* pixels = nullptr;  // malloc
};

struct GCacheFontRecord {
  String name;
  double size = 0.0;
  uint32_t style = 0;
  uint8_t recorded = 0;
};

class GCacheTree {
 public:
  GCacheTree();
  virtual ~GCacheTree();
  virtual uint32_t AddRef();
  virtual uint32_t Release();
  GCacheTree(const GCacheTree&) = delete;
  GCacheTree& operator=(const GCacheTree&) = delete;

  // ---- building: each returns the index of the node added or reused (it
  // becomes current), -1 when memory runs out ----
  int AddGroupNode();
  int AddColorNode(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
  int AddTextureNode(int textureNumber);
  int AddTexture(int textureNumber, uint32_t glName, uint32_t width, uint32_t height, uint32_t channels,
                 uint32_t byteSize, int32_t compressionType, const uint8_t* pixels, uint32_t key);
  int AddFloatNode(float width);
  int BeginPrimitive(uint32_t format);
  bool AddDrawRange(uint32_t mode);
  // values: the input format's order (s t, normal, position).
  bool AddVertex(uint32_t format, const double* values);

  // ---- node bookkeeping ----
  int AllocNode(GCacheNode* node);
  bool GrowNodeArray();
  void LinkNode(int index);
  void RemoveNode(int index);
  bool DeleteNode(GCacheNode* node);  // always false: walks continue
  void Clear(bool freeSaveBuffer);
  GCacheTree* Clone() const;
  int FindColorAbove(int from) const;
  int FindTextureAbove(int from) const;
  int FindPrimitiveFrom(int from, uint32_t format, int* parentForNew) const;
  int FindPrimitiveBelow(int from, uint32_t format) const;
  static int FloatsPerVertex(uint32_t format);

  // ---- walks and geometry ----
  bool WalkFreeNodes(int index, bool postOrder);
  bool WalkToGlobe(int index, bool postOrder, double* extent);
  bool NodeToGlobe(GCacheNode* node, double* extent);
  void ConvertToGlobe(double radius, double heightFactor, double heightOffset, double* minHeight, double* maxHeight);
  void UpdateFloatBounds();
  static void GeographicToCartesian(double lon, double lat, double height, double* x, double* y, double* z);

  // ---- persistence (CacheTreeStore.cpp) ----
  // The saved bytes live in the tree's own buffer until the next save, load
  // or clear; callers that keep them copy them. Null (length 0) when the tree
  // holds image nodes, which the byte form cannot carry.
  const uint8_t* Save(double globeRadius, uint32_t* length);
  // Loads a saved tree. With borrow the primitives point into the buffer,
  // which must outlive the tree, and nothing is split. A failed load leaves
  // the tree empty.
  bool Load(const uint8_t* buffer, int length, bool borrow);
  // During a load: reads one record at the read position; a record that
  // yields a node takes the running index, which then grows.
  bool ReadNode(int* runningIndex);
  bool GrowBuffer(int64_t bytes);

  // ---- drawing (CacheTreeDraw.cpp) ----
  uint8_t Draw(vozDrawCachePars* pars);
  void DrawNode(int index);
  void DrawTexturedNode(GCacheTextureNode* node, bool* textureEnabled, bool* lightingEnabled);
  bool UploadTexture(GCacheTextureNode* node, int slot);
  // On a texture thread: binds the texture nodes to their table records and
  // prepares the records' file paths; true when a record was prepared.
  bool ResolveTextureFiles(GCTexture* const* table, int tableCount, const String& tablesFolder, void* display);

  // ---- access ----
  int NodeCapacity() const { return nodeCapacity_; }
  GCacheNode* Node(int index) const {
    return index >= 0 && index < nodeCapacity_ ? nodes_[index] : nullptr;
  }
  int NodeCount() const;  // non-empty slots
  static float GetFloat(const float* array, int64_t index);
  static void SetFloat(float* array, int64_t index, float value);
  static GCacheRange GetRange(const GCacheRange* array, int64_t index);
  static void SetRange(GCacheRange* array, int64_t index, const GCacheRange& range);

  int root = -1;
  int current = -1;
  int currentRange = -1;
  uint32_t flags = 0;
  uint8_t hasOrigin = 0;
  uint8_t drawnComplete = 0;
  double origin[3] = {};  // longitude, latitude (degrees), height
  float floatMin[3] = {1e30f, 1e30f, 1e30f};
  float floatMax[3] = {-1e30f, -1e30f, -1e30f};
  double centreOffset[3] = {};
  GCacheFontRecord* fontRecord = nullptr;
  uint8_t normalValid = 0;
  float currentNormal[3] = {};
  float size = 0.0f;
  int32_t pendingQuery = 0;
  double boundCentre = 0.0;
  double boundRadius = 0.0;
  uint8_t boundsValid = 0;
  // Raised while a texture scan walks the nodes, and while a queued texture
  // request holds the tree.
  std::atomic<uint8_t> busy{0};
  // Asks a running scan to end at its next node.
  std::atomic<uint8_t> stop{0};
  uint8_t ownsArrays = 1;
  uint8_t queryActive = 0;
  // The globe radius of the last save or conversion (for the size).
  double radius = 1.0;
  double heightFactor = 1.0;
  double heightOffset = 0.0;
  // The display of the last draw (its free-query list takes back queries)
  // and the texture slot that draw wanted.
  void* lastDisplay = nullptr;
  uint8_t lastSlot = 0;

  // Texture scans actually running (Clear waits only for those).
  std::atomic<int> scans{0};

 private:
  friend struct CacheTreeLoader;
  bool EnsurePending();
  int LinkUnder(int parentIndex, GCacheNode* node);
  void FreeNodes();

  int nodeCapacity_ = 0;
  GCacheNode** nodes_ = nullptr;
  int pendingCount_ = 0;
  int pendingCapacity_ = 0;
  GCacheNode** pending_ = nullptr;
  uint8_t* saveBuffer_ = nullptr;
  int64_t saveCapacity_ = 0;
  int64_t savePosition_ = 0;
  CacheTreeLoader* loader_ = nullptr;  // while loading
  std::atomic<uint32_t> refCount_{1};
};

// The polygon offset mode of the drawing in progress on this thread (colour
// nodes then carry pick bits in their low colour bits).
uint8_t GCacheTreeDrawPolygonOffsetMode();

// Rotates v about the unit axis by angle radians (Rodrigues' formula).
void RotateAboutAxis(double v[3], double angle, const double axis[3]);

// Withdraws the queued texture requests that hold these trees (their busy is
// lowered); the texture request code registers it. Without one, nothing is
// queued anywhere and a tree's busy from a request is simply lowered.
using GCacheRequestFlusher = void (*)(int count, GCacheTree** trees);
void SetGCacheRequestFlusher(GCacheRequestFlusher flusher);
