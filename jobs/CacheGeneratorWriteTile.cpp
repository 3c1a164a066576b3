// The tile writer of the cache generator: one tile (or the tiles of its
// block) produced by the data source, or made from its four children for the
// lower levels of an elevation cache, stitched across cube faces, compressed
// by the engine's codec and written whole under a claim.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "jobs/BlockTileList.h"
#include "jobs/CacheGenerator.h"
#include "jobs/CacheLockFile.h"
#include "jobs/CachePath.h"
#include "jobs/CodecLock.h"
#include "jobs/ElevationSamples.h"
#include "jobs/JobContext.h"
#include "jobs/TileSamplesRead.h"
#include "datasources/GroupSource.h"
#include "datasources/ZyrDataSource.h"
#include "datasources/ZyrVectorSource.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/plinthos/String.h"

namespace {

constexpr HRESULT kTileProductionFailed = static_cast<HRESULT>(0x8004090A);
constexpr HRESULT kLevelNotHandedBackAbove = static_cast<HRESULT>(0x8004090B);
constexpr HRESULT kLevelNotHandedBackBelow = static_cast<HRESULT>(0x8004090C);

bool MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The stored bytes of a tile handed back as a new byte array (null when
// none can be made).
SAFEARRAY* ByteArrayOf(const uint8_t* bytes, int size) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(size));
  void* target = nullptr;
  if (array == nullptr) return nullptr;
  if (FAILED(SafeArrayAccessData(array, &target))) {
    SafeArrayDestroy(array);
    return nullptr;
  }
  std::memcpy(target, bytes, static_cast<size_t>(size));
  SafeArrayUnaccessData(array);
  return array;
}

using nimbrel::jobs::CodecLock;
using nimbrel::om::Ref;

}  // namespace

bool CacheGenerator::ReadCacheTile(int face, int fileLevel, int64_t row, int64_t column, void* buffer, int bytes) {
  if (codecLibrary_ == nullptr || dataSet_ == nullptr) return false;
  CodecLock lock;
  return nimbrel::jobs::ReadTileSamples(*codecLibrary_, *dataSet_,
                                        nimbrel::jobs::TilePath(layout_.path, face, fileLevel, row, column), buffer,
                                        bytes, &readBuffer_);
}

HRESULT CacheGenerator::CopyNeighbourTileEdge(void* samples, int n, int face, int fileLevel, int64_t row,
                                              int64_t column, int d, int s, int mode) {
  if (dataSet_ == nullptr) return 0;
  const int format = dataSet_->GetDataFormat();
  if (format != 6 && format != 7) return 0;
  const int bytesPerSample = format == 6 ? 2 : 4;
  std::vector<uint8_t> neighbour(static_cast<size_t>(n) * n * bytesPerSample);
  if (ReadCacheTile(face, fileLevel, row, column, neighbour.data(), static_cast<int>(neighbour.size())))
    nimbrel::jobs::CopyEdgeLine(samples, neighbour.data(), n, bytesPerSample, d, s, mode);
  return 0;
}

HRESULT CacheGenerator::DownsampleChildTile(void* samples, int n, int qy, int qx, int face, int childFileLevel,
                                            int64_t row2, int64_t column2) {
  if (dataSet_ == nullptr) return 0;
  const int bytesPerSample = dataSet_->GetDataFormat() == 6 ? 2 : 4;
  std::vector<uint8_t> child(static_cast<size_t>(n) * n * bytesPerSample);
  if (ReadCacheTile(face, childFileLevel, row2 + qy, column2 + qx, child.data(), static_cast<int>(child.size())))
    nimbrel::jobs::DownsampleChildTile(samples, child.data(), n, qy, qx, bytesPerSample);
  return 0;
}

