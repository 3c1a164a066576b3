/*
 * Hands out one critical section for the whole process, initialised by the first caller even when
 * threads race.
 */
#include "tilecache/TileLoadingLock.h"

#include <mutex>

CRITICAL_SECTION* TileLoadingLock() {
  static CRITICAL_SECTION lock;
  static std::once_flag once;
  std::call_once(once, [] { InitializeCriticalSectionAndSpinCount(&lock, 4000); });
  return &lock;
}
