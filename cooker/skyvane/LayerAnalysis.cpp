// The layer analysis before a layer's textures are cooked: where on the cube
// faces the features lie and how their points and texture pixels spread over
// the tiles of one level. The results reach the caller through the layer
// file saved back (the layer's globe extension carries the face extents, the
// big features and the feature level) and the tile list beside it; the
// symbol cache file under the user's local data lets the next analysis of an
// unchanged large layer skip the feature scan.
//
// In the helper executable (which sets NIMBREL_HELPER_PROGRESS=1) the scan
// reports "PROGRESS: n, total" lines on standard output and reads the
// client's answer to each from standard input before the next one; inside a
// host's own process it reports nothing and reads nothing.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cooker/LayerAnalysisFiles.h"
#include "cooker/skyvane/CookEntry.h"
#include "display/SimpleSkyvane.h"
#include "framework/ComPtr.h"
#include "framework/GlobeAdvancedOptions.h"
#include "layers/LYRDocument.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/DataStore.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/MultiPatchSkin.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/ShapeExport.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/plinthos/ConversionErrors.h"
#include "platform/plinthos/Installation.h"
#include "platform/windows/Files.h"
#include "platform/windows/Messages.h"
#include "platform/windows/Utf.h"

using velmar::ComPtr;

namespace {

namespace fs = std::filesystem;

// The progress conversation with the helper's client; one analysis runs at a
// time in a process.
struct ProgressChannel {
  bool on = false;
  bool pending = false;  // a progress line was written and its answer not read yet
  bool cancelled = false;
};
ProgressChannel g_progress;

// Reads the answer to the last progress line: one line of at most 1023
// characters (the rest of a longer one is passed over). "CANCEL!" in any
// case, or the end of the input (the client is gone), cancels.
void ReadPendingAnswer() {
  if (!g_progress.pending) return;
  g_progress.pending = false;
  std::string line;
  int c;
  bool any = false;
  while ((c = std::getc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() < 1023) line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!any || (line.size() == 7 && strncasecmp(line.c_str(), "CANCEL!", 7) == 0)) g_progress.cancelled = true;
}

void ReportProgress(int64_t count, int64_t total) {
  if (!g_progress.on) return;
  if (!(count <= 50 || count % 100 == 0 || count == total)) return;
  ReadPendingAnswer();
  if (g_progress.cancelled) return;
  char line[80];
  std::snprintf(line, sizeof line, "PROGRESS: %d, %lld\n", static_cast<int>(count), static_cast<long long>(total));
  // One piece, flushed: standard output is fully buffered on a pipe.
  if (std::fputs(line, stdout) < 0 || std::fflush(stdout) != 0) {
    g_progress.on = false;
    return;
  }
  g_progress.pending = true;
}

// Every way out of an analysis reads the answer still owed, so that it is not
// taken for the helper's next command.
struct PendingAnswerGuard {
  ~PendingAnswerGuard() { ReadPendingAnswer(); }
};

std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// The symbol cache file this analysis works with. It deletes only a file
// that it created or read as a cache file.
class SymbolCacheFile {
 public:
  ~SymbolCacheFile() { Close(); }
  bool HasPath() const { return !path_.empty(); }
  void SetPath(std::string path) { path_ = std::move(path); }
  // The whole file, when there is one to read.
  bool ReadAll(std::vector<uint8_t>* bytes) {
    bytes->clear();
    FILE* in = std::fopen(path_.c_str(), "rb");
    if (in == nullptr) return false;
    ours_ = true;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
    const bool ok = std::ferror(in) == 0;
    std::fclose(in);
    return ok;
  }
  bool Create() {
    file_ = std::fopen(path_.c_str(), "wb+");
    if (file_ != nullptr) ours_ = true;
    return file_ != nullptr;
  }
  FILE* Stream() const { return file_; }
  void Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  void Delete() {
    Close();
    if (ours_ && !path_.empty()) std::remove(path_.c_str());
  }

