#pragma once
// A cooking display in a projected scene with hand-made leaves: the cooker
// context reset and the cooker settings at their defaults.
#include "cooker/CookerSettings.h"
#include "tests/cooker/CookFixture.h"
#include "tests/cooker/TreeFixture.h"

namespace cook_test {

struct TreeCookFixture : CookFixture {
  TreeBuilder tree;
  MLT::MLT_CookerContext* ctx = nullptr;
  void SetUp() override {
    CookFixture::SetUp();
    display->wkid = 3857;
    tree.Attach(H());
    ctx = H()->GetCookerContext();
    ASSERT_NE(ctx, nullptr);
    ctx->InitCTX();
    cooker::CookerSettings::ResetForTests();
  }
};

}  // namespace cook_test
