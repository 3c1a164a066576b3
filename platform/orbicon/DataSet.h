#pragma once
// Engine data sets, their views, status objects and label records.
//
// A data set lives in its cache folder (its data path). Its settings are kept
// in "voz.xml" in that folder, written when the set is activated (and on
// destruction when a setting changed since), read back when a data set is
// made on the folder again. Format (UTF-8, one element per setting):
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <vozDataSet formatVersion="1">
//     <DataType>0</DataType>            0 image, 1 elevation, 2-5 features, 6 OpenGL-drawn
//     <Name>text</Name>                 XML-escaped (&amp; &lt; &gt; &quot; &apos;)
//     <CacheID>text</CacheID>
//     <TileSize>256</TileSize>
//     <DataFormat>0</DataFormat>        2 texture as 5-5-5-1, 5 DXT5 blocks, 6 16-bit elevation
//     <CompressionType>0</CompressionType>   0, 9, 10, 11
//     <CompressionQuality>75</CompressionQuality>
//     <Version>5</Version>
//     <Extent south="" north="" west="" east="" low="" high=""/>   doubles, %.17g
//     <Levels min="0" max="31" maxLevel="-1" cut="0"/>
//     <Draped>0</Draped> <HasLabels>0</HasLabels> <TextureMode>0</TextureMode>
//     <FullyCached>0</FullyCached> <IsOpenGL>0</IsOpenGL> <IsGraphics>0</IsGraphics>
//     <SymbolTableSize>0</SymbolTableSize> <TextureTableSize>0</TextureTableSize>
//     <FaceDepth>d0 d1 d2 d3 d4 d5</FaceDepth>
//   </vozDataSet>
//
// Unknown elements are skipped; a missing element keeps its default. A file
// that is not well formed (unclosed or mismatched tags, bad numbers, a wrong
// root) leaves the defaults and sets the status (error code 2).
//
// Tile nodes: each face holds a quadtree (the MQT) of the nodes that exist,
// addressed by grid level (engine level minus the tile log size), row and
// column. A node exists once its tile was loaded, generated, written or
// marked virtually empty. FindMQTNode walks it to the deepest existing node
// at or above a tile.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cooker/containers/StringHashMap.h"
#include "platform/com/ComTypes.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/EngineTypes.h"
#include "platform/plinthos/String.h"

class vozStatus {
 public:
  vozStatus() = default;
  virtual ~vozStatus() = default;
  void SetError(int code, const char* text);
  void SetError(int code, const char16_t* text);
  void ClearError();
  int GetErrorCode() const { return errorCode_; }
  const std::string& GetErrorText() const { return errorText_; }

 private:
  int errorCode_ = 0;
  std::string errorText_;
};

// A label class record of a layer (filled by the feature data sources).
struct vozLabel {
  IUnknown* evaluator = nullptr;  // the label engine (feature -> text); one reference, released with the record
  IntStringHashMap textCache{17};  // label text per 32-bit feature id
  double angle = 0;                // degrees; NaN (0x7FF8000000000001) for none
  // Smallest and largest visible scale, squared scale values; 0 or less for no bound.
  double minScale = 0;
  double maxScale = 0;
  String name;
  String expression;
  String whereClause;        // the label class's where expression
  int32_t symbolIndex = -1;  // the text symbol
  // Placement priorities: above left, above, above right, left, centre,
  // right, below left, below, below right; 0 is not allowed.
  uint8_t placement[9] = {};
  int16_t conflictDetection = 0;  // non-zero: labels of the class must not overlap

  vozLabel();
  ~vozLabel();
  vozLabel(const vozLabel&) = delete;
  vozLabel& operator=(const vozLabel&) = delete;
};

// Per-feature transformation of 3D feature sets.
struct vozFeatureTransform {
  double offset[3] = {0, 0, 0};
  double scale[3] = {1, 1, 1};
  double rotation[3] = {0, 0, 0};
};

class vozDataSet : public vozStatus, public TileOwner {
 public:
  vozDataSet(vozManager* manager, const char16_t* dataPath);
  ~vozDataSet() override;
  vozDataSet(const vozDataSet&) = delete;
  vozDataSet& operator=(const vozDataSet&) = delete;

  vozManager* GetManager() const { return manager_; }
  gmxiDataSet* GetInternalDataSet() const { return internal_.get(); }
  // The set's 64-bit selection identity (written into pick names).
  uint64_t GetSelectionId() const { return selectionId_; }
  // The live data set with this identity, or null.
  static vozDataSet* FindBySelectionId(uint64_t id);

