// The selection a source draws, re-applied on the thread that owns the
// source's drawing (the GL thread's re-select job).
#include <vector>

#include "datasources/ComQuery.h"
#include "datasources/ZyrDataSource.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Layer.h"

void ZyrDataSource::HoldSelection(SelectionSlot& slot, ISelectionSet* set, int32_t count) {
  if (set != nullptr) set->AddRef();
  if (slot.set != nullptr) slot.set->Release();
  slot.set = set;
  slot.count = count;
}

void ZyrDataSource::ReleaseSelectionSlots() {
  for (SelectionSlot& slot : selectionSlots_) HoldSelection(slot, nullptr, 0);
}

void ZyrDataSource::ReapplySelection(uint32_t count, const int32_t* ids) {
  SelectionSlot* slot = nullptr;
  if (selectionMode_ == 1) slot = &selectionSlots_[0];
  else if (selectionMode_ == 2 && hasSecondSelection_ != 0) slot = &selectionSlots_[1];
  if (slot == nullptr || selectionLayer_ == nullptr) return;
  ILayerSelection* selection = QueryFrom<ILayerSelection>(selectionLayer_);
  if (selection == nullptr) return;
  selection->Clear();
  ISelectionSet* set = nullptr;
  if (FAILED(selection->get_SelectionSet(&set))) set = nullptr;
  selection->Release();
  // A count beyond what a signed slot holds is no list anyone made.
  const int32_t n = ids == nullptr || count > uint32_t(INT32_MAX) ? 0 : static_cast<int32_t>(count);
  HoldSelection(*slot, set, n);
  if (set == nullptr) return;
  if (n > 0) {
    const std::vector<LONGLONG> wide(ids, ids + n);
    set->AddList(n, wide.data());
  }
  set->Release();
}
