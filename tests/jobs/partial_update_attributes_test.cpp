// Attribute buffers and feature documents of a node as the partial update
// edits them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "jobs/AttributeBuffers.h"
#include "jobs/PartialUpdateLayer.h"
#include "tests/jobs/PartialUpdateFixture.h"

using namespace nimbrel::jobs;
using nimbrel::jobs::testing::Fixed;
using nimbrel::jobs::testing::Strings;

namespace {

// Points into the string's own storage, so the string must outlive the call that uses the pointer
// and must not change meanwhile.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Writes compact JSON in member order, so documents can be compared as strings. Expected texts
// must therefore have no spaces and keep the same order of members.
std::string Text(const rapidjson::Value& v) {
  rapidjson::StringBuffer s;
  rapidjson::Writer<rapidjson::StringBuffer> w(s);
  v.Accept(w);
  return s.GetString();
}

}  // namespace

// Letter case does not matter. A name that is not known, such as "Date" or an empty one, gives 1
// rather than 0 or an error, so a size of 1 does not prove that the type is UInt8.
TEST(AttributeValueType, SizesOfTheNamesInAnyLetterCase) {
  struct Case {
    const char* name;
    int size;
  };
  for (const Case& c : std::vector<Case>{{"UInt8", 1},   {"uint16", 2},  {"UINT32", 4},  {"UInt64", 8},
                                         {"int16", 2},   {"Int32", 4},   {"iNT64", 8},   {"float32", 4},
                                         {"FLOAT64", 8}, {"string", 4},  {"Date", 1},    {"", 1}})
    EXPECT_EQ(AttributeValueTypeSize(c.name), c.size) << c.name;
  EXPECT_TRUE(IsStringValueType("STRING"));
}

// The name in the ordering is matched to its member without regard to case ("ObjectIds" finds
// "objectIds"). A last name without a member is passed over, so the Int32 of the one before it
// counts. A member without a valueType still succeeds, with an empty type.
TEST(AttributeValueType, TheLastOrderingMemberDecides) {
  struct Case {
    const char* entry;
    bool ok;
    const char* type;
  };
  const std::vector<Case> cases = {
      {R"({"ordering":["attributeValues"],"attributeValues":{"valueType":"Float64"}})", true, "Float64"},
      {R"({"ordering":["ObjectIds"],"objectIds":{"valueType":"UInt32"}})", true, "UInt32"},
      {R"({"ordering":["attributeByteCounts","attributeValues"],"attributeByteCounts":{"valueType":"UInt32"},)"
       R"("attributeValues":{"valueType":"String"}})",
       true, "String"},
      {R"({"ordering":["attributeValues","missing"],"attributeValues":{"valueType":"Int32"}})", true, "Int32"},
      {R"({"ordering":["attributeValues"],"attributeValues":{}})", true, ""},
      {R"({"ordering":[3]})", false, ""},
      {R"({"ordering":[]})", false, ""},
      {R"({"key":"f_1"})", false, ""},
  };
  for (const Case& c : cases) {
    rapidjson::Document d;
    d.Parse(c.entry);
    // Starts with a wrong value to show that the output is overwritten even when the function
    // returns false.
    std::string type = "stale";
    EXPECT_EQ(AttributeValueType(d, &type), c.ok) << c.entry;
    EXPECT_EQ(type, c.type) << c.entry;
  }
}

