// ISimpleSkyvaneImpl slots 4 and 5: the data set whose tables the display's
// drawing adds to is bound (its symbol table loaded, the texture table
// emptied and numbered on from the stored size), and what the drawing added
// is written back to its "Tables" folder.
#include <mutex>

#include "datasources/TablePath.h"
#include "display/ISkyvaneLayers2.h"
#include "display/SimpleSkyvane.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "render/cachetree/GCacheTree.h"
#include "textures/GCTexture.h"
#include "tilecache/DataSetTables.h"

namespace {

// COM gives one object the same IUnknown pointer whichever interface is asked, so two results can
// be compared to tell whether they are the same object. The reference is dropped at once, so the
// result must not be called through. Null gives null.
IUnknown* IdentityOf(IUnknown* object) {
  IUnknown* identity = nullptr;
  if (object != nullptr) object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  if (identity != nullptr) identity->Release();  // compared only
  return identity;
}

int SymbolCount(SimpleSkyvane* display) {
  std::lock_guard<std::mutex> lock(display->drawableSymbolsLock);
  return int(display->drawableSymbols.size());
}

}  // namespace

// Each texture is released while its record still exists, then the emptied slots are removed from
// the end. Both hashes and their flags are reset in the same call so that they stay in step with
// the empty list.
void SimpleSkyvane::ForgetTextureRecords() {
  for (int i = 0; i < textureRecords.GetCount(); ++i) {
    GCTexture::Release(textureRecords[i]);
    delete textureRecords[i];
  }
  while (textureRecords.GetCount() > 0) textureRecords.RemoveAt(-1);
  textureKeyHash.RemoveAll();
  textureKeyHashTrusted = 1;
  textureIdHash.RemoveAll();
  tableHashInUse = 0;
}

HRESULT SimpleSkyvane::LoadDataSetTables(vozDataSet* dataSet, LayerInfo* record, IUnknown* layer) {
  if (dataSet == nullptr) return E_POINTER;
  tablesDataSet = dataSet;
  tablesRecord = record;
  // Stays in force until the function returns, so the symbol table is loaded inside it.
  TablePathScope scope(this, tables::FolderOf(String(dataSet->GetDataPath())));
  auto layers = nimbrel::om::QueryAs<ISkyvaneLayers2>(static_cast<IAppDisplay*>(this));
  auto asLayer = nimbrel::om::QueryAs<ILayer>(layer);
  nimbrel::om::Ref<ILayerGlobeProperties> properties;
  if (layers && asLayer) layers->GetLayerGlobeProperties(asLayer.get(), properties.put());
  if (!properties) return E_UNEXPECTED;
  symbolCountAtLoad = 0;
  if (dataSet->GetDataType() < 2) return S_OK;
  // A layer already bound keeps its loaded symbols, even when it arrives through another
  // interface. The new layer is held before the old one is let go, so that release cannot take the
  // new one with it.
  if (IdentityOf(layer) != IdentityOf(tablesLayer)) {
    DataSetTables::LoadSymbolTable(this, layer, dataSet);
    if (layer != nullptr) layer->AddRef();
    if (tablesLayer != nullptr) tablesLayer->Release();
    tablesLayer = layer;
  }
  // Counted after the load, so that stored symbols are not taken for new ones. With 12 here and 15
  // at saving, SaveDataSetTables writes 3 symbols starting at 12.
  symbolCountAtLoad = SymbolCount(this);
  ForgetTextureRecords();
  textureTableSizeAtLoad = dataSet->GetTextureTableSize();
  textureNumbering = 1;
  // One below the stored size: a table of 40 gives 39, an empty one gives -1.
  runningTextureNumber = textureTableSizeAtLoad - 1;
  // Type 4 draws into a fresh tree in mode 2. SaveDataSetTables deletes the tree and sets the mode
  // back to 0.
  if (dataSet->GetDataType() == 4) {
    delete recordingTree;
    recordingTree = new GCacheTree();
    drawMode = 2;
  }
  interactiveTables = 1;
  tablesBound = 1;
  return S_OK;
}

HRESULT SimpleSkyvane::SaveDataSetTables() {
  vozDataSet* dataSet = tablesDataSet;
  if (dataSet == nullptr || dataSet->GetDataType() < 2) return S_OK;
  if (dataSet->GetDataType() == 4) {
    drawMode = 0;
    delete recordingTree;
    recordingTree = nullptr;
  }
  bool saved = false;
  const int count = SymbolCount(this);
  if (count > symbolCountAtLoad) {
    DataSetTables::SaveSymbolTable(this, tablesLayer, dataSet, 0, int16_t(symbolCountAtLoad),
                                   int16_t(count - symbolCountAtLoad), true);
    saved = true;
  }
  if (textureRecords.GetCount() > 0) {
    // Saving must come before forgetting, which deletes the records. Once forgotten, they are not
    // written again by a second save.
    DataSetTables::SaveTextureTable(this, tablesLayer, dataSet, textureTableSizeAtLoad);
    ForgetTextureRecords();
    saved = true;
  }
  if (saved && dataLibrary != nullptr) dataLibrary->DataSetChanged(dataSet);
  return S_OK;
}
