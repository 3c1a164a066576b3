// The layer's data set and its cache folder: which folder holds the layer's
// cache, whether the cache there fits the layer, opening or creating the
// data set, and carrying the cache's state back into the layer.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "display/Skyvane.h"
#include "layers/members/CacheControlFlags.h"
#include "layers/members/LayerQuery.h"
#include "framework/SettingsKey.h"
#include "layers/LayerInfo.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/CachePackage.h"
#include "platform/objectmodel/GraphicsSettings.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "tilecache/CacheControl.h"

namespace fs = std::filesystem;

using layer_query::Answers;
using layer_query::AnswersAny;
using layer_query::Held;
using layer_query::QueryAs;

namespace {

// Byte offsets into the ground overlay image, a buffer of vozDataSet::kGroundOverlaySize bytes.
// The fields there are read and written with memcpy, so the offsets must match the layout the data
// set expects.
constexpr size_t kLayerPointerOffset = 2376;
constexpr size_t kOverlayKindOffset = 1064;
// The overlay kind that takes the video path; when a data set is created, kinds 1 to 4 go through
// SetGroundOverlay alone.
constexpr int kOverlayVideo = 5;


// A folder path of the system (backslashes allowed) as a file path here.
fs::path FilePath(std::u16string_view folder) {
  // The slashes are turned before fs::path sees the text, because where backslash is not a
  // separator a\b would be a single name. Example: C:\cache\roads becomes C:/cache/roads.
  std::u16string text(folder);
  std::replace(text.begin(), text.end(), u'\\', u'/');
  return fs::path(String(text).ToUtf8());
}

// A folder counts as a cache when it holds a regular file voz.xml. The empty folder is ruled out
// first, since its path would be plain voz.xml in the working directory. With the error_code
// overload a folder that cannot be read gives false instead of an exception.
bool HasDescription(std::u16string_view folder) {
  std::error_code error;
  return !folder.empty() && fs::is_regular_file(FilePath(folder) / "voz.xml", error);
}

// Folds only A to Z, by adding 32 (A, 65, becomes a, 97); other letters must match exactly. The
// length test comes first so that b[i] stays within b.
bool SameWithoutCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Copies at most size bytes of a byte array (VT_ARRAY | VT_UI1) to out;
// the rest of out stays as it was.
HRESULT CopyByteArray(const VARIANT& value, void* out, size_t size) {
  if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr) return E_INVALIDARG;
  SAFEARRAY* array = value.parray;
  // These start values describe an empty array, so bounds that could not be read give a count of
  // 0. Bounds 0 and 99 give 100 bytes.
  LONG lower = 0, upper = -1;
  SafeArrayGetLBound(array, 1, &lower);
  SafeArrayGetUBound(array, 1, &upper);
  const size_t count = upper >= lower ? static_cast<size_t>(upper - lower + 1) : 0;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data)) || (data == nullptr && count > 0)) return E_FAIL;
  // The smaller of the two lengths is copied: a longer array cannot run past out, and a shorter
  // one leaves the tail, which callers fill with defaults beforehand.
  if (count > 0) std::memcpy(out, data, std::min(count, size));
  SafeArrayUnaccessData(array);
  return S_OK;
}

// A new byte array of the bytes in a VARIANT.
HRESULT MakeByteArray(const void* bytes, size_t size, VARIANT* out) {
  VariantInit(out);
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(size));
  if (array == nullptr) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data)) || data == nullptr) {
    SafeArrayDestroy(array);
    return E_FAIL;
  }
  std::memcpy(data, bytes, size);
  SafeArrayUnaccessData(array);
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = array;
  return S_OK;
}

// The default video overlay state: flags 0, 1, 0; then 2000, 2000, 1, 0.
void DefaultVideoState(uint8_t (&state)[vozDataSet::kVideoStateSize]) {
  std::memset(state, 0, sizeof state);
  state[1] = 1;
  // The four doubles fill bytes 8 to 39 of the state; bytes 2 to 7 and whatever follows stay zero.
  const double values[4] = {2000.0, 2000.0, 1.0, 0.0};
  std::memcpy(state + 8, values, sizeof values);
}