HRESULT CacheGenerator::WriteTile(LONG face, LONG level, LONG row, LONG column, SAFEARRAY** data) {
  HRESULT hr = OpenDataSet();
  if (FAILED(hr)) return hr;
  if (dataSet_ == nullptr || dataSource_ == nullptr || codecLibrary_ == nullptr) return E_FAIL;
  const int compression = dataSet_->GetCompressionType();
  const int version = dataSet_->GetVersion();
  const int type = dataSet_->GetDataType();
  const int format = dataSet_->GetDataFormat();
  const int tileSize = dataSet_->GetTileSize();
  const int quality = dataSet_->GetCompressionQuality();
  const int cut = dataSet_->GetCutLevel();
  const int maxLevel = dataSet_->GetMaxLevel();
  const int tileLog = dataSet_->GetTileLogSize();
  const bool sampled = type == 0 || type == 1;

  // The tile must lie on the face at its level.
  if (face < 0 || face > 5 || row < 0 || column < 0 || level < 0 || level > 31) return E_INVALIDARG;
  if (data == nullptr) {
    if (sampled && (level < cut || level > maxLevel)) return S_FALSE;
  } else {
    *data = nullptr;
    if (version >= 8 && type == 1) return kLevelNotHandedBackAbove;
    if (level < cut) return kLevelNotHandedBackBelow;
    if (sampled && level > maxLevel) return kLevelNotHandedBackAbove;
    // Either hand-back flag refuses every level, as lying beyond the nearer
    // of the cut and the maximum level.
    VARIANT_BOOL first = VARIANT_FALSE, second = VARIANT_FALSE;
    if (Ref<ILayerOverlaySource> flags = nimbrel::om::QueryAs<ILayerOverlaySource>(layerProperties_.get()); flags)
      flags->get_HandBackFlags(&first, &second);
    if (first || second) return maxLevel - level >= level - cut ? kLevelNotHandedBackBelow : kLevelNotHandedBackAbove;
  }
  const int gridLevel = level - tileLog;
  if (gridLevel < 0 || gridLevel > 30) return E_INVALIDARG;
  const int64_t last = (int64_t{1} << gridLevel) - 1;
  if (row > last || column > last) return E_INVALIDARG;

  const std::string& cachePath = layout_.path;
  if (!nimbrel::jobs::IsPlainCachePath(cachePath)) return E_INVALIDARG;
  char part[32];
  std::snprintf(part, sizeof part, "/T%d", static_cast<int>(face));
  const std::string faceFolder = cachePath + part;
  std::snprintf(part, sizeof part, "/L%02d", static_cast<int>(level));
  const std::string levelFolder = faceFolder + part;
  if (nimbrel::jobs::TilePath(cachePath, face, level, row, column).size() + sizeof(".claim") > 1024)
    return E_INVALIDARG;
  if (!MakeFolder(faceFolder) || !MakeFolder(levelFolder)) return E_FAIL;

  const bool elevation = type == 1;
  const int n = elevation ? tileSize + 1 : tileSize;
  const int bytesPerSample = elevation ? (format == 6 ? 2 : 4) : 4;
  const int tileBytes = n * n * bytesPerSample;
  const size_t sampleBytes = nimbrel::jobs::SampleBufferBytes(n, bytesPerSample);
  if (sampleBuffer_.size() < sampleBytes) sampleBuffer_.assign(sampleBytes, 0);
  const size_t outputBytes = static_cast<size_t>(DataLibrary::MaxCompressedSize(tileBytes)) + 4;
  if (outputBuffer_.size() < outputBytes) outputBuffer_.resize(outputBytes);

  if (!sampled) return WriteFeatureTile(face, level, row, column, data, levelFolder);

  const std::vector<nimbrel::jobs::BlockTile> list =
      nimbrel::jobs::BlockTileList(row, column, level, tileSize, blockSize_, block_ != nullptr);
  const int count = static_cast<int>(list.size());
  for (int i = 0; i < count; ++i) {
    char rowPart[16];
    std::snprintf(rowPart, sizeof rowPart, "/R%08x", static_cast<unsigned>(list[i].row));
    if (!MakeFolder(levelFolder + rowPart)) return ReleaseBlockFiles(i, E_FAIL);
    const HRESULT claimed =
        blockClaims_[i].Claim(nimbrel::jobs::TilePath(cachePath, face, level, list[i].row, list[i].column));
    if (claimed != S_OK) {
      blockClaims_[i].Abandon();
      // An existing tile or one another generator writes is passed over; a
      // claim that cannot be made at all is a failure.
      return ReleaseBlockFiles(i, claimed == E_FAIL ? E_FAIL : E_PENDING);
    }
  }

  uint8_t* samples = sampleBuffer_.data();
  int byteCount = tileBytes;
  bool hasData = true, uniform = false;
  // A block of tiles is rendered at once; each tile is a window of it.
  const bool blocked = count > 1;
  const int perSide = blocked ? blockSize_ / n : 1;
  const int64_t firstRow = row - row % perSide, firstColumn = column - column % perSide;
  try {
    if (blocked) {
      auto* renderer = dynamic_cast<ZyrDataSource*>(dataSource_);
      block_->tileSize = blockSize_;
      if (renderer == nullptr || renderer->RenderTile(true, dataSet_, face, level, static_cast<int>(firstRow / perSide),
                                                      static_cast<int>(firstColumn / perSide), block_) == -1)
        return ReleaseBlockFiles(count, kTileProductionFailed);
      // A block too small for its tiles is not read past its end.
      const int64_t blockBytes = int64_t{blockSize_} * blockSize_ * bytesPerSample;
      if (block_->buffer == nullptr || block_->bufferCapacity < blockBytes) return ReleaseBlockFiles(count, E_FAIL);
      hasData = block_->hasData != 0;
      uniform = block_->uniform != 0;
      byteCount = block_->bytesWritten < 0 ? -tileBytes : tileBytes;
    } else if (elevation && level < topElevationLevel_) {
      // A lower elevation level is made from its children on disk.
      std::memset(samples, 0, static_cast<size_t>(tileBytes));
      for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx)
          DownsampleChildTile(samples, n, qy, qx, face, level + 1, int64_t{2} * row, int64_t{2} * column);
    } else {
      byteCount = static_cast<int>(sampleBuffer_.size());
      const int got =
          dataSource_->GetTile(true, samples, &byteCount, dataSet_, face, level, row, column, &hasData, &uniform);
      if (got == GroupSource::kTakenOver && dynamic_cast<GroupSource*>(dataSource_) != nullptr) {
        // The group took its one member's tile file over as it stands: the
        // tile is in place, written by the source.
        struct stat st {};
        const bool there =
            ::stat(nimbrel::jobs::TilePath(cachePath, face, level, row, column).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        return ReleaseBlockFiles(count, there ? S_OK : kTileProductionFailed);
      }
      if (got != 0) return ReleaseBlockFiles(count, kTileProductionFailed);
      if (byteCount > static_cast<int>(sampleBuffer_.size()) || byteCount < -static_cast<int>(sampleBuffer_.size()))
        return ReleaseBlockFiles(count, E_FAIL);
      if (elevation) {
        if (byteCount != tileBytes) return ReleaseBlockFiles(count, kTileProductionFailed);
        nimbrel::jobs::EncodeElevationSamples(samples, n, bytesPerSample);
        for (const nimbrel::jobs::EdgeStitch& e : nimbrel::jobs::EdgeStitchesOf(face, row, column, last, n))
          CopyNeighbourTileEdge(samples, n, e.neighbourFace, level, e.neighbourRow, e.neighbourColumn, e.targetLine,
                                e.sourceLine, e.mode);
      }
    }

    uint8_t* out = outputBuffer_.data();
    for (int i = 0; i < count; ++i) {
      if (blocked) {
        if (!hasData || uniform)
          std::memcpy(samples, block_->buffer, static_cast<size_t>(tileBytes));
        else
          nimbrel::jobs::CopyBlockWindow(block_->buffer, blockSize_, n, bytesPerSample,
                                         static_cast<int>(list[i].row - firstRow),
                                         static_cast<int>(list[i].column - firstColumn), samples);
      }
      int payload = 0;
      int32_t lead = 0;
      const uint8_t* bytes = out + 4;
      if (compression != 0) {
        if (elevation || (hasData && !uniform && byteCount >= 0)) {
          CodecLock lock;
          codecLibrary_->PutUncompressTo5551(format == 2);
          codecLibrary_->PutVersion(version);
          codecLibrary_->PutCompressionQuality(quality);
          Tile::SwapTileNL(samples, byteCount, dataSet_);
          payload = byteCount;
          const bool packed = codecLibrary_->CompressTile(samples, out + 4, &payload,
                                                          static_cast<int>(outputBuffer_.size()) - 4, compression);
          Tile::SwapTileLN(samples, byteCount, dataSet_);
          if (!packed) {
            codecLibrary_->ResetStatus();
            return ReleaseBlockFiles(count, E_FAIL);
          }
          lead = byteCount;
        } else {
          // A uniform (or empty) tile: its first pixel stands for all.
          std::memcpy(out + 4, samples, 4);
          payload = 4;
          lead = 4;
        }
      } else {
        // A negative count only asks for the tile to be stored raw.
        const int raw = byteCount < 0 ? -byteCount : byteCount;
        Tile::SwapTileNL(samples, raw, dataSet_);
        std::memcpy(out + 4, samples, static_cast<size_t>(raw));
        Tile::SwapTileLN(samples, raw, dataSet_);
        payload = raw;
      }
      int written = payload;
      if (compression == 9 && version > 4) {
        std::memcpy(out, &lead, 4);
        bytes = out;
        written += 4;
      }
      if (!blockClaims_[i].Write(bytes, static_cast<size_t>(written))) return ReleaseBlockFiles(count, E_FAIL);
      const HRESULT committed = blockClaims_[i].Commit();
      if (FAILED(committed)) return ReleaseBlockFiles(count, E_FAIL);
      if (i == count - 1 && data != nullptr) *data = ByteArrayOf(bytes, written);
    }
  } catch (...) {
    return ReleaseBlockFiles(count, E_FAIL);
  }
  return S_OK;
}

