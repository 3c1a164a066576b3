#include "host/DataLayers.h"

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "layers/IGlobeDocument.h"
#include "platform/arborell/SceneLayerTree.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/CustomTileLayer.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/GraphicsLayer.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/RasterCatalogLayer.h"
#include "platform/objectmodel/SceneLayer3DProperties.h"
#include "platform/objectmodel/ImageService.h"
#include "platform/objectmodel/MapService.h"
#include "platform/objectmodel/Surface.h"
#include "platform/objectmodel/TiledServiceLayer.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Utf.h"
#include "platform/windows/WinError.h"

namespace nimbrel::host {
namespace {

using nimbrel::om::Ref;
constexpr CLSID kGlobeDocumentClass = MakeGuid("BDB85D20-0285-4E2B-BBD9-DB44638CA326");

std::u16string U16(const std::string& text) { return nimbrel::win::Utf8ToUtf16(text); }

HRESULT ReadGlobeDocument(const std::string& path, DllGetClassObjectFn getClassObject, std::vector<ILayer*>* layers) {
  Ref<IClassFactory> factory;
  HRESULT hr = getClassObject(kGlobeDocumentClass, IID_IClassFactory, factory.put_void());
  if (FAILED(hr)) return hr;
  Ref<IGlobeDocument2> document;
  if (FAILED(hr = factory->CreateInstance(nullptr, IGlobeDocument2::kIID, document.put_void()))) return hr;
  BSTR name = SysAllocString(U16(path).c_str());
  hr = document->OpenDocument(name);
  SysFreeString(name);
  if (FAILED(hr)) return hr;
  LONG count = 0;
  document->get_LayerCount(&count);
  for (LONG i = 0; i < count; ++i) {
    ILayer* layer = nullptr;
    if (SUCCEEDED(document->get_Layer(i, &layer)) && layer != nullptr) layers->push_back(layer);
  }
  document->Close();
  return S_OK;
}

// A layer of no data of its own, named, with globe properties of the data
// type that count it as valid without data.
HRESULT DatalessLayer(const std::string& name, LONG type, Ref<ILayer>* layer, Ref<ILayerGlobeProperties>* properties) {
  HRESULT hr = PlinCreateInstance(CLSID_RasterLayer, nullptr, CLSCTX_INPROC_SERVER, ILayer::kIID, layer->put_void());
  if (FAILED(hr)) return hr;
  BSTR layerName = SysAllocString(U16(name).c_str());
  (*layer)->put_Name(layerName);
  SysFreeString(layerName);
  if (FAILED(hr = AttachGlobeProperties(layer->get(), type, properties->put()))) return hr;
  (*properties)->put_ValidWithoutData(VARIANT_TRUE);
  return S_OK;
}

// A globe cache folder drawn as it stands: a layer of no data of its own
// whose globe properties name the folder, of the data type its "voz.xml"
// says (an image when it says none), named after the folder.
HRESULT OpenCacheFolder(const std::filesystem::path& folder, std::vector<ILayer*>* layers) {
  std::ifstream in(folder / "voz.xml", std::ios::binary);
  if (!in) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  long type = 0;
  std::smatch found;
  if (std::regex_search(text, found, std::regex("<DataType>\\s*(-?[0-9]{1,9})\\s*</DataType>")))
    type = std::stol(found[1].str());
  Ref<ILayer> layer;
  Ref<ILayerGlobeProperties> properties;
  // The cache is all there is: the layer counts as valid without its data.
  const HRESULT hr = DatalessLayer(folder.filename().string(), type, &layer, &properties);
  if (FAILED(hr)) return hr;
  BSTR path = SysAllocString(U16(folder.string()).c_str());
  properties->put_CacheFolder(path);
  SysFreeString(path);
  layers->push_back(layer.detach());
  return S_OK;
}

// Globe properties of kind 2 for a feature layer, draped (drawn as a map
// into image tiles) or not (its features become feature tiles).
HRESULT AttachFeatureProperties(ILayer* layer, bool draped) {
  Ref<ILayerGlobeProperties> properties;
  const HRESULT hr = AttachGlobeProperties(layer, 2, properties.put());
  if (SUCCEEDED(hr)) properties->put_Draped(draped ? VARIANT_TRUE : VARIANT_FALSE);
  return hr;
}

// A feature file's layer as vector features: not draped, so that its
// features become feature tiles of their own rather than image tiles.
HRESULT OpenVectorLayer(const std::string& file, std::vector<ILayer*>* layers) {
  std::error_code ec;
  const std::string path = std::filesystem::absolute(file, ec).lexically_normal().string();
  if (!std::filesystem::is_regular_file(path, ec)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  Ref<ILayer> layer;
  HRESULT hr = nimbrel::om::OpenLayerFromFile(path.c_str(), layer.put());
  if (FAILED(hr) || !layer) return FAILED(hr) ? hr : E_FAIL;
  if (!nimbrel::om::QueryAs<IFeatureLayer>(layer.get())) {
    std::fprintf(stderr, "nimbrel: %s: not a feature file\n", file.c_str());
    return E_INVALIDARG;
  }
  if (FAILED(hr = AttachFeatureProperties(layer.get(), false))) return hr;
  layers->push_back(layer.detach());
  return S_OK;
}

// A scene layer package (".slpk") or folder (one holding the scene layer
// document) drawn as a multi-LOD 3D layer: a layer of no data of its own
// whose multi-LOD tree is the scene layer, named after the file.
bool IsSceneLayer(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return std::filesystem::is_regular_file(path / "3dSceneLayer.json.gz", ec) ||
           std::filesystem::is_regular_file(path / "3dSceneLayer.json", ec);
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".slpk" && std::filesystem::is_regular_file(path, ec);
}

HRESULT OpenSceneLayer(const std::filesystem::path& path, std::vector<ILayer*>* layers) {
  // One the display could not draw is refused here, with its reason.
  std::string why;
  if (!MLT::SceneLayerTree::Open(String(U16(path.string()).c_str()), &why)) {
    std::fprintf(stderr, "nimbrel: %s: %s\n", path.string().c_str(), why.c_str());
    return E_FAIL;
  }
  Ref<I3DProperties> settings(nimbrel::om::CreateSceneLayer3DProperties(U16(path.string())), false);
  if (!settings) return E_OUTOFMEMORY;
  Ref<ILayer> layer;
  Ref<ILayerGlobeProperties> properties;
  HRESULT hr = DatalessLayer(path.stem().string(), 4, &layer, &properties);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = nimbrel::om::QueryAs<ILayerExtensions>(layer.get())->AddExtension(settings.get()))) return hr;
  layers->push_back(layer.detach());
  return S_OK;
}

}  // namespace

