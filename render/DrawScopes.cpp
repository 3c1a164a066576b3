// Draw scopes: while one is open the display's drawing operations hand their
// geometries to the vector containers instead of drawing them, so that a host
// can draw a feature's graphics into the containers and have them drawn with
// every frame.
//
// The scope's bookkeeping lives in the container records themselves:
//   - the scope's counter is the context record's geometryCount (geometries
//     converted since the scope opened);
//   - its "first record" is the context's accumulating (primary) container,
//     whose parts are the items collected;
//   - its index is the record's current feature id (negative: no feature of
//     its own);
//   - its geometry entry is the record's edit container, which holds the
//     symbols of the current feature (kind 9 with vertices: a point or
//     multipatch was collected);
//   - its pending object is the record's symbol, dropped when the outermost
//     scope closes.
// The context is the record conversion works on (currentVectorList), else the
// display's internal record.
#include "display/Skyvane.h"
#include "platform/com/ComTypes.h"
#include "render/VectorContainers.h"

VectorContainerList* SimpleSkyvane::DrawScopeContext() const {
  return currentVectorList != nullptr ? currentVectorList : internalDataSetRecord;
}

HRESULT SimpleSkyvane::EnterDrawScope() {
  if (recordingFlagA == 0 && recordingFlagB == 0) {
    // A fresh outermost scope collects from empty containers.
    recordHash.ForEach([](const int64_t&, VectorContainerList* const& record) {
      if (record == nullptr) return;
      record->geometryCount = 0;
      if (record->primary != nullptr) record->primary->count = 0;
    });
  }
  ++drawScopeDepth;
  drawScopeKept = 0;
  recordingFlagA = 1;
  if (VectorContainerList* context = DrawScopeContext()) context->geometryCount = 0;
  return S_OK;
}

HRESULT SimpleSkyvane::CloseDrawScope() {
  VectorContainerList* context = DrawScopeContext();
  bool collected = false;
  if (context != nullptr && context->geometryCount >= 1) {
    const GCVertices* first = context->primary;
    const GCVertices* entry = context->editContainer;
    const bool items = first != nullptr && first->PartCount() >= 2;
    const bool kept = drawScopeKept != 0 && context->featureId >= 0;
    const bool symbols = entry != nullptr && entry->kind == 9 && entry->count > 0 && entry->vertices != nullptr;
    collected = items || kept || symbols;
  }
  if (--drawScopeDepth <= 0) {
    drawScopeDepth = 0;
    recordingFlagA = 0;
    redrawPending = 1;
    if (context != nullptr) context->symbol = nullptr;
  }
  return collected ? S_OK : S_FALSE;
}

HRESULT SimpleSkyvane::LeaveDrawScope() { return CloseDrawScope(); }

// The full display shows what a scope collected at once in its viewers.
HRESULT Skyvane::LeaveDrawScope() {
  const HRESULT hr = CloseDrawScope();
  return hr == S_OK ? RefreshViewers() : S_OK;
}
