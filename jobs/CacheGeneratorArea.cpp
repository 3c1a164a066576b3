// The area walk of the cache generator: one face and level at a time, with
// the resume position and the tile budget, and the deletion of an area's
// tiles under the cache's "lock".
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "jobs/CacheGenerator.h"
#include "jobs/CacheLockFile.h"
#include "jobs/CachePath.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/CatalogSetting.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ProgressObjects.h"

using nimbrel::jobs::CubeRect;
using nimbrel::jobs::TileRange;

namespace {

bool GoOn(ITrackCancel* trackCancel) {
  if (trackCancel == nullptr) return true;
  VARIANT_BOOL goOn = VARIANT_TRUE;
  trackCancel->Continue(&goOn);
  return goOn == VARIANT_TRUE;
}

bool FileExists(const std::string& path, off_t* size = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (size != nullptr) *size = st.st_size;
  return true;
}

}  // namespace

HRESULT CacheGenerator::GenerateLevel(int face, int level, const CubeRect& rect, ITrackCancel* trackCancel) {
  const TileRange range = nimbrel::jobs::FaceTileRange(face, level, rect);
  if (range.Empty()) return S_OK;
  const int fileLevel = layout_.FileLevel(level);
  // A negative resume row or column starts the range at its first tile.
  if (resumeRow_ < 0) resumeRow_ = 0;
  if (resumeColumn_ < 0) resumeColumn_ = 0;
  for (int64_t row = range.firstRow + resumeRow_; row <= range.lastRow; ++row) {
    for (int64_t column = range.firstColumn + resumeColumn_; column <= range.lastColumn; ++column) {
      bool outside = false;
      HRESULT hr = TileFootprint(face, level, row, column, &outside);
      if (FAILED(hr)) return hr;
      // Tiles outside the data set's levels are not made (the writer would
      // answer 1 for them, or fail for feature tiles): passed over, so that
      // only a renderer's overflow ends the call as one.
      const bool outsideLevels =
          fileLevel < layout_.cutLevel || (layout_.maxLevel >= 0 && fileLevel > layout_.maxLevel);
      if (!outside && !outsideLevels &&
          !FileExists(nimbrel::jobs::TilePath(layout_.path, face, fileLevel, row, column))) {
        hr = WriteTile(face, fileLevel, static_cast<LONG>(row), static_cast<LONG>(column), nullptr);
        if (hr != E_PENDING) {
          if (FAILED(hr)) return hr;
          if (hr == S_FALSE) {
            ReportVectorOverflow(fileLevel);
            return S_FALSE;
          }
          ++tilesDone_;
          if (tilesPerCall_ > 0 && tilesDone_ > tilesPerCall_) return S_FALSE;
          if (!GoOn(trackCancel)) return S_FALSE;
        }
      }
      ++resumeColumn_;
    }
    resumeColumn_ = 0;
    ++resumeRow_;
  }
  resumeRow_ = 0;
  return S_OK;
}

HRESULT CacheGenerator::DeleteTiles(const std::string& cachePath, int fromLevel, int toLevel, const CubeRect& rect,
                                    LONG deleteMode, ITrackCancel* trackCancel) {
  std::error_code ec;
  std::filesystem::create_directories(cachePath, ec);
  CacheLockFile lock;
  if (!lock.Take(cachePath + "/lock")) return E_FAIL;
  HRESULT result = S_OK;
  try {
    for (int level = fromLevel; level <= toLevel && result == S_OK; ++level) {
      const int fileLevel = layout_.FileLevel(level);
      for (int face = 0; face < 6 && result == S_OK; ++face) {
        if (!nimbrel::jobs::FaceOverlaps(face, rect)) continue;
        const TileRange range = nimbrel::jobs::FaceTileRange(face, level, rect);
        for (int64_t row = range.firstRow; row <= range.lastRow && result == S_OK; ++row) {
          for (int64_t column = range.firstColumn; column <= range.lastColumn; ++column) {
            bool outside = false;
            const HRESULT hr = TileFootprint(face, level, row, column, &outside);
            if (FAILED(hr)) {
              result = hr;
              break;
            }
            if (!outside) {
              const std::string path = nimbrel::jobs::TilePath(cachePath, face, fileLevel, row, column);
              off_t size = 0;
              if (FileExists(path, &size) && (deleteMode == 1 || size == 0)) ::unlink(path.c_str());
            }
            if (!GoOn(trackCancel)) {
              // A half-deleted area must not be generated over: the caller
              // stops and the next call starts afresh.
              result = S_FALSE;
              break;
            }
          }
        }
      }
    }
  } catch (...) {
    result = E_FAIL;
  }
  lock.ReleaseAndDelete(trackCancel);
  return result;
}

void CacheGenerator::AddAreaPiece(const CubeRect& rect) {
  for (const CubeRect& held : areaPieces_)
    if (held.xmin == rect.xmin && held.xmax == rect.xmax && held.ymin == rect.ymin && held.ymax == rect.ymax) return;
  areaPieces_.push_back(rect);
}

