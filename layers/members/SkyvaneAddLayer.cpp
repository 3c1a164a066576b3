// Adding a host layer to the display: its record, data set and cache
// folder, its data views in the right globe view, its display settings, and
// its visibility restored once everything is in place. Groups and
// collections are taken apart into their members first.
#include <cstring>

#include "display/DisplaySettingsGuard.h"
#include "display/HostSlots.h"
#include "layers/members/LayerQueries.h"
#include "display/Skyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/objectmodel/Layer3DProperties.h"
#include "layers/LayerInfo.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/com/Bstr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/LayerTags.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/orbicon/DataSet.h"

using namespace layer_queries;

namespace {


// Releases an interface pointer at the end of its scope.
template <class I>
struct Held {
  I* p = nullptr;
  Held() = default;
  // Takes over the reference q already carries and adds none, which suits the counted results of
  // Query and of getters.
  explicit Held(I* q) : p(q) {}
  ~Held() {
    if (p) p->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  I* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// The feature class's shape type, or 0 for a layer without one.
LONG ShapeTypeOf(IUnknown* layer) {
  Held<IFeatureLayer> feature(Query<IFeatureLayer>(layer));
  if (!feature) return 0;
  IFeatureClass* fc = nullptr;
  feature->get_FeatureClass(&fc);
  if (fc == nullptr) return 0;
  LONG shape = 0;
  fc->get_ShapeType(&shape);
  fc->Release();
  return shape;
}

// Names that several groups can have in common. AddGroupLayer puts the group's name in front of
// them for feature layers, so "Points" in the group "City" becomes "City__Points".
const char16_t* const kRenamedMembers[] = {u"Multipatches", u"Points", u"Polylines", u"Polygons"};

// Folds ASCII letters alone; other characters must match exactly. The loop stops at the shorter
// text, so the last comparison is what tells "Point" from "Points".
bool EqualsNoCase(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b) {
    char16_t x = *a, y = *b;
    if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
    if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
    if (x != y) return false;
  }
  return *a == *b;
}

}  // namespace

// Bit 0 and bits 9 to 19 come from the old code, bits 1 to 5 hold 31 minus the level, and bits 6
// and 7 hold the geometry class; the remaining bits become 0. For an old code of 513, level 20 and
// shape type 3 the parts are 1 + 512, 11 << 1 = 22 and 1 << 6 = 64, which makes 599. A layer
// without a feature class has shape type 0 and falls into class 2.
int32_t Skyvane::PackCacheCode(int32_t oldCode, int maxLevel, LONG shapeType) {
  const int32_t geometry = (shapeType == 1 || shapeType == 2) ? 0 : shapeType == 3 ? 1 : 2;
  int32_t code = (oldCode & 1) | (geometry << 6) | (oldCode & (0x7FF << 9));
  // A level outside the field keeps the old level bits rather than spilling
  // into the geometry class.
  if (maxLevel >= 0 && maxLevel <= 31) {
    code |= (31 - maxLevel) << 1;
  } else {
    code |= oldCode & (0x1F << 1);
  }
  return code;
}

// Leaves a description in the calling thread's COM error object, for the caller to find after
// AddLayer returns E_FAIL. Without a data set there is no error code to look up, so the general
// text is used.
void Skyvane::ReportVideoLayerError(const vozDataSet* dataSet) {
  const char16_t* text = u"Uknown error occured creating RevAvuze layer.";
  if (dataSet != nullptr) text = vozDataSet::GetVideoErrorMessage(dataSet->GetVideoErrorCode());
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return;
  create->SetDescription(const_cast<LPOLESTR>(text != nullptr ? text : u""));
  IErrorInfo* info = nullptr;
  create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  // SetErrorInfo keeps a reference of its own, so the local ones are released afterwards.
  SetErrorInfo(0, info);
  if (info) info->Release();
  create->Release();
}

// Runs twice for a group that is walked. The first call goes to AddGroupLayer, which adds the
// members and then calls back with addingGroupItself set and the group's record in pendingRecord.
// The last entry of parentStack is the group that the layer being added will join. S_FALSE means
// the layer asked to be left out, and nothing has been changed by then.
HRESULT Skyvane::AddLayer(ILayer* layer) {
  if (layer == nullptr) return E_INVALIDARG;
  // 1. Globe properties and the leave-out request.
  ILayerGlobeProperties* rawProperties = nullptr;
  if (GetLayerGlobeProperties(layer, &rawProperties) != S_OK || rawProperties == nullptr) {
    if (rawProperties) rawProperties->Release();
    return E_FAIL;
  }
  Held<ILayerGlobeProperties> properties(rawProperties);
  Held<ILayerCacheSettings> settings(Query<ILayerCacheSettings>(properties.p));
  if (settings) {
    VARIANT_BOOL leaveOut = 0;
    settings->get_ExcludeFromGlobe(&leaveOut);
    if (leaveOut) return S_FALSE;
  }

  // 2. The group walk.
  VARIANT_BOOL rasterize = 0;
  // S_FALSE from QueryLayerFlag marks a group. With rasterize set, the group is not taken apart
  // but goes through the steps below as a single layer.
  const bool groupKind = QueryLayerFlag(properties.p, layer, &rasterize) == S_FALSE;
  if (groupKind && rasterize == 0 && !addingGroupItself) return AddGroupLayer(layer);
  // A layer that is no group by that flag but has composite members is walked as well. The event
  // object hears of it after a walk that returned S_OK.
  if (!groupKind && !addingGroupItself && Answers(layer, IID_CompositeLayerMembers)) {
    const HRESULT hr = AddGroupLayer(layer);
    if (hr == S_OK && viewEventObject) {
      if (IUnknown* monitored = QueryHostInterface(layer, IID_MonitoredLayer)) {
        CallHostSlot(viewEventObject.GetInterfacePtr(), 3, monitored);
        monitored->Release();
      }
    }
    return hr;
  }
  // True just for the second call of a walked group, because the first one has already returned
  // above.
  const bool groupPass = groupKind && rasterize == 0;

  // 3. Validity.
  VARIANT_BOOL validWithoutData = 0;
  if (properties->get_ValidWithoutData(&validWithoutData) != S_OK) return E_FAIL;
  VARIANT_BOOL valid = 0;
  layer->get_Valid(&valid);
  // An invalid layer still passes if its properties allow it to have no data, or if it can supply
  // a cache package.
  if (!valid && !validWithoutData && !Answers(layer, IID_CachePackageProvider)) return E_FAIL;

  // 4. The globe's spatial reference (none without a globe).
  if (globe != nullptr && spatialReference != nullptr) {
    if (Held<ISpatialReference> reference{Query<ISpatialReference>(spatialReference)})
      layer->putref_SpatialReference(reference.p);
  }

  // 6. A re-added member rejoins its group.
  bool pushedParent = false;
  // A layer that already has a grouped record is being added again outside the group walk. Pushing
  // its parent makes the later steps treat it as they would during that walk, and popParent
  // removes the entry on whichever return is taken.
  if (LayerInfo* existing = FindLayerInfo(layer); existing && existing->parent && !addingGroupItself) {
    parentStack.Add(existing->parent);
    pushedParent = true;
  }
  struct PopParent {
    Skyvane* self;
    bool& pushed;
    ~PopParent() {
      if (pushed) self->parentStack.RemoveAt(-1);
      pushed = false;
    }
  } popParent{this, pushedParent};

  // 7-8. The display silenced; the type code.
  DisplaySettingsGuard guard(this, true);
  properties->Refresh();
  LONG typeCode = -1;
  properties->get_DataType(&typeCode);
  if (typeCode == -1) return E_FAIL;

  // 9. Binding.
  if (!groupPass) pendingRecord = nullptr;
  properties->putref_Display(static_cast<ISkyvane3*>(this));
  properties->putref_Layer(layer);

  // 10. 3D layers go to the multi-LOD handler; some are multi-LOD layers.
  I3DProperties* raw3D = nullptr;
  if (Held<ILayerExtensions> extensions{Query<ILayerExtensions>(layer)}) {
    LONG count = 0;
    extensions->get_ExtensionCount(&count);
    // The search ends at the first extension that offers 3D properties. The reference it yields
    // passes to properties3D, while the extension itself is released in each pass.
    for (LONG i = 0; i < count && raw3D == nullptr; ++i) {
      IUnknown* extension = nullptr;
      extensions->get_Extension(i, &extension);
      if (extension == nullptr) continue;
      raw3D = Query<I3DProperties>(extension);
      extension->Release();
    }
  }
  Held<I3DProperties> properties3D(raw3D);
  bool multiLOD = false;
  if (properties3D) {
    Held<IMultiLODSettings> lodSettings(Query<IMultiLODSettings>(properties3D.p));
    ILayerHeightProperties* rawScale = nullptr;
    properties->get_HeightProperties(&rawScale);
    Held<ILayerHeightProperties> scaleSource(rawScale);
    double scale = 1.0;
    // Without height properties or multi-LOD settings the scale is left.
    if (scaleSource && lodSettings && SUCCEEDED(scaleSource->get_HeightFactor(&scale)) && scale != 1.0)
      lodSettings->ApplyHeightScale();
    if (multiLODHandler) multiLODHandler->AddLayer(layer, properties3D.p, nullptr);
    LONG mode = 0;
    // A layer with 3D properties goes to the handler either way; a mode above 0 also makes it
    // multi-LOD. That later marks its data set, forces full caching, adds the pointer tag and
    // skips the final refresh.
    if (lodSettings && SUCCEEDED(lodSettings->get_MultiLODMode(&mode))) multiLOD = mode > 0;
  }

  // 11. Preparing the properties for the globe.
  bool prepared = false;
  VARIANT_BOOL combines = 0;
  properties->get_CombinesMembers(&combines);
  // A group in its second call is prepared only if it combines its members. Data set creation is
  // told through prepared which case applies.
  if (!groupPass || combines) {
    const HRESULT hr = properties->Prepare(globe, layer, VARIANT_FALSE);
    if (FAILED(hr)) return hr;
    prepared = true;
  }

  // 12. Hidden while it is being added.
  const int parentCount = parentStack.GetCount();
  VARIANT_BOOL wasVisible = 0;
  layer->get_Visible(&wasVisible);
  bool shownNow = wasVisible != 0;
  // Every failing path from here on gives the user's layer its visibility back.
  struct RestoreVisibility {
    ILayer* layer;
    bool armed;
    ~RestoreVisibility() {
      if (armed) layer->put_Visible(VARIANT_TRUE);
    }
  } restoreVisibility{layer, false};
  // A visible layer with no group on the stack is hidden in the host itself while it is being
  // added. A member keeps its own flag, and for it just shownNow takes the visibility of the
  // groups above into account. wasVisible remembers the original setting for step 24.
  if (wasVisible && parentCount == 0) {
    layer->put_Visible(VARIANT_FALSE);
    restoreVisibility.armed = true;
    shownNow = false;
  } else if (wasVisible) {
    LayerInfo* group = parentStack[parentCount - 1];
    VARIANT_BOOL groupVisible = VARIANT_TRUE;
    if (group != nullptr) {
      if (Held<ILayer> groupLayer{Query<ILayer>(group->layer)}) groupLayer->get_Visible(&groupVisible);
    }
    if (!groupVisible || (group != nullptr && !AreAncestorsVisible(group))) shownNow = false;
  }

  // 13. The data set.
  BSTR folderText = nullptr;
  properties->get_CacheFolder(&folderText);
  BString cacheFolder(folderText != nullptr ? folderText : u"");
  SysFreeString(folderText);
  VARIANT_BOOL noUpdate = 0;
  properties->get_NoCacheUpdate(&noUpdate);
  vozDataSet* dataSet = nullptr;
  const int32_t created = CreateDataSetForLayer(layer, prepared, noUpdate == 0, false, cacheFolder, dataSet);
  // Success takes a zero result, a data set and a zero error code inside that set. Otherwise the
  // layer is marked as not cached, and the add goes on unless it is a prepared video layer.
  if (created == 0 && dataSet != nullptr && dataSet->GetErrorCode() == 0) {
    if (multiLOD && dataSet->GetInternalDataSet() != nullptr) dataSet->GetInternalDataSet()->SetIsMultiLOD(true);
    layer->put_Cached(VARIANT_TRUE);
  } else {
    layer->put_Cached(VARIANT_FALSE);
    if (prepared && Answers(layer, ILayerVideoOverlay::kIID)) {
      ReportVideoLayerError(dataSet);
      return E_FAIL;
    }
    // A data set the caller must not use is not kept.
    if (created != 0) dataSet = nullptr;
  }

  // 14. Height mode and globe view.
  ILayerHeightProperties* rawHeights = nullptr;
  properties->get_HeightProperties(&rawHeights);
  Held<ILayerHeightProperties> heights(rawHeights);
  const bool hadHeights = rawHeights != nullptr;
  LONG heightMode = 0;
  int viewIndex = 0;
  // A layer without height properties is given new ones at mode 0 and belongs to view 0.
  // hadHeights stays false, so the draping call in step 18 is skipped for it.
  if (!hadHeights) {
    ILayerHeightProperties* made = nullptr;
    PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerHeightProperties::kIID,
                       reinterpret_cast<void**>(&made));
    if (made != nullptr) {
      made->put_HeightMode(0);
      properties->putref_HeightProperties(made);
      made->Release();
    }
  } else {
    heights->get_HeightMode(&heightMode);
    // A group that was not prepared is put back to mode 0, which keeps it in view 0 and avoids
    // adding a view for it below.
    if (addingGroupItself && !prepared && heightMode != 0) {
      heights->put_HeightMode(0);
      heightMode = 0;
    }
    // Mode 2 places the layer in the view that already holds its surface layer: a surface found in
    // view 3 gives viewIndex 3. The search starts at view 1, and a missing or unknown surface
    // leads to a new view. Other non-zero modes share the floating view once there is one.
    if (heightMode == 2) {
      IUnknown* surface = nullptr;
      heights->get_SurfaceLayer(&surface);
      viewIndex = -1;
      for (int v = 1; v < viewRecords.GetCount() && viewIndex < 0 && surface != nullptr; ++v) {
        ViewRecord* view = viewRecords[v];
        if (view == nullptr || view->layers == nullptr) continue;
        for (int i = 0; i < view->layers->GetCount(); ++i) {
          LayerInfo* r = (*view->layers)[i];
          if (r != nullptr && SameComIdentity(r->layer, surface)) {
            viewIndex = v;
            break;
          }
        }
      }
      if (surface) surface->Release();
      if (viewIndex < 0) viewIndex = AddView();
    } else if (heightMode != 0) {
      viewIndex = floatingViewIndex >= 0 ? floatingViewIndex : AddView();
    }
  }

