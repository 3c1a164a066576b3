// Removing a host layer from the display: its members first, its tile
// source in the loader, its multi-LOD tree, the surfaces stacked on it, its
// selection record and its own record, and its cache folder when its globe
// properties ask for that.
#include <chrono>
#include <thread>
#include <vector>

#include "datasources/TileLoader.h"
#include "display/DisplaySettingsGuard.h"
#include "display/HostSlots.h"
#include "layers/members/LayerQueries.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "display/Skyvane.h"
#include "framework/SettingsKey.h"
#include "layers/LayerInfo.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/LayerTags.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/TileSource.h"
#include "platform/com/ClassRegistry.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "tilecache/CacheControl.h"

using namespace layer_queries;

namespace {

constexpr char16_t kCanRemoveLayerValue[] = u"CanRemoveLayer";


void RemoveChild(LayerInfo* parent, LayerInfo* child) {
  if (parent == nullptr) return;
  for (int i = 0; i < parent->children.GetCount(); ++i) {
    if (parent->children[i] == child) {
      parent->children.RemoveAt(i);
      return;
    }
  }
}

IUnknown* BaseSurfaceOf(ILayerGlobeProperties* properties) {
  IUnknown* base = nullptr;
  if (properties) properties->get_BaseSurface(&base);
  return base;
}

}  // namespace

uint64_t Skyvane::TileServiceKey(IUnknown* layer) {
  // The tile loading registers a service under the identity of the object
  // that answers the tile service interface.
  IUnknown* service = QueryHostInterface(layer, ILayerTileService::kIID);
  if (service == nullptr) return 0;
  IUnknown* identity = QueryHostInterface(service, IID_IUnknown);
  service->Release();
  if (identity == nullptr) return 0;
  identity->Release();  // the key is the identity, not a reference
  return reinterpret_cast<uintptr_t>(identity);
}

std::vector<ILayer*> Skyvane::SurfaceLayerList() {
  std::vector<ILayer*> layers;
  for (int i = 0; i < layerRecords.GetCount(); ++i) {
    LayerInfo* record = layerRecords[i];
    if (record == nullptr || record->ownerRecord != nullptr) continue;
    ILayerGlobeProperties* properties = LayerGlobeProperties(record->layer);
    if (properties == nullptr) continue;
    LONG type = -1, mode = 0;
    properties->get_DataType(&type);
    ILayerHeightProperties* heights = nullptr;
    properties->get_HeightProperties(&heights);
    if (heights) {
      heights->get_HeightMode(&mode);
      heights->Release();
    }
    properties->Release();
    if (type != 1 || mode != 3) continue;
    if (ILayer* layer = Query<ILayer>(record->layer)) layers.push_back(layer);
  }
  return layers;
}

HRESULT Skyvane::GetSurfaceLayers(IUnknown** set) {
  if (set == nullptr) return E_POINTER;
  *set = nullptr;
  IArray* array = nullptr;
  PlinCreateInstance(CLSID_Array, nullptr, CLSCTX_INPROC_SERVER, IArray::kIID, reinterpret_cast<void**>(&array));
  // Callers that walk the set skip a missing one.
  if (array == nullptr) return E_OUTOFMEMORY;
  for (ILayer* surface : SurfaceLayerList()) {
    array->Add(surface);
    surface->Release();
  }
  *set = array;
  return S_OK;
}

bool Skyvane::CanRemoveLayerCache() { return velmar::ReadSettingsDwordOrZero(kCanRemoveLayerValue) != 0; }

