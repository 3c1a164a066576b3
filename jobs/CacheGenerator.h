#pragma once
// CacheGenerator: the cache job object (class map name "SceneCacheGenerator").
// A host hands it what a job works on (layer, layer properties, job context,
// options, message manager) and calls one generation operation: the globe
// tile cache of a layer, whole or for an area in resumable slices with a tile
// budget per call, the deletion of an area's tiles, one tile, or a scene
// layer cook through the job entry GenerateEx. Every operation runs on the
// caller's thread, one at a time; the object takes no locks.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/Unknown.h"
#include "jobs/CubeTiling.h"
#include "jobs/TileClaim.h"
#include "jobs/GlobeTileGenerator.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/plinthos/BString.h"
#include "platform/plinthos/String.h"

inline constexpr CLSID CLSID_CacheGenerator = MakeGuid("DF70D84E-D556-454F-B416-E926A2BFF410");

class vozManager;
class vozDataSet;
class vozDataSource;
class DataSourceManager;
class Block;
namespace i3slib::i3s {
struct LayerCookResult;
}
struct IFeatureLayer;
struct IFeatureClass;
namespace MLT {
class MLT_Handler;
struct MLT_DataReadWriterParams;
}
namespace i3s {
class i3s2cache;
}
struct IDiscoveryServerObjectAdmin;

// The flags and values the job options give the job entry.
struct JobOptionsResult {
  String layerName;
  LONG shapeType = 0;
  bool useFeatureTreeCooker = false;
  bool outputFaceIndices = false;
  bool tileCacheJob = false;
  bool objectCookJob = false;
  bool partialUpdate = false;
  nimbrel::om::Ref<ILayerGlobeProperties> layerProperties;
};

// The number of blank-separated tokens of a text (the text is consumed).
int CountBlankSeparatedTokens(BString text);

// A layer name without its database and owner parts: everything up to and
// including the first ".", twice ("db.owner.buildings" gives "buildings").
std::u16string ShortLayerName(std::u16string_view name);

// The three cook paths of the job entry.
enum class JobPath { PointCook, ObjectCook, AreaTileCache };

// The dispatch rule of the job entry, first match wins: point-like shape
// types (1, 3, 4, 13) or the feature tree cooker go to the point cook
// outside tile job mode; an object cook job with a job context and no tile
// cache flag to the 3D object cook; everything else to the area tile cache.
JobPath ChooseJobPath(bool tileJobMode, const JobOptionsResult& options, bool hasJobContext);

