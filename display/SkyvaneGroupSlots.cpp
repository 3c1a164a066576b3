// Private slots of the display about layers it shows: moving a layer's
// record into a group's, refreshing a group's members, the direct-draw
// question of service layers and the progress entry of host cooks.
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "layers/members/LayerQuery.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/ProgressObjects.h"

using layer_query::Answers;
using layer_query::Held;

namespace {

// The third kind of service layer the direct-draw question is asked for.
constexpr IID kImageServiceLayerIid = MakeGuid("086DE767-1216-4EF6-813F-2D01AE4D9360");

}  // namespace

HRESULT Skyvane::AttachLayerToGroup(IUnknown* group, IUnknown* member) {
  if (group == nullptr || member == nullptr) return E_POINTER;
  Held<ILayer> memberLayer(member, ILayer::kIID);
  if (!memberLayer) return E_INVALIDARG;
  VARIANT_BOOL visible = VARIANT_TRUE;
  memberLayer->get_Visible(&visible);
  put_LayerVisible(memberLayer.p, visible);
  LayerInfo* record = FindLayerInfo(member);
  if (record == nullptr) {
    RemoveLayer(memberLayer.p);
    return S_FALSE;
  }
  // A record that belonged to no group has nothing to leave.
  if (LayerInfo* old = record->parent) {
    for (int i = old->children.GetCount() - 1; i >= 0; --i)
      if (old->children[i] == record) old->children.RemoveAt(i);
  }
  record->parent = nullptr;
  LayerInfo* groupRecord = FindLayerInfo(group);
  if (groupRecord != nullptr && groupRecord != record) {
    groupRecord->children.Add(record);
    record->parent = groupRecord;
  }
  return S_OK;
}

HRESULT Skyvane::RefreshGroupMembers(IUnknown* group) {
  Held<ILayerGroupMembers> members(group, ILayerGroupMembers::kIID);
  if (!members) return S_OK;
  LONG count = 0;
  members->get_Count(&count);
  for (LONG i = 0; i < count; ++i) {
    Held<ILayer> member;
    if (FAILED(members->get_Layer(i, member.put())) || !member) continue;
    LayerInfo* record = FindLayerInfo(member.p);
    if (record != nullptr && record->FillFromLayer(member.p)) RefreshLayer(member.p);
  }
  return S_OK;
}

HRESULT Skyvane::SupportsDirectDrawForLayer(IUnknown* layer, VARIANT_BOOL* supported) {
  if (layer == nullptr || supported == nullptr) return E_POINTER;
  *supported = VARIANT_FALSE;
  const bool service = Answers(layer, IID_MapServiceLayer) || Answers(layer, IID_TileServiceLayer) ||
                       Answers(layer, kImageServiceLayerIid);
  if (!service || Answers(layer, IID_TiledLayer2)) return S_OK;
  return SupportsDirectDraw(supported);
}

HRESULT Skyvane::ReportProgress(LONG done, LONG total, LONG kind) {
  if (!cancelTracker) {
    ICancelTracker* tracker = nullptr;
    if (SUCCEEDED(PlinCreateInstance(CLSID_CancelTracker, nullptr, CLSCTX_INPROC_SERVER, ICancelTracker::kIID,
                                     reinterpret_cast<void**>(&tracker))) &&
        tracker) {
      tracker->put_ShowDialog(VARIANT_FALSE);
      cancelTracker.Attach(tracker);
    }
  }
  // Counts from outside: a negative one counts as 0.
  CachingProgressCallback(this, nullptr, static_cast<ULONG>(done < 0 ? 0 : done),
                          static_cast<ULONG>(total < 0 ? 0 : total), static_cast<StepProgressorMsg>(kind));
  return S_OK;
}
