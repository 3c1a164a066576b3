#pragma once
// ZyrDataSource: the base of every tile data source. Over the engine's data
// source base it keeps the display the source belongs to (one reference),
// the display's record of the source's layer and that layer's data set, the
// globe radius, the display's overlay object, a spatial reference factory
// and a private copy of the globe's keyed object set, and adds three virtual
// operations after the engine's nine.
//
// Block: the holder of one tile buffer handed to RenderTile.
#include <cstdint>

#include "platform/com/ComTypes.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"

struct LayerInfo;
struct ISpatialReference;
struct ISelectionSet;

class Block {
 public:
  Block() = default;
  // Frees the buffer only when it owns it.
  virtual ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Installs the engine's buffer; the block owns a buffer only when none
  // was given (and it allocates one of capacity bytes).
  void Install(uint8_t* engineBuffer, int capacity);

  uint8_t* buffer = nullptr;
  int tileSize = 0;
  int bytesWritten = 0;  // negative: store raw
  int bytesPerPixel = 0;
  uint8_t hasData = 0;
  uint8_t uniform = 0;
  int bufferCapacity = 0;
  uint8_t ownsBuffer = 1;
};

class ZyrDataSource : public vozDataSource {
 public:
  static constexpr double kDefaultGlobeRadius = 6371008.77;
  enum : int32_t { kReadsDirectly = 0, kRasterizedVectors = 1, kRasterizedMap = 2 };

  // layer may be null (the group and raster sources pass none).
  ZyrDataSource(bool engineFlag, bool creationFlag, IUnknown* display, IUnknown* layer, int32_t sourceKind);
  // Releases the keyed object set, the factory, the overlay object and the
  // display, in that order.
  ~ZyrDataSource() override;

  // 10: draws one tile into a block; the base cannot (-1).
  virtual int RenderTile(bool flag, vozDataSet* dataSet, int face, int level, int row, int column, Block* block);
  // 11: a yes/no query; false.
  virtual bool QueryFlag();
  // 12: the labels of the data set; nothing here (0).
  virtual int BuildLabels(void* target, bool flag, void* list);

  // Re-applies the globe's keyed objects to the factory's process-wide set
  // on the calling thread.
  void RefreshLayerState();
  // Runs CleanUp on the owner thread: at once when called there (or on the
  // GL thread that runs the job), else as a GL thread job of kind 1.
  void CleanUpOnOwnerThread();
  // Fetches (or creates and hands to the display) the overlay object and
  // calls its two operations.
  void ResetOverlayObject();

  LayerInfo* GetLayerRecord() const { return layerRecord_; }
  vozDataSet* GetDataSet() const { return dataSet_; }
  int32_t GetSourceKind() const { return sourceKind_; }
  bool GetCreationFlag() const { return creationFlag_ != 0; }
  IUnknown* GetDisplay() const { return display_; }
  double GetGlobeRadius() const { return globeRadius_; }
  void SetEngineManager(vozManager* manager) { engineManager_ = manager; }
  vozManager* GetEngineManager() const { return engineManager_; }

  // A selection set (held) and the count of ids it was given.
  struct SelectionSlot {
    ISelectionSet* set = nullptr;
    int32_t count = 0;
  };
  // Re-applies a selection (the GL thread's re-select job): the selection
  // layer clears its selection and hands out its selection set into the
  // slot the mode picks (1 the first, 2 the second when the source has
  // one), which takes the count and the ids. Any other mode, or a layer
  // without a selection, changes nothing.
  void ReapplySelection(uint32_t count, const int32_t* ids);
  const SelectionSlot& GetSelectionSlot(int which) const { return selectionSlots_[which == 1 ? 1 : 0]; }
  int32_t GetSelectionMode() const { return selectionMode_; }

 protected:
  // The members in their order.
  LayerInfo* layerRecord_ = nullptr;
  vozDataSet* dataSet_ = nullptr;
  int32_t sourceKind_ = 0;
  uint8_t creationFlag_ = 0;
  IUnknown* display_ = nullptr;
  IUnknown* overlayObject_ = nullptr;
  IUnknown* spatialReferenceFactory_ = nullptr;
  IUnknown* keyedObjectSet_ = nullptr;
  vozManager* engineManager_ = nullptr;
  double globeRadius_ = kDefaultGlobeRadius;
  uint8_t flagBytes_[2] = {0, 0};
  // The layer whose selection the slots hold (not held here: the subclass
  // keeps it), which slot a re-selection fills, and the slots.
  IUnknown* selectionLayer_ = nullptr;
  int32_t selectionMode_ = 0;
  SelectionSlot selectionSlots_[2];
  uint8_t hasSecondSelection_ = 0;
  // Puts a set into a slot (held; the one it held released).
  static void HoldSelection(SelectionSlot& slot, ISelectionSet* set, int32_t count);
  void ReleaseSelectionSlots();

  // Releases a member and clears it.
  static void ReleaseMember(IUnknown*& member);
};

// Prepares a spatial reference before reads (its optional preparation
// interfaces; nothing when it answers none).
void PrepareSpatialReference(ISpatialReference* sr);
