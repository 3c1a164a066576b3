// The texture request loader: the engine's texture requests (queued by
// RequestTexturesCallback) are handed by a loader thread to worker threads,
// which serve the request nearest to the observer: they collect the texture
// numbers of its trees whose files are missing in the layer's "Tables"
// folder, fetch them from the layer's service in chunks, grow the layer's
// texture records and let the trees resolve their texture files.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "datasources/TablePath.h"
#include "display/ISkyvaneLayers2.h"
#include "display/SimpleSkyvane.h"
#include "display/TextureRequests.h"
#include "framework/SettingsKey.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/SafeArray.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/CachePackage.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/IndexList.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/TextureService.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/windows/Registry.h"
#include "render/SceneDraw.h"
#include "render/cachetree/GCacheTree.h"
#include "textures/GCTexture.h"
#include "tilecache/TableCallbacks.h"
#include "tilecache/TableFiles.h"
#include "tilecache/TextureThreads.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// More numbers than this in the list end a chunk.
constexpr size_t kChunkNumbers = 23;

// The loader thread and its workers are kept and joined: the loader joins
// its workers before it ends, a new loader joins the one that ended, and
// the process joins the last one when it exits (a thread still ending while
// the exit handlers run tears its thread-local state down under them).
//
// Workers end only when their loader tells them to: a worker that left on
// its own (the display gone for a moment) would leave the batches the
// loader goes on handing out to nobody, and a loader joining workers that
// saw a new display come would wait for ever. Whether the loader ends is
// decided under the queue locks, so that a request made meanwhile is either
// seen (the loader goes on for it) or finds the loader ended (and starts a
// new one); the requests an ending loader drops are only those left when no
// display took the gone one's place.
struct LoaderState {
  std::mutex control;  // starting the loader
  std::atomic<int> active{0};   // workers serving a batch
  std::atomic<int> workers{0};  // workers alive
  std::atomic<bool> running{false};
  std::atomic<bool> exiting{false};  // the process is ending
  std::atomic<bool> workersStop{false};  // the loader ends its workers
  std::thread thread;  // under control
};
LoaderState& Loader() {
  static LoaderState* state = new LoaderState;  // threads may outlive statics
  return *state;
}

// The worker count: "Tile Fetching: Max. Number of 3D Texture Loader
// Threads" (1 to 48) when parallel fetching of 3D features is on, else 1.
int WorkerCount() {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key) != ERROR_SUCCESS) return 1;
  auto dword = [&](const char16_t* name, DWORD fallback) {
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
      return fallback;
    return value;
  };
  const DWORD parallel = dword(u"Tile Fetching: Enable parallel fetching of 3D Features", 0);
  DWORD count = dword(u"Tile Fetching: Max. Number of 3D Texture Loader Threads", 1);
  RegCloseKey(key);
  if (parallel == 0) return 1;
  return int(std::clamp<DWORD>(count, 1, 48));
}

bool DisplayGone() {
  TextureRequestState& state = TextureRequests();
  std::lock_guard<std::mutex> lock(state.queueLock);
  return state.textureDisplay == nullptr;
}

SimpleSkyvane* TextureDisplay() {
  TextureRequestState& state = TextureRequests();
  std::lock_guard<std::mutex> lock(state.queueLock);
  return static_cast<SimpleSkyvane*>(state.textureDisplay);
}

void ClearBusy(TextureRequestBatch* batch) {
  if (batch != nullptr)
    for (GCacheTree* tree : *batch) tree->busy = 0;
}

