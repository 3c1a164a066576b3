/*
 * Keeps one process-wide definer state, picks the next texture level to define from its three
 * lists, and stops the definer thread. A stop empties the lists under the definer lock, releases
 * that lock and only then joins the thread. The short accessors work on the same state.
 */
#include "tilecache/TextureThreads.h"

#include "textures/GCTexture.h"

TextureDefinerState& TextureDefiner() {
  static TextureDefinerState* state = new TextureDefinerState();
  return *state;
}

bool PickTextureToDefine(std::list<GCTexture*> lists[3], GCTexture** record, int* slot) {
  for (int k = 0; k < 3; ++k) {
    auto best = lists[k].end();
    int32_t bestPriority = 0;
    for (auto it = lists[k].begin(); it != lists[k].end();) {
      GCTexture* r = *it;
      if (r->slotFlags[k] & (GCTexture::kDefined | GCTexture::kPending)) {
        it = lists[k].erase(it);
        continue;
      }
      // Strictly greater from 0: records with priority 0 or less stay queued unpicked, and the
      // first of equals wins.
      if (r->priority > bestPriority) {
        bestPriority = r->priority;
        best = it;
      }
      ++it;
    }
    if (best == lists[k].end()) continue;
    GCTexture* r = *best;
    const int highest = r->levelSettings[0];
    // A coarser slot is handed out first while it is undefined, and the record stays in list k.
    // With highest 2, a record in list 0 is thus returned for slot 2, then 1, then 0 as each
    // becomes defined, and erased only at the last.
    if (k < 2 && highest >= 2 && !(r->slotFlags[2] & GCTexture::kDefined)) {
      *slot = 2;
    } else if (k == 0 && highest >= 1 && !(r->slotFlags[1] & GCTexture::kDefined)) {
      *slot = 1;
    } else {
      lists[k].erase(best);
      *slot = k;
    }
    *record = r;
    return true;
  }
  return false;
}

bool StopTextureThreads(CRITICAL_SECTION* definerLock, bool stop, bool flush) {
  TextureDefinerState& d = TextureDefiner();
  (void)flush;  // no 3D texture loader holds requests yet
  CRITICAL_SECTION* lock = d.lock ? d.lock : definerLock;
  if (lock) EnterCriticalSection(lock);
  for (auto& list : d.lists) list.clear();
  const bool running = d.running;
  if (stop) ++d.stopRequests;
  if (lock) LeaveCriticalSection(lock);
  if (!stop || !running) return d.busy.load();
  std::lock_guard<std::mutex> control(d.control);
  // Another stop may have joined the thread while this one waited for the mutex.
  if (!d.running) return d.busy.load();
  // The thread leaves at its next check of the flag (it polls at most every
  // 50 ms) after the definition in hand; joining waits for both.
  d.stopping = true;
  if (d.thread.joinable()) d.thread.join();
  d.running = false;
  d.display = nullptr;
  d.lock = nullptr;
  d.dc = nullptr;
  d.shareWith = nullptr;
  // Drops records queued since the first clear.
  for (auto& list : d.lists) list.clear();
  d.stopping = false;
  return d.busy.load();
}

uint32_t TextureThreadStopRequests() { return TextureDefiner().stopRequests.load(); }

bool TextureThreadsStopping() { return TextureDefiner().stopping.load(); }

void ResetTextureThreadsStopping() { TextureDefiner().stopping = false; }
