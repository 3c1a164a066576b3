// The engine's tile-loading and generate-tile callbacks: every tile comes
// from its tile file, or is produced by the layer's data source, compressed,
// written back and counted in the cache usage.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "datasources/TablePath.h"
#include "datasources/ZyrDataSource.h"
#include "display/EngineCallbacks.h"
#include "display/FireSkyvaneEvent.h"
#include "display/Heartbeat.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Sync.h"
#include "platform/windows/Threads.h"
#include "render/Redraw.h"
#include "tilecache/CacheControl.h"
#include "tilecache/ElevationStitch.h"
#include "tilecache/TileFile.h"
#include "tilecache/TilePixels.h"

namespace {

constexpr int kRateMeterDiskBytes = 3;

CRITICAL_SECTION* TileLoadingLock() {
  static CRITICAL_SECTION lock;
  static std::once_flag once;
  std::call_once(once, [] { InitializeCriticalSectionAndSpinCount(&lock, 4000); });
  return &lock;
}

void AddToRateMeter(int index, double bytes) {
  FrameRateStatistics().pending[index].fetch_add(bytes);
  FrameRateStatistics().totals[index].fetch_add(bytes);
}

// Below-normal priority while the engine's background fetch asks during
// navigation; normal again when it goes.
struct LowerPriority {
  bool lowered = false;
  LowerPriority(bool background, VARIANT_BOOL navigating) {
    if (background && navigating) lowered = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  }
  void Restore() {
    if (lowered) SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    lowered = false;
  }
  ~LowerPriority() { Restore(); }
};

template <class I>
I* QueryAs(IUnknown* object, REFIID iid) {
  I* out = nullptr;
  if (object != nullptr) object->QueryInterface(iid, reinterpret_cast<void**>(&out));
  return out;
}

// The layer of a record: its parent's when it has one.
IUnknown* RecordLayer(const LayerInfo* record) {
  if (record == nullptr) return nullptr;
  return record->parent != nullptr ? record->parent->layer : record->layer;
}

// The tile loading settings of the layer's globe properties (null when the
// layer has none).
ILayerTileLoading* TileLoadingSettings(Skyvane* sky, IUnknown* layer) {
  ILayer* asLayer = QueryAs<ILayer>(layer, ILayer::kIID);
  if (asLayer == nullptr) return nullptr;
  ILayerGlobeProperties* properties = nullptr;
  sky->GetLayerGlobeProperties(asLayer, &properties);
  asLayer->Release();
  ILayerTileLoading* settings = QueryAs<ILayerTileLoading>(properties, ILayerTileLoading::kIID);
  if (properties) properties->Release();
  return settings;
}

void StitchProduced(Skyvane* sky, vozDataSet* ds, void* samples, int face, int level, int row, int col,
                    bool refine) {
  const StitchContext context{sky->engineManager, sky->dataLibrary};
  StitchElevationTile(context, *ds, samples, face, level, row, col, kStitchAllEdges, kStitchAllCorners,
                      ds->GetDataFormat(), refine, true);
}

// Compresses the produced tile into work buffer A; the write size, or -1.
int CompressIntoA(Skyvane* sky, vozDataSet* ds, uint8_t* tile, int size) {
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
  if (bytes <= 0) return;
  const std::u16string root = GetCacheRootName(dataPath);
  if (!IsTrackedCacheName(sky->cacheAccounting, SysAllocStringLen(root.data(), static_cast<UINT>(root.size()))))
    return;
  const double usage = GetTrackedCacheUsage() + static_cast<double>(bytes) / 1048576.0;
  SetTrackedCacheUsage(usage);
  WriteCacheControl(SysAllocStringLen(root.data(), static_cast<UINT>(root.size())), usage,
                    sky->cacheAccounting.cacheControlMonth);
}

}  // namespace

