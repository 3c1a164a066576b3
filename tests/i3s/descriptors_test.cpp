/*
 * Checks that descriptor records and the layer cook result survive the trip to JSON text and back,
 * and pins the exact text where defaults are left out. Most descriptor tests go through Parse,
 * which reads a text and checks both the outcome and the error code. The cook result tests share
 * FullResult, a record filled away from its defaults, and compare records as well as text after a
 * round trip. Failure cases cover missing members, wrong types, unknown enumeration text, overlong
 * arrays and truncated input.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "i3s/I3sDescriptors.h"
#include "i3s/LayerCookResult.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Json.h"
#include "platform/windows/Utf.h"

namespace i3s = i3slib::i3s;
namespace utl = i3slib::utl;

namespace {

// Success is expected when expected_error is 0, so one helper serves both good and bad texts. The
// checks are EXPECT, not ASSERT: the record is returned even after a failed read, and callers that
// expect an error discard it. The error message is compared just when one is passed.
template <class T>
T Parse(const std::string& text, int32_t expected_error = 0, const char* message = nullptr) {
  T record;
  utl::Json_parse_error error;
  const bool ok = i3s::from_json(text, &record, &error);
  EXPECT_EQ(ok, expected_error == 0) << text;
  EXPECT_EQ(error.code, expected_error) << text;
  if (message) {
    EXPECT_EQ(error.message, message) << text;
  }
  return record;
}

TEST(Descriptors, GeometryBufferOfDefaultsIsAnEmptyObject) {
  EXPECT_EQ(i3s::to_json(i3s::Geometry_buffer_desc()), "{}");
  i3s::Geometry_buffer_desc g;
  // Per_vertex is the default binding, so position is written without it. featureId differs from
  // its default by its binding alone, yet its type and component are written too, since these two
  // are mandatory inside an attribute that is present.
  g.position = {i3s::Type::Float32, 3, i3s::VB_Binding::Per_vertex};
  g.featureId.binding = i3s::VB_Binding::Per_feature;
  EXPECT_EQ(i3s::to_json(g),
            "{\"position\":{\"type\":\"Float32\",\"component\":3},"
            "\"featureId\":{\"type\":\"notSet\",\"component\":1,\"binding\":\"per-feature\"}}");
  EXPECT_EQ(Parse<i3s::Geometry_buffer_desc>(i3s::to_json(g)), g);
}

TEST(Descriptors, RangeFixedArrayRules) {
  auto d = Parse<i3s::Domain_desc>("{\"type\":\"range\",\"name\":\"n\",\"range\":[5.0]}");
  EXPECT_EQ(d.range[0], 5.0);
  EXPECT_EQ(d.range[1], 0.0);
  Parse<i3s::Domain_desc>("{\"type\":\"range\",\"name\":\"n\",\"range\":[1,2,3]}", utl::Json_error::Too_many_elements, "2");
  Parse<i3s::Material_desc>("{\"emissiveFactor\":[1,2,3,4]}", utl::Json_error::Too_many_elements, "3");
  Parse<i3s::Material_desc>("{\"pbrMetallicRoughness\":{\"baseColorFactor\":[1,1,1,1,1]}}",
                            utl::Json_error::Too_many_elements, "4");
}

// An absent object and an empty one mean different things: metallicFactor is 0 when
// pbrMetallicRoughness is missing and 1 when it is there without the factor. The writer has to use
// the same rule, or the empty object would be lost or gain members on the way back.
TEST(Descriptors, PbrDefaultsDependOnPresence) {
  auto without = Parse<i3s::Material_desc>("{}");
  EXPECT_EQ(without.pbrMetallicRoughness.metallicFactor, 0.0f);
  EXPECT_EQ(i3s::to_json(without), "{}");
  auto with = Parse<i3s::Material_desc>("{\"pbrMetallicRoughness\":{}}");
  EXPECT_EQ(with.pbrMetallicRoughness.metallicFactor, 1.0f);
  EXPECT_EQ(i3s::to_json(with), "{\"pbrMetallicRoughness\":{}}");
  EXPECT_FALSE(with == without);
}

// Naming normalTexture moves its texCoord from -1 to 0 and its factor to 1, while the unnamed
// occlusionTexture keeps -1 in both fields. The moved values are defaults of a present texture, so
// writing leaves them out again.
TEST(Descriptors, MaterialTextureDefaultsDependOnPresence) {
  auto m = Parse<i3s::Material_desc>("{\"normalTexture\":{\"textureSetDefinitionId\":2}}");
  EXPECT_EQ(m.normalTexture.texCoord, 0);
  EXPECT_EQ(m.normalTexture.factor, 1.0f);
  EXPECT_EQ(m.occlusionTexture.textureSetDefinitionId, -1);
  EXPECT_EQ(m.occlusionTexture.texCoord, -1);
  EXPECT_EQ(i3s::to_json(m), "{\"normalTexture\":{\"textureSetDefinitionId\":2}}");
}

// The older index member only supplies a name when none is given: index 0 becomes "0_0_1", -1 or
// no index gives an empty name, and an explicit name wins over index 0. On output the name is what
// carries the information; index appears as -1, and only when defaults are written.
TEST(Descriptors, TextureFormatLegacyIndex) {
  EXPECT_EQ(Parse<i3s::Texture_format_desc>("{\"index\":0,\"format\":\"dds\"}").name, "0_0_1");
  EXPECT_EQ(Parse<i3s::Texture_format_desc>("{\"index\":-1,\"format\":\"dds\"}").name, "");
  EXPECT_EQ(Parse<i3s::Texture_format_desc>("{\"format\":\"ktx2\"}").name, "");
  EXPECT_EQ(Parse<i3s::Texture_format_desc>("{\"index\":0,\"name\":\"x\",\"format\":\"jpg\"}").name, "x");
  i3s::Texture_format_desc t{"0", i3s::Image_format::Png};
  EXPECT_EQ(i3s::to_json(t), "{\"name\":\"0\",\"format\":\"png\"}");
  EXPECT_EQ(i3s::to_json(t, utl::Archive_out::Write_defaults), "{\"index\":-1,\"name\":\"0\",\"format\":\"png\"}");
}

TEST(Descriptors, UnknownEnumerationTextFailsTheDocument) {
  Parse<i3s::Geometry_definition_desc>("{\"topology\":\"triangel\",\"geometryBuffers\":[]}", utl::Json_error::Unknown_enum,
                                       "triangel");
  // One bad element fails the whole read although the element before it is valid, and the message
  // is the offending text.
  Parse<i3s::Compressed_attrb_desc>("{\"encoding\":\"draco\",\"attributes\":[\"position\",\"uv7\"]}",
                                    utl::Json_error::Unknown_enum, "uv7");
}

TEST(Descriptors, DomainIsOmittedOnlyWhenDefault) {
  i3s::Field_desc f{"NAME", i3s::Velmar_field_type::String, "", {}};
  EXPECT_EQ(i3s::to_json(f), "{\"name\":\"NAME\",\"type\":\"velmarFieldTypeString\"}");
  // A description alone makes the domain differ from its default, so the object is written, with
  // its type and name included even though both are unset.
  f.domain.description = "d";
  EXPECT_EQ(i3s::to_json(f),
            "{\"name\":\"NAME\",\"type\":\"velmarFieldTypeString\",\"domain\":{\"type\":\"notSet\",\"name\":\"\","
            "\"description\":\"d\"}}");
  f.domain = {};
  f.domain.type = i3s::Domain_type::Coded_value;
  // An integer, a floating-point number and a string cover three value kinds a coded value can
  // hold.
  f.domain.codedValues = {{"one", utl::Variant(int32_t{1})}, {"half", utl::Variant(0.5)}, {"s", utl::Variant("x")}};
  const std::string text = i3s::to_json(f);
  EXPECT_EQ(Parse<i3s::Field_desc>(text), f);
  // Comparing the text as well catches a change in how a value is written that equality of the
  // records might not show.
  EXPECT_EQ(i3s::to_json(Parse<i3s::Field_desc>(text)), text);
}

TEST(Descriptors, EmptyOrAbsentCodedValuesReadAsNone) {
  EXPECT_TRUE(Parse<i3s::Domain_desc>("{\"type\":\"codedValue\",\"name\":\"n\",\"codedValues\":[]}").codedValues.empty());
  EXPECT_TRUE(Parse<i3s::Domain_desc>("{\"type\":\"codedValue\",\"name\":\"n\"}").codedValues.empty());
}

TEST(Descriptors, MissingMandatoryAndWrongTypes) {
  Parse<i3s::Field_desc>("{\"type\":\"velmarFieldTypeOID\"}", utl::Json_error::Missing_member, "name");
  Parse<i3s::Full_extent_desc>("{\"xmin\":0,\"xmax\":0,\"ymin\":0,\"ymax\":\"0\",\"zmin\":0,\"zmax\":0}",
                               utl::Json_error::Wrong_type);
  // -64 is a valid JSON number, so this is reported as a range error rather than a wrong type.
  Parse<i3s::Node_pages_desc>("{\"nodesPerPage\":-64,\"lodSelectionMetricType\":\"maxScreenThresholdSQ\"}",
                              utl::Json_error::Out_of_range);
  Parse<i3s::Texture_definition_desc>("{\"formats\":[7]}", utl::Json_error::Wrong_type);
}

// Fields compare by floating-point value, not by bytes: 0.0 equals -0.0, and a NaN makes a record
// unequal even to one with the same NaN. Round-trip tests therefore cannot use EXPECT_EQ on
// records that hold a NaN.
TEST(Descriptors, EqualityIsFloatingPointEquality) {
  i3s::Pbr_metallic_roughness_desc a, b;
  a.roughnessFactor = 0.0f;
  b.roughnessFactor = -0.0f;
  EXPECT_TRUE(a == b);
  a.roughnessFactor = b.roughnessFactor = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(a == b);
  i3s::Compressed_attrb_desc c{i3s::Compressed_geometry_format::Draco, {i3s::Compressed_mesh_attribute::Position}};
  i3s::Compressed_attrb_desc d = c;
  EXPECT_TRUE(c == d);
  d.attributes.push_back(i3s::Compressed_mesh_attribute::Uv0);
  EXPECT_FALSE(c == d);
}

// A cook result with every member away from its default.
i3s::LayerCookResult FullResult() {
  i3s::LayerCookResult r;
  r.id = 3;
  r.layerType = i3s::Layer_type::Building;
  // Needs more than 32 bits, so narrowing anywhere along the way would show up.
  r.lastUpdate = 1700000000123;
  // The two escaped bytes are one UTF-8 character. The second escape ends at "s" because that is
  // not a hexadecimal digit; a letter from a to f there would be taken into the escape.
  r.cache_name = "c\xc3\xa4sh";
  r.uuid = "{6A3F}";
  r.vertexRegions = true;
  r.vertexColors = true;
  r.fullExtent = {{4326, 4326, 5773, 5773, "GEOGCS[\"x\"]"}, -180.5, 180.25, -90, 90, -1e-300, 8848.86};
  i3s::Domain_desc range{i3s::Domain_type::Range, "r", "", i3s::Velmar_field_type::Double, {0.5, 9.5}, {}};
  r.fieldsUpdated = {{"OBJECTID", i3s::Velmar_field_type::Oid, "Id", {}},
                     {"H", i3s::Velmar_field_type::Double, "", range}};
  r.nodePages = {64, 5, i3s::Lod_metric_type::Max_screen_threshold_sq};
  i3s::Material_desc m;
  m.alphaMode = i3s::Alpha_mode::Mask;
  m.alphaCutoff = 0.5f;
  m.doubleSided = true;
  m.cullFace = i3s::Face_culling_mode::Back;
  m.emissiveFactor = {0.1f, 0.2f, 0.3f};
  m.pbrMetallicRoughness.baseColorTexture = {0, 0, 1.0f};
  m.pbrMetallicRoughness.metallicFactor = 1.0f;
  m.pbrMetallicRoughness.roughnessFactor = 0.7f;
  // The second material is all defaults and is written as {}. It must still keep its place in the
  // array, or the count would change on reading.
  r.materialDefinitions = {m, i3s::Material_desc()};
  r.textureSetDefinitions = {{{{"0", i3s::Image_format::Jpg}, {"0_0_1", i3s::Image_format::Dds}}, true}};
  i3s::Geometry_buffer_desc plain;
  plain.position = {i3s::Type::Float32, 3, i3s::VB_Binding::Per_vertex};
  plain.uv0 = {i3s::Type::Float32, 2, i3s::VB_Binding::Per_vertex};
  i3s::Geometry_buffer_desc draco;
  draco.compressedAttributes = {i3s::Compressed_geometry_format::Draco,
                                {i3s::Compressed_mesh_attribute::Position, i3s::Compressed_mesh_attribute::Feature_index}};
  r.geometryDefinitions = {{i3s::Mesh_topology::Triangle, {plain, draco}}};
  // Kept free of spaces because reading compacts raw JSON; spaced text would come back different
  // and break the equality check.
  r.layerDef.raw = "{\"name\":\"L\",\"fields\":[1,2.5,true,null]}";
  // Zero is not the default here: nodeCount starts at -1, so 0 must be written.
  r.nodeCount = 0;
  return r;
}

TEST(LayerCookResult, FullRecordRoundTripsByteForByte) {
  const i3s::LayerCookResult r = FullResult();
  const std::string text = i3s::LayerCookResultToJson(r);
  i3s::LayerCookResult back;
  ASSERT_TRUE(ParseLayerCookResult(text, &back));
  EXPECT_EQ(back, r);
  EXPECT_EQ(i3s::LayerCookResultToJson(back), text);
  // Members stand in the documented order.
  const char* order[] = {"\"id\"", "\"layerType\"", "\"lastUpdate\"", "\"cache_name\"", "\"uuid\"",
                         "\"vertexRegions\"", "\"vertexColors\"", "\"fullExtent\"", "\"fieldsUpdated\"",
                         "\"nodePages\"", "\"materialDefinitions\"", "\"textureSetDefinitions\"",
                         "\"geometryDefinitions\"", "\"layerDef\"", "\"nodeCount\""};
  size_t at = 0;
  for (const char* member : order) {
    // Each search resumes at the previous hit, so a member written ahead of its predecessor is
    // missed and the assertion names it.
    const size_t found = text.find(std::string(member) + ":", at);
    ASSERT_NE(found, std::string::npos) << member;
    at = found;
  }
}

TEST(LayerCookResult, TextWrittenWithDefaultsReadsBackTheSameRecord) {
  // The full record shows that real values survive this mode; the default-built one shows that
  // spelling out a default reads the same as leaving it out.
  for (const i3s::LayerCookResult& r : {FullResult(), i3s::LayerCookResult()}) {
    const std::string text = i3s::to_json(r, utl::Archive_out::Write_defaults);
    i3s::LayerCookResult back;
    ASSERT_TRUE(ParseLayerCookResult(text, &back)) << text;
    EXPECT_EQ(back, r);
    EXPECT_EQ(i3s::to_json(back, utl::Archive_out::Write_defaults), text);
  }
}

TEST(LayerCookResult, DefaultsAreLeftOut) {
  i3s::LayerCookResult r;
  r.id = 9;
  r.layerType = i3s::Layer_type::Mesh_3d;
  // id and layerType are written whatever they hold; the cases further down show them with id 0 as
  // well.
  EXPECT_EQ(i3s::LayerCookResultToJson(r), "{\"id\":9,\"layerType\":\"3DObject\"}");
  r.nodeCount = 0;
  r.fullExtent.spatialReference.wkt = "W";
  // Setting only the wkt brings in the whole extent: its six bounds are mandatory once the object
  // is present, so they appear as 0.0.
  EXPECT_EQ(i3s::LayerCookResultToJson(r),
            "{\"id\":9,\"layerType\":\"3DObject\",\"fullExtent\":{\"spatialReference\":{\"wkt\":\"W\"},\"xmin\":0.0,"
            "\"xmax\":0.0,\"ymin\":0.0,\"ymax\":0.0,\"zmin\":0.0,\"zmax\":0.0},\"nodeCount\":0}");
  // nodePages is left out only when it equals its default of one node per page and root 0. Once
  // present it states nodesPerPage even when that is 1, while rootIndex is still dropped at 0.
  const struct {
    i3s::Node_pages_desc pages;
    const char* text;
  } cases[] = {
      {{1, 0, i3s::Lod_metric_type::Max_screen_threshold_sq}, ""},
      {{1, 5, i3s::Lod_metric_type::Max_screen_threshold_sq},
       ",\"nodePages\":{\"nodesPerPage\":1,\"lodSelectionMetricType\":\"maxScreenThresholdSQ\",\"rootIndex\":5}"},
      {{64, 0, i3s::Lod_metric_type::Max_screen_threshold_sq},
       ",\"nodePages\":{\"nodesPerPage\":64,\"lodSelectionMetricType\":\"maxScreenThresholdSQ\"}"},
  };
  for (const auto& c : cases) {
    i3s::LayerCookResult p;
    p.nodePages = c.pages;
    EXPECT_EQ(i3s::LayerCookResultToJson(p), std::string("{\"id\":0,\"layerType\":\"3DObject\"") + c.text + "}");
  }
  i3s::LayerCookResult nan;
  // JSON has no NaN, so it is written as null and the text stays valid.
  nan.fullExtent.zmax = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(i3s::LayerCookResultToJson(nan).find("\"zmax\":null"), std::string::npos);
}

TEST(LayerCookResult, ParserDefaultsAndFailures) {
  i3s::LayerCookResult r;
  ASSERT_TRUE(ParseLayerCookResult("{\"id\":1,\"layerType\":\"Point\",\"layerDef\":{\"a\": [ 1 ]}}", &r));
  EXPECT_EQ(r.layerType, i3s::Layer_type::Point);
  EXPECT_EQ(r.nodePages, i3s::Node_pages_desc());
  EXPECT_EQ(r.nodePages.nodesPerPage, 1u);
  // -1 tells an absent count from a real count of zero.
  EXPECT_EQ(r.nodeCount, -1);
  EXPECT_TRUE(r.fieldsUpdated.empty() && r.geometryDefinitions.empty());
  EXPECT_EQ(r.layerDef.raw, "{\"a\":[1]}");
  // Reused for the failing reads below, since just the returned status is checked: unknown layer
  // type, missing id, truncated text, empty text, and a string where a number belongs.
  i3s::LayerCookResult bad;
  EXPECT_FALSE(ParseLayerCookResult("{\"id\":1,\"layerType\":\"Mesh\"}", &bad));
  EXPECT_FALSE(ParseLayerCookResult("{\"layerType\":\"Point\"}", &bad));
  EXPECT_FALSE(ParseLayerCookResult("{\"id\":1,", &bad));
  EXPECT_FALSE(ParseLayerCookResult("", &bad));
  EXPECT_FALSE(ParseLayerCookResult("{\"id\":1,\"layerType\":\"Point\",\"nodeCount\":\"7\"}", &bad));
}

TEST(LayerCookResult, LayerDefThatIsNotOneValueCannotChangeTheDocument) {
  i3s::LayerCookResult r;
  // Pasted in as it stands, this would close the layerDef value and add a second id of 9. The
  // written text must still parse, and id must read back as 0.
  r.layerDef.raw = "{} , \"id\": 9";
  const std::string text = i3s::LayerCookResultToJson(r);
  i3s::LayerCookResult back;
  ASSERT_TRUE(ParseLayerCookResult(text, &back));
  EXPECT_EQ(back.id, 0);
}

TEST(LayerCookResult, WrittenIntoAJsonObjectOfTheObjectModel) {
  const i3s::LayerCookResult r = FullResult();
  IJSONObject* object = nullptr;
  ASSERT_EQ(WriteLayerCookResultJson(r, &object), S_OK);
  ASSERT_NE(object, nullptr);
  BSTR text = nullptr;
  ASSERT_EQ(object->ToString(&text), S_OK);
  // The object model returns UTF-16 while the parser takes UTF-8. The non-ASCII cache_name in the
  // full record makes this conversion count.
  const std::string utf8 = nimbrel::win::Utf16ToUtf8(text);
  SysFreeString(text);
  object->Release();
  i3s::LayerCookResult back;
  ASSERT_TRUE(ParseLayerCookResult(utf8, &back));
  EXPECT_EQ(back, r);
  // A null output pointer is reported as an error code, not dereferenced.
  EXPECT_EQ(WriteLayerCookResultJson(r, nullptr), E_POINTER);
}

}  // namespace