HRESULT AttachGlobeProperties(ILayer* layer, LONG kind, ILayerGlobeProperties** out) {
  if (out != nullptr) *out = nullptr;
  Ref<ILayerGlobeProperties> properties;
  HRESULT hr = PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER,
                                  ILayerGlobeProperties::kIID, properties.put_void());
  if (FAILED(hr)) return hr;
  Ref<ILayerExtensions> extensions = nimbrel::om::QueryAs<ILayerExtensions>(layer);
  if (!extensions) return E_NOINTERFACE;
  properties->put_DataType(kind);
  if (FAILED(hr = extensions->AddExtension(properties.get()))) return hr;
  if (out != nullptr) *out = properties.detach();
  return S_OK;
}

HRESULT ReadLayerFile(const std::string& path, ILayer** layer) {
  Ref<IStorage> storage;
  HRESULT hr = StgOpenStorage(U16(path).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, storage.put());
  if (FAILED(hr)) return hr;
  Ref<IStream> stream;
  if (FAILED(hr = storage->OpenStream(u"Layer", nullptr, STGM_SHARE_EXCLUSIVE, 0, stream.put()))) return hr;
  Ref<IObjectStream> objects;
  hr = PlinCreateInstance(CLSID_ObjectStream, nullptr, CLSCTX_INPROC_SERVER, IObjectStream::kIID, objects.put_void());
  if (FAILED(hr)) return hr;
  objects->putref_Stream(stream.get());
  hr = objects->LoadObject(ILayer::kIID, nullptr, reinterpret_cast<void**>(layer));
  if (hr == S_FALSE) hr = E_FAIL;  // a layer file without its layer
  return hr;
}

