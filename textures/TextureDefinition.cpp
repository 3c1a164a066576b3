/*
 * Passes the two texture requests on to handlers registered at run time or, while recording is on,
 * stores them for a test to take. Until SetTextureDefinitionHandlers has run, queueing answers
 * false and defining does nothing.
 */
#include "textures/TextureDefinition.h"

#include <atomic>
#include <mutex>

namespace {

// Guards g_requests alone; the flag and the two handlers are atomics.
std::mutex g_mutex;
std::vector<TextureDefinitionRequest> g_requests;
std::atomic<bool> g_recording{false};
std::atomic<bool (*)(void*, GCTexture*, int)> g_queue{nullptr};
std::atomic<void (*)(void*, GCTexture*, int)> g_define{nullptr};

}  // namespace

bool QueueTextureDefinition(void* display, GCTexture* record, int slot) {
  if (g_recording) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_requests.push_back({display, record, slot, true});
    return true;
  }
  // Loaded once, so the pointer tested is the pointer called.
  auto queue = g_queue.load();
  return queue ? queue(display, record, slot) : false;
}

void DefineTexture(void* display, GCTexture* record, int slot) {
  if (g_recording) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_requests.push_back({display, record, slot, false});
    return;
  }
  if (auto define = g_define.load()) define(display, record, slot);
}

void SetTextureDefinitionHandlers(bool (*queue)(void*, GCTexture*, int), void (*define)(void*, GCTexture*, int)) {
  g_queue = queue;
  g_define = define;
}

void SetTextureDefinitionRecordingForTests(bool on) { g_recording = on; }

std::vector<TextureDefinitionRequest> TakeTextureDefinitionRequests() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<TextureDefinitionRequest> out;
  // Swapping under the lock hands over and empties the list in one step, so no request is lost or
  // given out twice.
  out.swap(g_requests);
  return out;
}
