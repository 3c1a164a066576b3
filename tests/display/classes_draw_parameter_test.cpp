// The feature id that the display attaches to what a layer draws next.
#include <gtest/gtest.h>

#include "DisplayTestSupport.h"
#include "platform/objectmodel/Display.h"

using namespace display_test;

// A fresh display reports its draw parameter as the long -1. Storing works by value type, so the
// test puts one accepted id, then several refused variants, and reads back last.
TEST(DrawParameter, StartsAtMinusOneAndTakesOnlyFourByteIntegers) {
  ScratchRegistry registry;
  IUnknown* display = NewSimpleSkyvane();
  IDraw* draw = nullptr;
  ASSERT_EQ(display->QueryInterface(__uuidof(IDraw), reinterpret_cast<void**>(&draw)), S_OK);
  VARIANT v{};
  ASSERT_EQ(draw->get_DrawParameter(&v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, -1);
  EXPECT_EQ(draw->get_DrawParameter(nullptr), E_POINTER);

  VARIANT id{};
  id.vt = VT_I4;
  id.lVal = 4385;
  EXPECT_EQ(draw->put_DrawParameter(id), S_OK);
  // Each refused variant carries 7 in lVal, so a put that stored the value before checking its
  // type would show up in the final read, which still expects 4385.
  struct Refused { VARTYPE vt; } refused[] = {{VT_BSTR}, {VT_I2}, {VT_R8}, {VT_EMPTY}};
  for (const auto& r : refused) {
    VARIANT other{};
    other.vt = r.vt;
    other.lVal = 7;
    EXPECT_EQ(draw->put_DrawParameter(other), E_INVALIDARG) << r.vt;
  }
  ASSERT_EQ(draw->get_DrawParameter(&v), S_OK);
  EXPECT_EQ(v.lVal, 4385);
  draw->Release();
  display->Release();
}
