// A data set's symbol and texture tables written and read on the display's
// side (layouts: tilecache/TableFiles.h).
#include "tilecache/DataSetTables.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

#include "datasources/TablePath.h"
#include "display/SimpleSkyvane.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ByteCompressor.h"
#include "platform/objectmodel/GraphicsSettings.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/orbicon/DataSet.h"
#include "platform/windows/Files.h"
#include "render/cachetree/GCacheTree.h"
#include "textures/GCTexture.h"
#include "tilecache/SymbolObjectFile.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// The data set's folder, made when missing; empty without a data set.
String PrepareFolder(vozDataSet* dataSet) {
  if (dataSet == nullptr) return String();
  const String folder = tables::FolderOf(String(dataSet->GetDataPath()));
  // Missing parent folders are made too. The result is not looked at, since an existing folder
  // also reports an error code.
  SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  return folder;
}

Ref<ILayerTableSettings> TableSettingsOf(IUnknown* layer) { return QueryAs<ILayerTableSettings>(layer); }

Ref<IByteCompressor> NewCompressor() {
  Ref<IByteCompressor> compressor;
  PlinCreateInstance(CLSID_ByteCompressor, nullptr, 0x17, IByteCompressor::kIID, compressor.put_void());
  return compressor;
}

// Whether the display makes texture files of the records it saves (asked of
// the graphics settings once).
bool ConvertAnswer(SimpleSkyvane* display) {
  // A negative value means not asked yet. A failed query is stored as 0, so it also counts as an
  // answer and is not repeated.
  if (display->texturesConvert < 0) {
    Ref<IGraphicsSettings> settings;
    VARIANT_BOOL compressed = VARIANT_FALSE;
    if (SUCCEEDED(PlinCreateInstance(CLSID_GraphicsSettings, nullptr, 0x17, IGraphicsSettings::kIID,
                                     settings.put_void())) &&
        settings)
      settings->get_CompressedTextures(&compressed);
    display->texturesConvert = compressed ? 1 : 0;
  }
  return display->texturesConvert > 0;
}

}  // namespace

// Records the symbols of the given range one by one into a temporary tree and saves each tree as
// an "s" entry, with the symbol object beside it as "sc" when asked. The first failed write ends
// the loop.
bool DataSetTables::SaveSymbolTable(SimpleSkyvane* display, IUnknown* layer, vozDataSet* dataSet, int,
                                    int16_t first, int16_t count, bool withObjects) {
  if (display == nullptr || dataSet == nullptr) return false;
  const String folder = PrepareFolder(dataSet);
  TablePathScope scope(display, folder);
  SHORT option = 0;
  SHORT labelSetting = 0;
  Ref<ILayerTableSettings> settings = TableSettingsOf(layer);
  if (settings) {
    settings->get_SymbolRecordingOption(&option);
    settings->get_LabelSetting(&labelSetting);
  }

  // The tree and the flags below belong to the display and serve only this loop. They are cleared
  // after it on success and on failure alike.
  delete display->recordingTree;
  display->recordingTree = new GCacheTree();
  display->recordingMode = 1;
  display->recordingFlagA = display->recordingFlagB = 1;
  display->sizeNormalising = display->angleFlag = 1;

  bool ok = true;
  int symbolCount = 0;
  {
    std::lock_guard<std::mutex> lock(display->drawableSymbolsLock);
    symbolCount = int(display->drawableSymbols.size());
  }
  Ref<IByteCompressor> compressor = NewCompressor();
  // The bounds are compared as int because first + count can exceed int16_t: with first 32760 and
  // count 100 the limit is 32860, which i can never reach. A negative first saves nothing.
  for (int16_t i = first; ok && i >= 0 && int(i) < int(first) + int(count) && int(i) < symbolCount; ++i) {
    Ref<IUnknown> symbol;
    {
      // The lock covers the lookup alone, not the recording or the file writing. The list may
      // shrink between two rounds, so the index is checked against its current size.
      std::lock_guard<std::mutex> lock(display->drawableSymbolsLock);
      if (size_t(i) < display->drawableSymbols.size()) symbol = Ref<IUnknown>(display->drawableSymbols[size_t(i)]);
    }
    display->RecordSymbol(symbol.get(), option);
    uint32_t length = 0;
    const uint8_t* bytes = display->recordingTree->Save(display->globeRadius, &length);
    ok = tables::WriteSymbolFile(tables::EntryPath(folder, "s", uint32_t(i)), bytes, bytes ? length : 0,
                                 compressor.get());
    if (ok && withObjects && symbol) ok = tables::SaveSymbolObjectFile(tables::EntryPath(folder, "sc", uint32_t(i)), symbol.get());
    // Leaves before ++i would step past the largest int16_t.
    if (i == INT16_MAX) break;
  }

  delete display->recordingTree;
  display->recordingTree = nullptr;
  display->recordingMode = 0;
  display->recordingFlagA = display->recordingFlagB = 0;
  display->sizeNormalising = display->angleFlag = 0;
  // After a failure the data set keeps its old table size, although entries written before it stay
  // on disk.
  if (!ok) return false;
  // The size is that of the display's whole symbol list, not of the range just saved.
  dataSet->SetSymbolTableSize(symbolCount);
  std::vector<vozLabel*>* labels = dataSet->GetLabels();
  if (labels != nullptr && !labels->empty())
    tables::WriteLabelsFile(folder + u"\\labels.dat", uint16_t(labelSetting), *labels);
  return true;
}

