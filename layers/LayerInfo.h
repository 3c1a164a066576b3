#pragma once
// LayerInfo: the display's record of one layer it shows. It links the host's
// layer object to the engine data set holding the layer's tiles, the engine
// data views drawing it in each globe view, its tile data source and the
// per-layer drawing state. Records also stand for group layers (holding their
// members' records) and for a layer's selection data set.
//
// Ownership: the record owns its data set, data views, data source, drawing
// cache entries and textures; children, parent, selectionRecord and
// ownerRecord are plain links. The destructor deletes OpenGL display lists
// and textures: run it with a context current.
//
// This header is read by the data sources too; it depends on nothing above
// the framework and declares the engine types it links only by pointer.
#include <cstdint>

#include "framework/BaseArray.h"
#include "framework/Hash.h"
#include "platform/com/ComTypes.h"
#include "platform/plinthos/String.h"

class vozDataSet;
class vozDataView;
class vozDataSource;
struct GCTexture;

// One engine data view of a layer. Transparency is a percentage (0 opaque).
struct DataViewEntry {
  vozDataView* view = nullptr;  // owned
  int32_t viewIndex = 0;
  int16_t transparency = 0;
  // The alpha the engine draws the view with: (100 - t) x 255 / 100.
  int Alpha() const { return (100 - int(transparency)) * 255 / 100; }
  static int AlphaFor(int16_t transparency) { return (100 - int(transparency)) * 255 / 100; }
};

// Something a layer draws itself with, kept between frames.
struct LayerDrawable {
  virtual ~LayerDrawable() = default;
};

// A drawing cache entry: a drawable and the OpenGL display list built from it.
struct LayerDrawCacheEntry {
  LayerDrawable* drawable = nullptr;  // owned
  uint32_t list = 0;
  bool listBuilt = false;
};

struct LayerInfo {
  // Every field at its default; the arrays take their first blocks from the
  // process heap (std::bad_alloc when it cannot supply one).
  LayerInfo();
  ~LayerInfo();
  LayerInfo(const LayerInfo&) = delete;
  LayerInfo& operator=(const LayerInfo&) = delete;

  // Takes the layer (one reference; kept when the same object is given
  // through another interface) and reads the "DATABASE" connection property
  // of the store holding its data. True only when a non-empty stored name
  // differed (without case) from the one read.
  bool FillFromLayer(IUnknown* newLayer);

  // How a record destroys a data source owned by another thread: the
  // display installs the hand-over to its background GL thread. Without one
  // the source is deleted on the calling thread.
  using ForeignSourceDestroyer = void (*)(vozDataSource* source);
  static void SetForeignSourceDestroyer(ForeignSourceDestroyer destroyer);
  // Destroys the drawing cache entries (their display lists with them) and
  // the textures, and empties the selection hash.
  void ClearDrawingState();
  // Destroys a data source on the thread that owns it (null: nothing).
  static void DestroySource(vozDataSource* source);

  // ---- fields, in their order ----
  IUnknown* layer = nullptr;  // counted
  int32_t typeCode = -1;      // -1 not displayable, 0 image, 1 elevation, 2-5 vector kinds
  vozDataSet* dataSet = nullptr;  // owned
  String databaseName;
  int32_t viewIndex = 0;
  vozDataSource* dataSource = nullptr;  // owned; destroyed on its owning thread
  velmar::BaseArray<DataViewEntry*> dataViews;         // entries owned
  velmar::BaseArray<LayerDrawCacheEntry*> drawCache;   // entries owned
  velmar::BaseArray<GCTexture*> textures;              // owned, released through GCTexture::Release
  velmar::BaseArray<void*> looseList;                  // elements not owned
  int32_t reserved = 0;
  int32_t renderingFlags = 0;
  velmar::Hash<uint32_t, uint8_t, velmar::HashProcIdentity> selection{17};  // selected feature ids
  LayerInfo* selectionRecord = nullptr;  // not owned
  LayerInfo* ownerRecord = nullptr;      // set in a selection record
  uint8_t selectionFlag = 0;
  double zScale = 1.0;
  double zOffset = 0.0;
  int64_t reserved2 = 0;
  int32_t reserved3 = 1;
  int32_t reserved4 = 1;
  int16_t perTileVisibility = 0;
  uint8_t isGroupRecord = 0;
  velmar::BaseArray<LayerInfo*> children;  // not owned
  LayerInfo* parent = nullptr;             // not owned
  uint8_t refreshesParent = 0;
  uint8_t combinesMembers = 0;
  uint8_t visible = 1;
  // The symbol and texture callbacks: drawing trees waiting for their
  // textures (not owned) and the texture table size last set.
  velmar::BaseArray<void*> pendingTrees;
  int32_t textureTableSize = 0;
};
