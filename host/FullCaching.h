#pragma once
// nimbrel render --cache-fully: for the run, the full-cache propagation mode
// is on (the old value is put back afterwards) and the display's progress
// dialog shows its step progressor as a bar on standard error; each layer
// asks to be cached fully when it is added.
#include <memory>
#include <string>

#include "platform/com/ComTypes.h"

struct ILayerGlobeProperties;

namespace nimbrel::host {

class FullCachingRun {
 public:
  // display: the display object (any of its interfaces).
  explicit FullCachingRun(IUnknown* display);
  ~FullCachingRun();
  FullCachingRun(const FullCachingRun&) = delete;
  FullCachingRun& operator=(const FullCachingRun&) = delete;

  // The layer asks to be cached fully when it is added.
  static void Ask(ILayerGlobeProperties* properties);
  // Prints "cache FOLDER: N tiles cached fully in S s".
  static void Report(const std::string& folder, double seconds);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nimbrel::host
