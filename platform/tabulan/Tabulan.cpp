#include "platform/tabulan/Tabulan.h"

#include <mutex>

#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/Set.h"

HRESULT FindMatchingLayers(IMap* map, REFIID iid, IArray** layers) {
  if (map == nullptr || layers == nullptr) return E_POINTER;
  *layers = nullptr;
  IArray* array = nullptr;
  HRESULT hr = PlinCreateInstance(CLSID_Array, nullptr, CLSCTX_ALL, IArray::kIID, reinterpret_cast<void**>(&array));
  if (FAILED(hr) || array == nullptr) return FAILED(hr) ? hr : E_FAIL;
  IEnumLayer* walk = nullptr;
  hr = map->get_Layers(&iid, VARIANT_TRUE, &walk);
  if (SUCCEEDED(hr) && walk != nullptr) {
    ILayer* layer = nullptr;
    while (walk->Next(&layer) == S_OK && layer != nullptr) {
      array->Add(layer);
      layer->Release();
      layer = nullptr;
    }
    walk->Release();
  }
  *layers = array;
  return S_OK;
}

namespace {
std::mutex& ServerLogMutex() {
  static std::mutex m;
  return m;
}
std::vector<ServerLogEntry>& ServerLog() {
  static std::vector<ServerLogEntry> entries;
  return entries;
}
}  // namespace

void AddMessageToOrvaneServerLog(int type, int code, const char16_t* text) {
  std::lock_guard<std::mutex> lock(ServerLogMutex());
  ServerLog().push_back({type, code, text != nullptr ? std::u16string(text) : std::u16string()});
}

std::vector<ServerLogEntry> ServerLogEntries() {
  std::lock_guard<std::mutex> lock(ServerLogMutex());
  return ServerLog();
}