// A bounded decimal number after the prefix of a line; false when the line
// is something else or the number does not fit.
bool ParseCountedLine(std::string_view line, std::string_view prefix, int* value) {
  if (line.substr(0, prefix.size()) != prefix) return false;
  line.remove_prefix(prefix.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  int v = 0;
  // from_chars skips no blanks itself, hence the loop above. A number too large for int sets
  // error, and a line without digits leaves end at the start; both are refused.
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (error != std::errc() || end == line.data()) return false;
  *value = v;
  return true;
}

}  // namespace

// Both results start at -1, meaning not known, and stay so when the file or a line is missing. The
// lines are expected in a fixed order: "Removal mode: 2" then "Fully cached: 1" gives 2 and 1, but
// if the first line does not parse, the second is not looked at.
void ReadCacheControlFlags(std::u16string_view folder, int* removalMode, int* fullyCached) {
  *removalMode = -1;
  *fullyCached = -1;
  std::ifstream in(FilePath(folder) / "CacheControl.dat", std::ios::binary);
  if (!in) return;
  char buffer[512] = {};
  // At most 511 bytes are read. A shorter file sets the stream's fail state yet its bytes are in
  // the buffer, so gcount gives the length and the stream is not tested again.
  in.read(buffer, sizeof buffer - 1);
  std::string_view text(buffer, static_cast<size_t>(in.gcount()));
  auto nextLine = [&text]() {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line has no newline, so end is npos; npos + 1 wraps to 0 and would hand out the
    // same line again, hence the separate case that empties text.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  if (!ParseCountedLine(nextLine(), "Removal mode:", removalMode)) return;
  ParseCountedLine(nextLine(), "Fully cached:", fullyCached);
}

namespace {

// The object model's environment object, told (op 25) that layer data is
// about to be read; a missing object is no error.
void PrepareEnvironment() {
  IGraphicsSettings* environment = nullptr;
  PlinCreateInstance(CLSID_GraphicsSettings, nullptr, CLSCTX_INPROC_SERVER, IGraphicsSettings::kIID,
                     reinterpret_cast<void**>(&environment));
  // The pointer, not the result code, decides whether there is an object to tell.
  if (environment == nullptr) return;
  environment->PrepareLayerData(VARIANT_TRUE);
  environment->Release();
}

// The drawing kind the layer answers (preset, as it is asked), or -1.
LONG DrawingKind(IUnknown* layer, LONG preset) {
  Held<ILayerDrawingKind> kind(layer, ILayerDrawingKind::kIID);
  if (!kind) return -1;
  LONG value = preset;
  kind->get_DrawingFlags(&value);
  return value;
}

}  // namespace

// Different names can end up the same: "a b" and "a-b" both become "a_b". Example: "Roads (v1.2)"
// becomes "Roads__v1_2_".
std::u16string SanitizeCacheName(std::u16string name) {
  // space ( ) - . / : and backslash become '_'.
  constexpr uint64_t kMask = 0x100000000400E301ull;
  for (char16_t& c : name) {
    // Bit n of the mask stands for character 32 + n: bit 0 is the space, bit 60 the backslash
    // (92). Characters below 32 wrap to a huge unsigned value, and the test against 61 rejects
    // them and keeps the shift within 64 bits.
    const unsigned code = static_cast<unsigned>(c) - 32u;
    if (code < 61u && ((kMask >> code) & 1u) != 0) c = u'_';
  }
  return name;
}

// Builds the image in layers, each overwriting the one before: zeros, the default parameters, the
// bytes the layer stores, and last the layer's address. After a failure the image is incomplete
// and must not be passed on.
HRESULT Skyvane::ReadOverlayImage(ILayerGlobeProperties* properties, ILayer* layer, uint8_t* image) {
  std::memset(image, 0, vozDataSet::kGroundOverlaySize);
  DataSetParams defaults;
  DataSetParams::Init(&defaults);
  std::memcpy(image, &defaults, sizeof defaults);
  Held<ILayerOverlaySource> overlay(properties, ILayerOverlaySource::kIID);
  VARIANT value;
  VariantInit(&value);
  if (overlay) overlay->get_OverlayParameters(&value);
  // Outside input: at most the array's length; the defaults stay for the
  // rest, and for a layer that stores no image at all.
  const HRESULT hr = value.vt == VT_EMPTY ? S_OK : CopyByteArray(value, image, vozDataSet::kGroundOverlaySize);
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  const uint64_t pointer = reinterpret_cast<uintptr_t>(layer);
  // Written after the stored bytes are copied, because those may cover this offset and would put
  // an old address there. The value is 8 bytes wide whatever the pointer size.
  std::memcpy(image + kLayerPointerOffset, &pointer, sizeof pointer);
  return S_OK;
}

// Used when an existing cache is opened. The ground overlay is set for a non-zero kind unless the
// layer is tiled; the video state is set only for kind 5. A layer with the video interface must
// hold its state as a byte array, otherwise the call fails whatever its overlay kind.
HRESULT Skyvane::ApplyOverlayState(ILayerGlobeProperties* properties, ILayer* layer, vozDataSet* dataSet,
                                   bool tiledLayer) {
  uint8_t image[vozDataSet::kGroundOverlaySize];
  if (const HRESULT hr = ReadOverlayImage(properties, layer, image); FAILED(hr)) return hr;
  int32_t kind = 0;
  std::memcpy(&kind, image + kOverlayKindOffset, sizeof kind);
  if (kind != 0 && !tiledLayer) dataSet->SetGroundOverlay(image);
  if (Held<ILayerVideoOverlay> video(layer, ILayerVideoOverlay::kIID); video) {
    uint8_t state[vozDataSet::kVideoStateSize];
    // The defaults go in first because the stored array may be shorter than the state.
    DefaultVideoState(state);
    VARIANT value;
    VariantInit(&value);
    video->get_VideoState(&value);
    const HRESULT hr = CopyByteArray(value, state, sizeof state);
    VariantClear(&value);
    if (FAILED(hr)) return hr;
    if (kind == kOverlayVideo) dataSet->SetVideoOverlayState(state);
  }
  return S_OK;
}

// Hands over the layer's overlay list only when the layer has the interface, bit 2 of its drawing
// flags is set and its status is not negative. In the other cases the data set is left as it was.
void Skyvane::SetDataSetGroundOverlays(ILayer* layer, vozDataSet* dataSet) {
  Held<ILayerGroundOverlays> overlays(layer, ILayerGroundOverlays::kIID);
  if (!overlays || dataSet == nullptr) return;
  if ((DrawingKind(layer, 4) & 2) == 0) return;
  // Starts negative so that a call that writes nothing counts as no overlays.
  LONG status = -1;
  overlays->get_Status(&status);
  if (status < 0) return;
  Held<IUnknown> unknown(overlays.p, IID_IUnknown);
  dataSet->SetGroundOverlayList(unknown.p);
}

// Takes the usage known so far for the folder's cache root, passes it through the walk over the
// folder, then writes it to the cache control. A tracked root takes its figure from the running
// total and must store it back there too; an untracked one is asked of the accounting by name.
void Skyvane::AddFolderToCacheUsage(const char16_t* folder) {
  const std::u16string name = GetCacheRootName(folder ? folder : u"");
  BString rootName{std::u16string_view(name)};
  double usage = 0.0;
  const bool tracked = IsTrackedCacheName(cacheAccounting, rootName.Copy());
  if (!tracked) usage = cacheAccounting.GetFolderCacheUsage(name.c_str(), false);
  else usage = GetTrackedCacheUsage();
  WalkCacheFolder(cacheAccounting, folder, usage, CacheWalkMode{false});
  if (tracked) SetTrackedCacheUsage(usage);
  WriteCacheControl(rootName.Copy(), usage, cacheAccounting.cacheControlMonth);
}

// Returns 0 when dataSet is ready, 1 when the layer or cache cannot be used, or the failed HRESULT
// of an overlay step. A result other than 0 says nothing about dataSet, which may be untouched,
// null or set. An existing cache that fits is opened and the method ends there; otherwise a new
// data set is made if createIfMissing allows it. cacheFolder is also an output: it changes when
// the cache is found under the cache root.
int32_t Skyvane::CreateDataSetForLayer(ILayer* layer, bool createIfMissing, bool updateLayerFromCache,
                                       bool forSelection, BString& cacheFolder, vozDataSet*& dataSet) {
  // A. The gate.
  if (engineManager == nullptr || layer == nullptr) return 1;
  std::u16string folder(cacheFolder.View());
  // The name ".." has to be refused here, since it would pass the directory test below as the
  // parent folder.
  if (folder.empty() || SameWithoutCase(folder, u"..") || SameWithoutCase(folder, u"??")) return 1;
  std::error_code error;
  if (!fs::is_directory(FilePath(folder), error)) return 1;
  BString layerName;
  layer->get_Name(&layerName);
  // This form of the name serves twice: as the folder name under the cache root and as the data
  // set's name.
  const std::u16string sanitised = SanitizeCacheName(std::u16string(layerName.View()));
  Held<ILayerGlobeProperties> properties;
  if (GetLayerGlobeProperties(layer, properties.put()) != S_OK || !properties) return 1;
  Held<ILayerCacheSettings> settings(properties.p, ILayerCacheSettings::kIID);
  // A layer that answers this interface gets its data through a connection and a packaged cache;
  // the drawing flags, overlay list and full caching below are for the others.
  Held<IUnknown> provider(layer, IID_CachePackageProvider);
  const bool tiledLayer = Answers(layer, IID_TiledLayer2);
  PrepareEnvironment();

  // B. Find the cache.
  dataSet = nullptr;
  bool found = HasDescription(folder);
  // The second place to look is the cache path of the options plus the cleaned layer name:
  // C:\cache and "Roads (v1.2)" give C:\cache\Roads__v1_2_. A selection data set is not looked for
  // there.
  if (!found && !forSelection) {
    BString root;
    if (options) options->GetCachePath(&root);
    std::u16string candidate(root.View());
    candidate += u"\\";
    candidate += sanitised;
    // With an empty root the candidate would start at a bare backslash, so it must not be accepted
    // even if such a folder exists.
    if (!root.IsEmpty() && HasDescription(candidate)) {
      found = true;
      folder = candidate;
      BString stored{std::u16string_view(folder)};
      // The new place is written to the layer and to the caller's variable, so that both agree
      // with the folder opened below.
      properties->put_CacheFolder(stored);
      cacheFolder = stored;
    }
  }
  LONG declared = -1;
  properties->get_DataType(&declared);

  vozDataSet* rejected = nullptr;
  if (found) {
    // B'. Open the existing cache.
    dataSet = new vozDataSet(engineManager, folder.c_str());
    const int cacheType = dataSet->GetDataType();
    dataSet->SetIsSelection(forSelection);
    if (forSelection) dataSet->SetOptimizeOnDemand(true);
    bool fits = cacheType == declared;
    // A cache of another type can still serve: type 4 if the layer says its vector cache serves
    // any type, type 0 if the layer is draped. A draped layer of type 3 thus accepts a cache of
    // type 0, while a cache of type 1 fits only a layer of type 1.
    if (!fits) {
      VARIANT_BOOL anyType = 0;
      if (cacheType == 4) properties->get_VectorCacheServesAnyType(&anyType);
      else if (cacheType == 0) properties->get_Draped(&anyType);
      fits = anyType != 0 && (cacheType == 4 || cacheType == 0);
    }
    if (fits) {
      dataSet->SetName(sanitised.c_str());
      if (!provider) {
        if (DrawingKind(layer, 1) & 4) dataSet->SetIsOpenGL(true);
        SetDataSetGroundOverlays(layer, dataSet);
      } else {
        dataSet->SetConnection(provider.p);
      }
      if (!forSelection) UpdateLayerExtent(layer, dataSet);
      BString used{std::u16string_view(folder)};
      // Without the update the layer keeps its own settings and only its file is saved.
      if (!updateLayerFromCache) {
        SaveLayerFile(layer, used, false);
        return 0;
      }
      if (cacheType == 0) {
        VARIANT_BOOL lossy = 0;
        SHORT quality = 0;
        // The layer's quality is read first so that switching lossy off can hand the same quality
        // back.
        properties->get_LossyCompression(&lossy, &quality);
        const int compression = dataSet->GetCompressionType();
        // Types 10 and 11 are taken as lossy and bring the cache's own quality with them.
        if (compression == 10 || compression == 11)
          properties->put_LossyCompression(VARIANT_TRUE, dataSet->GetCompressionQuality());
        else
          properties->put_LossyCompression(VARIANT_FALSE, quality);
        properties->put_TextureMode(dataSet->GetTextureMode() != 0 ? VARIANT_TRUE : VARIANT_FALSE);
        properties->put_TextureFormat2(dataSet->GetDataFormat() == 2 ? VARIANT_TRUE : VARIANT_FALSE);
        if (const HRESULT hr = ApplyOverlayState(properties.p, layer, dataSet, tiledLayer); FAILED(hr)) return hr;
      } else if (cacheType == 1) {
        properties->put_ElevationFormat6(dataSet->GetDataFormat() == 6 ? VARIANT_TRUE : VARIANT_FALSE);
      }
      int removalMode = -1, fullyCached = -1;
      ReadCacheControlFlags(folder, &removalMode, &fullyCached);
      // The value -1 means the cache does not say, and the layer's settings are then left alone.
      if (fullyCached != -1) {
        const VARIANT_BOOL on = fullyCached != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        properties->put_FullyCached(on);
        // The state is recorded in any case, but the wish to cache fully follows it only in
        // propagation mode. A cache marked 1 with the mode off gives FullyCached true and
        // CacheFully false.
        properties->put_CacheFully(GetFullCachePropagationMode() ? on : VARIANT_FALSE);
      }
      properties->put_CacheStateCarried(VARIANT_TRUE);
      // Saved last, so that the file contains the settings carried over above.
      SaveLayerFile(layer, used, false);
      return 0;
    }
    rejected = dataSet;
  }

  // C. Create a new data set.
  if (!createIfMissing) return 1;
  if (rejected != nullptr) {
    // A cache of another type: its tiles would never decode as the new type.
    delete rejected;
    dataSet = nullptr;
    double freed = 0.0;
    WalkCacheFolder(cacheAccounting, folder.c_str(), freed, CacheWalkMode{true});
    // The folder is made again in case the walk took it away; create_directories accepts one that
    // is still there.
    fs::create_directories(FilePath(folder), error);
  }
  dataSet = new vozDataSet(engineManager, folder.c_str());
  dataSet->ClearError();
  dataSet->SetIsSelection(forSelection);
  SetDataSetGroundOverlays(layer, dataSet);
  if (declared == 0) {
    VARIANT_BOOL textureMode = 0;
    properties->get_TextureMode(&textureMode);
    dataSet->SetTextureMode(textureMode != 0 ? 1 : 0);
    uint8_t image[vozDataSet::kGroundOverlaySize];
    if (const HRESULT hr = ReadOverlayImage(properties.p, layer, image); FAILED(hr)) return hr;
    int32_t kind = 0;
    std::memcpy(&kind, image + kOverlayKindOffset, sizeof kind);
    Held<ILayerVideoOverlay> video(layer, ILayerVideoOverlay::kIID);
    // Being tiled blocks only kinds 1 to 4. Kind 5 needs the video interface instead, and kind 0
    // or an unknown kind sets no overlay.
    if (kind >= 1 && kind <= 4 && !tiledLayer) {
      dataSet->SetGroundOverlay(image);
    } else if (kind == kOverlayVideo && video) {
      VARIANT value;
      VariantInit(&value);
      video->get_VideoState(&value);
      uint8_t state[vozDataSet::kVideoStateSize];
      DefaultVideoState(state);
      // A missing or unsuitable stored state is not an error here: the data set then simply keeps
      // the state it has.
      if (value.vt == (VT_ARRAY | VT_UI1) && SUCCEEDED(CopyByteArray(value, state, sizeof state)))
        dataSet->SetVideoOverlayState(state);
      VariantClear(&value);
      dataSet->SetGroundOverlay(image);
      uint8_t resulting[vozDataSet::kVideoStateSize];
      // The video has to have opened and must yield a state, because that state is written back to
      // the layer next.
      if (dataSet->GetVideoErrorCode() != 0 || !dataSet->GetVideoOverlayState(resulting)) return 1;
      uint8_t videoProperties[vozDataSet::kVideoPropertiesSize];
      dataSet->GetVideoProperties(videoProperties);
      const uint8_t noError[4] = {0, 0, 0, 0};
      VARIANT a, b, c;
      // MakeByteArray initialises its VARIANT, so b and c are undefined until their own call has
      // run. Each is therefore cleared inside the branch that follows its creation, after the
      // layer has been given it.
      HRESULT hr = MakeByteArray(resulting, sizeof resulting, &a);
      if (SUCCEEDED(hr)) {
        video->put_VideoState(&a);
        VariantClear(&a);
        hr = MakeByteArray(videoProperties, sizeof videoProperties, &b);
      }
      if (SUCCEEDED(hr)) {
        Held<ILayerVideoProperties> props(layer, ILayerVideoProperties::kIID);
        if (props) props->put_VideoProperties(&b);
        VariantClear(&b);
        hr = MakeByteArray(noError, sizeof noError, &c);
        if (SUCCEEDED(hr) && props) props->put_VideoError(&c);
        if (SUCCEEDED(hr)) VariantClear(&c);
      }
      if (FAILED(hr)) return hr;
    }
  }

  if (!provider) {
    if (dataLibrary) dataLibrary->Reset();
    VARIANT_BOOL full = 0;
    // Read before the property is switched off below: the layer's original wish still decides the
    // record and the CacheLayerFully call.
    properties->get_CacheFully(&full);
    if (!GetFullCachePropagationMode()) {
      properties->put_CacheFully(VARIANT_FALSE);
      properties->put_FullyCached(VARIANT_FALSE);
    }
    VARIANT_BOOL anyType = 0, asMap = 0;
    properties->get_Draped(&anyType);
    if (settings) settings->get_RasterizeGroup(&asMap);
    if (anyType || asMap) properties->put_TileSize(dataSet->GetTileSize());
    // Only a flag of 1 is reconsidered: it stays 1 for a draped layer or a rasterized group and
    // drops to 0 otherwise. Other values are left alone.
    LONG flag = 0;
    if (settings && SUCCEEDED(settings->get_CacheFlag(&flag)) && flag == 1)
      settings->put_CacheFlag((anyType || asMap) ? 1 : 0);
    if (full) {
      LayerInfo* record = FindLayerInfo(layer);
      // A layer that has no record yet is represented by the pending one, which is created and
      // filled on first need.
      if (record == nullptr) {
        if (pendingRecord == nullptr) {
          pendingRecord = new LayerInfo();
          pendingRecord->FillFromLayer(layer);
        }
        record = pendingRecord;
      }
      // A data set already in the record is kept, not replaced.
      if (record->dataSet == nullptr) record->dataSet = dataSet;
    }
    bool prepared = CacheLayerFully(dataSet, layer, full != 0, forSelection);
    if (prepared) {
      AddFolderToCacheUsage(folder.c_str());
      VARIANT_BOOL keep = 0;
      if (settings) settings->get_KeepCache(&keep);
      // A self-refreshing layer that does not keep its cache is treated as not prepared, so its
      // folder goes through the same walk as after a failure. The data set is still completed and
      // 0 returned.
      if (Answers(layer, IID_SelfRefreshingLayer) && keep == 0) prepared = false;
    }
    if (!prepared) {
      double freed = 0.0;
      WalkCacheFolder(cacheAccounting, folder.c_str(), freed, CacheWalkMode{true});
    }
  } else {
    dataSet->SetConnection(provider.p);
    LONG flag = 0;
    if (settings && SUCCEEDED(settings->get_CacheFlag(&flag)) && flag == 1) settings->put_CacheFlag(1);
    BString target{std::u16string_view(folder)};
    // A failed extraction does not fail the method; only the library step and the saved layer file
    // are skipped.
    if (ExtractPackagedCache(target, static_cast<ICachePackageProvider*>(provider.p))) {
      if (dataLibrary) {
        dataLibrary->SetDataSet(dataSet);
        VARIANT_BOOL keep = 0;
        if (settings) settings->get_KeepCache(&keep);
        if (dataLibrary->GetStatus() == 0 && keep) {
          // The name read at the start is put back before the layer file is written into the
          // cache.
          if (!layerName.IsEmpty()) layer->put_Name(layerName);
          SaveLayerFileInCache(layer);
        }
      }
    }
  }
  // Both branches meet here, so name, cache id and extent are set for packaged and ordinary layers
  // alike.
  dataSet->SetName(sanitised.c_str());
  BString cacheId;
  if (settings) settings->get_CacheId(&cacheId);
  dataSet->SetCacheID(cacheId.c_str());
  if (!forSelection) UpdateLayerExtent(layer, dataSet);
  return 0;
}
