#include "host/DataLayers.h"

#include <filesystem>

#include "layers/IGlobeDocument.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/ObjectStream.h"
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

}  // namespace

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

HRESULT OpenDataLayers(const std::string& file, DllGetClassObjectFn getClassObject, std::vector<ILayer*>* layers) {
  std::error_code ec;
  const std::string path = std::filesystem::absolute(file, ec).lexically_normal().string();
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
  const HRESULT hr = nimbrel::om::OpenLayerFromFile(path.c_str(), &layer);
  if (FAILED(hr) || layer == nullptr) return FAILED(hr) ? hr : E_FAIL;
  layers->push_back(layer);
  return S_OK;
}

}  // namespace nimbrel::host
