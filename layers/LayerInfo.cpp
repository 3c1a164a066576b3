/*
 * Ties a display record to a host layer and later tears down what the record owns. Filling finds
 * the layer's data set, reads the database name of its store and then swaps the counted layer
 * reference. Destruction runs in a fixed order: data views, drawing state, engine-loaded symbols,
 * data set, data source, host layer. The records share one process-wide callback, which takes over
 * a data source that belongs to another thread.
 */
#include "layers/LayerInfo.h"

#include <atomic>
#include <thread>

#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/DataStore.h"
#include "platform/objectmodel/Layer.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "render/VectorContainers.h"
#include "render/cachetree/GCacheTree.h"

namespace {

// Atomic, so a record dying on one thread can read it while another thread installs it.
std::atomic<LayerInfo::ForeignSourceDestroyer> g_foreignDestroyer{nullptr};

template <class I>
I* Query(IUnknown* object) {
  void* p = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(I::kIID, &p))) return nullptr;
  return static_cast<I*>(p);
}

bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == b) return true;
  // COM promises a stable pointer for IUnknown alone; two interfaces of one object may have
  // different addresses. With one argument null, one side stays null and the result is false.
  IUnknown* ua = Query<IUnknown>(a);
  IUnknown* ub = Query<IUnknown>(b);
  const bool same = ua == ub;
  if (ua) ua->Release();
  if (ub) ub->Release();
  return same;
}

// The data-set interface of the layer, else of its feature class.
IDataset* FindDataSet(IUnknown* layer, IFeatureLayer* featureLayer) {
  if (IDataset* info = Query<IDataset>(layer)) return info;
  IFeatureClass* featureClass = nullptr;
  featureLayer->get_FeatureClass(&featureClass);
  if (featureClass == nullptr) return nullptr;
  IDataset* info = Query<IDataset>(featureClass);
  featureClass->Release();
  return info;
}

// "DATABASE" of the store that holds the data set; false when any step fails.
bool ReadDatabaseName(IDataset* info, String* out) {
  IUnknown* workspace = nullptr;
  info->get_Workspace(&workspace);
  if (workspace == nullptr) return false;
  IDataStore* store = Query<IDataStore>(workspace);
  // Each object is released as soon as the next one is reached, so the early returns have nothing
  // to clean up.
  workspace->Release();
  if (store == nullptr) return false;
  IPropertySet* properties = nullptr;
  store->get_ConnectionProperties(&properties);
  store->Release();
  if (properties == nullptr) return false;
  VARIANT value;
  VariantInit(&value);
  BSTR name = SysAllocString(u"DATABASE");
  HRESULT hr = properties->GetProperty(name, &value);
  SysFreeString(name);
  properties->Release();
  bool read = false;
  if (SUCCEEDED(hr)) {
    // A name stored as another type is converted in place. A null BSTR counts as a name that was
    // read, and it is empty.
    if (value.vt != VT_BSTR) hr = VariantChangeType(&value, &value, 0, VT_BSTR);
    if (SUCCEEDED(hr) && value.vt == VT_BSTR) {
      *out = String(value.bstrVal ? static_cast<const char16_t*>(value.bstrVal) : u"");
      read = true;
    }
  }
  VariantClear(&value);
  return read;
}

}  // namespace

void LayerInfo::SetForeignSourceDestroyer(ForeignSourceDestroyer destroyer) { g_foreignDestroyer = destroyer; }

void LayerInfo::DestroySource(vozDataSource* source) {
  if (source == nullptr) return;
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // replaces the callback in between.
  ForeignSourceDestroyer destroyer = g_foreignDestroyer;
  if (source->GetThreadId() == std::this_thread::get_id() || destroyer == nullptr) {
    delete source;
  } else {
    destroyer(source);
  }
}

LayerInfo::LayerInfo() = default;

bool LayerInfo::FillFromLayer(IUnknown* newLayer) {
  bool changed = false;
  if (IFeatureLayer* featureLayer = Query<IFeatureLayer>(newLayer)) {
    if (IDataset* info = FindDataSet(newLayer, featureLayer)) {
      String name;
      if (ReadDatabaseName(info, &name)) {
        // The first name fills an empty field without counting as a change. With "Roads" stored,
        // reading "ROADS" returns false and keeps the old spelling, while "Rivers" is stored and
        // returns true.
        if (databaseName.IsEmpty()) {
          databaseName = name;
        } else if (databaseName.CompareNoCase(name.View()) != 0) {
          databaseName = name;
          changed = true;
        }
      }
      info->Release();
    }
    featureLayer->Release();
  }
  if (!SameObject(layer, newLayer)) {
    // The new layer is retained and stored before the old one is released, so code run by that
    // release finds the field already valid.
    if (newLayer) newLayer->AddRef();
    IUnknown* old = layer;
    layer = newLayer;
    if (old) old->Release();
  }
  return changed;
}

void LayerInfo::ClearDrawingState() {
  for (int i = 0; i < drawCache.GetCount(); ++i) {
    LayerDrawCacheEntry* entry = drawCache[i];
    if (entry == nullptr) continue;
    delete entry->drawable;
    if (entry->list != 0) {
      glDeleteLists(entry->list, 1);
      entry->list = 0;
      entry->listBuilt = false;
    }
    delete entry;
  }
  drawCache.FreeMemory();
  for (int i = 0; i < textures.GetCount(); ++i) {
    if (textures[i] == nullptr) continue;
    // Release works on the texture object, so it has to come before the delete.
    GCTexture::Release(textures[i]);
    delete textures[i];
  }
  textures.FreeMemory();
  selection.RemoveAll();
  reserved = 0;
}

LayerInfo::~LayerInfo() {
  // Data views go before their data set; a companion view is deleted with
  // the set's data type held at the companion type, as it was made.
  for (int i = 0; i < dataViews.GetCount(); ++i) {
    DataViewEntry* entry = dataViews[i];
    if (entry == nullptr) continue;
    if (i > 0 && dataSet != nullptr) {
      dataSet->SetDataType(6);
      delete entry->view;
      dataSet->SetDataType(0);
    } else {
      delete entry->view;
    }
    delete entry;
  }
  dataViews.FreeMemory();
  ClearDrawingState();
  // The symbols the engine loaded for the data set are the display's trees.
  if (gmxiDataSet* internal = dataSet != nullptr ? dataSet->GetInternalDataSet() : nullptr) {
    for (gmxiDataSet::SymbolEntry& entry : internal->Symbols()) {
      if (entry.tree != nullptr) static_cast<GCacheTree*>(entry.tree)->Release();
      entry.tree = nullptr;
      entry.useCount = 0;
    }
  }
  delete dataSet;
  dataSet = nullptr;
  DestroySource(dataSource);
  dataSource = nullptr;
  children.FreeMemory();
  looseList.FreeMemory();
  if (layer) layer->Release();
  layer = nullptr;
}
