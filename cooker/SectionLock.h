#pragma once
// Holds a critical section (none when null) for the lifetime of a scope.
#include "platform/windows/Sync.h"

class SectionLock {
 public:
  explicit SectionLock(CRITICAL_SECTION* section) : section_(section) {
    if (section_ != nullptr) EnterCriticalSection(section_);
  }
  ~SectionLock() {
    if (section_ != nullptr) LeaveCriticalSection(section_);
  }
  SectionLock(const SectionLock&) = delete;
  SectionLock& operator=(const SectionLock&) = delete;

 private:
  CRITICAL_SECTION* section_;
};
