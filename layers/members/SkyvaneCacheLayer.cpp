// Preparing a new data set from its layer's source (lightly, or caching it
// fully), unpacking packaged caches, and the
// destruction of every data source on the thread that owns it, and the
// data sets a group is composed from.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "datasources/GroupSource.h"
#include "datasources/TablePath.h"
#include "datasources/ZyrDataSource.h"
#include "datasources/ZyrVectorSource.h"
#include "display/DisplaySettingsGuard.h"
#include "display/FireSkyvaneEvent.h"
#include "display/Skyvane.h"
#include "framework/SettingsKey.h"
#include "layers/members/LayerQuery.h"
#include "layers/LayerInfo.h"
#include "platform/com/Bstr.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/CachePackage.h"
#include "platform/objectmodel/FileSystemHelpers.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/StatusBar.h"
#include "platform/objectmodel/ZipArchive.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Messages.h"
#include "tilecache/DataSetTables.h"
#include "platform/windows/Utf.h"
#include "render/cachetree/GCacheTree.h"

using layer_query::Answers;
using layer_query::AnswersAny;
using layer_query::Held;
using layer_query::QueryAs;

void Skyvane::DestroyAllDataSources() {
  auto clearRecords = [this](vozDataSource* source) {
    for (int i = 0; i < layerRecords.GetCount(); ++i)
      if (layerRecords[i] != nullptr && layerRecords[i]->dataSource == source) layerRecords[i]->dataSource = nullptr;
    if (pendingRecord != nullptr && pendingRecord->dataSource == source) pendingRecord->dataSource = nullptr;
  };
  if (dataSourceManager != nullptr) {
    while (vozDataSource* source = dataSourceManager->FirstSource()) {
      clearRecords(source);
      LayerInfo::DestroySource(source);
      // A source another thread could not destroy stays first: stop there.
      if (dataSourceManager->FirstSource() == source) break;
    }
  }
  for (int i = 0; i < layerRecords.GetCount(); ++i) {
    LayerInfo* record = layerRecords[i];
    if (record == nullptr || record->dataSet == nullptr || record->dataSource == nullptr) continue;
    vozDataSource* source = record->dataSource;
    clearRecords(source);
    LayerInfo::DestroySource(source);
  }
  cachingSource = nullptr;
}

HRESULT Skyvane::QueryLayerFlag(ILayerGlobeProperties* properties, IUnknown* layer, VARIANT_BOOL* out) {
  if (out == nullptr) return E_POINTER;
  *out = VARIANT_FALSE;
  if (IUnknown* group = QueryAs<IUnknown>(layer, IGroupLayerTag::kIID)) {
    group->Release();
    if (auto* settings = QueryAs<ILayerCacheSettings>(properties, ILayerCacheSettings::kIID)) {
      settings->get_RasterizeGroup(out);
      settings->Release();
    }
    return S_FALSE;
  }
  if (IUnknown* collection = QueryAs<IUnknown>(layer, IID_RasterCatalogLayer)) {
    collection->Release();
    if (auto* rasterize = QueryAs<ILayerRasterizeSetting>(properties, ILayerRasterizeSetting::kIID)) {
      rasterize->get_RasterizeCollection(out);
      rasterize->Release();
    }
    return S_FALSE;
  }
  return S_OK;
}

