// The engine's symbol and texture table callbacks: the recorded symbols of
// the numbers the engine needs are read from the data set's "Tables" folder
// (fetched from the layer's tile service when missing there), the texture
// numbers of drawing trees resolve into the layer's texture records, and
// what the engine no longer uses is released.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "datasources/TablePath.h"
#include "display/EngineCallbacks.h"
#include "display/SimpleSkyvane.h"
#include "display/TextureRequests.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/SafeArray.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/ByteCompressor.h"
#include "platform/objectmodel/IndexList.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/TileSource.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Files.h"
#include "render/cachetree/GCacheTree.h"
#include "textures/GCTexture.h"
#include "tilecache/TableCallbacks.h"
#include "tilecache/TableFiles.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Serves the engine's requests to load and release symbols and textures for one data set at a
// time. Symbol loading turns symbol files into cache trees, hangs them on the data set's symbol
// entries and passes them through the record's pendingTrees list to LoadTextureTable, which has
// missing texture files fetched and lets the trees resolve against the record's texture table.
// Texture loading feeds trees it is given into the same list but resolves them without fetching.
// The cleaning callbacks count uses down and free a tree or GL texture when its count reaches
// zero. Texture records are shared with the loader's worker threads under tableLock.
SimpleSkyvane* DisplayOf(void* context) { return static_cast<SimpleSkyvane*>(context); }

vozDataSet* EngineSetOf(gmxiDataSet* dataSet) { return dataSet != nullptr ? dataSet->GetDataSet() : nullptr; }

// The engine's set carries the record as its internal globe layer, so the cast holds only while
// nothing but a LayerInfo is stored there.
LayerInfo* RecordOf(gmxiDataSet* dataSet) {
  vozDataSet* set = EngineSetOf(dataSet);
  return set != nullptr ? static_cast<LayerInfo*>(set->GetInternalGlobeLayer()) : nullptr;
}

// The data set's record, or the display's spare one (made on first need)
// for a foreground call; null for a background call without a record.
LayerInfo* RecordFor(SimpleSkyvane* display, gmxiDataSet* dataSet, bool background) {
  if (LayerInfo* record = RecordOf(dataSet)) return record;
  if (background) return nullptr;
  // The spare record stays on the display, so later foreground calls for other data sets without a
  // record get the same one.
  if (display->spareLayerRecord == nullptr) display->spareLayerRecord = new LayerInfo();
  return display->spareLayerRecord;
}

// Without an engine set the result is an empty string, which SymbolLoadingCallback takes as a
// failure.
String FolderOf(gmxiDataSet* dataSet) {
  vozDataSet* set = EngineSetOf(dataSet);
  return set != nullptr ? tables::FolderOf(String(set->GetDataPath())) : String();
}

}  // namespace

GCTexture* LayerTextureOf(void* layerRecord, int number, String* dataPath) {
  auto* record = static_cast<LayerInfo*>(layerRecord);
  if (record == nullptr || number < 0) return nullptr;
  GCTexture* texture = nullptr;
  {
    // The lock covers the bounds check and the read together, because GrowLayerTextureRecords may
    // be adding to the table on another thread.
    std::lock_guard<std::mutex> lock(TextureRequests().tableLock);
    if (number < record->textures.GetCount()) texture = record->textures[number];
  }
  // The caller's string changes only when a texture was found; it becomes empty if the record has
  // no data set.
  if (texture != nullptr && dataPath != nullptr)
    *dataPath = record->dataSet != nullptr ? String(record->dataSet->GetDataPath()) : String();
  return texture;
}