 private:
  std::string path_;
  FILE* file_ = nullptr;
  bool ours_ = false;
};

// The path of the layer's symbol cache file, or empty when the layer has
// none (a filter text too long for the header, or a name that would leave
// the cache folder).
std::string SymbolCachePath(IFeatureClass* featureClass, const std::u16string& filterText, int64_t featureCount) {
  if (filterText.size() > static_cast<size_t>(cooker::kFilterTextLimit)) return {};
  std::u16string className, dataSetFile;
  if (ComPtr<IDataset> dataset{featureClass}) {
    BSTR name = nullptr;
    dataset->get_Name(&name);
    className = Text(name);
    SysFreeString(name);
    // The data set's file part: the store's path (a shapefile's folder, a
    // GeoPackage file).
    ComPtr<IUnknown> workspace;
    dataset->get_Workspace(&workspace);
    if (ComPtr<IDataStore> store{workspace.GetInterfacePtr()}) {
      ComPtr<IPropertySet> properties;
      if (SUCCEEDED(store->get_ConnectionProperties(&properties)) && properties) {
        BSTR key = SysAllocString(u"DATABASE");
        VARIANT value;
        VariantInit(&value);
        if (SUCCEEDED(properties->GetProperty(key, &value)) && value.vt == VT_BSTR) {
          const std::u16string path = Text(value.bstrVal);
          const size_t slash = path.find_last_of(u"/\\");
          dataSetFile = slash == std::u16string::npos ? path : path.substr(slash + 1);
        }
        VariantClear(&value);
        SysFreeString(key);
      }
    }
  }
  std::u16string name = cooker::SymbolCacheFileName(dataSetFile, className, featureCount,
                                                    static_cast<int32_t>(filterText.size()));
  ComPtr<IGlobeAdvancedOptions3> options;
  options.CreateInstance(CLSID_GlobeAdvancedOptions);
  if (options) {
    BSTR shortened = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    if (options->ShortenCachePath(&shortened) == S_OK) name = Text(shortened);
    SysFreeString(shortened);
  }
  if (!cooker::StaysInsideFolder(name)) return {};
  const String folder = VelmarOSDir::GetAppDataLocalDir(u"VELMAR\\Local Caches\\SymbolCache");
  const fs::path dir = nimbrel::win::ToSystemPath(folder.View());
  std::error_code error;
  if (!fs::is_directory(dir, error)) fs::create_directories(dir, error);
  const fs::path path = dir / nimbrel::win::ToSystemPath(std::u16string_view(name));
  // The name may hold folders of the shortening; they are made as needed.
  fs::create_directories(path.parent_path(), error);
  return path.string();
}

// The layer's filter text: its definition query.
std::u16string FilterText(IFeatureLayer* layer) {
  BSTR where = nullptr;
  layer->get_DefinitionQuery(&where);
  std::u16string text = Text(where);
  SysFreeString(where);
  return text;
}

LONG PointCount(IGeometry* shape) {
  if (ComPtr<IPointCollection> points{shape}) {
    LONG n = 0;
    if (SUCCEEDED(points->get_PointCount(&n))) return n;
  }
  std::vector<std::vector<WKSPointZ>> parts;
  if (FAILED(nimbrel::om::GetGeometryParts(shape, parts))) return 0;
  int64_t n = 0;
  for (const auto& part : parts) n += static_cast<int64_t>(part.size());
  return static_cast<LONG>(std::min<int64_t>(n, std::numeric_limits<LONG>::max()));
}

int32_t TextureKilopixels(IGeometry* shape) {
  const auto skin = nimbrel::om::GetMultiPatchSkin(shape);
  if (!skin) return 0;
  int64_t pixels = 0;
  for (const auto& m : skin->materials)
    if (m.textureKind != 0 && m.width > 0 && m.height > 0 && m.channels > 0) pixels += int64_t{m.width} * m.height;
  return static_cast<int32_t>(std::min<int64_t>(pixels / 1000, std::numeric_limits<int32_t>::max()));
}

double ZOrZero(double z) { return std::isnan(z) ? 0.0 : z; }

// The scan of step 5: one record per non-empty feature, written to the cache
// file when there is one. E_ABORT when cancelled.
HRESULT ScanLayerFeatures(SimpleSkyvane* display, IFeatureLayer* layer, IFeatureClass* featureClass,
                     const std::u16string& filterText, int64_t featureCount, double zOffset, double zFactor,
                     SymbolCacheFile* cache, std::vector<cooker::SymbolCacheRecord>* records) {
  ComPtr<IQueryFilterDefinition> filter;
  filter.CreateInstance(CLSID_QueryFilterDefinition);
  if (!filter) return E_FAIL;
  BSTR oid = nullptr, shapeField = nullptr;
  featureClass->get_OIDFieldName(&oid);
  featureClass->get_ShapeFieldName(&shapeField);
  const std::u16string fields = Text(oid) + (Text(oid).empty() ? u"" : u",") + Text(shapeField);
  BSTR text = SysAllocStringLen(fields.data(), static_cast<UINT>(fields.size()));
  filter->put_SubFields(text);
  SysFreeString(text);
  text = SysAllocStringLen(filterText.data(), static_cast<UINT>(filterText.size()));
  filter->put_WhereClause(text);
  SysFreeString(text);
  ComPtr<ISpatialReference> geographic(cooker::CachedGeographicReference(&display->geographicReference));
  filter->putref_OutputSpatialReference(shapeField, geographic.GetInterfacePtr());
  SysFreeString(oid);
  SysFreeString(shapeField);

  ComPtr<IFeatureCursor> cursor;
  HRESULT hr = layer->Search(filter.GetInterfacePtr(), VARIANT_FALSE, &cursor);
  if (FAILED(hr)) return hr;
  if (!cursor) return S_OK;
  int64_t count = 0;
  LONG geometryType = -1;
  for (;;) {
    ComPtr<IFeature> feature;
    if (cursor->NextFeature(&feature) != S_OK || !feature) break;
    ComPtr<IGeometry> shape;
    feature->get_Shape(&shape);
    VARIANT_BOOL empty = VARIANT_TRUE;
    if (shape) shape->get_IsEmpty(&empty);
    if (!shape || empty) continue;
    if (geometryType < 0) {
      shape->get_GeometryType(&geometryType);
      if (geometryType != 4 && geometryType != 9) break;
    }
    ++count;
    ReportProgress(count, featureCount);
    if (g_progress.cancelled) return E_ABORT;

    cooker::SymbolCacheRecord r;
    ComPtr<IEnvelope> envelope;
    shape->get_Envelope(&envelope);
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0, zmin = 0, zmax = 0;
    if (envelope) {
      envelope->QueryCoords(&xmin, &ymin, &xmax, &ymax);
      envelope->get_ZMin(&zmin);
      envelope->get_ZMax(&zmax);
    }
    r.centerX = (xmin + xmax) / 2;
    r.centerY = (ymin + ymax) / 2;
    cooker::CubeFaceOf(r.centerX, r.centerY, &r.face, &r.faceX, &r.faceY);
    r.centerZ = ((ZOrZero(zmin) + zOffset) * zFactor + (ZOrZero(zmax) + zOffset) * zFactor) / 2;
    r.radius = static_cast<float>(
        SimpleSkyvane::GetGeometryRadius(display, WKSPointZ{r.centerX, r.centerY, r.centerZ}, shape.GetInterfacePtr()));
    LONGLONG id = 0;
    if (FAILED(feature->get_OID(&id))) return E_FAIL;
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
      LogOIDConversionError(id);
      return E_FAIL;
    }
    r.featureId = static_cast<int32_t>(id);
    r.pointCount = PointCount(shape.GetInterfacePtr());
    r.textureKilopixels = geometryType == 9 ? TextureKilopixels(shape.GetInterfacePtr()) : 0;
    if (cache->Stream() != nullptr) {
      uint8_t bytes[cooker::kSymbolCacheRecordBytes];
      cooker::EncodeSymbolCacheRecord(r, bytes);
      if (std::fwrite(bytes, sizeof bytes, 1, cache->Stream()) != 1) return STG_E_WRITEFAULT;
    }
    records->push_back(r);
  }
  if (cache->Stream() != nullptr) {
    const int32_t written = static_cast<int32_t>(records->size());
    if (std::fflush(cache->Stream()) != 0 || std::fseek(cache->Stream(), 0, SEEK_SET) != 0 ||
        std::fwrite(&written, sizeof written, 1, cache->Stream()) != 1 || std::fflush(cache->Stream()) != 0)
      return STG_E_WRITEFAULT;
  }
  return S_OK;
}

