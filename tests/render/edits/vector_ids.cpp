// Registering layers hands out picking id blocks of 10000, the first at
// 10000, in a fresh process (this program registers nothing else).
#include <gtest/gtest.h>

#include "display/Skyvane.h"
#include "platform/objectmodel/Geometry.h"
#include "render/VectorContainers.h"
#include "tests/render/FrameTestSupport.h"

using render_test::FrameFixture;

TEST_F(FrameFixture, ConvertRegistrationsOfThreeLayersGetIdBlocksFrom10000) {
  // Any objects stand for the layers: none has 3D editing settings.
  IUnknown* layers[3] = {};
  for (IUnknown*& l : layers) {
    IEnvelope* e = nullptr;
    ASSERT_EQ(nimbrel::om::CreateEnvelope(0, 0, 1, 1, nullptr, &e), S_OK);
    l = e;
  }
  VectorContainerList records[3];
  for (int i = 0; i < 3; ++i) {
    sky->currentVectorList = &records[i];
    sky->RegisterVectorContainer(layers[i]);
    EXPECT_EQ(records[i].idBase, 10000 * (i + 1));
    ASSERT_NE(sky->recordHash.Lookup(reinterpret_cast<intptr_t>(layers[i])), nullptr);
    EXPECT_EQ(*sky->recordHash.Lookup(reinterpret_cast<intptr_t>(layers[i])), &records[i]);
    EXPECT_NE(records[i].internalDataSet, nullptr);
  }
  for (int i = 0; i < 3; ++i) {
    sky->recordHash.RemoveKey(reinterpret_cast<intptr_t>(layers[i]));
    delete records[i].internalDataSet;
    records[i].internalDataSet = nullptr;
  }
  sky->currentVectorList = sky->internalDataSetRecord;
  // A null layer registers nothing and uses no block.
  sky->RegisterVectorContainer(nullptr);
  VectorContainerList fourth;
  sky->currentVectorList = &fourth;
  fourth.idBase = NextVectorIdBase();
  EXPECT_EQ(fourth.idBase, 40000);
  sky->currentVectorList = sky->internalDataSetRecord;
  for (IUnknown* l : layers) l->Release();
}