// Under the texture table lock: other threads read the records.
void GrowLayerTextureRecords(LayerInfo* record, int count) {
  // This function takes tableLock itself, and a std::mutex cannot be locked twice by one thread,
  // so callers must not hold it. The table only grows: with 5 records and a count of 8, numbers 5
  // to 7 are added; with a count of 3 nothing changes.
  count = std::min(count, kMaxTextureTableSize);
  std::lock_guard<std::mutex> lock(TextureRequests().tableLock);
  while (record->textures.GetCount() < count) {
    GCTexture* texture = new (std::nothrow) GCTexture();
    // A record that could not be made or added ends the growth early, and the table keeps what it
    // has.
    if (texture == nullptr || !record->textures.Add(texture)) {
      delete texture;
      break;
    }
  }
  // Stores the count really reached, which can be below the count asked for.
  record->textureTableSize = record->textures.GetCount();
}

namespace {

// Visits the texture nodes of a tree while it is marked busy; the walk ends
// at the tree's stop byte.
template <class Visit>
void ForEachTextureNode(GCacheTree* tree, Visit visit) {
  tree->busy = 1;
  for (int i = 0; i < tree->NodeCapacity() && !tree->stop; ++i) {
    GCacheNode* node = tree->Node(i);
    if (node != nullptr && node->kind == kGCacheTexture) visit(static_cast<GCacheTextureNode*>(node));
  }
  tree->busy = 0;
}

// Asks the layer's tile service for the listed symbol files that are missing
// in the folder; false when the service cannot be asked.
bool FetchServiceSymbols(ILayerTileService* service, const std::vector<uint32_t>& numbers, const String& folder) {
  std::vector<uint32_t> missing;
  for (uint32_t n : numbers)
    if (!tables::FileOpens(tables::EntryPath(folder, "s", n))) missing.push_back(n);
  // With every file present the service is not asked at all, so its state does not matter.
  if (missing.empty()) return true;
  Ref<IIndexList> list;
  PlinCreateInstance(CLSID_IndexList, nullptr, 0x17, IIndexList::kIID, list.put_void());
  if (!list) return false;
  for (uint32_t n : missing) list->Add(LONG(n));
  // Preset to a negative value, so that a call that delivers no id is caught by the check below.
  LONG dataId = -1;
  service->get_DataId(&dataId);
  Ref<ITileServer> server;
  service->get_TileServer(server.put());
  auto symbols = QueryAs<ITileSymbolServer>(server.get());
  if (!symbols || dataId < 0) return false;
  VARIANT reply;
  VariantInit(&reply);
  const HRESULT hr = symbols->RequestSymbols(dataId, list.get(), &reply);
  // The bytes are copied out before VariantClear frees the reply's array.
  const std::vector<uint8_t> bytes = tables::ByteArrayBytes(reply);
  VariantClear(&reply);
  if (FAILED(hr)) return false;
  if (!bytes.empty()) tables::WriteSymbolReply(bytes.data(), bytes.size(), missing, folder);
  return true;
}

}  // namespace

