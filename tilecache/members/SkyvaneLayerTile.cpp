// One tile of a layer as its data source makes it, for host tools: the
// display's tile production (GetTileFromDataSource) run as the tile loading
// runs it for a tile it does not find in the cache, without the cache, the
// elevation stitching or the pixel conversions that come after it there.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "display/EngineCallbacks.h"
#include "display/Heartbeat.h"
#include "display/ILayerTileProduction.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/com/SafeArray.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/windows/Sync.h"
#include "tilecache/TileLoadingLock.h"

namespace {

// A tear-off of the display: it holds the display for its lifetime and
// answers every other interface through it.
class LayerTileProduction final : public ILayerTileProduction {
 public:
  explicit LayerTileProduction(Skyvane* display) : display_(display) { Outer()->AddRef(); }
  ~LayerTileProduction() { Outer()->Release(); }
  LayerTileProduction(const LayerTileProduction&) = delete;
  LayerTileProduction& operator=(const LayerTileProduction&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == ILayerTileProduction::kIID) {
      *ppv = static_cast<ILayerTileProduction*>(this);
      AddRef();
      return S_OK;
    }
    return Outer()->QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return ++count_; }
  ULONG Release() override {
    const ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetLayerDataSet(ILayer* layer, vozDataSet** dataSet) override {
    if (dataSet == nullptr) return E_POINTER;
    *dataSet = nullptr;
    if (layer == nullptr) return E_INVALIDARG;
    LayerInfo* record = display_->FindLayerInfo(layer);
    if (record == nullptr || record->dataSet == nullptr) return E_INVALIDARG;
    *dataSet = record->dataSet;
    return S_OK;
  }

  HRESULT ProduceLayerTile(ILayer* layer, LONG face, LONG level, LONG row, LONG column, VARIANT* bytes, LONG* size,
                           VARIANT_BOOL* hasData, VARIANT_BOOL* uniform) override {
    if (bytes == nullptr || size == nullptr || hasData == nullptr || uniform == nullptr) return E_POINTER;
    VariantInit(bytes);
    *size = 0;
    *hasData = VARIANT_FALSE;
    *uniform = VARIANT_FALSE;
    vozDataSet* ds = nullptr;
    HRESULT hr = GetLayerDataSet(layer, &ds);
    if (FAILED(hr)) return hr;
    // Texture and elevation levels below the tile log size hold no tiles;
    // feature tiles of those levels are one a face.
    const int type = ds->GetDataType(), tileLog = ds->GetTileLogSize();
    const int cut = type <= 1 ? std::max(ds->GetCutLevel(), tileLog) : ds->GetCutLevel();
    if (face < 0 || face > 5 || level < cut || level > 31 || row < 0 || column < 0) return E_INVALIDARG;
    const int gridLevel = std::clamp(static_cast<int>(level) - tileLog, 0, 30);
    if (row >> gridLevel != 0 || column >> gridLevel != 0) return E_INVALIDARG;

    // The work buffers and the codec are the tile loading's: its lock is held.
    CRITICAL_SECTION* lock = TileLoadingLock();
    EnterCriticalSection(lock);
    struct Unlock {
      CRITICAL_SECTION* lock;
      ~Unlock() { LeaveCriticalSection(lock); }
    } unlock{lock};
    DataLibrary* codec = display_->dataLibrary;
    if (codec == nullptr) return E_FAIL;
    const int tileSize = ds->GetTileSize();
    if (!display_->GrowWorkBuffers((tileSize + 1) * (tileSize + 1) * 4)) return E_OUTOFMEMORY;
    codec->PutUncompressTo5551(ds->GetDataFormat() == 2);
    codec->PutVersion(ds->GetVersion());
    uint8_t* produced = display_->workBuffers[1];
    int producedSize = 0;
    bool has = true, same = false;
    SetInPlaceTileFlag(true);
    hr = GetTileFromDataSource(display_, false, ds, &produced, &producedSize, static_cast<int>(face),
                               static_cast<int>(level), static_cast<int>(row), static_cast<int>(column), &has, &same);
    SetInPlaceTileFlag(false);
    *size = producedSize;
    *hasData = has ? VARIANT_TRUE : VARIANT_FALSE;
    *uniform = same ? VARIANT_TRUE : VARIANT_FALSE;
    const int count = std::abs(producedSize);
    if (SUCCEEDED(hr) && produced != nullptr && count > 0) {
      SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(count));
      void* target = nullptr;
      if (array == nullptr || FAILED(SafeArrayAccessData(array, &target))) {
        if (array != nullptr) SafeArrayDestroy(array);
        return E_OUTOFMEMORY;
      }
      std::memcpy(target, produced, static_cast<size_t>(count));
      SafeArrayUnaccessData(array);
      bytes->vt = VT_ARRAY | VT_UI1;
      bytes->parray = array;
    }
    return hr;
  }

 private:
  IUnknown* Outer() { return static_cast<ISkyvane3*>(display_); }

  Skyvane* display_;
  std::atomic<ULONG> count_{1};
};

}  // namespace

HRESULT MakeLayerTileProduction(Skyvane* display, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (display == nullptr) return E_NOINTERFACE;
  *out = static_cast<ILayerTileProduction*>(new LayerTileProduction(display));
  return S_OK;
}
