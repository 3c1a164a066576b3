#pragma once
// Data sources (the base the system's tile sources derive from) and the
// data-source manager with its feature pipeline.
//
// Feature tiles. A feature run (ProcessFeaturesInit, ProcessFeaturesAdd /
// ProcessFeaturesAddObject, ProcessFeaturesEnd or ProcessFeaturesOnDemandEnd)
// collects features and writes one file per tile that they touch, through
// the target data set's codec path "%s/T%d/L%02d/R%08x/C%08x". A feature
// tile file is:
//   u32 lead word: the payload length
//   payload, little-endian:
//     "OVT1", u32 record count, then per record
//       u8 kind (1 vertex run, 2 object), u8 geometry type of the run's
//       feature (SetRunGeometry: 1 point, 2 multipoint, 3 polyline,
//       4 polygon; 0 not told), u16 symbol index,
//       i32 object id,
//       kind 1: u32 vertex count n, f32 style[4], u32 label bytes b,
//               n x (f64 latitude, f64 longitude, f64 height), b bytes of
//               UTF-16 label text (block 0 of the run, up to its 0);
//       kind 2: f64 latitude, f64 longitude, f64 height, f64 weight,
//               i32 drawing parameter, u32 object bytes m, m bytes.
// An empty tile is an empty file (DataLibrary::OpenOutputFile). A record
// goes into every tile of the level whose frame square its bounding box
// touches. A tile whose payload would pass kMaxTileBytes overflows: it is
// written cut at the limit, GetTileOverflow answers true and
// GetSuggestedLODOffset the number of levels that would bring it under.
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/EngineTypes.h"

class vozDataSource : public vozStatus {
 public:
  explicit vozDataSource(bool engineFlag);
  ~vozDataSource() override;
  vozDataSource(const vozDataSource&) = delete;
  vozDataSource& operator=(const vozDataSource&) = delete;

  // Engine virtual operations (defaults).
  virtual int GetPage(uint8_t* buffer, int a, int b, int c);
  virtual void GetNumVertexes(int& count);
  virtual void GetVertex(double (&vertex)[3], float& value, char* label);
  virtual int GetTile(bool lockFlag, uint8_t* buffer, int* size, vozDataSet* dataSet, int face, int level, int row,
                      int col, bool* hasData, bool* uniform);
  virtual void PutIsInternalSelection(bool on);
  virtual void PutChildrenDatasets(vozDataSet* parent, int count, vozDataSet** children, void* extra, int* levels);
  virtual vozDataSet** GetChildrenDatasets(int* count);
  virtual void CleanUp();

  std::thread::id GetThreadId() const { return ownerThread_; }
  bool GetEngineFlag() const { return engineFlag_; }
  // width, height and third: 3 colour channels, 1 elevation, 0 no page grid.
  void SetSourceSize(int width, int height, int third);
  void GetSourceSize(int* width, int* height, int* third = nullptr) const;
  void SetHasAlpha(bool on) { hasAlpha_ = on; }
  bool GetHasAlpha() const { return hasAlpha_; }
  // Origin and sample size of the grid, y first.
  void SetOrigin(double y, double x) {
    originY_ = y;
    originX_ = x;
  }
  void GetOrigin(double* y, double* x) const {
    if (y) *y = originY_;
    if (x) *x = originX_;
  }
  void SetPixelSize(double y, double x) {
    pixelY_ = y;
    pixelX_ = x;
  }
  void GetPixelSize(double* y, double* x) const {
    if (y) *y = pixelY_;
    if (x) *x = pixelX_;
  }
  void SetTagGroup(int group) { tagGroup_ = group; }
  int GetTagGroup() const { return tagGroup_; }
  // The three Booleans a source sets.
  bool m_bIsGraphics = false;
  bool m_bWestWrap = false;
  bool m_bEastWrap = false;

  // The live sources, oldest first; with a manager, only those registered
  // with it (the manager's FirstSource walks them).
  static vozDataSource* First(const gmxtManager* manager = nullptr);
  // The manager the source was made for (null: none). Copies a tile loader
  // worker makes for itself stay unregistered, so a manager never destroys
  // another owner's sources, and a job's manager never meets a display's.
  void RegisterWith(gmxtManager* manager);
  gmxtManager* GetManager() const;
  // The pixel size of the oldest source of a manager that has one (0, 0 when none).
  static void PixelSizeOf(const gmxtManager* manager, double* y, double* x);

