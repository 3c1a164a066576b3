// Numbers out of VARIANTs at the edges of the integer types: a double that
// rounds to 2^63 or 2^64 is out of range, not converted.
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "i3s/VariantNumber.h"

namespace {

VARIANT Real(double x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = x;
  return v;
}

TEST(VariantNumber, DoublesAtTheEdgesOf64BitIntegers) {
  const double two63 = std::ldexp(1.0, 63), two64 = std::ldexp(1.0, 64);
  uint64_t u = 1;
  ASSERT_TRUE(i3s::NumberOf(Real(two64), &u));
  EXPECT_EQ(u, 0u);  // the null value
  ASSERT_TRUE(i3s::NumberOf(Real(std::nextafter(two64, 0.0)), &u));
  EXPECT_EQ(u, static_cast<uint64_t>(std::nextafter(two64, 0.0)));

  int64_t i = 1;
  ASSERT_TRUE(i3s::NumberOf(Real(two63), &i));
  EXPECT_EQ(i, 0);
  ASSERT_TRUE(i3s::NumberOf(Real(-two63), &i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(i3s::NumberOf(Real(std::nextafter(two63, 0.0)), &i));
  EXPECT_EQ(i, static_cast<int64_t>(std::nextafter(two63, 0.0)));

  // The 32-bit and 16-bit types keep their bounds and their null values.
  int n = 0;
  ASSERT_TRUE(i3s::NumberOf(Real(2147483647.0), &n));
  EXPECT_EQ(n, 2147483647);
  ASSERT_TRUE(i3s::NumberOf(Real(2147483648.0), &n));
  EXPECT_EQ(n, std::numeric_limits<int>::min());
  short s = 0;
  ASSERT_TRUE(i3s::NumberOf(Real(-32769.0), &s));
  EXPECT_EQ(s, std::numeric_limits<short>::min());
}

}  // namespace
