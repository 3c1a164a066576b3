// The engine's tile-loading and generate-tile callbacks: every tile comes
// from its tile file, or is produced by the layer's data source, compressed,
// written back and counted in the cache usage.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "datasources/ZyrVectorSource.h"
#include "datasources/TablePath.h"
#include "datasources/TileLoader.h"
#include "datasources/ZyrDataSource.h"
#include "datasources/ZyrVectorSource.h"
#include "display/EngineCallbacks.h"
#include "display/FireSkyvaneEvent.h"
#include "display/Heartbeat.h"
#include "display/Skyvane.h"
#include "layers/GlobeTileReader.h"
#include "layers/members/LayerQuery.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/com/SafeArray.h"
#include "tilecache/TableFiles.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/TileSource.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "overlays/RateMeters.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Sync.h"
#include "platform/windows/Threads.h"
#include "render/Redraw.h"
#include "tilecache/CacheControl.h"
#include "tilecache/ElevationStitch.h"
#include "tilecache/TileLoadingLock.h"
#include "tilecache/TileFile.h"
#include "tilecache/TilePixels.h"

using layer_query::Answers;
using layer_query::AnswersAny;
using layer_query::Held;
using layer_query::QueryAs;

namespace {

constexpr int kRateMeterDiskBytes = 3;
constexpr int kRateMeterServiceBytes = 4;

// Feeds the same amount to the meter and to its running total. The atomic add keeps the total
// right when several threads report at once.
void AddToRateMeter(int index, double bytes) {
  rate_meters::AddRateEvents(index, bytes);
  FrameRateStatistics().totals[index].fetch_add(bytes);
}

// Below-normal priority while the engine's background fetch asks during
// navigation; normal again when it goes.
struct LowerPriority {
  // True only when the priority change succeeded, so Restore leaves a thread alone that was not
  // lowered here.
  bool lowered = false;
  LowerPriority(bool background, VARIANT_BOOL navigating) {
    if (background && navigating) lowered = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  }
  // May be called before the end of the scope. Clearing the flag makes the destructor's second
  // call do nothing.
  void Restore() {
    if (lowered) SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    lowered = false;
  }
  ~LowerPriority() { Restore(); }
};


// The layer of a record: its parent's when it has one. A selection record
// holds no layer of its own: it draws its owner's (selected features only).
IUnknown* RecordLayer(const LayerInfo* record) {
  if (record == nullptr) return nullptr;
  // The owner is looked at before the parent, so a record with both draws its owner's layer. The
  // pointer is borrowed: no reference is added for the caller.
  if (record->ownerRecord != nullptr) return record->ownerRecord->layer;
  return record->parent != nullptr ? record->parent->layer : record->layer;
}

// The tile loading settings of the layer's globe properties (null when the
// layer has none).
ILayerTileLoading* TileLoadingSettings(Skyvane* sky, IUnknown* layer) {
  // The layer and its properties are needed only on the way and are released here. The settings
  // returned carry a reference that the caller must release.
  ILayer* asLayer = QueryAs<ILayer>(layer, ILayer::kIID);
  if (asLayer == nullptr) return nullptr;
  ILayerGlobeProperties* properties = nullptr;
  sky->GetLayerGlobeProperties(asLayer, &properties);
  asLayer->Release();
  ILayerTileLoading* settings = QueryAs<ILayerTileLoading>(properties, ILayerTileLoading::kIID);
  if (properties) properties->Release();
  return settings;
}

// Stitches all edges and corners of the samples in place. Tiles made by the data source or from
// their children pass refine as true, tiles from a service pass false.
void StitchProduced(Skyvane* sky, vozDataSet* ds, void* samples, int face, int level, int row, int col,
                    bool refine) {
  const StitchContext context{sky->engineManager, sky->dataLibrary};
  StitchElevationTile(context, *ds, samples, face, level, row, col, kStitchAllEdges, kStitchAllCorners,
                      ds->GetDataFormat(), refine, true);
}

// Compresses the produced tile into work buffer A; the write size, or -1.
int CompressIntoA(Skyvane* sky, vozDataSet* ds, uint8_t* tile, int size) {
  // The output goes to work buffer A, so the input tile must not lie there. The tile is swapped in
  // place for the codec and swapped back even when compression fails, because the caller still
  // hands it to the engine.
  DataLibrary* codec = sky->dataLibrary;
  codec->PutCompressionQuality(ds->GetCompressionQuality());
  Tile::SwapTileNL(tile, size, ds);
  int out = size;
  const bool ok = codec->CompressTile(tile, sky->workBuffers[0], &out, sky->workBufferSize, ds->GetCompressionType());
  Tile::SwapTileLN(tile, size, ds);
  return ok ? out : -1;
}

// Writes a tile file: the lead word when the data set's files carry one,
// then the payload. The bytes written, or -1.
int64_t WriteTilePayload(const char16_t* path, const void* payload, int size, bool leadWord, uint32_t lead) {
  // Lead word and payload are joined in memory, so the file is written by a single call. The count
  // returned includes the lead word: a payload of 100 bytes with one gives 104.
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(size) + 4);
  if (leadWord) bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&lead), reinterpret_cast<const uint8_t*>(&lead) + 4);
  bytes.insert(bytes.end(), static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + size);
  DataLibrary writer;
  if (!writer.WriteOutputFile(path, bytes.data(), static_cast<int>(bytes.size()))) return -1;
  return static_cast<int64_t>(bytes.size());
}