  // 15. The drape flag.
  VARIANT_BOOL drape = 0;
  properties->get_Draped(&drape);
  if (settings) {
    LONG flag = 0;
    if (settings->get_CacheFlag(&flag) == S_FALSE) settings->put_CacheFlag(0);
  }

  // 16-17. The record and its data views.
  LayerInfo* record = pendingRecord != nullptr ? pendingRecord : new LayerInfo();
  record->FillFromLayer(layer);
  if (record->dataSet != nullptr && record->dataSet != dataSet) delete record->dataSet;
  record->dataSet = dataSet;
  record->typeCode = typeCode;
  AttachLayerToView(record, viewIndex);
  if (record->dataViews.GetCount() > 0 && record->dataViews[0]->view != nullptr) {
    vozDataView* main = record->dataViews[0]->view;
    // 255 is fully opaque, as AlphaFor(0) gives 100 * 255 / 100. The layer's own transparency
    // follows in step 19.
    main->SetAlpha(255);
    main->SetZParams(record->zScale, record->zOffset);
  }
  // Reuses the last empty slot, so the other records keep their indexes: with A, null, B, null the
  // record goes to slot 3. The array grows only when no slot is empty.
  int slot = -1;
  for (int i = layerRecords.GetCount() - 1; i >= 0 && slot < 0; --i) {
    if (layerRecords[i] == nullptr) slot = i;
  }
  if (slot >= 0) {
    layerRecords[slot] = record;
  } else {
    layerRecords.Add(record);
  }
  // Tells AddGroupLayer that the record now belongs to the display. Left set, it would make that
  // method delete a record that is in use.
  pendingRecord = nullptr;

