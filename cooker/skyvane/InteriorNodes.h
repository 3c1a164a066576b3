#pragma once
// The interior nodes' build, level by level, on worker threads that take
// node ids from a shared stack (or on the calling thread).
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/windows/Sync.h"

class SimpleSkyvane;

namespace cooker {

// The work of one level, shared by the calling thread and its workers.
struct CookerWorkBlock {
  SimpleSkyvane* display = nullptr;
  std::vector<int32_t>* ids = nullptr;  // the stack: taken from its end
  CRITICAL_SECTION lock;                // the stack, done and total
  int32_t total = 0;
  int32_t done = 0;
  std::atomic<int32_t> doneSeen{0};     // done as the poll may read it without the lock
};

// A worker: builds nodes from the block's stack until it is empty.
unsigned long CookerWorkerThreadProc(CookerWorkBlock* block);

// For tests: the worker starts after which starting fails (-1: none), the
// poll interval in milliseconds, and a call after each node the calling
// thread builds.
struct InteriorNodeHooks {
  static inline int failStartAfter = -1;
  static inline void (*afterCallingThreadBuild)(SimpleSkyvane* display) = nullptr;
  static inline int pollMilliseconds = 500;
  static inline std::atomic<int> workersStarted{0};
};

}  // namespace cooker
