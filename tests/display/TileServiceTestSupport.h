#pragma once
// A layer with a tile service of the test's own: a wrapped plain layer
// (for its globe properties) whose tile server answers as told and counts
// its requests, and whose tile source object is whatever the test gives it.
// Tiles "from the folder" are the files of a globe cache folder, as a tile
// service hands them out: the bytes of the tile file.
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "LayerTestSupport.h"
#include "layers/LayerInfo.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/TileSource.h"
#include "platform/orbicon/DataSet.h"
#include "platform/windows/Utf.h"
#include "tilecache/TileFile.h"

namespace tile_service_test {

enum class Reply { kNone, kOneByte, kUniform, kLongLead, kCompressed, kFolder };

inline void PutBytes(const std::vector<uint8_t>& b, VARIANT* out) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(b.size()));
  void* p = nullptr;
  SafeArrayAccessData(a, &p);
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  SafeArrayUnaccessData(a);
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = a;
}

// The tile file of a globe cache folder, empty when there is none.
inline bool ReadFolderTile(const std::u16string& folder, LONG face, LONG level, LONG row, LONG col,
                           std::vector<uint8_t>* bytes) {
  const std::u16string path = FormatTilePath(folder.c_str(), face, level, row, col);
  std::ifstream in(nimbrel::win::Utf16ToUtf8(path), std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

class ServiceLayer final : public ILayerTileService, public layer_test::LayerForwarder<ILayer> {
 public:
  explicit ServiceLayer(IUnknown* inner) : LayerForwarder(inner), innerObject_(inner) { innerObject_->AddRef(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == ILayerTileService::kIID) {
      *ppv = static_cast<ILayerTileService*>(this);
    } else if (riid == ILayer::kIID) {
      *ppv = static_cast<ILayer*>(this);
    } else {
      return innerObject_->QueryInterface(riid, ppv);
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT get_TileSource(IUnknown** source) override {
    if (source == nullptr) return E_POINTER;
    *source = tileSource;
    if (tileSource == nullptr) return S_FALSE;
    tileSource->AddRef();
    return S_OK;
  }
  HRESULT get_DataId(LONG* id) override { return id ? (*id = dataId, S_OK) : E_POINTER; }
  HRESULT get_TileServer(ITileServer** server) override {
    if (server == nullptr) return E_POINTER;
    *server = &server_;
    AddRef();
    return S_OK;
  }
  HRESULT ProbeEmptyTile(LONG, LONG, LONG, LONG, LONG, VARIANT* answer) override {
    VariantInit(answer);
    ++probes;
    if (probeAnswers) PutBytes({1}, answer);
    return S_OK;
  }
  IUnknown* Unknown() { return static_cast<ILayerTileService*>(this); }
  // Not counted: the layer holds it until it goes.
  void SetTileSource(IUnknown* source) {
    if (source) source->AddRef();
    if (tileSource) tileSource->Release();
    tileSource = source;
  }

  Reply reply = Reply::kNone;
  std::vector<uint8_t> compressed;  // the payload of kCompressed
  std::u16string folder;            // the globe cache folder of kFolder
  LONG dataId = 0;
  bool probeAnswers = false;
  std::atomic<int> requests{0}, probes{0};

 private:
  struct Server final : ITileServer {
    explicit Server(ServiceLayer* o) : owner(o) {}
    ServiceLayer* owner;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      if (riid == IID_IUnknown || riid == ITileServer::kIID) {
        *ppv = this;
        AddRef();
        return S_OK;
      }
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ULONG AddRef() override { return owner->AddRef(); }
    ULONG Release() override { return owner->Release(); }
    HRESULT RequestTile(LONG, LONG face, LONG level, LONG row, LONG col, VARIANT* bytes) override {
      VariantInit(bytes);
      ++owner->requests;
      switch (owner->reply) {
        case Reply::kNone: break;
        case Reply::kOneByte: PutBytes({7}, bytes); break;
        case Reply::kUniform: PutBytes({4, 0, 0, 0, 10, 20, 30, 255}, bytes); break;
        case Reply::kLongLead: PutBytes({0xff, 0xff, 0xff, 0x7f, 1, 2, 3}, bytes); break;
        case Reply::kCompressed: PutBytes(owner->compressed, bytes); break;
        case Reply::kFolder: {
          std::vector<uint8_t> tile;
          if (ReadFolderTile(owner->folder, face, level, row, col, &tile)) PutBytes(tile, bytes);
          break;
        }
      }
      return S_OK;
    }
  };
  ~ServiceLayer() override {
    if (tileSource) tileSource->Release();
    innerObject_->Release();
  }
  IUnknown* innerObject_;
  IUnknown* tileSource = nullptr;
  Server server_{this};
  std::atomic<ULONG> refs_{1};
};

// A service layer over a plain raster layer with texture globe properties,
// a texture data set of 64-pixel tiles (compression 9) in the folder, and
// the layer's record bound to the data set, which is connected to the layer.
struct ServiceLayerSetup {
  ServiceLayer* layer = nullptr;
  ILayerOverlaySource* props = nullptr;
  vozDataSet* ds = nullptr;
  LayerInfo* record = nullptr;
};
inline ServiceLayerSetup MakeServiceLayer(vozManager* manager, const std::u16string& folder) {
  ServiceLayerSetup made;
  IUnknown* inner = nullptr;
  PlinCreateInstance(CLSID_RasterLayer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                     reinterpret_cast<void**>(&inner));
  made.layer = new ServiceLayer(inner);
  inner->Release();
  made.props = layer_test::AttachGlobeProperties(made.layer->Unknown(), 0);
  made.ds = new vozDataSet(manager, folder.c_str());
  made.ds->SetDataType(0);
  made.ds->SetTileSize(64);
  made.ds->SetDataFormat(1);
  made.ds->SetCompressionType(9);
  ILayer* asLayer = layer_test::Query<ILayer>(made.layer->Unknown());
  made.record = new LayerInfo();
  made.record->FillFromLayer(asLayer);
  asLayer->Release();
  made.record->dataSet = made.ds;
  made.ds->SetInternalGlobeLayer(made.record);
  made.ds->SetConnection(made.layer->Unknown());
  return made;
}

}  // namespace tile_service_test