  // 18. Group membership and draping.
  if (parentCount > 0) {
    LayerInfo* group = parentStack[parentCount - 1];
    if (group != nullptr && group != record) {
      bool there = false;
      // The member may be listed already, either because it is being added again or because
      // AddGroupLayer linked a nested group before its walk. The check prevents a second entry.
      for (int i = 0; i < group->children.GetCount(); ++i) there = there || group->children[i] == record;
      if (!there) group->children.Add(record);
      record->parent = group;
    }
  }
  if (hadHeights) put_LayerDraped(layer);
  const bool draped = heightMode == 0 || heightMode == 2 || drape != 0;
  // The selection's data set has to drape like the main one, and both name the main record as
  // their layer.
  for (LayerInfo* r : {record, record->selectionRecord}) {
    if (r == nullptr || r->dataSet == nullptr) continue;
    r->dataSet->SetIsDraped(draped);
    r->dataSet->SetInternalGlobeLayer(record);
  }
  if (!shownNow && record->parent == nullptr) put_LayerVisible(layer, VARIANT_FALSE);

  // 19. Transparency; members of a combining group.
  if (typeCode == 0 || drape) {
    if (IUnknown* transparency = QueryHostInterface(layer, IID_LayerTransparency)) {
      SHORT percent = 0;
      CallHostSlot(transparency, 8, &percent);
      if (IUnknown* rendered = QueryHostInterface(layer, IID_LayerRenderer)) {
        IUnknown* renderer = nullptr;
        CallHostSlot(rendered, 5, &renderer);
        // A renderer that is missing or cannot draw transparently resets the host's percentage to
        // 0, and the display is given the same 0. A layer with no renderer interface keeps the
        // percentage it reported.
        if (renderer == nullptr || !Answers(renderer, IID_TransparentRendering)) {
          CallHostSlot(transparency, 9, SHORT(0));
          percent = 0;
        }
        if (renderer) renderer->Release();
        rendered->Release();
      }
      transparency->Release();
      put_LayerTransparency(layer, percent);
    }
  }
  // Such a member is drawn as part of its group, so its changes have to refresh the parent. The
  // host's flag still holds the user's setting here, because step 12 hides only layers without a
  // group on the stack.
  if (record->parent != nullptr && record->parent->combinesMembers && heightMode == 0) {
    record->refreshesParent = 1;
    properties->put_RefreshesParent(VARIANT_TRUE);
    VARIANT_BOOL visible = 0;
    layer->get_Visible(&visible);
    record->visible = visible != 0;
  }