  // Kind and content.
  int GetDataType() const { return dataType_; }
  void SetDataType(int type) { Touch(dataType_, type); }
  bool GetIsOpenGL() const { return isOpenGL_; }
  void SetIsOpenGL(bool on) { Touch(isOpenGL_, on); }
  bool GetIsSelection() const { return isSelection_; }
  void SetIsSelection(bool on) { isSelection_ = on; }
  bool GetOptimizeOnDemand() const { return optimizeOnDemand_; }
  void SetOptimizeOnDemand(bool on) { optimizeOnDemand_ = on; }
  const String& GetName() const { return name_; }
  void SetName(const char16_t* name) { Touch(name_, String(name ? name : u"")); }
  const String& GetCacheID() const { return cacheId_; }
  void SetCacheID(const char16_t* id) { Touch(cacheId_, String(id ? id : u"")); }
  bool GetIsGraphics() const { return isGraphics_; }
  void PutIsGraphics(bool on) { Touch(isGraphics_, on); }
  bool GetHas3DObjects() const { return has3DObjects_; }
  void SetHas3DObjects(bool on) { has3DObjects_ = on; }
  // Limits of vector data sets: segments and vertexes per feature tile,
  // characters of labels.
  int GetMaxSegments() const { return maxSegments_; }
  void SetMaxSegments(int n) { Touch(maxSegments_, n); }
  int GetMaxVertexes() const { return maxVertexes_; }
  void SetMaxVertexes(int n) { Touch(maxVertexes_, n); }
  int GetMaxCharacters() const { return maxCharacters_; }
  void SetMaxCharacters(int n) { Touch(maxCharacters_, n); }

  // Tiles.
  int GetTileSize() const { return tileSize_; }
  void SetTileSize(int size) { Touch(tileSize_, size); }
  // Bit length of floor(n / 2), n the samples per tile side (tile size for
  // textures, tile size + 1 for elevation): the engine level of grid level 0.
  int GetTileLogSize() const;
  int GetDataFormat() const { return dataFormat_; }
  void SetDataFormat(int format) { Touch(dataFormat_, format); }
  int GetCompressionType() const { return compressionType_; }
  void SetCompressionType(int type) { Touch(compressionType_, type); }
  int16_t GetCompressionQuality() const { return compressionQuality_; }
  void SetCompressionQuality(int16_t q) { Touch(compressionQuality_, q); }
  int GetVersion() const { return version_; }
  void SetVersion(int v) { Touch(version_, v); }
  int GetTextureMode() const { return textureMode_; }
  void SetTextureMode(int mode) { Touch(textureMode_, mode); }
  // The texture tiles carry an alpha channel (their source has one); kept
  // in "voz.xml" (default false).
  bool GetHasAlpha() const { return hasAlpha_; }
  void SetHasAlpha(bool on) { Touch(hasAlpha_, on); }
  // Bytes of one tile buffer before compression.
  int GetTileBytes() const;

  // Extent: south, north, west, east (degrees), low, high.
  void SetExtent(double south, double north, double west, double east, double low, double high);
  void GetExtent(double* south, double* north, double* west, double* east, double* low, double* high) const;
  void GetExtent(double values[6]) const;

  // Levels.
  int GetMaxLevel() const { return maxLevel_; }
  void SetMaxLevel(int level) { Touch(maxLevel_, level); }
  void SetLevelLimits(int16_t minLevel, int16_t maxLevel);
  void GetLevelLimits(int16_t* minLevel, int16_t* maxLevel) const;
  int GetCutLevel() const { return cutLevel_; }
  void SetCutLevel(int level) { Touch(cutLevel_, level); }
  // Depth of the face's tree (1 + deepest grid level present), 0 when the
  // face holds nothing.
  int GetFaceDepth(int face);
  void SetFaceDepth(int face, int depth);

