// The display's globe views, the data views of its layers, the look-up of
// a layer's record and the per-frame visibility pass over the layers.
#include <cmath>

#include "display/DistanceUnits.h"
#include "display/HostSlots.h"
#include "display/SkyvaneGlobeView.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/StatusBar.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/Resources.h"
#include "platform/plinthos/String.h"
#include "platform/plinthos/Units.h"

namespace {

// The layer flag that keeps a visible layer's first data view off when false.
constexpr IID kFirstViewSwitchIid = MakeGuid("5AE75603-DD33-4D19-8116-4E6169B2EB9F");
constexpr int kFirstViewSwitchSlot = 18;
// The feature-labelling interface of a layer: slot 36 tells whether labels are on.
constexpr IID kLabellingIid = MakeGuid("E156D7E5-22AF-11D3-9F99-00C04F6BC78E");
constexpr int kLabellingSlot = 36;

template <class I>
I* Query(IUnknown* object) {
  // The cast relies on having asked for I's own identifier. A non-null result carries a reference
  // that the caller must release.
  return static_cast<I*>(QueryHostInterface(object, I::kIID));
}
IUnknown* QueryIid(IUnknown* object, REFIID iid) { return QueryHostInterface(object, iid); }

// One COM object can hand out different pointers for different interfaces, so unequal pointers
// prove nothing; only the IUnknown pointers obtained by query can be compared.
bool SameIdentity(IUnknown* a, IUnknown* b) {
  if (a == b) return true;
  IUnknown* ua = QueryIid(a, IID_IUnknown);
  IUnknown* ub = QueryIid(b, IID_IUnknown);
  const bool same = ua == ub;
  if (ua) ua->Release();
  if (ub) ub->Release();
  return same;
}

// The layer's own visibility (ILayer slot 11); a layer that cannot say counts as visible.
bool IsLayerVisible(IUnknown* layer) {
  ILayer* asLayer = Query<ILayer>(layer);
  if (asLayer == nullptr) return true;
  VARIANT_BOOL visible = VARIANT_TRUE;
  asLayer->get_Visible(&visible);
  asLayer->Release();
  return visible != 0;
}

// A boolean read through slot n of interface iid of the layer; fallback when absent.
bool ReadLayerFlag(IUnknown* layer, REFIID iid, int slot, bool fallback) {
  IUnknown* itf = QueryIid(layer, iid);
  if (itf == nullptr) return fallback;
  // Presetting the fallback covers a slot that succeeds without writing a value, besides the
  // missing interface and the failed call.
  VARIANT_BOOL value = fallback ? VARIANT_TRUE : VARIANT_FALSE;
  const HRESULT hr = CallHostSlot(itf, slot, &value);
  itf->Release();
  return SUCCEEDED(hr) ? value != 0 : fallback;
}

// A distance of 0 means no limit on that side, which is why users of these values test for 0
// before comparing. A layer without globe properties therefore has no limits.
struct Distances {
  double nearD = 0.0;
  double farD = 0.0;
};
Distances ReadDistances(ILayerGlobeProperties* properties) {
  Distances d;
  if (properties != nullptr) {
    properties->get_NearDistance(&d.nearD);
    properties->get_FarDistance(&d.farD);
  }
  return d;
}

}  // namespace

namespace {
// 24 less the halvings that bring a distance to at most 2 (a non-finite
// distance never gets there: it counts as no limit, level 0).
int LevelForDistance(double distance) {
  if (!std::isfinite(distance)) return 0;
  int halvings = 0;
  // A distance of 1000 takes 9 halvings to reach about 1.95 and gives level 15; anything up to 2
  // gives 24. Beyond 2 to the power 25 the level turns negative, and ComputeLevelRange raises it
  // to 0.
  while (distance > 2.0) {
    distance /= 2.0;
    ++halvings;
  }
  return 24 - halvings;
}
}  // namespace