void ServeBatch(SimpleSkyvane* display, LayerInfo* record, TextureRequestBatch* batch) {
  vozDataSet* set = record != nullptr ? record->dataSet : nullptr;
  if (set == nullptr) {
    ClearBusy(batch);
    return;
  }
  String suffix;
  SimpleSkyvane::GetTextureFormatSuffix(display, &suffix);
  const String folder = tables::FolderOf(String(set->GetDataPath()));
  TablePathScope scope(display, folder);
  TextureRequestState& state = TextureRequests();
  size_t start = 0;
  while (start < batch->size()) {
    std::vector<uint32_t> missing;
    int highest = -1;
    size_t end = start;
    for (; end < batch->size() && !TextureRequestsFlushing();) {
      GCacheTree* tree = (*batch)[end++];
      std::vector<uint32_t> numbers;
      {
        std::lock_guard<std::mutex> lock(state.tableLock);
        tree->busy = 1;
        for (int i = 0; i < tree->NodeCapacity() && !tree->stop; ++i) {
          GCacheNode* node = tree->Node(i);
          if (node == nullptr || node->kind != kGCacheTexture) continue;
          const int n = static_cast<GCacheTextureNode*>(node)->number;
          if (n < 0 || n >= kMaxTextureTableSize) continue;
          if (n < record->textures.GetCount() && record->textures[n] != nullptr) {
            GCTexture* texture = record->textures[n];
            texture->AddUse();
            if (texture->useCount > 1) continue;  // another loaded tree uses it
          }
          numbers.push_back(uint32_t(n));
        }
        tree->busy = 0;
      }
      for (uint32_t n : numbers) {
        highest = std::max(highest, int(n));
        const String entry = tables::EntryPath(folder, "i", n);
        if (!tables::FileOpens(entry) && !tables::FileOpens(entry + suffix) &&
            std::find(missing.begin(), missing.end(), n) == missing.end())
          missing.push_back(n);
      }
      if (missing.size() > kChunkNumbers) break;
    }
    if (!FetchServiceTextures(display, &missing, record, folder)) break;
    if (highest >= 0 && set->GetTextureTableSize() <= highest) {
      GrowLayerTextureRecords(record, highest + 1);
      set->SetTextureTableSize(record->textures.GetCount());
      if (display->dataLibrary != nullptr) display->dataLibrary->TextureTableGrew(set);
    }
    for (size_t t = start; t < end && !TextureRequestsFlushing(); ++t) {
      std::lock_guard<std::mutex> lock(state.tableLock);
      GCacheTree* tree = (*batch)[t];
      if (tree->ResolveTextureFiles(record->textures.GetData(), record->textures.GetCount(), folder, display))
        display->MarkTexturesChanged();
      tree->busy = 0;
    }
    start = end;
  }
  ClearBusy(batch);
}

void WorkerMain() {
  TextureRequestState& state = TextureRequests();
  LoaderState& loader = Loader();
  struct Alive {
    LoaderState& loader;
    ~Alive() { --loader.workers; }
  } alive{loader};
  while (!loader.workersStop && !loader.exiting) {
    TextureRequestBatch* batch = nullptr;
    void* key = nullptr;
    {
      std::lock_guard<std::mutex> lock(state.tableLock);
      if (!TextureThreadsStopping() && !OutOfMemoryFlag() && !state.inFlight.empty()) {
        SimpleSkyvane* display = TextureDisplay();
        const WKSPointZ observer = display != nullptr ? display->TextureObserver() : WKSPointZ{0, 0, 0};
        const int pick = PickNearestRequest(state.inFlightPositions.data(), int(state.inFlightPositions.size()),
                                            observer);
        if (pick >= 0) {
          batch = state.inFlight[size_t(pick)];
          key = state.inFlightKeys[size_t(pick)];
          state.inFlight[size_t(pick)] = state.inFlight.back();
          state.inFlightKeys[size_t(pick)] = state.inFlightKeys.back();
          state.inFlightPositions[size_t(pick)] = state.inFlightPositions.back();
          state.inFlight.pop_back();
          state.inFlightKeys.pop_back();
          state.inFlightPositions.pop_back();
          ++loader.active;
          TextureLoaderBusy() = true;
        }
      }
    }
    if (batch == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(13));
      continue;
    }
    if (SimpleSkyvane* display = TextureDisplay()) ServeBatch(display, static_cast<LayerInfo*>(key), batch);
    else ClearBusy(batch);
    DeleteTextureRequestBatch(batch);
    std::lock_guard<std::mutex> lock(state.tableLock);
    TextureLoaderBusy() = --loader.active > 0;
  }
}