  // Display state.
  bool GetEnable() const { return enable_; }
  void SetEnable(bool on) { enable_ = on; }
  bool GetIsDraped() const { return draped_; }
  void SetIsDraped(bool on) { Touch(draped_, on); }
  bool GetHasLabels(bool definitionsOnly = false) const;
  void SetHasLabels(bool on) { Touch(hasLabels_, on); }
  bool GetFullyCached() const { return fullyCached_; }
  void SetFullyCached(bool on) { Touch(fullyCached_, on); }
  void* GetInternalGlobeLayer() const { return globeLayer_; }
  void SetInternalGlobeLayer(void* record) { globeLayer_ = record; }
  IUnknown* GetConnection() const { return connection_; }
  void SetConnection(IUnknown* connection);  // holds one reference
  int GetSymbolTableSize() const { return symbolTableSize_; }
  void SetSymbolTableSize(int n) { Touch(symbolTableSize_, n); }
  int GetTextureTableSize() const { return textureTableSize_; }
  void SetTextureTableSize(int n) { Touch(textureTableSize_, n); }
  int GetFontSlot() const { return fontSlot_; }
  void SetFontSlot(int slot) { fontSlot_ = slot; }
  int GetDrawingMode() const { return drawingMode_; }
  void SetDrawingMode(int mode) { drawingMode_ = mode; }
  double GetScaleValue() const { return scaleValue_; }
  void SetScaleValue(double v) { scaleValue_ = v; }

  // Overlays (opaque blocks kept for the drawing).
  static constexpr int kGroundOverlaySize = 2384;
  static constexpr int kVideoStateSize = 40;
  static constexpr int kVideoPropertiesSize = 240;
  void SetGroundOverlay(const void* block);
  const std::vector<uint8_t>& GetGroundOverlay() const { return groundOverlay_; }
  void SetGroundOverlayList(IUnknown* list);
  IUnknown* GetGroundOverlayList() const { return overlayList_; }
  void SetVideoOverlayState(const void* state);
  bool GetVideoOverlayState(void* state) const;
  bool GetHasVideoState() const { return !videoState_.empty(); }
  void GetVideoProperties(void* properties) const;  // 240 bytes, zero here
  int32_t GetVideoErrorCode() const { return videoError_; }
  // Codes 1-3 of the video overlay (null for others).
  static const char16_t* GetVideoErrorMessage(int code);

  // Labels.
  void ClearLabels();
  void AddLabel(vozLabel* label);  // takes ownership
  std::vector<vozLabel*>* GetLabels() { return &labels_; }
  // Reads "labels.dat" of the data path when present (true when read).
  bool LoadLabelDefinitions();

  // Data path.
  const char16_t* GetDataPath() const { return dataPath_.c_str(); }
  void SetDataPath(const char16_t* path, bool reload);

  // Activation: the set is complete; writes voz.xml.
  void Activate();
  bool IsActive() const { return active_; }
  bool Save();

  // The quadtree of existing nodes.
  bool FindMQTNode(int face, int level, int row, int col, int* outLevel, int* outRow, int* outCol, bool exact);
  void SetVirtualTileAsEmpty(int face, int level, int row, int col);
  bool IsVirtuallyEmpty(int face, int level, int row, int col);
  // Records a node as existing (loaded or written).
  void AddMQTNode(int face, int level, int row, int col);
  // Drops every node at or below the levels of a range (retirement).
  void ClearMQT();
  int CountMQTNodes();

  // Per-feature state of 3D feature sets.
  void SetFeatureTransformation(LONG featureId, const double offset[3], const double scale[3], const double rot[3]);
  bool GetFeatureTransformation(LONG featureId, double offset[3], double scale[3], double rot[3]) const;
  void SetFeatureVisibility(LONG featureId, bool visible, int32_t value);
  // -1 in value (and visible true) for an id that was never set.
  void GetFeatureVisibility(LONG featureId, bool* visible, int32_t* value) const;

  // The map scale at a view distance (km); false when the set cannot say.
  bool CalculateScaleFromDistance(double distance, double* scale) const;
  // Whether drawing straight to the platform's OpenGL works (true here, as
  // on every platform this engine runs on; a test may say otherwise).
  static bool GetPlatformSupportsDirectDraw(IUnknown* properties);
  static void SetPlatformSupportsDirectDrawForTests(bool supported);
  // Reads voz.xml of an 8-bit folder path: true when it exists and its
  // version is at least minVersion (the version in *version either way).
  static bool ValidOldVersion(const char* folder, int minVersion, int* version);

  // TileOwner: the per-node state kept for shared nodes.
  void SetNodeQueued(Tile* node, bool queued) override;
  void SetNodeLoaded(Tile* node, bool loaded) override;
  bool IsNodeQueued(Tile* node) const;

 private:
  struct MQTNode {
    bool exists = false;
    bool virtualEmpty = false;
    std::unique_ptr<MQTNode> child[4];
  };
  template <typename T>
  void Touch(T& field, const T& value) {
    if (!(field == value)) {
      field = value;
      dirty_ = true;
    }
  }
  MQTNode* Descend(int face, int gridLevel, int row, int col, bool create);
  void ScanFolderOnce();
  bool Load();
  void ResetSettings();
  std::string XmlText() const;

