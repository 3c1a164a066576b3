// The handler's cook control, logger, lap timer and set-up values.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ftw.h>

#include "display/IMultiLODTree.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/arborell/SceneExport.h"
#include "platform/com/Bstr.h"
#include "platform/opengl/Wgl.h"
#include "platform/windows/Files.h"
#include "platform/windows/Utf.h"

namespace MLT {
namespace {

std::atomic<uint8_t> g_outOfMemory{0};
std::atomic<uint64_t> g_outOfMemoryCount{0};
std::atomic<int> g_tempFolders{0};

}  // namespace

std::atomic<uint8_t>& OutOfMemoryFlag() { return g_outOfMemory; }
void SetOutOfMemory() {
  g_outOfMemory.store(1, std::memory_order_relaxed);
  g_outOfMemoryCount.fetch_add(1, std::memory_order_relaxed);
}
uint64_t OutOfMemoryCount() { return g_outOfMemoryCount.load(std::memory_order_relaxed); }

void MLT_Logger::Log(const char16_t* source, const char16_t* message, int level) {
  Line line{String(source != nullptr ? source : u""), String(message != nullptr ? message : u""), level};
  Sink sink = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(line);
    sink = sink_;
    context = sinkContext_;
  }
  if (sink != nullptr) sink(context, line);
}

void MLT_Logger::SetSink(Sink sink, void* context) {
  std::lock_guard<std::mutex> hold(lock_);
  sink_ = sink;
  sinkContext_ = context;
}

std::vector<MLT_Logger::Line> MLT_Logger::Lines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

void MLT_Logger::ClearLines() {
  std::lock_guard<std::mutex> hold(lock_);
  lines_.clear();
}

int MLT_Handler::SetTextureCompressionType(int type) {
  const int previous = textureCompressionType_;
  textureCompressionType_ = type;
  return previous;
}

void MLT_Handler::SetOutputWKT(const char16_t* wkt) {
  outputWKT_ = wkt != nullptr ? String(wkt) : String();
  // The short form the display reads keeps what fits.
  const int n = std::min(outputWKT_.Length(), 63);
  std::copy(outputWKT_.c_str(), outputWKT_.c_str() + n, outputCoordinateSystemText);
  outputCoordinateSystemText[n] = 0;
}

HRESULT MLT_Handler::SetTransparency(IUnknown*, LONG transparency) {
  transparency_ = transparency;
  return S_OK;
}

String MLT_Handler::GetLocalTempPath() {
  if (tempPath_.IsEmpty()) {
    char16_t base[1024] = {};
    const DWORD n = GetTempPathW(1024, reinterpret_cast<LPWSTR>(base));
    std::string folder = nimbrel::win::Utf16ToUtf8(std::u16string(base, n > 0 && n < 1024 ? n : 0));
    if (folder.empty()) folder = "/tmp/";
    folder += "arborell-" + std::to_string(getpid()) + "-" + std::to_string(g_tempFolders.fetch_add(1)) + "/";
    mkdir(folder.c_str(), 0700);
    tempPath_ = String(folder.c_str());
  }
  return tempPath_;
}

void MLT_Handler::LapTimer(const char16_t* text) {
  const auto now = std::chrono::steady_clock::now();
  String line;
  {
    std::lock_guard<std::mutex> hold(lapLock_);
    const double seconds = std::chrono::duration<double>(now - lapStart_).count();
    lapStart_ = now;
    line = String(text != nullptr ? text : u"");
    laps_.push_back(line);
    line.AppendFormat(u" %.3f s", seconds);
  }
  logger_.Log(u"MLT::MLT_Handler.LapTimer", line.c_str(), 0);
}

std::vector<String> MLT_Handler::LapTexts() const {
  std::lock_guard<std::mutex> hold(lapLock_);
  return laps_;
}

void MLT_Handler::SetCancelTracker(IUnknown* tracker) {
  if (tracker != nullptr) tracker->AddRef();
  IUnknown* old = cancel_.tracker;
  cancel_.tracker = tracker;
  if (old != nullptr) old->Release();
}

void MLT_Handler::ReleaseSharedObject() {
  IUnknown* old = sharedObject;
  sharedObject = nullptr;
  if (old != nullptr) old->Release();
}

HRESULT MLT_Handler::ResetNodeCount(LONG count, IUnknown* inReference, IUnknown* outReference, double) {
  // The previous scan's last leaves are written with the references they were drawn in.
  FinishPendingLeaves();
  receivedVertices.clear();
  if (cooker_ != nullptr) cooker_->featureCount = count;
  if (inReference != nullptr) inReference->AddRef();
  if (outReference != nullptr) outReference->AddRef();
  if (inReference_ != nullptr) inReference_->Release();
  if (outReference_ != nullptr) outReference_->Release();
  inReference_ = inReference;
  outReference_ = outReference;
  // A scan starts recording; the reset without count or references (the
  // handler's end) stops it.
  SetRecording(count > 0 || inReference != nullptr || outReference != nullptr);
  return S_OK;
}

HRESULT MLT_Handler::SetSceneLayerJSON(const char16_t* name, IUnknown* json) {
  const String key(name != nullptr ? name : u"");
  if (json != nullptr) json->AddRef();
  for (SceneDocument& d : documents_) {
    if (d.name.Equals(key)) {
      if (d.json != nullptr) d.json->Release();
      d.json = json;
      return S_OK;
    }
  }
  documents_.push_back(SceneDocument{key, json});
  return S_OK;
}