// Turns visibility distances into tile levels: the far limit sets the lowest level and the near
// limit the highest, since greater distances give smaller levels. Limits that are set are pulled
// to the cut level so that they cannot exclude it. With cut 12, far 1000 and near 50, the far
// level 15 is lowered to 12, the near level 19 stands, and the range is 12 to 19.
void ComputeLevelRange(double farDistance, double nearDistance, vozDataSet* dataSet) {
  if (dataSet == nullptr) return;
  const int cut = dataSet->GetCutLevel();
  int minimum = 0;
  if (farDistance != 0.0) {
    minimum = LevelForDistance(farDistance);
    if (minimum >= cut) minimum = cut;
  }
  int maximum = 31;
  // Only data types 0 and 1 are capped by the near distance; the others keep 31.
  if (dataSet->GetDataType() < 2 && nearDistance != 0.0) {
    maximum = LevelForDistance(nearDistance);
    if (maximum <= cut) maximum = cut;
  }
  // Clamped to 0 to 31 before the narrowing to 16 bits.
  dataSet->SetLevelLimits(static_cast<int16_t>(std::max(minimum, 0)), static_cast<int16_t>(std::min(maximum, 31)));
}

// Returns a reference the caller must release, or null when the layer does not offer ILayer.
ILayerGlobeProperties* Skyvane::LayerGlobeProperties(IUnknown* layer) {
  ILayer* asLayer = Query<ILayer>(layer);
  if (asLayer == nullptr) return nullptr;
  ILayerGlobeProperties* properties = nullptr;
  GetLayerGlobeProperties(asLayer, &properties);
  asLayer->Release();
  return properties;
}

// Reuses the first empty slot before growing the array, because layer records and data view
// entries refer to views by index and existing indices must not shift.
int Skyvane::AddView() {
  int index = -1;
  for (int i = 0; i < viewRecords.GetCount(); ++i) {
    if (viewRecords[i] == nullptr) {
      index = i;
      break;
    }
  }
  auto* record = new ViewRecord();
  record->layers = new velmar::BaseArray<LayerInfo*>();
  record->globe = new vozGlobe(engineManager);
  // The globe takes the radius in thousands: 6371000 becomes 6371. While the radius is still 0 the
  // globe keeps its own default.
  if (globeRadius > 0) record->globe->SetRadius(globeRadius / 1000.0);
  record->globe->SetEnable(true);
  record->globe->SetRenderMode(0, 0);
  record->view = new SkyvaneGlobeView(record->globe, scene);
  record->view->SetTerrainScale(static_cast<float>(index == 0 ? terrainScale : otherViewsTerrainScale));
  record->view->SetLodFallOff(0, lodFallOff);
  if (index >= 0) {
    viewRecords[index] = record;
    return index;
  }
  viewRecords.Add(record);
  return viewRecords.GetCount() - 1;
}

// Builds up to two data views for a data set on one globe, and the caller owns both. The result is
// null when the layer's get_Cached answers false, yet the companion can still be made, since it
// depends only on the data set.
vozDataView* Skyvane::CreateDataView(IUnknown* layer, vozDataSet* dataSet, int viewIndex, vozDataView** companion) {
  if (companion != nullptr) *companion = nullptr;
  if (dataSet == nullptr || viewIndex < 0 || viewIndex >= viewRecords.GetCount() || viewRecords[viewIndex] == nullptr)
    return nullptr;
  ViewRecord* view = viewRecords[viewIndex];
  vozDataView* first = nullptr;
  ILayer* asLayer = Query<ILayer>(layer);
  VARIANT_BOOL allowed = VARIANT_TRUE;
  if (asLayer != nullptr) {
    asLayer->get_Cached(&allowed);
    asLayer->Release();
  }
  if (allowed != 0) {
    ILayerGlobeProperties* properties = LayerGlobeProperties(layer);
    // Preset to true, so a layer without globe properties is treated as fully cached.
    VARIANT_BOOL fullyCached = VARIANT_TRUE;
    if (properties != nullptr) properties->get_FullyCached(&fullyCached);
    dataSet->SetFullyCached(fullyCached != 0);
    first = new vozDataView(dataSet, view->globe);
    if (view->view) view->view->SetDataFlag(dataSet->GetDataType(), true);
    // Without globe properties there is no drawing priority to hand over.
    if (properties != nullptr) {
      LONG type = -1;
      properties->get_DataType(&type);
      if (type == 0) {
        LONG priority = 0;
        properties->get_DrawingPriority(&priority);
        first->SetTextureDrawingPriority(priority);
      }
      properties->Release();
    }
  }
  if (dataSet->GetDataType() == 0 && dataSet->GetIsOpenGL()) {
    // The data set reports type 6 only while the second view is being constructed. It must return
    // to 0 straight afterwards, because the layer's other code picks flags and refreshes by this
    // type.
    dataSet->SetDataType(6);
    vozDataView* second = new vozDataView(dataSet, view->globe);
    dataSet->SetDataType(0);
    if (view->view) view->view->SetDataFlag(6, true);
    if (companion != nullptr) {
      *companion = second;
    } else {
      // Without a companion pointer nobody would own this view.
      delete second;
    }
  }
  return first;
}