  vozManager* manager_;
  std::u16string dataPath_;
  std::unique_ptr<gmxiDataSet> internal_;
  uint64_t selectionId_;
  int dataType_ = 0;
  bool isOpenGL_ = false;
  bool isSelection_ = false;
  bool optimizeOnDemand_ = false;
  String name_;
  String cacheId_;
  bool isGraphics_ = false;
  bool has3DObjects_ = false;
  int tileSize_ = 256;
  int dataFormat_ = 0;
  int compressionType_ = 0;
  int16_t compressionQuality_ = 75;
  int version_ = 5;
  int textureMode_ = 0;
  bool hasAlpha_ = false;
  // A layer's source, made on the fetch thread, sets the extent the frame
  // reads on the drawing thread.
  mutable std::mutex extentMutex_;
  double extent_[6] = {-90, 90, -180, 180, 0, 0};
  int maxLevel_ = -1;
  int16_t minLimit_ = 0;
  int16_t maxLimit_ = 31;
  int cutLevel_ = 0;
  int maxSegments_ = 0;
  int maxVertexes_ = 0;
  int maxCharacters_ = 0;
  std::array<int, 6> faceDepth_{};
  bool enable_ = true;
  bool draped_ = false;
  bool hasLabels_ = false;
  bool fullyCached_ = false;
  void* globeLayer_ = nullptr;
  IUnknown* connection_ = nullptr;
  IUnknown* overlayList_ = nullptr;
  int symbolTableSize_ = 0;
  int textureTableSize_ = 0;
  int fontSlot_ = 0;
  int drawingMode_ = 0;
  double scaleValue_ = 1.0;
  std::vector<uint8_t> groundOverlay_;
  std::vector<uint8_t> videoState_;
  int32_t videoError_ = 0;
  std::vector<vozLabel*> labels_;
  bool active_ = false;
  std::atomic<bool> dirty_{false};
  bool scanned_ = false;
  mutable std::recursive_mutex nodeMutex_;
  std::array<std::unique_ptr<MQTNode>, 6> roots_;
  std::map<Tile*, std::pair<bool, bool>> ownerNodeState_;  // queued, loaded
  std::map<LONG, vozFeatureTransform> transforms_;
  std::map<LONG, std::pair<bool, int32_t>> visibility_;
};

// The display-side record of a data set (its graphics set): symbol table,
// kind and the link to the engine data set.
class gmxiDataSet {
 public:
  explicit gmxiDataSet(void* display, vozDataSet* dataSet = nullptr);
  virtual ~gmxiDataSet();
  gmxiDataSet(const gmxiDataSet&) = delete;
  gmxiDataSet& operator=(const gmxiDataSet&) = delete;

  // The live record at the address given by its low and high 32 bits when
  // that display owns it (the display it was made for, or the display of
  // its engine data set's manager), else null. Every record registers itself
  // while it lives, under one lock, so that a pair of names read back from
  // the selection buffer is checked before anything is dereferenced.
  static gmxiDataSet* FindLive(const void* display, uint32_t low, uint32_t high);

  struct SymbolEntry {
    void* tree = nullptr;
    uint32_t listId = 0;
    float scale = 0;
    uint8_t lastOpacity = 255;
    bool listValid = false;
    uint32_t flags = 0;  // bit 2: billboard
    int32_t useCount = 0;
    uint16_t value = 255;
    uint8_t requested = 0;
  };

  void* GetDisplay() const { return display_; }
  vozDataSet* GetDataSet() const { return dataSet_; }
  void SetDataSet(vozDataSet* set) { dataSet_ = set; }
  int GetKind() const { return kind_; }
  void SetKind(int kind) { kind_ = kind; }
  void Activate() { active_ = true; }
  bool IsActive() const { return active_; }
  // The internal enable byte: cleared while a feature source generates the
  // data set's tiles one by one.
  uint8_t GetEnableByte() const { return enabled_; }
  void SetEnableByte(uint8_t on) { enabled_ = on; }
  bool GetIsMultiLOD() const { return multiLOD_; }
  void SetIsMultiLOD(bool on) { multiLOD_ = on; }
  void SetEffectiveTileRange(int face, int firstRow, int firstCol, int lastRow, int lastCol);
  bool GetEffectiveTileRange(int face, int* firstRow, int* firstCol, int* lastRow, int* lastCol) const;
  bool GetFaceHasData(int face) const { return face >= 0 && face < 6 && ranges_[face].set; }

