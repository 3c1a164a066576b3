/*
 * Finds, replaces and removes single values in binary attribute buffers, and cuts a feature out of
 * the JSON document that goes with them. Edits and cuts of a buffer first go through
 * LocateAttributeValue, which checks the whole layout against the buffer's size, so no byte is
 * changed in a buffer whose counts do not fit. The JSON functions share one checked way to the
 * face range, and removing an entry moves the ranges behind it down. No state is kept between
 * calls; the caller owns buffers and documents.
 */
#include "jobs/AttributeBuffers.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace nimbrel::jobs {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter since tolower is undefined for negative char values.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// memcpy allows any alignment. The bytes are taken in the host's order, so the little-endian
// format relies on a little-endian host.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Values of 8 bytes start at offset 8, after the count and its padding; all other fixed types
// start right after the 4-byte count.
size_t ValuesStart(std::string_view valueType) { return AttributeValueTypeSize(valueType) == 8 ? 8 : 4; }

// The checked layout of a string buffer: the byte counts and where the
// values begin.
bool StringLayout(const uint8_t* buffer, size_t size, std::vector<uint32_t>* counts, size_t* start) {
  if (buffer == nullptr || size < 8) return false;
  // Held in 64 bits so that the size sums cannot wrap: a count of 0x40000000 times 4 would be 0 in
  // 32 bits and pass the check below.
  const uint64_t n = U32(buffer);
  const uint64_t total = U32(buffer + 4);
  // Must come before the resize and the loop, so that a wrong count neither allocates a huge
  // vector nor reads past the end.
  if (8 + 4 * n > size) return false;
  uint64_t sum = 0;
  counts->resize(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    (*counts)[i] = U32(buffer + 8 + 4 * i);
    sum += (*counts)[i];
  }
  // Both the stored total and the real size must agree. Two strings of 2 and 3 bytes need a total
  // of 5 and a buffer of 8 + 8 + 5 = 21 bytes.
  if (sum != total || 8 + 4 * n + sum != size) return false;
  *start = static_cast<size_t>(8 + 4 * n);
  return true;
}

bool FixedLayout(const uint8_t* buffer, size_t size, std::string_view valueType, uint32_t* n) {
  const size_t start = ValuesStart(valueType);
  if (buffer == nullptr || size < start) return false;
  *n = U32(buffer);
  // The size must match exactly: three Float64 values take 8 + 24 = 32 bytes, three Int16 values 4
  // + 6 = 10.
  return start + static_cast<uint64_t>(*n) * static_cast<uint64_t>(AttributeValueTypeSize(valueType)) == size;
}

const rapidjson::Value* FaceRangeArray(const rapidjson::Value& entry) {
  if (!entry.IsObject()) return nullptr;
  auto g = entry.FindMember("geometries");
  // Exactly one geometry is accepted; an entry with two is treated as having no face range.
  if (g == entry.MemberEnd() || !g->value.IsArray() || g->value.Size() != 1) return nullptr;
  const rapidjson::Value& geometry = g->value[0];
  if (!geometry.IsObject()) return nullptr;
  auto params = geometry.FindMember("params");
  if (params == geometry.MemberEnd() || !params->value.IsObject()) return nullptr;
  auto range = params->value.FindMember("faceRange");
  if (range == params->value.MemberEnd() || !range->value.IsArray() || range->value.Size() < 2) return nullptr;
  // Fractions and numbers above the int64 range are turned away here, so the GetInt64 calls of the
  // users cannot fail.
  if (!range->value[0].IsInt64() || !range->value[1].IsInt64()) return nullptr;
  return &range->value;
}

}  // namespace

int AttributeValueTypeSize(std::string_view t) {
  static const struct {
    const char* name;
    int size;
  } kSizes[] = {{"UInt8", 1}, {"UInt16", 2}, {"UInt32", 4}, {"UInt64", 8}, {"Int16", 2}, {"Int32", 4},
                {"Int64", 8}, {"Float32", 4}, {"Float64", 8}, {"String", 4}};
  // The 4 for "String" is not the length of a value, which varies; code that steps through values
  // must ask IsStringValueType first.
  for (const auto& s : kSizes)
    if (SameName(t, s.name)) return s.size;
  return 1;
}

bool IsStringValueType(std::string_view t) { return SameName(t, "String"); }