namespace {

// The 8-bit form of a folder path of the system (backslashes allowed).
std::string NarrowFolder(BSTR folder) {
  std::u16string text(folder != nullptr ? folder : u"");
  std::replace(text.begin(), text.end(), u'\\', u'/');
  return nimbrel::win::Utf16ToUtf8(text);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder made when it does not exist.
bool EnsureFolder(const std::string& path) { return IsDirectory(path) || mkdir(path.c_str(), 0777) == 0; }

// A blob of the package: its bytes while the array is held, destroyed at the
// end of the scope. Only a one-dimensional VT_UI1 array counts as a byte
// array; anything else would be written cut to its element count.
struct Blob {
  SAFEARRAY* array = nullptr;
  ~Blob() {
    if (array != nullptr) SafeArrayDestroy(array);
  }
  bool IsByteArray() const {
    VARTYPE vt = VT_EMPTY;
    return array != nullptr && SafeArrayGetDim(array) == 1 && SUCCEEDED(SafeArrayGetVartype(array, &vt)) &&
           vt == VT_UI1 && SafeArrayGetElemsize(array) == 1;
  }
  UINT ElementSize() const { return array != nullptr ? SafeArrayGetElemsize(array) : 0; }
  ULONG Count() const { return array != nullptr ? array->rgsabound[0].cElements : 0; }
  const unsigned char* Bytes() const { return static_cast<const unsigned char*>(array->pvData); }
};

// Writes the bytes; in text mode each line feed goes to disk as carriage
// return and line feed, as the cache's description is read.
bool WriteBlobFile(const std::string& path, const Blob& blob, bool text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = true;
  const unsigned char* bytes = blob.Count() > 0 ? blob.Bytes() : nullptr;
  if (!text) {
    ok = blob.Count() == 0 || std::fwrite(bytes, 1, blob.Count(), file) == blob.Count();
  } else {
    std::vector<unsigned char> out;
    out.reserve(blob.Count() + blob.Count() / 16);
    for (ULONG i = 0; i < blob.Count(); ++i) {
      if (bytes[i] == '\n') out.push_back('\r');
      out.push_back(bytes[i]);
    }
    ok = out.empty() || std::fwrite(out.data(), 1, out.size(), file) == out.size();
  }
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

// Extracts the archive into the folder with the object model's zip object,
// which refuses archives whose entries would land outside the folder.
bool ExtractArchive(const std::string& archive, const std::string& folder) {
  nimbrel::om::Ref<IZipArchive> zip;
  if (FAILED(PlinCreateInstance(CLSID_ZipArchive, nullptr, 0x17, __uuidof(IZipArchive), zip.put_void())) || !zip)
    return false;
  BString path{std::u16string_view(nimbrel::win::Utf8ToUtf16(archive))};
  BString target{std::u16string_view(nimbrel::win::Utf8ToUtf16(folder))};
  bool ok = zip->Open(path) == S_OK && zip->ExtractAll(target) == S_OK;
  zip->Close();
  return ok;
}

}  // namespace

bool Skyvane::ExtractPackagedCache(BSTR folder, ICachePackageProvider* provider) {
  if (provider == nullptr) return false;
  nimbrel::om::Ref<ICachePackageReader> reader;
  provider->get_PackageReader(reader.put());
  if (!reader) return false;
  LONG id = -1;
  if (provider->get_PackageId(&id) != S_OK) id = -1;
  const std::string base = NarrowFolder(folder);
  if (base.empty()) return false;

  enum class Archive { kNone, kUnzipped, kFailed } archive = Archive::kNone;
  {
    Blob zip;
    if (SUCCEEDED(reader->GetArchive(id, &zip.array)) && zip.array != nullptr && zip.ElementSize() > 0) {
      const std::string path = base + "/config.zip";
      if (!zip.IsByteArray() || !EnsureFolder(base) || !WriteBlobFile(path, zip, false))
        archive = Archive::kFailed;
      else
        archive = ExtractArchive(path, base) ? Archive::kUnzipped : Archive::kFailed;
    }
  }
  if (!EnsureFolder(base)) return false;
  {
    Blob description;
    if (FAILED(reader->GetDescription(id, &description.array)) || description.ElementSize() < 1) return false;
    if (!description.IsByteArray() || !WriteBlobFile(base + "/voz.xml", description, true)) return false;
  }
  if (archive == Archive::kUnzipped) return true;
  if (archive == Archive::kFailed) return false;

  nimbrel::om::Ref<ISystemUtilities> folders;
  PlinCreateInstance(CLSID_SystemUtilities, nullptr, 0x17, __uuidof(ISystemUtilities), folders.put_void());
  bool ok = true;
  for (LONG face = 0; face < 6; ++face) {
    Blob tree;
    if (FAILED(reader->GetFaceTree(id, face, &tree.array)) || tree.ElementSize() == 0 || tree.Count() == 0)
      continue;
    if (!tree.IsByteArray()) {
      ok = false;
      continue;
    }
    const std::string faceFolder = base + "/T" + std::to_string(face);
    if (folders) {
      BString made{std::u16string_view(nimbrel::win::Utf8ToUtf16(faceFolder))};
      folders->CreateFolder(made);
    }
    // Faces already written stay; a face that cannot be written fails the unpacking.
    if (!WriteBlobFile(faceFolder + "/voz.mqt", tree, false)) ok = false;
  }
  return ok;
}

namespace {

constexpr char16_t kNewFullCacheValue[] = u"Use new full cache implementation";
constexpr DWORD kRendererFileMode = STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_DENY_WRITE | STGM_READWRITE;  // 0x11022
constexpr DWORD kRendererStreamMode = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;                 // 0x1012

// The step progressor of the display's progress dialog. The dialog is the
// cancel tracker the progress callback asks (the display's overlay object):
// made once when the display has none, without a dialog of its own and with
// the progress bar of the host's status bar.
IStepProgressor* CachingProgressor(Skyvane* display) {
  nimbrel::om::Ref<IUnknown> kept;
  display->get_OverlayObject(kept.put());
  nimbrel::om::Ref<ICancelTracker> dialog = nimbrel::om::QueryAs<ICancelTracker>(kept.get());
  if (!kept) {
    if (FAILED(PlinCreateInstance(CLSID_CancelTracker, nullptr, 0x17, ICancelTracker::kIID, dialog.put_void())) ||
        !dialog)
      return nullptr;
    dialog->put_ShowDialog(VARIANT_FALSE);
    nimbrel::om::Ref<IUnknown> bar;
    if (auto statusBar = nimbrel::om::QueryAs<IStatusBar>(display->statusBar)) statusBar->get_ProgressBar(bar.put());
    dialog->putref_Progressor(bar.get());
    display->putref_OverlayObject(dialog.get());
  }
  if (!dialog) return nullptr;
  nimbrel::om::Ref<IUnknown> progressor;
  dialog->get_Progressor(progressor.put());
  return nimbrel::om::QueryAs<IStepProgressor>(progressor.get()).detach();
}

// "Renderer.dat" in the cache folder: the layer's renderer in stream
// "Renderer" of a compound file, committed when the renderer was saved (or
// the stream could not be made); a failed save leaves the file uncommitted.
void SaveRendererFile(ILayer* layer, ILayerGlobeProperties* properties) {
  nimbrel::om::Ref<IUnknown> renderer;
  if (auto symbols = nimbrel::om::QueryAs<ILayerSymbolRenderer>(layer)) symbols->get_SymbolRenderer(renderer.put());
  // While its source caches it, a feature layer draws through the source's
  // counting wrapper: the renderer kept is the one it wraps.
  if (auto wrapper = nimbrel::om::QueryAs<IRendererWrapper>(renderer.get())) {
    nimbrel::om::Ref<IUnknown> wrapped;
    wrapper->get_Renderer(wrapped.put());
    renderer = wrapped;
  }
  if (!renderer) {
    if (auto raster = nimbrel::om::QueryAs<IRasterLayer>(layer)) {
      IRasterRenderer* rasterRenderer = nullptr;
      raster->get_Renderer(&rasterRenderer);
      renderer = nimbrel::om::Ref<IUnknown>(rasterRenderer, false);
    }
  }
  if (!renderer) return;
  BString folder;
  properties->get_CacheFolder(&folder);
  const std::u16string path = std::u16string(folder.View()) + u"\\Renderer.dat";
  nimbrel::om::Ref<IStorage> file;
  if (FAILED(StgCreateDocfile(path.c_str(), kRendererFileMode, 0, file.put())) || !file) return;
  nimbrel::om::Ref<IStream> stream;
  bool commit = true;
  if (SUCCEEDED(file->CreateStream(u"Renderer", kRendererStreamMode, 0, 0, stream.put())) && stream) {
    nimbrel::om::Ref<IObjectStream> objects;
    commit = false;
    if (SUCCEEDED(PlinCreateInstance(CLSID_ObjectStream, nullptr, 0x17, IObjectStream::kIID, objects.put_void())) &&
        objects) {
      objects->putref_Stream(stream.get());
      commit = SUCCEEDED(SaveObject(objects.get(), renderer.get(), -1));
      objects->putref_Stream(nullptr);
    }
  }
  if (commit) file->Commit(0);
  else file->Revert();
}

}  // namespace

void Skyvane::EnterVectorCaching(ZyrDataSource* source, vozDataSet* dataSet, ILayerGlobeProperties* properties) {
  cachingSource = source;
  // The drawing cached by the previous caching goes; it is made again.
  delete vectorCaching.tree;
  vectorCaching.tree = nullptr;
  vectorCaching.rebuildCachedDrawing = true;
  vectorCaching.active = true;
  vectorCaching.treeCachingMode = 0;
  if (dataSet->GetDataType() == 4) {
    vectorCaching.tree = new GCacheTree();
    vectorCaching.treeCachingMode = 2;
  }
  vectorCaching.vectorCacheServesAnyType = VARIANT_FALSE;
  vectorCaching.useFeatureZ = VARIANT_FALSE;
  if (properties == nullptr) return;
  properties->get_VectorCacheServesAnyType(&vectorCaching.vectorCacheServesAnyType);
  ILayerHeightProperties* heights = nullptr;
  properties->get_HeightProperties(&heights);
  if (heights != nullptr) {
    heights->get_UseFeatureZ(&vectorCaching.useFeatureZ);
    heights->Release();
  }
}

void Skyvane::LeaveVectorCaching() {
  drawMode = 0;
  delete vectorCaching.tree;
  vectorCaching.tree = nullptr;
  vectorCaching.treeCachingMode = 0;
  vectorCaching.active = false;
}

void Skyvane::ClearVectorDrawingCaches() {
  std::vector<IUnknown*> symbols, given;
  {
    std::lock_guard<std::mutex> lock(drawableSymbolsLock);
    symbols.swap(drawableSymbols);
    given.swap(givenSymbols);
  }
  for (IUnknown* symbol : symbols)
    if (symbol) symbol->Release();
  for (IUnknown* symbol : given)
    if (symbol) symbol->Release();
  ForgetTextureRecords();
}

namespace {

// A feature layer's stored cache level and far distance against the ones its
// features call for. A mismatch stores the computed level (and the computed
// distance when it is the nearer); a jump of more than five levels in a
// type-4 cache beeps.
void CheckFeatureLevels(ZyrVectorSource* source) {
  if (source->GetSkipsLevelCheck()) return;
  auto properties = nimbrel::om::QueryAs<ILayerGlobeProperties>(source->GetGlobeExtension());
  auto levels = nimbrel::om::QueryAs<ILayerFeatureLevels>(source->GetGlobeExtension());
  if (!properties || !levels) return;
  LONG stored = -1, computed = -1;
  double storedDistance = 0, computedDistance = 0;
  properties->get_MaxLevel(&stored);
  properties->get_FarDistance(&storedDistance);
  levels->get_ComputedLevel(&computed);
  levels->get_ComputedDistance(&computedDistance);
  if (computed < 0 || !(computedDistance > 0)) {
    if (levels->ComputeLevels() != S_OK) return;
    levels->get_ComputedLevel(&computed);
    levels->get_ComputedDistance(&computedDistance);
  }
  if (stored == computed && storedDistance > 0 && storedDistance <= computedDistance) return;
  if (source->GetDataType() == 4 && std::abs(long(stored) - long(computed)) > 5) MessageBeep(0);
  properties->put_MaxLevel(computed);
  if (computedDistance < storedDistance) properties->put_FarDistance(computedDistance);
}

}  // namespace

bool Skyvane::CacheLayerFully(vozDataSet* dataSet, ILayer* layer, bool full, bool forSelection) {
  if (dataSet == nullptr || layer == nullptr) return false;
  if (engineManager != nullptr) engineManager->EnterDataLock();
  struct Unlock {
    vozManager* manager;
    ~Unlock() {
      if (manager != nullptr) manager->LeaveDataLock();
    }
  } unlock{engineManager};
  DisplaySettingsGuard guard(this, !full);
  if (dataSourceManager != nullptr) dataSourceManager->SetTargetDataSet(dataSet);
  DestroyAllDataSources();
  // A layer the data set cannot be configured for leaves the data set to
  // its owner untouched.
  if (!ConfigureDataSet(dataSet, layer)) return false;
  // The layers' records of dynamic graphics go; the display's own stays.
  if (full && dataSet->GetDataType() > 1) ClearVectorDrawingCaches();
  DropLayerRecords();

  ZyrDataSource* source = nullptr;
  if (!CreateDataSource(false, true, forSelection, dataSet, layer, &source)) return false;
  if (source == nullptr) return true;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr && pendingRecord != nullptr && pendingRecord->layer == layer) record = pendingRecord;
  if (record != nullptr) record->dataSource = source;
  // The engine's generate-tile callback finds the source through the data
  // set's record.
  if (full && record != nullptr && dataSet->GetInternalGlobeLayer() == nullptr) dataSet->SetInternalGlobeLayer(record);
  cachingSource = source;
  vozDataSet* sourceSet = source->GetDataSet();
  TablePathStack::Push(sourceSet != nullptr ? String(sourceSet->GetDataPath()) + u"\\Tables" : String());

  nimbrel::om::Ref<IStepProgressor> progressor;
  if (full) {
    progressor = nimbrel::om::Ref<IStepProgressor>(CachingProgressor(this), false);
    if (dataSourceManager != nullptr) dataSourceManager->SetProgressCancelFunc(CachingProgressCallback);
    if (progressor) {
      progressor->put_MinRange(0);
      progressor->put_MaxRange(100);
      progressor->put_StepValue(1);
      BString blank{std::u16string_view(std::u16string(74, u' '))};
      progressor->put_Message(blank);
      progressor->Show();
    }
  }

  dataSet->SetFullyCached(full);
  BString name;
  layer->get_Name(&name);
  if (full) FireSkyvaneEvent(this, [&](ISkyvaneEvents* sink) { sink->OnLayerCachingStarted(name); });
  // Every exit after this point ends the caching: the finished event for a
  // started one, so sinks stay balanced, then the clean-up.
  auto finish = [&] {
    if (full) FireSkyvaneEvent(this, [](ISkyvaneEvents* sink) { sink->OnLayerCachingFinished(); });
    DestroyAllDataSources();
    cachingSource = nullptr;
    TablePathStack::Pop();
    if (record != nullptr) record->dataSource = nullptr;
    if (progressor) progressor->Hide();
  };

  Held<ILayerGlobeProperties> properties;
  GetLayerGlobeProperties(layer, properties.put());
  if (!properties) {
    finish();
    return false;
  }
  bool result = false;
  const int type = dataSet->GetDataType();
  if (type == 0 || type == 1) {
    if (full && dataSourceManager != nullptr)
      dataSourceManager->UseNewFullCachingImplementation(velmar::ReadSettingsDword(kNewFullCacheValue, 1));
    VARIANT_BOOL flag = VARIANT_FALSE;
    // A group drawn from its members' data sets, handed to its source.
    const bool composed = QueryLayerFlag(properties.p, layer, &flag) == S_FALSE && flag == 0;
    if (composed) UpdateGroupMaxLevel(source, dataSet, layer);
    VARIANT_BOOL anyType = 0;
    properties->get_Draped(&anyType);
    LONG maxLevel = -1;
    if (anyType) properties->get_MaxLevel(&maxLevel);
    if (dataSourceManager != nullptr) {
      dataSourceManager->SetTargetDataSet(dataSet);
      result = dataSourceManager->ProcessDataSet(full, composed, maxLevel);
    }
    if (anyType && maxLevel == -1) properties->put_MaxLevel(dataSet->GetMaxLevel());
  } else {
    // Feature layers: every feature of the layer goes through its source.
    result = true;
    auto* vector = dynamic_cast<ZyrVectorSource*>(source);
    if (full) EnterVectorCaching(source, dataSet, properties.p);
    if (dataSourceManager != nullptr) dataSourceManager->SetTargetDataSet(dataSet);
    if (full && vector != nullptr) CheckFeatureLevels(vector);
    properties->LayerAdded(layer);
    if (vector != nullptr) {
      const int answer = vector->ProcessFeatures(full, progressor.get());
      if (answer == 2) {
        FireSkyvaneEvent(this, [&](ISkyvaneEvents* sink) { sink->Event12(layer); });
      } else if (answer == 1) {
        result = false;
        FireSkyvaneEvent(this, [&](ISkyvaneEvents* sink) { sink->Event11(layer); });
      } else if (answer == 3) {
        result = false;
      }
    }
    if (full) {
      LeaveVectorCaching();
      // The whole symbol table and, for a layer's own cache, its textures.
      interactiveTables = 0;
      int symbolCount = 0;
      {
        std::lock_guard<std::mutex> lock(drawableSymbolsLock);
        symbolCount = int(drawableSymbols.size());
      }
      DataSetTables::SaveSymbolTable(this, layer, dataSet, 0, 0, int16_t(std::min(symbolCount, 0x7FFF)), false);
      if (!forSelection && dataSet->GetDataType() != 4) DataSetTables::SaveTextureTable(this, layer, dataSet, 0);
      if (dataLibrary != nullptr) dataLibrary->DataSetChanged(dataSet);
      ClearVectorDrawingCaches();
      DropLayerRecords();
    }
  }

  VARIANT_BOOL keep = 0;
  if (Held<ILayerCacheSettings> settings(properties.p, ILayerCacheSettings::kIID); settings)
    settings->get_KeepCache(&keep);
  if (keep && result && !forSelection) {
    SaveRendererFile(layer, properties.p);
    SaveLayerFileInCache(layer);
  }
  finish();

  if (keep && result && !forSelection) {
    properties->put_FullyCached(full ? VARIANT_TRUE : VARIANT_FALSE);
    dataSet->SetFullyCached(full);
  } else if (full || !keep) {
    properties->put_CacheFully(VARIANT_FALSE);
    properties->put_FullyCached(VARIANT_TRUE);
    properties->put_FullyCached(VARIANT_FALSE);
    dataSet->SetFullyCached(false);
  }
  return result;
}

void Skyvane::CollectGroupMemberDataSets(IUnknown* groupLayer, GroupMemberDataSets& collected, int* maxLevel) {
  ILayerGroupMembers* members = QueryAs<ILayerGroupMembers>(groupLayer, ILayerGroupMembers::kIID);
  if (members == nullptr) return;
  LONG count = 0;
  members->get_Count(&count);
  for (LONG i = 0; i < count; ++i) {
    ILayer* member = nullptr;
    members->get_Layer(i, &member);
    if (member == nullptr) continue;
    if (IUnknown* group = QueryAs<IUnknown>(member, IGroupLayerTag::kIID)) {
      group->Release();
      CollectGroupMemberDataSets(member, collected, maxLevel);
      member->Release();
      continue;
    }
    VARIANT_BOOL visible = 0, valid = 0;
    member->get_Visible(&visible);
    member->get_Valid(&valid);
    ILayerGlobeProperties* properties = nullptr;
    GetLayerGlobeProperties(member, &properties);
    LONG heightMode = 0;
    if (properties != nullptr) {
      ILayerHeightProperties* heights = nullptr;
      properties->get_HeightProperties(&heights);
      if (heights) {
        heights->get_HeightMode(&heightMode);
        heights->Release();
      }
    }
    LayerInfo* record = FindLayerInfo(member);
    if (visible && valid && heightMode == 0 && record != nullptr && !record->isGroupRecord &&
        record->dataSet != nullptr && record->dataSet->GetDataType() == 0) {
      *maxLevel = std::max(*maxLevel, record->dataSet->GetMaxLevel());
      LONG priority = 0;
      if (properties) properties->get_DrawingPriority(&priority);
      collected.dataSets.push_back(record->dataSet);
      // The renderer's own flag of raster members comes with the group source.
      collected.flags.push_back(1);
      collected.keys.push_back(priority);
    }
    if (properties) properties->Release();
    member->Release();
  }
  members->Release();
}

void Skyvane::UpdateGroupMaxLevel(ZyrDataSource* source, vozDataSet* groupDataSet, IUnknown* groupLayer,
                                  GroupMemberDataSets* collected) {
  GroupMemberDataSets local;
  GroupMemberDataSets& sets = collected != nullptr ? *collected : local;
  int maxLevel = -1;
  CollectGroupMemberDataSets(groupLayer, sets, &maxLevel);
  if (maxLevel > -1 && groupDataSet != nullptr) groupDataSet->SetMaxLevel(maxLevel);
  // The group source draws from the members' data sets; it owns the two
  // arrays it keeps.
  auto* group = dynamic_cast<GroupSource*>(source);
  if (group == nullptr) return;
  const size_t count = sets.dataSets.size();
  auto* children = static_cast<vozDataSet**>(std::malloc(std::max<size_t>(count, 1) * sizeof(vozDataSet*)));
  auto* flags = static_cast<int32_t*>(std::malloc(std::max<size_t>(count, 1) * sizeof(int32_t)));
  if (children == nullptr || flags == nullptr) {
    std::free(children);
    std::free(flags);
    return;
  }
  std::vector<int> keys(sets.keys.begin(), sets.keys.end());
  for (size_t i = 0; i < count; ++i) {
    children[i] = sets.dataSets[i];
    flags[i] = sets.flags[i];
  }
  group->PutChildrenDatasets(groupDataSet, static_cast<int>(count), children, flags, keys.data());
}