  // 20. The 3D drawing settings.
  if (properties3D) {
    VARIANT_BOOL lighting = 0, shaded = 0;
    LONG culling = 0;
    // A setting whose getter fails is left as the display has it.
    if (SUCCEEDED(properties3D->get_Illuminate(&lighting))) put_LayerLighting(layer, lighting);
    if (SUCCEEDED(properties3D->get_SmoothShading(&shaded))) put_LayerShaded(layer, shaded);
    if (SUCCEEDED(properties3D->get_FaceCulling(&culling))) put_LayerCulling(layer, culling);
    LayersNop12();
  }

  // 21. The packed cache code.
  if ((heightMode == 0 || heightMode == 2) && record->dataSet != nullptr) {
    LONG oldCode = 0;
    properties->get_DrawingPriority(&oldCode);
    int maxLevel = record->dataSet->GetMaxLevel();
    // A data set that reports level 0 takes the level from the properties, and one from 1 to 31 is
    // also stored in the set. An unset level of -1 goes on to PackCacheCode, which then keeps the
    // old level bits.
    if (maxLevel == 0) {
      LONG level = 0;
      properties->get_MaxLevel(&level);
      maxLevel = level;
      if (level >= 1 && level <= 31) record->dataSet->SetMaxLevel(level);
    }
    const int32_t code = PackCacheCode(oldCode, maxLevel, ShapeTypeOf(layer));
    if (code != oldCode) properties->put_DrawingPriority(code);
  }

