// How a recorded layer draws: its visibility, transparency and draping.
#include "display/HostSlots.h"
#include "layers/members/LayerQueries.h"
#include "display/SkyvaneGlobeView.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerTags.h"
#include "platform/orbicon/DataSet.h"

using namespace layer_queries;

namespace {

// The alpha of a transparency percentage; the percentage the entry keeps.
int16_t StoredTransparency(SHORT t) { return t < 0 ? 0 : t > 100 ? 100 : t; }

}  // namespace

// Sets the layer's own visibility, then brings its data views in line with what the whole chain of
// ancestors allows. A layer without a record is added first, provided it is valid or its globe
// properties confirm that it may count as valid without data; otherwise the call ends with S_FALSE
// and leaves the layer's flag untouched.
HRESULT Skyvane::put_LayerVisible(ILayer* layer, VARIANT_BOOL visible) {
  if (layer == nullptr || engineManager == nullptr) return S_FALSE;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) {
    VARIANT_BOOL valid = 0;
    layer->get_Valid(&valid);
    if (!valid) {
      ILayerGlobeProperties* properties = LayerGlobeProperties(layer);
      VARIANT_BOOL confirmed = 0;
      const HRESULT hr = properties ? properties->get_ValidWithoutData(&confirmed) : E_FAIL;
      if (properties) properties->Release();
      if (FAILED(hr) || !confirmed) return S_FALSE;
    }
    AddLayer(layer);
    record = FindLayerInfo(layer);
    if (record == nullptr) return S_FALSE;
  }

  // 3. The layer's own visibility.
  layer->put_Visible(visible);
  if (multiLODHandler) multiLODHandler->SetVisibility(layer, visible != 0);

  // 5. Members of a combining group.
  if (record->refreshesParent && record->visible != (visible != 0)) record->visible = visible != 0;

  // 6. A layer added while hidden gets its data set now: removed and added
  // again, once per call (a layer that still has none stays added and shows
  // nothing), its record looked up again afterwards.
  VARIANT_BOOL rasterize = VARIANT_TRUE;
  // This reference is held across the removal and re-adding below, where the removal mode has to
  // be restored on the same object.
  ILayerGlobeProperties* groupProperties = LayerGlobeProperties(layer);
  // A group that is not rasterized and does not combine its members draws through them, so a
  // missing data set is normal there and no reason to add it again.
  const bool drawnByMembers = QueryLayerFlag(groupProperties, layer, &rasterize) == S_FALSE && rasterize == 0 &&
                              !record->combinesMembers;
  // While reAddingLayer is set, a nested call for any layer skips this block, so removing and
  // adding cannot start another round from within.
  if (visible && record->dataSet == nullptr && !drawnByMembers && !reAddingLayer && groupProperties != nullptr) {
    reAddingLayer = 1;
    LONG removalMode = 0;
    // The removal mode is 0 only while RemoveLayer runs; the saved value returns before the layer
    // is added again.
    groupProperties->get_RemovalMode(&removalMode);
    groupProperties->put_RemovalMode(0);
    // The parent must be read before RemoveLayer, since the old record is not used after it. It
    // stays on parentStack through both the removal and the adding, and the RemoveAt(-1) below
    // balances this Add.
    LayerInfo* parent = record->parent;
    if (parent) parentStack.Add(parent);
    RemoveLayer(layer);
    groupProperties->put_RemovalMode(removalMode);
    // The surface this layer rests on has to be added before the layer itself.
    AddSurfaceLayerFirst(groupProperties);
    AddLayer(layer);
    if (parent) parentStack.RemoveAt(-1);
    reAddingLayer = 0;
    record = FindLayerInfo(layer);
    if (record == nullptr) {
      groupProperties->Release();
      return S_FALSE;
    }
  }
  if (groupProperties) groupProperties->Release();

  // 7-8. The data views follow the effective visibility.
  const bool effective = visible && AreAncestorsVisible(record);
  // The selection record has data views of its own, which must appear and vanish together with the
  // layer's.
  for (LayerInfo* r : {record, record->selectionRecord}) {
    if (r == nullptr) continue;
    for (int i = 0; i < r->dataViews.GetCount(); ++i) {
      DataViewEntry* entry = r->dataViews[i];
      if (entry == nullptr) continue;
      const int v = entry->viewIndex;
      // An index outside viewRecords gives a null view. Showing then skips the entry, while hiding
      // needs only the entry's own data view and still works.
      ViewRecord* view = v >= 0 && v < viewRecords.GetCount() ? viewRecords[v] : nullptr;
      if (effective) {
        if (r->dataSet == nullptr || view == nullptr) continue;
        // The main record is passed as the height source, so selected features get the same scale
        // and offset as the layer they belong to.
        ShowDataView(r, entry, record);
      } else if (entry->view != nullptr && entry->view->GetEnable()) {
        // Only a view that is still enabled is switched off, so repeated hiding does not reset the
        // data flags again.
        entry->view->SetEnable(false);
        ResetLayerDataFlags(v);
      }
    }
  }

  // 10. Told that it shows.
  if (effective) {
    // Queried afresh because groupProperties was released above.
    if (ILayerGlobeProperties* properties = LayerGlobeProperties(layer)) {
      properties->LayerAdded(layer);
      properties->Release();
    }
  }
  // 12. Layers resting on elevation follow it.
  if (record->typeCode == 1 && viewEventObject) CallHostSlot(viewEventObject.GetInterfacePtr(), 16, LONG(0));
  return S_OK;
}