 private:
  bool engineFlag_;
  std::thread::id ownerThread_;
  int width_ = 0, height_ = 0, third_ = 0;
  bool hasAlpha_ = false;
  double originY_ = 0, originX_ = 0, pixelY_ = 0, pixelX_ = 0;
  int tagGroup_ = 0;
  bool internalSelection_ = false;
  std::vector<vozDataSet*> children_;
  gmxtManager* manager_ = nullptr;  // guarded by the sources' lock
};

class gmxtManager {
 public:
  static constexpr int kMaxTileBytes = 32 << 20;

  gmxtManager();
  virtual ~gmxtManager();
  gmxtManager(const gmxtManager&) = delete;
  gmxtManager& operator=(const gmxtManager&) = delete;

  int GetErrorCode() const { return status_.GetErrorCode(); }
  vozStatus* GetStatus() { return &status_; }

  // Virtual operations: hand a data set over (add and activate) and tell
  // that a data set changed.
  virtual void AddDataSet(vozDataSet* dataSet);      // slot 4
  virtual void DataSetChanged(vozDataSet* dataSet);  // slot 5

  // Callbacks.
  void SetObjectSimplifyCallback(ObjectSimplifyCallbackFn f) { simplify_ = f; }
  void SetGenerateTileCallback(GenerateTileCallbackFn f) { generateTile_ = f; }
  void SetSkyvane(void* display) { display_ = display; }
  void* GetSkyvane() const { return display_; }
  void SetOutOfMemoryCallback(OutOfMemoryCallbackFn f) { outOfMemory_ = f; }
  void SetProgressCancelFunc(ProgressCancelFn f) { progress_ = f; }
  ProgressCancelFn GetProgressCancelFunc() const { return progress_; }

  void SetPageSize(int size) { pageSize_ = size; }
  int GetPageSize() const { return pageSize_; }
  void UseNewFullCachingImplementation(DWORD on) { newFullCaching_ = on; }
  DWORD GetNewFullCachingImplementation() const { return newFullCaching_; }
  void SetTargetDataSet(vozDataSet* dataSet) { target_ = dataSet; }
  vozDataSet* GetTargetDataSet() const { return target_; }
  vozDataSource* FirstSource() const { return vozDataSource::First(this); }
  // Where feature tiles go (null: the target data set's folder files).
  void SetDataLibrary(DataLibrary* codec) { codec_ = codec; }

  // Prepares the target data set: the face trees down to the cut level from
  // its extent; with full, every tile from the first level that holds tiles
  // up to the maximum level is generated (false when the progress function
  // cancels or the generate-tile callback is missing). The first level is
  // the cut level, and for texture and elevation sets at least their tile
  // log size (engine levels below it hold no tiles of their own). The
  // maximum level is maxLevel when given, else the data set's own, else (with
  // full) the level the manager's source resolves, stored into the data set;
  // else the first level.
  // With SetDerivesLevels(true) (a cache generator's manager), texture and
  // elevation sets also have their cut level raised to the tile log size,
  // and a maxLevel of -1 takes the level the source resolves even without
  // full. Otherwise (a display's manager, whose sets learn their depth as
  // they are drawn) both stay as they are. The level a source resolves is
  // the first whose sample spacing (90 / 2^level degrees) reaches its pixel
  // size, at least the first level and at most the set's high level limit.
  void SetDerivesLevels(bool on) { derivesLevels_ = on; }
  bool ProcessDataSet(bool full, bool composed, int maxLevel);
  // Calls the generate-tile callback for every tile of the target data set
  // (its extent) on levels from..to, reporting progress; false when the
  // callback is missing or the progress function cancelled.
  bool GenerateTilesByLevel(bool combinesMembers, int fromLevel, int toLevel, bool flag);
  // After GenerateTilesByLevel: whether the progress function cancelled it,
  // and how many tiles the callback failed to make (the run goes on past them).
  bool WasCancelled() const { return cancelled_; }
  int GetFailedTileCount() const { return failedTiles_; }
  double CountTilesByLevel(int fromLevel, int toLevel);
  // The tile range of the target data set on a face at an engine level;
  // false when the extent does not reach the face.
  bool GetTileRange(vozDataSet* dataSet, int face, int level, int* r0, int* c0, int* r1, int* c1) const;

