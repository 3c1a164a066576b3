#pragma once
// Reading the OpenGL selection buffer after a pick pass. Every pick of the
// display reads its records by one rule:
// - a record with fewer than two names is stepped over;
// - a display record has exactly three names, and its first two are either
//   both 0xFFFFFFFF (drawn outside any data set) or the low and high halves
//   of the address of a data set record that the picking display owns at
//   that moment (looked up in the registry of live records before anything
//   is dereferenced); its third name is the item code;
// - every other record with three or more names is a pick-class record of
//   another drawer (its first name the pick class);
// - a two-name record is read by the locates; the element queries and the
//   selection step over it.
// Item codes, read as signed 32-bit values: 0 and above an item id, -1
// drawing without a selectable item (its maximum depth limits labels and
// draped items), -2 the globe surface (its minimum depth hides what lies
// behind it), -3 - id a label or draped item.
//
// A buffer is written by whatever the host and the engine drew: counts and
// depths are read, never trusted as sizes; a record whose names run past the
// buffer ends the walk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class gmxiDataSet;

inline constexpr uint32_t kNoDataSetName = 0xFFFFFFFFu;
inline constexpr int32_t kItemBackground = -1;
inline constexpr int32_t kItemGlobeSurface = -2;

// One record as OpenGL wrote it; depths scaled to 0..1 (word / 2^32).
struct SelectionRecord {
  uint32_t nameCount = 0;
  double zmin = 0;
  double zmax = 0;
  const uint32_t* names = nullptr;
};

// Visits the records in buffer order: at most recordCount of them, ending at
// the first whose header or names run past wordCount words. The number visited.
template <class Visit>
int64_t ForEachSelectionRecord(const uint32_t* words, size_t wordCount, int64_t recordCount, Visit&& visit) {
  if (words == nullptr) return 0;
  size_t at = 0;
  int64_t visited = 0;
  while (visited < recordCount && wordCount - at >= 3) {
    const uint32_t n = words[at];
    if (n > wordCount - at - 3) break;
    SelectionRecord r;
    r.nameCount = n;
    r.zmin = words[at + 1] / 4294967296.0;
    r.zmax = words[at + 2] / 4294967296.0;
    r.names = words + at + 3;
    visit(r);
    at += 3 + size_t(n);
    ++visited;
  }
  return visited;
}

enum class SelectionRecordKind { kSkipped, kDisplay, kPickClass, kTwoNames };

struct ClassifiedRecord {
  SelectionRecordKind kind = SelectionRecordKind::kSkipped;
  // Display and two-name records: the display's own record, null for none.
  gmxiDataSet* dataSet = nullptr;
  // Display records: the third name; two-name records: the second name.
  int32_t itemCode = 0;
};

// The display's live record at the address (low, high), null when the pair
// names none of them.
using DataSetRecordLookup = std::function<gmxiDataSet*(uint32_t low, uint32_t high)>;
// The lookup of a display in the engine's registry of live records.
DataSetRecordLookup LiveRecordsOf(const void* display);

ClassifiedRecord ClassifySelectionRecord(const SelectionRecord& record, const DataSetRecordLookup& lookup);

// A display record that the element queries keep: drawn in a data set, with
// an item id, and not behind the globe surface met before it in the buffer
// (the last surface record with a minimum depth above 0 sets that depth; a
// later one does not remove earlier candidates).
struct QueryCandidate {
  gmxiDataSet* dataSet = nullptr;
  int32_t index = 0;
  double zmin = 0;
  double zmax = 0;
};
std::vector<QueryCandidate> WalkQueryRecords(const uint32_t* words, size_t wordCount, int64_t recordCount,
                                             const DataSetRecordLookup& lookup);

// Of element hits (anything with a depth, zmin + zmax): the nearest, the
// first in the buffer among equal depths; null when there is none.
template <class Hit>
const Hit* NearestHit(const std::vector<Hit>& hits) {
  const Hit* best = nullptr;
  for (const Hit& hit : hits)
    if (best == nullptr || hit.depth < best->depth) best = &hit;
  return best;
}

// The hits of the container of the last hit (same(a, b): one container),
// near to far, equal depths in buffer order. The indexes of another
// container would name that container's elements, not the reported one's.
template <class Hit, class Same>
std::vector<Hit> HitsOfLastContainer(const std::vector<Hit>& hits, Same&& same) {
  std::vector<Hit> kept;
  if (hits.empty()) return kept;
  for (const Hit& hit : hits)
    if (same(hit.container, hits.back().container)) kept.push_back(hit);
  std::stable_sort(kept.begin(), kept.end(), [](const Hit& a, const Hit& b) { return a.depth < b.depth; });
  return kept;
}

// For an item drawn in a vector container's record (kind 7): the feature's
// own record and feature id; false when no container holds the id.
using VectorContainerRedirect =
    std::function<bool(gmxiDataSet* containerRecord, int32_t id, gmxiDataSet** record, int32_t* featureId)>;

// What the pick phase of a selection keeps: items in front of the globe
// surface (labels also in front of the background's far depth), and the
// pick-class records as hit nodes.
struct PickedItem {
  gmxiDataSet* dataSet = nullptr;
  int32_t id = 0;
  double zmin = 0;
  double zmax = 0;
};
struct PickClassRecord {
  int32_t pickClass = 0;
  std::vector<int32_t> names;  // the names after the first
  double zmin = 0;
  double zmax = 0;
};
struct PickPhaseRecords {
  std::vector<PickedItem> items;
  std::vector<PickClassRecord> nodes;
};
PickPhaseRecords WalkPickPhaseRecords(const uint32_t* words, size_t wordCount, int64_t recordCount,
                                      const DataSetRecordLookup& lookup, const VectorContainerRedirect& redirect);

// The selection buffer is one per process: held from glSelectBuffer to the
// end of the record walk, so that two displays picking on two threads do not
// write over each other's records.
std::mutex& SelectionBufferMutex();