// The expected buffers are built from the remaining values by the same helpers as the input. An
// exact match therefore covers the counts, the padding and the string byte counts as well as the
// values. Cutting the only value leaves a valid buffer with a count of zero.
TEST(CutAttributeValue, RemovesOneValueOfEachLayout) {
  struct Case {
    const char* name;
    std::string type;
    std::vector<uint8_t> before;
    uint32_t cut;
    std::vector<uint8_t> after;
  };
  const std::vector<Case> cases = {
      {"UInt32 middle", "UInt32", Fixed<uint32_t>({10, 11, 12}), 1, Fixed<uint32_t>({10, 12})},
      {"Int16 last", "Int16", Fixed<int16_t>({-1, 2}), 1, Fixed<int16_t>({-1})},
      {"Float64 keeps its padding", "Float64", Fixed<double>({1.5, 2.5, 3.5}), 0, Fixed<double>({2.5, 3.5})},
      {"UInt64 ids", "uint64", Fixed<uint64_t>({1ull << 40, 7}), 1, Fixed<uint64_t>({1ull << 40})},
      {"String middle", "String", Strings({"ab", "cde", "f"}), 1, Strings({"ab", "f"})},
      {"String empty value", "String", Strings({"", "x"}), 0, Strings({"x"})},
      {"only value", "Int32", Fixed<int32_t>({5}), 0, Fixed<int32_t>({})},
      {"only Float64", "Float64", Fixed<double>({5}), 0, Fixed<double>({})},
      {"only string", "String", Strings({"abc"}), 0, Strings({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy because the table is const and the edit changes the buffer in place.
    std::vector<uint8_t> b = c.before;
    EXPECT_TRUE(CutAttributeValue(&b, c.type, c.cut));
    EXPECT_EQ(b, c.after);
  }
}

// A string of another length moves the bytes after it, so the counts have to be rebuilt. Equal
// bytes report kUnchanged, which lets a caller tell a real change from a repeated value. A refused
// edit leaves the buffer as it was.
TEST(EditAttributeValue, PatchesInPlaceOrRebuildsStrings) {
  struct Case {
    const char* name;
    std::string type;
    std::vector<uint8_t> before;
    uint32_t index;
    std::string value;
    AttributeEdit result;
    std::vector<uint8_t> after;
  };
  // Carries the memory bytes of a number in a string, so text and numbers fit in one table column.
  // The explicit length keeps zero bytes, as in the eight bytes of 0.5.
  auto raw = [](auto v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); };
  const std::vector<Case> cases = {
      {"same length", "String", Strings({"ab", "cde"}), 1, "xyz", AttributeEdit::kChanged, Strings({"ab", "xyz"})},
      {"longer", "String", Strings({"ab", "cde", "f"}), 1, "wxyz!", AttributeEdit::kChanged,
       Strings({"ab", "wxyz!", "f"})},
      {"shorter", "String", Strings({"ab", "cde", "f"}), 0, "", AttributeEdit::kChanged, Strings({"", "cde", "f"})},
      {"unchanged text", "String", Strings({"ab", "cde"}), 0, "ab", AttributeEdit::kUnchanged, Strings({"ab", "cde"})},
      {"Int32", "Int32", Fixed<int32_t>({1, 2}), 1, raw(int32_t{-9}), AttributeEdit::kChanged, Fixed<int32_t>({1, -9})},
      {"unchanged Float64", "Float64", Fixed<double>({0.5}), 0, raw(0.5), AttributeEdit::kUnchanged,
       Fixed<double>({0.5})},
      {"Float64", "float64", Fixed<double>({0.5, 1.0}), 0, raw(2.0), AttributeEdit::kChanged, Fixed<double>({2.0, 1.0})},
      {"value shorter than its type", "Float64", Fixed<double>({0.5}), 0, raw(int16_t{1}), AttributeEdit::kRefused,
       Fixed<double>({0.5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = c.before;
    // The length is passed separately because raw numbers can contain zero bytes and cannot be
    // measured as text.
    EXPECT_EQ(EditAttributeValue(&b, c.type, c.index, Bytes(c.value), c.value.size()), c.result);
    EXPECT_EQ(b, c.after);
  }
}

// Sizes read from a buffer must be checked against its real length before they are used as
// offsets. Both the cut and the edit have to refuse these buffers and leave every byte in place.
TEST(AttributeBuffers, CountsThatDoNotAddUpLeaveTheBufferOutOfTheEdit) {
  std::vector<uint8_t> shortStrings = Strings({"ab", "cd"});
  // With the last byte gone, the counts promise one byte more than the buffer holds.
  shortStrings.pop_back();
  std::vector<uint8_t> badTotal = Strings({"ab", "cd"});
  // Byte 4 is the low byte of the total, which follows the four-byte value count. A total of 9 no
  // longer equals the sum of the two string lengths.
  badTotal[4] = 9;
  std::vector<uint8_t> hugeCount = Fixed<int32_t>({1, 2});
  // Byte 3 is the top byte of the little-endian count, which becomes 0x40000002. Times four bytes
  // that is 0x100000008, which wraps to 8 in 32 bits, exactly the data present. A size check in
  // 32-bit arithmetic would accept it.
  hugeCount[3] = 0x40;
  std::vector<uint8_t> hugeStringCount = Strings({"ab"});
  // Byte 11 is the top byte of the first string's byte count, after the value count and the total.
  // The length becomes at least 0x80000000, which is negative if read as a signed number.
  hugeStringCount[11] = 0x80;
  struct Case {
    const char* name;
    std::string type;
    std::vector<uint8_t> buffer;
    uint32_t index;
  };
  // Not all of these buffers are damaged: two rows have sound data but an index equal to the
  // number of values, one past the last. The final two rows are too short to hold even the
  // four-byte count.
  const std::vector<Case> cases = {
      {"truncated strings", "String", shortStrings, 0},
      {"total disagrees", "String", badTotal, 0},
      {"huge value count", "Int32", hugeCount, 0},
      {"huge byte count", "String", hugeStringCount, 0},
      {"index not below n", "Int32", Fixed<int32_t>({1, 2}), 2},
      {"string index not below n", "String", Strings({"a"}), 1},
      {"Float64 without padding", "Float64", Fixed<int32_t>({1, 2}), 0},
      {"empty", "UInt8", {}, 0},
      {"three bytes", "UInt8", {1, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = c.buffer;
    EXPECT_FALSE(CutAttributeValue(&b, c.type, c.index));
    EXPECT_EQ(b, c.buffer);
    // Eight bytes are enough for the widest type in the table, so the refusal must come from the
    // buffer or the index and not from a value that is too short.
    const std::string value = "12345678";
    EXPECT_EQ(EditAttributeValue(&b, c.type, c.index, Bytes(value), value.size()), AttributeEdit::kRefused);
    EXPECT_EQ(b, c.buffer);
  }
}

// Later ranges drop by the number of faces removed. In the first row [2,4] covers 4 - 2 + 1 = 3
// faces, so [5,5] becomes [2,2], while [0,1] before it stays. An entry without a range counts as
// one face, which turns [3,4] into [2,3].
TEST(CutFromFeatures, RemovesTheFirstEntryAndLowersTheFaceRangesAfterIt) {
  struct Case {
    const char* name;
    const char* before;
    uint64_t id;
    bool ok;
    const char* after;  // null: unchanged
  };
  // The 64-bit id is 2^32 + 5, so comparing only the low 32 bits would wrongly remove id 5. An
  // entry without an id does not count as id 0. An id that is not found is a success without a
  // change.
  const std::vector<Case> cases = {
      {"middle",
       R"({"featureData":[{"id":1,"geometries":[{"params":{"faceRange":[0,1]}}]},)"
       R"({"id":2,"geometries":[{"params":{"faceRange":[2,4]}}]},)"
       R"({"id":3,"geometries":[{"params":{"faceRange":[5,5]}}]}]})",
       2, true,
       R"({"featureData":[{"id":1,"geometries":[{"params":{"faceRange":[0,1]}}]},)"
       R"({"id":3,"geometries":[{"params":{"faceRange":[2,2]}}]}]})"},
      {"twice: only the first goes",
       R"({"featureData":[{"id":7,"geometries":[{"params":{"faceRange":[0,0]}}]},)"
       R"({"id":7,"geometries":[{"params":{"faceRange":[1,2]}}]}]})",
       7, true, R"({"featureData":[{"id":7,"geometries":[{"params":{"faceRange":[0,1]}}]}]})"},
      {"64-bit id", R"({"featureData":[{"id":5},{"id":4294967301}]})", 4294967301ull, true,
       R"({"featureData":[{"id":5}]})"},
      {"no face range counts one face",
       R"({"featureData":[{"id":1},{"id":2,"geometries":[{"params":{"faceRange":[3,4]}}]}]})", 1, true,
       R"({"featureData":[{"id":2,"geometries":[{"params":{"faceRange":[2,3]}}]}]})"},
      {"entry without id", R"({"featureData":[{"x":1},{"id":0}]})", 0, true, R"({"featureData":[{"x":1}]})"},
      {"not there", R"({"featureData":[{"id":1}]})", 9, true, nullptr},
      {"id of another type", R"({"featureData":[{"id":1,"geometries":[{"params":{"faceRange":[0,0]}}]},{"id":"2"}]})",
       1, false, nullptr},
      {"no featureData", R"({"other":[]})", 1, false, nullptr},
      {"entry not an object", R"({"featureData":[{"id":1},3]})", 1, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rapidjson::Document d;
    d.Parse(c.before);
    ASSERT_FALSE(d.HasParseError());
    // The text is taken after parsing so that both sides of the comparison went through the same
    // writer. In the failing rows the bad entry can follow the matching one, so entries have to be
    // checked before the first change is made.
    const std::string before = Text(d);
    EXPECT_EQ(CutFromFeatures(&d, c.id), c.ok);
    EXPECT_EQ(Text(d), c.after ? std::string(c.after) : before);
  }
}

// A range is accepted only if there is exactly one geometry and both ends are integers. With two
// geometries it would be unclear which range belongs to the feature, so that entry is refused as
// well.
TEST(FaceRange, NeedsOneGeometryWithIntegerEnds) {
  for (const char* entry : {R"({"geometries":[]})", R"({"geometries":[{"params":{}}]})",
                            R"({"geometries":[{"params":{"faceRange":[1]}}]})",
                            R"({"geometries":[{"params":{"faceRange":[1,"2"]}}]})",
                            R"({"geometries":[{"params":{"faceRange":[0,1]}},{"params":{"faceRange":[2,3]}}]})"}) {
    rapidjson::Document d;
    d.Parse(entry);
    int64_t first = 0, last = 0;
    EXPECT_FALSE(GetFaceRange(d, &first, &last)) << entry;
    // Reading and shifting must refuse the same entries; otherwise a range that cannot be read
    // could still be altered.
    EXPECT_FALSE(ModifyFaceRange(d, 1, d.GetAllocator())) << entry;
  }
}

// The editor's layer document of a cooked layer: the job's description
// (keys and names only) laid out as the attribute cache's fields, with the
// value types the writer gave the buffers.
TEST(EditorLayer, StorageInfoFollowsTheFieldsWithTheWritersValueTypes) {
  // Each field has a name, an alias, a type code and a width. Code 6 is UInt32 at width 4 and
  // UInt64 at width 8, so "fid" and "big" differ by width alone. Code 7 has no value type, so
  // "geom" gets no buffer layout.
  const std::vector<LayerField> fields = {
      {"fid", "", 6, 4}, {"geom", "", 7, 0}, {"height", "", 3, 8}, {"label", "Label Text", 4, 40}, {"big", "", 6, 8}};
  struct Case {
    const char* storage;
    std::vector<std::string> types;  // per field, as the editor reads them
    std::vector<std::string> keys;
  };
  // In the first row the entries are put into field order: "f_0" moves to position 0, "HEIGHT"
  // matches "height", and "f_9" is dropped because no field has its name. Fields without an entry
  // get a placeholder that has no key and no type.
  const std::vector<Case> cases = {
      // The host's form, in its own order, one name that no field has.
      {R"([{"key":"f_3","name":"label"},{"key":"f_9","name":"gone"},{"key":"f_0","name":"fid"},{"key":"f_2","name":"HEIGHT"}])",
       {"UInt32", "", "Float64", "String", ""},
       {"f_0", "", "f_2", "f_3", ""}},
      // A field found by its alias; an 8-byte object id.
      {R"([{"key":"t","name":"label text"},{"key":"b","name":"big"}])", {"", "", "", "String", "UInt64"}, {"", "", "", "t", "b"}},
      // An entry that declares its own layout keeps it.
      {R"([{"key":"f_2","name":"height","ordering":["attributeValues"],"attributeValues":{"valueType":"Float32"}}])",
       {"", "", "Float32", "", ""},
       {"", "", "f_2", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    rapidjson::Document layer;
    layer.Parse((std::string(R"({"attributeStorageInfo":)") + c.storage + "}").c_str());
    CompleteEditorLayer(&layer, nullptr, fields);
    const rapidjson::Value& info = layer["attributeStorageInfo"];
    // There must be one entry per field, because the loop below, like the cases, uses the field's
    // position as the index.
    ASSERT_EQ(info.Size(), fields.size());
    for (rapidjson::SizeType i = 0; i < info.Size(); ++i) {
      std::string type;
      // The return value is ignored on purpose: placeholder entries have no ordering, and the
      // expected type for them is empty.
      AttributeValueType(info[i], &type);
      EXPECT_EQ(type, c.types[i]) << i;
      // The member is tested first because RapidJSON asserts when a missing member is read from a
      // const value.
      EXPECT_EQ(info[i].HasMember("key") ? info[i]["key"].GetString() : "", c.keys[i]) << i;
    }
  }
  // A text buffer's layout: byte counts before the values.
  rapidjson::Document layer;
  layer.Parse(R"({"attributeStorageInfo":[{"key":"f_3","name":"label"}]})");
  CompleteEditorLayer(&layer, nullptr, fields);
  // The entry was given first but is read at index 3, the position of "label" among the fields.
  EXPECT_EQ(Text(layer["attributeStorageInfo"][3]["ordering"]), R"(["attributeByteCounts","attributeValues"])");
  // Without the source's fields the description stays as it is.
  layer.Parse(R"({"attributeStorageInfo":[{"key":"f_3","name":"label"}]})");
  // With no fields there is nothing to order or type the entries by. Laying them out anyway would
  // remove the description's own entry.
  CompleteEditorLayer(&layer, nullptr, {});
  EXPECT_EQ(Text(layer), R"({"attributeStorageInfo":[{"key":"f_3","name":"label"}]})");
}

// Values in the description win: nodesPerPage stays 16 although the recorded state says 64. The
// spatial reference and the geometry definitions are filled in, but the material definitions are
// not carried over.
TEST(EditorLayer, TheCookStatesDefinitionsFillWhatTheDescriptionLacks) {
  rapidjson::Document recorded;
  recorded.Parse(R"({"nodePages":{"nodesPerPage":64},"spatialReference":{"wkid":4326},"materialDefinitions":[{}],
    "geometryDefinitions":[{"geometryBuffers":[{"offset":8},{"compressedAttributes":{"encoding":"draco",
    "attributes":["position","uv0","feature-index"]}}]}]})");
  rapidjson::Document layer;
  layer.Parse(R"({"nodePages":{"nodesPerPage":16}})");
  // Checked before completion as well, so that the later true result must come from the recorded
  // geometry definitions.
  EXPECT_FALSE(DeclaresDracoGeometry(layer));
  CompleteEditorLayer(&layer, &recorded, {});
  EXPECT_EQ(layer["nodePages"]["nodesPerPage"].GetInt(), 16);  // the description's own
  EXPECT_EQ(layer["spatialReference"]["wkid"].GetInt(), 4326);
  EXPECT_FALSE(layer.HasMember("materialDefinitions"));
  EXPECT_TRUE(DeclaresDracoGeometry(layer));
  // Stops the test on null, since the next line dereferences the pointer. The compressed
  // attributes sit in the second buffer, so the search must go beyond the first.
  ASSERT_NE(CompressedGeometryAttributes(layer), nullptr);
  EXPECT_EQ((*CompressedGeometryAttributes(layer))["attributes"].Size(), 3u);
  // Plain geometry only, or an encoding of another name.
  for (const char* text : {R"({"geometryDefinitions":[{"geometryBuffers":[{"offset":8}]}]})",
                           R"({"geometryDefinitions":[{"geometryBuffers":[{"compressedAttributes":{"encoding":"lzma"}}]}]})",
                           R"({"geometryDefinitions":7})"}) {
    // Parsing into the same document replaces its former content. The last text has a number where
    // an array belongs, which must give false rather than an assertion in RapidJSON.
    layer.Parse(text);
    EXPECT_FALSE(DeclaresDracoGeometry(layer)) << text;
  }
}

TEST(EditorLayer, FieldValueTypesOfTheWritersBuffers) {
  struct Case {
    uint32_t code;
    int32_t width;
    const char* type;
  };
  // Width matters for code 6 alone among these rows: 0 and 4 give UInt32, 8 gives UInt64. Codes 4,
  // 5 and 12 give String at widths 50, 8 and 0. Codes 7 and 8 give an empty name, which means that
  // the field has no value buffer type.
  for (const Case& c : std::vector<Case>{{0, 2, "Int16"}, {1, 4, "Int32"}, {2, 4, "Float32"}, {3, 8, "Float64"},
                                         {4, 50, "String"}, {5, 8, "String"}, {6, 0, "UInt32"}, {6, 4, "UInt32"},
                                         {6, 8, "UInt64"}, {7, 0, ""}, {8, 0, ""}, {12, 0, "String"}})
    EXPECT_EQ(FieldValueType(c.code, c.width), c.type) << c.code << " " << c.width;
}