bool AttributeValueType(const rapidjson::Value& entry, std::string* valueType) {
  valueType->clear();
  if (!entry.IsObject()) return false;
  auto ordering = entry.FindMember("ordering");
  if (ordering == entry.MemberEnd() || !ordering->value.IsArray() || ordering->value.Empty()) return false;
  // All names are checked before any is used, so a false return leaves valueType empty.
  for (const rapidjson::Value& name : ordering->value.GetArray())
    if (!name.IsString()) return false;
  for (const rapidjson::Value& name : ordering->value.GetArray()) {
    std::string member(name.GetString(), name.GetStringLength());
    if (member == "ObjectIds") member = "objectIds";
    auto m = entry.FindMember(member.c_str());
    if (m == entry.MemberEnd()) continue;
    // Cleared for each member found, so the last existing one decides even when it has no
    // "valueType": a first member with "UInt32" and a second without a type give an empty result.
    valueType->clear();
    if (m->value.IsObject()) {
      auto vt = m->value.FindMember("valueType");
      if (vt != m->value.MemberEnd() && vt->value.IsString())
        valueType->assign(vt->value.GetString(), vt->value.GetStringLength());
    }
  }
  return true;
}

bool LocateAttributeValue(const uint8_t* buffer, size_t size, std::string_view valueType, uint32_t x,
                          size_t* offset, size_t* length) {
  if (IsStringValueType(valueType)) {
    std::vector<uint32_t> counts;
    size_t start = 0;
    if (!StringLayout(buffer, size, &counts, &start) || x >= counts.size()) return false;
    size_t at = start;
    // String values have no stored offsets, so the lengths before x are added up. With lengths 2,
    // 3 and 4 and x = 2 the bytes start at 20 + 2 + 3 = 25.
    for (uint32_t i = 0; i < x; ++i) at += counts[i];
    *offset = at;
    *length = counts[x];
    return true;
  }
  uint32_t n = 0;
  if (!FixedLayout(buffer, size, valueType, &n) || x >= n) return false;
  // For Int64 and x = 2 the offset is 8 + 8 * 2 = 24.
  const size_t s = static_cast<size_t>(AttributeValueTypeSize(valueType));
  *offset = ValuesStart(valueType) + s * x;
  *length = s;
  return true;
}

AttributeEdit EditAttributeValue(std::vector<uint8_t>* buffer, std::string_view valueType, uint32_t x,
                                 const uint8_t* value, size_t valueSize) {
  if (buffer == nullptr || (value == nullptr && valueSize > 0)) return AttributeEdit::kRefused;
  size_t offset = 0, length = 0;
  if (!LocateAttributeValue(buffer->data(), buffer->size(), valueType, x, &offset, &length))
    return AttributeEdit::kRefused;
  uint8_t* b = buffer->data();
  if (!IsStringValueType(valueType)) {
    if (valueSize < length) return AttributeEdit::kRefused;
    if (std::memcmp(b + offset, value, length) == 0) return AttributeEdit::kUnchanged;
    std::memcpy(b + offset, value, length);
    return AttributeEdit::kChanged;
  }
  if (valueSize == length) {
    // The test for length 0 comes first because value may be null for an empty string, and memcmp
    // must not get a null pointer.
    if (length == 0 || std::memcmp(b + offset, value, length) == 0) return AttributeEdit::kUnchanged;
    std::memcpy(b + offset, value, length);
    return AttributeEdit::kChanged;
  }
  // The old length is part of the stored total, so the subtraction cannot go below zero: a total
  // of 5 with a 2-byte value replaced by 6 bytes becomes 9.
  const uint64_t total = static_cast<uint64_t>(U32(b + 4)) - length + valueSize;
  if (valueSize > UINT32_MAX || total > UINT32_MAX) return AttributeEdit::kRefused;
  // Built apart from the old buffer, which has to stay alive until the move since b, and possibly
  // value, point into it.
  std::vector<uint8_t> rebuilt;
  rebuilt.reserve(buffer->size() - length + valueSize);
  // Copies the header, all byte counts and the values before x. Only after this do the two words
  // patched below exist, as reserve creates no elements.
  rebuilt.insert(rebuilt.end(), b, b + offset);
  PutU32(rebuilt.data() + 4, static_cast<uint32_t>(total));
  PutU32(rebuilt.data() + 8 + 4 * static_cast<size_t>(x), static_cast<uint32_t>(valueSize));
  rebuilt.insert(rebuilt.end(), value, value + valueSize);
  rebuilt.insert(rebuilt.end(), b + offset + length, b + buffer->size());
  *buffer = std::move(rebuilt);
  return AttributeEdit::kChanged;
}