HRESULT CacheGenerator::WalkArea(LONG fromLevel, LONG toLevel, LONG deleteMode, ITrackCancel* trackCancel) {
  layout_.ClampTileLevels(&fromLevel, &toLevel);
  const bool resumePoint = (resumeFace_ >= 1 && resumeFace_ <= 5) || (resumeLevel_ >= 1 && resumeLevel_ <= 31) ||
                           resumeRow_ > 0 || resumeColumn_ > 0;
  if (!resumePoint) {
    for (const CubeRect& rect : areaPieces_) {
      const HRESULT hr = DeleteTiles(layout_.path, fromLevel, toLevel, rect, deleteMode, trackCancel);
      if (hr != S_OK) return hr;
    }
  }
  tilesDone_ = 0;
  topElevationLevel_ = 0;
  // A raster catalog layer is walked with the catalog setting at 1; the
  // value it had is put back on every way out.
  struct CatalogSettingRun {
    nimbrel::om::Ref<ICatalogSetting> setting;
    LONG kept = 0;
    ~CatalogSettingRun() {
      if (setting) setting->put_Value(kept);
    }
  } catalog;
  if (layer_) {
    IUnknown* answer = nullptr;
    if (SUCCEEDED(layer_->QueryInterface(IID_RasterCatalogLayer, reinterpret_cast<void**>(&answer))) && answer) {
      answer->Release();
      if (SUCCEEDED(PlinCreateInstance(CLSID_CatalogSetting, nullptr, CLSCTX_INPROC_SERVER, ICatalogSetting::kIID,
                                       catalog.setting.put_void())) &&
          catalog.setting) {
        catalog.setting->get_Value(&catalog.kept);
        catalog.setting->put_Value(1);
      }
    }
  }
  // The faces of one piece at one level, from the resume face on.
  auto walkFaces = [&](const CubeRect& rect, LONG level) -> HRESULT {
    if (resumeFace_ > 5 || resumeFace_ < 0) resumeFace_ = 0;
    for (; resumeFace_ <= 5; ++resumeFace_) {
      const int face = nimbrel::jobs::kFaceWalkOrder[resumeFace_];
      if (!nimbrel::jobs::FaceOverlaps(face, rect)) continue;
      const HRESULT hr = GenerateLevel(face, level, rect, trackCancel);
      if (hr != S_OK) return hr;
    }
    return S_OK;
  };
  if (layout_.dataType == 1) {
    // Elevation levels run from the top down, each under its
    // "lock_<level>": a lower level is made from its children, so every
    // piece of the area is done at one level before the next level starts
    // (a piece that only touches a face would otherwise make parents whose
    // children another piece has not written yet).
    topElevationLevel_ = layout_.tileLogSize + toLevel;
    if (resumeLevel_ < fromLevel || resumeLevel_ > toLevel) resumeLevel_ = fromLevel;
    while (resumeLevel_ <= toLevel) {
      const LONG level = (fromLevel - resumeLevel_) + toLevel;
      std::error_code ec;
      std::filesystem::create_directories(layout_.path, ec);
      CacheLockFile levelLock;
      levelLock.Take(layout_.path + "/lock_" + std::to_string(level));
      for (const CubeRect& rect : areaPieces_) {
        const HRESULT hr = walkFaces(rect, level);
        if (hr != S_OK) {
          levelLock.ReleaseAndDelete(trackCancel);
          return hr;
        }
      }
      levelLock.ReleaseAndDelete(trackCancel);
      ++resumeLevel_;
    }
  } else {
    for (const CubeRect& rect : areaPieces_) {
      if (resumeLevel_ < fromLevel || resumeLevel_ > toLevel) resumeLevel_ = fromLevel;
      while (resumeLevel_ <= toLevel) {
        const HRESULT hr = walkFaces(rect, resumeLevel_);
        if (hr != S_OK) return hr;
        ++resumeLevel_;
      }
    }
  }
  resumeFace_ = 6;
  resumeLevel_ = 32;
  return S_OK;
}

HRESULT CacheGenerator::DeleteCacheFolder(const std::string& path) {
  namespace fs = std::filesystem;
  if (!nimbrel::jobs::IsPlainCachePath(path)) return E_INVALIDARG;
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::path(path), ec);
  if (ec) return E_INVALIDARG;
  if (!fs::is_regular_file(fs::symlink_status(folder / "voz.xml", ec)) || ec) return E_INVALIDARG;
  // remove_all removes links inside the folder and never follows them.
  fs::remove_all(folder, ec);
  return ec ? E_FAIL : S_OK;
}

HRESULT CacheGenerator::DeleteTilesInArea(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel,
                                          LONG toLevel, ITrackCancel* trackCancel) {
  nimbrel::om::Ref<ILayer> layer;
  nimbrel::om::Ref<IUnknown> context;
  nimbrel::om::Ref<ILayerGlobeProperties> properties;
  HRESULT hr = FetchJobLayer(container, layerIndex, &layer, &context, &properties);
  if (FAILED(hr)) return hr;
  if (!properties) return E_FAIL;
  BSTR folder = nullptr;
  hr = properties->get_CacheFolder(&folder);
  const std::string path = folder != nullptr ? String(std::u16string_view(folder, SysStringLen(folder))).ToUtf8() : "";
  SysFreeString(folder);
  if (FAILED(hr)) return hr;
  if (area == nullptr) return path.empty() ? S_OK : DeleteCacheFolder(path);
  putref_Layer(layer.get());
  putref_LayerProperties(properties.get());
  putref_JobContext(context.get());
  layout_.path = path;
  return DeleteTilesInAreaOf(area, fromLevel, toLevel, trackCancel);
}
