#include "textures/TextureDefinition.h"

#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<TextureDefinitionRequest> g_requests;

}  // namespace

bool QueueTextureDefinition(void* display, GCTexture* record, int slot) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_requests.push_back({display, record, slot, true});
  return true;
}

void DefineTexture(void* display, GCTexture* record, int slot) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_requests.push_back({display, record, slot, false});
}

std::vector<TextureDefinitionRequest> TakeTextureDefinitionRequests() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<TextureDefinitionRequest> out;
  out.swap(g_requests);
  return out;
}
