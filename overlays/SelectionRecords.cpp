/*
 * Reads the records of an OpenGL selection buffer and keeps those that element queries and picks
 * can use. Both walks classify each record by its names and then filter it in a single pass
 * against depths met so far. Buffer order therefore matters: a surface or background record limits
 * only the records after it.
 */
#include "overlays/SelectionRecords.h"

#include <cfloat>

#include "platform/orbicon/DataSet.h"

// The registry is asked at each call, so the answer reflects the records live at that moment, not
// when the lookup was made.
DataSetRecordLookup LiveRecordsOf(const void* display) {
  return [display](uint32_t low, uint32_t high) { return gmxiDataSet::FindLive(display, low, high); };
}

ClassifiedRecord ClassifySelectionRecord(const SelectionRecord& record, const DataSetRecordLookup& lookup) {
  ClassifiedRecord out;
  const uint32_t n = record.nameCount;
  if (n < 2) return out;
  const uint32_t low = record.names[0], high = record.names[1];
  const bool noDataSet = low == kNoDataSetName && high == kNoDataSetName;
  // An empty lookup counts as finding nothing, and the "no data set" pair is never looked up.
  gmxiDataSet* found = noDataSet || !lookup ? nullptr : lookup(low, high);
  if (n == 2) {
    out.kind = SelectionRecordKind::kTwoNames;
    out.dataSet = found;
    // With two names the second serves twice: as the high half of the address and as the item
    // code.
    out.itemCode = static_cast<int32_t>(high);
    return out;
  }
  if (n == 3 && (noDataSet || found != nullptr)) {
    out.kind = SelectionRecordKind::kDisplay;
    out.dataSet = found;
    out.itemCode = static_cast<int32_t>(record.names[2]);
    return out;
  }
  // Three names whose first two match no live record also end here, so a stale address is read as
  // a pick class and not dereferenced.
  out.kind = SelectionRecordKind::kPickClass;
  return out;
}

std::vector<QueryCandidate> WalkQueryRecords(const uint32_t* words, size_t wordCount, int64_t recordCount,
                                             const DataSetRecordLookup& lookup) {
  std::vector<QueryCandidate> candidates;
  // Scaled depths do not exceed 1, so this start value hides nothing until a surface record is
  // met.
  double surface = DBL_MAX;
  ForEachSelectionRecord(words, wordCount, recordCount, [&](const SelectionRecord& r) {
    const ClassifiedRecord c = ClassifySelectionRecord(r, lookup);
    if (c.kind != SelectionRecordKind::kDisplay) return;
    if (c.itemCode == kItemGlobeSurface) {
      // A surface record with minimum depth 0 is ignored and the earlier limit stays.
      if (r.zmin > 0) surface = r.zmin;
      return;
    }
    // An item at the surface's own depth is kept: with the surface at 0.5, one starting at 0.5
    // stays and one at 0.6 is dropped.
    if (c.dataSet != nullptr && c.itemCode >= 0 && !(r.zmin > surface))
      candidates.push_back({c.dataSet, c.itemCode, r.zmin, r.zmax});
  });
  return candidates;
}

PickPhaseRecords WalkPickPhaseRecords(const uint32_t* words, size_t wordCount, int64_t recordCount,
                                      const DataSetRecordLookup& lookup, const VectorContainerRedirect& redirect) {
  PickPhaseRecords out;
  double surface = DBL_MAX, background = -DBL_MAX;
  ForEachSelectionRecord(words, wordCount, recordCount, [&](const SelectionRecord& r) {
    const ClassifiedRecord c = ClassifySelectionRecord(r, lookup);
    if (c.kind == SelectionRecordKind::kPickClass) {
      PickClassRecord node;
      node.pickClass = static_cast<int32_t>(r.names[0]);
      // Copied because r.names points into the selection buffer, which the next pick may
      // overwrite.
      node.names.assign(r.names + 1, r.names + r.nameCount);
      node.zmin = r.zmin;
      node.zmax = r.zmax;
      out.nodes.push_back(std::move(node));
      return;
    }
    if (c.kind != SelectionRecordKind::kDisplay) return;
    if (c.itemCode == kItemBackground) {
      if (r.zmin > 0) background = r.zmax;
      return;
    }
    if (c.itemCode == kItemGlobeSurface) {
      if (r.zmin > 0) surface = r.zmin;
      return;
    }
    if (c.dataSet == nullptr || r.zmin > surface) return;
    int32_t id = c.itemCode;
    if (id <= -3) {
      if (background != -DBL_MAX && r.zmin > background) return;
      // Turns a label's code back into its item id: -3 gives 0 and -5 gives 2. This comes before
      // the redirect, which is handed the plain id.
      id = -3 - id;
    }
    gmxiDataSet* record = c.dataSet;
    if (record->GetKind() == 7) {
      gmxiDataSet* own = nullptr;
      int32_t featureId = 0;
      // An item whose container cannot name the feature's own record is dropped, not reported
      // under the container.
      if (!redirect || !redirect(record, id, &own, &featureId) || own == nullptr) return;
      record = own;
      id = featureId;
    }
    out.items.push_back({record, id, r.zmin, r.zmax});
  });
  return out;
}

// The walks above take no lock themselves; the caller must hold this mutex around them.
std::mutex& SelectionBufferMutex() {
  static std::mutex m;
  return m;
}