  // 22. Multi-LOD layers are cached fully and tagged with their data set;
  // told of the add; the selection; the display back.
  if (multiLOD) {
    VARIANT_BOOL full = 0;
    properties->get_CacheFully(&full);
    if (!full) properties->put_CacheFully(VARIANT_TRUE);
    if (multiLODHandler && record->dataSet != nullptr) {
      // The tag is set on the IUnknown identity, which is the same whichever interface the layer
      // is reached through.
      IUnknown* identity = QueryHostInterface(layer, IID_IUnknown);
      multiLODHandler->SetPtrTag(identity, record->dataSet->GetInternalDataSet());
      if (identity) identity->Release();
    }
  }
  properties->LayerAdded(layer);
  RefreshSelection(layer);
  // Restored by hand here, since the steps below show and refresh the layer and need the display's
  // settings back. Clearing the pointer then detaches the guard from the display.
  guard.Restore();
  guard.display = nullptr;

  // 23. The cache level of vector layers.
  bool refreshLater = false;
  if (typeCode >= 2 && typeCode <= 5 && !drape) {
    LONG level = 0;
    properties->get_MaxLevel(&level);
    // -1 stands for a level not chosen yet, so one is computed and stored. The refresh this calls
    // for waits until visibility and labels are settled.
    if (level == -1) {
      LONG first = 0, computed = 0, tileSize = 0, vertices = 0, reserved = 0;
      properties->ComputeCacheLevel(&first, &computed, &tileSize, &vertices, &reserved);
      properties->put_MaxLevel(computed);
      refreshLater = true;
    }
  }