bool Skyvane::GrowWorkBuffers(int bytes) {
  if (bytes <= workBufferSize) return workBuffers[0] != nullptr && workBuffers[1] != nullptr;
  std::free(workBuffers[0]);
  std::free(workBuffers[1]);
  workBuffers[0] = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
  workBuffers[1] = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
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
  ZyrDataSource* const previous = sky->cachingSource;
  ZyrDataSource* source = static_cast<ZyrDataSource*>(record->dataSource);
  if (source == nullptr || source->GetCreationFlag() != background) {
    // A source made for the other kind of caller stays until its owning
    // thread destroys it.
    record->dataSource = nullptr;
    sky->cachingSource = nullptr;
    VARIANT_BOOL ready = VARIANT_TRUE;
    settings->get_Ready(&ready);
    if (!ready) return E_FAIL;
    source = nullptr;
    if (!sky->CreateDataSource(type >= 2, background, record->parent != nullptr, ds, layer, &source) ||
        source == nullptr)
      return E_FAIL;
    record->dataSource = source;
  }
  sky->cachingSource = source;
  vozDataSet* sourceSet = source->GetDataSet();
  TablePathStack::Push(sourceSet != nullptr ? String(sourceSet->GetDataPath()) + u"\\Tables" : String());

  int answer = 0;
  if (type <= 1) {
    // The raster sources fill a whole tile: the buffers hold one first.
    const int whole = (ds->GetTileSize() + 1) * (ds->GetTileSize() + 1) * 4;
    if (!sky->GrowWorkBuffers(whole)) answer = 1;
    if (*buffer == nullptr) *buffer = sky->workBuffers[1];
    *size = 1;
    if (answer == 0)
      answer = source->GetTile(background, *buffer, size, ds, face, level, row, col, hasData, uniform);
    if (answer == 0 && type == 0 && *hasData && !*uniform) {
      LONG edgeMode = 0;
      VARIANT_BOOL edgeFlag = 0;
      settings->get_EdgeMode(&edgeMode, &edgeFlag);
      if (edgeMode == 0 && !edgeFlag)
        BleedColour(*buffer, ds->GetTileSize(), 1 << ds->GetTileLogSize(), sky->workBuffers[0]);
    }
  } else {
    // Feature tiles come with the vector source.
    answer = 1;
    *size = 0;
  }
  if (answer == 1) {
    if (ILayer* failed = QueryAs<ILayer>(layer, ILayer::kIID)) {
      FireSkyvaneEvent(sky, [failed](ISkyvaneEvents* sink) { sink->Event11(failed); });
      failed->Release();
    }
  }
  sky->cachingSource = previous;
  TablePathStack::Pop();
  if (answer == 4) return 1;
  if (answer == 1) return E_FAIL;
  return *size != 0 ? S_OK : 1;
}