// Record i becomes entry firstNumber + i. Its pixels are written, then converted if wanted, then
// released, in that order, because both earlier steps read them.
bool DataSetTables::SaveTextureTable(SimpleSkyvane* display, IUnknown* layer, vozDataSet* dataSet, int firstNumber) {
  if (display == nullptr || dataSet == nullptr) return false;
  const String folder = PrepareFolder(dataSet);
  TablePathScope scope(display, folder);
  bool convert = ConvertAnswer(display) && !display->interactiveTables;
  const bool helperRuns = display->helperAvailable != 0;
  if (convert && !helperRuns) {
    // Conversion needs room: without 48 MiB to spare, none is made.
    void* probe = std::malloc(50331648);
    if (probe == nullptr) convert = false;
    std::free(probe);
  }
  String suffix;
  SimpleSkyvane::GetTextureFormatSuffix(display, &suffix);
  const int recordCount = display->textureRecords.GetCount();
  // With a helper running and the tables not interactive, this process writes no entries itself.
  // The command sent after the loop then asks the helper, provided conversion is on.
  if (!(helperRuns && !display->interactiveTables)) {
    for (int i = 0; i < recordCount; ++i) {
      GCTexture* record = display->textureRecords[i];
      if (record == nullptr) continue;
      const uint32_t number = uint32_t(firstNumber + i);
      const String entry = tables::EntryPath(folder, "i", number);
      bool written = false;
      // An entry already on disk is left as it is. Its record then keeps its pixels, and the hash
      // is not touched.
      if (record->pixels != nullptr && !tables::FileOpens(entry)) {
        if (!tables::WriteTextureEntry(entry, record->width, record->height, record->channels,
                                       record->compressionType, record->pixels, record->byteSize, record->key))
          return false;
        display->textureIdHash.SetAt(record->key, number);
        display->tableHashInUse = 1;
        written = true;
      }
      if (convert) {
        // The path is set before the conversion call. It is also set for records whose entry
        // existed already, since conversion does not depend on a fresh write.
        record->filePath = tables::SlashForm(entry + suffix);
        SimpleSkyvane::SaveTextureDDS(display, &display->serverGLContext, record,
                                      display->helperLinks[0].gpuCompression != 0);
      }
      // The pixels go once the entry holds them and the conversion has read
      // them.
      if (written) {
        // Borrowed pixels are only forgotten, while owned ones are freed as well.
        if (record->ownsPixels) std::free(record->pixels);
        record->pixels = nullptr;
        record->ownsPixels = 0;
      }
    }
  }
  if (convert && helperRuns) HelperProcessLink::SendCommand(&display->helperLinks[0], String());
  Ref<ILayerTableSettings> settings = TableSettingsOf(layer);
  const String settingsPath = tables::EntryPath(folder, "l", 0);
  // Settings are written once: an existing file is not replaced.
  if (settings && !tables::FileOpens(settingsPath)) {
    BYTE a = 0, c = 0, e = 0;
    double b = 0, d = 0;
    if (SUCCEEDED(settings->GetDrawingSettings(&a, &b, &c, &d, &e))) {
      tables::LayerSettings values;
      // The conversion cuts off the fraction, so 2.9 is stored as 2.
      values.first = int16_t(b);
      values.second = int16_t(d);
      values.bytes[0] = a, values.bytes[1] = c, values.bytes[2] = e;
      tables::WriteLayerSettingsFile(settingsPath, values);
    }
  }
  // Null records count too, so numbers stay tied to positions: firstNumber 10 with 3 records uses
  // 10 to 12 and gives size 13.
  dataSet->SetTextureTableSize(firstNumber + recordCount);
  return true;
}

// Empties both symbol lists of the display, then fills them from the "sc" entries of the data set.
// With a null data set the lists just stay empty.
void DataSetTables::LoadSymbolTable(SimpleSkyvane* display, IUnknown*, vozDataSet* dataSet) {
  if (display == nullptr) return;
  std::vector<IUnknown*> given, drawable;
  {
    std::lock_guard<std::mutex> lock(display->drawableSymbolsLock);
    // The lists are swapped out under the lock and released after it, so that no symbol's final
    // release runs while the lock is held.
    given.swap(display->givenSymbols);
    drawable.swap(display->drawableSymbols);
  }
  for (IUnknown* s : given)
    if (s) s->Release();
  for (IUnknown* s : drawable)
    if (s) s->Release();
  if (dataSet == nullptr) return;
  const String folder = PrepareFolder(dataSet);
  TablePathScope scope(display, folder);
  // At most 32768 entries are read, which makes 32767 the highest index, the largest an int16_t
  // can hold. A negative size yields an empty list.
  const int size = std::min(dataSet->GetSymbolTableSize(), 0x8000);
  std::vector<IUnknown*> loaded(size_t(size > 0 ? size : 0), nullptr);
  for (int i = 0; i < size; ++i) {
    // Slot i belongs to entry i. A null result keeps its slot, so the symbols after it do not
    // change number.
    loaded[size_t(i)] = tables::LoadSymbolObjectFile(tables::EntryPath(folder, "sc", uint32_t(i)));
  }
  std::lock_guard<std::mutex> lock(display->drawableSymbolsLock);
  // Both lists point to the same objects. The reference from loading serves one list and the
  // AddRef below serves the other, because the next load releases each list separately.
  display->givenSymbols = loaded;
  for (IUnknown* s : loaded)
    if (s) s->AddRef();
  display->drawableSymbols = std::move(loaded);
}