// Grows the tracked usage by what was written under the tracked root.
void CountWritten(Skyvane* sky, const char16_t* dataPath, int64_t bytes) {
  // A failed write arrives as -1 and leaves the usage unchanged.
  if (bytes <= 0) return;
  const std::u16string root = GetCacheRootName(dataPath);
  if (!IsTrackedCacheName(sky->cacheAccounting, SysAllocStringLen(root.data(), static_cast<UINT>(root.size()))))
    return;
  // Usage is kept in units of 1048576 bytes, so a file of 524288 bytes adds 0.5. The control file
  // is then rewritten with the new figure.
  const double usage = GetTrackedCacheUsage() + static_cast<double>(bytes) / 1048576.0;
  SetTrackedCacheUsage(usage);
  WriteCacheControl(SysAllocStringLen(root.data(), static_cast<UINT>(root.size())), usage,
                    sky->cacheAccounting.cacheControlMonth);
}

// What became of a service tile offered to the loader.
enum class Queueing { kNotQueued, kQueued, kFailed };

// The tile-source id of the service in the loader, registering the service
// first when it has none: every worker gets its own saved copy of a tile
// reader over the service's tile source. -1 when that cannot be done.
int32_t LoaderSourceId(MultithreadedGlobeTileLoader* loader, ILayerTileService* service, uint64_t key,
                       LONG dataId) {
  // Looking up the key first keeps one registration per service: a reader is made only when no id
  // is known.
  if (const int32_t id = loader->FindSourceId(key); id >= 0) return id;
  IUnknown* tileSource = nullptr;
  service->get_TileSource(&tileSource);
  if (tileSource == nullptr) return -1;
  IGlobeTileReader* reader = nullptr;
  PlinCreateInstance(CLSID_GlobeTileReader, nullptr, CLSCTX_INPROC_SERVER, IGlobeTileReader::kIID,
                     reinterpret_cast<void**>(&reader));
  int32_t id = -1;
  if (reader != nullptr) {
    const HRESULT hr = reader->putref_TileSource(tileSource, static_cast<uint32_t>(dataId),
                                                 static_cast<uint32_t>(key & 0xFFFFFFFFu));
    // The value is read back to confirm that the reader took its source. It starts as kNotSet, so
    // a getter that stores nothing also prevents registration.
    uint32_t check = GlobeTileReader::kNotSet;
    reader->get_Param2(&check);
    if (SUCCEEDED(hr) && check != GlobeTileReader::kNotSet) id = loader->RegisterSource(reader, key);
    reader->Release();
  }
  tileSource->Release();
  return id;
}

// Hands a service tile the engine's background fetch asked for to the
// loader's workers, which fetch it, write its tile file and mark the node
// loaded. Tiles the loader does not take are fetched on the calling thread.
Queueing QueueServiceTile(vozDataSet* ds, Tile* node, ILayerTileService* service, LONG dataId,
                          bool useCache, int face, int level, int row, int col) {
  MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader();
  const LoaderSettings& settings = Skyvane::Loader();
  // kNotQueued sends the caller on to fetch the tile itself, while kQueued and kFailed both end
  // its load with false. A null node, which foreground loads pass, always takes the first way.
  if (loader == nullptr || node == nullptr || settings.helperLoaderThreads == 0 || !useCache) {
    return Queueing::kNotQueued;
  }
  TileOwner* owner = node->GetOwner();
  if (owner == nullptr) return Queueing::kNotQueued;
  // Workers stamp the nodes they loaded under the render lock.
  CRITICAL_SECTION* renderLock = loader->GetRenderLock();
  // The lock is held just for the comparison and is free again before the tile is queued. A loader
  // without a render lock is read directly.
  if (renderLock) EnterCriticalSection(renderLock);
  const bool current = node->GetStamp() == owner->GetCurrentStamp();
  if (renderLock) LeaveCriticalSection(renderLock);
  if (current) return Queueing::kNotQueued;
  const int type = ds->GetDataType();
  // Types 0 and 1 may always go to the workers, type 4 only when the setting allows it. Other
  // types stay on the calling thread.
  if (!(type == 0 || type == 1 || (type == 4 && settings.parallel3DFeatureFetching))) return Queueing::kNotQueued;
  // A queue exactly at the limit still accepts a tile: with a limit of 100, length 100 passes and
  // 101 does not.
  if (static_cast<DWORD>(loader->GetQueueLength()) > settings.requestQueueLimit) return Queueing::kNotQueued;

  const uint64_t key = Skyvane::TileServiceKey(service);
  if (key == 0) return Queueing::kFailed;
  const int32_t sourceId = LoaderSourceId(loader, service, key, dataId);
  if (sourceId < 0) return Queueing::kFailed;

  TileLoadRequest request;
  request.tileNode = node;
  request.compressionType = ds->GetCompressionType();
  request.dataFormat = ds->GetDataFormat();
  request.dataType = type;
  request.version = ds->GetVersion();
  request.tileSize = ds->GetTileSize();
  // The same choice of 8 or 4 bytes as for a uniform tile in TileLoadingCallback.
  request.bytesPerSample = request.compressionType == 9 ? 8 : 4;
  // Always 1 at this point, because the first check has turned away loads that do not use the
  // cache.
  request.writeToCache = useCache ? 1 : 0;
  request.cancelled = 0;
  request.nodeKind = vozManager::GetNodeKind(node);
  request.face = face;
  request.level = level;
  request.row = row;
  request.column = col;
  request.tileSourceIndex = dataId;
  request.sourceId = sourceId;
  // Starts as a failure, so an untouched request does not look like a success.
  request.result = E_FAIL;
  // A folder too long for the request, or a loader shutting down: the tile
  // is fetched here instead.
  if (!request.SetDataPath(ds->GetDataPath()) || !loader->QueueRequest(request)) return Queueing::kNotQueued;
  return Queueing::kQueued;
}

}  // namespace