bool TileLoadingCallback(bool background, void* context, vozDataSet* ds, Tile* node, void** data, int* size, int face,
                         int level, int row, int col, bool* refreshable, bool* hasData, bool* uniform,
                         bool lockHeld) {
  (void)node;
  CRITICAL_SECTION* lock = lockHeld ? nullptr : TileLoadingLock();
  if (lock) EnterCriticalSection(lock);
  struct Unlock {
    CRITICAL_SECTION* lock;
    ~Unlock() {
      if (lock) LeaveCriticalSection(lock);
    }
  } unlock{lock};
  if (context == nullptr || ds == nullptr || data == nullptr || size == nullptr) return false;
  Skyvane* sky = static_cast<Skyvane*>(static_cast<SimpleSkyvane*>(context));
  *hasData = true;
  *uniform = false;
  const std::u16string path = FormatTilePath(ds->GetDataPath(), face, level, row, col);
  LayerInfo* record = static_cast<LayerInfo*>(ds->GetInternalGlobeLayer());
  if (record == nullptr && background) return false;
  IUnknown* layer = nullptr;
  if (IUnknown* connection = ds->GetConnection()) layer = QueryAs<ILayer>(connection, ILayer::kIID);
  if (layer != nullptr) layer->Release();  // the connection holds it
  if (layer == nullptr) layer = RecordLayer(record);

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
  if (cacheOnDisk) {
    const bool fullyCached = ds->GetFullyCached();
    const bool to5551 = format == 2 && (version >= 2 || !fullyCached || compression == 10);
    LowerPriority priority(background, sky->isNavigating);
    const TileFileRead read = ReadTileFile(*codec, *ds, path.c_str(), face, level, row, col, sky->workBuffers[1],
                                           sky->workBufferSize, to5551, background);
    priority.Restore();
    switch (read.kind) {
      case TileFileKind::kServiceEmpty:
        *refreshable = false;
        return false;
      case TileFileKind::kEmpty:
        *data = nullptr;
        *size = 0;
        *refreshable = true;
        *hasData = false;
        return true;
      case TileFileKind::kUniform: {
        if (read.failed) return false;
        std::memcpy(sky->workBuffers[1], read.data, 4);
        const bool any = ExpandUniformTile(sky->workBuffers[1], tileSize, to5551);
        *hasData = any;
        *uniform = any;
        *data = sky->workBuffers[1];
        *size = tileSize * tileSize * (to5551 ? 2 : 4);
        if (!lockHeld) AddToRateMeter(kRateMeterDiskBytes, static_cast<double>(*size));
        *refreshable = !fullyCached;
        return true;
      }
      case TileFileKind::kRegular:
        if (read.failed) return false;
        *data = read.data;
        *size = read.size;
        if (!lockHeld) AddToRateMeter(kRateMeterDiskBytes, static_cast<double>(read.size));
        *refreshable = !fullyCached;
        return true;
      case TileFileKind::kMissing:
        break;
    }
  }

  // Not in the cache: produce it.
  VARIANT_BOOL useCacheOption = VARIANT_TRUE;
  double maxSize = 0;
  if (sky->options) sky->options->GetCacheSettings(&useCacheOption, &maxSize);
  const bool useCache = cacheOnDisk && useCacheOption;
  VARIANT_BOOL first = 0, second = 0, third = 0, blocking = 0;
  settings->get_GatingFlags(&first, &second, &third);
  if (first && (second || !third)) return false;
  settings->get_Blocking(&blocking);
  if (blocking) return false;
  if (level < ds->GetCutLevel()) return false;

  codec->PutUncompressTo5551(format == 2);
  codec->PutVersion(version);
  uint8_t* produced = sky->workBuffers[1];
  int producedSize = 0;
  LowerPriority priority(background, sky->isNavigating);
  SetInPlaceTileFlag(true);
  const HRESULT result = GetTileFromDataSource(sky, background, ds, &produced, &producedSize, face, level, row, col,
                                               hasData, uniform);
  SetInPlaceTileFlag(false);
  if (FAILED(result)) return false;
  if (result == 1) {
    *data = produced;
    *size = producedSize;
    *refreshable = true;
    return true;
  }
  bool negative = false;
  if (producedSize < 0) {
    negative = true;
    producedSize = -producedSize;
  }
  if (type == 1) StitchProduced(sky, ds, produced, face, level, row, col, true);
  priority.Restore();

  const uint8_t* writeBuffer = nullptr;
  int writeSize = 0;
  const int rawSize = producedSize;
  if (type < 2 && compression != 0 && producedSize > 0) {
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
    DataLibrary::ConvertTo5551(produced, producedSize / 4);
    producedSize /= 2;
  }

  // Writing.
  if (useCache && type < 2) {
    if (writeBuffer == nullptr) {
      writeBuffer = produced;
      writeSize = producedSize;
    }
    MakeTileFolders(ds->GetDataPath(), face, level, row, true);
    const bool leadWord = TileFileHasLeadWord(compression, version);
    const uint32_t lead = (type == 0 && writeSize == 4) ? 4u : static_cast<uint32_t>(rawSize);
    const bool swap = compression == 0;
    if (swap) Tile::SwapTileNL(const_cast<uint8_t*>(writeBuffer), writeSize, ds);
    const int64_t written = WriteTilePayload(path.c_str(), writeBuffer, writeSize, leadWord, lead);
    if (swap) Tile::SwapTileLN(const_cast<uint8_t*>(writeBuffer), writeSize, ds);
    CountWritten(sky, ds->GetDataPath(), written);
  }

  *data = produced;
  *size = negative ? -producedSize : producedSize;
  *refreshable = true;
  return true;
}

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
  if (type != 1 || level >= ds->GetMaxLevel()) {
    const HRESULT result =
        GetTileFromDataSource(sky, false, ds, &buffer, &size, face, level, row, col, hasData, uniform);
    if (FAILED(result)) return false;
    if (result == 1) return true;
    if (size < 0) {
      negative = true;
      size = -size;
    }
    if (type == 1) StitchProduced(sky, ds, buffer, face, level, row, col, true);
  } else {
    // Above the deepest level an elevation tile is made from its children.
    size = (tileSize + 1) * (tileSize + 1) * (format == 6 ? 2 : 4);
    std::memset(buffer, 0x80, static_cast<size_t>(size));
    StitchProduced(sky, ds, buffer, face, level, row, col, true);
  }
  const uint8_t* payload = buffer;
  int payloadSize = size;
  if (compression != 0 && size > 0) {
    if (type == 0 && (!*hasData || *uniform || negative)) {
      std::memcpy(sky->workBuffers[0], buffer, 4);
      payload = sky->workBuffers[0];
      payloadSize = 4;
    } else {
      const int compressed = CompressIntoA(sky, ds, buffer, size);
      if (compressed < 0) return false;
      payload = sky->workBuffers[0];
      payloadSize = compressed;
    }
  }
  MakeTileFolders(ds->GetDataPath(), face, level, row, true);
  const std::u16string path = FormatTilePath(ds->GetDataPath(), face, level, row, col);
  const uint32_t lead = (type == 0 && payloadSize == 4) ? 4u : static_cast<uint32_t>(size);
  const bool swap = compression == 0;
  if (swap) Tile::SwapTileNL(const_cast<uint8_t*>(payload), payloadSize, ds);
  const int64_t written = WriteTilePayload(path.c_str(), payload, payloadSize,
                                           TileFileHasLeadWord(compression, ds->GetVersion()), lead);
  if (swap) Tile::SwapTileLN(const_cast<uint8_t*>(payload), payloadSize, ds);
  CountWritten(sky, ds->GetDataPath(), written);
  return written >= 0;
}
