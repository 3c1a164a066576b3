// Refreshing a layer after the host changed its data: the record keeps its
// place while its data set, data views and tile source are replaced, its
// cache folder prepared again, and the groups that draw it combined follow.
#include <chrono>
#include <cwctype>
#include <thread>

#include "display/DisplaySettingsGuard.h"
#include "display/HostSlots.h"
#include "layers/members/LayerQueries.h"
#include "display/SkyvaneGlobeView.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/CachePackage.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Layer3DProperties.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/LayerTags.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"
#include "tilecache/CacheControl.h"

using namespace layer_queries;

namespace {

// A layer that can't be queried for ILayer counts as visible, and so does one whose get_Visible
// leaves the preset value alone.
bool Visible(IUnknown* layer) {
  ILayer* asLayer = Query<ILayer>(layer);
  if (asLayer == nullptr) return true;
  VARIANT_BOOL v = VARIANT_TRUE;
  asLayer->get_Visible(&v);
  asLayer->Release();
  return v != 0;
}
// Compares UTF-16 units without regard to case, so "C:\Cache" equals "c:\cache". A trailing
// backslash makes two paths differ, because the lengths are compared first.
bool SameFolder(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(wchar_t(a[i])) != std::towlower(wchar_t(b[i]))) return false;
  return true;
}
// The text is copied before the BSTR is freed; a null BSTR becomes an empty string.
std::u16string CacheFolderOf(ILayerGlobeProperties* properties) {
  BSTR text = nullptr;
  properties->get_CacheFolder(&text);
  std::u16string folder = text ? text : u"";
  SysFreeString(text);
  return folder;
}

// Whether the layer and every ancestor of its record are visible.
bool ShownWithAncestors(const LayerInfo* record) {
  for (const LayerInfo* r = record; r != nullptr; r = r->parent)
    if (!Visible(r->layer)) return false;
  return true;
}

}  // namespace

// Tries three ways in turn: the multi-LOD tree, the globe's own refresh, then RefreshLayerData and
// the parents that follow it. S_FALSE can mean that nothing was rebuilt, or that the data is new
// but the redraw did not return S_OK.
HRESULT Skyvane::RefreshLayer(ILayer* layer) {
  if (withinEditingSession) return E_ACCESSDENIED;
  if (layer == nullptr) return E_INVALIDARG;
  if (IUnknown* drawAware = QueryHostInterface(layer, IID_DrawAwareLayer)) {
    CallHostSlot(drawAware, 4, static_cast<IUnknown*>(static_cast<ISkyvane3*>(this)));
    drawAware->Release();
  }
  refreshEntryByte = 0;
  ILayerGlobeProperties* properties = LayerGlobeProperties(layer);
  VARIANT_BOOL cacheFully = 0;
  if (properties) {
    properties->get_CacheFully(&cacheFully);
    // Multi-LOD 3D layers select their tree again.
    LONG typeCode = -1;
    properties->get_DataType(&typeCode);
    VARIANT_BOOL anyType = 0;
    // Asked only for type 2; for other types anyType stays 0 and has no part in the test below.
    if (typeCode == 2) properties->get_VectorCacheServesAnyType(&anyType);
    VARIANT_BOOL fresh = 0;
    if (ILayerOverlaySource* overlay = Query<ILayerOverlaySource>(properties)) {
      overlay->get_FreshTree(&fresh);
      overlay->Release();
    }
    properties->Release();
    // Type 4 qualifies by itself, type 2 only with anyType set, and both need cacheFully. A false
    // return means no extension was selected, and the ordinary refresh below goes on.
    if (cacheFully && (typeCode == 4 || (typeCode == 2 && anyType))) {
      HRESULT selected = S_OK;
      if (RefreshMultiLODTree(layer, fresh != 0, &selected)) return selected;
    }
  }

  // The display silenced, fetching paused, the texture threads drained.
  DisplaySettingsGuard guard(this, cacheFully == 0);
  while (StopTextureThreads(this, false, true)) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // The globe may refresh a layer of its own.
  if (globe != nullptr) {
    if (IGlobeLayerRefresh* refresh = Query<IGlobeLayerRefresh>(globe)) {
      const HRESULT own = refresh->RefreshLayer(layer);
      refresh->Release();
      // Only an exact S_OK ends the refresh here. S_FALSE or a failure from the globe falls
      // through to the rebuild below.
      if (own == S_OK) {
        const HRESULT drawn = RefreshViewers();
        return drawn;
      }
    }
  }

  // Anything but S_OK stops here, S_FALSE included, so neither the parents nor the viewers are
  // refreshed when the layer itself was not.
  HRESULT hr = RefreshLayerData(layer, true);
  if (hr != S_OK) return hr;
  // Up through the groups that draw their members combined.
  for (LayerInfo* record = FindLayerInfo(layer); record != nullptr && record->refreshesParent && record->parent;) {
    LayerInfo* parent = record->parent;
    ILayer* parentLayer = Query<ILayer>(parent->layer);
    if (parentLayer == nullptr) break;
    // Passing false keeps the parent from refreshing its members, which would rebuild the layer
    // just done. S_FALSE from a parent does not stop the climb; only a failure does.
    const HRESULT up = RefreshLayerData(parentLayer, false);
    parentLayer->Release();
    if (FAILED(up)) break;
    record = parent;
  }
  // Restored by hand so that the viewers redraw with the display's settings already back; the
  // guard's scope ends only after the redraw.
  guard.Restore();
  guard.display = nullptr;
  return RefreshViewers() == S_OK ? S_OK : S_FALSE;
}

