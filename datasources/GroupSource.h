#pragma once
// GroupSource: the colour tiles of a group layer, made from the tiles of its
// members' data sets (the children) as they stand in, or are loaded into,
// the children's disk caches. A tile is taken over from the one child that
// has it (the consolidation shortcut), from the opaque top child, or blended
// from all children bottom-up with their layers' transparency, coarser
// children's tiles magnified.
//
// Child tiles come through the engine's tile-loading callback of the child's
// manager with the context the creator sets. Their pixel forms: 4-byte
// pixels (colour bytes, then alpha), 16-bit 5-5-5-1 pixels (data format 2)
// and, for DXT5 children (compression 11, format 5), DXT5 blocks that are
// decoded first (a child delivered already decoded counts as 4-byte pixels).
// A child whose byte count fits none of these is skipped.
#include <cstdint>

#include "datasources/ZyrDataSource.h"

class GroupSource : public ZyrDataSource {
 public:
  // Consolidation modes read from "Cache Consolidation Shortcut".
  enum : int { kConsolidationOff = 0, kConsolidationCopy = 1, kConsolidationMove = 2 };
  // Results of GetTile besides 0 (composed) and -1.
  static constexpr int kTakenOver = 4;

  // Error 1 "GroupSource: Invalid argument(s)" without a display or manager.
  GroupSource(bool engineFlag, bool sourceFlag, gmxtManager* manager, IUnknown* display, IUnknown* groupLayer);
  ~GroupSource() override;

  // The display the tile-loading callback expects as its context.
  void SetCallbackContext(void* context) { callbackContext_ = context; }
  void* GetCallbackContext() const { return callbackContext_; }

  // children and values (32-bit smoothing values) are malloc'd arrays of
  // count entries that the source owns from here on; keys stay the caller's.
  void PutChildrenDatasets(vozDataSet* group, int count, vozDataSet** children, void* values, int* keys) override;
  vozDataSet** GetChildrenDatasets(int* count) override;
  int GetTile(bool requestFlag, uint8_t* buffer, int* bytes, vozDataSet* group, int face, int level, int row,
              int column, bool* hasData, bool* uniform) override;
  void CleanUp() override;

  int GetConsolidationMode() const { return consolidation_; }
  bool GetFullBlend() const { return fullBlend_; }
  IUnknown* GetGroupLayer() const { return groupLayer_; }

 private:
  struct ChildTile;
  bool EnsureWorkBuffer(int bytes);
  void ReadConsolidationMode();
  void UpdateDrawingPriority(vozDataSet* group);
  int ChildAlpha(vozDataSet* child) const;
  // Blends one child tile (already in 4-byte or 16-bit pixels) into the
  // work buffer; sets childHasData_ and notOpaque_.
  void Blend(const ChildTile& tile, int n, int s, int level, int nodeLevel, int row, int column, bool smooth);
  void BlendPixel(uint8_t* work, const uint8_t colour[3]);
  void Output(uint8_t* buffer, int n) const;

  IUnknown* groupLayer_ = nullptr;
  void* callbackContext_ = nullptr;
  vozDataSet** children_ = nullptr;
  int32_t* values_ = nullptr;
  int count_ = 0;
  uint8_t* work_ = nullptr;
  int workBytes_ = 0;
  int consolidation_ = kConsolidationOff;
  bool fullBlend_ = false;
  // Per request.
  int alpha_ = 255;
  int inverse_ = 1;
  bool childHasData_ = false;
  bool notOpaque_ = false;
};
