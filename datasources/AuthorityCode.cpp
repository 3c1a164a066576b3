/*
 * Reduces a spatial reference string to one integer: the text is cut into tokens, the second is
 * read as a number, and a first token of CRS sends that number through a small table. The tokens
 * are views into the BSTR, so the string is freed only after parsing.
 */
#include "datasources/AuthorityCode.h"

#include <string_view>
#include <vector>

#include "platform/com/Bstr.h"

namespace {

bool IsDelimiter(char16_t c) { return c == u':' || c == u' '; }

// Tokens between delimiters; runs of delimiters give no empty tokens.
std::vector<std::u16string_view> SplitTokens(std::u16string_view text) {
  std::vector<std::u16string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsDelimiter(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsDelimiter(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

bool EqualsAsciiNoCase(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t c = a[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    char d = b[i];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
    // The step through unsigned char keeps a byte above 0x7F from being sign-extended.
    if (c != static_cast<char16_t>(static_cast<unsigned char>(d))) return false;
  }
  return true;
}

// Leading sign and digits as atoi reads them; values beyond 32 bits saturate.
int32_t LeadingInteger(std::u16string_view token) {
  size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == u'-' || token[i] == u'+')) negative = token[i++] == u'-';
  int64_t value = 0;
  for (; i < token.size() && token[i] >= u'0' && token[i] <= u'9'; ++i) {
    value = value * 10 + (token[i] - u'0');
    // Clamping at each digit keeps a long run of digits from overflowing 64 bits. The clamp is
    // 2147483648, one above INT32_MAX, so that its negation is exactly INT32_MIN.
    if (value > INT32_MAX) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t ParseCode(std::u16string_view text) {
  const std::vector<std::u16string_view> tokens = SplitTokens(text);
  // Tokens after the second are ignored and empty ones do not count: EPSG::4326 gives 4326, while
  // EPSG alone gives 0.
  if (tokens.size() < 2) return 0;
  if (EqualsAsciiNoCase(tokens[1], "NONE")) return 0;
  const int32_t code = LeadingInteger(tokens[1]);
  if (EqualsAsciiNoCase(tokens[0], "CRS")) {
    switch (code) {
      case 27: return 4267;
      case 83: return 4269;
      case 84: return 4326;
      default: return 0;
    }
  }
  return code;
}

}  // namespace

int32_t ParseAuthorityCode(BSTR text) {
  const int32_t code = text ? ParseCode(std::u16string_view(text, SysStringLen(text))) : 0;
  SysFreeString(text);
  return code;
}
