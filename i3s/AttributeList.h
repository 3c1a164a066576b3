#pragma once
// Typed attribute columns: the values of one field for the features of one
// node, serialised as an I3S attribute buffer (little-endian):
//   2- and 4-byte values: u32 count, the values;
//   8-byte values:        u32 count, 4 zero bytes, the values;
//   text:                 u32 count, u32 sum of byte counts, u32 byte count
//                         per string, the strings as UTF-8 with their zeros.
// A column without values serialises to nothing. Nulls: i16 -32768, i32
// 0x80000000, f32/f64 quiet NaN, text empty with byte count 0, object ids 0.
#include <cstdint>
#include <vector>

#include "platform/com/Variant.h"
#include "platform/plinthos/String.h"

struct IMemoryBlobStream;

namespace i3s {

class AttributeList {
 public:
  virtual ~AttributeList() = default;
  // Appends the value of v converted to the column's type (VT_NULL: the
  // null value); v is cleared.
  virtual void AppendVariant(VARIANT v) = 0;
  // Appends one raw value: a T for numeric columns, a NUL-terminated UTF-16
  // text (or null) for the text column.
  virtual void Append(const void* value) = 0;
  // Bytes to reserve for Serialize; never below the exact serialised size.
  virtual uint32_t EstimateSize(uint32_t* estimate) = 0;
  // Writes the attribute buffer at buffer and its size into *size; the text
  // column collects its strings in stream. The stream reference is the
  // column's (released here).
  virtual void Serialize(uint8_t* buffer, uint32_t* size, IMemoryBlobStream* stream) = 0;
};

template <class T>
class AttributeListImpl final : public AttributeList {
 public:
  void AppendVariant(VARIANT v) override;
  void Append(const void* value) override;
  uint32_t EstimateSize(uint32_t* estimate) override;
  void Serialize(uint8_t* buffer, uint32_t* size, IMemoryBlobStream* stream) override;

  std::vector<T> values;
};

template <>
class AttributeListImpl<String> final : public AttributeList {
 public:
  void AppendVariant(VARIANT v) override;
  void Append(const void* value) override;
  uint32_t EstimateSize(uint32_t* estimate) override;
  void Serialize(uint8_t* buffer, uint32_t* size, IMemoryBlobStream* stream) override;

  std::vector<String> values;
  std::vector<uint32_t> byteCounts;  // UTF-8 bytes with the zero; 0 for null
};

// A new column for the object model's field type code (0 small integer, 1
// integer, 2 single, 3 double, 4/5/10/11/12 text, 6 object id of width 4 or
// 8); null for geometry, blob, raster and unknown codes.
AttributeList* CreateAttributeList(uint32_t typeCode, int32_t width);

// Grows *buffer to 1.2 x required when *capacity is not above required (at
// least 131072 bytes for a first block). false when no block exists
// afterwards (the old block is freed on failure), or when the size would not
// fit 32 bits (then nothing changes).
bool EnsureBufferCapacity(uint32_t required, uint8_t** buffer, uint32_t* capacity);

// The text that a VT_DATE value becomes in a text column: empty for 0.0,
// ISO 8601 UTC otherwise, "Invalid DateTime" outside the calendar.
String DateToColumnText(double date);

}  // namespace i3s