// Frees every queued and in-flight request (the caller holds both locks).
void DropRequestsLocked(TextureRequestState& state) {
  for (TextureRequestBatch* batch : state.inFlight) {
    ClearBusy(batch);
    DeleteTextureRequestBatch(batch);
  }
  state.inFlight.clear();
  state.inFlightKeys.clear();
  state.inFlightPositions.clear();
  while (!state.keys.empty()) {
    ClearBusy(state.batches.front());
    DeleteTextureRequestBatch(state.batches.front());
    state.keys.pop_front();
    state.batches.pop_front();
    state.positions.pop_front();
  }
}

void StartLoader(void*);

void LoaderMain(int workers) {
  TextureRequestState& state = TextureRequests();
  LoaderState& loader = Loader();
  for (;;) {
    std::vector<std::thread> started;
    auto startWorkers = [&] {
      if (!started.empty()) return;
      for (int i = 0; i < workers; ++i) {
        ++loader.workers;
        started.emplace_back(WorkerMain);
      }
    };
    while (!DisplayGone() && !TextureThreadsStopping() && !loader.exiting) {
      void* key = nullptr;
      TextureRequestBatch* batch = nullptr;
      WKSPointZ position{0, 0, 0};
      {
        std::lock_guard<std::mutex> lock(state.queueLock);
        if (!state.keys.empty()) {
          key = state.keys.front();
          batch = state.batches.front();
          position = state.positions.front();  // the request's own position
          state.keys.pop_front();
          state.batches.pop_front();
          state.positions.pop_front();
        }
      }
      if (batch == nullptr) {
        // Batches an earlier round took wait for this round's workers.
        bool waiting = false;
        {
          std::lock_guard<std::mutex> lock(state.tableLock);
          waiting = !state.inFlight.empty();
        }
        if (waiting) startWorkers();
        std::this_thread::sleep_for(std::chrono::milliseconds(13));
        continue;
      }
      if (TextureRequestsFlushing()) {
        ClearBusy(batch);
        DeleteTextureRequestBatch(batch);
        continue;
      }
      startWorkers();
      std::lock_guard<std::mutex> lock(state.tableLock);
      state.inFlight.push_back(batch);
      state.inFlightKeys.push_back(key);
      state.inFlightPositions.push_back(position);
    }
    loader.workersStop = true;
    for (std::thread& worker : started) worker.join();
    loader.workersStop = false;
    // From here a request starts a new loader. One made meanwhile (by a
    // display that took the gone one's place, or while a display's texture
    // threads stopped for a moment) found this loader still running and
    // waits in the queue or in flight: this loader goes on for it. What is
    // left when no display remains is dropped.
    bool again = false;
    {
      std::lock_guard<std::mutex> control(loader.control);
      std::lock_guard<std::mutex> table(state.tableLock);
      std::lock_guard<std::mutex> lock(state.queueLock);
      const bool waiting = !state.keys.empty() || !state.inFlight.empty();
      again = !loader.exiting && state.textureDisplay != nullptr && waiting;
      if (!again) {
        if (state.textureDisplay == nullptr || loader.exiting) DropRequestsLocked(state);
        loader.running = false;
        state.loaderStarted = false;
      }
    }
    if (!again) return;
    if (TextureThreadsStopping()) std::this_thread::sleep_for(std::chrono::milliseconds(13));
  }
}

// At exit: the loader (and so its workers) ends and is joined.
void JoinLoaderAtExit() {
  LoaderState& loader = Loader();
  loader.exiting = true;
  std::thread ending;
  {
    std::lock_guard<std::mutex> control(loader.control);
    ending = std::move(loader.thread);
  }
  if (ending.joinable()) ending.join();
}

// Starts the loader unless it runs (a loader that ended is joined first).
void StartLoader(void*) {
  LoaderState& loader = Loader();
  std::lock_guard<std::mutex> control(loader.control);
  if (loader.running || loader.exiting) return;
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(JoinLoaderAtExit); });
  if (loader.thread.joinable()) loader.thread.join();
  loader.running = true;
  loader.thread = std::thread(LoaderMain, WorkerCount());
}

