/*
 * Gathers one field's values for the features of a node and lays them out as a binary attribute
 * buffer. CreateAttributeList picks the column for a field type, and the two append methods fill
 * it in feature order. A caller then asks EstimateSize for the room needed, gets it with
 * EnsureBufferCapacity and calls Serialize, which does not check the buffer's length itself. The
 * text column keeps strings and their byte counts in two vectors that must stay the same length.
 */
#include "i3s/AttributeList.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "i3s/OleDate.h"
#include "i3s/VariantNumber.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/plinthos/Utf8Util.h"

namespace i3s {

namespace {

// Copying bytes allows p to be unaligned. T is given explicitly at the calls because it decides
// how many bytes are written.
template <class T>
void PutLE(uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof(T));  // the platform is little-endian, as the format
}

// Converting a double beyond the 32-bit range is undefined, so large estimates stop at UINT32_MAX.
uint32_t Truncated(double x) { return x >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(x); }

}  // namespace

// ---------------------------------------------------------------- numbers

template <class T>
void AttributeListImpl<T>::AppendVariant(VARIANT v) {
  T value = NullValue<T>();
  // The VARIANT type decides how its bits are read; a type that is no number
  // stores the null value.
  if (v.vt != VT_NULL && !NumberOf(v, &value)) value = NullValue<T>();
  values.push_back(value);
  // The column takes over what v holds, so the caller must not free it again.
  VariantClear(&v);
}

template <class T>
void AttributeListImpl<T>::Append(const void* value) {
  T v;
  // The value may lie at an unaligned address, as in a packed record, so it is copied rather than
  // dereferenced.
  std::memcpy(&v, value, sizeof(T));
  values.push_back(v);
}

template <class T>
uint32_t AttributeListImpl<T>::EstimateSize(uint32_t* estimate) {
  const double n = static_cast<double>(values.size());
  // The 20 percent margin covers the header for long columns but not for short ones. 100 shorts
  // give 240 against an exact 204, while one double gives 9 against 16 and is raised to 16.
  uint32_t e = Truncated(1.2 * static_cast<double>(sizeof(T)) * n);
  const uint64_t exact = values.empty() ? 0 : (sizeof(T) == 8 ? 8 : 4) + sizeof(T) * values.size();
  if (e < exact) e = Truncated(static_cast<double>(exact));
  *estimate = e;
  return e;
}

template <class T>
void AttributeListImpl<T>::Serialize(uint8_t* buffer, uint32_t* size, IMemoryBlobStream* stream) {
  const auto n = static_cast<uint32_t>(values.size());
  *size = n * static_cast<uint32_t>(sizeof(T));
  if (buffer != nullptr && n != 0) {
    PutLE<uint32_t>(buffer, n);
    uint32_t start = 4;
    // Eight-byte values begin at offset 8, which keeps them aligned relative to the buffer's
    // start. Three ints take 4 + 12 = 16 bytes, three doubles 8 + 24 = 32.
    if constexpr (sizeof(T) == 8) {
      PutLE<uint32_t>(buffer + 4, 0);
      start = 8;
    }
    std::memcpy(buffer + start, values.data(), sizeof(T) * n);
    *size += start;
  }
  // Numbers need no stream, but the reference is handed over for either kind of column and must be
  // given back here too.
  if (stream != nullptr) stream->Release();
}

// The template's members are defined in this source file, so a value type that is not listed here
// would fail to link.
template class AttributeListImpl<short>;
template class AttributeListImpl<int>;
template class AttributeListImpl<unsigned int>;
template class AttributeListImpl<uint64_t>;
template class AttributeListImpl<float>;
template class AttributeListImpl<double>;

// ---------------------------------------------------------------- text

String DateToColumnText(double date) {
  // An OLE date of 0.0 is midnight of 30 December 1899; it is taken as no date.
  if (date == 0.0) return String();
  DateParts parts;
  if (!OleDateToParts(date, &parts)) return String(u"Invalid DateTime");
  return String(FormatIsoUtc(parts));
}

void AttributeListImpl<String>::AppendVariant(VARIANT v) {
  if (v.vt == VT_DATE) {
    const String text = DateToColumnText(v.date);
    Append(text.c_str());
  } else if (v.vt == VT_BSTR) {
    // A null BSTR is the empty text, not the null text.
    Append(v.bstrVal != nullptr ? static_cast<const char16_t*>(v.bstrVal) : u"");
  } else {
    // Numbers and other types are not turned into text; they become the null text.
    Append(nullptr);
  }
  VariantClear(&v);
}

