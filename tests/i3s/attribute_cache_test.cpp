/*
 * Writes attribute rows into a file-backed cache and checks what comes back, both through the
 * cache that wrote them and through clones opened on the same file. In the fixture's flow a cache
 * gets its fields and base id, then WriteField for each value, then FinishWriting, and only then
 * is it read. The creating cache deletes the file when it is destroyed, while clones leave it
 * alone, so the tests keep the creator alive as long as they need the file. Other tests write
 * record files directly through VFileNG, to pin the byte layout and to feed the reader damaged
 * records. The last test covers the conversion of date numbers to text.
 */
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "i3s/AttributeCache.h"
#include "platform/vaultrix/VFileNG.h"

namespace {

// Sets the type tag and no value, which is all that VT_NULL and VT_EMPTY need. The typed makers
// below add the value through Make.
VARIANT Var(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}
// The fill function must set the union member that belongs to vt, since the reader of the VARIANT
// picks the member by that tag.
template <class F>
VARIANT Make(VARTYPE vt, F fill) {
  VARIANT v = Var(vt);
  fill(v);
  return v;
}
VARIANT I2(short x) { return Make(VT_I2, [&](VARIANT& v) { v.iVal = x; }); }
VARIANT I4(int32_t x) { return Make(VT_I4, [&](VARIANT& v) { v.lVal = x; }); }
VARIANT I8(int64_t x) { return Make(VT_I8, [&](VARIANT& v) { v.llVal = x; }); }
VARIANT R4(float x) { return Make(VT_R4, [&](VARIANT& v) { v.fltVal = x; }); }
VARIANT R8(double x) { return Make(VT_R8, [&](VARIANT& v) { v.dblVal = x; }); }
VARIANT Date(double x) { return Make(VT_DATE, [&](VARIANT& v) { v.date = x; }); }
VARIANT Text(const char16_t* s) { return Make(VT_BSTR, [&](VARIANT& v) { v.bstrVal = SysAllocString(s); }); }

class AttributeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name make the folder unique, so tests running side by side do
    // not write to or delete each other's attr_cache.bin.
    dir_ = std::filesystem::temp_directory_path() /
           ("attr_cache_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    folder_ = String(dir_.u16string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path File() const { return dir_ / "attr_cache.bin"; }

  // Fields of every stored type, a geometry field among them.
  static constexpr uint32_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 6, 7, 10, 11, 12};
  // Runs parallel to kTypes and kSkips by field index. Fields 6 and 7 share type code 6 and differ
  // only by width: 4 bytes for a 32-bit object id, 8 for a 64-bit one.
  static constexpr uint32_t kWidths[] = {2, 4, 4, 8, 50, 8, 4, 8, 0, 38, 38, 0};
  // Only field 8, the geometry, is marked. Reading it must give a null pointer.
  static constexpr uint8_t kSkips[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  static constexpr int kFields = 12;

  // The time info is given to the creating cache only. OpenClone passes none on, and still a clone
  // must read the same date text.
  std::unique_ptr<i3s::VFileCache> Create() {
    auto cache = std::make_unique<i3s::VFileCache>(folder_);
    cache->SetFields(kFields, 3, kTypes, kWidths, kSkips);
    cache->SetTimeInfo(BString(u"{\"timeEncoding\":\"UTC\"}"));
    return cache;
  }
  // The clone takes its field layout from the first cache, as the constructor needs it to
  // interpret the records. The base id is no constructor argument and has to be set before the
  // first read, because it decides which record an object id maps to.
  std::unique_ptr<i3s::VFileCache> OpenClone(i3s::VFileCache& of) {
    auto clone = std::make_unique<i3s::VFileCache>(folder_, of.GetFieldCount(), of.GetRowCount(), of.GetFieldTypes(),
                                                   of.GetFieldWidths(), of.GetSkipFlags());
    clone->SetBaseId(of.GetBaseId());
    return clone;
  }
  // The position in the list is the field index, so the values must follow the order of the
  // cache's field arrays.
  static void WriteRow(i3s::VFileCache& cache, int64_t oid, std::vector<VARIANT> values) {
    for (int i = 0; i < static_cast<int>(values.size()); ++i) cache.WriteField(i, oid, values[i]);
  }

  std::filesystem::path dir_;
  String folder_;
};

// The bytes are copied out because a value need not be aligned for its type: in the stored layout
// tested below, an integer starts at offset 14. A null pointer fails the test but still returns a
// zero value, so the remaining checks run.
template <class T>
T Value(i3s::AttributeCache& cache, int index, int64_t oid) {
  uint8_t* p = nullptr;
  cache.ReadField(index, oid, &p);
  EXPECT_NE(p, nullptr);
  T v{};
  if (p) std::memcpy(&v, p, sizeof(T));
  return v;
}
// Null and empty text both return u"", so only isNull tells them apart. The text is read up to its
// 16-bit zero, two bytes at a time through memcpy, since it may start at any offset.
std::u16string TextOf(i3s::AttributeCache& cache, int index, int64_t oid, bool* isNull) {
  uint8_t* p = nullptr;
  cache.ReadField(index, oid, &p);
  *isNull = p == nullptr;
  if (!p) return u"";
  std::u16string s;
  for (;; p += 2) {
    char16_t c;
    std::memcpy(&c, p, 2);
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

// Three rows cover ordinary values, nulls in every field, and values whose type differs from the
// field's.
TEST_F(AttributeCacheTest, EveryFieldTypeRoundTripsWithNulls) {
  auto cache = Create();
  cache->SetBaseId(10);
  // The low 32 bits of this id are 10, the same as the first row's id. If ids were cut to 32 bits,
  // the two rows would land on one record.
  const int64_t big = (int64_t{1} << 33) + 10;  // a 64-bit object id
  WriteRow(*cache, 10, {I2(-7), I4(123456), R4(0.25f), R8(-1e300), Text(u"h\u00e9llo"), Date(43831.5), I4(10),
                        I8(big), Var(VT_NULL), Text(u"{G}"), Text(u""), Text(u"<x/>")});
  WriteRow(*cache, 11, {Var(VT_NULL), Var(VT_NULL), Var(VT_NULL), Var(VT_NULL), Var(VT_NULL), Var(VT_NULL),
                        Var(VT_NULL), Var(VT_NULL), Var(VT_NULL), Var(VT_NULL), Var(VT_NULL), Var(VT_NULL)});
  // The types differ from the fields on purpose: a double goes into the float field and an integer
  // into the double field, and both must be converted. Text in the date field is kept as it
  // stands, while a date in the GUID field reads as null.
  WriteRow(*cache, big, {I2(1), I4(2), R8(3.5), I4(4), Text(u"big"), Text(u"2001-02-03"), I4(0), I8(big), Var(VT_NULL),
                         Date(1.0), Var(VT_EMPTY), Text(u"")});
  EXPECT_EQ(cache->FinishWriting(), 3u);

  for (auto* reader : {cache.get(), OpenClone(*cache).release()}) {
    // Only the clone was released from its unique_ptr, so only the clone is taken over here.
    // Owning the writer as well would destroy it twice.
    std::unique_ptr<i3s::VFileCache> owned(reader == cache.get() ? nullptr : reader);
    bool isNull;
    EXPECT_EQ(Value<short>(*reader, 0, 10), -7);
    EXPECT_EQ(Value<int32_t>(*reader, 1, 10), 123456);
    EXPECT_EQ(Value<float>(*reader, 2, 10), 0.25f);
    EXPECT_EQ(Value<double>(*reader, 3, 10), -1e300);
    EXPECT_EQ(TextOf(*reader, 4, 10, &isNull), u"h\u00e9llo");
    EXPECT_EQ(TextOf(*reader, 5, 10, &isNull), u"2020-01-01T12:00:00.000Z");
    EXPECT_EQ(Value<uint32_t>(*reader, 6, 10), 10u);
    EXPECT_EQ(Value<uint64_t>(*reader, 7, 10), static_cast<uint64_t>(big));
    // Starting from a non-null pointer shows that ReadField itself writes the null and does not
    // merely leave the argument alone.
    uint8_t* geometry = reinterpret_cast<uint8_t*>(1);
    reader->ReadField(8, 10, &geometry);
    EXPECT_EQ(geometry, nullptr);
    EXPECT_EQ(TextOf(*reader, 9, 10, &isNull), u"{G}");
    EXPECT_EQ(TextOf(*reader, 10, 10, &isNull), u"");
    EXPECT_FALSE(isNull);  // the empty text is not the null text

    // Null numbers are stored as marker values: the smallest value for the integer types and a
    // quiet NaN for the floating types.
    EXPECT_EQ(Value<short>(*reader, 0, 11), -32768);
    EXPECT_EQ(Value<uint32_t>(*reader, 1, 11), 0x80000000u);
    // The NaN markers are compared as bit patterns, because a NaN is not equal even to itself.
    EXPECT_EQ(Value<uint32_t>(*reader, 2, 11), 0x7FC00000u);
    EXPECT_EQ(Value<uint64_t>(*reader, 3, 11), 0x7FF8000000000000u);
    for (int text : {4, 5, 9, 10, 11}) {
      TextOf(*reader, text, 11, &isNull);
      EXPECT_TRUE(isNull) << text;
    }
    EXPECT_EQ(Value<uint64_t>(*reader, 7, 11), 0u);

    // The 64-bit id has its own record: it is not cut to 32 bits.
    EXPECT_EQ(Value<short>(*reader, 0, big), 1);
    EXPECT_EQ(Value<float>(*reader, 2, big), 3.5f);
    EXPECT_EQ(Value<double>(*reader, 3, big), 4.0);
    EXPECT_EQ(TextOf(*reader, 5, big, &isNull), u"2001-02-03");
    TextOf(*reader, 9, big, &isNull);  // a date in a GUID field is no text
    EXPECT_TRUE(isNull);

    // A feature without a record reads zero numbers and null texts.
    EXPECT_EQ(Value<int32_t>(*reader, 1, 12), 0);
    // Id 5 lies below the base id 10, and id 12 above was never written. Both must read as absent.
    EXPECT_EQ(Value<double>(*reader, 3, 5), 0.0);
    TextOf(*reader, 4, 12, &isNull);
    EXPECT_TRUE(isNull);
  }
}

// The inner scope ends the cache's life before the last check, which expects its file to be gone.
TEST_F(AttributeCacheTest, RecordIdsAndTheStoredLayout) {
  constexpr uint32_t types[] = {0, 1, 4};
  constexpr uint32_t widths[] = {2, 4, 10};
  {
    i3s::VFileCache cache(folder_);
    cache.SetFields(3, 3, types, widths, nullptr);
    cache.SetBaseId(0);
    // With base id 0 the record ids are shifted by two, so object 0 gets record 2. With base id 1,
    // below, object and record ids are equal. A negative id gives -1.
    EXPECT_EQ(cache.RecordId(0), 2);
    EXPECT_EQ(cache.RecordId(2), 4);
    EXPECT_EQ(cache.RecordId(-5), -1);
    cache.SetBaseId(1);
    EXPECT_EQ(cache.RecordId(1), 1);
    EXPECT_EQ(cache.RecordId(3), 3);
    // The largest id must come through without the mapping overflowing.
    EXPECT_EQ(cache.RecordId(INT64_MAX), INT64_MAX);
    WriteRow(cache, 1, {I2(5), Var(VT_NULL), Text(u"ab")});
    WriteRow(cache, -1, {I2(1), I2(1), Text(u"no record")});  // negative ids get no record
    ASSERT_EQ(cache.FinishWriting(), 1u);
    // The file is read directly while the cache is still alive, since the cache removes it on
    // destruction.
    VFileNG file(File().u16string().c_str());
    ASSERT_TRUE(file.Open(0, false));
    uint8_t record[64];
    uint32_t length = 0;
    ASSERT_TRUE(file.ReadRecord(1, record, sizeof(record), &length));
    // Three 4-byte offsets come first: 12 for the short, 14 for the integer and 18 for the text.
    // Then follow the short 5, the null integer 0x80000000 in little-endian order, and the text as
    // a length of 3 (its zero included) with three 16-bit units. That makes 12 + 2 + 4 + 4 + 6 =
    // 28 bytes.
    const uint8_t expected[28] = {12, 0, 0, 0, 14, 0, 0, 0, 18, 0, 0, 0, 5, 0, 0, 0, 0, 0x80,
                                  3,  0, 0, 0, 'a', 0, 'b', 0, 0, 0};
    ASSERT_EQ(length, 28u);
    EXPECT_EQ(std::memcmp(record, expected, 28), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(File()));  // the creating cache removes its file
}

TEST_F(AttributeCacheTest, DestroyingACloneKeepsTheSharedFile) {
  auto cache = Create();
  cache->SetBaseId(1);
  WriteRow(*cache, 1, {I2(9), I4(1), R4(1), R8(1), Text(u"a"), Var(VT_NULL), I4(1), I8(1), Var(VT_NULL), Text(u"g"),
                       Text(u"g"), Text(u"x")});
  ASSERT_EQ(cache->FinishWriting(), 1u);
  // The temporary clone is destroyed within this statement, before the next one opens.
  OpenClone(*cache).reset();  // a clone comes and goes
  auto later = OpenClone(*cache);
  EXPECT_TRUE(later->HasRecordFile());
  EXPECT_EQ(Value<short>(*later, 0, 1), 9);
  later->Clear();  // a clone's Clear does not delete the file either
  EXPECT_TRUE(std::filesystem::exists(File()));
  EXPECT_EQ(Value<short>(*cache, 0, 1), 9);
}

TEST_F(AttributeCacheTest, BadIndexesAndCorruptFilesFailCleanly) {
  auto cache = Create();
  cache->SetBaseId(1);
  WriteRow(*cache, 1, {I2(9), I4(1), R4(1), R8(1), Text(u"abc"), Var(VT_NULL), I4(1), I8(1), Var(VT_NULL),
                       Text(u"g"), Text(u"g"), Text(u"x")});
  cache->WriteField(-1, 1, I4(1));  // ignored
  // kFields is one past the last valid index.
  cache->WriteField(kFields, 1, I4(1));
  ASSERT_EQ(cache->FinishWriting(), 1u);
  uint8_t* p = reinterpret_cast<uint8_t*>(1);
  cache->ReadField(kFields, 1, &p);
  EXPECT_EQ(p, nullptr);
  cache->ReadField(-3, 1, &p);
  EXPECT_EQ(p, nullptr);

  // Records whose offsets or text lengths point past their end, and a
  // record too short for its offset table.
  constexpr uint32_t types[] = {1, 4};
  constexpr uint32_t widths[] = {4, 10};
  const std::u16string path = (dir_ / "attr_cache.bin").u16string();
  // Each call makes the file anew with a single record. The VFileNG goes out of scope at the end
  // of the lambda, before any reader opens the path. A failed ASSERT leaves only the lambda, not
  // the test.
  auto forge = [&](std::vector<uint8_t> bytes) {
    VFileNG f(path.c_str());
    ASSERT_TRUE(f.Create(1, false, 5, false));
    ASSERT_TRUE(f.InsertRecordWithId(1, bytes.data(), static_cast<uint32_t>(bytes.size())));
  };
  // A sound record for the two fields: offsets 8 and 12, the integer 77, then length 3 and "ab"
  // with its zero. The damaged records below are variations of this shape.
  const std::vector<uint8_t> good = {8, 0, 0, 0, 12, 0, 0, 0, 77, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b', 0, 0, 0};
  forge(good);
  {
    i3s::VFileCache reader(folder_, 2, 1, types, widths, nullptr);
    reader.SetBaseId(1);
    ASSERT_EQ(Value<int32_t>(reader, 0, 1), 77);  // the forged record is the one read
    bool isNull;
    EXPECT_EQ(TextOf(reader, 1, 1, &isNull), u"ab");
  }
  // Fields are judged one by one: the integer still reads 1 when it lies whole inside the record,
  // even if the text is bad. In the third case the record is 10 bytes long and the integer would
  // fill bytes 7 to 10, one too many, so it reads 0.
  const struct {
    std::vector<uint8_t> bytes;
    int32_t number;  // what the integer field reads
  } corrupt[] = {
      {{0xFF, 0xFF, 0, 0, 0xFF, 0, 0, 0}, 0},                          // both offsets far outside
      {{8, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 1},     // text length far outside
      {{7, 0, 0, 0, 10, 0, 0, 0, 1, 0}, 0},                             // number straddles the end
      {{8, 0, 0, 0}, 0},                                                // offset table cut short
      {{8, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 0}, 1},  // text without its zero
  };
  for (const auto& c : corrupt) {
    forge(c.bytes);
    i3s::VFileCache reader(folder_, 2, 1, types, widths, nullptr);
    reader.SetBaseId(1);
    EXPECT_EQ(Value<int32_t>(reader, 0, 1), c.number);
    bool isNull;
    TextOf(reader, 1, 1, &isNull);
    EXPECT_TRUE(isNull);
  }
  // A truncated file keeps the records before the cut.
  {
    VFileNG f(path.c_str());
    ASSERT_TRUE(f.Create(1, false, 5, false));
    ASSERT_TRUE(f.InsertRecordWithId(1, good.data(), static_cast<uint32_t>(good.size())));
    ASSERT_TRUE(f.InsertRecordWithId(2, good.data(), static_cast<uint32_t>(good.size())));
  }
  // Three bytes off the end damage only the second record, as the records were inserted in order.
  // Record 1 must still read 77 and record 2 must read as absent.
  std::filesystem::resize_file(File(), std::filesystem::file_size(File()) - 3);
  i3s::VFileCache reader(folder_, 2, 1, types, widths, nullptr);
  reader.SetBaseId(1);
  EXPECT_TRUE(reader.HasRecordFile());
  EXPECT_EQ(Value<int32_t>(reader, 0, 1), 77);
  EXPECT_EQ(Value<int32_t>(reader, 0, 2), 0);
  // Garbage instead of a record file: no file, zeros.
  { std::ofstream(File(), std::ios::binary | std::ios::trunc) << "garbage garbage garbage garbage garbage"; }
  i3s::VFileCache none(folder_, 2, 1, types, widths, nullptr);
  EXPECT_FALSE(none.HasRecordFile());
  EXPECT_EQ(Value<int32_t>(none, 0, 1), 0);
}

// The text takes 400002 bytes with its zero, and the declared width of 0 must not limit it. A
// fresh clone does the reading, so it cannot profit from a buffer that grew during the write.
TEST_F(AttributeCacheTest, LargeRecordsGrowTheBuffer) {
  constexpr uint32_t types[] = {4};
  constexpr uint32_t widths[] = {0};
  i3s::VFileCache cache(folder_);
  cache.SetFields(1, 1, types, widths, nullptr);
  std::u16string big(200000, u'x');
  cache.WriteField(0, 0, Text(big.c_str()));
  ASSERT_EQ(cache.FinishWriting(), 1u);
  auto clone = std::make_unique<i3s::VFileCache>(folder_, 1, 1, types, widths, nullptr);
  bool isNull;
  EXPECT_EQ(TextOf(*clone, 0, 0, &isNull), big);
}

// 43831.5 counts days from 1899-12-30 and means noon on 2020-01-01. The encoding's name is matched
// without regard to case, and localTimePlusOffset writes +00:00 in place of Z. An unknown zone,
// another encoding, a missing encoding or text that is not JSON gives empty text.
TEST(FormatDateValue, EncodingsAndZones) {
  const struct {
    const char16_t* info;
    const char* text;
  } cases[] = {
      {u"{\"timeEncoding\":\"UTC\"}", "2020-01-01T12:00:00.000Z"},
      {u"{\"timeEncoding\":\"utc\",\"timeZoneID\":\"UTC\"}", "2020-01-01T12:00:00.000Z"},
      {u"{\"timeEncoding\":\"UTC\",\"timeZoneID\":\"Coordinated Universal Time\"}", "2020-01-01T12:00:00.000Z"},
      {u"{\"timeEncoding\":\"localTimePlusOffset\",\"timeZoneID\":\"UTC\"}", "2020-01-01T12:00:00.000+00:00"},
      {u"{\"timeEncoding\":\"UTC\",\"timeZoneID\":\"Mars Standard Time\"}", ""},
      {u"{\"timeEncoding\":\"local\"}", ""},
      {u"{\"timeZoneID\":\"UTC\"}", ""},
      {u"not json", ""},
  };
  for (const auto& c : cases) {
    BSTR text = nullptr;
    i3s::FormatDateValue(43831.5, BString(c.info), &text);
    EXPECT_EQ(BString(text).ToUtf8(), c.text) << BString(c.info).ToUtf8();
    SysFreeString(text);
  }
  BSTR text = nullptr;
  // One millisecond is 0.001 / 86400 of a day. At this size a double has steps of about 0.6
  // microseconds, so the stored time can fall slightly short of the millisecond, and cutting
  // instead of rounding could print .000.
  i3s::FormatDateValue(43831.0 + 0.5 + 0.001 / 86400.0, BString(u"{\"timeEncoding\":\"UTC\"}"), &text);
  EXPECT_EQ(BString(text).ToUtf8(), "2020-01-01T12:00:00.001Z");
  SysFreeString(text);
}

}  // namespace
