/*
 * Tests SAFEARRAY from creation to destruction: bounds, element access, locking, copying, resizing
 * and ownership of what the elements refer to. Arrays are made in one call, or as a descriptor
 * that the caller fills in before its data is allocated. Elements are reached by index through the
 * API or directly through the data pointer, and comparing the two reveals the memory order. A
 * locked array can be neither resized nor destroyed, so each lock has to be undone first. Strings,
 * interfaces and variants are copied in and out, leaving both sides with something to free.
 */
#include <string>

#include <gtest/gtest.h>

#include "com_test_support.h"
#include "platform/com/SafeArray.h"

namespace {

using comtest::CountedObject;

TEST(ComSafeArray, VectorBoundsAndData) {
  // Forty elements starting at index 5, so the last index is 5 + 40 - 1 = 44.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 5, 40);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 1u);
  EXPECT_EQ(psa->rgsabound[0].cElements, 40u);
  LONG lb = 0, ub = 0;
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
  EXPECT_EQ(lb, 5);
  EXPECT_EQ(ub, 44);
  // Dimensions are numbered from 1, so for a vector both 0 and 2 are out of range.
  EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lb), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &ub), DISP_E_BADINDEX);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);

  uint8_t* data = nullptr;
  // Gives the data pointer and locks the array; without the matching SafeArrayUnaccessData the
  // destroy at the end would be refused.
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(data[i], 0);  // zero-filled
  data[0] = 0xAB;
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  LONG index = 5;
  uint8_t first = 0;
  EXPECT_EQ(SafeArrayGetElement(psa, &index, &first), S_OK);
  EXPECT_EQ(first, 0xAB);
  // One past the upper bound of 44.
  index = 45;
  EXPECT_EQ(SafeArrayGetElement(psa, &index, &first), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(ComSafeArray, TwoDimensionsKeepWindowsOrder) {
  SAFEARRAYBOUND bounds[2] = {{3, 1}, {4, -2}};  // dimension 1: 1..3, dimension 2: -2..1
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(psa, nullptr);
  // The descriptor keeps the bounds reversed.
  EXPECT_EQ(psa->rgsabound[0].cElements, 4u);
  EXPECT_EQ(psa->rgsabound[1].cElements, 3u);
  LONG lb = 0, ub = 0;
  SafeArrayGetLBound(psa, 1, &lb);
  SafeArrayGetUBound(psa, 1, &ub);
  EXPECT_EQ(lb, 1);
  EXPECT_EQ(ub, 3);
  SafeArrayGetLBound(psa, 2, &lb);
  SafeArrayGetUBound(psa, 2, &ub);
  EXPECT_EQ(lb, -2);
  EXPECT_EQ(ub, 1);
  for (LONG j = -2; j <= 1; ++j)
    for (LONG i = 1; i <= 3; ++i) {
      // Indices are given with dimension 1 first, although the descriptor stores the bounds the
      // other way round.
      LONG at[2] = {i, j};
      LONG value = i * 100 + j;
      ASSERT_EQ(SafeArrayPutElement(psa, at, &value), S_OK);
    }
  // Dimension 1 varies fastest in memory.
  const LONG* data = static_cast<const LONG*>(psa->pvData);
  // The position is (i - 1) + 3 * (j + 2). Index (1, -1) lands at 3 with the value 99, and (3, 1)
  // at 11 with 301.
  EXPECT_EQ(data[0], 100 - 2);
  EXPECT_EQ(data[1], 200 - 2);
  EXPECT_EQ(data[3], 100 - 1);
  EXPECT_EQ(data[11], 301);
  // Only the first index is outside its range of 1 to 3; one bad index is enough for the call to
  // fail.
  LONG outside[2] = {4, 0};
  LONG value = 0;
  EXPECT_EQ(SafeArrayPutElement(psa, outside, &value), DISP_E_BADINDEX);
  SafeArrayDestroy(psa);
}

// Pointer types are expected to take 8 bytes and VARIANT 24, which holds for 64-bit builds. The
// type has to be readable again from the finished array.
TEST(ComSafeArray, ElementSizes) {
  const struct {
    VARTYPE vt;
    UINT size;
  } kSizes[] = {{VT_UI1, 1}, {VT_I1, 1}, {VT_I2, 2}, {VT_BOOL, 2}, {VT_I4, 4}, {VT_R4, 4}, {VT_ERROR, 4},
                {VT_R8, 8},  {VT_CY, 8}, {VT_DATE, 8}, {VT_I8, 8}, {VT_BSTR, 8}, {VT_UNKNOWN, 8},
                {VT_DISPATCH, 8}, {VT_VARIANT, 24}, {VT_DECIMAL, 16}};
  for (const auto& c : kSizes) {
    SCOPED_TRACE(c.vt);
    SAFEARRAY* psa = SafeArrayCreateVector(c.vt, 0, 2);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetElemsize(psa), c.size);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    SafeArrayDestroy(psa);
  }
  // These types have no element data to store, so no array is made.
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 2), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 2), nullptr);
}

