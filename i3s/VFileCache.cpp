/*
 * Keeps the attribute values of each feature as one record in a file and finds them again by
 * object id. A record starts with a table of 32-bit offsets, one for each field, followed by the
 * values. After SetFields, the fields of a feature are written in order from index 0, and writing
 * the last one stores the record; FinishWriting then reopens the file and counts the records.
 * Writing and reading share one growing buffer, so a pointer from ReadField is good only until the
 * next read or write. The date functions at the end supply the ISO 8601 text that is stored for
 * date fields.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "i3s/AttributeCache.h"
#include "i3s/AttributeList.h"
#include "i3s/OleDate.h"
#include "i3s/VariantNumber.h"
#include "platform/tessaron/utl_archive.h"
#include "platform/tessaron/utl_json_parse.h"
#include "platform/vaultrix/VFileNG.h"

namespace i3s {

// These codes are stored as a character count followed by UTF-16 text. Code 5 is a date, which is
// kept as text too.
bool IsTextFieldType(uint32_t code) { return code == 4 || code == 5 || (code >= 10 && code <= 12); }

// Gives the number of bytes a value takes in a record, which ReadField uses for its bounds check.
// The result is 0 for text, whose length is in the record, and for types stored without bytes.
// Only code 6 depends on width: 8 gives 8 bytes, anything else 4.
uint32_t FixedFieldSize(uint32_t code, uint32_t width) {
  switch (code) {
    case 0: return 2;
    case 1: return 4;
    case 2: return 4;
    case 3: return 8;
    case 6: return width == 8 ? 8 : 4;
    default: return 0;
  }
}

namespace {

constexpr char16_t kFileName[] = u"attr_cache.bin";
constexpr uint32_t kSlotBytes = 16;  // zeroed for a feature without a valid record

bool IsText(uint32_t code) { return IsTextFieldType(code); }
uint32_t FixedSize(uint32_t code, uint32_t width) { return FixedFieldSize(code, width); }

// Copied with memcpy because the position may be unaligned, for instance after a 2-byte value.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Adds a separator only where one is needed: "cache" and "cache/" both give
// "cache/attr_cache.bin", and an empty folder gives the bare file name.
String PathIn(const String& folder) {
  String path = folder;
  if (!path.IsEmpty()) {
    const char16_t last = path.c_str()[path.Length() - 1];
    if (last != u'/' && last != u'\\') path = String(std::u16string(path.c_str()) + u"/");
  }
  return String(std::u16string(path.c_str()) + kFileName);
}

}  // namespace

// The owning form starts afresh: a file already at this path is deleted before the new one is
// created, and the new one is deleted with the object. If creation fails, recordFile is null and
// later records are not stored.
VFileCache::VFileCache(const String& folder) : ownsFile(true), path(PathIn(folder)) {
  recordFile = std::make_unique<VFileNG>(path.c_str());
  if (recordFile->Open(0, true)) recordFile->DeleteFileW();
  if (!recordFile->Create(1, false, 5, false)) recordFile.reset();
  EnsureBufferCapacity(0, &recordBuffer, &recordCapacity);
}

// The non-owning form opens an existing file and later only closes it. Records carry no type
// information, so types and fieldWidths must be those the file was written with.
VFileCache::VFileCache(String folder, int32_t count, uint32_t rows, const uint32_t* types, const uint32_t* fieldWidths,
                       const uint8_t* skips)
    : ownsFile(false), path(PathIn(folder)) {
  recordFile = std::make_unique<VFileNG>(path.c_str());
  if (!recordFile->Open(0, false)) recordFile.reset();
  SetFields(count, rows, types, fieldWidths, skips);
}

VFileCache::~VFileCache() {
  if (recordFile) {
    if (ownsFile) recordFile->DeleteFileW();
    else recordFile->Close(false);
  }
  std::free(recordBuffer);
}

// A negative count, or missing types or widths for a positive one, leaves the cache with no
// fields. Without skips every flag is 0.
void VFileCache::SetFields(int32_t count, uint32_t rows, const uint32_t* types, const uint32_t* fieldWidths,
                           const uint8_t* skips) {
  if (count < 0 || (count > 0 && (types == nullptr || fieldWidths == nullptr))) count = 0;
  fieldCount = count;
  rowCount = rows;
  typeCodes.assign(types, types + count);
  widths.assign(fieldWidths, fieldWidths + count);
  if (skips != nullptr) skipFlags.assign(skips, skips + count);
  else skipFlags.assign(static_cast<size_t>(count), 0);
  // The 1024 bytes for each field are only a starting size, 3072 for three fields; Append and
  // ReadField grow the buffer when a record needs more.
  EnsureBufferCapacity(static_cast<uint32_t>(count) * 1024u, &recordBuffer, &recordCapacity);
}

// Maps an object id to its record number, counted from baseId: with a base of 100, id 105 becomes
// 6, or 7 when zeroBase is set. A result that is negative or too large becomes -1, which the
// callers treat as no record.
int64_t VFileCache::RecordId(int64_t objectId) const {
  // In 128 bits, so that no object id or base id wraps.
  const __int128 id = static_cast<__int128>(objectId) - static_cast<__int128>(baseId) + 1 + (zeroBase ? 1 : 0);
  if (id < 0 || id > INT64_MAX) return -1;
  return static_cast<int64_t>(id);
}

// When the buffer cannot grow, the record built so far is discarded by setting its length to 0.
void VFileCache::Append(const void* bytes, uint32_t n) {
  if (recordBuffer == nullptr) return;
  if (static_cast<uint64_t>(recordLength) + n > recordCapacity &&
      !EnsureBufferCapacity(recordLength + n, &recordBuffer, &recordCapacity)) {
    recordCapacity = 0;
    recordLength = 0;
    return;
  }
  if (n > 0) std::memcpy(recordBuffer + recordLength, bytes, n);
  recordLength += n;
}

// The stored count includes the terminator: "ab" is written as 3, two characters and a zero, 10
// bytes in all. An empty text therefore has count 1, which keeps it apart from a null, stored as
// count 0 with nothing after it.
void VFileCache::AppendText(const char16_t* text, uint32_t units) {
  const uint32_t length = units + 1;
  Append(&length, 4);
  Append(text, units * 2);
  const char16_t zero = 0;
  Append(&zero, 2);
}

// Takes over value and clears it on every path, so the caller must not use it afterwards. The
// calls for one feature must run from index 0 to the last field, because the record grows in the
// shared buffer between them.
void VFileCache::WriteField(int32_t index, int64_t objectId, VARIANT value) {
  if (index < 0 || index >= fieldCount) {
    VariantClear(&value);
    return;
  }
  // The first field starts a new record by reserving and zeroing the offset table; with three
  // fields the first value lands at byte 12.
  if (index == 0) {
    recordLength = 0;
    if (recordBuffer == nullptr || !EnsureBufferCapacity(4u * fieldCount, &recordBuffer, &recordCapacity)) {
      recordCapacity = 0;
    }
    if (recordBuffer != nullptr) std::memset(recordBuffer, 0, 4u * fieldCount);
    recordLength = 4u * fieldCount;
  }
  // A length below the table size means no record is under way, and the value is dropped.
  if (recordBuffer != nullptr && recordLength >= 4u * fieldCount) {
    // The field's offset is the current end of the record. A short followed by a double gets
    // offsets 8 and 10, and the record ends at 18.
    std::memcpy(recordBuffer + 4u * index, &recordLength, 4);
    const uint32_t code = typeCodes[index];
    const bool isNull = value.vt == VT_NULL;
    switch (code) {
      case 0: {
        // A null, or a value that NumberOf cannot convert, is stored as the type's null marker;
        // the other numeric cases work the same way.
        short v = NullValue<short>();
        if (!isNull && !NumberOf(value, &v)) v = NullValue<short>();
        Append(&v, 2);
        break;
      }
      case 1: {
        int32_t v = NullValue<int>();
        if (!isNull && !NumberOf(value, &v)) v = NullValue<int>();
        Append(&v, 4);
        break;
      }
      case 2: {
        float v = NullValue<float>();
        if (!isNull && !NumberOf(value, &v)) v = NullValue<float>();
        Append(&v, 4);
        break;
      }
      case 3: {
        double v = NullValue<double>();
        if (!isNull && !NumberOf(value, &v)) v = NullValue<double>();
        Append(&v, 8);
        break;
      }
      case 6: {
        // This type has no null marker, so 0 is stored instead. The width test must agree with
        // FixedFieldSize, or reading would check the wrong size.
        if (widths[index] == 8) {
          uint64_t v = 0;
          if (!isNull && !NumberOf(value, &v)) v = 0;
          Append(&v, 8);
        } else {
          uint32_t v = 0;
          if (!isNull && !NumberOf(value, &v)) v = 0;
          Append(&v, 4);
        }
        break;
      }
      default:
        if (IsText(code)) {
          if (value.vt == VT_BSTR) {
            // SysStringLen gives 0 for a null BSTR, so it is stored as an empty text, not as a
            // null.
            AppendText(value.bstrVal != nullptr ? value.bstrVal : u"", SysStringLen(value.bstrVal));
          } else if (code == 5 && value.vt == VT_DATE) {
            BSTR text = nullptr;
            FormatDateValue(value.date, timeInfo, &text);
            const uint32_t units = SysStringLen(text);
            // A date that could not be formatted has no characters and is stored as a null text.
            if (units > 0) {
              AppendText(text, units);
            } else {
              const uint32_t none = 0;
              Append(&none, 4);
            }
            SysFreeString(text);
          } else {
            const uint32_t none = 0;
            Append(&none, 4);
          }
        }
        break;  // geometry, blob, raster: no bytes
    }
    // Only the last field stores the record, and only for a non-negative object id. Setting the
    // length to 0 after a successful insert ends the record, so another one has to begin at index
    // 0.
    if (index == fieldCount - 1 && objectId >= 0 && recordFile) {
      const int64_t id = RecordId(objectId);
      if (id >= 0 && recordFile->InsertRecordWithId(id, recordBuffer, recordLength)) recordLength = 0;
    }
  }
  VariantClear(&value);
}

// Hands out a pointer into the shared buffer, or null for a null text, a field type without bytes
// or an index out of range. When the record is missing or fails a check, text fields give null and
// other fields point at zeroed bytes.
void VFileCache::ReadField(int32_t index, int64_t objectId, uint8_t** value) {
  static uint8_t zeros[kSlotBytes] = {};
  uint32_t length = 0;
  bool found = false;
  const int64_t id = RecordId(objectId);
  if (id >= 0 && recordFile && recordBuffer != nullptr) {
    found = recordFile->ReadRecord(id, recordBuffer, recordCapacity, &length);
    // A failed read that reports a length above the capacity means the buffer was too small, not
    // that the record is absent.
    if (!found && length > recordCapacity) {
      // A record larger than the buffer: grow to it and read again.
      if (EnsureBufferCapacity(length, &recordBuffer, &recordCapacity))
        found = recordFile->ReadRecord(id, recordBuffer, recordCapacity, &length);
      else
        recordCapacity = 0;
    }
  }
  // Every offset and length comes from the file: check it against the record
  // before pointing into it.
  uint32_t offset = 0;
  bool valid = found && length >= 1 && index >= 0 && index < fieldCount &&
               static_cast<uint64_t>(length) >= 4ull * static_cast<uint64_t>(fieldCount);
  const uint32_t code = valid ? typeCodes[index] : 0;
  if (valid) {
    offset = Get32(recordBuffer + 4u * index);
    // An offset equal to the length is allowed, since a last field without bytes ends exactly
    // there; types that need bytes fail the size checks that follow.
    if (offset > length) {
      valid = false;
    } else if (IsText(code)) {
      if (length - offset < 4) {
        valid = false;
      } else {
        const uint32_t units = Get32(recordBuffer + offset);
        // Computed in 64 bits so that a huge count cannot wrap round and pass the check. For "ab"
        // at offset 12 the end is 12 + 4 + 6 = 22. The last unit must be zero, because callers
        // read the text up to its terminator.
        const uint64_t end = offset + 4ull + 2ull * units;
        char16_t last = 0;
        if (units > 0 && end <= length) std::memcpy(&last, recordBuffer + end - 2, 2);
        if (units > 0 && (end > length || last != 0)) valid = false;
      }
    } else if (length - offset < FixedSize(code, index < static_cast<int32_t>(widths.size()) ? widths[index] : 4)) {
      valid = false;
    }
  }
  const bool textField = index >= 0 && index < fieldCount && IsText(typeCodes[index]);
  if (!valid) {
    // The zeroed slot is 16 bytes, more than the widest fixed value of 8, so a caller can copy its
    // value from it as usual.
    if (recordBuffer != nullptr && recordCapacity >= kSlotBytes) {
      std::memset(recordBuffer, 0, kSlotBytes);
      *value = textField ? nullptr : recordBuffer;
    } else {
      *value = textField ? nullptr : zeros;
    }
    if (index < 0 || index >= fieldCount) *value = nullptr;
    return;
  }
  // Text is returned from just past its 4-byte count.
  if (code <= 3 || code == 6) {
    *value = recordBuffer + offset;
  } else if (IsText(code)) {
    *value = Get32(recordBuffer + offset) < 1 ? nullptr : recordBuffer + offset + 4;
  } else {
    *value = nullptr;
  }
}

// Afterwards the cache has no fields, so writes only clear their value and reads give null. An
// owned file is deleted, one that is not owned is just closed.
void VFileCache::Clear() {
  if (recordFile) {
    if (ownsFile) recordFile->DeleteFileW();
    else recordFile->Close(false);
    recordFile.reset();
  }
  std::free(recordBuffer);
  recordBuffer = nullptr;
  recordCapacity = 0;
  recordLength = 0;
  fieldCount = 0;
  typeCodes.clear();
  widths.clear();
  skipFlags.clear();
}

// Closes and reopens the file so that the records can be read. Returns the record count, capped at
// UINT32_MAX, or 0 when there is no file or it cannot be reopened.
uint32_t VFileCache::FinishWriting() {
  if (!recordFile) return 0;
  recordFile->Flush();
  recordFile->Close(false);
  if (!recordFile->Open(0, false)) {
    recordFile.reset();
    return 0;
  }
  const int64_t n = recordFile->GetRecordCount();
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// ---------------------------------------------------------------- dates

namespace {

// Folds only the ASCII letters, so the result does not depend on the locale.
bool EqualsNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// obj must be a JSON object, which FormatDateValue checks beforehand. A member that is absent or
// not a string gives an empty text with *found false.
std::string StringMember(const rapidjson::Value& obj, const char* name, bool* found) {
  auto it = obj.FindMember(name);
  *found = it != obj.MemberEnd() && it->value.IsString();
  return *found ? std::string(it->value.GetString(), it->value.GetStringLength()) : std::string();
}

// Offset of a zone from UTC in minutes. Only zones that are UTC under another
// name are known here; any other zone fails the conversion.
bool ZoneOffsetMinutes(const std::string& zone, int* minutes) {
  static const char* const kUtcNames[] = {"UTC", "GMT", "Etc/UTC", "Etc/GMT", "Coordinated Universal Time",
                                          "UTC-00", "Z"};
  for (const char* name : kUtcNames) {
    if (EqualsNoCase(zone, name)) {
      *minutes = 0;
      return true;
    }
  }
  return false;
}

// Widens each char by itself, which is right only for ASCII; the formatted dates are made of
// nothing else.
BSTR AllocUtf16(const char* text) {
  std::u16string wide(text, text + std::strlen(text));
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

}  // namespace

// Leaves *text null when the settings are not a JSON object, the encoding is missing or unknown,
// the zone is unknown where one is needed, or the date cannot be split. Otherwise the caller must
// free the BSTR.
void FormatDateValue(double date, const BString& timeInfo, BSTR* text) {
  if (text == nullptr) return;
  *text = nullptr;
  rapidjson::Document info;
  const std::string json = timeInfo.ToUtf8();
  if (!i3slib::utl::parse_json_document(json, info, i3slib::utl::Archive_in::k_max_depth).ok() || !info.IsObject())
    return;
  bool hasEncoding = false, hasZone = false;
  const std::string encoding = StringMember(info, "timeEncoding", &hasEncoding);
  if (!hasEncoding) return;
  const std::string zone = StringMember(info, "timeZoneID", &hasZone);
  DateParts local;
  if (!OleDateToParts(date, &local)) return;
  char buffer[64];
  if (EqualsNoCase(encoding, "UTC")) {
    DateParts utc = local;
    // An empty zone counts as UTC here, and the parts are used as they are.
    if (!zone.empty() && !EqualsNoCase(zone, "UTC")) {
      int offset;
      if (!ZoneOffsetMinutes(zone, &offset)) return;
      // An OLE date counts days, so minutes are divided by 1440 before they are subtracted.
      if (!OleDateToParts(date - offset / 1440.0, &utc)) return;
    }
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.year, utc.month, utc.day,
                  utc.hour, utc.minute, utc.second, utc.millisecond);
    *text = AllocUtf16(buffer);
  } else if (EqualsNoCase(encoding, "localTimePlusOffset")) {
    int offset;
    // Unlike the UTC form, this one needs a zone: an empty name matches no known zone and gives no
    // text.
    if (!ZoneOffsetMinutes(zone, &offset)) return;
    // The sign is printed separately, so hours and minutes come from the magnitude: -90 would be
    // written "-01:30".
    const int magnitude = offset < 0 ? -offset : offset;
    // A zero offset is written "+00:00", as ISO 8601 asks.
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", local.year, local.month,
                  local.day, local.hour, local.minute, local.second, local.millisecond, offset < 0 ? '-' : '+',
                  magnitude / 60, magnitude % 60);
    *text = AllocUtf16(buffer);
  }
}

}  // namespace i3s
