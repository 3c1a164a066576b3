#pragma once
// The container of dynamic vector graphics: vertex records (geographic source
// coordinates and a position in globe units) divided into parts, each part
// with its colour, line width, picking identity, edit generations and, for
// symbols, a drawing tree. A plain structure without locking; its holder
// calls Free before releasing it.
#include <cfloat>
#include <cstdint>
#include <vector>

#include "platform/plinthos/Geometry.h"

class GCacheTree;

// The state fields a part and a vertex record share, from width to secondPass.
struct GCVertexState {
  float width = 3.0f;  // line width in pixels
  float roll = 0.0f;
  float tilt = 0.0f;
  float heading = 0.0f;       // symbols turn by heading + 90 degrees
  int32_t featureId = -1;     // object id of the feature shown
  int32_t firstVertex = 0;    // a part runs to the next part's first vertex
  int32_t queryId = 0;        // occlusion query of a symbol part
  int16_t createdGen = 0;     // edit generation of the snapshot
  int16_t supersededGen = 32767;
  int16_t symbolIndex = -1;   // symbol table index when drawable is null
  uint8_t symbolByte = 255;
  int16_t selected = 0;
  int16_t cloakedHere = 0;
  int16_t cloaked = 0;
  // The drawable belongs to someone else and is not deleted with the part;
  // the symbol drawing also scales and turns only the symbols of such parts.
  int16_t shared = 0;
  int16_t worldSized = 0;
  int16_t secondPass = 0;
};

struct GCVertex {
  double lon = 0.0;
  double lat = 0.0;
  double height = 0.0;
  WKSPointZ globe;  // globe units; an empty point breaks a strip or ring
  GCVertexState state;
};

struct GCPart : GCVertexState {
  GCacheTree* drawable = nullptr;  // owned unless shared or borrowed
  uint64_t pickOwner = 0;
  double symbolSize = 0.0;
  uint64_t labels = 0;
  float color[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  // The drawable is a symbol table's tree that the part only points at: no
  // operation of the container deletes it, and it moves with the drawable.
  // Kept apart from shared, which also changes how symbols are drawn.
  int16_t borrowed = 0;
  // The part owns its drawable although it is marked shared (a symbol the
  // conversion recorded for the part alone): it is deleted with the part.
  int16_t ownsShared = 0;

  // Deletes the drawable when the part owns it, and forgets it.
  void DropDrawable();
};

struct GCVertices {
  WKSPointZ* points = nullptr;  // optional compact positions, capacity long (malloc)
  GCVertex* vertices = nullptr;  // capacity records (malloc)
  double scale = 1.0;
  double maxDistance2 = DBL_MAX;  // 0: no limit
  double drapeDistance2 = 0.0;
  int32_t capacity = 0;
  int32_t count = 0;
  int32_t kind = 3;  // 3 polyline, 4 polygon, 9 symbols
  int16_t draped = 0;
  int16_t hidden = 0;
  std::vector<GCPart*>* parts = nullptr;  // at least one part after construction

  GCVertices();
  explicit GCVertices(int vertexCapacity);
  // Frees what Free has not freed yet.
  ~GCVertices();
  GCVertices(const GCVertices&) = delete;
  GCVertices& operator=(const GCVertices&) = delete;

  int PartCount() const { return parts ? static_cast<int>(parts->size()) : 0; }

  // The words draped and hidden seen as one 32-bit value (draped the low
  // half, as they lie in memory): the scene graph's subdivision flag. A
  // rubber band sets it to -1, so its container is drawn draped too.
  int32_t SubdivisionFlag() const {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(draped)) |
                                static_cast<uint32_t>(static_cast<uint16_t>(hidden)) << 16);
  }
  void SetSubdivisionFlag(int32_t flag) {
    draped = static_cast<int16_t>(static_cast<uint32_t>(flag) & 0xFFFFu);
    hidden = static_cast<int16_t>(static_cast<uint32_t>(flag) >> 16);
  }
  // Part 0's selected word seen as the colour override: non-zero draws the
  // selection colour instead of part 0's own (0 without parts).
  int16_t ColorOverride() const { return PartCount() > 0 && Part(0) ? Part(0)->selected : int16_t(0); }
  void SetColorOverride(int16_t value) {
    if (PartCount() > 0 && Part(0)) Part(0)->selected = value;
  }
  GCPart* Part(int index) const { return (*parts)[static_cast<size_t>(index)]; }

  // Sets the part count to exactly partCount and makes room for that many
  // vertex records (arrays never shrink); false when memory runs out, the
  // arrays and capacity then as they were.
  bool Reserve(int vertexCapacity, int partCount);
  // Sets the part count, at least 1.
  void SetPartCount(int partCount);
  // Copies a part record into another; the drawable moves with it.
  static void CopyPart(GCPart* destination, GCPart* source, int firstVertex);
  // Releases the arrays, the parts with their drawables and the part list.
  void Free();

 private:
  void ResizeParts(int partCount);
};