void FetchForCallbacks(SimpleSkyvane* display, LayerInfo* record, const std::vector<uint32_t>& numbers,
                       const String& folder) {
  std::vector<uint32_t> list = numbers;
  FetchServiceTextures(display, &list, record, folder);
}

}  // namespace

int PickNearestRequest(const WKSPointZ* positions, int count, const WKSPointZ& observer) {
  if (positions == nullptr || count <= 0) return -1;
  auto distance = [&](const WKSPointZ& p) {
    const double dx = p.X - observer.X, dy = p.Y - observer.Y, dz = p.Z - observer.Z;
    return dx * dx + dy * dy + dz * dz;
  };
  int best = count - 1;
  double nearest = distance(positions[best]);
  for (int i = 0; i < count - 1; ++i) {
    const double d = distance(positions[i]);
    if (d < nearest) nearest = d, best = i;
  }
  return best;
}

bool FetchServiceTextures(SimpleSkyvane* display, std::vector<uint32_t>* numbers, LayerInfo* record,
                          const String& folder) {
  if (display == nullptr || numbers == nullptr || numbers->empty() || record == nullptr) return false;
  IUnknown* layer = record->layer;
  auto layers = QueryAs<ISkyvaneLayers2>(static_cast<IAppDisplay*>(display));
  auto asLayer = QueryAs<ILayer>(layer);
  Ref<ILayerGlobeProperties> globe;
  if (layers && asLayer) layers->GetLayerGlobeProperties(asLayer.get(), globe.put());
  auto properties = QueryAs<ILayerOverlaySource>(globe.get());
  if (!properties) return false;
  VARIANT_BOOL requestFlag = VARIANT_FALSE;
  properties->get_RequestFlag(&requestFlag);
  auto provider = QueryAs<ICachePackageProvider>(layer);
  if (!provider) return false;
  Ref<IUnknown> connectionObject;
  provider->get_ServiceConnection(connectionObject.put());
  LONG layerNumber = -1;
  provider->get_PackageId(&layerNumber);
  auto connection = QueryAs<ITextureServiceConnection>(connectionObject.get());
  if (!connection || layerNumber < 0) return false;
  while (!numbers->empty()) {
    Ref<IIndexList> list;
    PlinCreateInstance(CLSID_IndexList, nullptr, 0x17, IIndexList::kIID, list.put_void());
    if (!list) return false;
    for (uint32_t n : *numbers) list->Add(LONG(n));
    VARIANT reply;
    VariantInit(&reply);
    const HRESULT hr = connection->RequestTextures(layerNumber, list.get(), requestFlag, &reply);
    if (hr < 0) {
      VariantClear(&reply);
      return false;
    }
    if (hr == 1) {
      requestFlag = VARIANT_FALSE;
      properties->put_RequestFlag(VARIANT_FALSE);
    }
    const std::vector<uint8_t> bytes = tables::ByteArrayBytes(reply);
    VariantClear(&reply);
    const tables::TextureReply walked = tables::WriteTextureReply(bytes.data(), bytes.size(), *numbers, folder);
    if (walked.hasTrailer) {
      const tables::LayerSettings& t = walked.trailer;
      properties->SetDrawingSettings(t.bytes[0], double(t.first), t.bytes[1], double(t.second), t.bytes[2]);
      tables::WriteLayerSettingsFile(tables::EntryPath(folder, "l", 0), t);
    }
    // Some delivered: ask again for the rest; all or none: done.
    if (walked.delivered.empty() || walked.delivered.size() == numbers->size()) break;
    for (auto it = walked.delivered.rbegin(); it != walked.delivered.rend(); ++it)
      numbers->erase(numbers->begin() + *it);
  }
  return true;
}

void InstallTextureLoader() {
  SetTextureLoaderStarter(StartLoader);
  SetTextureFetcher(FetchForCallbacks);
}