  // 24. Visible again.
  if (wasVisible) {
    // The host's flag is set before the display is told. The record is then looked up afresh
    // because the earlier pointer may no longer be valid; finding none ends the add with S_OK.
    layer->put_Visible(VARIANT_TRUE);
    restoreVisibility.armed = false;
    const HRESULT hr = put_LayerVisible(layer, VARIANT_TRUE);
    if (FAILED(hr)) return hr;
    // Showing a layer without a data set adds it again: a new record.
    record = FindLayerInfo(layer);
    if (record == nullptr) return S_OK;
  }
  restoreVisibility.armed = false;

  // 25. Labels.
  if (record->dataSet != nullptr) {
    if (Held<ILayerOverlaySource> overlay{Query<ILayerOverlaySource>(properties.p)}) {
      VARIANT_BOOL show = 0;
      overlay->get_ShowLabels(&show);
      const bool hasLabels = record->dataSet->GetHasLabels(false);
      // In this branch the user's setting decides, and a label source is created if labels are
      // wanted but the set still has none. The other branch is for a cache package that carries
      // labels while the setting is off: if their definitions load, the setting is turned on.
      if (!hasLabels || show || !Answers(layer, IID_CachePackageProvider)) {
        record->dataSet->SetHasLabels(show != 0);
        if (show && !record->dataSet->GetHasLabels(true)) {
          ZyrDataSource* labels = nullptr;
          CreateDataSource(true, false, false, record->dataSet, layer, &labels);
        }
      } else if (record->dataSet->LoadLabelDefinitions()) {
        overlay->put_ShowLabels(VARIANT_TRUE);
      }
    }
  }