HRESULT Skyvane::RemoveLayer(ILayer* layer) {
  if (layer == nullptr) return E_INVALIDARG;
  ILayerGlobeProperties* properties = nullptr;
  GetLayerGlobeProperties(layer, &properties);
  struct ReleaseProperties {
    ILayerGlobeProperties*& p;
    ~ReleaseProperties() {
      if (p) p->Release();
    }
  } releaseProperties{properties};

  // 1-2. Members first.
  VARIANT_BOOL rasterize = 0;
  const bool groupKind = QueryLayerFlag(properties, layer, &rasterize) == S_FALSE;
  const bool collection = Answers(layer, IID_RasterCatalogLayer);
  const bool memberPath = groupKind && (rasterize == 0 || !collection);
  if (memberPath) {
    if (ILayerGroupMembers* members = Query<ILayerGroupMembers>(layer)) {
      bool deleteMembersCaches = false;
      if (collection) {
        if (ILayerCacheLifetime* lifetime = Query<ILayerCacheLifetime>(properties)) {
          VARIANT_BOOL on = 0;
          lifetime->get_DeleteOnRemove(&on);
          deleteMembersCaches = on != 0;
          lifetime->Release();
        }
      }
      LONG count = 0;
      members->get_Count(&count);
      for (LONG i = 0; i < count; ++i) {
        ILayer* member = nullptr;
        members->get_Layer(i, &member);
        if (member == nullptr) continue;
        if (deleteMembersCaches) {
          if (ILayerGlobeProperties* mp = LayerGlobeProperties(member)) {
            mp->put_RemovalMode(2);
            mp->Release();
          }
        }
        RemoveLayer(member);
        member->Release();
      }
      members->Release();
    }
  } else if (IUnknown* composite = QueryHostInterface(layer, IID_CompositeLayerMembers)) {
    LONG count = 0;
    CallHostSlot(composite, 3, &count);
    for (LONG i = 0; i < count; ++i) {
      ILayer* member = nullptr;
      CallHostSlot(composite, 4, i, &member);
      if (member == nullptr) continue;
      RemoveLayer(member);
      member->Release();
    }
    composite->Release();
    if (viewEventObject) {
      if (IUnknown* monitored = QueryHostInterface(layer, IID_MonitoredLayer)) {
        CallHostSlot(viewEventObject.GetInterfacePtr(), 4, monitored);
        monitored->Release();
      }
    }
  } else if (Answers(layer, IID_CachePackageProvider) || Answers(layer, ILayerTileService::kIID)) {
    // The loader's copies of the layer's reader go; the key is the one the
    // layer was registered by, its tile service's identity (the tile loading
    // registers every layer with a tile service).
    if (MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader()) {
      if (const uint64_t key = TileServiceKey(layer); key != 0 && loader->FindSourceId(key) >= 0)
        loader->UnregisterSource(key);
    }
  }

  // 3-4.
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  if (multiLODHandler) multiLODHandler->Remove(layer);

  // 5. Surfaces stacked on a removed elevation surface rest on the next one.
  LONG typeCode = -1;
  if (properties) properties->get_DataType(&typeCode);
  IUnknown* ownBase = BaseSurfaceOf(properties);
  if (typeCode == 1 && ownBase == nullptr) {
    ILayer* newBase = nullptr;
    for (ILayer* surface : SurfaceLayerList()) {
      if (!SameComIdentity(surface, layer)) {
        ILayerGlobeProperties* sp = LayerGlobeProperties(surface);
        IUnknown* base = BaseSurfaceOf(sp);
        if (base != nullptr && SameComIdentity(base, layer)) {
          if (newBase == nullptr) {
            sp->putref_BaseSurface(nullptr);
            newBase = surface;
            newBase->AddRef();
          } else if (!SameComIdentity(surface, newBase)) {
            sp->putref_BaseSurface(newBase);
          }
        }
        if (base) base->Release();
        if (sp) sp->Release();
      }
      surface->Release();
    }
    if (newBase) newBase->Release();
  }
  if (ownBase) ownBase->Release();

  // 6. The display silenced while records go.
  DisplaySettingsGuard guard(this, true, false);

  // 7-8.
  std::u16string folder;
  if (properties) {
    BSTR text = nullptr;
    properties->get_CacheFolder(&text);
    if (text) folder = text;
    SysFreeString(text);
  }
  RemoveChild(record->parent, record);

  // 9. The last user of its own view takes that view's elevation layer along.
  if (record->typeCode != 1 && record->viewIndex > 0) ForEachViewLayer(record->viewIndex);

  // 10. The selection record.
  LayerInfo* selection = nullptr;
  for (int i = 0; i < layerRecords.GetCount() && selection == nullptr; ++i) {
    LayerInfo* r = layerRecords[i];
    if (r != nullptr && r->ownerRecord != nullptr && SameComIdentity(r->ownerRecord->layer, layer)) {
      selection = r;
      layerRecords[i] = nullptr;
    }
  }
  if (selection != nullptr) {
    DestroySelectionRecord(selection);
    record = FindLayerInfo(layer);
  }

  // 11. Whether the cache goes with the layer.
  bool deleteCache = false;
  if (!folder.empty() && properties) {
    if (ILayerCacheLifetime* lifetime = Query<ILayerCacheLifetime>(properties)) {
      VARIANT_BOOL on = 0;
      lifetime->get_DeleteOnRemove(&on);
      deleteCache = on != 0;
      lifetime->Release();
    }
    if (deleteCache && Answers(layer, IID_TileServiceLayer) && CanRemoveLayerCache()) deleteCache = false;
  }

  // 12. The selection's files go before the cache folder's.
  if (selection != nullptr && deleteCache) RefreshCacheUsage(cacheAccounting, (folder + u"/Selection").c_str(), true);

  // 14-15. The record itself.
  int slot = -1;
  for (int i = 0; i < layerRecords.GetCount() && slot < 0; ++i) {
    if (layerRecords[i] != nullptr && SameComIdentity(layerRecords[i]->layer, layer)) slot = i;
  }
  if (slot < 0) return S_FALSE;
  record = layerRecords[slot];
  layerRecords[slot] = nullptr;
  RemoveLayerFromViews(record);
  for (int i = 0; i < record->children.GetCount(); ++i) {
    if (record->children[i] && record->children[i]->parent == record) record->children[i]->parent = nullptr;
  }
  RetireRecord(record);
  if (deleteCache) RefreshCacheUsage(cacheAccounting, folder.c_str(), false);

  // 16.
  if (properties) properties->LayerRemoved(layer);
  guard.Restore();
  guard.display = nullptr;

  // 17. Layers resting on elevation follow its removal.
  if (typeCode == 1) {
    if (viewEventObject) CallHostSlot(viewEventObject.GetInterfacePtr(), 16, LONG(0));
    RefreshLayersOfType();
  }
  return S_OK;
}

void Skyvane::RetireRecord(LayerInfo* record) {
  // The texture threads finish what they do for the display before its
  // records and textures go.
  while (StopTextureThreads(this, false, true)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (record->dataSet != nullptr && engineManager != nullptr) {
    engineManager->RetireDataSet(record->dataSet, false);
  }
  if (pendingRecord == record) pendingRecord = nullptr;
  delete record;
}