HRESULT CacheGenerator::WriteFeatureTile(LONG face, LONG level, LONG row, LONG column, SAFEARRAY** data,
                                         const std::string& levelFolder) {
  auto* vector = dynamic_cast<ZyrVectorSource*>(dataSource_);
  if (vector == nullptr) return kTileProductionFailed;
  // The job context's engine interface (the vector path draws through it).
  Ref<IUnknown> engine;
  if (!jobContext_ || FAILED(jobContext_->QueryInterface(nimbrel::jobs::IID_JobEngineContext, engine.put_void())) ||
      !engine)
    return kTileProductionFailed;
  const int compression = dataSet_->GetCompressionType();
  const int version = dataSet_->GetVersion();
  const int type = dataSet_->GetDataType();
  const std::string& cachePath = layout_.path;

  char rowPart[16];
  std::snprintf(rowPart, sizeof rowPart, "/R%08x", static_cast<unsigned>(row));
  if (!MakeFolder(levelFolder + rowPart)) return E_FAIL;
  const HRESULT claimed = blockClaims_[0].Claim(nimbrel::jobs::TilePath(cachePath, face, level, row, column));
  if (claimed != S_OK) {
    blockClaims_[0].Abandon();
    return claimed == E_FAIL ? E_FAIL : E_PENDING;
  }

  // Several processes may render feature tiles of one cache at once; the
  // lock tells that the cache's tables are in use. One that cannot be
  // opened at all (a folder in its place, no permission) fails the tile
  // rather than waiting for ever.
  CacheLockFile tables;
  if (!tables.Take(cachePath + "/lock_Tables")) return ReleaseBlockFiles(1, E_FAIL);
  // A release that cannot delete the file ends there (see CacheLockFile).
  auto releaseTables = [&]() { tables.ReleaseAndDelete(nullptr); };

  const size_t capacity = static_cast<size_t>(ZyrVectorSource::kMaxVectorTileBytes);
  if (outputBuffer_.size() < capacity + 4) outputBuffer_.resize(capacity + 4);
  int result = 0;
  int size = static_cast<int>(capacity);
  bool hasData = false, uniform = false;
  {
    CodecLock lock;
    codecLibrary_->SetDataSet(dataSet_);
    // The codec writes the requested tile through Write into its claim.
    codecLibrary_->SetDataWriter(this);
    FILE* file = nullptr;
    const int fd = ::dup(blockClaims_[0].Descriptor());
    if (fd >= 0 && (file = ::fdopen(fd, "rb")) == nullptr) ::close(fd);
    uint8_t* bytes = outputBuffer_.data() + 4;
    result = file != nullptr ? vector->LoadTile(true, &bytes, &size, dataSet_, face, level, row, column, &hasData,
                                                &uniform, file)
                             : -1;
    if (file != nullptr) std::fclose(file);
    codecLibrary_->SetDataWriter(nullptr);
    if (bytes != outputBuffer_.data() + 4) size = 0;  // never copied past the buffer
  }
  if (result == -1) {
    dataSet_->SetVirtualTileAsEmpty(face, level, row, column);
    releaseTables();
    return ReleaseBlockFiles(1, kTileProductionFailed);
  }
  if (!hasData) {
    dataSet_->SetVirtualTileAsEmpty(face, level, row, column);
    size = 0;
  }
  releaseTables();

  // The file holds the renderer's lead word, then the tile's bytes.
  int written = size;
  uint8_t* out = outputBuffer_.data();
  if (type > 1 && compression == 9 && version > 4) {
    int32_t lead = 0;
    if (::pread(blockClaims_[0].Descriptor(), &lead, 4, 0) == 4) std::memcpy(out, &lead, 4);
    written += 4;
  } else {
    std::memmove(out, out + 4, static_cast<size_t>(size));
  }
  if (FAILED(blockClaims_[0].Commit())) return ReleaseBlockFiles(1, E_FAIL);
  if (data != nullptr) *data = ByteArrayOf(out, written);
  return result == 1 ? S_FALSE : S_OK;
}