void Skyvane::AttachLayerToView(LayerInfo* record, int viewIndex) {
  if (record == nullptr || viewIndex < 0 || viewIndex >= viewRecords.GetCount() || viewRecords[viewIndex] == nullptr)
    return;
  IUnknown* layer = record->layer;
  // A record with an owner, such as a selection record, takes its layer settings from the owner's
  // layer.
  if (record->ownerRecord != nullptr) layer = record->ownerRecord->layer;
  vozDataView* companion = nullptr;
  vozDataView* first = CreateDataView(layer, record->dataSet, viewIndex, &companion);
  viewRecords[viewIndex]->layers->Add(record);
  record->viewIndex = viewIndex;
  // The entry is added even when the view is null, so that on a record without earlier entries
  // index 0 stands for the main data view and a companion follows at 1. ResetLayerDataFlags and
  // UpdateLayerScaleState rely on index 0 and check it for null.
  auto* entry = new DataViewEntry{first, viewIndex, 0};
  record->dataViews.Add(entry);
  if (first != nullptr) first->SetRenderingFlags(record->renderingFlags);
  if (companion != nullptr) record->dataViews.Add(new DataViewEntry{companion, viewIndex, 0});
}

void Skyvane::FreeDataViews(LayerInfo* record) {
  // Accepting null lets DetachLayer pass a selection record that may not exist.
  if (record == nullptr) return;
  for (int i = 0; i < record->dataViews.GetCount(); ++i) {
    DataViewEntry* entry = record->dataViews[i];
    if (entry == nullptr) continue;
    delete entry->view;
    delete entry;
  }
  while (record->dataViews.GetCount() > 0) record->dataViews.RemoveAt(-1);
}

// Takes the record out of every view's layer list and then brings each affected view up to date.
// The record's data views are not freed here; DetachLayer does that first.
void Skyvane::RemoveLayerFromViews(LayerInfo* record) {
  if (record == nullptr) return;
  for (int v = 0; v < viewRecords.GetCount(); ++v) {
    ViewRecord* view = viewRecords[v];
    if (view == nullptr || view->layers == nullptr) continue;
    bool removed = false;
    for (int i = 0; i < view->layers->GetCount(); ++i) {
      if ((*view->layers)[i] == record) {
        view->layers->RemoveAt(i);
        removed = true;
        break;
      }
    }
    if (!removed) continue;
    // View 0 stays even when it has no layers left. Any other view is deleted with its last layer,
    // and its slot is set to null instead of being removed, so later views keep their indices and
    // AddView can refill the gap.
    if (v == 0) {
      ResetLayerDataFlags(0);
    } else if (view->layers->GetCount() == 0) {
      DeleteViewRecord(view);
      viewRecords[v] = nullptr;
    } else {
      ResetLayerDataFlags(v);
    }
  }
}

