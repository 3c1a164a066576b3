/*
 * Welds nearby corner positions into shared point ids and judges from the triangles around a point
 * whether it may be collapsed. FindOrAddPoint turns a position into an id and files the corner in
 * that point's incidence list; Lookup returns the list, and BuildVertexStar walks it together with
 * the children's id triples. The pool carries the grid's origin, scale and counters, so one grid
 * must keep using one pool, and the pool's box must be complete before the first point is placed.
 */
#include "cooker/PointGrid.h"

#include <cfloat>
#include <cmath>

// The box starts inverted, so widening it by min and max with a first point yields that point's
// bounds.
StarTrianglePool::StarTrianglePool()
    : boxMinX(DBL_MAX), boxMinY(DBL_MAX), boxMaxX(-DBL_MAX), boxMaxY(-DBL_MAX) {}

// Only the head is heap memory; the other ring members live in the entries array and must not be
// deleted.
StarTrianglePool::~StarTrianglePool() { delete head; }

void StarTrianglePool::ResetHead(uint32_t vertex, uint32_t a, uint32_t b) {
  delete head;
  head = new StarTriangle();
  head->centre = vertex;
  head->a = a;
  head->b = b;
  nextFree = 0;
  insertions = 0;
}

// Keeps the ring order in which a triangle's a equals the next one's b; each matching neighbour
// pair is marked joined on both sides.
void StarTrianglePool::InsertStarTriangle(StarTrianglePool* pool, StarTriangle* entry, StarTriangle* r) {
  if (entry->a == entry->b || r->previous == entry) return;
  ++pool->insertions;
  StarTriangle* p = r->previous;
  entry->previous = p;
  entry->next = r;
  p->next = entry;
  r->previous = entry;
  if (p->a == entry->b) p->aJoined = entry->bJoined = true;
  if (entry->a == r->b) entry->aJoined = r->bJoined = true;
}

void StarTrianglePool::LinkAfter(StarTrianglePool* pool, StarTriangle* entry, StarTriangle* r) {
  ++pool->insertions;
  StarTriangle* n = r->next;
  entry->previous = r;
  entry->next = n;
  r->next = entry;
  n->previous = entry;
  if (r->a == entry->b) r->aJoined = entry->bJoined = true;
  if (entry->a == n->b) entry->aJoined = n->bJoined = true;
}

// Chains the triangles around vertex into a ring and looks for an edge without a partner. With (a,
// b) pairs (1, 2), (2, 3), (3, 1), the third entry goes between the first two and all edges are
// joined, so the result is false. Without (3, 1), edge 1 of the head has no partner and the result
// is true.
bool StarTrianglePool::BuildVertexStar(StarTrianglePool* pool, uint32_t vertex, const IncidenceList& incidences,
                                       uint32_t* const* indexTriples) {
  bool first = true;
  bool nonManifold = false;
  for (const Incidence item : incidences) {
    const int child = IncidenceChild(item);
    const int corner = IncidenceCorner(item);
    if (child > 3 || indexTriples[child] == nullptr) continue;
    const uint32_t* ids = indexTriples[child] + 3ull * IncidenceTriangle(item);
    // An incidence whose corner no longer carries this id is stale and would add a foreign
    // triangle to the fan.
    if (ids[corner] != vertex) continue;
    const uint32_t a = ids[(corner + 1) % 3];
    const uint32_t b = ids[(corner + 2) % 3];
    StarTriangle* head = pool->head;
    // A degenerate head has no entries linked yet, so the next triangle can replace it without
    // losing any.
    if (first || head == nullptr || head->a == head->b || head->a == vertex || head->b == vertex) {
      pool->ResetHead(vertex, a, b);
      first = false;
      continue;
    }
    if (a == b || a == vertex || b == vertex) continue;
    if (pool->nextFree >= kEntries) return true;  // more than a star can hold: keep the vertex
    StarTriangle* entry = &pool->entries[pool->nextFree];
    entry->previous = entry->next = entry;
    entry->centre = vertex;
    entry->a = a;
    entry->b = b;
    entry->aJoined = entry->bJoined = false;
    bool placed = false;
    for (StarTriangle* r = head->next; r != head; r = r->next) {
      if (entry->a == r->b) {
        // The edge already has a partner, so this is a third triangle on it.
        if (r->bJoined) nonManifold = true;
        InsertStarTriangle(pool, entry, r);
        placed = true;
        break;
      }
      if (entry->b == r->a) {
        if (r->aJoined) nonManifold = true;
        if (entry->a != entry->b && r->next != entry) LinkAfter(pool, entry, r);
        placed = true;
        break;
      }
    }
    if (!placed) InsertStarTriangle(pool, entry, head);
    ++pool->nextFree;
  }
  // No triangle around the vertex: nothing says it may move.
  if (first || pool->head == nullptr) return true;
  // This comes before the open-edge search, so a vertex with an overused edge may collapse even if
  // its fan is open.
  if (nonManifold) return false;
  StarTriangle* head = pool->head;
  StarTriangle* e = head;
  // Placement joins only ring neighbours, so partners further apart are paired here. Searching
  // forward up to the head is enough: of two partners, the one nearer the head finds the other.
  do {
    if (!e->bJoined) {
      StarTriangle* f = e->next;
      for (; f != head && f->a != e->b; f = f->next) {
      }
      if (f == head) return true;
      f->aJoined = e->bJoined = true;
    }
    if (!e->aJoined) {
      StarTriangle* f = e->next;
      for (; f != head && f->b != e->a; f = f->next) {
      }
      if (f == head) return true;
      e->aJoined = f->bJoined = true;
    }
    e = e->next;
  } while (e != head);
  return false;
}

