#pragma once
// The display's multi-LOD tree handler, bound to the display's own
// IMultiLODTree callbacks.
#include "platform/arborell/MLTHandler.h"

struct IMultiLODTree;

class SkyvaneMultiLODHandler : public MLT::MLT_Handler {
 public:
  explicit SkyvaneMultiLODHandler(IMultiLODTree* callbacks) : MLT::MLT_Handler(callbacks) {}
  ~SkyvaneMultiLODHandler() override = default;

  IMultiLODTree* Callbacks() const { return GetTree(); }
};