// Moves a layer and its selection record to the given view, in spite of the name: both are taken
// out of all views and then attached again.
void Skyvane::DetachLayer(LayerInfo* record, int viewIndex, IUnknown* notify) {
  if (record == nullptr) return;
  LayerInfo* selection = record->selectionRecord;
  // Data views go first, because RemoveLayerFromViews may delete the view record whose globe they
  // were built on.
  FreeDataViews(record);
  FreeDataViews(selection);
  RemoveLayerFromViews(record);
  RemoveLayerFromViews(selection);
  AttachLayerToView(record, viewIndex);
  // A selection record without a data set has nothing to draw and stays unattached.
  if (selection != nullptr && selection->dataSet != nullptr) AttachLayerToView(selection, viewIndex);
  if (notify != nullptr) CallHostSlot(notify, 61, record->layer);
}

// Removes the view's layer of type code 1 when fewer than two other layers remain beside it.
// Records with an owner do not count, so one such layer plus one ordinary layer and its selection
// gives others = 1, and the layer is removed.
void Skyvane::ForEachViewLayer(int viewIndex) {
  if (viewIndex < 0 || viewIndex >= viewRecords.GetCount() || viewRecords[viewIndex] == nullptr) return;
  velmar::BaseArray<LayerInfo*>* layers = viewRecords[viewIndex]->layers;
  IUnknown* elevation = nullptr;
  int others = 0;
  for (int i = 0; i < layers->GetCount(); ++i) {
    LayerInfo* record = (*layers)[i];
    if (record == nullptr) continue;
    if (record->typeCode == 1) {
      elevation = record->layer;
    } else if (record->ownerRecord == nullptr) {
      ++others;
    }
  }
  // The removal waits until the loop has ended, so the list is not changed while it is being
  // walked.
  if (elevation == nullptr || others >= 2) return;
  if (ILayer* asLayer = Query<ILayer>(elevation)) {
    RemoveLayer(asLayer);
    asLayer->Release();
  }
}

void Skyvane::ResetLayerDataFlags(int viewIndex) {
  if (viewIndex < 0 || viewIndex >= viewRecords.GetCount() || viewRecords[viewIndex] == nullptr) return;
  ViewRecord* view = viewRecords[viewIndex];
  if (view->view == nullptr) return;
  // All six flags are cleared and then set again from the layers still drawing, as one type can be
  // shared by several layers and cannot simply be switched off with one of them. Flag 6, used for
  // companion views, is left alone.
  for (int type = 0; type <= 5; ++type) view->view->SetDataFlag(type, false);
  for (int i = 0; i < view->layers->GetCount(); ++i) {
    LayerInfo* record = (*view->layers)[i];
    if (record == nullptr || record->dataSet == nullptr || record->dataViews.GetCount() == 0) continue;
    DataViewEntry* first = record->dataViews[0];
    // A layer counts only while its main data view exists and is enabled.
    if (first == nullptr || first->view == nullptr || !first->view->GetEnable()) continue;
    view->view->SetDataFlag(record->dataSet->GetDataType(), true);
  }
}

// Tries the plain pointer first, which needs no calls into the layers. Only if that finds nothing
// does the second pass compare IUnknown identities, for callers holding another interface of the
// same layer.
LayerInfo* Skyvane::FindLayerInfo(IUnknown* layer) {
  for (int i = 0; i < layerRecords.GetCount(); ++i) {
    LayerInfo* record = layerRecords[i];
    if (record != nullptr && record->layer == layer) return record;
  }
  IUnknown* identity = QueryIid(layer, IID_IUnknown);
  LayerInfo* found = nullptr;
  for (int i = 0; i < layerRecords.GetCount() && found == nullptr; ++i) {
    LayerInfo* record = layerRecords[i];
    if (record == nullptr) continue;
    IUnknown* other = QueryIid(record->layer, IID_IUnknown);
    if (other == identity) found = record;
    if (other) other->Release();
  }
  if (identity) identity->Release();
  return found;
}