// Keeps both buffers at one common size that never shrinks while allocations succeed. Growing
// frees the old buffers without copying, so earlier contents are lost and pointers taken before
// the call must not be used after a growth.
bool Skyvane::GrowWorkBuffers(int bytes) {
  if (bytes <= workBufferSize) return workBuffers[0] != nullptr && workBuffers[1] != nullptr;
  std::free(workBuffers[0]);
  std::free(workBuffers[1]);
  workBuffers[0] = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
  workBuffers[1] = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
  // It is both buffers or none. After a failure the size is 0, so the next call tries to allocate
  // again.
  if (workBuffers[0] == nullptr || workBuffers[1] == nullptr) {
    std::free(workBuffers[0]);
    std::free(workBuffers[1]);
    workBuffers[0] = workBuffers[1] = nullptr;
    workBufferSize = 0;
    return false;
  }
  workBufferSize = bytes;
  return true;
}

// Finds or makes the record's data source, lets it produce the tile and turns its answer into a
// result. Answer 1 gives E_FAIL, answer 4 or a size of zero gives 1, and the rest S_OK. SUCCEEDED
// also accepts 1, so callers must test for it separately.
HRESULT GetTileFromDataSource(Skyvane* sky, bool background, vozDataSet* ds, uint8_t** buffer, int* size, int face,
                              int level, int row, int col, bool* hasData, bool* uniform) {
  if (sky == nullptr || ds == nullptr || buffer == nullptr || size == nullptr) return E_POINTER;
  LayerInfo* record = static_cast<LayerInfo*>(ds->GetInternalGlobeLayer());
  if (record == nullptr) return E_UNEXPECTED;
  IUnknown* layer = RecordLayer(record);
  ILayerTileLoading* settings = TileLoadingSettings(sky, layer);
  if (settings == nullptr) return E_UNEXPECTED;
  struct Release {
    IUnknown* p;
    ~Release() { p->Release(); }
  } releaseSettings{settings};

  const int type = ds->GetDataType();
  // Kept so that the source in use before this call can be put back at the end.
  ZyrDataSource* const previous = sky->cachingSource;
  ZyrDataSource* source = static_cast<ZyrDataSource*>(record->dataSource);
  // A source is reused only by the kind of caller it was made for, background or foreground.
  // Otherwise the record gets a new one.
  if (source == nullptr || source->GetCreationFlag() != background) {
    // A source made for the other kind of caller stays until its owning
    // thread destroys it.
    record->dataSource = nullptr;
    sky->cachingSource = nullptr;
    VARIANT_BOOL ready = VARIANT_TRUE;
    settings->get_Ready(&ready);
    if (!ready) return E_FAIL;
    source = nullptr;
    // A record with a parent or an owner shows only part of a layer, and its source is created
    // with that restriction.
    const bool selectionOnly = record->parent != nullptr || record->ownerRecord != nullptr;
    if (!sky->CreateDataSource(type >= 2, background, selectionOnly, ds, layer, &source) ||
        source == nullptr)
      return E_FAIL;
    // Stored in the record, so the next tile for the same kind of caller skips the creation.
    record->dataSource = source;
    VARIANT_BOOL flag = VARIANT_FALSE, first = 0, second = 0, third = 0;
    settings->get_GatingFlags(&first, &second, &third);
    ILayerGlobeProperties* properties = QueryAs<ILayerGlobeProperties>(settings, ILayerGlobeProperties::kIID);
    // Done only when a source has just been made, and only if the query answers exactly S_FALSE,
    // the flag is off and the third gating flag is on.
    if (Skyvane::QueryLayerFlag(properties, layer, &flag) == S_FALSE && flag == 0 && third)
      sky->UpdateGroupMaxLevel(source, ds, layer);
    if (properties) properties->Release();
  }
  sky->cachingSource = source;
  vozDataSet* sourceSet = source->GetDataSet();
  // Must be matched by the Pop near the end. Failures after this point therefore set answer
  // instead of returning, and a return added in between would leave the entry on the stack.
  TablePathStack::Push(sourceSet != nullptr ? String(sourceSet->GetDataPath()) + u"\\Tables" : String());

  int answer = 0;
  if (type <= 1) {
    // The raster sources fill a whole tile: the buffers hold one first.
    const int whole = (ds->GetTileSize() + 1) * (ds->GetTileSize() + 1) * 4;
    if (!sky->GrowWorkBuffers(whole)) answer = 1;
    // Chosen after the growth, since that can replace the buffers.
    if (*buffer == nullptr) *buffer = sky->workBuffers[1];
    *size = 1;
    if (answer == 0)
      answer = source->GetTile(background, *buffer, size, ds, face, level, row, col, hasData, uniform);
    // Only texture tiles with varied content are bled, and only with edge mode 0 and the edge flag
    // off. The rows are 1 << log size pixels long, 256 for a log size of 8. Work buffer A serves
    // as scratch, which is possible because compression fills it only later.
    if (answer == 0 && type == 0 && *hasData && !*uniform) {
      LONG edgeMode = 0;
      VARIANT_BOOL edgeFlag = 0;
      settings->get_EdgeMode(&edgeMode, &edgeFlag);
      if (edgeMode == 0 && !edgeFlag)
        BleedColour(*buffer, ds->GetTileSize(), 1 << ds->GetTileLogSize(), sky->workBuffers[0]);
    }
  } else if (auto* vector = dynamic_cast<ZyrVectorSource*>(source)) {
    // The vector source draws the tile's features into the engine's feature
    // run, which writes the tile files, and reads the requested one back.
    // Capacity 0: the decoded tile is handed over in the codec's own buffer
    // (valid until the codec's next read) rather than copied.
    *size = 0;
    // The symbols the drawing meets are numbered on from the layer's
    // stored table, and those it added are stored with it afterwards, so
    // that the engine (or another process) can draw the tile from the
    // "Tables" folder alone.
    sky->LoadDataSetTables(ds, record, layer);
    // A negative return means failure. The tile size and the flags come back through the
    // arguments.
    const int loaded = vector->LoadTile(background, buffer, size, ds, face, level, row, col, hasData, uniform, nullptr);
    // Runs before the result is examined, so the tables are saved after a failed load too.
    sky->SaveDataSetTables();
    if (loaded < 0) answer = 1;
  } else {
    // A source of type 2 or higher that is not a vector source cannot produce tiles here and is
    // reported like any other failure.
    answer = 1;
    *size = 0;
  }
  if (answer == 1) {
    if (ILayer* failed = QueryAs<ILayer>(layer, ILayer::kIID)) {
      // The lambda only borrows the layer pointer, so the release has to wait until the event has
      // been fired.
      FireSkyvaneEvent(sky, [failed](ISkyvaneEvents* sink) { sink->Event11(failed); });
      failed->Release();
    }
  }
  sky->cachingSource = previous;
  TablePathStack::Pop();
  if (answer == 4) return 1;
  if (answer == 1) return E_FAIL;
  // A negative size is not zero and so counts as S_OK. The callers read the sign as a mark on the
  // tile and strip it.
  return *size != 0 ? S_OK : 1;
}