// Selects the tree of the first extension whose mode is above 0 and ignores the rest. True means a
// selection was attempted, even if it failed; *result is written only in that case.
bool Skyvane::RefreshMultiLODTree(ILayer* layer, bool fresh, HRESULT* result) {
  ILayerExtensions* extensions = Query<ILayerExtensions>(layer);
  if (extensions == nullptr) return false;
  struct Release {
    IUnknown* p;
    ~Release() { p->Release(); }
  } releaseExtensions{extensions};
  // The caller owns the returned BSTR and must free it, also before reading the name again.
  auto treeName = [](IMultiLODSettings* settings) {
    BSTR name = nullptr;
    settings->get_TreeName(&name);
    return name;
  };
  LONG count = 0;
  extensions->get_ExtensionCount(&count);
  for (LONG i = 0; i < count; ++i) {
    IUnknown* extension = nullptr;
    extensions->get_Extension(i, &extension);
    if (extension == nullptr) continue;
    IMultiLODSettings* settings = Query<IMultiLODSettings>(extension);
    if (settings == nullptr) {
      extension->Release();
      continue;
    }
    // Declared inside the loop body, so settings is released on each continue as well as on
    // return. The extension has no such holder and is released by hand on each path.
    Release releaseSettings{settings};
    LONG firstMode = 0;
    settings->get_MultiLODMode(&firstMode);
    LONG mode = firstMode;
    // With fresh set, an even mode is replaced by 2: modes 0 and 4 both become 2, while 1 and 3
    // stay. Mode 0 therefore passes the test below when fresh, and is skipped otherwise.
    if (fresh && (mode & 1) == 0) {
      mode = 2;
      settings->put_MultiLODMode(2);
      BSTR name = treeName(settings);
      if (SysStringLen(name) == 0 && multiLODHandler) multiLODHandler->AddLayer(layer, extension, nullptr);
      SysFreeString(name);
    }
    if (mode <= 0) {
      extension->Release();
      continue;
    }
    BSTR name = treeName(settings);
    // A layer still without a tree name is handed to the handler, and the name is read again
    // because adding it may have set one.
    if (SysStringLen(name) == 0 && multiLODHandler) {
      multiLODHandler->AddLayer(layer, extension, nullptr);
      SysFreeString(name);
      name = treeName(settings);
    }
    extension->Release();
    IUnknown* identity = QueryHostInterface(layer, IID_IUnknown);
    if (multiLODHandler) multiLODHandler->BeginSelection(identity);
    // The flag holds only for the SelectCurrentLODRoot call and is cleared right after it.
    if (fresh && (firstMode & 1) == 0) multiLODSelectionFlag = 1;
    IUnknown* featureLayer = QueryHostInterface(layer, IFeatureLayer::kIID);
    // The cancel tracker the host stored on the display.
    *result = SelectCurrentLODRoot(name, featureLayer, overlayObject.GetInterfacePtr(), VARIANT_TRUE);
    if (featureLayer) featureLayer->Release();
    if (multiLODHandler) multiLODHandler->EndSelection();
    multiLODSelectionFlag = 0;
    if (identity) identity->Release();
    SysFreeString(name);
    return true;
  }
  return false;
}