// Looks only at the parents; the record's own visibility is not tested, and a null or top-level
// record gives true.
bool Skyvane::AreAncestorsVisible(const LayerInfo* record) {
  for (const LayerInfo* parent = record ? record->parent : nullptr; parent != nullptr; parent = parent->parent) {
    if (!IsLayerVisible(parent->layer)) return false;
  }
  return true;
}

// Searches the group depth first. The visible flag is only ever lowered, so the caller must preset
// it to true. It turns false when a nested group on the path to the layer is hidden; the
// visibility of the outermost group and of the layer itself is not reflected.
bool Skyvane::FindLayerInCollection(IUnknown* group, IUnknown* layer, VARIANT_BOOL* visible) {
  ILayerGroupMembers* members = Query<ILayerGroupMembers>(group);
  if (members == nullptr) return false;
  LONG count = 0;
  members->get_Count(&count);
  bool found = false;
  for (LONG i = 0; i < count && !found; ++i) {
    ILayer* item = nullptr;
    members->get_Layer(i, &item);
    if (item == nullptr) continue;
    // Tested before descending, so a nested group can itself be the layer sought.
    if (SameIdentity(item, layer)) {
      found = true;
    } else if (ILayerGroupMembers* inner = Query<ILayerGroupMembers>(item)) {
      if (FindLayerInCollection(item, layer, visible)) {
        found = true;
        // Runs as the recursion unwinds, so each nested group on the path gets its say and one
        // hidden group is enough.
        VARIANT_BOOL groupVisible = VARIANT_TRUE;
        inner->get_Visible(&groupVisible);
        if (groupVisible == 0 && visible != nullptr) *visible = VARIANT_FALSE;
      }
      inner->Release();
    }
    item->Release();
  }
  members->Release();
  return found;
}

