#pragma once
// UTF-16 <-> UTF-8 conversion. Text inside the system is UTF-16 (char16_t);
// it becomes UTF-8 only where it reaches the operating system or a file.
// Malformed input never fails: an unpaired surrogate (UTF-16) or an invalid,
// overlong, truncated or surrogate-encoding byte sequence (UTF-8) becomes
// U+FFFD, one per maximal invalid subpart as the Unicode standard recommends.
#include <string>
#include <string_view>

namespace nimbrel::win {

std::string Utf16ToUtf8(std::u16string_view text);
// A null pointer converts to an empty string.
std::string Utf16ToUtf8(const char16_t* text);
std::u16string Utf8ToUtf16(std::string_view text);
std::u16string Utf8ToUtf16(const char* text);

// Length of a NUL-terminated UTF-16 text in units (0 for null).
size_t Utf16Length(const char16_t* text);

}  // namespace nimbrel::win
