// Every interior node gets its content from its children, level by level
// from the deepest level with interior nodes up to the root's, so that each
// node is built after its children. A level's nodes are independent: up to
// 64 workers take their ids from a shared stack.
#include "cooker/skyvane/InteriorNodes.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "cooker/CookerSettings.h"
#include "cooker/NodeBuildContext.h"
#include "cooker/containers/MeshBuffers.h"
#include "cooker/skyvane/ProximityGroups.h"
#include "display/SimpleSkyvane.h"
#include "framework/ServerGLContext.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/com/ComRuntime.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/plinthos/String.h"

using cooker::CookerSettings;
using cooker::CookerWorkBlock;

namespace {

// Collects the ids of the nodes with children into one list per level, then builds each list
// either on worker threads that share a CookerWorkBlock or on the calling thread; both ways end in
// BuildOne. A level's workers are joined before the level above it starts. A build may raise
// trimRequestFlag; the tree is then trimmed, and collection and build begin again. After the loop
// the root's radius is set from the vertices of its direct children.
constexpr double kRadians = 0.017453292519943295;

// Levels count from 0 at the root, while the text counts steps from the deepest level up: with top
// 4, level 4 shows as 1 of 5 and level 0 as 5 of 5.
void Message(SimpleSkyvane* display, int top, int level) {
  String text;
  text.Format(u"Populating interior nodes (level %d of %d)", top - level + 1, top + 1);
  MltCooker::ShowProgressText(display, text.c_str());
}

// The job type from the handler's property set: its "type" as a 16-bit or
// 32-bit integer, else 2.
int JobType(MLT::MLT_Handler* h) {
  IPropertySet* set = nullptr;
  if (h->propertySet == nullptr ||
      FAILED(h->propertySet->QueryInterface(IPropertySet::kIID, reinterpret_cast<void**>(&set))) || set == nullptr) {
    return 2;
  }
  VARIANT v;
  VariantInit(&v);
  BSTR name = SysAllocString(u"type");
  int type = 2;
  if (SUCCEEDED(set->GetProperty(name, &v))) {
    if (v.vt == VT_I2) type = v.iVal;
    if (v.vt == VT_I4) type = v.lVal;
  }
  SysFreeString(name);
  VariantClear(&v);
  set->Release();
  return type;
}

// Builds one node with a fresh context around the caller's mesh buffers and GL state, which each
// thread keeps for itself. MergeNodes is used only when the caller passes anyForm and both flags
// are 0; workers pass false, so their nodes go through PopulateInteriorNode.
bool BuildOne(SimpleSkyvane* display, MLT::MLT_Handler* h, MLT::SphereNode* node, MeshBuffers* buffers, void* gl,
              bool anyForm) {
  NodeBuildContext context;
  context.handler = h;
  context.node = node;
  context.buffers = buffers;
  context.interiorLOD = 1;
  context.callerData = gl;
  context.indexLevelCount = MltCooker::RootLevel();
  MLT::MLT_CookerContext* ctx = h->GetCookerContext();
  const bool plain = anyForm && ctx->probeFlag.load(std::memory_order_relaxed) == 0 &&
                     h->aggressiveFlag.load(std::memory_order_relaxed) == 0;
  const bool ok = plain ? SimpleSkyvane::MergeNodes(display, &context, h, node, buffers, true)
                        : SimpleSkyvane::PopulateInteriorNode(display, &context, h, node, buffers, true);
  StringHashMap::RemoveAll(&context.materialSlots);
  return ok;
}

// Takes the last id of the stack (0 when it is empty).
int32_t Take(CookerWorkBlock* block) {
  // Test and pop share one lock; otherwise two workers could both see the last id and pop twice. 0
  // can stand for empty because the collected ids start at 1.
  EnterCriticalSection(&block->lock);
  int32_t id = 0;
  if (!block->ids->empty()) {
    id = block->ids->back();
    block->ids->pop_back();
  }
  LeaveCriticalSection(&block->lock);
  return id;
}

// Sets the root's radius to the largest distance from its centre to a vertex of its direct
// children. It reads the children's meshes, so it has to come after the level loop.
void RootRadius(SimpleSkyvane* display, MLT::MLT_Handler* h) {
  MLT::SphereNode* root = h->GetLODNode(0);
  if (root == nullptr || root->childCount < 1) return;
  const bool geographic = display->unitSphereOption == 0 && MltCooker::IsGeographicWkid(display->wkid);
  const double R = display->globeRadius;
  // Turns degrees and height into Cartesian coordinates on a sphere of radius R, so that distances
  // come out as lengths: longitude 0, latitude 0, height 0 gives (R, 0, 0). Other coordinates pass
  // through unchanged.
  auto xyz = [&](WKSPointZ p) {
    if (!geographic) return p;
    const double r = R + p.Z;
    const double lon = p.X * kRadians, lat = p.Y * kRadians;
    return WKSPointZ{std::cos(lat) * r * std::cos(lon), std::cos(lat) * r * std::sin(lon), std::sin(lat) * r};
  };
  const WKSPointZ centre = xyz(root->center);
  double largest = 0.0;
  int64_t c = root->FirstChildId();
  for (int k = 0; k < root->childCount && c > 0; ++k) {
    MLT::SphereNode* child = h->GetLODNode(c);
    if (child == nullptr) break;
    LONG meshSize = 0;
    display->GetLODNodeSizes(c, &meshSize, nullptr, nullptr, nullptr, nullptr);
    LONG size = 0;
    const uint8_t* data = nullptr;
    if (meshSize >= 4 && SUCCEEDED(display->GetLODNodeMeshData(c, &size, &data)) && data != nullptr && size >= 4) {
      int32_t v = 0;
      std::memcpy(&v, data, 4);
      // Only the vertices the block really holds.
      const int64_t fits = (static_cast<int64_t>(size) - 4) / 32;
      // A negative count becomes 0, and one too large for the block is cut: 68 bytes hold (68 - 4)
      // / 32 = 2 vertices, whatever the stored count says.
      const int64_t count = std::min<int64_t>(std::max(v, 0), fits);
      for (int64_t i = 0; i < count; ++i) {
        float pos[3];
        // The position is the last 12 bytes of each 32-byte vertex: bytes 24 to 35 for vertex 0,
        // 56 to 67 for vertex 1.
        std::memcpy(pos, data + 4 + i * 32 + 20, 12);
        // Positions are offsets from the child's centre in the centre's own units, so they are
        // added before the conversion, not after it.
        const WKSPointZ p = xyz(WKSPointZ{child->center.X + pos[0], child->center.Y + pos[1], child->center.Z + pos[2]});
        const double d = std::sqrt((p.X - centre.X) * (p.X - centre.X) + (p.Y - centre.Y) * (p.Y - centre.Y) +
                                   (p.Z - centre.Z) * (p.Z - centre.Z));
        largest = std::max(largest, d);
      }
    }
    c = child->NextSiblingId();
  }
  // With no vertex found the radius stays as it was instead of dropping to 0.
  if (largest > 0.0) root->radius = static_cast<float>(largest);
}

}  // namespace