// Tries the tile file, then the service, then the data source, and leaves at the first that
// settles the request. Compressed bytes pass through work buffer A, decoded or produced pixels
// through B. The pointer in *data can lead into these shared buffers, which the next tile
// overwrites.
bool TileLoadingCallback(bool background, void* context, vozDataSet* ds, Tile* node, void** data, int* size, int face,
                         int level, int row, int col, bool* refreshable, bool* hasData, bool* uniform,
                         bool lockHeld) {
  // A caller that already holds the lock passes lockHeld, and nothing is entered or left here. Its
  // reads from disk are then also kept out of the rate meter.
  CRITICAL_SECTION* lock = lockHeld ? nullptr : TileLoadingLock();
  if (lock) EnterCriticalSection(lock);
  struct Unlock {
    CRITICAL_SECTION* lock;
    ~Unlock() {
      if (lock) LeaveCriticalSection(lock);
    }
  } unlock{lock};
  if (context == nullptr || ds == nullptr || data == nullptr || size == nullptr) return false;
  // The context was passed as a SimpleSkyvane pointer, so it is cast back to that type first.
  // Going straight to Skyvane could give a wrong address if the base does not lie at its start.
  Skyvane* sky = static_cast<Skyvane*>(static_cast<SimpleSkyvane*>(context));
  *hasData = true;
  *uniform = false;
  const std::u16string path = FormatTilePath(ds->GetDataPath(), face, level, row, col);
  LayerInfo* record = static_cast<LayerInfo*>(ds->GetInternalGlobeLayer());
  if (record == nullptr && background) return false;
  IUnknown* layer = nullptr;
  // The layer of the data set's connection is preferred, and the record's layer is the fallback.
  if (IUnknown* connection = ds->GetConnection()) layer = QueryAs<ILayer>(connection, ILayer::kIID);
  if (layer != nullptr) layer->Release();  // the connection holds it
  if (layer == nullptr) layer = RecordLayer(record);
  // The layer's service interfaces come from the object the data set is
  // connected to when it has one.
  IUnknown* const serviceObject = ds->GetConnection() != nullptr ? ds->GetConnection() : layer;

  const int compression = ds->GetCompressionType(), format = ds->GetDataFormat(), type = ds->GetDataType();
  const int version = ds->GetVersion(), tileSize = ds->GetTileSize();
  ILayerTileLoading* settings = TileLoadingSettings(sky, layer);
  if (settings == nullptr) return false;
  struct Release {
    IUnknown* p;
    ~Release() { p->Release(); }
  } releaseSettings{settings};
  VARIANT_BOOL cacheOnDisk = VARIANT_TRUE;
  settings->get_CacheOnDisk(&cacheOnDisk);
  DataLibrary* codec = sky->dataLibrary;
  if (codec == nullptr) return false;

  // The tile's whole size, before any reply or producer fills a buffer.
  const int whole = (tileSize + 1) * (tileSize + 1) * 4;
  if (!sky->GrowWorkBuffers(whole)) return false;

  // The cached tile.
  const bool hasService = Answers(serviceObject, ILayerTileService::kIID);
  if (cacheOnDisk) {
    const bool fullyCached = ds->GetFullyCached();
    // Only format 2 can become 16-bit. A fully cached set of version 1 stays 32-bit unless its
    // compression is 10, while the same set not fully cached is converted.
    const bool to5551 = format == 2 && (version >= 2 || !fullyCached || compression == 10);
    // Lowered just for the file read and restored before the result is handled.
    LowerPriority priority(background, sky->isNavigating);
    const TileFileRead read = ReadTileFile(*codec, *ds, path.c_str(), face, level, row, col, sky->workBuffers[1],
                                           sky->workBufferSize, to5551, background);
    priority.Restore();
    switch (read.kind) {
      // The marker ends the load with false, without asking the service again.
      case TileFileKind::kServiceEmpty:
        *refreshable = false;
        return false;
      // An empty file is a valid answer: the load succeeds with no data, unlike the marker case
      // above.
      case TileFileKind::kEmpty:
        *data = nullptr;
        *size = 0;
        *refreshable = true;
        *hasData = false;
        return true;
      case TileFileKind::kUniform: {
        // A file that exists but cannot be read fails the load. It is not replaced by asking the
        // service or the source.
        if (read.failed) return false;
        // The pixel must lie at the start of the buffer, because ExpandUniformTile reads it there
        // before spreading it.
        std::memcpy(sky->workBuffers[1], read.data, 4);
        // A pixel of zero clears both flags, so such a tile counts as having no data. The size
        // still covers all pixels: 131072 bytes for 256 x 256 in 16 bits, 262144 in 32.
        const bool any = ExpandUniformTile(sky->workBuffers[1], tileSize, to5551);
        *hasData = any;
        *uniform = any;
        *data = sky->workBuffers[1];
        *size = tileSize * tileSize * (to5551 ? 2 : 4);
        // The meter gets the expanded size, not the few bytes read from the file.
        if (!lockHeld) AddToRateMeter(kRateMeterDiskBytes, static_cast<double>(*size));
        *refreshable = !fullyCached && !hasService;
        return true;
      }
      case TileFileKind::kRegular:
        if (read.failed) return false;
        *data = read.data;
        *size = read.size;
        if (!lockHeld) AddToRateMeter(kRateMeterDiskBytes, static_cast<double>(read.size));
        *refreshable = !fullyCached && !hasService;
        return true;
      // The only kind that goes on to the service and the data source.
      case TileFileKind::kMissing:
        break;
    }
  }

  // Not in the cache.
  VARIANT_BOOL useCacheOption = VARIANT_TRUE;
  double maxSize = 0;
  if (sky->options) sky->options->GetCacheSettings(&useCacheOption, &maxSize);
  // Both the layer and the display options must allow the disk cache. Without an options object
  // the display's side counts as allowed.
  const bool useCache = cacheOnDisk && useCacheOption;
  const int uniformFileSize = compression == 9 ? 8 : 4;
  const uint8_t* writeBuffer = nullptr;
  int writeSize = 0, rawSize = 0;
  bool producedNow = false, fromService = false, uniformFromService = false, rawFromService = false;
  bool negative = false;
  uint8_t* produced = sky->workBuffers[1];
  int producedSize = 0;

  // The layer's tile service, unless its control says it is not in use.
  ILayerTileService* service = QueryAs<ILayerTileService>(serviceObject, ILayerTileService::kIID);
  // Holds a reference to the pointer variable, not a copy. When the service is released early and
  // set to null below, the destructor sees the null and does not release it twice.
  struct ReleaseService {
    ILayerTileService*& p;
    ~ReleaseService() {
      if (p) p->Release();
    }
  } releaseService{service};
  ITileServiceControl* control = QueryAs<ITileServiceControl>(serviceObject, ITileServiceControl::kIID);
  struct ReleaseControl {
    ITileServiceControl*& p;
    ~ReleaseControl() {
      if (p) p->Release();
    }
  } releaseControl{control};
  if (service && control) {
    VARIANT_BOOL inUse = VARIANT_TRUE;
    control->get_InUse(&inUse);
    // A service switched off by its control is dropped, and the load continues as if the layer had
    // none.
    if (!inUse) {
      service->Release();
      service = nullptr;
    }
  }

  bool produce = true;
  if (service != nullptr) {
    LONG dataId = -1;
    service->get_DataId(&dataId);
    ITileServer* server = nullptr;
    service->get_TileServer(&server);
    VARIANT_BOOL suppressed = VARIANT_FALSE;
    settings->get_ServiceSuppressed(&suppressed);
    bool ask = !suppressed && server != nullptr && dataId >= 0;
    // Applies to texture tiles with a positive factor. With factor 2 and a level distance of 500,
    // m becomes 1000, so a visibility distance of 800 keeps the server from being asked.
    const double factor = Skyvane::ViewDistanceFactor();
    if (ask && type == 0 && factor > 0) {
      double d = 0, m = 0;
      settings->get_VisibilityDistance(&d);
      if (d > 0) {
        settings->get_LevelDistance(level, &m);
        m *= factor;
        if (d < m) ask = false;
      }
    }
    if (!ask) dataId = -1;
    if (ask) {
      // Foreground loads pass no node and are therefore never queued: they need the tile in this
      // call.
      const Queueing queued =
          QueueServiceTile(ds, background ? node : nullptr, service, dataId, useCache, face, level, row, col);
      if (queued != Queueing::kNotQueued) {
        if (server) server->Release();
        return false;
      }
    }
    VARIANT reply;
    VariantInit(&reply);
    if (ask) server->RequestTile(dataId, face, level, row, col, &reply);
    if (server) server->Release();
    const bool isArray = reply.vt == (VT_ARRAY | VT_UI1) && reply.parray != nullptr;
    // A reply that is no byte array has two outcomes. With a control, the service is switched off
    // and dataId stays valid, so the load can go on to the data source. Without one, dataId
    // becomes -1, which leads to the probe below and ends the load.
    if (ask && !isArray) {
      if (control) control->put_InUse(VARIANT_FALSE);
      else dataId = -1;
    }
    // The bytes are copied out first, so that the VARIANT can be cleared before the many returns
    // that follow.
    std::vector<uint8_t> bytes = tables::ByteArrayBytes(reply);
    VariantClear(&reply);
    // A reply can be larger than a whole tile, and it has to fit into work buffer A.
    if (!sky->GrowWorkBuffers(std::max<int>(whole, static_cast<int>(bytes.size())))) return false;
    if (!isArray) {
      if (dataId < 0) {
        VARIANT probe;
        VariantInit(&probe);
        service->ProbeEmptyTile(dataId, face, level, row, col, &probe);
        const bool empty = probe.vt == (VT_ARRAY | VT_UI1);
        VariantClear(&probe);
        // A byte array from the probe means that the tile is empty. This is noted in the data set
        // and as a marker file, so a later load finds the answer on disk.
        if (empty) {
          ds->SetVirtualTileAsEmpty(face, level, row, col);
          *refreshable = false;
          *hasData = true;
          *uniform = false;
          MakeTileFolders(ds->GetDataPath(), face, level, row, true);
          WriteServiceEmptyMarker(path.c_str());
        }
        return false;
      }
    } else {
      // Fewer than 2 bytes means no tile. Type 1 fails, types from 2 up get a file with nothing
      // written to it and report an empty tile, and a texture continues with zero bytes of the
      // uniform length.
      if (bytes.size() < 2) {
        if (type == 1) return false;
        if (type >= 2) {
          ds->SetVirtualTileAsEmpty(face, level, row, col);
          codec->OpenOutputFile(path.c_str());
          *data = nullptr;
          *size = 0;
          *refreshable = true;
          *hasData = false;
          *uniform = false;
          return true;
        }
        bytes.assign(static_cast<size_t>(uniformFileSize), 0);
      }
      // A uniform texture is recognised by its length alone, 8 bytes for compression 9 and 4
      // otherwise. This includes the lead word, as it is tested before that is split off.
      uniformFromService = type == 0 && static_cast<int>(bytes.size()) == uniformFileSize;
      const uint8_t* payload = bytes.data();
      int payloadSize = static_cast<int>(bytes.size());
      if (TileFileHasLeadWord(compression, version)) {
        uint32_t lead = 0;
        // A reply shorter than 4 bytes leaves the lead at 0. The limits on the next lines then
        // keep the pointer inside the bytes and the size from going negative.
        std::memcpy(&lead, payload, 4 <= payloadSize ? 4 : 0);
        payload += std::min(4, payloadSize);
        payloadSize = std::max(0, payloadSize - 4);
        // A lead word larger than the reply is no raw size at all.
        rawSize = lead <= static_cast<uint32_t>(sky->workBufferSize) ? static_cast<int>(lead) : 0;
        // Equal sizes mean the payload is not compressed. A reply of 5004 bytes with lead 262144
        // has 5000 bytes to decode, with lead 5000 it is used as it stands.
        rawFromService = static_cast<uint32_t>(payloadSize) == lead;
      } else {
        // Without a lead word the real size is unknown. The buffer size is positive, which is
        // enough to accept the reply below.
        rawSize = sky->workBufferSize;
      }
      std::memcpy(sky->workBuffers[0], payload, static_cast<size_t>(payloadSize));
      writeBuffer = sky->workBuffers[0];
      writeSize = payloadSize;
      AddToRateMeter(kRateMeterServiceBytes, static_cast<double>(payloadSize));
      fromService = true;
      // A raw size of zero makes the reply unusable. The write fields are reset, so that the
      // writing step takes the tile from the data source instead.
      produce = rawSize <= 0;
      if (produce) {
        writeBuffer = nullptr;
        writeSize = 0;
        fromService = false;
      }
    }
  }

  if (produce) {
    // The background fetch does not fall back to the data source for layers that are served or
    // have a service.
    if (background) {
      if (service != nullptr || Answers(layer, IID_ServedLayer) ||
          (record && record->parent && Answers(record->parent->layer, IID_ServedLayer)))
        return false;
    }
    VARIANT_BOOL first = 0, second = 0, third = 0, blocking = 0;
    settings->get_GatingFlags(&first, &second, &third);
    // With the first flag on, production goes ahead only if the layer answers the gate interface,
    // the second flag is off and the third is on. With the first flag off, the other two do not
    // matter here.
    if (first && !(Answers(layer, IID_SourceGate) && !second && third)) return false;
    settings->get_Blocking(&blocking);
    if (blocking) return false;
    if (level < ds->GetCutLevel()) return false;

    // The codec is shared and keeps its settings from one tile to the next, so they are set again
    // before each production.
    codec->PutUncompressTo5551(format == 2);
    codec->PutVersion(version);
    LowerPriority priority(background, sky->isNavigating);
    // Set for this one call and cleared right after it, before any of the returns below.
    SetInPlaceTileFlag(true);
    const HRESULT result = GetTileFromDataSource(sky, background, ds, &produced, &producedSize, face, level, row,
                                                 col, hasData, uniform);
    SetInPlaceTileFlag(false);
    if (FAILED(result)) return false;
    // Nothing was made that could be cached, so the result is handed over without writing a file.
    if (result == 1) {
      *data = produced;
      *size = producedSize;
      *refreshable = true;
      return true;
    }
    producedNow = true;
    // The sign is kept aside so that sizes can be computed with, and it goes back on *size at the
    // hand-over. A marked texture tile is stored by its first pixel alone.
    if (producedSize < 0) {
      negative = true;
      producedSize = -producedSize;
    }
    // Stitched before compression, so the file holds the stitched samples.
    if (type == 1) StitchProduced(sky, ds, produced, face, level, row, col, true);
    priority.Restore();
    // Taken before the steps below change producedSize, because the lead word needs the size
    // before compression. It stays 262144 when the conversion to 16 bits reduces producedSize to
    // 131072.
    rawSize = producedSize;
    if (type < 2 && compression != 0 && producedSize > 0) {
      // One pixel stands for the whole tile: 4 bytes are written instead of 262144, and the lead
      // word is then 4 as well.
      if (type == 0 && (!*hasData || *uniform || negative)) {
        std::memcpy(sky->workBuffers[0], produced, 4);
        writeBuffer = sky->workBuffers[0];
        writeSize = 4;
      } else {
        const int compressed = CompressIntoA(sky, ds, produced, producedSize);
        if (compressed > 0) {
          writeBuffer = sky->workBuffers[0];
          writeSize = compressed;
        }
        if (compressed > 0 && (compression == 10 || compression == 11)) {
          // The engine gets exactly what a later read of the file gives.
          int decoded = compressed;
          if (codec->UncompressTile(sky->workBuffers[0], produced, &decoded, sky->workBufferSize, compression)) {
            producedSize = decoded;
            Tile::SwapTileLN(produced, producedSize, ds);
          }
        }
      }
    }
    // 5-5-5-1 pixels for the engine; a decoded lossy tile already is.
    if (type == 0 && format == 2 && !((compression == 10 || compression == 11) && *hasData && !*uniform)) {
      // Converted in place, 4 bytes to 2: 262144 bytes are 65536 pixels and shrink to 131072
      // bytes. This comes after compression, which needs the 32-bit pixels.
      DataLibrary::ConvertTo5551(produced, producedSize / 4);
      producedSize /= 2;
    }
  }

  // Writing.
  if (useCache && !(type >= 2 && producedNow)) {
    // Null means that nothing was compressed or taken from a service, so the produced bytes go
    // into the file.
    if (writeBuffer == nullptr) {
      writeBuffer = produced;
      writeSize = producedSize;
    }
    MakeTileFolders(ds->GetDataPath(), face, level, row, true);
    const bool leadWord = TileFileHasLeadWord(compression, version);
    const uint32_t lead = (type == 0 && writeSize == 4) ? 4u : static_cast<uint32_t>(rawSize);
    // Only uncompressed tiles without a service are swapped here: CompressIntoA has done it for
    // compressed ones, and service bytes are written as received. The second swap restores the
    // buffer for the hand-over.
    const bool swap = service == nullptr && compression == 0;
    if (swap) Tile::SwapTileNL(const_cast<uint8_t*>(writeBuffer), writeSize, ds);
    // A failed write does not fail the load. The result is -1, which CountWritten ignores, and the
    // engine still gets the tile.
    const int64_t written = WriteTilePayload(path.c_str(), writeBuffer, writeSize, leadWord, lead);
    if (swap) Tile::SwapTileLN(const_cast<uint8_t*>(writeBuffer), writeSize, ds);
    CountWritten(sky, ds->GetDataPath(), written);
  } else if (!useCache && type >= 2 && producedNow) {
    // Without the disk cache a feature tile the source just wrote is not
    // kept: its level's files go.
    const std::u16string folder = FormatLevelFolder(ds->GetDataPath(), face, level);
    double freed = 0.0;
    WalkCacheFolder(sky->cacheAccounting, folder.c_str(), freed, CacheWalkMode{true});
  }

  // Hand-over.
  if (fromService && (!rawFromService || uniformFromService) && compression != 0) {
    const bool to5551 = format == 2 && (version >= 2 || compression == 10);
    // Decoding goes from buffer A, which holds the service bytes, to buffer B, so input and output
    // do not overlap.
    uint8_t* out = sky->workBuffers[1];
    if (uniformFromService) {
      std::memcpy(out, writeBuffer, static_cast<size_t>(std::min(writeSize, 4)));
      const bool any = ExpandUniformTile(out, tileSize, to5551);
      *hasData = any;
      *uniform = any;
      *data = out;
      *size = tileSize * tileSize * (to5551 ? 2 : 4);
    } else {
      LowerPriority priority(background, sky->isNavigating);
      codec->PutUncompressTo5551(to5551);
      int decoded = writeSize;
      if (!codec->UncompressTile(writeBuffer, out, &decoded, sky->workBufferSize, compression)) {
        // The codec is shared with later tiles, so the failed status must not stay in it.
        codec->ResetStatus();
        return false;
      }
      Tile::SwapTileLN(out, decoded, ds);
      *data = out;
      *size = decoded;
    }
  } else if (fromService) {
    // An uncompressed service tile is handed over from buffer A itself. The swap has to follow the
    // writing, because the file keeps the order in which the service sent the bytes.
    uint8_t* out = sky->workBuffers[0];
    Tile::SwapTileLN(out, writeSize, ds);
    *data = out;
    *size = writeSize;
  } else {
    *data = produced;
    *size = negative ? -producedSize : producedSize;
  }
  // Comes after the writing, so the file keeps the samples as the service sent them.
  if (fromService && type == 1 && version < 8) StitchProduced(sky, ds, *data, face, level, row, col, false);
  *refreshable = producedNow;
  return true;
}