class CacheGenerator : public velmar::Unknown,
                       public DataWriter,
                       public IGlobeTileGeneratorStatus1,
                       public IGlobeTileGeneratorEx,
                       public IGlobeTileGenerator3,
                       public IGlobeTileGeneratorImpl {
 public:
  explicit CacheGenerator(IUnknown* outer = nullptr);
  ~CacheGenerator() override;

  VELMAR_DELEGATING_UNKNOWN

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;

  // DataWriter: writes to the first block tile file; a name with a
  // three-letter extension is refused.
  bool Write(const char16_t* name, const void* buffer, int size) override;

  // IGlobeTileGeneratorStatus1
  HRESULT StatusReserved3() override { return S_OK; }
  HRESULT StatusReserved4() override { return S_OK; }
  HRESULT putref_Messages(IUnknown* messages) override;
  HRESULT put_ServerMsgMgr(ServerMsgMgr* manager) override;

  // IGlobeTileGeneratorEx
  HRESULT get_Object(IUnknown** object) override;
  HRESULT putref_Object(IUnknown* object) override;

  // IGlobeTileGenerator3
  HRESULT get_Layer(ILayer** layer) override;
  HRESULT putref_Layer(ILayer* layer) override;
  HRESULT get_LayerProperties(ILayerGlobeProperties** properties) override;
  HRESULT putref_LayerProperties(ILayerGlobeProperties* properties) override;
  HRESULT get_JobContext(IUnknown** context) override;
  HRESULT putref_JobContext(IUnknown* context) override;
  HRESULT GenerateCache() override;
  HRESULT WriteTile(LONG face, LONG level, LONG row, LONG column, SAFEARRAY** data) override;
  HRESULT GenerateTiles(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel, LONG toLevel,
                        ITrackCancel* trackCancel) override;
  HRESULT get_ResumePosition(LONG* face, LONG* level, LONG* row, LONG* column) override;
  HRESULT put_ResumePosition(LONG face, LONG level, LONG row, LONG column) override;
  HRESULT get_TilesPerCall(LONG* tiles) override;
  HRESULT put_TilesPerCall(LONG tiles) override;
  HRESULT Exit() override;
  HRESULT Generate(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel, LONG toLevel,
                   LONG deleteMode, ITrackCancel* trackCancel) override;
  HRESULT DeleteTilesInArea(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel, LONG toLevel,
                            ITrackCancel* trackCancel) override;
  HRESULT GenerateInArea(IUnknown* container, LONG layerIndex, IGeometry* geometry, LONG fromLevel, LONG toLevel,
                         LONG deleteMode, ITrackCancel* trackCancel) override;
  HRESULT get_TilesDone(LONG* tiles) override;
  HRESULT GenerateEx(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel, LONG toLevel,
                     LONG deleteMode, ITrackCancel* trackCancel, BSTR options, BSTR* result) override;
  HRESULT put_TimeInfo(BSTR timeInfo) override;

  // IGlobeTileGeneratorImpl
  HRESULT put_Properties(LONG mode, IJSONObject* options) override;
  HRESULT putref_PropertySet(IPropertySet* properties) override;

  // Reads the job's arguments into the generator: the layer at the index
  // from the container's layer list, the feature layer and its shape type,
  // the job context and the layer properties it gives for the layer
  // (installed in that order), the layer name, the options text ("{}" when
  // empty) with its "id" as the layer URI, and the tile cache job flag. A
  // missing "id" answers the read's code with every flag clear.
  HRESULT ParseJobOptions(IUnknown* container, LONG layerIndex, LONG fromLevel, LONG toLevel, BSTR optionsText,
                          IJSONObject* storeSettings, IJSONObject* parsedOptions, JobOptionsResult* out);

  // The layer at the index of the job container, the job context and the
  // layer's properties that the context gives (null when it gives none).
  // E_INVALIDARG without a job container or a layer at the index.
  HRESULT FetchJobLayer(IUnknown* container, LONG layerIndex, nimbrel::om::Ref<ILayer>* layer,
                        nimbrel::om::Ref<IUnknown>* context, nimbrel::om::Ref<ILayerGlobeProperties>* properties);

  // The cook paths and the writer set-up that the scene layer cooks bring.
  // Until they are built the set-up steps answer S_OK having done nothing
  // and the cooks answer E_NOTIMPL. The three paths are virtual so that a
  // host (and a test) can see which one a job took.
  HRESULT SetupSceneWriter(IJSONObject* storeSettings, IUnknown* container, const String& layerName,
                           bool* partialUpdate);
  HRESULT ParseCookOptions(LONG fromLevel, LONG toLevel, JobOptionsResult* out);
  virtual HRESULT CookPointLayer(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel, LONG toLevel,
                         LONG deleteMode, ITrackCancel* trackCancel, BSTR options, i3slib::i3s::LayerCookResult* cookResult,
                         IJSONObject* storeSettings, bool outputFaceIndices, const String& layerName);
  // The point scene layer of the job's layer (see CookPointLayer): the
  // feature source, tracker and writer for the scene layer library's point
  // builder; E_INVALIDARG without a job container, feature layer or
  // spatial reference, or with a definition expression that is not a plain
  // where clause; E_NOTIMPL for writer types above 2; E_FAIL when the build,
  // the copy of the scratch "resources" tree or the writer's finish fails.
  HRESULT CreatePointSceneLayer(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel, LONG toLevel,
                                LONG deleteMode, ITrackCancel* trackCancel, BSTR optionsText,
                                i3slib::i3s::LayerCookResult* cookResult, LONG* outNodeCount);
  // The stored scene layer document read back through the job's scene
  // writer, removed from a managed store, without "_id"/"_rev" and
  // completed from the layer description (*out: a new reference, or null).
  HRESULT ExtractSceneLayerDocument(BSTR description, BSTR spatialReferenceText, IJSONObject** out,
                                    bool faceIndexFlag, String layerName);
  // The scale of z from the layer's vertical unit to the target's (1.0
  // unless the two differ), kept for the point build.
  double ComputeVerticalScale();
  double VerticalScale() const { return verticalScale_; }
  void SetLayerSpatialReference(ISpatialReference* sr, IVerticalCoordinateSystem* vcs) {
    layerSpatialReference_ = nimbrel::om::Ref<ISpatialReference>(sr);
    layerVerticalCoordinateSystem_ = nimbrel::om::Ref<IVerticalCoordinateSystem>(vcs);
  }
  virtual HRESULT Do3DObjectCache(LONG layerIndex, ITrackCancel* trackCancel, i3slib::i3s::LayerCookResult* cookResult,
                          bool outputFaceIndices, const String& layerName, ILayerGlobeProperties* layerProperties,
                          IJSONObject* parsedOptions, bool partialUpdate);
  // The display that serves the job layer's tree: the first member of the
  // group (a layer that is no group stands for itself) that answers the
  // multi-LOD settings (itself or through an extension) while the job
  // context serves the tree callbacks. The member's tree mode is set from
  // the nine tree fields of the feature class, the layer is added to the
  // display's tree and the job's object given as its description. S_OK
  // with *tree null when no member qualifies; E_FAIL when the feature
  // layer has no feature class.
  HRESULT PrepareMultiLODLayer(ILayer* jobLayer, BSTR* rootName, IUnknown** tree, IUnknown** subLayer);
  // The job layer's spatial reference as WKT; E_FAIL without one.
  HRESULT GetLayerSpatialReferenceText(BSTR* text);
  // The cook result's definitions from the handler's statistics and the
  // store description of the job's object (its "textureEncoding" completed
  // with the encodings the handler writes); nothing without a description.
  void BuildCookResultDefinitions(i3slib::i3s::LayerCookResult* cookResult, int32_t* rootStatus, int32_t* activeCount,
                                  int32_t* activeList);
  // The cook state document of a multipatch cache (see CookState.cpp).
  void WriteCookState(MLT::MLT_DataReadWriterParams* params, const i3slib::i3s::LayerCookResult& cookResult,
                      int32_t rootStatus, int32_t activeCount, const int32_t* activeList);
  void ReadCookState(i3slib::i3s::LayerCookResult* cookResult, LONG featureCount, LONG firstNewNode,
                     int32_t* rootStatus, int32_t* activeCount, int32_t* activeList);
  virtual HRESULT GenerateTileCacheArea(IEnvelope* area, LONG fromLevel, LONG toLevel, LONG deleteMode,
                                ITrackCancel* trackCancel, ILayerGlobeProperties* layerProperties);

  // What the area walk knows of the layer's cache: its folder, the data
  // set's data type and tile log size (file level = tile level + tile log
  // size). Opening the data set fills it.
  struct CacheLayout {
    std::string path;
    int dataType = -1;
    int tileLogSize = 0;
    int cutLevel = 0;   // the lowest file level holding tiles
    int maxLevel = -1;  // the highest file level (-1: not known)
    int FileLevel(int tileLevel) const { return tileLevel + tileLogSize; }
    // The tile levels a job can make: the to level lowered to the highest,
    // the from level raised to the cut level's (below it the writer makes
    // no tile, so a job asking for it would never move on).
    void ClampTileLevels(LONG* fromLevel, LONG* toLevel) const {
      if (maxLevel >= 0 && *toLevel > maxLevel - tileLogSize) *toLevel = maxLevel - tileLogSize;
      if (*fromLevel < cutLevel - tileLogSize) *fromLevel = cutLevel - tileLogSize;
    }
  };
  CacheLayout& Layout() { return layout_; }

  // The tiles of one face and tile level inside the rectangle, from the
  // resume row and column on: existing files are passed over uncounted, a
  // tile another generator holds (E_PENDING) is passed over; S_OK when the
  // face is done, 1 when the call stops (budget, cancellation, overflow).
  HRESULT GenerateLevel(int face, int level, const nimbrel::jobs::CubeRect& rect, ITrackCancel* trackCancel);
  // Deletes the tile files of the rectangle over the levels (every file for
  // delete mode 1, else only empty ones) under the "lock" of the cache
  // folder. S_OK; 1 after a cancellation; E_FAIL when the lock cannot be
  // opened or the walk fails. The lock is released in every case.
  HRESULT DeleteTiles(const std::string& cachePath, int fromLevel, int toLevel, const nimbrel::jobs::CubeRect& rect,
                      LONG deleteMode, ITrackCancel* trackCancel);
  // Adds a piece of the job's area (cube degrees) to the area pieces, which
  // last until the job objects are released; a piece equal to one already
  // held is not added again, so a job run in slices walks the same list.
  void AddAreaPiece(const nimbrel::jobs::CubeRect& rect);
  // Adds one call's pieces (a piece comes once for every face square it
  // meets); the same pieces handed again by a later call are held once.
  void AddAreaPieces(const std::vector<nimbrel::jobs::CubeRect>& pieces);
  const std::vector<nimbrel::jobs::CubeRect>& AreaPieces() const { return areaPieces_; }
  // The walk over the area pieces from the resume position: a fresh start
  // (no resume point) first deletes the pieces' tiles by the delete mode;
  // levels fromLevel to toLevel (tile levels; an elevation cache from the
  // top down, each level under its "lock_<level>"), faces in walk order.
  // S_OK with the position at face 6, level 32 when the area is done; 1 when
  // the call stopped; a failure code.
  HRESULT WalkArea(LONG fromLevel, LONG toLevel, LONG deleteMode, ITrackCancel* trackCancel);
  LONG TopElevationLevel() const { return topElevationLevel_; }

  // Deletes a layer cache folder: only a folder that holds "voz.xml",
  // reached through no link and named without a ".." component; anything
  // else is refused with E_INVALIDARG and left as it is.
  static HRESULT DeleteCacheFolder(const std::string& path);
  // The tiles of an envelope, for the installed layer.
  HRESULT DeleteTilesInAreaOf(IEnvelope* area, LONG fromLevel, LONG toLevel, ITrackCancel* trackCancel);

  // Whether a tile lies outside the area geometry (only in area mode).
  HRESULT TileFootprint(int face, int level, int64_t row, int64_t column, bool* outside);

  // Drops the claims of the first count block tiles (their files go) and
  // answers result.
  HRESULT ReleaseBlockFiles(int count, HRESULT result);
  // The vector path of WriteTile (data types 2 to 5): the vector source
  // draws the tile under "lock_Tables" and the codec writes it through
  // Write into the tile's claim.
  HRESULT WriteFeatureTile(LONG face, LONG level, LONG row, LONG column, SAFEARRAY** data,
                           const std::string& levelFolder);
  TileClaim& BlockClaim(int index) { return blockClaims_[index]; }

  // Releases what a job holds (see the destructor for the rest).
  void ReleaseJobObjects();

  // The layer cache's data set and tile source: opened from the cache
  // folder's "voz.xml" (E_FAIL when there is none, it is damaged, names a
  // tile size the engine does not take, or its data type disagrees with the
  // layer properties beyond the tolerated cases), or configured from the
  // layer by GenerateCache.
  HRESULT OpenDataSet();
  // Makes the layer's tile source by its kind (virtual: a test may make
  // another) and hands it to AdoptDataSource.
  virtual HRESULT CreateDataSource();
  // Takes a source made for the data set: E_FAIL (the source deleted) when
  // it reports an error; else it becomes the generator's, registered with
  // its manager, with a block when it renders blocks of imagery, and with
  // its origin and pixel size from the data set's extent.
  HRESULT AdoptDataSource(vozDataSource* source);
  bool ConfigureDataSet();
  vozDataSet* DataSet() const { return dataSet_; }
  vozDataSource* DataSource() const { return dataSource_; }
  DataSourceManager* SourceManager() const { return sourceManager_; }
  // The layer cache folder the properties name ('/' separators, no trailing one).
  static std::string CachePathOf(ILayerGlobeProperties* properties);

  // One line of n samples from the neighbour tile's file into the samples
  // (elevation only; nothing when the file is missing or does not decode).
  HRESULT CopyNeighbourTileEdge(void* samples, int n, int face, int fileLevel, int64_t row, int64_t column, int d,
                                int s, int mode);
  // Every second sample of a child tile's file into a quadrant of the samples.
  HRESULT DownsampleChildTile(void* samples, int n, int qy, int qx, int face, int childFileLevel, int64_t row2,
                              int64_t column2);

  // The job's target spatial reference: from the map document when its
  // path is not empty, else from the package (with the fallback object),
  // else left as it is.
  void ReadJobSpatialReference(BString mapDocumentPath, BString packagePath, IJSONObject* fallback);
  // Reads the map document into the target spatial reference and vertical
  // system and adds its transformations to the environment's defaults.
  HRESULT ReadMapDefinition(BString path);
  ISpatialReference* TargetSpatialReference() const { return targetSpatialReference_.get(); }
  IVerticalCoordinateSystem* TargetVerticalCoordinateSystem() const { return targetVerticalCoordinateSystem_.get(); }
  void SetTargetSpatialReference(ISpatialReference* sr, IVerticalCoordinateSystem* vcs) {
    targetSpatialReference_ = nimbrel::om::Ref<ISpatialReference>(sr);
    targetVerticalCoordinateSystem_ = nimbrel::om::Ref<IVerticalCoordinateSystem>(vcs);
  }

  // Asks the store's primary machine to configure replication of the
  // database (the managed store's item must come from the provider
  // "Orvane Data Store"); message 1691 goes to messages when the item
  // cannot be had or is of another provider.
  HRESULT FindNoSqlDataStore(IDiscoveryServerObjectAdmin* admin, BSTR databaseName, IUnknown* messages);
  // "useFeatureTreeCookerFor3D" and "outputFaceIndices" of the hosting
  // server object's configuration (both false without a server).
  HRESULT ReadServiceCookFlags(bool* useFeatureTreeCooker, bool* outputFaceIndices);

  // What the writer set-up read and made.
  const BString& Uuid() const { return uuid_; }
  const BString& CacheName() const { return cacheName_; }
  const BString& MapDocumentPath() const { return mapDocumentPath_; }
  const BString& MapServiceDefinitionPath() const { return msdPath_; }
  const BString& AppendFIDs() const { return appendFIDs_; }
  const BString& DeleteFIDs() const { return deleteFIDs_; }
  const BString& ModifyFIDs() const { return modifyFIDs_; }
  const BString& VertexAttributeSizes() const { return vertexAttributeSizes_; }
  i3s::i3s2cache* SceneWriter() const { return sceneWriter_; }
  // The job's new scene writer in place of the old one (deleted); the
  // current scene writer and the handler's writer never keep the old one.
  void ReplaceSceneWriter(i3s::i3s2cache* writer);

  // One statistics document per field of the current layer's field names
  // and attribute keys, built by the current scene writer and stored as
  // "statistics\KEY". E_INVALIDARG without parameters or source, 0x80040365
  // without a current scene writer (nothing touched), else the result of
  // reading the source's fields.
  HRESULT WriteFieldStatistics(MLT::MLT_DataReadWriterParams* params, IUnknown* source);
  // The statistics documents of a cook, written where the current scene
  // writer keeps its attribute cache: its own output folder, or else the
  // handler's local temporary folder with an attribute cache opened there
  // over the feature class for the time of the write. S_OK when neither
  // folder exists (nothing written), else WriteFieldStatistics' result.
  HRESULT WriteCookFieldStatistics(MLT::MLT_DataReadWriterParams* params, IUnknown* source,
                                   IFeatureClass* featureClass);
  // The cache metadata record of a 3D object cook ("URI", "layerType"
  // "3DObject", name, feature and node counts and the job scene writer's
  // byte counters) stored as member "i3SCacheMetaData" of the given object.
  // E_POINTER without an object, E_FAIL when the record cannot be made.
  HRESULT WriteCacheMetaData(IJSONObject* cookResult, const String& layerName, LONG featureCount, LONG nodeCount);

  // Edits the existing cache of the job's scene writer in place: the node
  // totals go to the handler and params, then the deleted and modified
  // features of the change lists are edited out of, or refreshed in, its
  // nodes. E_INVALIDARG (nothing touched) for change lists or vertex sizes
  // that are not decimal numbers; E_FAIL when the edit could not run whole.
  HRESULT PartialUpdate(MLT::MLT_DataReadWriterParams* params, LONG* nodeCount, LONG* nextResourceId,
                        IFeatureClass* featureClass, String shortLayerName);
  // The node count of the writer's cache and the next free resource id.
  static void ReadNodePageTotals(i3s::i3s2cache* writer, int32_t* nodeCount, int32_t* nextResourceId);

  // What tests and the job paths read.
  bool TileJobMode() const { return tileJobMode_; }
  bool AreaMode() const { return areaMode_; }
  IGeometry* AreaGeometry() const { return areaGeometry_.get(); }
  unsigned WriterType() const { return writerType_; }
  IPropertySet* OptionPropertySet() const { return optionPropertySet_.get(); }
  IFeatureLayer* FeatureLayer() const { return featureLayer_.get(); }
  const std::u16string& LayerUri() const { return layerUri_; }
  vozManager* EngineManager() const { return engineManager_; }
  DataLibrary* TileCodecLibrary() const { return codecLibrary_; }
  MLT::MLT_Handler* MultiLODHandler() const { return handler_; }
  ServerMsgMgr* MessageManager() const { return serverMsgMgr_; }
  IUnknown* Messages() const { return messages_; }

 private:
  // Drops the data set, data source and data source manager of the layer
  // (a new layer gets its own).
  void ReleaseCacheObjects();
  // Deletes the job's scene writer.
  void ReleaseSceneWriter();
  // Sends the vector overflow message of a file level to the server log.
  void ReportVectorOverflow(int fileLevel);
  // Destroys the sources registered with the generator's manager.
  void DestroyManagerSources();
  bool MakeSourceManager();
  void FillLayout(const std::string& path);
  // Reads a tile file of the cache at the same settings into buffer (n x n
  // samples of bytesPerSample); false when missing or not one whole tile.
  bool ReadCacheTile(int face, int fileLevel, int64_t row, int64_t column, void* buffer, int bytes);

  CacheLayout layout_;

  bool tileJobMode_ = false;
  nimbrel::om::Ref<IFeatureLayer> featureLayer_;
  IUnknown* messages_ = nullptr;          // borrowed
  ServerMsgMgr* serverMsgMgr_ = nullptr;  // borrowed
  nimbrel::om::Ref<IPropertySet> optionPropertySet_;
  nimbrel::om::Ref<IJSONObject> options_;
  MLT::MLT_Handler* handler_ = nullptr;  // borrowed from the job context
  unsigned writerType_ = 0;
  nimbrel::om::Ref<ILayer> layer_;
  nimbrel::om::Ref<ILayerGlobeProperties> layerProperties_;
  nimbrel::om::Ref<IUnknown> object_;
  nimbrel::om::Ref<IUnknown> jobContext_;
  vozManager* engineManager_ = nullptr;  // borrowed from the job context
  DataLibrary* codecLibrary_ = nullptr;  // borrowed from the job context
  std::vector<nimbrel::jobs::CubeRect> areaPieces_;
  bool areaMode_ = false;
  nimbrel::om::Ref<IGeometry> areaGeometry_;
  std::u16string layerUri_;
  BString uuid_, cacheName_, mapDocumentPath_, msdPath_;
  BString appendFIDs_, deleteFIDs_, modifyFIDs_, vertexAttributeSizes_;
  i3s::i3s2cache* sceneWriter_ = nullptr;  // owned
  nimbrel::om::Ref<ISpatialReference> targetSpatialReference_;
  nimbrel::om::Ref<IVerticalCoordinateSystem> targetVerticalCoordinateSystem_;
  nimbrel::om::Ref<ISpatialReference> layerSpatialReference_;
  nimbrel::om::Ref<IVerticalCoordinateSystem> layerVerticalCoordinateSystem_;
  double verticalScale_ = 1.0;
  // Writer parameters a point cook hands its scene writer; they live until
  // the next point cook, as long as the writer may read them.
  std::vector<std::shared_ptr<MLT::MLT_DataReadWriterParams>> pointParams_;
  LONG resumeFace_ = 0;
  LONG resumeLevel_ = 32;
  LONG resumeRow_ = 0;
  LONG resumeColumn_ = 0;
  LONG tilesPerCall_ = 0;
  LONG tilesDone_ = 0;
  LONG topElevationLevel_ = 0;
  LONG blockSize_ = 1024;
  // The tiles of the current write block, each claimed while it is written
  // (the codec's data writer writes into the first).
  TileClaim blockClaims_[16];
  std::u16string timeInfo_;
  bool hasTimeInfo_ = false;
  // Owned by the generator, dropped with the layer.
  vozDataSet* dataSet_ = nullptr;
  vozDataSource* dataSource_ = nullptr;
  DataSourceManager* sourceManager_ = nullptr;
  Block* block_ = nullptr;
  // Work buffers of the tile writer.
  std::vector<uint8_t> sampleBuffer_;
  std::vector<uint8_t> outputBuffer_;
  std::vector<uint8_t> readBuffer_;
};