// The rendering flags go to the views even when no tree is pending. With fetchMissing false, the
// counting of uses, the raising of the engine's table size and the fetch are all skipped; the
// trees then resolve against the files already there.
bool LoadTextureTable(SimpleSkyvane* display, gmxiDataSet* dataSet, LayerInfo* record, bool fetchMissing) {
  for (int i = 0; i < record->dataViews.GetCount(); ++i)
    if (DataViewEntry* view = record->dataViews[i]; view != nullptr && view->view != nullptr)
      view->view->SetRenderingFlags(record->renderingFlags);
  const String folder = FolderOf(dataSet);
  if (record->pendingTrees.GetCount() == 0) return true;
  vozDataSet* set = EngineSetOf(dataSet);
  if (fetchMissing) {
    std::vector<uint32_t> numbers;
    {
      // The lock ends with this block, before the file checks and the fetch, and before
      // GrowLayerTextureRecords, which takes the same lock.
      std::lock_guard<std::mutex> lock(TextureRequests().tableLock);
      for (int t = 0; t < record->pendingTrees.GetCount(); ++t) {
        ForEachTextureNode(static_cast<GCacheTree*>(record->pendingTrees[t]), [&](GCacheTextureNode* node) {
          // A return inside this visitor skips one node only; the walk goes on with the next.
          if (node->number < 0 || node->number >= kMaxTextureTableSize) return;
          if (node->number < record->textures.GetCount() && record->textures[node->number] != nullptr) {
            GCTexture* texture = record->textures[node->number];
            texture->AddUse();
            if (texture->useCount > 1) return;  // already served
          }
          // Numbers that have no record yet arrive here once per node, so the list can hold
          // duplicates.
          numbers.push_back(uint32_t(node->number));
        });
      }
    }
    // Sorting puts equal numbers side by side, as std::unique needs, and leaves the highest at the
    // back for the size check below: 7, 3, 7 becomes 3, 7.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    String suffix;
    SimpleSkyvane::GetTextureFormatSuffix(display, &suffix);
    std::vector<uint32_t> missing;
    for (uint32_t n : numbers) {
      const String entry = tables::EntryPath(folder, "i", n);
      // A texture counts as present under its plain name or with the display's format suffix.
      if (!tables::FileOpens(entry) && !tables::FileOpens(entry + suffix)) missing.push_back(n);
    }
    // The engine's table is only ever raised here: a highest number of 7 needs size 8, so a table
    // of 6 becomes 8 and one of 10 stays.
    if (!numbers.empty() && set != nullptr && int(numbers.back()) + 1 > set->GetTextureTableSize()) {
      record->textureTableSize = int(numbers.back()) + 1;
      set->SetTextureTableSize(record->textureTableSize);
    }
    if (!missing.empty()) FetchMissingTextures(display, record, missing, folder);
  }
  if (dataSet != nullptr) GrowLayerTextureRecords(record, std::max(dataSet->GetTextureCount(), record->textureTableSize));
  {
    // Growing the table takes this lock too, so the array handed to the trees stays in place while
    // they resolve.
    std::lock_guard<std::mutex> lock(TextureRequests().tableLock);
    for (int t = 0; t < record->pendingTrees.GetCount(); ++t) {
      // A flush leaves the remaining trees unresolved, yet the list is still emptied below.
      if (TextureRequestsFlushing()) break;
      auto* tree = static_cast<GCacheTree*>(record->pendingTrees[t]);
      if (tree->ResolveTextureFiles(record->textures.GetData(), record->textures.GetCount(), folder, display))
        display->MarkTexturesChanged();
    }
    while (record->pendingTrees.GetCount() > 0) record->pendingTrees.RemoveAt(-1);
  }
  return true;
}