bool CutAttributeValue(std::vector<uint8_t>* buffer, std::string_view valueType, uint32_t x) {
  if (buffer == nullptr) return false;
  size_t offset = 0, length = 0;
  if (!LocateAttributeValue(buffer->data(), buffer->size(), valueType, x, &offset, &length)) return false;
  const uint32_t n = U32(buffer->data());
  if (n < 2) {
    // The last value: an empty buffer of the same layout, so that no stored
    // buffer keeps the values of a deleted feature.
    std::vector<uint8_t> empty(IsStringValueType(valueType) ? 8 : ValuesStart(valueType), 0);
    *buffer = std::move(empty);
    return true;
  }
  // A string takes its 4-byte count along with its bytes. Cutting the middle one of lengths 2, 3
  // and 4 turns 29 bytes into 29 - 3 - 4 = 22.
  std::vector<uint8_t> out(buffer->size() - length - (IsStringValueType(valueType) ? 4 : 0), 0);
  const uint8_t* b = buffer->data();
  PutU32(out.data(), n - 1);
  if (IsStringValueType(valueType)) {
    PutU32(out.data() + 4, U32(b + 4) - static_cast<uint32_t>(length));
    size_t w = 8;
    for (uint32_t i = 0; i < n; ++i) {
      if (i == x) continue;
      std::memcpy(out.data() + w, b + 8 + 4 * static_cast<size_t>(i), 4);
      w += 4;
    }
    // Offsets in the old buffer count from here, while w already stands 4 bytes lower, where the
    // values of the shorter count table begin.
    const size_t start = 8 + 4 * static_cast<size_t>(n);
    std::memcpy(out.data() + w, b + start, offset - start);
    w += offset - start;
    std::memcpy(out.data() + w, b + offset + length, buffer->size() - offset - length);
  } else {
    // 8-byte types keep their padding after the count at zero.
    const size_t start = ValuesStart(valueType);
    // Values before x keep their place, so the rest moves down to exactly the offset of the
    // removed one.
    std::memcpy(out.data() + start, b + start, offset - start);
    std::memcpy(out.data() + offset, b + offset + length, buffer->size() - offset - length);
  }
  *buffer = std::move(out);
  return true;
}

bool GetFaceRange(const rapidjson::Value& entry, int64_t* first, int64_t* last) {
  const rapidjson::Value* range = FaceRangeArray(entry);
  if (range == nullptr) return false;
  *first = (*range)[0].GetInt64();
  *last = (*range)[1].GetInt64();
  return true;
}

bool ModifyFaceRange(rapidjson::Value& entry, int64_t shift, rapidjson::Document::AllocatorType& allocator) {
  int64_t first = 0, last = 0;
  if (!GetFaceRange(entry, &first, &last)) return false;
  // The cast is allowed because entry itself is not const; only the shared lookup returns a const
  // pointer.
  rapidjson::Value& range = const_cast<rapidjson::Value&>(*FaceRangeArray(entry));
  // Both ends were read above, before they are dropped here. The new range has exactly two
  // elements, whatever followed them before.
  range.Clear();
  range.PushBack(rapidjson::Value(first - shift), allocator);
  range.PushBack(rapidjson::Value(last - shift), allocator);
  return true;
}

bool CutFromFeatures(rapidjson::Document* document, uint64_t id) {
  if (document == nullptr || !document->IsObject()) return false;
  auto data = document->FindMember("featureData");
  if (data == document->MemberEnd() || !data->value.IsArray()) return false;
  rapidjson::Value& entries = data->value;
  // Read every id first, so that a bad entry leaves the document untouched.
  rapidjson::SizeType match = entries.Size();
  for (rapidjson::SizeType i = 0; i < entries.Size(); ++i) {
    const rapidjson::Value& e = entries[i];
    if (!e.IsObject()) return false;
    auto m = e.FindMember("id");
    if (m == e.MemberEnd()) continue;  // an entry without id is no listed feature
    if (!m->value.IsUint64() && !m->value.IsInt64()) return false;
    // A negative id is compared by its 64-bit pattern, so a stored -1 matches an id of
    // 0xFFFFFFFFFFFFFFFF.
    const uint64_t stored = m->value.IsUint64() ? m->value.GetUint64() : static_cast<uint64_t>(m->value.GetInt64());
    if (match == entries.Size() && stored == id) match = i;
  }
  if (match == entries.Size()) return true;
  int64_t first = 0, last = 0;
  // Both ends are inclusive: [10, 14] has 5 faces, and a following [15, 20] becomes [10, 15]. An
  // entry without a readable range counts as one face. This must be read before the entry is
  // erased.
  const int64_t k = GetFaceRange(entries[match], &first, &last) ? last - first + 1 : 1;
  for (rapidjson::SizeType i = match + 1; i < entries.Size(); ++i) ModifyFaceRange(entries[i], k, document->GetAllocator());
  entries.Erase(entries.Begin() + match);
  return true;
}

}  // namespace nimbrel::jobs