  std::vector<SymbolEntry>& Symbols() { return symbols_; }
  int GetSymbolCount() const { return int(symbols_.size()); }
  void SetSymbolCount(int n) { symbols_.resize(n > 0 ? size_t(n) : 0); }
  // The textures of the data set's table: at least the engine data set's
  // texture table size (what its saved tables hold), so that the texture
  // callbacks grow a layer's records to cover every stored number.
  int GetTextureCount() const {
    const int stored = dataSet_ != nullptr ? dataSet_->GetTextureTableSize() : 0;
    return textureCount_ > stored ? textureCount_ : stored;
  }
  void SetTextureCount(int n) { textureCount_ = n; }
  std::vector<vozLabel*>& LabelDefinitions() { return labelDefinitions_; }

 private:
  struct Range {
    bool set = false;
    int r0 = 0, c0 = 0, r1 = -1, c1 = -1;
  };
  void* display_;
  vozDataSet* dataSet_;
  int kind_ = 0;
  bool active_ = false;
  uint8_t enabled_ = 1;
  bool multiLOD_ = false;
  int textureCount_ = 0;
  std::array<Range, 6> ranges_{};
  std::vector<SymbolEntry> symbols_;
  std::vector<vozLabel*> labelDefinitions_;  // not owned
};

// One view of a data set in one globe.
class vozDataView {
 public:
  vozDataView(vozDataSet* dataSet, vozGlobe* globe);
  virtual ~vozDataView();

  // Null once the data set or the globe is gone (the view stays inert).
  vozDataSet* GetDataSet() const { return dataSet_; }
  vozGlobe* GetGlobe() const { return globe_; }
  // The data type the set had when the view was made: 6 marks the companion
  // view of an OpenGL-drawn image set, drawn through the custom layer callback.
  int GetKind() const { return kind_; }
  // Called by a data set and a globe that go away before their views.
  void ForgetDataSet() { dataSet_ = nullptr; }
  void ForgetGlobe() { globe_ = nullptr; }
  // The live views of a data set (the data set unlinks them when it goes).
  static std::vector<vozDataView*> ViewsOf(const vozDataSet* dataSet);
  bool GetEnable() const { return enable_; }
  void SetEnable(bool on) { enable_ = on; }
  int32_t GetRenderingFlags() const { return renderingFlags_; }
  void SetRenderingFlags(int32_t flags) { renderingFlags_ = flags; }
  int GetAlpha() const { return alpha_; }
  void SetAlpha(int alpha) { alpha_ = alpha; }
  void SetZParams(double scale, double offset) {
    zScale_ = scale;
    zOffset_ = offset;
  }
  void GetZParams(double* scale, double* offset) const {
    if (scale) *scale = zScale_;
    if (offset) *offset = zOffset_;
  }
  int GetTextureDrawingPriority() const { return priority_; }
  void SetTextureDrawingPriority(int priority) { priority_ = priority; }
  bool GetPerTileVisibility() const { return perTileVisibility_; }
  void SetPerTileVisibility(bool on) { perTileVisibility_ = on; }
  double GetAlphaThreshold() const { return alphaThreshold_; }
  void SetAlphaThreshold(double t) { alphaThreshold_ = t; }
  void SetDistanceThresholds(double nearD, double farD, double a, double b, int c, double d, int e);
  void GetDistanceThresholds(double* nearD, double* farD) const;
  double GetNavigationShrinkFactor() const { return shrink_; }
  void SetNavigationShrinkFactor(double f) { shrink_ = f; }
  bool GetInvisibleWhenNavigating() const { return invisibleWhenNavigating_; }
  void SetInvisibleWhenNavigating(bool on) { invisibleWhenNavigating_ = on; }
  bool GetDisableFetchingWhenNavigating() const { return noFetchWhenNavigating_; }
  void SetDisableFetchingWhenNavigating(bool on) { noFetchWhenNavigating_ = on; }

 private:
  vozDataSet* dataSet_;
  vozGlobe* globe_;
  int kind_ = 0;
  bool enable_ = true;
  int32_t renderingFlags_ = 0;
  int alpha_ = 255;
  double zScale_ = 1.0, zOffset_ = 0.0;
  int priority_ = 0;
  bool perTileVisibility_ = false;
  double alphaThreshold_ = 0;
  double near_ = 0, far_ = 0, thresholds_[3] = {0, 0, 0};
  int thresholdInts_[2] = {0, 0};
  double shrink_ = 1.0;
  bool invisibleWhenNavigating_ = false;
  bool noFetchWhenNavigating_ = false;
};