bool SymbolLoadingCallback(bool background, void* context, gmxiDataSet* dataSet, int count, uint16_t* symbolIds) {
  if (count < 1) return true;
  if (context == nullptr || dataSet == nullptr || symbolIds == nullptr) return false;
  SimpleSkyvane* display = DisplayOf(context);
  LayerInfo* record = RecordFor(display, dataSet, background);
  if (record == nullptr) return false;
  vozDataSet* set = EngineSetOf(dataSet);
  // The data set's own connection comes before the record's layer. If neither offers the tile
  // service, only symbol files already in the folder are used.
  IUnknown* layer = set != nullptr && set->GetConnection() != nullptr ? set->GetConnection() : record->layer;
  auto service = QueryAs<ILayerTileService>(layer);

  int highest = 0;
  // The low 15 bits are the symbol number, so 0x8005 means 5. With ids 3 and 0x8005 the highest is
  // 5 and the symbol count is raised to 6 if it was lower, which makes room for the indexing
  // below.
  for (int i = 0; i < count; ++i) highest = std::max(highest, int(symbolIds[i] & 0x7FFF));
  if (dataSet->GetSymbolCount() < highest + 1) dataSet->SetSymbolCount(highest + 1);
  GrowLayerTextureRecords(record, dataSet->GetTextureCount());

  const String folder = FolderOf(dataSet);
  if (folder.IsEmpty()) return false;
  if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) _wmkdir(folder.c_str());
  // Asked again after the creation attempt, which catches both a failed creation and a plain file
  // of that name.
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // Lives until the callback returns, so the symbol reading and the texture work below both run
  // inside it.
  TablePathScope scope(display, folder);

  std::vector<gmxiDataSet::SymbolEntry>& entries = dataSet->Symbols();
  // The flags serve one call only; clearing them lets a symbol whose file could not be loaded
  // earlier be tried again.
  for (auto& entry : entries) entry.requested = 0;
  std::vector<uint32_t> toLoad;
  for (int i = 0; i < count; ++i) {
    const uint32_t number = symbolIds[i] & 0x7FFF;
    gmxiDataSet::SymbolEntry& entry = entries[number];
    // Each listed id counts as a use, but a symbol is loaded once: ids 5, 5 add two uses and one
    // load, and the tree then goes only after two releases.
    ++entry.useCount;
    if (!entry.requested && entry.tree == nullptr) {
      entry.requested = 1;
      toLoad.push_back(number);
    }
  }
  if (toLoad.empty()) return true;
  if (service && !FetchServiceSymbols(service.get(), toLoad, folder)) return false;

  Ref<IByteCompressor> compressor;
  PlinCreateInstance(CLSID_ByteCompressor, nullptr, 0x17, IByteCompressor::kIID, compressor.put_void());
  for (uint32_t number : toLoad) {
    std::vector<uint8_t> file, raw;
    // A file that cannot be read or parsed skips that symbol alone; its entry keeps a null tree
    // and the others still load.
    if (!tables::ReadWholeFile(tables::EntryPath(folder, "s", number), &file, tables::kMaxSymbolTreeBytes + 16))
      continue;
    if (!tables::ParseSymbolFile(file.data(), file.size(), compressor.get(), &raw)) continue;
    auto* tree = new GCacheTree();
    if (!tree->Load(raw.data(), int(raw.size()), false)) {
      tree->Release();
      continue;
    }
    // The entry keeps the tree until SymbolCleaningCallback releases it; the pending list only
    // carries it to LoadTextureTable.
    entries[number].tree = tree;
    record->pendingTrees.Add(tree);
  }
  LoadTextureTable(display, dataSet, record, true);
  while (record->pendingTrees.GetCount() > 0) record->pendingTrees.RemoveAt(-1);
  return true;
}

bool SymbolCleaningCallback(void* context, gmxiDataSet* dataSet, int count, uint16_t* symbolIds) {
  if (context == nullptr || dataSet == nullptr || RecordOf(dataSet) == nullptr) return false;
  std::vector<gmxiDataSet::SymbolEntry>& entries = dataSet->Symbols();
  if (entries.empty() || count < 1 || symbolIds == nullptr) return true;
  for (int i = 0; i < count; ++i) {
    const size_t number = symbolIds[i] & 0x7FFF;
    if (number >= entries.size()) continue;
    gmxiDataSet::SymbolEntry& entry = entries[number];
    // The tests before the decrement keep the count from falling below zero and leave entries
    // without a tree alone. At zero the tree is released and its pointer cleared, so the next
    // request reads the file again.
    if (entry.useCount > 0 && entry.tree != nullptr && --entry.useCount == 0) {
      static_cast<GCacheTree*>(entry.tree)->Release();
      entry.tree = nullptr;
      entry.listValid = false;
    }
  }
  return true;
}

bool TextureLoadingCallback(bool background, void* context, gmxiDataSet* dataSet, int count, void** trees) {
  if (context == nullptr) return false;
  SimpleSkyvane* display = DisplayOf(context);
  LayerInfo* record = RecordFor(display, dataSet, background);
  if (record == nullptr) return false;
  bool appended = false;
  for (int i = 0; trees != nullptr && i < count; ++i) {
    auto* tree = static_cast<GCacheTree*>(trees[i]);
    // Add must stand left of the "or": the other way round, the first success would keep every
    // later tree from being added.
    if (tree != nullptr && (tree->flags & kGCacheHasTextures)) appended = record->pendingTrees.Add(tree) || appended;
  }
  if (!appended) return true;
  return LoadTextureTable(display, dataSet, record, false);
}

