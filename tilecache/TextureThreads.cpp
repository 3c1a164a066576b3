#include "tilecache/TextureThreads.h"

#include <atomic>
#include <vector>

namespace {

std::atomic<bool> g_stopping{false};
std::atomic<bool> g_definerBusy{false};
// The three per-level pending lists (texture records not yet defined).
std::vector<void*> g_pending[3];

}  // namespace

bool StopTextureThreads(CRITICAL_SECTION* definerLock, bool stop, bool flush) {
  if (definerLock) EnterCriticalSection(definerLock);
  for (auto& list : g_pending) list.clear();
  (void)flush;  // no 3D texture loader holds requests yet
  if (stop) g_stopping = true;
  if (definerLock) LeaveCriticalSection(definerLock);
  return g_definerBusy.load();
}

bool TextureThreadsStopping() { return g_stopping.load(); }

void ResetTextureThreadsStopping() { g_stopping = false; }
