/*
 * Checks the VARIANT functions: memory layout, copying, clearing, following references and
 * converting between types. Values are held in Var, which initialises itself and clears itself at
 * scope end, so a value put into one is owned by it unless VT_BYREF is set. CountedObject makes
 * interface ownership visible as a number. Conversions are driven by the kChanges table: Set
 * builds the source from a row, VariantChangeType converts it, and IntOf or a direct member read
 * yields the result to compare.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "com_test_support.h"
#include "platform/com/SafeArray.h"
#include "platform/com/Variant.h"

namespace {

using comtest::CountedObject;

// A VARIANT that clears itself at the end of a test.
struct Var : VARIANT {
  // The type code must be valid before the first VariantClear or VariantCopy into this object,
  // since both look at it to decide what to free.
  Var() { VariantInit(this); }
  ~Var() { VariantClear(this); }
  // A member-wise copy would leave two owners of one string, array or interface, and both
  // destructors would free it.
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
};

TEST(ComVariant, LayoutMatchesWindows) {
  static_assert(sizeof(VARIANT) == 24);
  EXPECT_EQ(offsetof(VARIANT, vt), 0u);
  EXPECT_EQ(offsetof(VARIANT, dblVal), 8u);
  EXPECT_EQ(offsetof(VARIANT, brecVal.pRecInfo), 16u);
  Var v;
  // Lo64 lies on the same eight bytes as llVal. The type code stays VT_EMPTY, so the destructor
  // finds nothing to free.
  v.decVal.Lo64 = 42;  // DECIMAL overlays the type code with its reserved word
  EXPECT_EQ(v.llVal, 42);
  // VT_ARRAY is 0x2000 and VT_UI1 is 0x11; the flags combine with the element type by a plain OR.
  EXPECT_EQ(VT_ARRAY | VT_UI1, 0x2011);
  EXPECT_EQ(VT_BYREF | VT_ARRAY | VT_R4, 0x6004);
}

TEST(ComVariant, CopyOfTextIsDeep) {
  Var a, b;
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(u"World_Cube");
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(b.vt, VT_BSTR);
  EXPECT_NE(b.bstrVal, a.bstrVal);
  EXPECT_EQ(std::u16string(b.bstrVal), u"World_Cube");
}

TEST(ComVariant, CopyOfInterfaceCountsAReference) {
  // Declared outside the inner block so that it outlives both Vars and its count can be read after
  // they have cleared.
  CountedObject object;
  {
    Var a, b;
    a.vt = VT_UNKNOWN;
    a.punkVal = &object;
    // The Var's destructor will release one reference, so the test adds it by hand: 1 for the
    // object, 1 for the first Var, and the copy makes 3.
    object.AddRef();
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(b.punkVal, &object);
    EXPECT_EQ(object.refs, 3u);
  }
  EXPECT_EQ(object.refs, 1u);  // both cleared
}

TEST(ComVariant, CopyOfArrayIsDeep) {
  Var a, b;
  a.vt = VT_ARRAY | VT_UI1;
  a.parray = SafeArrayCreateVector(VT_UI1, 0, 40);
  // Marks the last of the 40 elements, so a copy that stops short would be noticed.
  static_cast<uint8_t*>(a.parray->pvData)[39] = 7;
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  // Fatal on failure, because a shared array would be destroyed twice when the Vars clear.
  ASSERT_NE(b.parray, a.parray);
  EXPECT_NE(b.parray->pvData, a.parray->pvData);
  EXPECT_EQ(b.parray->rgsabound[0].cElements, 40u);
  EXPECT_EQ(static_cast<uint8_t*>(b.parray->pvData)[39], 7);
}

TEST(ComVariant, CopyClearsTheDestinationFirst) {
  CountedObject old;
  Var dest, src;
  dest.vt = VT_UNKNOWN;
  dest.punkVal = &old;
  old.AddRef();
  src.vt = VT_I4;
  src.lVal = -9999;
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  // The overwritten value gave up its reference: the count went from 2 back to 1.
  EXPECT_EQ(old.refs, 1u);
  EXPECT_EQ(dest.vt, VT_I4);
  EXPECT_EQ(dest.lVal, -9999);
  // With one object as source and destination, clearing first would destroy the value that is to
  // be copied.
  EXPECT_EQ(VariantCopy(&dest, &dest), S_OK);
}

TEST(ComVariant, ClearFreesOwnedValuesButNotReferences) {
  LONG target = 5;
  Var byref;
  byref.vt = VT_BYREF | VT_I4;
  // The pointer leads to a local variable. Clearing resets only the VARIANT, since freeing what it
  // refers to would corrupt the stack.
  byref.plVal = &target;
  EXPECT_EQ(VariantClear(&byref), S_OK);
  EXPECT_EQ(byref.vt, VT_EMPTY);
  EXPECT_EQ(target, 5);

  Var bad;
  bad.vt = 0x0FFF;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  // The type code is set by hand so that the destructor gets a value it can clear.
  bad.vt = VT_EMPTY;

  Var locked;
  locked.vt = VT_ARRAY | VT_I4;
  locked.parray = SafeArrayCreateVector(VT_I4, 0, 2);
  // A locked array cannot be destroyed, so the clear is refused and the VARIANT keeps it. The
  // unlock below lets the destructor free it.
  SafeArrayLock(locked.parray);
  EXPECT_EQ(VariantClear(&locked), DISP_E_ARRAYISLOCKED);
  SafeArrayUnlock(locked.parray);
}

TEST(ComVariant, CopyIndTakesTheReferencedValue) {
  BSTR text = SysAllocString(u"by reference");
  Var ref, out;
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &text;
  ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
  EXPECT_EQ(out.vt, VT_BSTR);
  EXPECT_NE(out.bstrVal, text);
  EXPECT_EQ(std::u16string(out.bstrVal), u"by reference");
  // The VARIANT with VT_BYREF does not own the text, so the test frees it; the copy in the other
  // one is separate.
  SysFreeString(text);

  SAFEARRAY* grid = SafeArrayCreateVector(VT_R4, 0, 3);
  Var refArray, outArray;
  refArray.vt = VT_BYREF | VT_ARRAY | VT_R4;
  refArray.pparray = &grid;
  ASSERT_EQ(VariantCopyInd(&outArray, &refArray), S_OK);
  // VT_BYREF is dropped while VT_ARRAY and the element type stay.
  EXPECT_EQ(outArray.vt, VT_ARRAY | VT_R4);
  EXPECT_NE(outArray.parray, grid);
  SafeArrayDestroy(grid);

  double d = 2.5;
  Var inPlace;
  inPlace.vt = VT_BYREF | VT_R8;
  inPlace.pdblVal = &d;
  // The pointer and the double share the same eight bytes of the union, so the pointer must be
  // followed before the result is stored over it.
  ASSERT_EQ(VariantCopyInd(&inPlace, &inPlace), S_OK);
  EXPECT_EQ(inPlace.vt, VT_R8);
  EXPECT_EQ(inPlace.dblVal, 2.5);
}

// ------------------------------------------------------------ conversions

enum class Kind { kInt, kReal, kText, kBool };

// One conversion. The source type picks fromInt, fromReal or fromText, and kind picks which of the
// three expected values is compared. The expected values are not looked at when expected is a
// failure code.
struct ChangeCase {
  const char* name;
  VARTYPE from;
  int64_t fromInt;
  double fromReal;
  const char16_t* fromText;
  VARTYPE to;
  USHORT flags;
  HRESULT expected;
  Kind kind;
  int64_t toInt;
  double toReal;
  const char16_t* toText;
};

// Builds the source in a VARIANT that holds nothing yet, since an old value would be overwritten
// without being freed.
void Set(VARIANT& v, const ChangeCase& c) {
  v.vt = c.from;
  switch (c.from) {
    case VT_I1: v.cVal = CHAR(c.fromInt); break;
    case VT_I2: v.iVal = SHORT(c.fromInt); break;
    case VT_I4: v.lVal = LONG(c.fromInt); break;
    case VT_I8: v.llVal = c.fromInt; break;
    case VT_UI1: v.bVal = BYTE(c.fromInt); break;
    case VT_UI2: v.uiVal = USHORT(c.fromInt); break;
    case VT_UI4: v.ulVal = ULONG(c.fromInt); break;
    // A row gives the largest unsigned value as -1, which becomes 18446744073709551615 here.
    case VT_UI8: v.ullVal = ULONGLONG(c.fromInt); break;
    case VT_BOOL: v.boolVal = VARIANT_BOOL(c.fromInt); break;
    // A currency value is an integer scaled by 10000, so 25000 stands for 2.5.
    case VT_CY: v.cyVal.int64 = c.fromInt; break;
    case VT_R4: v.fltVal = float(c.fromReal); break;
    case VT_R8: v.dblVal = c.fromReal; break;
    case VT_DATE: v.date = c.fromReal; break;
    // The allocated text belongs to the VARIANT from here on and is freed when the Var clears.
    case VT_BSTR: v.bstrVal = SysAllocString(c.fromText); break;
    case VT_ERROR: v.scode = SCODE(c.fromInt); break;
    // VT_EMPTY and VT_NULL have no value beside the type code.
    default: break;
  }
}

// Widens the member named by the type code to 64 bits, so that signed and unsigned results share
// one expected column.
int64_t IntOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_I8: return v.llVal;
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: return v.ulVal;
    // Values above the signed range wrap, so the largest one compares equal to the -1 in its row.
    case VT_UI8: return int64_t(v.ullVal);
    case VT_INT: return v.intVal;
    case VT_CY: return v.cyVal.int64;
    case VT_BOOL: return v.boolVal;
    // No row expects this number, so a result of an unlisted type fails the comparison.
    default: return 0x7EADBEEF;
  }
}

// Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. The scaled
// currency value follows from 1.23456 * 10000 = 12345.6, which rounds to 12346. True is -1 and
// becomes 255 as VT_UI1, although a VT_I4 of -1 overflows that type. Text for a double has at most
// 15 significant digits, as the row for one third shows.
const ChangeCase kChanges[] = {
    // name              from     int  real  text        to       flags  expected              kind         int  real text
    {"I4 to I2", VT_I4, 1234, 0, nullptr, VT_I2, 0, S_OK, Kind::kInt, 1234, 0, nullptr},
    {"I4 to I2 over", VT_I4, 40000, 0, nullptr, VT_I2, 0, DISP_E_OVERFLOW, Kind::kInt, 0, 0, nullptr},
    {"I4 negative to UI1", VT_I4, -1, 0, nullptr, VT_UI1, 0, DISP_E_OVERFLOW, Kind::kInt, 0, 0, nullptr},
    {"I4 to UI1", VT_I4, 255, 0, nullptr, VT_UI1, 0, S_OK, Kind::kInt, 255, 0, nullptr},
    {"UI8 max to I8", VT_UI8, -1, 0, nullptr, VT_I8, 0, DISP_E_OVERFLOW, Kind::kInt, 0, 0, nullptr},
    {"R8 2.5 to I4 (even)", VT_R8, 0, 2.5, nullptr, VT_I4, 0, S_OK, Kind::kInt, 2, 0, nullptr},
    {"R8 3.5 to I4 (even)", VT_R8, 0, 3.5, nullptr, VT_I4, 0, S_OK, Kind::kInt, 4, 0, nullptr},
    {"R8 -2.5 to I4 (even)", VT_R8, 0, -2.5, nullptr, VT_I4, 0, S_OK, Kind::kInt, -2, 0, nullptr},
    {"R8 2.6 to I1", VT_R8, 0, 2.6, nullptr, VT_I1, 0, S_OK, Kind::kInt, 3, 0, nullptr},
    {"R8 huge to I4", VT_R8, 0, 3e9, nullptr, VT_I4, 0, DISP_E_OVERFLOW, Kind::kInt, 0, 0, nullptr},
    {"R8 NaN to I4", VT_R8, 0, NAN, nullptr, VT_I4, 0, DISP_E_OVERFLOW, Kind::kInt, 0, 0, nullptr},
    {"R8 to R4 over", VT_R8, 0, 1e300, nullptr, VT_R4, 0, DISP_E_OVERFLOW, Kind::kReal, 0, 0, nullptr},
    {"R4 to R8", VT_R4, 0, 0.5, nullptr, VT_R8, 0, S_OK, Kind::kReal, 0, 0.5, nullptr},
    {"I4 to R8", VT_I4, -9999, 0, nullptr, VT_R8, 0, S_OK, Kind::kReal, 0, -9999.0, nullptr},
    {"R8 to CY", VT_R8, 0, 1.23456, nullptr, VT_CY, 0, S_OK, Kind::kInt, 12346, 0, nullptr},
    {"CY 2.5 to I4 (even)", VT_CY, 25000, 0, nullptr, VT_I4, 0, S_OK, Kind::kInt, 2, 0, nullptr},
    {"CY to R8", VT_CY, 15000, 0, nullptr, VT_R8, 0, S_OK, Kind::kReal, 0, 1.5, nullptr},
    {"DATE to R8", VT_DATE, 0, 36526.25, nullptr, VT_R8, 0, S_OK, Kind::kReal, 0, 36526.25, nullptr},
    {"R8 to DATE over", VT_R8, 0, 1e7, nullptr, VT_DATE, 0, DISP_E_OVERFLOW, Kind::kReal, 0, 0, nullptr},
    {"BOOL true to I4", VT_BOOL, -1, 0, nullptr, VT_I4, 0, S_OK, Kind::kInt, -1, 0, nullptr},
    {"BOOL true to UI1", VT_BOOL, -1, 0, nullptr, VT_UI1, 0, S_OK, Kind::kInt, 255, 0, nullptr},
    {"I4 7 to BOOL", VT_I4, 7, 0, nullptr, VT_BOOL, 0, S_OK, Kind::kBool, -1, 0, nullptr},
    {"R8 0 to BOOL", VT_R8, 0, 0.0, nullptr, VT_BOOL, 0, S_OK, Kind::kBool, 0, 0, nullptr},
    {"EMPTY to I4", VT_EMPTY, 0, 0, nullptr, VT_I4, 0, S_OK, Kind::kInt, 0, 0, nullptr},
    {"EMPTY to BSTR", VT_EMPTY, 0, 0, nullptr, VT_BSTR, 0, S_OK, Kind::kText, 0, 0, u""},
    {"NULL to I4", VT_NULL, 0, 0, nullptr, VT_I4, 0, DISP_E_TYPEMISMATCH, Kind::kInt, 0, 0, nullptr},
    {"ERROR to I4", VT_ERROR, 0, 0, nullptr, VT_I4, 0, DISP_E_TYPEMISMATCH, Kind::kInt, 0, 0, nullptr},
    {"I4 to BSTR", VT_I4, -42, 0, nullptr, VT_BSTR, 0, S_OK, Kind::kText, 0, 0, u"-42"},
    {"UI8 to BSTR", VT_UI8, -1, 0, nullptr, VT_BSTR, 0, S_OK, Kind::kText, 0, 0, u"18446744073709551615"},
    {"R8 to BSTR", VT_R8, 0, 0.1, nullptr, VT_BSTR, 0, S_OK, Kind::kText, 0, 0, u"0.1"},
    {"R8 third to BSTR", VT_R8, 0, 1.0 / 3, nullptr, VT_BSTR, 0, S_OK, Kind::kText, 0, 0, u"0.333333333333333"},
    {"R8 big to BSTR", VT_R8, 0, 1e20, nullptr, VT_BSTR, 0, S_OK, Kind::kText, 0, 0, u"1E+20"},
    {"R4 to BSTR", VT_R4, 0, 0.1, nullptr, VT_BSTR, 0, S_OK, Kind::kText, 0, 0, u"0.1"},
    {"CY to BSTR", VT_CY, -12500, 0, nullptr, VT_BSTR, 0, S_OK, Kind::kText, 0, 0, u"-1.25"},
    {"BOOL to BSTR", VT_BOOL, -1, 0, nullptr, VT_BSTR, 0, S_OK, Kind::kText, 0, 0, u"-1"},
    {"BOOL to BSTR alpha", VT_BOOL, 0, 0, nullptr, VT_BSTR, VARIANT_ALPHABOOL, S_OK, Kind::kText, 0, 0, u"False"},
    {"BSTR to I4", VT_BSTR, 0, 0, u"  -17 ", VT_I4, 0, S_OK, Kind::kInt, -17, 0, nullptr},
    {"BSTR decimal to I4", VT_BSTR, 0, 0, u"1.5", VT_I4, 0, S_OK, Kind::kInt, 2, 0, nullptr},
    {"BSTR to I2 over", VT_BSTR, 0, 0, u"70000", VT_I2, 0, DISP_E_OVERFLOW, Kind::kInt, 0, 0, nullptr},
    {"BSTR to R8", VT_BSTR, 0, 0, u"1.25e2", VT_R8, 0, S_OK, Kind::kReal, 0, 125.0, nullptr},
    {"BSTR comma to R8", VT_BSTR, 0, 0, u"1,5", VT_R8, 0, DISP_E_TYPEMISMATCH, Kind::kReal, 0, 0, nullptr},
    {"BSTR word to I4", VT_BSTR, 0, 0, u"abc", VT_I4, 0, DISP_E_TYPEMISMATCH, Kind::kInt, 0, 0, nullptr},
    {"BSTR empty to I4", VT_BSTR, 0, 0, u"", VT_I4, 0, DISP_E_TYPEMISMATCH, Kind::kInt, 0, 0, nullptr},
    {"BSTR big to UI8", VT_BSTR, 0, 0, u"18446744073709551615", VT_UI8, 0, S_OK, Kind::kInt, -1, 0, nullptr},
    {"BSTR True to BOOL", VT_BSTR, 0, 0, u"true", VT_BOOL, 0, S_OK, Kind::kBool, -1, 0, nullptr},
    {"BSTR 0 to BOOL", VT_BSTR, 0, 0, u"0", VT_BOOL, 0, S_OK, Kind::kBool, 0, 0, nullptr},
    {"BSTR to DATE", VT_BSTR, 0, 0, u"1/1/2000", VT_DATE, 0, DISP_E_TYPEMISMATCH, Kind::kReal, 0, 0, nullptr},
    {"I4 to BSTR", VT_I4, 3, 0, nullptr, VT_BSTR, 0, S_OK, Kind::kText, 0, 0, u"3"},
    {"I4 to UNKNOWN", VT_I4, 3, 0, nullptr, VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, Kind::kInt, 0, 0, nullptr},
    {"I4 to VARIANT", VT_I4, 3, 0, nullptr, VT_VARIANT, 0, DISP_E_BADVARTYPE, Kind::kInt, 0, 0, nullptr},
};

TEST(ComVariant, ChangeTypeTable) {
  for (const ChangeCase& c : kChanges) {
    SCOPED_TRACE(c.name);
    // A new pair for each row, so nothing is carried over and both are cleared even when an
    // assertion leaves the test.
    Var src, dest;
    Set(src, c);
    HRESULT hr = VariantChangeType(&dest, &src, c.flags, c.to);
    ASSERT_EQ(hr, c.expected);
    if (FAILED(hr)) {
      EXPECT_EQ(dest.vt, VT_EMPTY);
      continue;
    }
    // Fatal on failure, because the type code decides which union member may be read below.
    ASSERT_EQ(dest.vt, c.to);
    switch (c.kind) {
      case Kind::kInt:
      case Kind::kBool: EXPECT_EQ(IntOf(dest), c.toInt); break;
      // The target type picks the member to read, and a float is widened to double for the
      // comparison.
      case Kind::kReal: EXPECT_DOUBLE_EQ(c.to == VT_R4 ? dest.fltVal : c.to == VT_DATE ? dest.date : dest.dblVal,
                                         c.toReal); break;
      // The length comes from the BSTR itself, so surplus characters after an early terminator
      // would be noticed too.
      case Kind::kText: EXPECT_EQ(std::u16string(dest.bstrVal, SysStringLen(dest.bstrVal)), c.toText); break;
    }
  }
}

TEST(ComVariant, ChangeTypeInPlaceAndByReference) {
  Var v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"12");
  // Source and destination are the same object, so the number must be worked out before the text
  // it comes from is released.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the text is freed (ASan checks)
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 12);

  SHORT s = -3;
  Var ref, out;
  ref.vt = VT_BYREF | VT_I2;
  ref.piVal = &s;
  // The reference is followed and the SHORT converted; the variable it points to keeps its value.
  ASSERT_EQ(VariantChangeTypeEx(&out, &ref, 1033, 0, VT_R8), S_OK);
  EXPECT_EQ(out.dblVal, -3.0);
  EXPECT_EQ(s, -3);
}

TEST(ComVariant, ChangeTypeBetweenInterfaces) {
  CountedObject object;
  {
    Var src, dest;
    src.vt = VT_UNKNOWN;
    src.punkVal = &object;
    object.AddRef();
    // CountedObject answers only to IID_IUnknown, so it cannot be had as IDispatch and this
    // attempt must leave no reference behind. The next one succeeds and adds one: object, source
    // and destination make 3.
    EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_DISPATCH), E_NOINTERFACE);
    EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(object.refs, 3u);
  }
  EXPECT_EQ(object.refs, 1u);
}

}  // namespace