  // 26. The default state of a video layer.
  if (Answers(layer, ILayerVideoOverlay::kIID)) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 40);
    if (array == nullptr) return E_OUTOFMEMORY;
    void* bytes = nullptr;
    if (FAILED(SafeArrayAccessData(array, &bytes)) || bytes == nullptr) {
      SafeArrayDestroy(array);
      return E_FAIL;
    }
    uint8_t* b = static_cast<uint8_t*>(bytes);
    std::memset(b, 0, 40);
    b[1] = 1;
    const double values[4] = {2000.0, 2000.0, 1.0, 0.0};
    // The four doubles fill bytes 8 to 39, which is the rest of the 40-byte block. They are copied
    // as bytes, so the array needs no particular alignment.
    std::memcpy(b + 8, values, sizeof values);
    // The array must be unlocked before VariantClear, which destroys it along with the variant; no
    // separate destroy call is needed on this path.
    SafeArrayUnaccessData(array);
    VARIANT state;
    VariantInit(&state);
    state.vt = VT_ARRAY | VT_UI1;
    state.parray = array;
    StoreVideoLayerState(layer, state);
    VariantClear(&state);
  }

  // 27.
  if (refreshLater && !multiLOD) RefreshLayer(layer);
  return S_OK;
}

void Skyvane::StoreVideoLayerState(ILayer*, const VARIANT& state) { put_VideoLayerState(state); }

// With "C:\cache\Points", old name "Points" and new name "City__Points", the last component is
// swapped for the sanitized new name. The match is exact, including case, and a path ending in a
// separator has an empty last component. Without a match the path comes back unchanged, which the
// caller takes as nothing to store.
std::u16string Skyvane::RenamedMemberCachePath(const std::u16string& path, const std::u16string& oldName,
                                               const std::u16string& newName) {
  // Only the last component names the member's own folder.
  const size_t cut = path.find_last_of(u"\\/");
  const size_t start = cut == std::u16string::npos ? 0 : cut + 1;
  if (path.compare(start, std::u16string::npos, oldName) != 0) return path;
  return path.substr(0, start) + SanitizeCacheName(newName);
}