// Decides for each record whether it draws at this distance, in order: own visibility, ancestors,
// group rules, distance limits, then the overrides for combined and selection records. The outcome
// is passed to the data views and the data set, and the distance may finally go to the status bar.
void Skyvane::UpdateLayerScaleState(double distanceInRadii, int pass) {
  // The limits are plain distances, so the radii are converted first: 1.5 radii on a globe of
  // 6371000 are 9556500. The sign is dropped.
  const double d = std::fabs(distanceInRadii * globeRadius);
  for (int i = 0; i < layerRecords.GetCount(); ++i) {
    LayerInfo* record = layerRecords[i];
    if (record == nullptr) continue;
    IUnknown* layer = record->ownerRecord ? record->ownerRecord->layer : record->layer;
    bool show = IsLayerVisible(layer);
    // Hidden or out-of-range ancestors hide the layer.
    for (LayerInfo* parent = record->parent; show && parent != nullptr; parent = parent->parent) {
      if (!IsLayerVisible(parent->layer)) {
        show = false;
        break;
      }
      // An ancestor's limits apply exactly as set, without the widening that the layer's own far
      // limit can get below.
      ILayerGlobeProperties* properties = LayerGlobeProperties(parent->layer);
      const Distances limits = ReadDistances(properties);
      if (properties) properties->Release();
      if ((limits.farD != 0.0 && d > limits.farD) || (limits.nearD != 0.0 && d < limits.nearD)) show = false;
    }
    if (record->isGroupRecord) {
      // A group record draws only if it combines its members and at least one child of data type 0
      // in view 0 is drawn through it. Those children are switched off themselves further down, so
      // nothing is drawn twice.
      bool drawsMembers = false;
      if (record->combinesMembers) {
        for (int c = 0; c < record->children.GetCount() && !drawsMembers; ++c) {
          const LayerInfo* child = record->children[c];
          drawsMembers = child != nullptr && child->refreshesParent && child->dataSet != nullptr &&
                         child->dataSet->GetDataType() == 0 && child->viewIndex == 0;
        }
      }
      if (!drawsMembers) show = false;
    }
    // Fetched even for a hidden layer and kept until the end of the pass over this record, where
    // it is released.
    ILayerGlobeProperties* properties = LayerGlobeProperties(layer);
    if (show) {
      const Distances limits = ReadDistances(properties);
      double factor = 1.0;
      if (record->perTileVisibility && properties != nullptr) {
        LONG type = -1;
        properties->get_DataType(&type);
        if (type >= 2 && type <= 5) {
          const double f = limits.farD;
          // Per-tile layers of types 2 to 5 stay on well past their far limit, relatively further
          // for short limits: a limit of 60 gets factor 7 and hides beyond 420, a limit of 500
          // gets factor 3 and hides beyond 1500.
          factor = f <= 50 ? 9 : f <= 75 ? 7 : f <= 100 ? 5 : f <= 500 ? 3 : 2;
        }
      }
      if (limits.farD != 0.0 && d > factor * limits.farD) show = false;
      // In pass 1 a per-tile layer is not hidden by its near limit; in that same pass the per-tile
      // switch of its data view is turned on below.
      if (limits.nearD != 0.0 && d < limits.nearD && !(record->perTileVisibility && pass == 1)) show = false;
      if (record->dataSet != nullptr) {
        // Runs even if the distance test has just hidden the layer, so the level limits follow the
        // current settings.
        ComputeLevelRange(limits.farD, limits.nearD, record->dataSet);
        if (record->dataViews.GetCount() > 0 && record->dataViews[0] != nullptr &&
            record->dataViews[0]->view != nullptr && record->typeCode < 2)
          record->dataViews[0]->view->SetPerTileVisibility(record->perTileVisibility && pass == 1);
      }
    }
    // Such a layer is drawn through its parent's record.
    if (record->refreshesParent) show = false;
    // A record with an owner shows only while its selection flag is set.
    if (record->ownerRecord != nullptr && !record->selectionFlag) show = false;
    // The switch is asked only for a layer that shows, and a layer without it keeps its first
    // view. Only entry 0 is affected: a companion view and the data set stay enabled.
    const bool firstOff = show && !ReadLayerFlag(layer, kFirstViewSwitchIid, kFirstViewSwitchSlot, true);
    for (int v = 0; v < record->dataViews.GetCount(); ++v) {
      DataViewEntry* entry = record->dataViews[v];
      if (entry == nullptr || entry->view == nullptr) continue;
      entry->view->SetEnable(v == 0 && firstOff ? false : show);
    }
    if (record->dataSet != nullptr) {
      record->dataSet->SetEnable(show);
      if (show) {
        const int v = record->viewIndex;
        if (v >= 0 && v < viewRecords.GetCount() && viewRecords[v] != nullptr && viewRecords[v]->view != nullptr)
          viewRecords[v]->view->SetDataFlag(record->dataSet->GetDataType(), true);
        VARIANT_BOOL draped = VARIANT_FALSE;
        if (properties != nullptr) properties->get_Draped(&draped);
        // For a draped layer the label state is left as it was.
        if (draped == 0) record->dataSet->SetHasLabels(ReadLayerFlag(layer, kLabellingIid, kLabellingSlot, false));
      }
    }
    if (properties) properties->Release();
  }
  // The distance is shown only when the camera belongs to the main viewer, so another viewer's
  // camera does not overwrite the text.
  if (statusBar == nullptr || mainViewer == nullptr || cameraViewer == nullptr || !SameIdentity(cameraViewer, mainViewer))
    return;
  LONG units = 0;
  if (IGlobe* asGlobe = Query<IGlobe>(globe)) {
    asGlobe->get_DistanceUnits(&units);
    asGlobe->Release();
  }
  String label;
  label.LoadStringW(nimbrel::plinthos::kResVisibility);
  String text;
  text.Format(u"%s  %.3f %s", label.c_str(), InDistanceUnits(d, units), AsString(units, true, true).c_str());
  IStatusBar* bar = Query<IStatusBar>(statusBar);
  if (bar == nullptr) return;
  LONG panes = 0;
  bar->get_Panes(&panes);
  // The message goes to pane 2 only if the bar reports that pane in its bit mask.
  if (panes & 2) {
    BSTR message = SysAllocString(text.c_str());
    bar->put_Message(2, message);
    SysFreeString(message);
  }
  bar->Release();
}
