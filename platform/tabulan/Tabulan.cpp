/*
 * Collects the layers of a map that answer an interface, joins the credits of its service layers
 * into one text, and keeps a log for the whole process. GetServiceLayerCredits builds on
 * FindMatchingLayers and releases the array it gets. The log is one shared vector behind one
 * mutex, so both log functions take the lock before they touch it.
 */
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
  // A map that hands out no enumerator still gives the caller an array, an empty one.
  IEnumLayer* walk = nullptr;
  hr = map->get_Layers(&iid, VARIANT_TRUE, &walk);
  if (SUCCEEDED(hr) && walk != nullptr) {
    ILayer* layer = nullptr;
    while (walk->Next(&layer) == S_OK && layer != nullptr) {
      array->Add(layer);
      // Drops the reference that Next handed over; the null set after it lets the loop test catch
      // a Next that leaves the pointer alone.
      layer->Release();
      layer = nullptr;
    }
    walk->Release();
  }
  *layers = array;
  return S_OK;
}

namespace {
// The mutex is a function static, so it is made on first use and also serves callers that run
// during static initialisation.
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

// Returns a copy made under the lock, so the caller can walk it while other threads add entries.
std::vector<ServerLogEntry> ServerLogEntries() {
  std::lock_guard<std::mutex> lock(ServerLogMutex());
  return ServerLog();
}

#include <algorithm>

#include "platform/objectmodel/OverlayElements.h"

BString GetServiceLayerCredits(IMap* map, const char16_t* prefix, bool unique, const char16_t* separator) {
  std::u16string joined = prefix != nullptr ? prefix : u"";
  IArray* layers = nullptr;
  if (map == nullptr || FAILED(FindMatchingLayers(map, kServiceLayerIid, &layers)) || layers == nullptr)
    return BString(std::u16string_view(joined));
  std::vector<std::u16string> seen;
  LONG count = 0;
  layers->get_Count(&count);
  bool first = true;
  for (LONG i = 0; i < count; ++i) {
    IUnknown* item = nullptr;
    if (FAILED(layers->get_Element(i, &item)) || item == nullptr) continue;
    void* p = nullptr;
    if (SUCCEEDED(item->QueryInterface(__uuidof(IServiceLayerCredits), &p)) && p != nullptr) {
      auto* layer = static_cast<IServiceLayerCredits*>(p);
      BSTR credits = nullptr;
      if (SUCCEEDED(layer->get_Credits(&credits)) && credits != nullptr && SysStringLen(credits) > 0) {
        std::u16string text(credits, SysStringLen(credits));
        // With unique, texts compare exactly: "A", "B", "A" with the separator ", " gives "A, B".
        if (!unique || std::find(seen.begin(), seen.end(), text) == seen.end()) {
          // The separator goes before each text but the first, so a skipped layer leaves no
          // doubled separator.
          if (!first && separator != nullptr) joined += separator;
          joined += text;
          first = false;
          seen.push_back(std::move(text));
        }
      }
      SysFreeString(credits);
      layer->Release();
    }
    item->Release();
  }
  layers->Release();
  return BString(std::u16string_view(joined));
}