// Adds the layer that serves as surface for the given properties, if there is one. Only height
// mode 2 is asked for a surface layer; every other mode returns without adding anything.
void Skyvane::AddSurfaceLayerFirst(ILayerGlobeProperties* properties) {
  ILayerHeightProperties* heights = nullptr;
  if (properties == nullptr || FAILED(properties->get_HeightProperties(&heights)) || heights == nullptr) return;
  LONG mode = 0;
  heights->get_HeightMode(&mode);
  IUnknown* surface = nullptr;
  if (mode == 2) heights->get_SurfaceLayer(&surface);
  heights->Release();
  if (surface == nullptr) return;
  // Only a surface that no view besides the globe view shows yet.
  bool shown = false;
  for (int v = 1; v < viewRecords.GetCount() && !shown; ++v) {
    ViewRecord* view = viewRecords[v];
    if (view == nullptr || view->layers == nullptr) continue;
    for (int i = 0; i < view->layers->GetCount() && !shown; ++i) {
      LayerInfo* r = (*view->layers)[i];
      // The surface arrives as a plain IUnknown, so it is matched by COM identity; two interface
      // pointers of one object may differ in value.
      shown = r != nullptr && SameComIdentity(r->layer, surface);
    }
  }
  if (!shown) {
    if (ILayer* surfaceLayer = Query<ILayer>(surface)) {
      AddLayer(surfaceLayer);
      surfaceLayer->Release();
    }
  }
  surface->Release();
}

// Enables an entry's data view, making it on first use, and applies the record's current settings
// each time. The result is the view only when this call made it; null therefore also stands for an
// existing view that was enabled, not just for a missing data set or view record.
vozDataView* Skyvane::ShowDataView(LayerInfo* record, DataViewEntry* entry, const LayerInfo* zSource) {
  const int v = entry->viewIndex;
  ViewRecord* view = v >= 0 && v < viewRecords.GetCount() ? viewRecords[v] : nullptr;
  if (record->dataSet == nullptr || view == nullptr) return nullptr;
  // Set on every showing, not just the first, because hiding a data view runs ResetLayerDataFlags
  // for its view index.
  if (view->view) view->view->SetDataFlag(record->dataSet->GetDataType(), true);
  const bool made = entry->view == nullptr;
  // The new view is kept in the entry, so later calls reuse it and hiding merely disables it.
  if (made) entry->view = new vozDataView(record->dataSet, view->globe);
  entry->view->SetEnable(true);
  entry->view->SetAlpha(entry->Alpha());
  entry->view->SetRenderingFlags(record->renderingFlags);
  entry->view->SetZParams(zSource->zScale, zSource->zOffset);
  return made ? entry->view : nullptr;
}