// Makes a tile and writes its file without looking at an existing file or asking a service. It
// takes no lock itself, and the buffers and codec are those the tile loading uses. It returns true
// when the file was written or the source reported nothing more to store.
bool GenerateTileCallback(void* context, vozDataSet* ds, int face, int level, int row, int col, bool* hasData,
                          bool* uniform) {
  if (context == nullptr || ds == nullptr || hasData == nullptr || uniform == nullptr) return false;
  Skyvane* sky = static_cast<Skyvane*>(static_cast<SimpleSkyvane*>(context));
  const int format = ds->GetDataFormat(), type = ds->GetDataType(), tileSize = ds->GetTileSize();
  const int compression = ds->GetCompressionType();
  if (!sky->GrowWorkBuffers((tileSize + 1) * (tileSize + 1) * 4) || sky->dataLibrary == nullptr) return false;
  uint8_t* buffer = sky->workBuffers[1];
  int size = 0;
  bool negative = false;
  *hasData = true;
  *uniform = false;
  // Texture and feature tiles always come from the data source, elevation tiles only at the
  // deepest level or beyond.
  if (type != 1 || level >= ds->GetMaxLevel()) {
    const HRESULT result =
        GetTileFromDataSource(sky, false, ds, &buffer, &size, face, level, row, col, hasData, uniform);
    if (FAILED(result)) return false;
    if (result == 1 || type >= 2) return true;  // the feature run wrote its tile files itself
    if (size < 0) {
      negative = true;
      size = -size;
    }
    if (type == 1) StitchProduced(sky, ds, buffer, face, level, row, col, true);
  } else {
    // Above the deepest level an elevation tile is made from its children.
    size = (tileSize + 1) * (tileSize + 1) * (format == 6 ? 2 : 4);
    // The whole buffer gets a fixed start value before the stitching fills in samples. With a tile
    // size of 256, format 6 takes 257 x 257 x 2 = 132098 bytes, other formats 264196.
    std::memset(buffer, 0x80, static_cast<size_t>(size));
    StitchProduced(sky, ds, buffer, face, level, row, col, true);
  }
  const uint8_t* payload = buffer;
  int payloadSize = size;
  if (compression != 0 && size > 0) {
    // Follows the same rule as the loading, so that both write uniform tiles alike.
    if (type == 0 && (!*hasData || *uniform || negative)) {
      std::memcpy(sky->workBuffers[0], buffer, 4);
      payload = sky->workBuffers[0];
      payloadSize = 4;
    } else {
      const int compressed = CompressIntoA(sky, ds, buffer, size);
      // Unlike the loading, which falls back to the produced bytes, this gives up before a file is
      // written.
      if (compressed < 0) return false;
      payload = sky->workBuffers[0];
      payloadSize = compressed;
    }
  }
  MakeTileFolders(ds->GetDataPath(), face, level, row, true);
  const std::u16string path = FormatTilePath(ds->GetDataPath(), face, level, row, col);
  // The lead word carries the size before compression: a tile of 262144 bytes compressed to 5000
  // gets 262144, a single pixel gets 4.
  const uint32_t lead = (type == 0 && payloadSize == 4) ? 4u : static_cast<uint32_t>(size);
  const bool swap = compression == 0;
  if (swap) Tile::SwapTileNL(const_cast<uint8_t*>(payload), payloadSize, ds);
  const int64_t written = WriteTilePayload(path.c_str(), payload, payloadSize,
                                           TileFileHasLeadWord(compression, ds->GetVersion()), lead);
  if (swap) Tile::SwapTileLN(const_cast<uint8_t*>(payload), payloadSize, ds);
  CountWritten(sky, ds->GetDataPath(), written);
  // Here the file is the whole purpose, so a failed write is a failure of the call.
  return written >= 0;
}