bool TextureCleaningCallback(void* context, gmxiDataSet* dataSet, void* treePointer) {
  auto* tree = static_cast<GCacheTree*>(treePointer);
  if (tree == nullptr) return false;
  LayerInfo* record = RecordOf(dataSet);
  if (!(tree->flags & kGCacheHasTextures) || record == nullptr || record->textures.GetCount() == 0) return true;
  (void)context;
  vozMemory memory;
  // Held for the whole walk, so that a use count and the GL names it guards change together for
  // other holders of the lock.
  std::lock_guard<std::mutex> lock(TextureRequests().tableLock);
  ForEachTextureNode(tree, [&](GCacheTextureNode* node) {
    if (node->number < 0 || node->number >= record->textures.GetCount()) return;
    GCTexture* texture = record->textures[node->number];
    // Only the step from 1 to 0 goes on to free the slots; from 3 to 2 the texture stays, and a
    // count already at zero is not lowered. The record itself remains in the table.
    if (texture == nullptr || texture->useCount <= 0 || --texture->useCount != 0) return;
    for (int slot = 0; slot < GCTexture::kSlots; ++slot) {
      float size = 0;
      // Measured before the slot's flags change. Type 4 uses the stored byte count; otherwise 256
      // by 256 with 4 channels gives 262144 times 4/3, about 349525 bytes, reported below as 0.33
      // megabytes.
      if (texture->slotFlags[slot] & GCTexture::kDefined)
        size = texture->compressionType == 4
                   ? float(texture->slotMemory[slot])
                   : float(texture->width) * float(texture->height) * float(texture->channels) * 4.0f / 3.0f;
      // GL names belong to a context, so this callback must run on a thread where the textures'
      // context is current.
      if (texture->glNames[slot] != 0 && glIsTexture(texture->glNames[slot])) glDeleteTextures(1, &texture->glNames[slot]);
      texture->glNames[slot] = 0;
      // Keeps the low six bits and clears those above: 0xC5 becomes 0x05.
      texture->slotFlags[slot] &= 0x3F;
      if (size > 0) memory.UpdateTextureUsage(false, size / 1048576.0, true);
    }
  });
  return true;
}

void GetTextureIDsCallback(void* context, void* treePointer) {
  auto* tree = static_cast<GCacheTree*>(treePointer);
  if (context == nullptr || tree == nullptr) return;
  SimpleSkyvane* display = DisplayOf(context);
  ForEachTextureNode(tree, [&](GCacheTextureNode* node) {
    GCTexture* texture = node->record;
    if (texture == nullptr) return;
    uint32_t key = texture->key;
    if (key == 0 && !texture->filePath.IsEmpty()) {
      if (FILE* f = _wfopen(texture->filePath.c_str(), u"rb")) {
        uint8_t header[140];
        // The key is the four bytes at offset 36, taken in the machine's byte order. A file
        // shorter than 140 bytes gives none. The key is not stored in the texture record, so the
        // file is read again on the next call.
        if (std::fread(header, 1, sizeof header, f) == sizeof header) std::memcpy(&key, header + 4 + 32, 4);
        std::fclose(f);
      }
    }
    // Zero stands for no key, so such a texture gets no entry in the hash.
    if (key != 0) display->textureIdHash.SetAt(key, uint32_t(node->number));
  });
}

namespace {
// Null until InstallTextureLoader registers FetchForCallbacks through SetTextureFetcher.
TextureFetcher g_fetcher = nullptr;
}

void SetTextureFetcher(TextureFetcher fetcher) { g_fetcher = fetcher; }

void FetchMissingTextures(SimpleSkyvane* display, LayerInfo* record, const std::vector<uint32_t>& numbers,
                          const String& folder) {
  // Without a fetcher nothing is requested, and no result is passed back either way;
  // LoadTextureTable goes on to resolve with the files that exist.
  if (g_fetcher != nullptr) g_fetcher(display, record, numbers, folder);
}
