#pragma once
// A scene layer node's attribute buffers and feature document, as a partial
// update edits them: one value per feature of the node, in feature order.
//
// Attribute buffer (little-endian, n values):
//   other than "String": u32 n; 4 zero bytes for 8-byte types; n values;
//   "String": u32 n; u32 total byte count; n u32 byte counts; the bytes.
// Feature document: "featureData" entries {"id", "geometries":
// [{"params": {"faceRange": [first, last]}}]}.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

namespace nimbrel::jobs {

// Byte size of a value type ("UInt8" ... "Float64", "String" 4, any other
// 1), the name compared without regard to letter case.
int AttributeValueTypeSize(std::string_view valueType);
bool IsStringValueType(std::string_view valueType);

// The value type of an "attributeStorageInfo" entry: of the names in its
// "ordering" whose member exists ("ObjectIds" looked up as "objectIds"), the
// last one's "valueType". Empty when there is none; false when "ordering"
// is missing, empty or holds a non-text.
bool AttributeValueType(const rapidjson::Value& entry, std::string* valueType);

// Where value x lies in a buffer. False when the buffer's counts do not add
// up to its size exactly, or x is not below its value count.
bool LocateAttributeValue(const uint8_t* buffer, size_t size, std::string_view valueType, uint32_t x,
                          size_t* offset, size_t* length);

enum class AttributeEdit { kUnchanged, kChanged, kRefused };

// Sets value x to the given bytes: for "String" the UTF-8 bytes of any
// length (the buffer is rebuilt when the length differs), otherwise the
// first size-of-type bytes (valueSize must hold at least that many).
// kRefused leaves the buffer as it was.
AttributeEdit EditAttributeValue(std::vector<uint8_t>* buffer, std::string_view valueType, uint32_t x,
                                 const uint8_t* value, size_t valueSize);

// Removes value x. An n of 1 leaves a buffer of no values (count 0);
// false, with the buffer as it was, when it does not check out.
bool CutAttributeValue(std::vector<uint8_t>* buffer, std::string_view valueType, uint32_t x);

// The face range of a "featureData" entry; false when a step is missing.
bool GetFaceRange(const rapidjson::Value& entry, int64_t* first, int64_t* last);
// Lowers both ends of an entry's face range by shift.
bool ModifyFaceRange(rapidjson::Value& entry, int64_t shift, rapidjson::Document::AllocatorType& allocator);

// Removes the first "featureData" entry with id, lowering the face ranges
// of the entries after it by its face count. True when the document holds
// the array (also when no entry matched); false, with nothing removed, when
// "featureData" is missing or an entry's "id" is not an integer.
bool CutFromFeatures(rapidjson::Document* document, uint64_t id);

}  // namespace nimbrel::jobs
