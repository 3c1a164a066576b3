/*
 * Fills attribute columns from VARIANTs or raw values and checks the exact bytes they serialize
 * to. CreateAttributeList picks the column class from a type code and a width, and the tests then
 * append values and pass the column to the Serialize helper, which sizes the buffer from
 * EstimateSize first. Numeric buffers hold a count and the values, and text buffers hold a count,
 * a byte total, the byte count of each text and the UTF-8 text itself. The last test covers the
 * growth of the raw buffer on its own.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "i3s/AttributeList.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/MemoryBlob.h"

namespace {

VARIANT Var(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}
VARIANT I4(int32_t x) {
  VARIANT v = Var(VT_I4);
  v.lVal = x;
  return v;
}
VARIANT R8(double x) {
  VARIANT v = Var(VT_R8);
  v.dblVal = x;
  return v;
}
VARIANT Bstr(const char16_t* s) {
  VARIANT v = Var(VT_BSTR);
  v.bstrVal = SysAllocString(s);
  return v;
}
VARIANT Date(double d) {
  VARIANT v = Var(VT_DATE);
  v.date = d;
  return v;
}

// The classes are registered before the instance is created, since creation looks the class up by
// its id. Each call repeats the registration, so that no test depends on another having run first.
IMemoryBlobStream* NewBlob() {
  nimbrel::om::RegisterMemoryBlobClasses();
  IMemoryBlobStream* blob = nullptr;
  EXPECT_EQ(PlinCreateInstance(CLSID_MemoryBlobStream, nullptr, CLSCTX_ALL, IMemoryBlobStream::kIID,
                               reinterpret_cast<void**>(&blob)),
            S_OK);
  return blob;
}

std::vector<uint8_t> Serialize(i3s::AttributeList* list) {
  uint32_t estimate = 0;
  list->EstimateSize(&estimate);
  // The extra byte keeps the vector from being empty, so data() is a real pointer even for an
  // estimate of 0.
  std::vector<uint8_t> buffer(estimate + 1, 0);
  uint32_t size = 0;
  list->Serialize(buffer.data(), &size, NewBlob());
  // The estimate is the caller's only guide to the buffer's size, so the written size must not
  // exceed it.
  EXPECT_LE(size, estimate);
  buffer.resize(size);
  return buffer;
}

template <class T>
T At(const std::vector<uint8_t>& b, size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

// Codes 7, 8, 9 and 13 make no list, so callers have to expect null. For code 6 the width decides
// the element type, which the casts below confirm.
TEST(AttributeList, FactoryByTypeCode) {
  const struct {
    uint32_t code;
    int32_t width;
    bool made;
  } cases[] = {{0, 2, true}, {1, 4, true}, {2, 4, true}, {3, 8, true}, {4, 0, true}, {5, 8, true},
               {6, 4, true}, {6, 8, true}, {7, 0, false}, {8, 0, false}, {9, 0, false}, {10, 38, true},
               {11, 38, true}, {12, 0, true}, {13, 0, false}};
  for (const auto& c : cases) {
    std::unique_ptr<i3s::AttributeList> list(i3s::CreateAttributeList(c.code, c.width));
    EXPECT_EQ(list != nullptr, c.made) << c.code;
  }
  std::unique_ptr<i3s::AttributeList> oid4(i3s::CreateAttributeList(6, 4));
  EXPECT_NE(dynamic_cast<i3s::AttributeListImpl<unsigned int>*>(oid4.get()), nullptr);
  std::unique_ptr<i3s::AttributeList> oid8(i3s::CreateAttributeList(6, 8));
  EXPECT_NE(dynamic_cast<i3s::AttributeListImpl<uint64_t>*>(oid8.get()), nullptr);
}

TEST(AttributeList, NumericBuffers) {
  std::unique_ptr<i3s::AttributeList> ints(i3s::CreateAttributeList(1, 4));
  ints->AppendVariant(I4(7));
  ints->AppendVariant(Var(VT_NULL));
  auto b = Serialize(ints.get());
  // A 4-byte count and two 4-byte values. The null keeps its place in the column as the marker
  // 0x80000000.
  ASSERT_EQ(b.size(), 12u);
  EXPECT_EQ(At<uint32_t>(b, 0), 2u);
  EXPECT_EQ(At<int32_t>(b, 4), 7);
  EXPECT_EQ(At<uint32_t>(b, 8), 0x80000000u);

  std::unique_ptr<i3s::AttributeList> dbl(i3s::CreateAttributeList(3, 8));
  dbl->AppendVariant(R8(2.5));
  b = Serialize(dbl.get());
  // Eight-byte values start at offset 8, so four zero bytes follow the count: 4 + 4 + 8 = 16.
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(At<uint32_t>(b, 0), 1u);
  EXPECT_EQ(At<uint32_t>(b, 4), 0u);
  EXPECT_EQ(At<double>(b, 8), 2.5);

  // The VARIANT's own type decides: a VT_R8 in a float column keeps its value.
  std::unique_ptr<i3s::AttributeList> flt(i3s::CreateAttributeList(2, 4));
  flt->AppendVariant(R8(0.5));
  flt->AppendVariant(I4(3));
  flt->AppendVariant(Var(VT_NULL));
  b = Serialize(flt.get());
  EXPECT_EQ(At<float>(b, 4), 0.5f);
  EXPECT_EQ(At<float>(b, 8), 3.0f);
  EXPECT_EQ(At<uint32_t>(b, 12), 0x7FC00000u);

  std::unique_ptr<i3s::AttributeList> oid(i3s::CreateAttributeList(6, 8));
  // Cut to 32 bits this id would read 3, so the check proves that all 64 bits are kept.
  const uint64_t big = (uint64_t{1} << 40) + 3;
  oid->Append(&big);
  b = Serialize(oid.get());
  EXPECT_EQ(At<uint64_t>(b, 8), big);
}

TEST(AttributeList, TextBuffer) {
  std::unique_ptr<i3s::AttributeList> text(i3s::CreateAttributeList(4, 0));
  text->AppendVariant(Bstr(u"abc"));
  text->AppendVariant(Var(VT_NULL));
  text->Append(u"\u00e9");
  const auto b = Serialize(text.get());
  // The count and byte total take 8 bytes and the three byte counts 12. The texts take 4 for "abc"
  // with its zero, none for the null, and 3 for the accented letter, which is two bytes in UTF-8
  // plus its zero.
  ASSERT_EQ(b.size(), 8u + 12u + 4u + 3u);
  EXPECT_EQ(At<uint32_t>(b, 0), 3u);
  EXPECT_EQ(At<uint32_t>(b, 4), 7u);
  EXPECT_EQ(At<uint32_t>(b, 8), 4u);
  EXPECT_EQ(At<uint32_t>(b, 12), 0u);
  EXPECT_EQ(At<uint32_t>(b, 16), 3u);
  EXPECT_EQ(std::memcmp(b.data() + 20, "abc\0\xc3\xa9\0", 7), 0);
}

TEST(AttributeList, DatesBecomeIsoTextInUtc) {
  std::unique_ptr<i3s::AttributeList> text(i3s::CreateAttributeList(5, 8));
  auto* impl = static_cast<i3s::AttributeListImpl<String>*>(text.get());
  // Day 0 is treated as no date: the text is empty and its byte count of 1 is the closing zero
  // alone.
  text->AppendVariant(Date(0.0));
  text->AppendVariant(Date(43831.5));  // 2020-01-01 12:00
  // In a negative date the whole part counts days backwards but the fraction still runs forwards.
  // So -1.25 is one day before 1899-12-30, at a quarter of the day.
  text->AppendVariant(Date(-1.25));    // 1899-12-29 06:00
  text->AppendVariant(Date(1e9));
  ASSERT_EQ(impl->values.size(), 4u);
  EXPECT_EQ(impl->values[0].ToUtf8(), "");
  EXPECT_EQ(impl->byteCounts[0], 1u);
  EXPECT_EQ(impl->values[1].ToUtf8(), "2020-01-01T12:00:00.000Z");
  EXPECT_EQ(impl->values[2].ToUtf8(), "1899-12-29T06:00:00.000Z");
  EXPECT_EQ(impl->values[3].ToUtf8(), "Invalid DateTime");
}

TEST(AttributeList, EmptyColumnsAndEstimates) {
  std::unique_ptr<i3s::AttributeList> empty(i3s::CreateAttributeList(0, 2));
  // The odd starting values show that an empty column sets the size to 0 and writes no byte, not
  // even a count.
  uint8_t byte = 0xAB;
  uint32_t size = 99;
  empty->Serialize(&byte, &size, NewBlob());
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(byte, 0xAB);

  std::unique_ptr<i3s::AttributeList> shorts(i3s::CreateAttributeList(0, 2));
  const short s = 5;
  for (int i = 0; i < 100; ++i) shorts->Append(&s);
  uint32_t estimate;
  // 240 is 1.2 times the 200 bytes of values, above the 204 really written. For three values,
  // below, 1.2 times 6 would not cover the count, and the estimate is the exact 4 + 6 = 10.
  EXPECT_EQ(shorts->EstimateSize(&estimate), 240u);
  EXPECT_EQ(Serialize(shorts.get()).size(), 204u);
  std::unique_ptr<i3s::AttributeList> few(i3s::CreateAttributeList(0, 2));
  for (int i = 0; i < 3; ++i) few->Append(&s);
  EXPECT_EQ(few->EstimateSize(&estimate), 10u);
  std::unique_ptr<i3s::AttributeList> one(i3s::CreateAttributeList(4, 0));
  one->Append(u"abc");
  EXPECT_EQ(one->EstimateSize(&estimate), 16u);
}

// A small request gets at least 131072 bytes, a larger one 1.2 times what was asked. A request
// equal to the capacity still grows the buffer, from 240000 to 288000, and a smaller one never
// shrinks it. A failed call leaves the capacity unchanged, and the caller frees the buffer with
// std::free.
TEST(AttributeList, EnsureBufferCapacityGrowth) {
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  ASSERT_TRUE(i3s::EnsureBufferCapacity(100, &buffer, &capacity));
  EXPECT_EQ(capacity, 131072u);
  ASSERT_TRUE(i3s::EnsureBufferCapacity(200000, &buffer, &capacity));
  EXPECT_EQ(capacity, 240000u);
  ASSERT_TRUE(i3s::EnsureBufferCapacity(240000, &buffer, &capacity));
  EXPECT_EQ(capacity, 288000u);
  ASSERT_TRUE(i3s::EnsureBufferCapacity(1000, &buffer, &capacity));
  EXPECT_EQ(capacity, 288000u);
  EXPECT_FALSE(i3s::EnsureBufferCapacity(4000000000u, &buffer, &capacity));  // 1.2 x would not fit
  EXPECT_EQ(capacity, 288000u);
  std::free(buffer);
}

}  // namespace
