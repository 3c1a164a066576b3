#pragma once
// The class map: one record per creatable class of the server (and, in
// general, per component category it defines), and the index over it through
// which DllGetClassObject finds a class id.
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/plinthos/CriticalSection.h"

namespace velmar {

enum ThreadingModel : uint32_t { kThreadingApartment = 0, kThreadingFree = 1, kThreadingBoth = 2 };

struct ClassMapEntry {
  const CLSID* clsid;             // null ends the table
  const WCHAR* className;         // ProgID and registry texts; a category's description
  IClassFactory* factory;         // owned by the record (one reference)
  const CATID* implementedCategories[5];
  uint32_t isSingleton;           // the factory implements ISingleton
  const CLSID* errorLookupClass;  // registered under "ExtendedErrors"; null = none
  uint32_t threadingModel;        // ThreadingModel
  uint32_t isCategory;            // defines a component category; never found by class id
};

// The index is an open-addressing table of entry pointers (linear probing with
// wrap-around from slot Data1 AND (slots - 1)); tables of five records or fewer
// are searched in order instead. Built once, under a lock, on first use.
class ClassMapIndex {
 public:
  explicit ClassMapIndex(ClassMapEntry* table) : table_(table) {}
  ~ClassMapIndex() = default;
  ClassMapIndex(const ClassMapIndex&) = delete;
  ClassMapIndex& operator=(const ClassMapIndex&) = delete;

  void Ensure();
  // The class record of clsid, or null (category records are never found).
  ClassMapEntry* Find(REFCLSID clsid);
  // Records whose isSingleton is set, in table order.
  const std::vector<ClassMapEntry*>& Singletons() {
    Ensure();
    return singletons_;
  }

  bool UsesIndex() const { return useIndex_; }
  uint32_t SlotCount() const { return uint32_t(slots_.size()); }
  uint32_t InsertedCount() const { return inserted_; }
  double MaxLoadRatio() const { return maxLoadRatio_; }
  // The slot holding entry, or -1.
  int SlotOf(const ClassMapEntry* entry) const;

 private:
  void Build();

  ClassMapEntry* table_;
  PlinCriticalSection lock_;
  std::atomic<bool> built_{false};
  bool useIndex_ = true;
  std::vector<ClassMapEntry*> slots_;
  uint32_t inserted_ = 0;
  double maxLoadRatio_ = 0.0;
  std::vector<ClassMapEntry*> singletons_;
};

// The server's own table (ends with a null record) and its index.
ClassMapEntry* GetClassMap();
ClassMapIndex& GetClassMapIndex();

}  // namespace velmar