void AttributeListImpl<String>::Append(const void* value) {
  if (value == nullptr) {
    values.emplace_back();
    byteCounts.push_back(0);
    return;
  }
  const auto* text = static_cast<const char16_t*>(value);
  std::string utf8;
  uint32_t count = 0;
  // A failed conversion gets count 0, so Serialize skips the string just as it skips a null.
  if (!UTF8Util::BSTR2UTF8NullTerminated(text, utf8, count)) count = 0;
  values.emplace_back(text);
  byteCounts.push_back(count);
}

uint32_t AttributeListImpl<String>::EstimateSize(uint32_t* estimate) {
  uint64_t bytes = 0;
  for (uint32_t c : byteCounts) bytes += c;
  const double n = static_cast<double>(values.size());
  // From four strings on, 6 bytes per string cover the 8-byte header and the 4-byte counts. One
  // string of 5 bytes gives 11 and is raised to the exact 8 + 4 + 5 = 17.
  uint32_t e = Truncated(1.5 * 4.0 * n + static_cast<double>(bytes));
  const uint64_t exact = values.empty() ? 0 : 8 + 4 * values.size() + bytes;
  if (e < exact) e = Truncated(static_cast<double>(exact));
  *estimate = e;
  return e;
}

void AttributeListImpl<String>::Serialize(uint8_t* buffer, uint32_t* size, IMemoryBlobStream* stream) {
  const auto n = static_cast<uint32_t>(values.size());
  *size = 4 * n;
  if (buffer != nullptr && n != 0) {
    uint32_t sum = 0;
    for (uint32_t c : byteCounts) sum += c;
    // For byte counts 3, 0 and 2 the header holds 3 and 5, the counts take 12 bytes and the
    // strings begin at offset 20, 25 bytes in total.
    PutLE<uint32_t>(buffer, n);
    PutLE<uint32_t>(buffer + 4, sum);
    for (uint32_t i = 0; i < n; ++i) PutLE<uint32_t>(buffer + 8 + 4 * i, byteCounts[i]);
    if (stream != nullptr) {
      for (uint32_t i = 0; i < n; ++i) {
        if (byteCounts[i] == 0) continue;
        std::string utf8;
        uint32_t count = 0;
        UTF8Util::BSTR2UTF8NullTerminated(values[i].c_str(), utf8, count);
        // Exactly the counted bytes, so that counts and strings agree.
        utf8.resize(byteCounts[i], '\0');
        stream->AppendBytes(reinterpret_cast<const BYTE*>(utf8.data()), byteCounts[i]);
      }
      BYTE* data = nullptr;
      DWORD length = 0;
      // The stream's whole content is copied, so it must arrive empty; earlier bytes would shift
      // the strings against their counts.
      if (SUCCEEDED(stream->GetMemory(&data, &length))) {
        if (length > 0 && data != nullptr) std::memcpy(buffer + 8 + 4 * n, data, length);
        *size = 8 + 4 * n + length;
      }
    }
  }
  // Released after the copy, because data points into the stream's memory.
  if (stream != nullptr) stream->Release();
}

// ---------------------------------------------------------------- factory

AttributeList* CreateAttributeList(uint32_t typeCode, int32_t width) {
  switch (typeCode) {
    case 0: return new AttributeListImpl<short>();
    case 1: return new AttributeListImpl<int>();
    case 2: return new AttributeListImpl<float>();
    case 3: return new AttributeListImpl<double>();
    case 4:
    case 5:
    case 10:
    case 11:
    case 12: return new AttributeListImpl<String>();
    case 6:
      // Any width other than 8 gives the 32-bit column.
      if (width == 8) return new AttributeListImpl<uint64_t>();
      return new AttributeListImpl<unsigned int>();
    default: return nullptr;
  }
}

bool EnsureBufferCapacity(uint32_t required, uint8_t** buffer, uint32_t* capacity) {
  // The capacity is recorded even when an allocation fails, so a large enough capacity does not
  // prove that a block exists.
  if (*capacity > required) return *buffer != nullptr;
  const double wanted = 1.2 * static_cast<double>(required);
  if (wanted > 4294967295.0) return false;
  auto size = static_cast<uint32_t>(wanted);
  // A first request for 100000 bytes wants 120000 and gets 131072; one for 200000 gets 240000.
  if (*capacity == 0) {
    if (size < 131072) size = 131072;
    *capacity = size;
    *buffer = static_cast<uint8_t*>(std::malloc(size));
  } else {
    *capacity = size;
    // When realloc fails the old block is still allocated, and overwriting *buffer would lose it.
    void* grown = std::realloc(*buffer, size);
    if (grown == nullptr) std::free(*buffer);
    *buffer = static_cast<uint8_t*>(grown);
  }
  return *buffer != nullptr;
}

}  // namespace i3s