int MltCooker::AddUniqueId(StarTrianglePool* pool, IncidenceList* list, Incidence item) {
  if (list == nullptr) return 0;
  for (const Incidence present : *list) {
    if (present == item) {
      if (pool != nullptr && pool->largestList < list->size()) pool->largestList = static_cast<uint32_t>(list->size());
      return 0;
    }
  }
  // A full list of capacity 1 gets room for at least 11 items, so long lists reallocate rarely.
  if (list->size() == list->capacity()) list->reserve(2 * list->capacity() + 9);
  if (pool != nullptr) {
    ++pool->incidencesAdded;
    if (pool->largestList < list->size()) pool->largestList = static_cast<uint32_t>(list->size());
  }
  list->push_back(item);
  return 1;
}

// The flag works both ways: pass 0 to read the record's flag, as any other value overwrites it
// first.
bool PointBlockList::GetPoint(PointBlockList* cell, uint32_t index, WKSPointZ* position, uint8_t* flag,
                              IncidenceList** incidences) {
  if (cell == nullptr || index >= cell->count) return false;
  const uint32_t block = index / kBlockSize;
  const uint32_t slot = index % kBlockSize;
  if (block >= cell->blocks.size()) return false;
  PointRecord& record = cell->blocks[block][slot];
  cell->cursorBlock = block;
  cell->cursorSlot = slot;
  if (position != nullptr) *position = {record.x, record.y, record.z};
  if (flag != nullptr) {
    if (*flag != 0) record.flag = *flag;
    *flag = record.flag;
  }
  if (incidences != nullptr) *incidences = record.incidences;
  return true;
}

void PointBlockList::Clear(PointBlockList* cell) {
  for (PointRecord* block : cell->blocks) {
    // Slots past count hold null lists, so the whole block can be walked.
    for (uint32_t i = 0; i < kBlockSize; ++i) delete block[i].incidences;
    delete[] block;
  }
  cell->blocks.clear();
  cell->count = 0;
}

PointGrid::PointGrid() : cells(new PointBlockList*[kSide * kSide]()) {}

// Clearing originSet makes the next GetCellRange take its origin from the box again, and it also
// reallocates the array.
void PointGrid::Free() {
  if (cells == nullptr) return;
  for (int i = 0; i < kSide * kSide; ++i) {
    delete cells[i];
    cells[i] = nullptr;
  }
  delete[] cells;
  cells = nullptr;
  originSet = false;
}