  // The feature run.
  void SetTargetTile(int col, int row) {
    targetCol_ = col;
    targetRow_ = row;
  }
  void ResetTileOverflow() { overflow_ = false; }
  bool GetTileOverflow() const { return overflow_; }
  void ResetSuggestedLODOffset() { suggestedOffset_ = 0; }
  int GetSuggestedLODOffset() const { return suggestedOffset_; }
  void ProcessFeaturesInit(bool surface, bool wholeLayer, int level, int level2, int featureCount, bool flag);
  // The geometry type of the feature whose runs follow (kept until changed;
  // ProcessFeaturesInit resets it to 0): the drawing fills the runs of
  // polygons and draws the others as lines or points.
  void SetRunGeometry(uint8_t type) { runGeometry_ = type; }
  // Copies the vertices (latitude, longitude, height) and label block 0.
  void ProcessFeaturesAdd(int count, const double* vertices, const float* values, void* const* labelBlocks,
                          int16_t symbolIndex, int32_t objectId, float s1, float s2, float s3, float s4);
  void ProcessFeaturesAddObject(double lat, double lon, double height, double weight, const void* object,
                                int size, int16_t symbolIndex, int32_t drawParameter);
  // Ends a whole-layer run: writes the tiles of the run's level.
  bool ProcessFeaturesEnd(int count, int count2);
  // Ends a per-tile run: writes the processing tile (face, level, row, col)
  // and the target tile set with SetTargetTile at every deeper level whose
  // ancestor it is (the target lies inside the processing tile at that
  // level's grid), down to the data set's maximum level, or to its high
  // level limit while it has none (-1: a display's feature data set), and
  // at most 16 grid levels below the processing tile; hasData tells whether
  // anything was collected.
  bool ProcessFeaturesOnDemandEnd(int face, int level, int row, int col, bool hasData);
  int GetRunRecordCount() const { return int(records_.size()); }
  // The weight and the object bytes of the run's record i (false when there
  // is none or it is no object feature).
  bool GetRunObject(int i, double* weight, std::vector<uint8_t>* object) const {
    if (i < 0 || size_t(i) >= records_.size() || records_[size_t(i)].kind != 2) return false;
    if (weight) *weight = records_[size_t(i)].weight;
    if (object) *object = records_[size_t(i)].object;
    return true;
  }

 private:
  struct Record {
    uint8_t kind;
    uint8_t geometry;
    int16_t symbol;
    int32_t id;
    float style[4];
    std::vector<double> vertices;  // lat, lon, h triples
    std::vector<uint8_t> label;    // UTF-16 bytes
    double weight;
    int32_t drawParam;
    std::vector<uint8_t> object;
    int face;
    double fx0, fy0, fx1, fy1;  // frame bounding box
  };
  bool Report(ULONG done, ULONG total);
  bool WriteTile(int face, int level, int row, int col, bool onlyWhenData);
  void FinishRecord(Record& r);

  vozStatus status_;
  void* display_ = nullptr;
  ObjectSimplifyCallbackFn simplify_ = nullptr;
  GenerateTileCallbackFn generateTile_ = nullptr;
  OutOfMemoryCallbackFn outOfMemory_ = nullptr;
  ProgressCancelFn progress_ = nullptr;
  int pageSize_ = 256;
  bool derivesLevels_ = false;
  DWORD newFullCaching_ = 1;
  vozDataSet* target_ = nullptr;
  DataLibrary* codec_ = nullptr;
  DataLibrary ownCodec_;
  int targetCol_ = 0, targetRow_ = 0;
  bool overflow_ = false;
  int suggestedOffset_ = 0;
  bool runOpen_ = false;
  uint8_t runGeometry_ = 0;
  bool cancelled_ = false;
  int failedTiles_ = 0;
  bool runWhole_ = false;
  int runLevel_ = 0;
  std::vector<Record> records_;
};

// The data-source manager of a display.
class DataSourceManager : public gmxtManager {
 public:
  DataSourceManager() = default;
  ~DataSourceManager() override = default;
};
