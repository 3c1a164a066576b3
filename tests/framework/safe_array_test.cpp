// SafeArray: the lock scope and ToVariant's copies.
#include <gtest/gtest.h>

#include "framework/SafeArray.h"
#include "platform/com/Bstr.h"
#include "tests/framework/TestObjects.h"

namespace {

// The VT_ARRAY bit joined to the element type makes the variant own the array, so one VariantClear
// by the caller frees both. For VT_I4 (3) the type becomes 0x2003. Indexes run from 0 to count -
// 1.
VARIANT ArrayVariant(VARTYPE type, ULONG count) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VARTYPE(VT_ARRAY | type);
  v.parray = SafeArrayCreateVector(type, 0, count);
  return v;
}

TEST(SafeArray, LocksWhileInScopeAndGivesBack) {
  VARIANT v = ArrayVariant(VT_I4, 3);
  {
    // The inner block ends the scope's life before the last two checks, because its destructor is
    // what gives the locks back.
    velmar::SafeArray scope(v);
    EXPECT_TRUE(scope.IsAccessed());
    EXPECT_EQ(scope.GetCount(), 3);
    EXPECT_EQ(scope.GetElementType(), VT_I4);
    EXPECT_GT(v.parray->cLocks, 0u);
    // A locked array makes VariantClear refuse and leave the variant intact, which is why the same
    // variant can still be cleared after the block.
    EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  }
  EXPECT_EQ(v.parray->cLocks, 0u);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(SafeArray, ReachesByReferenceArrays) {
  VARIANT inner = ArrayVariant(VT_R8, 2);
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_ARRAY | VT_R8 | VT_BYREF;
  // A by-reference variant points at the field holding the array, here inner.parray, so inner must
  // outlive ref. Only inner is cleared, since ref owns nothing.
  ref.pparray = &inner.parray;
  {
    velmar::SafeArray scope(ref);
    EXPECT_EQ(scope.GetCount(), 2);
    EXPECT_EQ(inner.parray->cLocks, 2u);  // locked, and its data accessed
  }
  EXPECT_EQ(inner.parray->cLocks, 0u);
  VariantClear(&inner);
}

TEST(SafeArray, ToVariantCopiesValues) {
  VARIANT v = ArrayVariant(VT_I4, 3);
  LONG* data = nullptr;
  // Accessing the data also locks the array. Each access here is paired with an unaccess,
  // otherwise the final VariantClear would fail and leak the array.
  SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&data));
  data[0] = 1;
  data[1] = -2;
  data[2] = 3;
  SafeArrayUnaccessData(v.parray);
  // Deliberately not initialised: ToVariant has to treat it as pure output and must not clear what
  // it finds there.
  VARIANT out;
  {
    velmar::SafeArray scope(v);
    ASSERT_EQ(scope.ToVariant(&out), S_OK);
  }
  ASSERT_EQ(out.vt, VT_ARRAY | VT_I4);
  // Both variants are cleared at the end, so a shared array would be freed twice.
  ASSERT_NE(out.parray, v.parray);
  LONG* copied = nullptr;
  SafeArrayAccessData(out.parray, reinterpret_cast<void**>(&copied));
  EXPECT_EQ(copied[0], 1);
  EXPECT_EQ(copied[1], -2);
  EXPECT_EQ(copied[2], 3);
  SafeArrayUnaccessData(out.parray);
  VariantClear(&out);
  VariantClear(&v);
}

TEST(SafeArray, ToVariantCopiesStringsIndependently) {
  VARIANT v = ArrayVariant(VT_BSTR, 3);
  BSTR* data = nullptr;
  SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&data));
  data[0] = SysAllocString(u"one");
  data[1] = SysAllocString(u"two");
  data[2] = SysAllocString(u"three");
  SafeArrayUnaccessData(v.parray);
  VARIANT out;
  {
    velmar::SafeArray scope(v);
    ASSERT_EQ(scope.ToVariant(&out), S_OK);
  }
  VariantClear(&v);  // the copies must outlive the source
  BSTR* copied = nullptr;
  SafeArrayAccessData(out.parray, reinterpret_cast<void**>(&copied));
  // Building a std::u16string compares the characters up to the terminator; comparing the BSTRs
  // directly would compare pointers.
  EXPECT_EQ(std::u16string(copied[0]), u"one");
  EXPECT_EQ(std::u16string(copied[2]), u"three");
  SafeArrayUnaccessData(out.parray);
  VariantClear(&out);
}

TEST(SafeArray, ToVariantCountsInterfaces) {
  auto* widget = new nimbrel::test::Widget();
  VARIANT v = ArrayVariant(VT_UNKNOWN, 2);
  IUnknown** data = nullptr;
  SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&data));
  data[0] = widget->GetNonDelegatingUnknown();  // the array takes the creation reference
  SafeArrayUnaccessData(v.parray);
  VARIANT out;
  {
    velmar::SafeArray scope(v);
    ASSERT_EQ(scope.ToVariant(&out), S_OK);
  }
  // The creation reference sits in the source array and ToVariant adds one for the copy: 1 + 1 =
  // 2. The second slot is never filled, so the copy also has to cope with an element that holds no
  // interface.
  EXPECT_EQ(widget->GetReferenceCount(), 2u);
  VariantClear(&v);
  VariantClear(&out);
  EXPECT_EQ(nimbrel::test::Widget::live.load(), 0);
}

TEST(SafeArray, WithoutAnArrayToVariantCopiesTheVariant) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 42;
  velmar::SafeArray scope(v);
  EXPECT_FALSE(scope.IsAccessed());
  VARIANT out;
  ASSERT_EQ(scope.ToVariant(&out), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 42);
}

TEST(SafeArray, OtherElementTypesStayZero) {
  VARIANT v = ArrayVariant(VT_BOOL, 2);
  VARIANT_BOOL* data = nullptr;
  SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&data));
  data[0] = VARIANT_TRUE;
  SafeArrayUnaccessData(v.parray);
  VARIANT out;
  {
    velmar::SafeArray scope(v);
    ASSERT_EQ(scope.ToVariant(&out), S_OK);
  }
  VARIANT_BOOL* copied = nullptr;
  SafeArrayAccessData(out.parray, reinterpret_cast<void**>(&copied));
  // VARIANT_TRUE is -1 in the source, yet the copy reads 0: for this element type ToVariant
  // succeeds and makes an array, but does not carry the values over.
  EXPECT_EQ(copied[0], 0);
  SafeArrayUnaccessData(out.parray);
  VariantClear(&out);
  VariantClear(&v);
}

}  // namespace