// The layer's first extension that carries feature levels (its globe
// properties).
ComPtr<ILayerFeatureLevels> FeatureLevelsOf(IUnknown* layer) {
  ComPtr<ILayerExtensions> extensions(layer);
  if (!extensions) return {};
  LONG count = 0;
  extensions->get_ExtensionCount(&count);
  for (LONG i = 0; i < count; ++i) {
    ComPtr<IUnknown> extension;
    if (FAILED(extensions->get_Extension(i, &extension)) || !extension) continue;
    if (ComPtr<ILayerFeatureLevels> levels{extension.GetInterfacePtr()}) return levels;
  }
  return {};
}

}  // namespace

HRESULT SimpleSkyvane::AnalyzeLayerFile(const String& layerFilePath) {
  g_progress = ProgressChannel{};
  const char* helper = std::getenv("NIMBREL_HELPER_PROGRESS");
  g_progress.on = helper != nullptr && std::strcmp(helper, "1") == 0;
  PendingAnswerGuard answerOwed;

  // A tile list of an earlier analysis must not pass for this one's.
  const std::string tileListPath = nimbrel::win::ToSystemPath(layerFilePath.View()) + ".tls";
  std::remove(tileListPath.c_str());

  // 1 and 2.
  ComPtr<ILayer> layerObject;
  HRESULT hr = ReadLayerFile(layerFilePath.c_str(), &layerObject);
  if (FAILED(hr)) return hr;
  ComPtr<IFeatureLayer> layer(layerObject.GetInterfacePtr());
  if (!layer) return E_FAIL;
  ComPtr<IFeatureClass> featureClass;
  if (FAILED(layer->get_FeatureClass(&featureClass)) || !featureClass) return E_FAIL;
  double zOffset = 0.0, zFactor = 1.0;
  cooker::ReadLayerHeights(layer.GetInterfacePtr(), &zOffset, &zFactor);
  ComPtr<ILayerFeatureLevels> levels = FeatureLevelsOf(layer.GetInterfacePtr());

  // 3.
  const std::u16string filterText = FilterText(layer.GetInterfacePtr());
  LONGLONG featureCount = 0;
  featureClass->FeatureCount(nullptr, &featureCount);
  SymbolCacheFile cache;
  cache.SetPath(SymbolCachePath(featureClass.GetInterfacePtr(), filterText, featureCount));

  // 4: reuse, or a new file.
  std::vector<cooker::SymbolCacheRecord> records;
  bool reused = false;
  if (cache.HasPath()) {
    std::vector<uint8_t> bytes;
    if (cache.ReadAll(&bytes))
      reused = cooker::ReadReusableSymbolCache(bytes.data(), bytes.size(), filterText, &records);
    if (!reused && !cache.Create()) {
      MessageBeep(MB_ICONHAND);
      cache.Delete();
      return E_FAIL;
    }
  }

  // 5.
  if (!reused) {
    if (cache.Stream() != nullptr) {
      const std::vector<uint8_t> header = cooker::SymbolCacheHeader(filterText);
      if (std::fwrite(header.data(), 1, header.size(), cache.Stream()) != header.size()) {
        cache.Delete();
        return STG_E_WRITEFAULT;
      }
    }
    hr = ScanLayerFeatures(this, layer.GetInterfacePtr(), featureClass.GetInterfacePtr(), filterText, featureCount,
                           zOffset, zFactor, &cache, &records);
    if (hr == E_ABORT) hr = E_FAIL;  // cancelled
    if (FAILED(hr)) {
      cache.Delete();
      return hr;
    }
    // 6: what the file holds is what the next analysis will reuse.
    if (cache.Stream() != nullptr) {
      cache.Close();
      std::vector<uint8_t> bytes;
      if (!cache.ReadAll(&bytes) || !cooker::ReadSymbolCacheRecords(bytes.data(), bytes.size(), &records)) {
        cache.Delete();
        return E_FAIL;
      }
    } else {
      for (const auto& r : records)
        if (!cooker::IsOnCubeFace(r)) return E_FAIL;
    }
  }

  // 6 and 7.
  cooker::FaceExtents extents;
  std::vector<int32_t> big;
  cooker::ExtentsOfRecords(records, &extents, &big);
  ComPtr<IFIDSet> bigFeatures;
  bigFeatures.CreateInstance(CLSID_FIDSet);
  if (bigFeatures)
    for (int32_t id : big) bigFeatures->Add(id);
  LONG reportedLevel = -1;
  if (levels) {
    for (LONG f = 0; f < 6; ++f)
      levels->put_FaceExtent(f, extents.minX[f], extents.maxX[f], extents.minY[f], extents.maxY[f]);
    // The set is handed over also when it is empty, so that the big features
    // of an earlier analysis do not stay with the layer.
    std::vector<LONG> ids;
    LONG n = 0;
    if (bigFeatures) bigFeatures->get_Count(&n);
    for (LONG i = 0; i < n; ++i) {
      LONGLONG id = 0;
      bigFeatures->get_ID(i, &id);
      ids.push_back(static_cast<LONG>(id));
    }
    levels->put_TexturedFeatures(static_cast<LONG>(ids.size()), ids.data());
    levels->get_FeatureLevel(&reportedLevel);
  }

  // 8 to 10.
  cooker::TileTotals totals;
  if (!cooker::ComputeTileTotals(records, extents, reportedLevel, cooker::kTileGridCellLimit, &totals)) {
    cache.Delete();
    return E_OUTOFMEMORY;
  }
  if (totals.NeedsTileList() && !cooker::WriteTileList(tileListPath, totals)) {
    cache.Delete();
    return STG_E_WRITEFAULT;
  }

  // 11.
  cache.Close();
  if (records.size() < static_cast<size_t>(cooker::kSymbolCacheReuseCount)) cache.Delete();
  ReadPendingAnswer();
  return SaveLayerToLyrFile(layer.GetInterfacePtr(), layerFilePath.c_str());
}