HRESULT OpenDataLayers(const std::string& file, DllGetClassObjectFn getClassObject, std::vector<ILayer*>* layers,
                       PlainVectorFiles plain) {
  if (file.rfind("graphics:", 0) == 0) {
    std::error_code ec;
    const std::string path = std::filesystem::absolute(file.substr(9), ec).lexically_normal().string();
    if (!std::filesystem::is_regular_file(path, ec)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    ILayer* layer = nullptr;
    HRESULT hr = nimbrel::om::OpenGraphicsLayerFromFile(path.c_str(), &layer);
    if (FAILED(hr) || layer == nullptr) return FAILED(hr) ? hr : E_FAIL;
    // Graphics are drawn into image tiles.
    AttachGlobeProperties(layer, 0, nullptr);
    layers->push_back(layer);
    return S_OK;
  }
  const bool tiles = file.rfind("tiles:", 0) == 0, wms = file.rfind("wms:", 0) == 0,
             image = file.rfind("image:", 0) == 0;
  if (tiles || wms || image) {
    ILayer* layer = nullptr;
    std::string why;
    const HRESULT hr = tiles ? nimbrel::om::CreateTiledServiceLayer(file.substr(6), &layer, &why)
                       : wms ? nimbrel::om::CreateMapServiceLayer(file.substr(4), -1, &layer, &why)
                             : nimbrel::om::CreateImageServiceLayer(file.substr(6), &layer, &why);
    if (FAILED(hr) || layer == nullptr) {
      std::fprintf(stderr, "nimbrel: %s\n", why.c_str());
      return FAILED(hr) ? hr : E_FAIL;
    }
    layers->push_back(layer);
    return S_OK;
  }
  if (file.rfind("vector:", 0) == 0) return OpenVectorLayer(file.substr(7), layers);
  if (file.rfind("surface:", 0) == 0) {
    // A DEM raster as a TIN surface; a vector file as a feature layer whose
    // features carry the heights of a surface.
    std::error_code ec;
    const std::string path = std::filesystem::absolute(file.substr(8), ec).lexically_normal().string();
    if (!std::filesystem::is_regular_file(path, ec)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    ILayer* layer = nullptr;
    HRESULT hr = nimbrel::om::OpenTinSurfaceLayer(path.c_str(), &layer);
    if (FAILED(hr) && SUCCEEDED(hr = nimbrel::om::OpenLayerFromFile(path.c_str(), &layer)) &&
        FAILED(hr = nimbrel::om::GiveFeatureLayerSurface(layer))) {
      layer->Release();
      layer = nullptr;
    }
    if (FAILED(hr) || layer == nullptr) return FAILED(hr) ? hr : E_FAIL;
    layers->push_back(layer);
    return S_OK;
  }
  if (file.rfind("catalog:", 0) == 0 || file.rfind("custom:", 0) == 0) {
    // A tile index opened as a raster catalog layer; a raster served as
    // finished cube-face tiles by a custom tile provider (capability 2).
    const bool catalog = file[1] == 'a';
    const std::string named = file.substr(catalog ? 8 : 7);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(named, ec)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    ILayer* layer = nullptr;
    HRESULT hr = E_FAIL;
    if (catalog) {
      hr = nimbrel::om::OpenRasterCatalogLayer(named.c_str(), &layer);
    } else {
      Ref<ILayerDrawingKind> custom;
      hr = nimbrel::om::CreateCustomTileLayer(named.c_str(), 2, 0.0, custom.put());
      if (SUCCEEDED(hr)) hr = custom->QueryInterface(ILayer::kIID, reinterpret_cast<void**>(&layer));
    }
    if (FAILED(hr) || layer == nullptr) return FAILED(hr) ? hr : E_FAIL;
    layers->push_back(layer);
    return S_OK;
  }
  std::error_code ec;
  const std::string path = std::filesystem::absolute(file, ec).lexically_normal().string();
  if (std::filesystem::is_directory(path, ec) && std::filesystem::is_regular_file(std::filesystem::path(path) / "voz.xml", ec))
    return OpenCacheFolder(std::filesystem::path(path), layers);
  if (IsSceneLayer(path)) return OpenSceneLayer(std::filesystem::path(path), layers);
  if (!std::filesystem::is_regular_file(path, ec)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (std::filesystem::path(path).extension() == ".lyr") {
    ILayer* layer = nullptr;
    const HRESULT hr = ReadLayerFile(path, &layer);
    if (FAILED(hr) || layer == nullptr) return FAILED(hr) ? hr : E_FAIL;
    layers->push_back(layer);
    return S_OK;
  }
  if (StgIsStorageFile(U16(path).c_str()) == S_OK) return ReadGlobeDocument(path, getClassObject, layers);
  ILayer* layer = nullptr;
  HRESULT hr = nimbrel::om::OpenLayerFromFile(path.c_str(), &layer);
  if (FAILED(hr) || layer == nullptr) return FAILED(hr) ? hr : E_FAIL;
  if (Ref<IFeatureLayer> features = nimbrel::om::QueryAs<IFeatureLayer>(layer);
      features && plain != PlainVectorFiles::kAsOpened) {
    // A vector file on its own is laid on the globe with the layer's
    // default renderer: drawn as a map into image tiles, or as features.
    if (FAILED(hr = AttachFeatureProperties(layer, plain == PlainVectorFiles::kDraped))) {
      layer->Release();
      return hr;
    }
  }
  layers->push_back(layer);
  return S_OK;
}

bool IsGlobeCacheArgument(const std::string& file) {
  if (file.size() >= 5) {
    std::string prefix = file.substr(0, 5);
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix == "file:") return true;
  }
  std::error_code ec;
  return std::filesystem::is_directory(file, ec) && !IsSceneLayer(file);
}

}  // namespace nimbrel::host
