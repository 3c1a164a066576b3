#pragma once
// Layers of the object model with globe properties, and engine data sets,
// for the tests of the display's views, records and frame passes.
#include <gtest/gtest.h>

#include "framework/SkyvaneEvents.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "tests/render/FrameTestSupport.h"

namespace views_test {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

inline Ref<ILayer> NewLayer(const CLSID& clsid) {
  nimbrel::om::RegisterObjectModelClasses();
  Ref<ILayer> layer;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, 0, ILayer::kIID, layer.put_void()), S_OK);
  return layer;
}

struct Properties {
  LONG type = 0;
  double nearDistance = 0, farDistance = 0;
  LONG priority = 0;
};

inline Ref<ILayerGlobeProperties> AddProperties(ILayer* layer, const Properties& p) {
  Ref<ILayerGlobeProperties> properties;
  EXPECT_EQ(PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0, ILayerGlobeProperties::kIID,
                               properties.put_void()),
            S_OK);
  properties->put_DataType(p.type);
  properties->put_NearDistance(p.nearDistance);
  properties->put_FarDistance(p.farDistance);
  properties->put_DrawingPriority(p.priority);
  QueryAs<ILayerExtensions>(layer)->AddExtension(properties.get());
  return properties;
}

// A sink of the display's events that does nothing; tests override the
// events they count. Owned by the test (its count is not kept).
struct EventSink : ISkyvaneEvents {
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid != IID_IUnknown && iid != IID_ISkyvaneEvents) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = static_cast<ISkyvaneEvents*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnActiveViewerChanged(ISceneViewer*) override { return S_OK; }
  HRESULT OnViewerAdded(ISceneViewer*) override { return S_OK; }
  HRESULT OnViewerRemoved(ISceneViewer*) override { return S_OK; }
  HRESULT OnNavigationStopped() override { return S_OK; }
  HRESULT OnLayerCachingStarted(BSTR) override { return S_OK; }
  HRESULT OnLayerCachingFinished() override { return S_OK; }
  HRESULT Event9(ISceneViewer*, VARIANT_BOOL*) override { return S_OK; }
  HRESULT Event10(ISceneViewer*) override { return S_OK; }
  HRESULT Event11(ILayer*) override { return S_OK; }
  HRESULT Event12(ILayer*) override { return S_OK; }
};

// A display with its engine started on one viewer.
struct ViewsFixture : render_test::FrameFixture {
  // A record of the layer with a data set of that type, listed in the display and attached to the view.
  LayerInfo* AddRecord(ILayer* layer, int dataType, int viewIndex = 0) {
    auto* record = new LayerInfo();
    record->FillFromLayer(layer);
    layer->put_Cached(VARIANT_TRUE);  // the layer allows a data view
    record->dataSet = new vozDataSet(sky->engineManager, u"");
    record->dataSet->SetDataType(dataType);
    record->typeCode = dataType;
    sky->layerRecords.Add(record);
    sky->AttachLayerToView(record, viewIndex);
    return record;
  }
};

}  // namespace views_test
