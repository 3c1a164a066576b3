#pragma once
// What the data sources ask of the display they belong to. The sources sit
// below the display and never include its headers: the display installs
// these services when the library loads (tests install their own). A
// missing service counts as an answer of "nothing" (null, S_FALSE).
#include "platform/com/ComTypes.h"

class vozDataSource;
class ZyrVectorSource;
class vozDataSet;
struct LayerInfo;

struct DataSourceHostServices {
  // The display's globe, one reference added; null when it has none.
  HRESULT (*getGlobe)(IUnknown* display, IUnknown** globe) = nullptr;
  // The display's globe radius in metres.
  HRESULT (*getGlobeRadius)(IUnknown* display, double* radius) = nullptr;
  // The layer's globe properties (its drawing settings), one reference added.
  HRESULT (*getLayerGlobeProperties)(IUnknown* display, IUnknown* layer, IUnknown** properties) = nullptr;
  // The display's layer records in their order (not owned by the caller).
  bool (*getLayerRecords)(IUnknown* display, LayerInfo* const** records, int* count) = nullptr;
  // The display's overlay object (one reference added; null when none), and
  // setting it (the display keeps a reference).
  HRESULT (*getOverlayObject)(IUnknown* display, IUnknown** overlay) = nullptr;
  HRESULT (*putOverlayObject)(IUnknown* display, IUnknown* overlay) = nullptr;
  // Runs a job for the source on the background GL thread and returns when
  // it has run (job kind 1: CleanUpOnOwnerThread). False when no GL thread
  // could run it.
  bool (*runOnGLThread)(vozDataSource* source, int jobKind, void* argument) = nullptr;
  // Applies a layer's packed drawing-priority word to its data views.
  HRESULT (*putLayerDrawingPriority)(IUnknown* display, IUnknown* layer, LONG priority) = nullptr;
  // The display's render lock (held or released), its draw flags, and the
  // feature source its drawing operations feed (the previous one is
  // returned; null: none). A vector source makes itself current for the
  // time its layer draws.
  HRESULT (*putRenderLock)(IUnknown* display, bool hold) = nullptr;
  HRESULT (*putDrawFlags)(IUnknown* display, LONG flags) = nullptr;
  ZyrVectorSource* (*exchangeVectorSource)(IUnknown* display, ZyrVectorSource* source) = nullptr;
  // The symbol's index in the display's symbol table (the symbol set as the
  // current one), without the flag bit.
  HRESULT (*symbolIndexOf)(IUnknown* display, IUnknown* symbol, int* index) = nullptr;
  // Feature tile generation: the display's heartbeat suspended (true) or
  // resumed; the texture cook of a layer (the cooked layer, one reference,
  // and the tile list file's path); one tile made and written through the
  // engine's generate-tile callback; the caching progress (false: cancel).
  HRESULT (*suspendHeartbeat)(IUnknown* display, bool suspend) = nullptr;
  // The helper's progress lines while it cooks report for the display and
  // the data set (kind 0) to the caching progress, which may cancel the cook.
  HRESULT (*cookLayerTextures)(IUnknown* display, vozDataSet* dataSet, IUnknown* layer, IUnknown** cooked,
                               BSTR* tileList) = nullptr;
  bool (*generateTile)(IUnknown* display, vozDataSet* dataSet, int face, int level, int row, int col) = nullptr;
  bool (*cachingProgress)(IUnknown* display, vozDataSet* dataSet, unsigned long done, unsigned long total) = nullptr;
  // The layer's extent as the display reports it (one reference added; null
  // when none), and the display's selection colour (a copy; null when none).
  HRESULT (*getLayerExtent)(IUnknown* display, IUnknown* layer, IUnknown** extent) = nullptr;
  HRESULT (*getSelectionColor)(IUnknown* display, IUnknown** colour) = nullptr;
  // The display's first time object (one reference added; S_FALSE and null when none).
  HRESULT (*getTimeObject)(IUnknown* display, IUnknown** time) = nullptr;
  // Hands a group layer's source the data sets of the group's members that
  // the display holds (visible image members, by drawing priority), and
  // raises the group's maximum level to theirs. False when the display
  // holds none of the members' records or is no display.
  bool (*giveGroupMembers)(IUnknown* display, vozDataSource* source, vozDataSet* groupDataSet,
                           IUnknown* groupLayer) = nullptr;
};

DataSourceHostServices GetDataSourceHostServices();
void SetDataSourceHostServices(const DataSourceHostServices& services);
