#pragma once
// The layers a host command gave its display, taken out again before the
// display is let go. Each layer's data source holds the display, so a
// display whose layers stay is never destroyed: its background GL thread
// then still fetches tiles while the process runs its exit handlers.

#include <vector>

#include "display/ISkyvaneLayers2.h"
#include "platform/objectmodel/Layer.h"

namespace nimbrel::host {

class AddedLayers {
 public:
  AddedLayers() = default;
  AddedLayers(const AddedLayers&) = delete;
  AddedLayers& operator=(const AddedLayers&) = delete;
  ~AddedLayers() { RemoveAll(); }

  // Call with the display's layer interface once, before the first Add.
  void SetDisplay(ISkyvaneLayers2* display) {
    if (display != nullptr) display->AddRef();
    if (display_ != nullptr) display_->Release();
    display_ = display;
  }

  // The display's layer interface (not counted; null before SetDisplay).
  ISkyvaneLayers2* Layers() const { return display_; }

  // A layer the display took (AddLayer succeeded).
  void Add(ILayer* layer) {
    if (layer == nullptr) return;
    layer->AddRef();
    layers_.push_back(layer);
  }

  // Removes them, the last added first, while the display's engine still
  // runs (their sources are destroyed on the threads that own them).
  void RemoveAll() {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (display_ != nullptr) display_->RemoveLayer(*it);
      (*it)->Release();
    }
    layers_.clear();
    if (display_ != nullptr) display_->Release();
    display_ = nullptr;
  }

 private:
  ISkyvaneLayers2* display_ = nullptr;
  std::vector<ILayer*> layers_;
};

}  // namespace nimbrel::host