// Stores a transparency in each data view entry and passes the alpha to the views that exist.
// Entries without a view keep the percentage, and ShowDataView takes its alpha from the entry once
// it makes one.
HRESULT Skyvane::put_LayerTransparency(ILayer* layer, SHORT percent) {
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  SHORT t = percent;
  // Layers that answer IID_KeepsOwnTransparency are exempt from their ancestors' values.
  if (record->dataViews.GetCount() > 0 && !Answers(layer, IID_KeepsOwnTransparency)) {
    // The outermost ancestor with a positive transparency wins.
    for (LayerInfo* up = record->parent; up != nullptr; up = up->parent) {
      IUnknown* transparency = QueryHostInterface(up->layer, IID_LayerTransparency);
      if (transparency == nullptr) continue;
      SHORT value = 0;
      CallHostSlot(transparency, 8, &value);
      transparency->Release();
      // There is no break, so a value found further out replaces a nearer one. With 30 requested,
      // a parent at 20 and a grandparent at 60, t becomes 20 and then 60; if both were 0, it would
      // stay 30.
      if (value > 0) t = value;
    }
  }
  const int16_t stored = StoredTransparency(t);
  for (int i = 0; i < record->dataViews.GetCount(); ++i) {
    DataViewEntry* entry = record->dataViews[i];
    if (entry == nullptr) continue;
    entry->transparency = stored;
    // A negative request is stored as 0 and shown with alpha 255, without asking the entry.
    if (entry->view != nullptr) entry->view->SetAlpha(t < 0 ? 255 : entry->Alpha());
  }
  return S_OK;
}

// Takes no draping value: the state is worked out from the layer's height mode and its Draped
// property, so those must be set before the call. A layer without globe properties is left as it
// is and still gives S_OK.
HRESULT Skyvane::put_LayerDraped(ILayer* layer) {
  if (layer == nullptr) return E_INVALIDARG;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return E_FAIL;
  ILayerGlobeProperties* properties = LayerGlobeProperties(layer);
  if (properties == nullptr) return S_OK;
  ILayerHeightProperties* heights = nullptr;
  properties->get_HeightProperties(&heights);
  if (heights == nullptr) {
    properties->Release();
    return E_FAIL;
  }
  LONG mode = 0;
  heights->get_HeightMode(&mode);
  // A surface layer moved back onto the globe view.
  if (mode == 0 && record->viewIndex != 0) DetachLayer(record, 0, nullptr);
  VARIANT_BOOL drape = 0;
  properties->get_Draped(&drape);
  // Modes 0 and 2 are draped whatever the property says. In other modes the property decides: mode
  // 3 with Draped off gives false.
  const bool draped = mode == 0 || mode == 2 || drape != 0;
  for (LayerInfo* r : {record, record->selectionRecord}) {
    if (r != nullptr && r->dataSet != nullptr) r->dataSet->SetIsDraped(draped);
  }
  heights->Release();
  properties->Release();
  return S_OK;
}

// The common path for the flag setters below. The result is kept in the record, from which
// ShowDataView hands it to views made later, and is sent at once to the views that exist.
HRESULT Skyvane::ChangeRenderingFlags(ILayer* layer, int32_t set, int32_t clear) {
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  // Clearing comes before setting, so a bit named in both ends up set. With flags 70, set 4 and
  // clear 64, the result is 6.
  record->renderingFlags = (record->renderingFlags & ~clear) | set;
  for (int i = 0; i < record->dataViews.GetCount(); ++i) {
    DataViewEntry* entry = record->dataViews[i];
    if (entry != nullptr && entry->view != nullptr) entry->view->SetRenderingFlags(record->renderingFlags);
  }
  return S_OK;
}

HRESULT Skyvane::put_LayerLighting(ILayer* layer, VARIANT_BOOL on) {
  if (FindLayerInfo(layer) == nullptr) return S_FALSE;
  if (multiLODHandler) multiLODHandler->SetLightingOption(layer, on != 0 ? 1 : 0);
  // Bit 2 stands for lighting switched on.
  return on ? ChangeRenderingFlags(layer, 2, 0) : ChangeRenderingFlags(layer, 0, 2);
}

HRESULT Skyvane::put_LayerShaded(ILayer* layer, VARIANT_BOOL on) {
  // Bit 32 works the other way round: it is set when shading is off.
  return on ? ChangeRenderingFlags(layer, 0, 32) : ChangeRenderingFlags(layer, 32, 0);
}

HRESULT Skyvane::put_LayerCulling(ILayer* layer, LONG mode) {
  if (FindLayerInfo(layer) == nullptr) return S_FALSE;
  if (multiLODHandler) multiLODHandler->SetCullingOption(layer, int(mode));
  // Mode 2 sets bit 4 and clears 64, mode 1 sets both, and any other mode clears 4 and leaves 64
  // as it was.
  if (mode == 2) return ChangeRenderingFlags(layer, 4, 64);
  if (mode == 1) return ChangeRenderingFlags(layer, 4 | 64, 0);
  return ChangeRenderingFlags(layer, 0, 4);
}

