// The display's layer look-ups: a layer's globe properties, its record by
// COM identity, and the globe radius that attaching the host's globe sets.
#include <gtest/gtest.h>

#include "DisplayTestSupport.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"

namespace {

using nimbrel::om::Ref;

// The fixture holds two references to one display, unknown from its creation and skyvane3 from
// QueryInterface, and TearDown releases both. The display member is a plain downcast of skyvane3
// with no reference of its own, so it must not be used after TearDown.
class DisplayLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration comes first because the tests create layers, properties and globes by class id.
    nimbrel::om::RegisterObjectModelClasses();
    unknown = display_test::NewSkyvane();
    unknown->QueryInterface(__uuidof(ISkyvane3), reinterpret_cast<void**>(&skyvane3));
    display = static_cast<Skyvane*>(skyvane3);
  }
  void TearDown() override {
    skyvane3->Release();
    unknown->Release();
  }
  static Ref<ILayer> NewLayer(const CLSID& clsid) {
    Ref<ILayer> layer;
    // A non-void function cannot use ASSERT_EQ, so a failed creation is recorded and the Ref is
    // returned anyway.
    EXPECT_EQ(PlinCreateInstance(clsid, nullptr, 0, ILayer::kIID, layer.put_void()), S_OK);
    return layer;
  }
  static Ref<ILayerGlobeProperties> AddProperties(ILayer* layer) {
    Ref<ILayerGlobeProperties> properties;
    EXPECT_EQ(PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0, ILayerGlobeProperties::kIID,
                                 properties.put_void()),
              S_OK);
    nimbrel::om::QueryAs<ILayerExtensions>(layer)->AddExtension(properties.get());
    return properties;
  }
  // As a member, the registry is built before SetUp and destroyed after TearDown, so it spans the
  // display's whole life.
  display_test::ScratchRegistry registry;
  IUnknown* unknown = nullptr;
  ISkyvane3* skyvane3 = nullptr;
  Skyvane* display = nullptr;
};

TEST_F(DisplayLookup, GlobePropertiesAreTheFirstMatchingExtension) {
  Ref<ILayer> layer = NewLayer(CLSID_FeatureLayer);
  Ref<ILayerGlobeProperties> found;
  EXPECT_EQ(display->GetLayerGlobeProperties(nullptr, found.put()), E_INVALIDARG);
  EXPECT_EQ(display->GetLayerGlobeProperties(layer.get(), nullptr), E_POINTER);
  // A layer without extensions is not an error: the call answers S_FALSE and leaves found empty.
  EXPECT_EQ(display->GetLayerGlobeProperties(layer.get(), found.put()), S_FALSE);
  EXPECT_FALSE(found);
  // An extension of another kind first, then two globe properties.
  nimbrel::om::QueryAs<ILayerExtensions>(layer.get())->AddExtension(NewLayer(CLSID_RasterLayer).get());
  Ref<ILayerGlobeProperties> first = AddProperties(layer.get());
  // The second properties object is only a rival, so its Ref is dropped; the pointer comparison
  // below proves that the earlier one wins.
  AddProperties(layer.get());
  EXPECT_EQ(display->GetLayerGlobeProperties(layer.get(), found.put()), S_OK);
  EXPECT_EQ(found.get(), first.get());
}

TEST_F(DisplayLookup, RecordIsFoundThroughAnyInterfaceOfTheLayer) {
  Ref<ILayer> a = NewLayer(CLSID_FeatureLayer);
  Ref<ILayer> b = NewLayer(CLSID_FeatureLayer);
  auto* recordA = new LayerInfo();
  auto* recordB = new LayerInfo();
  recordA->FillFromLayer(a.get());
  recordB->FillFromLayer(b.get());
  display->layerRecords.Add(nullptr);  // a removed layer leaves an empty slot
  display->layerRecords.Add(recordA);
  display->layerRecords.Add(recordB);
  // This pointer may differ in address from b.get() although both belong to one object, so a
  // look-up by raw pointer could miss recordB.
  Ref<ILayerExtensions> otherInterface = nimbrel::om::QueryAs<ILayerExtensions>(b.get());
  EXPECT_EQ(display->FindLayerInfo(b.get()), recordB);
  EXPECT_EQ(display->FindLayerInfo(otherInterface.get()), recordB);
  EXPECT_EQ(display->FindLayerInfo(a.get()), recordA);
  EXPECT_EQ(display->FindLayerInfo(NewLayer(CLSID_FeatureLayer).get()), nullptr);
  EXPECT_EQ(display->FindLayerInfo(nullptr), nullptr);
  // The display destroys the records it still holds.
}

TEST_F(DisplayLookup, AttachingTheHostGlobeSetsTheRadiusAndConnects) {
  double radius = 0;
  EXPECT_EQ(display->get_GlobeRadius(nullptr), E_POINTER);
  EXPECT_EQ(display->get_GlobeRadius(&radius), S_OK);
  // Until a globe is attached the radius reads as -1.
  EXPECT_DOUBLE_EQ(radius, -1.0);
  Ref<IGlobeObject> globe;
  ASSERT_EQ(PlinCreateInstance(CLSID_Globe, nullptr, 0, IGlobeObject::kIID, globe.put_void()), S_OK);
  ASSERT_EQ(skyvane3->putref_Globe(globe.get()), S_OK);
  display->get_GlobeRadius(&radius);
  // The expected mean is 19113026.314245 / 3, about 6371008.771, compared with an absolute
  // tolerance.
  EXPECT_NEAR(radius, (2 * 6378137.0 + 6356752.314245) / 3, 1e-3);
  EXPECT_EQ(nimbrel::om::CountGlobeViewEventSinks(globe.get()), 1);
  // Passing null detaches the globe. The test's own Ref keeps the globe alive, so its sinks can
  // still be counted as they drop from 1 to 0.
  skyvane3->putref_Globe(nullptr);
  EXPECT_EQ(nimbrel::om::CountGlobeViewEventSinks(globe.get()), 0);
}

}  // namespace