unsigned long cooker::CookerWorkerThreadProc(CookerWorkBlock* block) {
  if (FAILED(CoInitialize(nullptr))) return 0;
  SimpleSkyvane* display = block->display;
  MLT::MLT_Handler* h = display->Handler();
  MeshBuffers buffers;
  ServerGLContext gl;
  EnterCriticalSection(&block->lock);
  // The display's window is shared when it has one; otherwise this worker is marked as the owner
  // and has to destroy the window it ends up with.
  gl.window = display->serverGLContext.window;
  gl.ownsWindow = gl.window == nullptr;
  int32_t done = block->done;
  const int32_t total = block->total;
  LeaveCriticalSection(&block->lock);
  while (done < total) {
    const int32_t id = Take(block);
    if (id == 0) break;
    MLT::SphereNode* node = h->GetLODNode(id);
    if (node != nullptr) BuildOne(display, h, node, &buffers, &gl, false);
    EnterCriticalSection(&block->lock);
    // An id without a node counts too, since the calling thread waits for done to reach total.
    // doneSeen is stored under the same lock, so an older count cannot overwrite a newer one.
    done = ++block->done;
    block->doneSeen.store(done, std::memory_order_release);
    LeaveCriticalSection(&block->lock);
  }
  if (gl.dc != nullptr && gl.rc != nullptr) {
    ReleaseGLContext(&gl.window, &gl.dc, &gl.rc, gl.ownsWindow);
  } else if (gl.ownsWindow && gl.window != nullptr) {
    DestroyWindow(gl.window);
  }
  CoUninitialize();
  return 0;
}