// Adds the members first and the group itself last, so the group's record already has its children
// when AddLayer places it. The result is that of the group's own add; a member that fails does not
// stop the walk.
HRESULT Skyvane::AddGroupLayer(ILayer* layer) {
  // A group already being walked (one containing itself) is not walked again.
  for (int i = 0; i < parentStack.GetCount(); ++i) {
    if (parentStack[i] != nullptr && SameComIdentity(parentStack[i]->layer, layer)) return S_FALSE;
  }
  auto* group = new LayerInfo();
  group->isGroupRecord = 1;
  group->FillFromLayer(layer);
  if (parentStack.GetCount() > 0) {
    LayerInfo* outer = parentStack[parentStack.GetCount() - 1];
    outer->children.Add(group);
    group->parent = outer;
  }
  ILayerGlobeProperties* properties = nullptr;
  if (GetLayerGlobeProperties(layer, &properties) != S_OK || properties == nullptr) {
    if (properties) properties->Release();
    // Nothing has been added since the group was linked, so it is still the last child of its
    // parent.
    if (group->parent) group->parent->children.RemoveAt(-1);
    delete group;
    return E_FAIL;
  }
  Held<ILayerGlobeProperties> held(properties);
  VARIANT_BOOL combines = 0;
  properties->get_CombinesMembers(&combines);
  group->combinesMembers = combines != 0;
  properties->put_DataType(0);
  // While the group is last on the stack, AddLayer makes the layers it adds children of this
  // record, and nested groups link themselves to it too.
  parentStack.Add(group);

  Held<ILayerGroupMembers> members(Query<ILayerGroupMembers>(layer));
  if (members) {
    BSTR cacheId = nullptr;
    // A raster catalog shares its cache id with its members; for other groups cacheId stays null
    // and the members keep theirs.
    const bool collection = Answers(layer, IID_RasterCatalogLayer);
    if (collection) {
      if (Held<ILayerCacheSettings> settings{Query<ILayerCacheSettings>(properties)}) settings->get_CacheId(&cacheId);
    }
    BSTR groupName = nullptr;
    layer->get_Name(&groupName);
    LONG count = 0;
    members->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
      ILayer* member = nullptr;
      members->get_Layer(i, &member);
      if (member == nullptr) continue;
      if (cacheId != nullptr) {
        if (Held<ILayerCacheLifetime> lifetime{Query<ILayerCacheLifetime>(member)})
          CallHostSlot(lifetime.p, 10, cacheId);
      }
      BSTR oldName = nullptr;
      member->get_Name(&oldName);
      bool rename = false;
      if (oldName != nullptr && Answers(member, IFeatureLayer::kIID)) {
        for (const char16_t* n : kRenamedMembers) rename = rename || EqualsNoCase(oldName, n);
      }
      // Renaming has to come before AddLayer, because the member's data set is created from the
      // cache folder read there. The stored path follows the new name only if its last component
      // was the old one.
      if (rename) {
        const std::u16string newName =
            std::u16string(groupName ? groupName : u"") + u"__" + std::u16string(oldName);
        BSTR name = SysAllocString(newName.c_str());
        member->put_Name(name);
        SysFreeString(name);
        if (ILayerGlobeProperties* mp = LayerGlobeProperties(member)) {
          BSTR folder = nullptr;
          mp->get_CacheFolder(&folder);
          const std::u16string oldPath = folder ? folder : u"";
          const std::u16string newPath = RenamedMemberCachePath(oldPath, oldName, newName);
          if (newPath != oldPath) {
            if (Held<ILayerCacheSettings> ms{Query<ILayerCacheSettings>(mp)}) {
              BSTR path = SysAllocString(newPath.c_str());
              ms->put_CachePath(path, 0);
              SysFreeString(path);
            }
          }
          SysFreeString(folder);
          mp->Release();
        }
      }
      SysFreeString(oldName);
      AddLayer(member);
      put_LayerDraped(member);
      member->Release();
    }
    SysFreeString(groupName);
    SysFreeString(cacheId);
  }

  // Popped before the group's own add, so that step 18 finds the outer group at the end of the
  // stack, or no group at all.
  parentStack.RemoveAt(-1);
  pendingRecord = group;
  // Keeps AddLayer from sending the group back here, which would repeat the walk without end.
  addingGroupItself = 1;
  const HRESULT hr = AddLayer(layer);
  addingGroupItself = 0;
  // AddLayer clears pendingRecord when it takes the record over. If it is still this group, the
  // add returned early and the record has to be deleted here.
  if (pendingRecord == group) {
    // The group itself was not placed: its record goes.
    if (group->parent) {
      for (int i = 0; i < group->parent->children.GetCount(); ++i)
        if (group->parent->children[i] == group) group->parent->children.RemoveAt(i);
    }
    // The members stay in the display without a group; their parent links would otherwise point at
    // the deleted record.
    for (int i = 0; i < group->children.GetCount(); ++i) group->children[i]->parent = nullptr;
    delete group;
  }
  pendingRecord = nullptr;
  // An S_FALSE from a group that asked to be left out is reported as S_OK.
  return FAILED(hr) ? hr : S_OK;
}