HRESULT MLT_Handler::GetSceneLayerJSON(const char16_t* name, IUnknown** json) {
  if (json == nullptr) return E_POINTER;
  *json = nullptr;
  const String key(name != nullptr ? name : u"");
  for (SceneDocument& d : documents_) {
    if (d.name.Equals(key)) {
      *json = d.json;
      if (*json != nullptr) (*json)->AddRef();
      return S_OK;
    }
  }
  return S_FALSE;
}

void MLT_Handler::CleanupThreads() { JoinCook(); }

void MLT_Handler::CleanupMLT(bool all) {
  data_.Flush();
  ReleaseSharedObject();
  if (all) ClearNodes();
}

HRESULT MLT_Handler::SelectCurrentLODRoot(BSTR treeName, IUnknown* featureLayer, IUnknown* cancelTracker, bool flag) {
  // A layer drawn from its scene layer: selecting its tree reads the scene
  // layer again (the tree name, or the path it was read from).
  // A tree drawn from a cook's nodes is cooked again.
  if (flag && selecting_ != nullptr) {
    String path;
    {
      std::lock_guard<std::mutex> hold(drawLock_);
      if (const LayerEntry* e = FindLayer(selecting_); e != nullptr && e->scene && !e->scene->FromCook())
        path = treeName != nullptr && treeName[0] != 0 ? String(treeName) : e->scene->Path();
    }
    if (!path.IsEmpty()) return OpenSceneLayer(selecting_, path, nullptr);
  }
  if (IsCookingNow()) return E_UNEXPECTED;
  JoinCook();
  treeName_ = String(treeName != nullptr ? static_cast<const char16_t*>(treeName) : u"");
  SetCancelTracker(cancelTracker);
  if (!flag) return S_FALSE;
  if (featureLayer == nullptr || tree_ == nullptr) return E_INVALIDARG;
  // The nodes are about to change: nothing draws the last cook's tree.
  RetireCookedScenes();
  cancel_.cancelByte.store(0, std::memory_order_relaxed);
  pendingStatus_.store(kCookNone, std::memory_order_relaxed);
  writerFlag = 0;
  statistics_.reset();
  cookingFlag_.store(1, std::memory_order_relaxed);
  featureLayer->AddRef();
  try {
    cookThread_ = std::thread([this, featureLayer] { RunCook(featureLayer); });
  } catch (const std::system_error&) {
    featureLayer->Release();
    cookingFlag_.store(0, std::memory_order_relaxed);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void MLT_Handler::RunCook(IUnknown* layer) {
  const uint64_t outOfMemoryAtStart = OutOfMemoryCount();
  // The layer's drawing delegate hands every feature it draws to the
  // recording (the scan's clean-up resets it).
  tree_->WrapLayerDrawObject(layer);
  const HRESULT hr = tree_->BuildMLT(layer);
  int status = pendingStatus_.load(std::memory_order_relaxed);
  if (OutOfMemoryCount() != outOfMemoryAtStart || hr == E_OUTOFMEMORY) {
    status = kCookOutOfMemory;
  } else if (hr == E_ABORT || cancel_.IsCancelled()) {
    status = kCookCancelled;
  } else if (status == kCookNone) {
    status = hr == S_OK ? kCookCompleted : kCookFailed;
  }
  if (status == kCookCompleted) {
    // The next frame draws the layer (when the handler knows it) from the
    // tree held here.
    std::lock_guard<std::mutex> hold(drawLock_);
    if (LayerEntry* e = FindLayer(layer)) {
      e->cookedPending = true;
      cookedTreeReady_.store(true, std::memory_order_release);
    }
  }
  layer->Release();
  lastCookResult_.store(hr, std::memory_order_relaxed);
  cookStatus_.store(status, std::memory_order_relaxed);
  // The GL context the cook made current goes with the thread.
  if (cooker_ != nullptr && wglGetCurrentContext() == cooker_->GetGLContext()) wglMakeCurrent(nullptr, nullptr);
  cookingFlag_.store(0, std::memory_order_release);
}

int MLT_Handler::WaitForCook() {
  JoinCook();
  return GetCookStatus();
}

void MLT_Handler::JoinCook() {
  // The cook thread itself (a callback clearing the tree) does not wait for itself.
  if (cookThread_.joinable() && cookThread_.get_id() != std::this_thread::get_id()) cookThread_.join();
}

bool MLT_Handler::FinishBuildingMLT(bool cancelByte) {
  FinishPendingLeaves();
  if (cancelByte || cancel_.IsCancelled()) {
    pendingStatus_.store(kCookCancelled, std::memory_order_relaxed);
    return false;
  }
  const bool hasLeaf = SkipNodes(0) > 1 && (cooker_ == nullptr || cooker_->leafCount > 0);
  if (!hasLeaf) {
    pendingStatus_.store(kCookFailed, std::memory_order_relaxed);
    return false;
  }
  if (!SUCCEEDED(FlushFiles())) {
    pendingStatus_.store(kCookFailed, std::memory_order_relaxed);
    return false;
  }
  int status = kCookCompleted;
  if (writer_ != nullptr && writerParams_ != nullptr) {
    // The tree goes out through the job's writer; the statistics are
    // complete before the cook ends (the cooking flag is cleared after).
    writerFlag = 1;
    try {
      statistics_ = std::make_unique<MLT_CookStatistics>();
      status = WriteCookedTree(this, writer_, writerParams_, statistics_.get());
    } catch (const std::bad_alloc&) {
      status = kCookOutOfMemory;
    }
  }
  pendingStatus_.store(status, std::memory_order_relaxed);
  return status == kCookCompleted;
}

}  // namespace MLT