TEST(ComSafeArray, LockPreventsDestroy) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 4);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  // Locks are counted: with the access above there are now two, and both have to be undone before
  // the array can be destroyed.
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayDestroyData(psa), DISP_E_ARRAYISLOCKED);
  SAFEARRAYBOUND bigger{8, 0};
  EXPECT_EQ(SafeArrayRedim(psa, &bigger), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  // The count is already zero, so one more unlock is an error rather than going negative.
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

// Follows ownership through put, get, copy and destroy. The counted object makes each reference
// visible: 1 for the test itself, plus 1 for each array slot or fetched pointer that holds it.
TEST(ComSafeArray, OwnedElementsAreCopiedAndFreed) {
  CountedObject object;
  SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 2);
  SAFEARRAY* objects = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
  SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  LONG at = 1;
  BSTR text = SysAllocString(u"Symbol");
  // Strings and interface pointers are passed as they are, whereas numbers and variants are passed
  // by address.
  ASSERT_EQ(SafeArrayPutElement(texts, &at, text), S_OK);
  EXPECT_NE(static_cast<BSTR*>(texts->pvData)[1], text);  // stored as a copy
  SysFreeString(text);
  ASSERT_EQ(SafeArrayPutElement(objects, &at, &object), S_OK);
  EXPECT_EQ(object.refs, 2u);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"inside");
  at = 0;
  ASSERT_EQ(SafeArrayPutElement(variants, &at, &v), S_OK);
  // Clearing the original frees its string, so the later read succeeds only if the array made a
  // copy of its own.
  VariantClear(&v);

  at = 1;
  BSTR back = nullptr;
  ASSERT_EQ(SafeArrayGetElement(texts, &at, &back), S_OK);
  EXPECT_EQ(std::u16string(back), u"Symbol");
  SysFreeString(back);
  IUnknown* unk = nullptr;
  ASSERT_EQ(SafeArrayGetElement(objects, &at, &unk), S_OK);
  // One each for the test, the array and the fetched pointer.
  EXPECT_EQ(object.refs, 3u);
  unk->Release();
  at = 0;
  ASSERT_EQ(SafeArrayGetElement(variants, &at, &v), S_OK);
  EXPECT_EQ(std::u16string(v.bstrVal), u"inside");
  VariantClear(&v);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(objects, &copy), S_OK);
  // The fetched pointer was released, which left 2; the copied array adds its own reference and
  // brings it back to 3.
  EXPECT_EQ(object.refs, 3u);
  VARTYPE vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(copy, &vt), S_OK);
  EXPECT_EQ(vt, VT_UNKNOWN);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(objects);
  EXPECT_EQ(object.refs, 1u);
  SAFEARRAY* textCopy = nullptr;
  ASSERT_EQ(SafeArrayCopy(texts, &textCopy), S_OK);
  // Each array must have its own string, since both free their elements when destroyed.
  EXPECT_NE(static_cast<BSTR*>(textCopy->pvData)[1], static_cast<BSTR*>(texts->pvData)[1]);
  SafeArrayDestroy(textCopy);
  SafeArrayDestroy(texts);  // ASan checks the strings are freed once
  SafeArrayDestroy(variants);
}

TEST(ComSafeArray, DescriptorAndDataMadeApart) {
  // A fixed-size 257 x 257 float grid, filled in by the caller.
  SAFEARRAY* psa = nullptr;
  ASSERT_EQ(SafeArrayAllocDescriptor(2, &psa), S_OK);
  // Element size and bounds must be set before SafeArrayAllocData, which works out the block from
  // them: 257 * 257 * 4 = 264196 bytes.
  psa->cbElements = sizeof(float);
  psa->fFeatures = FADF_FIXEDSIZE;
  psa->rgsabound[0] = {257, 0};
  psa->rgsabound[1] = {257, 0};
  ASSERT_EQ(SafeArrayAllocData(psa), S_OK);
  static_cast<float*>(psa->pvData)[257 * 257 - 1] = 1.5f;
  // The same element by index: 256 + 256 * 257 = 66048, which is 257 * 257 - 1.
  LONG at[2] = {256, 256};
  float last = 0;
  ASSERT_EQ(SafeArrayGetElement(psa, at, &last), S_OK);
  EXPECT_EQ(last, 1.5f);
  SAFEARRAYBOUND other{10, 0};
  // FADF_FIXEDSIZE rules out resizing, whatever the new bounds are.
  EXPECT_EQ(SafeArrayRedim(psa, &other), E_INVALIDARG);
  VARTYPE vt;
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), E_INVALIDARG);  // no type was given
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

// A vector has one dimension, so that is the one resized. It shrinks from 3 to 2 elements, then
// grows to 5.
TEST(ComSafeArray, RedimChangesTheLastDimension) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 3);
  LONG at = 2;
  BSTR text = SysAllocString(u"dropped");
  SafeArrayPutElement(psa, &at, text);
  SysFreeString(text);
  SAFEARRAYBOUND smaller{2, 0};
  ASSERT_EQ(SafeArrayRedim(psa, &smaller), S_OK);  // frees the string cut off (ASan checks)
  // The lower bound may change as well: five elements from index 1 end at 1 + 5 - 1 = 5.
  SAFEARRAYBOUND bigger{5, 1};
  ASSERT_EQ(SafeArrayRedim(psa, &bigger), S_OK);
  LONG ub = 0;
  SafeArrayGetUBound(psa, 1, &ub);
  EXPECT_EQ(ub, 5);
  // Added slots are zeroed. Destroying the array frees its elements, so a leftover value here
  // would be taken for a string.
  EXPECT_EQ(static_cast<BSTR*>(psa->pvData)[4], nullptr);
  SafeArrayDestroy(psa);
}

}  // namespace
