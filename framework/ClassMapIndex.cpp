/*
 * Finds class records by class id through a hash index built from the table on demand. Ensure runs
 * Build once; Build places each non-category record by its Data1, and Find walks the same slots in
 * the same order, so the two must change together. Small tables skip the index and are scanned.
 */
#include <cmath>

#include "framework/ClassMap.h"

namespace velmar {

void ClassMapIndex::Ensure() {
  if (built_.load(std::memory_order_acquire)) return;
  PlinAutoLock guard(lock_);
  // Another thread may have finished the build while this one waited for the lock.
  if (built_.load(std::memory_order_relaxed)) return;
  Build();
  // Set last, so a thread that reads true without the lock also sees the finished vectors.
  built_.store(true, std::memory_order_seq_cst);
}

void ClassMapIndex::Build() {
  size_t records = 0;
  size_t singletonCount = 0;
  for (ClassMapEntry* entry = table_; entry->clsid; ++entry) {
    ++records;
    if (entry->isSingleton) ++singletonCount;
  }
  singletons_.clear();
  singletons_.reserve(singletonCount);
  if (records > 5) {
    // 2^ceil(log2(2n)), at least 16: 12 records give 32 slots.
    double exponent = std::ceil(std::log(2.0 * double(records)) / std::log(2.0));
    auto slotCount = static_cast<uint32_t>(std::lround(std::pow(2.0, exponent)));
    if (slotCount < 16) slotCount = 16;
    slots_.assign(slotCount, nullptr);
    inserted_ = 0;
    maxLoadRatio_ = 2.0;
    useIndex_ = true;
  } else {
    useIndex_ = false;
  }
  for (ClassMapEntry* entry = table_; entry->clsid; ++entry) {
    if (entry->isSingleton) singletons_.push_back(entry);
    if (!useIndex_ || entry->isCategory) continue;
    uint32_t mask = SlotCount() - 1;
    // The slot count is a power of two, so the mask keeps the low bits: with 32 slots, a Data1
    // ending in 0x3F starts at slot 31 and, if that is taken, goes on at slot 0.
    uint32_t start = entry->clsid->Data1 & mask;
    uint32_t slot = start;
    while (slot < SlotCount() && slots_[slot]) ++slot;
    if (slot == SlotCount()) {
      for (slot = 0; slot < start && slots_[slot]; ++slot) {
      }
    }
    slots_[slot] = entry;  // the table has at least twice as many slots as records
    ++inserted_;
  }
}

ClassMapEntry* ClassMapIndex::Find(REFCLSID clsid) {
  Ensure();
  if (!useIndex_) {
    for (ClassMapEntry* entry = table_; entry->clsid; ++entry) {
      if (!entry->isCategory && *entry->clsid == clsid) return entry;
    }
    return nullptr;
  }
  uint32_t count = SlotCount();
  uint32_t start = clsid.Data1 & (count - 1);
  for (uint32_t slot = start; slot < count; ++slot) {
    // Records are never removed, so an empty slot proves that the id is not in the index.
    if (!slots_[slot]) return nullptr;
    if (*slots_[slot]->clsid == clsid) return slots_[slot];
  }
  for (uint32_t slot = 0; slot < start; ++slot) {
    if (!slots_[slot]) return nullptr;
    if (*slots_[slot]->clsid == clsid) return slots_[slot];
  }
  return nullptr;
}

int ClassMapIndex::SlotOf(const ClassMapEntry* entry) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] == entry) return int(i);
  }
  return -1;
}

}  // namespace velmar