bool PointGrid::GetCellRange(double x, double y, int* firstColumn, int* lastColumn, int* firstRow, int* lastRow,
                             PointGrid* grid, StarTrianglePool* pool) {
  if (grid->cells == nullptr) grid->cells = new PointBlockList*[kSide * kSide]();
  // Origin and scale are fixed once, since moving them would leave stored points in the wrong
  // cells. A box 512 wide gives 0.5 cells per unit, so x at 100 from the left spans 49.999 to
  // 50.001, columns 49 and 50.
  if (!grid->originSet) {
    pool->origin = {pool->boxMinX, pool->boxMinY, 0};
    pool->scaleX = kSide / (pool->boxMaxX - pool->boxMinX);
    pool->scaleY = kSide / (pool->boxMaxY - pool->boxMinY);
    grid->originSet = true;
  }
  const double c0 = (x - pool->origin.X - kHalfWidth) * pool->scaleX;
  const double c1 = (x - pool->origin.X + kHalfWidth) * pool->scaleX;
  const double r0 = (y - pool->origin.Y - kHalfWidth) * pool->scaleY;
  const double r1 = (y - pool->origin.Y + kHalfWidth) * pool->scaleY;
  // A box without width or height makes the scale infinite and ends here; a NaN would slip through
  // both clamp comparisons into an undefined cast.
  if (!std::isfinite(c0) || !std::isfinite(c1) || !std::isfinite(r0) || !std::isfinite(r1)) return false;
  auto clamp = [](double v) { return v < 0 ? 0 : v > kSide - 1 ? kSide - 1 : static_cast<int>(v); };
  *firstColumn = clamp(std::trunc(c0));
  *lastColumn = clamp(std::trunc(c1));
  *firstRow = clamp(std::trunc(r0));
  *lastRow = clamp(std::trunc(r1));
  for (int row = *firstRow; row <= *lastRow; ++row) {
    for (int column = *firstColumn; column <= *lastColumn; ++column) {
      PointBlockList*& cell = grid->cells[column * kSide + row];
      if (cell == nullptr) cell = new PointBlockList(pool, column, row);
    }
  }
  return true;
}

bool PointGrid::FindOrAddPoint(uint32_t* id, const WKSPointZ& point, int child, int corner, uint32_t triangle,
                               uint8_t flag, PointGrid* grid, StarTrianglePool* pool) {
  ++pool->lookups;
  *id = 0;
  int c0, c1, r0, r1;
  if (!GetCellRange(point.X, point.Y, &c0, &c1, &r0, &r1, grid, pool) || !std::isfinite(point.Z)) return false;
  PointRecord* nearest = nullptr;
  PointBlockList* nearestCell = nullptr;
  uint32_t nearestIndex = 0;
  double nearestDistance = DBL_MAX;
  // Neighbouring cells are searched too, because a matching point near a cell edge may be stored
  // across it. GetCellRange has created them all, so none is null.
  for (int row = r0; row <= r1; ++row) {
    for (int column = c0; column <= c1; ++column) {
      PointBlockList* cell = grid->Cell(column, row);
      for (uint32_t i = 0; i < cell->count; ++i) {
        PointRecord& record = cell->blocks[i / PointBlockList::kBlockSize][i % PointBlockList::kBlockSize];
        const double dx = record.x - point.X, dy = record.y - point.Y, dz = record.z - point.Z;
        const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (distance < nearestDistance) {
          nearestDistance = distance;
          nearest = &record;
          nearestCell = cell;
          nearestIndex = i;
        }
      }
    }
  }
  const Incidence item = MakeIncidence(triangle, child, corner);
  // The stored position stays as first added; a match contributes only its incidence and a
  // non-zero flag.
  if (nearest != nullptr && nearestDistance <= nearestCell->tolerance) {
    if (flag != 0) nearest->flag = flag;
    MltCooker::AddUniqueId(pool, nearest->incidences, item);
    *id = MakeVertexId(nearestIndex, nearestCell->column, nearestCell->row);
    return true;
  }
  PointBlockList* cell = grid->Cell((c0 + c1) / 2, (r0 + r1) / 2);
  const uint32_t index = cell->count;
  // Index 65534 gives 65535 in the low 16 bits; one more would carry into the column byte.
  if (index >= PointBlockList::kMaxPoints) return false;
  if (index / PointBlockList::kBlockSize >= cell->blocks.size()) {
    // Blocks never move as the cell grows, so pointers to records stay valid until Clear.
    cell->blocks.push_back(new PointRecord[PointBlockList::kBlockSize]());
  }
  PointRecord& record = cell->blocks[index / PointBlockList::kBlockSize][index % PointBlockList::kBlockSize];
  record.x = point.X;
  record.y = point.Y;
  record.z = point.Z;
  record.flag = flag;
  record.incidences = new IncidenceList{item};
  ++pool->pointsAdded;
  ++cell->count;
  *id = MakeVertexId(index, cell->column, cell->row);
  return true;
}

// Undoes MakeVertexId: 0x02030006 is index 5 in column 3, row 2.
bool PointGrid::Lookup(PointGrid* grid, uint32_t id, WKSPointZ* position, IncidenceList** incidences, uint8_t* flag) {
  if (grid->cells == nullptr || (id & 0xFFFF) == 0) return false;
  PointBlockList* cell = grid->Cell((id >> 16) & 0xFF, id >> 24);
  uint8_t none = 0;
  return PointBlockList::GetPoint(cell, (id & 0xFFFF) - 1, position, flag != nullptr ? flag : &none, incidences);
}
