#pragma once
// The base library's text conversion helpers (UTF-16 <-> UTF-8, and the
// 8-bit narrowing, which is UTF-8 here: the platform's 8-bit code page).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/ComTypes.h"
#include "platform/plinthos/String.h"

class UTF8Util {
 public:
  // UTF-8 of text up to its first NUL. byteCount is the UTF-8 length plus
  // one for the terminator (utf8.c_str() holds it); a null text gives an
  // empty utf8 and byteCount 0. Never fails for a non-null text (unpaired
  // surrogates become U+FFFD); answers false only for a null text.
  static bool BSTR2UTF8NullTerminated(const OLECHAR* text, std::string& utf8, uint32_t& byteCount);
  // A new BSTR (the caller frees it) from UTF-8 bytes; length -1 reads up to
  // the first NUL. Null for a null text.
  static BSTR UTF82BSTR(const char* utf8, int length = -1);
  static BSTR UTF82BSTR(std::string_view utf8);
};

class String816Helper {
 public:
  // The 8-bit form of a String: its UTF-8 bytes.
  static std::string convert(const String& text) { return text.ToUtf8(); }
  static std::string convert(const char16_t* text) { return String(text).ToUtf8(); }
};
