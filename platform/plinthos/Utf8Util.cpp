/*
 * Converts between NUL-terminated or counted text and BSTRs, leaving the transcoding to the
 * nimbrel::win helpers.
 */
#include "platform/plinthos/Utf8Util.h"

#include "platform/com/Bstr.h"
#include "platform/windows/Utf.h"

bool UTF8Util::BSTR2UTF8NullTerminated(const OLECHAR* text, std::string& utf8, uint32_t& byteCount) {
  utf8.clear();
  byteCount = 0;
  if (!text) return false;
  utf8 = nimbrel::win::Utf16ToUtf8(text);
  // Counts the terminator: "ab" gives 3, and an empty text gives 1.
  byteCount = static_cast<uint32_t>(utf8.size() + 1);
  return true;
}

BSTR UTF8Util::UTF82BSTR(const char* utf8, int length) {
  if (!utf8) return nullptr;
  return UTF82BSTR(length < 0 ? std::string_view(utf8) : std::string_view(utf8, static_cast<size_t>(length)));
}

BSTR UTF8Util::UTF82BSTR(std::string_view utf8) {
  const std::u16string wide = nimbrel::win::Utf8ToUtf16(utf8);
  // Passing the length keeps embedded NULs from cutting the string short.
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}
