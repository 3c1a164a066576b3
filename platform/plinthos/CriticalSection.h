#pragma once
// PlinCriticalSection: a re-entrant lock (the owner may enter again; each
// Enter needs its Leave). The spin count of Windows critical sections is kept
// for callers that read it back but does not change how the lock waits.
// PlinAutoLock enters at construction and leaves at destruction.
#include <mutex>

#include "platform/windows/WinTypes.h"

class PlinCriticalSection {
 public:
  explicit PlinCriticalSection(DWORD spinCount = 0) : spinCount_(spinCount) {}
  PlinCriticalSection(const PlinCriticalSection&) = delete;
  PlinCriticalSection& operator=(const PlinCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void Lock() { Enter(); }
  void Unlock() { Leave(); }
  DWORD SpinCount() const { return spinCount_; }
  void SetSpinCount(DWORD spinCount) { spinCount_ = spinCount; }

  // BasicLockable, for std::lock_guard and std::unique_lock.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex mutex_;
  DWORD spinCount_;
};

class PlinAutoLock {
 public:
  explicit PlinAutoLock(PlinCriticalSection& section) : section_(&section) { section_->Enter(); }
  explicit PlinAutoLock(PlinCriticalSection* section) : section_(section) {
    if (section_) section_->Enter();
  }
  ~PlinAutoLock() {
    if (section_) section_->Leave();
  }
  PlinAutoLock(const PlinAutoLock&) = delete;
  PlinAutoLock& operator=(const PlinAutoLock&) = delete;

 private:
  PlinCriticalSection* section_;
};