// Rebuilds one record in place. With full set, a group's members are rebuilt first. Checks that
// can refuse the rebuild come before the old data set is destroyed, so a layer turned away there
// keeps what it had. S_FALSE means no rebuild took place, E_FAIL among other things that the new
// cache could not be filled.
HRESULT Skyvane::RefreshLayerData(ILayer* layer, bool full) {
  if (layer == nullptr) return E_INVALIDARG;
  // 1. A layer not shown yet is added first.
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) {
    ILayerGlobeProperties* properties = LayerGlobeProperties(layer);
    if (properties != nullptr) {
      VARIANT_BOOL valid = 0, confirmed = 0, excluded = 0;
      layer->get_Valid(&valid);
      const HRESULT checked = properties->get_ValidWithoutData(&confirmed);
      if (ILayerCacheSettings* settings = Query<ILayerCacheSettings>(properties)) {
        settings->get_ExcludeFromGlobe(&excluded);
        settings->Release();
      }
      properties->Release();
      // AddLayer's result is not used; the second lookup decides whether the layer now has a
      // record. If it has, the refresh carries on with that record.
      if ((valid || confirmed) && checked == S_OK && !excluded) AddLayer(layer);
    }
    record = FindLayerInfo(layer);
    if (record == nullptr) return S_FALSE;
  }
  ILayerGlobeProperties* rawProperties = LayerGlobeProperties(layer);
  if (rawProperties == nullptr) return S_FALSE;
  struct Release {
    ILayerGlobeProperties* p;
    ~Release() { p->Release(); }
  } releaseProperties{rawProperties};
  ILayerGlobeProperties* properties = rawProperties;

  // 2. Layers that refresh themselves.
  if (IUnknown* self = QueryHostInterface(layer, IID_SelfRefreshingLayer)) {
    LONG level = 0;
    properties->get_MaxLevel(&level);
    // Only levels 1 to 31 reach the data set; 0 or 32 leaves its current maximum in place.
    if (level >= 1 && level <= 31 && record->dataSet) record->dataSet->SetMaxLevel(level);
    const HRESULT hr = CallHostSlot(self, 17);
    self->Release();
    return hr;
  }

  // 3. The display silenced while the data set is replaced.
  VARIANT_BOOL cacheFully = 0;
  properties->get_CacheFully(&cacheFully);
  DisplaySettingsGuard guard(this, cacheFully == 0);

  // 4-5. Group records.
  if (record->isGroupRecord && full) {
    for (int i = 0; i < record->children.GetCount(); ++i) {
      ILayer* member = Query<ILayer>(record->children[i]->layer);
      // RefreshSelection also puts selection records among a parent's children, so entries that
      // yield no ILayer are stepped over.
      if (member == nullptr) continue;
      const HRESULT hr = RefreshLayerData(member, true);
      member->Release();
      if (FAILED(hr)) return E_FAIL;
    }
  }
  // Without a data set there is nothing to replace, so the layer is switched on through
  // put_LayerVisible instead. A hidden layer is made visible for that call and hidden again
  // afterwards, on the layer and in the globe. The result is that of the showing, with S_FALSE
  // turned into S_OK.
  if (record->dataSet == nullptr) {
    const bool visible = Visible(layer);
    if (visible && !record->combinesMembers) return S_FALSE;
    if (!visible) layer->put_Visible(VARIANT_TRUE);
    const HRESULT hr = put_LayerVisible(layer, VARIANT_TRUE);
    if (!visible) {
      layer->put_Visible(VARIANT_FALSE);
      put_LayerVisible(layer, VARIANT_FALSE);
    }
    return FAILED(hr) ? hr : S_OK;
  }

  // 6. Whether the data set is rebuilt at all.
  VARIANT_BOOL validWithoutData = 0;
  properties->get_ValidWithoutData(&validWithoutData);
  const bool noRebuild = Answers(layer, IID_NoRebuildLayerTag);
  const bool package = Answers(layer, IID_CachePackageProvider);
  // The no-rebuild tag wins over everything; validWithoutData stops the rebuild only for layers
  // that are not cache packages.
  if (noRebuild || (validWithoutData && !package)) return S_FALSE;

  // 7. Preparation: the name, and a package that can give its description.
  BSTR rawName = nullptr;
  layer->get_Name(&rawName);
  const BString layerName{std::u16string_view(rawName ? rawName : u"", SysStringLen(rawName))};
  SysFreeString(rawName);
  ICachePackageProvider* provider = nullptr;
  struct ReleaseProvider {
    // Holds a reference to the pointer, not a copy, so the provider assigned further down is the
    // one released on every return.
    ICachePackageProvider*& p;
    ~ReleaseProvider() {
      if (p) p->Release();
    }
  } releaseProvider{provider};
  if (package) {
    provider = Query<ICachePackageProvider>(layer);
    ICachePackageReader* reader = nullptr;
    LONG packageId = -1;
    if (provider == nullptr || FAILED(provider->get_PackageReader(&reader)) || reader == nullptr) return S_FALSE;
    SAFEARRAY* description = nullptr;
    HRESULT read = S_FALSE;
    // The description is read only to prove that the package can supply it, then destroyed. A
    // failure returns while the old data set is still intact.
    if (SUCCEEDED(provider->get_PackageId(&packageId)) && packageId >= 0) read = reader->GetDescription(packageId, &description);
    reader->Release();
    if (description != nullptr) SafeArrayDestroy(description);
    if (packageId < 0) return S_FALSE;
    if (FAILED(read)) return read;
  }
  if (IUnknown* resettable = QueryHostInterface(layer, IID_ResettableLayer)) {
    CallHostSlot(resettable, 9);
    resettable->Release();
  }
  properties->Refresh();
  // Read after Refresh, so that the rebuild works with the type the properties report now; -1
  // remains if none is given.
  LONG typeCode = -1;
  properties->get_DataType(&typeCode);
  ILayerCacheSettings* settings = Query<ILayerCacheSettings>(properties);
  if (settings) {
    settings->PrepareRebuild();
    settings->Release();
  }
  LONG heightMode = 0;
  if (ILayerHeightProperties* heights = nullptr; SUCCEEDED(properties->get_HeightProperties(&heights)) && heights) {
    heights->get_HeightMode(&heightMode);
    heights->Release();
  }
  VARIANT_BOOL drape = 0;
  properties->get_Draped(&drape);

  // 8. Drawing caches of vector data.
  const int dataType = record->dataSet->GetDataType();
  if (dataType >= 2 && dataType <= 5) record->ClearDrawingState();

  // 9. Tiles deleted on every rebuild when the layer asks for it.
  record->renderingFlags &= ~1;
  // Taken before Prepare runs, since the folder may be another one afterwards; the two are
  // compared once the new data set exists.
  const std::u16string oldFolder = CacheFolderOf(properties);
  if (ILayerCacheLifetime* lifetime = Query<ILayerCacheLifetime>(properties)) {
    VARIANT_BOOL onRefresh = 0;
    lifetime->get_DeleteOnRefresh(&onRefresh);
    lifetime->Release();
    if (onRefresh) RefreshCacheUsage(cacheAccounting, oldFolder.c_str(), false);
  }

  // 10-11. The old data views, data sets and source go; every entry keeps
  // its place with no view, the selection record's included.
  LayerInfo* selection = record->selectionRecord;
  for (LayerInfo* r : {record, selection}) {
    if (r == nullptr) continue;
    for (int i = 0; i < r->dataViews.GetCount(); ++i) {
      if (r->dataViews[i] == nullptr) continue;
      // The views go before the data set they draw. Their entries stay with a null view, which is
      // how step 16 finds what to make again.
      delete r->dataViews[i]->view;
      r->dataViews[i]->view = nullptr;
    }
    if (r->dataSet != nullptr) {
      // The engine has to let go of the data set before it is deleted.
      if (engineManager) engineManager->RetireDataSet(r->dataSet, false);
      delete r->dataSet;
      r->dataSet = nullptr;
    }
  }
  // Several records can share one source, so every pointer to it in layerRecords is cleared before
  // it is destroyed; otherwise the others would keep a dangling one.
  if (vozDataSource* source = record->dataSource) {
    for (int i = 0; i < layerRecords.GetCount(); ++i)
      if (layerRecords[i] != nullptr && layerRecords[i]->dataSource == source) layerRecords[i]->dataSource = nullptr;
    LayerInfo::DestroySource(source);
    record->dataSource = nullptr;
  }

  // 12. The new data set in the prepared folder.
  properties->Prepare(globe, layer, VARIANT_TRUE);
  // Read again because Prepare may have changed the folder.
  const std::u16string folder = CacheFolderOf(properties);
  record->typeCode = typeCode;
  auto* dataSet = new vozDataSet(engineManager, folder.c_str());
  dataSet->ClearError();
  dataSet->SetInternalGlobeLayer(record);
  // From here the record holds the data set, and the next refresh deletes it through the record.
  // Later early returns leave it in place.
  record->dataSet = dataSet;
  if (SameFolder(folder, oldFolder)) {
    if (ILayerOverlaySource* overlay = Query<ILayerOverlaySource>(properties)) {
      overlay->CacheFolderUnchanged();
      overlay->Release();
    }
  }

  // 13. The cache filled again: made, or unpacked from the package.
  bool filled = false;
  if (provider != nullptr) {
    dataSet->SetConnection(provider);
    BString target{std::u16string_view(folder)};
    if (ExtractPackagedCache(target, provider) && dataLibrary != nullptr) {
      dataLibrary->SetDataSet(dataSet);
      // Unpacking alone is not enough: the cache counts as filled only if the library reports
      // status 0 with the new data set.
      filled = dataLibrary->GetStatus() == 0;
      if (filled) {
        // The name saved in step 7 is put back before the layer file is written, so that the file
        // carries it.
        if (!layerName.IsEmpty()) layer->put_Name(layerName);
        SaveLayerFileInCache(layer);
      }
    }
  } else {
    filled = CacheLayerFully(dataSet, layer, cacheFully != 0, false);
  }
  // A cache that could not be made is emptied, while a package's folder is left as it is. The
  // refresh still goes on to the views and reports E_FAIL at the end.
  if (!filled && provider == nullptr) {
    double freed = 0.0;
    WalkCacheFolder(cacheAccounting, folder.c_str(), freed, CacheWalkMode{true});
  }

  // 14-15. Draping, ground overlays and the video state.
  const bool draped = heightMode == 0 || heightMode == 2 || drape != 0;
  dataSet->SetIsDraped(draped);
  if (selection && selection->dataSet) selection->dataSet->SetIsDraped(draped);
  if (const HRESULT hr = ApplyOverlayState(properties, layer, dataSet, false); FAILED(hr)) return hr;

  // 16. The data views made again where the layer shows.
  const bool shown = ShownWithAncestors(record);
  // For a hidden layer the entries keep their null views, and LayerAdded below is not called
  // either.
  if (shown) {
    for (int i = 0; i < record->dataViews.GetCount(); ++i) {
      DataViewEntry* entry = record->dataViews[i];
      if (entry == nullptr || entry->view != nullptr) continue;
      vozDataView* view = ShowDataView(record, entry, record);
      if (view != nullptr && dataSet->GetDataType() == 0) {
        LONG priority = 0;
        properties->get_DrawingPriority(&priority);
        view->SetTextureDrawingPriority(priority);
        VARIANT_BOOL textureMode = 0;
        properties->get_TextureMode(&textureMode);
        dataSet->SetTextureMode(textureMode != 0 ? 1 : 0);
        // Reported after the texture mode is set, so the manager sees the data set with its new
        // settings.
        if (dataSourceManager) dataSourceManager->DataSetChanged(dataSet);
      }
    }
  }

  // 17. Draped layers follow a rebuilt elevation surface.
  if (typeCode == 1 && engineManager) {
    for (int i = 0; i < layerRecords.GetCount(); ++i) {
      LayerInfo* r = layerRecords[i];
      if (r == nullptr || r->dataSet == nullptr || !r->dataSet->GetIsDraped()) continue;
      // heightMode belongs to the layer being refreshed, viewIndex to the draped record r. With
      // height mode 2, for example, no record is updated here.
      if (heightMode == 0 && r->viewIndex == 0) engineManager->RefreshFeaturesXYZ(r->dataSet, true);
    }
  }

  // 18.
  if (shown) properties->LayerAdded(layer);
  // Cleared only after a successful fill, so a failed refresh leaves the pending mark as it was.
  if (filled) properties->put_PendingRefresh(0);
  if (typeCode == 1) {
    if (viewEventObject) CallHostSlot(viewEventObject.GetInterfacePtr(), 16, LONG(0));
    // Runs for type 1 even when the fill failed, since the old surface is gone either way.
    RefreshLayersOfType();
  }
  return filled ? S_OK : E_FAIL;
}
