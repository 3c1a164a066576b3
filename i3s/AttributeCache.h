#pragma once
// The attribute cache of a cook: every attribute value of every source
// feature, copied once into the record file "attr_cache.bin" of the cook's
// cache folder, one record per feature addressed by its object id, so that
// node attribute buffers and statistics read values without querying the
// source. Record layout (little-endian): a u32 offset table (one entry per
// field: the value's byte offset from the record start), then the values in
// field order without gaps:
//   0 i16, 1 i32, 2 f32, 3 f64 (nulls -32768, 0x80000000, quiet NaN);
//   4, 5, 10, 11, 12 text: u32 L then L UTF-16 units including the zero
//     (L = 0 for null); dates (5) as ISO 8601 text of FormatDateValue;
//   6 object id, u32 or u64 by the field's width (null 0);
//   7, 8, 9 and above 12: nothing.
// Record id = object id - base id + 1, plus 1 when the base id is 0; ids are
// 64-bit throughout.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com/Variant.h"
#include "platform/plinthos/BString.h"
#include "platform/plinthos/String.h"

class VFileNG;

namespace i3s {

// Whether values of a field type code are stored as text, and the stored
// size of a fixed-size value (0 for texts and for fields without a value).
bool IsTextFieldType(uint32_t code);
uint32_t FixedFieldSize(uint32_t code, uint32_t width);

class AttributeCache {
 public:
  virtual ~AttributeCache() = default;
  virtual void WriteField(int32_t index, int64_t objectId, VARIANT value) = 0;
  virtual void ReadField(int32_t index, int64_t objectId, uint8_t** value) = 0;
  virtual void Clear() = 0;
  virtual int32_t GetFieldCount() = 0;
  virtual const uint32_t* GetFieldTypes() = 0;
  virtual const uint32_t* GetFieldWidths() = 0;
  virtual const uint8_t* GetSkipFlags() = 0;
  virtual uint32_t FinishWriting() = 0;
  virtual uint32_t GetRowCount() = 0;
  virtual void SetTimeInfo(const BString& timeInfo) = 0;
  virtual void SetBaseId(uint64_t baseId) = 0;
  virtual uint64_t GetBaseId() = 0;
};

class VFileCache final : public AttributeCache {
 public:
  // Creation form: deletes an existing "attr_cache.bin" in folder and creates
  // it anew; the creator then gives the field descriptions (SetFields).
  explicit VFileCache(const String& folder);
  // Open form, for clones: opens the existing file; copies the descriptions.
  VFileCache(String folder, int32_t fieldCount, uint32_t rowCount, const uint32_t* typeCodes,
             const uint32_t* widths, const uint8_t* skipFlags);
  // Only the creating cache deletes the file: clones share it and may
  // outlive each other.
  ~VFileCache() override;
  VFileCache(const VFileCache&) = delete;
  VFileCache& operator=(const VFileCache&) = delete;

  void SetFields(int32_t fieldCount, uint32_t rowCount, const uint32_t* typeCodes, const uint32_t* widths,
                 const uint8_t* skipFlags);

  // Adds one value to the record being built (index 0 starts it, the last
  // index writes it); value is cleared. Out-of-range indexes are ignored.
  void WriteField(int32_t index, int64_t objectId, VARIANT value) override;
  // *value points at the stored value in the cache's record buffer (valid
  // until the next read or write): numbers always (zero when the feature has
  // no record, or the index or the record is not valid), texts or null.
  void ReadField(int32_t index, int64_t objectId, uint8_t** value) override;
  // Deletes the file (creating cache only) and drops buffer and descriptions.
  void Clear() override;
  int32_t GetFieldCount() override { return fieldCount; }
  const uint32_t* GetFieldTypes() override { return typeCodes.empty() ? nullptr : typeCodes.data(); }
  const uint32_t* GetFieldWidths() override { return widths.empty() ? nullptr : widths.data(); }
  const uint8_t* GetSkipFlags() override { return skipFlags.empty() ? nullptr : skipFlags.data(); }
  // Flushes, closes and reopens the file for reading: the record count, or 0
  // when the reopen fails.
  uint32_t FinishWriting() override;
  uint32_t GetRowCount() override { return rowCount; }
  void SetTimeInfo(const BString& info) override { timeInfo = info; }
  void SetBaseId(uint64_t id) override {
    baseId = id;
    zeroBase = id == 0;
  }
  uint64_t GetBaseId() override { return baseId; }

  // The record id of an object id; -1 when the feature has no record.
  int64_t RecordId(int64_t objectId) const;
  bool HasRecordFile() const { return recordFile != nullptr; }

 private:
  void Append(const void* bytes, uint32_t n);
  void AppendText(const char16_t* text, uint32_t units);  // units without the zero

  uint64_t baseId = 0;
  int32_t fieldCount = 0;
  uint32_t rowCount = 0;
  uint32_t recordCapacity = 0;
  uint32_t recordLength = 0;
  std::vector<uint32_t> typeCodes;
  std::vector<uint32_t> widths;
  std::vector<uint8_t> skipFlags;
  std::unique_ptr<VFileNG> recordFile;
  uint8_t* recordBuffer = nullptr;
  bool zeroBase = true;
  BString timeInfo;
  bool ownsFile = false;
  String path;
};

// The ISO 8601 text of an OLE automation date under the layer's time
// information (JSON with "timeEncoding" "UTC" or "localTimePlusOffset" and an
// optional "timeZoneID"); *text is empty when the time information does not
// say how, or the zone is one this build cannot convert (only UTC so far).
// *text is a new BSTR the caller frees (or null for the empty text).
void FormatDateValue(double date, const BString& timeInfo, BSTR* text);

}  // namespace i3s