int SimpleSkyvane::PopulateInteriorNodes(SimpleSkyvane* display) {
  MLT::MLT_Handler* h = display != nullptr ? display->Handler() : nullptr;
  MLT::MLT_CookerContext* ctx = h != nullptr ? h->GetCookerContext() : nullptr;
  if (ctx == nullptr) return 0;
  // 1, 2.
  const bool jobType2 = ctx->multiThreadFlag == 0 || JobType(h) == 2;
  // The flag is passed by address, so it can change here; the level loop tests it afterwards.
  CookerSettings::ReadInteriorNodeSettings(jobType2, &ctx->multiThreadFlag);
  const uint32_t threadSetting = jobType2 ? CookerSettings::workerThreadsJobType2 : CookerSettings::workerThreadsOtherJobs;
  // 3.
  {
    String lap;
    lap.Format(u"c_maxTrianglesInNode(%d), c_maxTextureSize(%d) updated in:", CookerSettings::maxTrianglesInNode,
               CookerSettings::maxTextureSize);
    h->LapTimer(lap.c_str());
  }
  MLT::MLT_CancelHolder* cancel = h->GetCancelHolder();
  std::vector<int32_t> lists[32];
  MeshBuffers buffers;
  bool restart = false;
  do {
    restart = false;
    // 4.
    for (auto& list : lists) list.clear();
    const int64_t n = h->SkipNodes(0);
    int highest = -1;
    for (int64_t id = 1; id < n; ++id) {
      MLT::SphereNode* node = h->GetLODNode(id);
      // lists has 32 entries, so deeper levels are left out, as are leaves, which have no children
      // to build from.
      if (node == nullptr || node->level >= 32 || node->childCount < 1) continue;
      lists[node->level].push_back(static_cast<int32_t>(id));
      highest = std::max(highest, static_cast<int>(node->level));
    }
    const int top = std::min(highest, 31);
    int32_t total = 0;
    for (int L = 0; L <= top; ++L) total += static_cast<int32_t>(lists[L].size());
    int32_t done = 0;
    // 5.
    ServerGLContext& gl = display->serverGLContext;
    // A window the display already has is kept. Otherwise a leftover rendering context is released
    // first and the cooker context's window is taken; if that is null too, the display is marked
    // as the owner.
    if (gl.window == nullptr) {
      if (gl.rc != nullptr) ReleaseGLContext(&gl.window, &gl.dc, &gl.rc, gl.ownsWindow);
      gl.window = ctx->GetWindow();
      gl.ownsWindow = gl.window == nullptr;
    }
    // 6.
    for (int L = top; L >= 0; --L) {
      std::vector<int32_t>& list = lists[L];
      Message(display, top, L);
      // Cleared before each level, so that a request found at its end was raised while this level
      // was built.
      ctx->trimRequestFlag = 0;
      if (ctx->multiThreadFlag != 0 && !list.empty()) {
        CookerWorkBlock block;
        block.display = display;
        block.ids = &list;
        block.total = static_cast<int32_t>(list.size());
        InitializeCriticalSectionAndSpinCount(&block.lock, 3500);
        // At least one worker and no more than there are nodes: 3 nodes with a setting of 8 give 3
        // workers, a setting of 0 gives 1.
        const size_t wanted = std::min<size_t>(list.size(), std::max<uint32_t>(threadSetting, 1u));
        std::vector<std::thread> workers;
        // Growing the vector later could throw with threads already running, and destroying a
        // joinable std::thread terminates the process.
        workers.reserve(wanted);
        for (size_t t = 0; t < wanted; ++t) {
          if (cooker::InteriorNodeHooks::failStartAfter >= 0 &&
              static_cast<int>(t) >= cooker::InteriorNodeHooks::failStartAfter) {
            break;
          }
          try {
            workers.emplace_back(cooker::CookerWorkerThreadProc, &block);
          } catch (const std::system_error&) {
            break;  // no further worker; the calling thread builds what is left
          }
        }
        cooker::InteriorNodeHooks::workersStarted.store(static_cast<int>(workers.size()));
        // With no worker started nothing would raise doneSeen, and the poll would go on until
        // cancelled.
        if (!workers.empty()) {
          auto last = std::chrono::steady_clock::now();
          for (;;) {
            if (cancel->IsCancelled() || block.doneSeen.load(std::memory_order_acquire) >= block.total) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= std::chrono::milliseconds(cooker::InteriorNodeHooks::pollMilliseconds)) {
              last = now;
              EnterCriticalSection(&block.lock);
              const int32_t d = block.done, t = block.total;
              LeaveCriticalSection(&block.lock);
              // Position and total are those of this level alone, unlike the calling-thread
              // branch, which counts over all levels.
              display->SetProgressPosition(d, t);
            }
          }
        }
        // Every worker is joined before the shared object goes: they may
        // still be building with it.
        for (std::thread& w : workers) w.join();
        h->ReleaseSharedObject();
        // The workers' buffers went with them: hand their memory back
        // rather than keep it in the threads' heaps for the next level.
        malloc_trim(0);
        // Ids no worker took (a worker failed to start) are built here.
        for (int32_t id = Take(&block); id != 0; id = Take(&block)) {
          // anyForm is false here as in the workers, so the form of build does not depend on which
          // thread took the id.
          if (MLT::SphereNode* node = h->GetLODNode(id)) BuildOne(display, h, node, &buffers, &gl, false);
          ++block.done;
        }
        done += block.total;
        EnterCriticalSection(&block.lock);
        list.clear();
        LeaveCriticalSection(&block.lock);
        DeleteCriticalSection(&block.lock);
      } else {
        for (int32_t id : list) {
          MLT::SphereNode* node = h->GetLODNode(id);
          if (node == nullptr || node->childCount < 1 || node->NodeId() < 1) continue;
          BuildOne(display, h, node, &buffers, &gl, true);
          if (cooker::InteriorNodeHooks::afterCallingThreadBuild != nullptr) {
            cooker::InteriorNodeHooks::afterCallingThreadBuild(display);
          }
          ++done;
          display->SetProgressPosition(done, total);
        }
        list.clear();
      }
      // The remaining levels are dropped because their lists were collected before the trim; the
      // outer loop collects again and starts from the deepest level.
      if (ctx->trimRequestFlag != 0) {
        h->TrimLodTree();
        Message(display, top, L);
        restart = true;
        break;
      }
    }
    // 7.
  } while (restart && !cancel->IsCancelled());
  // 8.
  RootRadius(display, h);
  return 0;
}
