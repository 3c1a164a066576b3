// An existing globe cache folder opened as a ready-made layer: the folder
// holding "voz.xml" is found from the path, its data set read by the
// engine, and a layer made whose globe properties describe that cache.
#include <algorithm>
#include <filesystem>
#include <string>

#include "display/Skyvane.h"
#include "framework/Enumerator.h"
#include "framework/ExportedClasses.h"
#include "layers/members/CacheControlFlags.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/String.h"

namespace {

// Only the letters A to Z are folded, by adding 32, so "VOZ.XML" matches "voz.xml" while an
// accented letter must match exactly. An empty tail matches any text.
bool EndsWithoutCase(const std::u16string& text, std::u16string_view tail) {
  // Both sizes are unsigned: without this test a text shorter than the tail would wrap the
  // subtraction below and index far outside the string.
  if (text.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char16_t a = text[text.size() - tail.size() + i], b = tail[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// The folder part of a path: the text before its last separator (empty without one).
std::u16string FolderPart(const std::u16string& path) {
  const size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

// Backslashes become slashes first, so the path also splits into folders where a backslash is an
// ordinary character. The error_code overload makes a failed status query read as "no file"
// instead of throwing.
bool IsFile(const std::u16string& path) {
  std::u16string text = path;
  std::replace(text.begin(), text.end(), u'\\', u'/');
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::path(String(text).ToUtf8()), error);
}

// path with a separator ensured at its end, followed by the description's name.
std::u16string DescriptionIn(const std::u16string& path) {
  String folder(path.c_str());
  EnsureTrailingSeparator(folder);
  return std::u16string(folder.c_str()) + velmar::LayerCacheDescriptionFile().c_str();
}

}  // namespace

// A given path wins over the folder in the properties, which is asked for only when the path is
// null or empty. Success alone does not mean a layer: callers must test the result pointer too.
HRESULT SimpleSkyvane::OpenCacheDataSet(BSTR cachePath, ILayerGlobeProperties* properties, IEnumLayer** result) {
  if (result == nullptr) return E_POINTER;
  // Every answer without a layer leaves a null result, also the S_OK ones.
  *result = nullptr;
  std::u16string path = cachePath ? std::u16string(cachePath) : std::u16string();
  if (path.empty()) {
    if (properties == nullptr) return E_FAIL;
    BSTR folder = nullptr;
    properties->get_CacheFolder(&folder);
    path = folder ? std::u16string(folder) : std::u16string();
    SysFreeString(folder);
  }

  // The folder that holds the description.
  std::u16string folder;
  const std::u16string prefix = velmar::FileUrlPrefix().c_str();
  // The cut piece is exactly as long as the prefix, so the tail comparison amounts to a whole
  // comparison without case.
  if (path.size() >= prefix.size() && EndsWithoutCase(path.substr(0, prefix.size()), prefix)) {
    path.erase(0, prefix.size());
    // A URL has to name the description file itself; unlike the plain paths below, it is not
    // looked up on disk here.
    if (!EndsWithoutCase(path, velmar::LayerCacheDescriptionFile().c_str())) return S_OK;
    folder = FolderPart(path);
  } else if (IsFile(DescriptionIn(path))) {
    folder = path;
  } else if (IsFile(DescriptionIn(FolderPart(path)))) {
    // The path names something beside the description, or the description itself:
    // "C:\cache\voz.xml" fails the first probe, which looks inside it as a folder, and then yields
    // "C:\cache".
    folder = FolderPart(path);
  } else {
    return S_FALSE;
  }

  // One folder, one name: "C:\cache\" and "C:\cache" are the same cache.
  while (folder.size() > 1 && (folder.back() == u'/' || folder.back() == u'\\')) folder.pop_back();
  // The data set lives only for this call. It is a raw pointer, so each return from here on has to
  // go through dropDataSet.
  auto* dataSet = new vozDataSet(engineManager, folder.c_str());
  if (dataLibrary) dataLibrary->SetDataSet(dataSet);
  // The codec keeps no pointer to the data set once it is deleted.
  auto dropDataSet = [&] {
    if (dataLibrary) dataLibrary->SetDataSet(nullptr);
    delete dataSet;
  };
  int version = 0;
  // A rejected version is not an error to the caller: the answer is S_OK with no layer.
  if (!vozDataSet::ValidOldVersion(String(folder.c_str()).ToUtf8().c_str(), 4, &version)) {
    dropDataSet();
    return S_OK;
  }

  ILayer* layer = nullptr;
  // From here hr carries the first failure: later creation steps are skipped, and the pointers
  // that start as null tell the shared cleanup what to release.
  HRESULT hr = PlinCreateInstance(CLSID_RasterLayer, nullptr, CLSCTX_INPROC_SERVER, ILayer::kIID,
                                  reinterpret_cast<void**>(&layer));
  ILayerExtensions* extensions = nullptr;
  if (SUCCEEDED(hr)) hr = layer->QueryInterface(ILayerExtensions::kIID, reinterpret_cast<void**>(&extensions));
  ILayerGlobeProperties* globe = properties;
  if (globe) {
    // This reference balances the Release at the end or in the cleanup, leaving the caller's own
    // untouched. Supplied properties keep their data type, folder and formats; only a newly
    // created object takes them from the data set.
    globe->AddRef();
  } else if (SUCCEEDED(hr)) {
    hr = PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerGlobeProperties::kIID,
                            reinterpret_cast<void**>(&globe));
    if (SUCCEEDED(hr)) {
      const int type = dataSet->GetDataType();
      globe->put_DataType(type);
      BSTR folderText = SysAllocString(folder.c_str());
      globe->put_CacheFolder(folderText);
      SysFreeString(folderText);
      if (type == 0) {
        const int compression = dataSet->GetCompressionType();
        // Types 10 and 11 count as lossy and bring their own quality: 11 with quality 60 stores
        // true and 60, while type 3 stores false and 75.
        const bool lossy = compression == 10 || compression == 11;
        globe->put_LossyCompression(lossy ? VARIANT_TRUE : VARIANT_FALSE,
                                    lossy ? dataSet->GetCompressionQuality() : SHORT(75));
        globe->put_TextureMode(dataSet->GetTextureMode() != 0 ? VARIANT_TRUE : VARIANT_FALSE);
        globe->put_TextureFormat2(dataSet->GetDataFormat() == 2 ? VARIANT_TRUE : VARIANT_FALSE);
      } else if (type == 1) {
        globe->put_ElevationFormat6(dataSet->GetDataFormat() == 6 ? VARIANT_TRUE : VARIANT_FALSE);
      }
    }
  }
  if (FAILED(hr)) {
    if (globe) globe->Release();
    if (extensions) extensions->Release();
    if (layer) layer->Release();
    dropDataSet();
    return hr;
  }

  // Layer, extensions and globe all exist past the failure check. The settings below also change a
  // properties object the caller passed in.
  globe->put_WritingLayerFile(VARIANT_TRUE);
  // The layer is the cache alone: it has no data of its own to be valid with.
  globe->put_ValidWithoutData(VARIANT_TRUE);
  BSTR name = SysAllocString(dataSet->GetName().c_str());
  layer->put_Name(name);
  SysFreeString(name);

  double extent[6] = {0, 0, 0, 0, 0, 0};  // south, north, west, east, low, high
  dataSet->GetExtent(extent);
  IEnvelope* envelope = nullptr;
  // A missing envelope is tolerated: the layer is still returned, just without this extent being
  // set.
  if (SUCCEEDED(PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, IEnvelope::kIID,
                                   reinterpret_cast<void**>(&envelope))) &&
      envelope) {
    // The order changes from south, north, west, east to west, south, east, north: {30, 50, -10,
    // 20} becomes (-10, 30, 20, 50). The heights are left out.
    envelope->PutCoords(extent[2], extent[0], extent[3], extent[1]);
    globe->put_LayerExtent(envelope);
    envelope->Release();
  }

  // The -1 start value marks a flag as not found, in which case both cached settings stay as they
  // were.
  int removalMode = -1, fullyCached = -1;
  ReadCacheControlFlags(folder, &removalMode, &fullyCached);
  if (fullyCached != -1) {
    globe->put_FullyCached(fullyCached != 0 ? VARIANT_TRUE : VARIANT_FALSE);
    globe->put_CacheFully(fullyCached != 0 ? VARIANT_TRUE : VARIANT_FALSE);
  }

  globe->put_CacheStateCarried(VARIANT_TRUE);
  extensions->AddExtension(globe);
  // Stays null if the interface is not supported, and the properties then get a null display.
  IUnknown* display = nullptr;
  GetControllingUnknown()->QueryInterface(MakeGuid("A08BD3FA-8D60-42A3-BD2A-50B013E3F6DA"),
                                          reinterpret_cast<void**>(&display));
  globe->putref_Display(display);
  if (display) display->Release();
  if (ILayerExtentSource* source = nullptr;
      SUCCEEDED(layer->QueryInterface(ILayerExtentSource::kIID, reinterpret_cast<void**>(&source))) && source) {
    IEnvelope* read = nullptr;
    source->get_Extent(&read);
    if (read) read->Release();
    source->Release();
  }
  globe->Release();
  extensions->Release();

  velmar::BaseArray<ILayer*> one;
  one.Add(layer);
  auto* enumerator = new velmar::LayerEnumerator(nullptr, one);
  layer->Release();  // the enumerator holds it
  *result = static_cast<IEnumLayer*>(enumerator);
  // Name, extent and formats have been read out by now, so nothing below needs the data set.
  dropDataSet();
  return S_OK;
}

HRESULT Skyvane::ForwardOpenCacheDataSet(BSTR path, ILayerGlobeProperties* properties, IEnumLayer** result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  // An empty string counts as no path, like null; without properties there is then no folder to
  // fall back on.
  if ((path == nullptr || path[0] == 0) && properties == nullptr) return E_FAIL;
  ISimpleSkyvaneImpl* impl = nullptr;
  // The implementation is reached through the controlling object, and the reference gained is held
  // just for the call. Its answer, S_FALSE included, is passed on unchanged.
  if (FAILED(GetControllingUnknown()->QueryInterface(__uuidof(ISimpleSkyvaneImpl), reinterpret_cast<void**>(&impl))) ||
      impl == nullptr)
    return E_FAIL;
  const HRESULT hr = impl->OpenCacheDataSet(path, properties, result);
  impl->Release();
  return hr;
}

// With no properties to supply a folder, a null or empty path fails, and the layer's properties
// are built from the data set.
HRESULT Skyvane::OpenCacheFolder(BSTR path, IEnumLayer** result) { return ForwardOpenCacheDataSet(path, nullptr, result); }