HRESULT Skyvane::put_LayerSmoothShading(ILayer* layer, VARIANT_BOOL on) {
  return on ? ChangeRenderingFlags(layer, 16, 0) : ChangeRenderingFlags(layer, 0, 16);
}

HRESULT Skyvane::put_LayerTextureFiltering(ILayer* layer, LONG mode) {
  // Bit 8 is clear for mode 1 and set for every other mode.
  return mode == 1 ? ChangeRenderingFlags(layer, 0, 8) : ChangeRenderingFlags(layer, 8, 0);
}

// Gives the priority to the record's first data view, then passes it down through composite
// members by calling itself. A member without a record ends its own branch with S_FALSE, which the
// caller ignores so that the remaining members are still reached.
HRESULT Skyvane::put_LayerDrawingPriority(ILayer* layer, LONG priority) {
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  if (record->dataViews.GetCount() > 0 && record->dataViews[0] && record->dataViews[0]->view)
    record->dataViews[0]->view->SetTextureDrawingPriority(int(priority));
  if (IUnknown* composite = QueryHostInterface(layer, IID_CompositeLayerMembers)) {
    LONG count = 0;
    CallHostSlot(composite, 3, &count);
    for (LONG i = 0; i < count; ++i) {
      ILayer* member = nullptr;
      CallHostSlot(composite, 4, i, &member);
      if (member == nullptr) continue;
      put_LayerDrawingPriority(member, priority);
      member->Release();
    }
    composite->Release();
  }
  return S_OK;
}

HRESULT Skyvane::put_LayerViewOrder(ILayer* layer, LONG order) {
  if (layer == nullptr) return E_INVALIDARG;
  LayerInfo* record = FindLayerInfo(layer);
  // View index 0 is the globe view, which has no place in this order; only the views from 1 up are
  // accepted.
  if (record == nullptr || record->viewIndex < 1 || record->viewIndex >= viewRecords.GetCount()) return S_FALSE;
  ViewRecord* view = viewRecords[record->viewIndex];
  if (view == nullptr || scene == nullptr) return S_FALSE;
  scene->SetGlobeViewOrder(view->view, int(order));
  return S_OK;
}

HRESULT Skyvane::put_LayerPerTileVisibility(ILayer* layer, VARIANT_BOOL on) {
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  for (LayerInfo* r : {record, record->selectionRecord}) {
    if (r == nullptr) continue;
    r->perTileVisibility = on != 0 ? 1 : 0;
  }
  for (int i = 0; i < record->dataViews.GetCount(); ++i) {
    DataViewEntry* entry = record->dataViews[i];
    if (entry != nullptr && entry->view != nullptr) entry->view->SetPerTileVisibility(on != 0);
  }
  return S_OK;
}

// For a recorded layer the answer comes from its chain of ancestors. S_FALSE accompanies a false
// answer and is not an error.
HRESULT Skyvane::get_LayerEffectiveVisibility(ILayer* layer, VARIANT_BOOL* visible) {
  if (layer == nullptr) return E_POINTER;
  if (visible == nullptr) return E_POINTER;
  if (LayerInfo* record = FindLayerInfo(layer)) {
    const bool shown = AreAncestorsVisible(record);
    *visible = shown ? VARIANT_TRUE : VARIANT_FALSE;
    return shown ? S_OK : S_FALSE;
  }
  // A layer without a record may still sit inside a recorded group; the first group whose search
  // finds it settles the answer.
  for (int i = 0; i < layerRecords.GetCount(); ++i) {
    LayerInfo* record = layerRecords[i];
    if (record == nullptr || !record->isGroupRecord) continue;
    VARIANT_BOOL found = VARIANT_FALSE;
    if (FindLayerInCollection(record->layer, layer, &found)) {
      *visible = found;
      return found ? S_OK : S_FALSE;
    }
  }
  *visible = VARIANT_FALSE;
  return S_FALSE;
}

// Moves a record to another parent, keeping the parent pointer and the parent's children list in
// step. A null or unrecorded parent, or the layer itself, leaves the record without a parent.
HRESULT Skyvane::put_LayerParent(ILayer* layer, ILayer* parentLayer) {
  if (layer == nullptr) return E_POINTER;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  if (record->parent != nullptr) {
    for (int i = 0; i < record->parent->children.GetCount(); ++i) {
      if (record->parent->children[i] == record) {
        record->parent->children.RemoveAt(i);
        // The scan must stop here, since RemoveAt has changed the list being walked.
        break;
      }
    }
  }
  record->parent = nullptr;
  if (parentLayer != nullptr) {
    if (LayerInfo* parent = FindLayerInfo(parentLayer); parent != nullptr && parent != record) {
      parent->children.Add(record);
      record->parent = parent;
    }
  }
  return S_OK;
}

