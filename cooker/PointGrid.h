#pragma once
// The welding structures of a node build: a grid of cells over the node's
// scaled x and y in which equal vertices of all children become one point,
// and the star of triangles around a point that tells a boundary vertex
// (open fan) from an inner one (closed fan).
//
// A vertex id is (index in its cell + 1) in the low 16 bits, the cell's
// column in the next byte and its row in the top byte; 0 is no point.
#include <cstdint>
#include <vector>

#include "platform/plinthos/Geometry.h"

// One incidence of a point: the triangle index in the low 32 bits, then the
// byte child index x 3 + corner.
using Incidence = uint64_t;
using IncidenceList = std::vector<Incidence>;

inline Incidence MakeIncidence(uint32_t triangle, int child, int corner) {
  return static_cast<Incidence>(triangle) | (static_cast<Incidence>(child * 3 + corner) << 32);
}
inline uint32_t IncidenceTriangle(Incidence item) { return static_cast<uint32_t>(item); }
inline int IncidenceChild(Incidence item) { return static_cast<int>((item >> 32) & 0xFF) / 3; }
inline int IncidenceCorner(Incidence item) { return static_cast<int>((item >> 32) & 0xFF) % 3; }

inline uint32_t MakeVertexId(uint32_t index, int column, int row) {
  return (index + 1) | (static_cast<uint32_t>(column) << 16) | (static_cast<uint32_t>(row) << 24);
}

struct StarTriangle {
  StarTriangle() : previous(this), next(this) {}
  virtual ~StarTriangle() = default;
  StarTriangle* previous;
  StarTriangle* next;
  uint32_t centre = 0;
  uint32_t a = 0;  // the corner after the centre
  uint32_t b = 0;  // the corner after a
  bool aJoined = false;
  bool bJoined = false;
};

class StarTrianglePool {
 public:
  static constexpr int kEntries = 1024;
  StarTrianglePool();
  ~StarTrianglePool();
  StarTrianglePool(const StarTrianglePool&) = delete;
  StarTrianglePool& operator=(const StarTrianglePool&) = delete;

  // True keeps the vertex where it is (its fan is open: it lies on a
  // boundary); false lets it be collapsed. indexTriples[child] holds three
  // ids per triangle.
  static bool BuildVertexStar(StarTrianglePool* pool, uint32_t vertex, const IncidenceList& incidences,
                              uint32_t* const* indexTriples);
  // Links entry before r and joins it with its neighbours.
  static void InsertStarTriangle(StarTrianglePool* pool, StarTriangle* entry, StarTriangle* r);

  StarTriangle* head = nullptr;
  StarTriangle entries[kEntries];
  WKSPointZ origin{0, 0, 0};
  double boxMinX, boxMinY, boxMaxX, boxMaxY;
  double scaleX = 0, scaleY = 0;
  uint64_t lookups = 0;
  uint64_t pointsAdded = 0;
  int nextFree = 0;
  uint32_t largestList = 0;
  uint64_t insertions = 0;
  uint64_t incidencesAdded = 0;

 private:
  void ResetHead(uint32_t vertex, uint32_t a, uint32_t b);
  static void LinkAfter(StarTrianglePool* pool, StarTriangle* entry, StarTriangle* r);
};

namespace MltCooker {
// Appends item unless present: 1 when added, 0 when present or list is null.
// Records the largest list size in the pool.
int AddUniqueId(StarTrianglePool* pool, IncidenceList* list, Incidence item);
}  // namespace MltCooker

struct PointRecord {
  double x = 0, y = 0, z = 0;  // scaled absolute position
  IncidenceList* incidences = nullptr;
  uint8_t flag = 0;  // 1 for points made by a collapse
};

class PointBlockList {
 public:
  static constexpr uint32_t kBlockSize = 128;
  static constexpr double kTolerance = 2.64e-05;
  // The largest index whose id still fits the 16 bits of a vertex id.
  static constexpr uint32_t kMaxPoints = 65535;

  PointBlockList(StarTrianglePool* owner, int col, int r) : pool(owner), column(col), row(r) {}
  ~PointBlockList() { Clear(this); }
  PointBlockList(const PointBlockList&) = delete;
  PointBlockList& operator=(const PointBlockList&) = delete;

  // False for an index outside the points; a non-zero flag passed in is
  // stored; the record's flag comes back in flag.
  static bool GetPoint(PointBlockList* cell, uint32_t index, WKSPointZ* position, uint8_t* flag,
                       IncidenceList** incidences);
  // Frees every point's incidence list and every block.
  static void Clear(PointBlockList* cell);

  uint32_t count = 0;
  StarTrianglePool* pool;
  double tolerance = kTolerance;
  int column;
  int row;
  std::vector<PointRecord*> blocks;
  uint32_t cursorBlock = 0, cursorSlot = 0;
};

class PointGrid {
 public:
  static constexpr int kSide = 256;
  static constexpr double kHalfWidth = 0.002;

  PointGrid();
  ~PointGrid() { Free(); }
  PointGrid(const PointGrid&) = delete;
  PointGrid& operator=(const PointGrid&) = delete;

  // The cells within kHalfWidth of (x, y), clamped to the grid; missing
  // cells are created. False for a point the grid cannot place.
  static bool GetCellRange(double x, double y, int* firstColumn, int* lastColumn, int* firstRow, int* lastRow,
                           PointGrid* grid, StarTrianglePool* pool);
  // Snaps point to the nearest stored point within the cell tolerance or
  // adds it. False (id 0) when the point cannot be placed or its cell is
  // full (more points than a vertex id can number).
  static bool FindOrAddPoint(uint32_t* id, const WKSPointZ& point, int child, int corner, uint32_t triangle,
                             uint8_t flag, PointGrid* grid, StarTrianglePool* pool);
  // The record of an id, or false.
  static bool Lookup(PointGrid* grid, uint32_t id, WKSPointZ* position, IncidenceList** incidences,
                     uint8_t* flag = nullptr);

  PointBlockList* Cell(int column, int row) const { return cells[column * kSide + row]; }
  // Clears and frees every cell.
  void Free();

  PointBlockList** cells;
  bool originSet = false;
};
