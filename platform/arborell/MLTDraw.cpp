// Drawing the trees of the handler's layers and answering picks on them.
#include <algorithm>

#include "platform/arborell/MLTHandler.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Layer3DProperties.h"
#include "platform/opengl/GL.h"
#include "platform/windows/Utf.h"

namespace MLT {
namespace {

// The tree name of a layer's multi-LOD settings (empty: none).
String TreeNameOf(IUnknown* properties3D) {
  if (properties3D == nullptr) return String();
  IMultiLODSettings* settings = nullptr;
  if (FAILED(properties3D->QueryInterface(IMultiLODSettings::kIID, reinterpret_cast<void**>(&settings))) ||
      settings == nullptr)
    return String();
  // Stays null if the getter sets nothing; the text is then empty, and freeing a null BSTR does
  // nothing.
  BSTR name = nullptr;
  settings->get_TreeName(&name);
  settings->Release();
  String text(name != nullptr ? static_cast<const char16_t*>(name) : u"");
  SysFreeString(name);
  return text;
}

}  // namespace

// With no name, or one that does not open, the entry keeps the scene it had; the reason for a
// failed open is dropped here.
void MLT_Handler::AttachSceneLayer(LayerEntry* entry, IUnknown* properties3D) {
  const String name = TreeNameOf(properties3D);
  if (name.IsEmpty()) return;
  std::string why;
  // A tree name that is no scene layer is the name of a tree to cook.
  if (std::unique_ptr<SceneLayerTree> tree = SceneLayerTree::Open(name, &why)) entry->scene = std::move(tree);
}

const SceneLayerTree* MLT_Handler::GetSceneLayer(IUnknown* layer) const {
  const LayerEntry* e = FindLayer(layer);
  return e != nullptr ? e->scene.get() : nullptr;
}

// The new tree is opened before the lock is taken, so a slow read does not hold up a frame. A
// failed open returns early and leaves the layer's present tree in place.
HRESULT MLT_Handler::OpenSceneLayer(IUnknown* layer, const String& path, std::string* why) {
  LayerEntry* e = FindLayer(layer);
  if (e == nullptr) return E_INVALIDARG;
  std::string reason;
  std::unique_ptr<SceneLayerTree> tree = SceneLayerTree::Open(path, &reason);
  if (why != nullptr) *why = reason;
  if (!tree) return E_FAIL;
  std::lock_guard<std::mutex> hold(drawLock_);
  // The replaced tree is parked instead of destroyed here, because Draw empties this list only
  // while a GL context is current on its thread.
  if (e->scene) retiredScenes_.push_back(e->scene);
  e->scene = std::move(tree);
  return S_OK;
}

// Runs before a new cook starts changing the nodes. Clearing the ready flag and each pending mark
// keeps the next frame from attaching a tree of the previous cook; trees read from a scene layer
// stay.
void MLT_Handler::RetireCookedScenes() {
  std::lock_guard<std::mutex> hold(drawLock_);
  cookedTreeReady_.store(false, std::memory_order_relaxed);
  for (LayerEntry& e : layers_) {
    e.cookedPending = false;
    if (e.scene && e.scene->FromCook()) retiredScenes_.push_back(std::move(e.scene)), e.scene = nullptr;
  }
}

void MLT_Handler::AttachCookedTree() {
  // Under drawLock_, on the drawing thread: the cook has ended.
  if (!cookedTreeReady_.exchange(false, std::memory_order_acquire)) return;
  for (LayerEntry& e : layers_) {
    if (!e.cookedPending) continue;
    // Cleared before the build, so a tree that cannot be made is logged once and not tried again
    // on every frame; the layer then keeps its old scene.
    e.cookedPending = false;
    std::string why;
    std::unique_ptr<SceneLayerTree> tree = SceneLayerTree::FromCookedTree(this, &why);
    if (!tree) {
      logger_.Log(u"MLT::Draw", String::FromUtf8(("the cooked tree cannot be drawn: " + why).c_str()).c_str(), 1);
      continue;
    }
    if (e.scene) retiredScenes_.push_back(std::move(e.scene));
    e.scene = std::move(tree);
  }
}

void MLT_Handler::SetPickRenderMode(bool on, int* viewport) {
  pickRenderMode_ = on;
  for (int i = 0; i < 4; ++i) pickViewport_[i] = on && viewport != nullptr ? viewport[i] : 0;
}

// Only the pointer is kept, so the query must live until another one, or null, is registered.
void MLT_Handler::RegisterPickQuery(_PickDataQuery* query, bool) { pickQuery_ = query; }

void MLT_Handler::ScriptPickForTesting(IUnknown* layer, int32_t id, const WKSPointZ& point) {
  // The new reference comes before the old release, so passing the layer already held cannot
  // destroy it in between.
  if (layer != nullptr) layer->AddRef();
  if (scriptedPickLayer_ != nullptr) scriptedPickLayer_->Release();
  scriptedPickLayer_ = layer;
  scriptedPickId_ = id;
  scriptedPickPoint_ = point;
}

// Fills the registered query only in pick mode and only while it has no answer, so an earlier hit
// is kept. The return value depends on the GL selection mode alone: outside it the result is 0 and
// Draw goes on to the trees.
uint32_t MLT_Handler::ScriptedPickStatus(bool selecting) {
  if (scriptedPickLayer_ == nullptr) return 0;
  if (pickRenderMode_ && pickQuery_ != nullptr && !pickQuery_->found) {
    // This reference belongs to the query's layer pointer, apart from the one the script itself
    // holds.
    scriptedPickLayer_->AddRef();
    pickQuery_->layer = scriptedPickLayer_;
    pickQuery_->id = scriptedPickId_;
    pickQuery_->point = scriptedPickPoint_;
    pickQuery_->found = true;
  }
  return selecting ? uint32_t(kDrawSomething) : 0u;
}

uint32_t MLT_Handler::Draw(IUnknown*, bool first) {
  // Everything is drawn in the first call; a second is never asked for.
  if (!first) return 0;
  std::lock_guard<std::mutex> hold(drawLock_);
  // Without a current context the retired trees wait for a later frame.
  if (!retiredScenes_.empty() && wglGetCurrentContext() != nullptr) retiredScenes_.clear();
  AttachCookedTree();
  GLint renderMode = GL_RENDER;
  if (wglGetCurrentContext() != nullptr) glGetIntegerv(GL_RENDER_MODE, &renderMode);
  const uint32_t scripted = ScriptedPickStatus(renderMode == GL_SELECT);
  // A scripted answer ends the frame here, before the counters are reset, so they still describe
  // the last frame that drew trees.
  if (scripted != 0) return scripted;
  const bool anyTree = std::any_of(layers_.begin(), layers_.end(), [](const LayerEntry& e) { return e.scene != nullptr; });
  // Without trees the statistics stay as they are.
  if (!anyTree || wglGetCurrentContext() == nullptr) return 0;
  GLint mode = GL_RENDER;
  glGetIntegerv(GL_RENDER_MODE, &mode);
  const bool selecting = mode == GL_SELECT;
  uint32_t status = 0;
  activeNodes = 0;
  renderedNodes = 0;
  renderedBytes = 0;
  std::fill(std::begin(renderedNodesPerLevel), std::end(renderedNodesPerLevel), 0);
  // The load budget is shared by all layers of the frame and starts at 1 or more, so a zero or
  // negative setting still lets loading progress.
  int budget = std::max(drawLoadBudget, 1);
  for (LayerEntry& e : layers_) {
    if (!e.scene || !e.visible) continue;
    const int before = e.scene->LoadedNodes();
    const SceneDrawCounts c = e.scene->Draw(this, globeRadius, budget, selecting, e.culling, e.lighting != 0);
    // Charges the layer for its net growth in loaded nodes: with a budget of 8 and a count going
    // from 20 to 23, 5 remain for the next layers. A count falling from 20 to 18 raises it to 10.
    // At 0 later layers are still drawn, with nothing left to load.
    budget = std::max(0, budget - (e.scene->LoadedNodes() - before));
    activeNodes += e.scene->LoadedNodes();
    renderedNodes += c.rendered;
    renderedBytes += c.renderedBytes;
    for (int level = 0; level < 32; ++level) renderedNodesPerLevel[level] += c.perLevel[level];
    // The bits are joined over the layers, so one layer wanting another frame is enough to ask for
    // it.
    if (c.drewSomething) status |= kDrawSomething;
    if (c.wantsAnotherFrame) status |= kDrawAnotherFrame;
  }
  return status;
}

// Finds the nearest hit among the visible layers that have a tree. When nothing is hit, the
// caller's hit stays untouched and the layer is null.
bool MLT_Handler::Pick(const double origin[3], const double direction[3], IUnknown** layer, SceneHit* hit) const {
  if (layer != nullptr) *layer = nullptr;
  if (hit == nullptr) return false;
  bool found = false;
  for (const LayerEntry& e : layers_) {
    if (!e.scene || !e.visible) continue;
    SceneHit h;
    // The strict comparison lets the earlier layer win a tie: hits at 5.0, 3.0 and 3.0 give the
    // second layer.
    if (e.scene->Pick(origin, direction, &h) && (!found || h.distance < hit->distance)) {
      *hit = h;
      found = true;
      // Handed out without an added reference, so the caller must not release it.
      if (layer != nullptr) *layer = e.identity;
    }
  }
  return found;
}

}  // namespace MLT