HRESULT Skyvane::put_LayerOptimizeOnDemand(ILayer* layer, VARIANT_BOOL on) {
  LayerInfo* record = FindLayerInfo(layer);
  if (record != nullptr && record->dataSet != nullptr) record->dataSet->SetOptimizeOnDemand(on != 0);
  return S_OK;
}

HRESULT Skyvane::get_LayerViewIndex(ILayer* layer, LONG* viewIndex) {
  if (layer == nullptr) return E_INVALIDARG;
  if (viewIndex == nullptr) return E_POINTER;
  LayerInfo* record = FindLayerInfo(layer);
  *viewIndex = record != nullptr ? record->viewIndex : -1;
  return *viewIndex >= 0 ? S_OK : S_FALSE;
}

HRESULT Skyvane::put_LayerNavigationBehaviour(ILayer* layer, VARIANT_BOOL invisible, VARIANT_BOOL noFetch) {
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  for (int i = 0; i < record->dataViews.GetCount(); ++i) {
    DataViewEntry* entry = record->dataViews[i];
    if (entry == nullptr || entry->view == nullptr) continue;
    entry->view->SetInvisibleWhenNavigating(invisible != 0);
    entry->view->SetDisableFetchingWhenNavigating(noFetch != 0);
  }
  return S_OK;
}

HRESULT Skyvane::put_LayerCombinesMembers(ILayer* layer, VARIANT_BOOL on) {
  if (layer == nullptr) return E_INVALIDARG;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  return CombineMembers(record, on != 0, false);
}

// Switches combined drawing for a group and carries it down to nested groups. An unchanged state
// returns at once, without visiting the children.
HRESULT Skyvane::CombineMembers(LayerInfo* record, bool on, bool holdRefresh) {
  if ((record->combinesMembers != 0) == on) return S_OK;
  record->combinesMembers = on ? 1 : 0;
  for (int i = 0; i < record->children.GetCount(); ++i) {
    LayerInfo* child = record->children[i];
    if (child == nullptr) continue;
    ILayerGlobeProperties* properties = LayerGlobeProperties(child->layer);
    VARIANT_BOOL rasterize = VARIANT_TRUE;
    const bool splitGroup = QueryLayerFlag(properties, child->layer, &rasterize) == S_FALSE && rasterize == 0;
    if (!on) {
      child->refreshesParent = 0;
    } else if (splitGroup) {
      child->refreshesParent = 1;
    } else {
      // An ordinary child is drawn into the group only if it has a data set of type 0 and lies on
      // the globe view.
      child->refreshesParent = child->dataSet != nullptr && child->dataSet->GetDataType() == 0 && child->viewIndex == 0;
    }
    if (child->refreshesParent) {
      ILayer* childLayer = Query<ILayer>(child->layer);
      VARIANT_BOOL v = VARIANT_TRUE;
      if (childLayer) {
        childLayer->get_Visible(&v);
        childLayer->Release();
      }
      // Takes the starting value from the layer; from then on put_LayerVisible keeps it current,
      // but only while refreshesParent is set.
      child->visible = v != 0;
    }
    if (properties) {
      properties->put_RefreshesParent(child->refreshesParent ? VARIANT_TRUE : VARIANT_FALSE);
      properties->Release();
    }
    // Switching off reaches every nested group, switching on only those that are not rasterized
    // themselves. Passing true for holdRefresh leaves the refresh to the outermost call, so the
    // data is rebuilt once.
    if (Answers(child->layer, ILayerGroupMembers::kIID) && (!on || !rasterize)) CombineMembers(child, on, true);
  }
  if (ILayerGlobeProperties* properties = LayerGlobeProperties(record->layer)) {
    properties->put_CombinesMembers(on ? VARIANT_TRUE : VARIANT_FALSE);
    properties->Release();
  }
  if (on && !holdRefresh) {
    if (ILayer* group = Query<ILayer>(record->layer)) {
      RefreshLayerData(group, true);
      group->Release();
    }
  }
  return S_OK;
}
