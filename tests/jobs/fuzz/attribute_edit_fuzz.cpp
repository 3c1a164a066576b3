// libFuzzer target over a node's attribute buffer: a value type, an index,
// a new value and a buffer from the fuzz bytes go through
// EditAttributeValue and CutAttributeValue. None may crash; a refused edit
// leaves the buffer as it was, and an edited buffer still checks out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jobs/AttributeBuffers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kTypes[] = {"UInt8", "UInt16", "UInt32", "UInt64", "Int16", "Int32",
                                       "Int64", "Float32", "Float64", "String", "Date", "string"};
  if (size < 6) return 0;
  const std::string type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  uint32_t index;
  std::memcpy(&index, data + 1, 4);
  index %= 64;
  const size_t valueSize = data[5] % 32;
  if (size < 6 + valueSize) return 0;
  const uint8_t* value = data + 6;
  const std::vector<uint8_t> original(data + 6 + valueSize, data + size);

  std::vector<uint8_t> b = original;
  const auto edit = nimbrel::jobs::EditAttributeValue(&b, type, index, value, valueSize);
  size_t offset = 0, length = 0;
  if (edit == nimbrel::jobs::AttributeEdit::kRefused && b != original) std::abort();
  if (edit != nimbrel::jobs::AttributeEdit::kRefused &&
      !nimbrel::jobs::LocateAttributeValue(b.data(), b.size(), type, index, &offset, &length))
    std::abort();
  std::vector<uint8_t> c = original;
  if (nimbrel::jobs::CutAttributeValue(&c, type, index)) {
    uint32_t n = 0;
    std::memcpy(&n, c.data(), 4);
    if (n > 0 && !nimbrel::jobs::LocateAttributeValue(c.data(), c.size(), type, n - 1, &offset, &length)) std::abort();
  } else if (c != original) {
    std::abort();
  }
  return 0;
}
