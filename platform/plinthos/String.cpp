/*
 * Implements a counted UTF-16 string over std::u16string: conversions from and to 8-bit text,
 * editing, searching, ordinal and case-folded comparison, and a length-prefixed stream form.
 * Terminated char16_t text enters through ViewOf, so a null pointer acts as empty text. The NoCase
 * methods share CompareFolded, EqualFolded and FindFolded, and search results pass through
 * ToIndex, which turns npos into -1. Writing through GetBuffer must be followed by ReleaseBuffer,
 * which sets the real length. Replace, ReplaceNoCase and Read build their result aside and move it
 * into text_ at the end.
 */
#include "platform/plinthos/String.h"

#include <algorithm>

#include "platform/plinthos/Resources.h"
#include "platform/windows/Utf.h"

namespace {

// Building a u16string_view from a null pointer is undefined, so null is turned into an empty view
// here.
std::u16string_view ViewOf(const char16_t* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

bool IsSpace(char16_t c) {
  // The range \t to \r also takes in \n, \v and \f.
  return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x00A0 || c == 0x3000;
}

// The first differing folded unit decides; if one text is a prefix of the other, the shorter sorts
// first. "abc" against "ABD" gives -1 at the third unit, and "ab" against "ABC" gives -1 by
// length.
int CompareFolded(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = PlinToLower(a[i]);
    const char16_t y = PlinToLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualFolded(std::u16string_view a, std::u16string_view b) {
  // The length test is cheap and spares the folding loop for texts that cannot be equal.
  return a.size() == b.size() && CompareFolded(a, b) == 0;
}

size_t FindFolded(std::u16string_view hay, std::u16string_view needle, size_t start) {
  // start is checked first because hay.size() - start is unsigned and would wrap if start were
  // larger. An empty needle passes and is found at start itself, even at the end of hay.
  if (start > hay.size() || needle.size() > hay.size() - start) return std::u16string_view::npos;
  for (size_t i = start; i + needle.size() <= hay.size(); ++i)
    if (EqualFolded(hay.substr(i, needle.size()), needle)) return i;
  return std::u16string_view::npos;
}

int ToIndex(size_t pos) { return pos == std::u16string::npos ? -1 : static_cast<int>(pos); }

}  // namespace

String::String(const char16_t* text) : text_(ViewOf(text)) {}
String::String(const char16_t* text, size_t count, CountTag)
    : text_(text ? std::u16string(text, count) : std::u16string()) {}
String::String(std::u16string_view text) : text_(text) {}
String::String(const std::u16string& text) : text_(text) {}
String::String(std::u16string&& text) noexcept : text_(std::move(text)) {}
// A negative count would become a huge size_t, so it is taken as 0.
String::String(int count, char16_t fill) : text_(static_cast<size_t>(count > 0 ? count : 0), fill) {}
String::String(const char* utf8) : text_(nimbrel::win::Utf8ToUtf16(utf8)) {}
String::String(std::string_view utf8) : text_(nimbrel::win::Utf8ToUtf16(utf8)) {}

String& String::operator=(const char16_t* text) {
  text_.assign(ViewOf(text));
  return *this;
}
String& String::operator=(std::u16string_view text) {
  text_.assign(text);
  return *this;
}

String String::FromUtf8(std::string_view utf8) { return String(nimbrel::win::Utf8ToUtf16(utf8)); }
String String::FromUtf8(const char* utf8) { return String(nimbrel::win::Utf8ToUtf16(utf8)); }
String String::FromLatin1(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  // The step through unsigned char matters where char is signed: byte 0xE9 must become U+00E9, not
  // the sign-extended 0xFFE9.
  for (char b : bytes) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(b)));
  return String(std::move(out));
}
String String::FromLatin1(const char* bytes) { return FromLatin1(bytes ? std::string_view(bytes) : std::string_view()); }

char16_t* String::GetBuffer(int minLength) {
  // Resizing, not just reserving, makes the added units part of the string, so the caller may
  // write to them. Until ReleaseBuffer is called, Length() counts these zero-filled units too. The
  // buffer never shrinks here.
  if (minLength > Length()) text_.resize(static_cast<size_t>(minLength));
  return text_.data();
}

void String::ReleaseBuffer(int newLength) {
  if (newLength < 0) {
    // The scan ends at the string's own terminator at the latest, so text that fills the whole
    // buffer keeps its full length.
    text_.resize(std::char_traits<char16_t>::length(text_.c_str()));
  } else {
    text_.resize(static_cast<size_t>(newLength));
  }
}

String& String::Append(const char16_t* text) {
  text_.append(ViewOf(text));
  return *this;
}
String& String::Append(std::u16string_view text) {
  text_.append(text);
  return *this;
}
String& String::Append(char16_t c) {
  text_.push_back(c);
  return *this;
}

void String::Insert(int position, std::u16string_view text) {
  // An out-of-range position is moved to the nearer end: -3 inserts at the front, 99 in a 5-unit
  // text appends.
  const size_t at = static_cast<size_t>(std::clamp(position, 0, Length()));
  text_.insert(at, text);
}
void String::Insert(int position, char16_t c) { Insert(position, std::u16string_view(&c, 1)); }

int String::Delete(int position, int count) {
  // A position outside the text changes nothing. A count that is too large is fine, since erase
  // stops at the end: Delete(3, 10) on "hello" leaves "hel".
  if (position >= 0 && position < Length() && count > 0) text_.erase(static_cast<size_t>(position), static_cast<size_t>(count));
  return Length();
}

int String::Compare(std::u16string_view other) const {
  // compare promises only the sign of its result, so it is reduced to exactly -1, 0 or 1, the same
  // values CompareNoCase gives.
  const int r = View().compare(other);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
int String::CompareNoCase(std::u16string_view other) const { return CompareFolded(View(), other); }
bool String::EqualsNoCase(std::u16string_view other) const { return EqualFolded(View(), other); }
bool String::StartsWith(std::u16string_view prefix) const { return View().starts_with(prefix); }
bool String::EndsWith(std::u16string_view suffix) const { return View().ends_with(suffix); }
bool String::StartsWithNoCase(std::u16string_view prefix) const {
  return prefix.size() <= text_.size() && EqualFolded(View().substr(0, prefix.size()), prefix);
}
bool String::EndsWithNoCase(std::u16string_view suffix) const {
  // The size test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return suffix.size() <= text_.size() && EqualFolded(View().substr(text_.size() - suffix.size()), suffix);
}

int String::Find(char16_t c, int start) const {
  if (start < 0 || start >= Length()) return -1;
  return ToIndex(text_.find(c, static_cast<size_t>(start)));
}
int String::Find(std::u16string_view text, int start) const {
  // Unlike the single-unit search, start may equal Length(), so that an empty text is found at the
  // very end.
  if (start < 0 || start > Length()) return -1;
  return ToIndex(text_.find(text, static_cast<size_t>(start)));
}
int String::FindNoCase(std::u16string_view text, int start) const {
  if (start < 0) return -1;
  return ToIndex(FindFolded(View(), text, static_cast<size_t>(start)));
}
int String::ReverseFind(char16_t c) const { return ToIndex(text_.rfind(c)); }
int String::ReverseFind(std::u16string_view text) const { return ToIndex(text_.rfind(text)); }
int String::FindOneOf(std::u16string_view set, int start) const {
  if (start < 0 || start >= Length()) return -1;
  return ToIndex(text_.find_first_of(set, static_cast<size_t>(start)));
}

int String::Replace(std::u16string_view from, std::u16string_view to) {
  // An empty pattern matches at every position without advancing last, so the loop below would
  // never end.
  if (from.empty()) return 0;
  int count = 0;
  size_t pos = 0;
  std::u16string out;
  size_t last = 0;
  // The search runs over the unchanged text_ and resumes after each match, so matches do not
  // overlap and inserted text is not searched again. Replacing "aa" by "b" in "aaa" gives "ba" and
  // a count of 1.
  while ((pos = text_.find(from, last)) != std::u16string::npos) {
    out.append(text_, last, pos - last);
    out.append(to);
    last = pos + from.size();
    ++count;
  }
  // Without a match, out is still empty and text_ must stay as it is; otherwise the tail after the
  // last match is added first.
  if (count > 0) {
    out.append(text_, last, std::u16string::npos);
    text_ = std::move(out);
  }
  return count;
}

int String::Replace(char16_t from, char16_t to) {
  int count = 0;
  for (auto& c : text_)
    if (c == from) {
      c = to;
      ++count;
    }
  return count;
}

int String::ReplaceFirst(std::u16string_view from, std::u16string_view to) {
  if (from.empty()) return 0;
  const size_t pos = text_.find(from);
  if (pos == std::u16string::npos) return 0;
  text_.replace(pos, from.size(), to);
  return 1;
}

int String::ReplaceNoCase(std::u16string_view from, std::u16string_view to) {
  if (from.empty()) return 0;
  int count = 0;
  std::u16string out;
  size_t last = 0;
  size_t pos;
  // Same scheme as Replace, with folded matching. Skipping from.size() units is right because
  // folding maps unit to unit, so a match has the pattern's length.
  while ((pos = FindFolded(View(), from, last)) != std::u16string_view::npos) {
    out.append(text_, last, pos - last);
    out.append(to);
    last = pos + from.size();
    ++count;
  }
  if (count > 0) {
    out.append(text_, last, std::u16string::npos);
    text_ = std::move(out);
  }
  return count;
}

int String::Remove(char16_t c) {
  const size_t before = text_.size();
  std::erase(text_, c);
  return static_cast<int>(before - text_.size());
}

int String::RemoveFirst(std::u16string_view text) { return ReplaceFirst(text, std::u16string_view()); }

String String::Left(int count) const { return String(View().substr(0, static_cast<size_t>(std::clamp(count, 0, Length())))); }
String String::Right(int count) const {
  const int n = std::clamp(count, 0, Length());
  // Clamping n to the length keeps the subtraction from going below zero.
  return String(View().substr(text_.size() - static_cast<size_t>(n)));
}
String String::Mid(int start) const {
  const int s = std::clamp(start, 0, Length());
  return String(View().substr(static_cast<size_t>(s)));
}
String String::Mid(int start, int count) const {
  const int s = std::clamp(start, 0, Length());
  // The count is limited by what is left after s, which avoids computing start + count, a sum that
  // could overflow. Mid(3, 10) on "hello" gives s = 3, n = 2 and "lo".
  const int n = std::clamp(count, 0, Length() - s);
  return String(View().substr(static_cast<size_t>(s), static_cast<size_t>(n)));
}

String& String::TrimLeft() {
  size_t i = 0;
  while (i < text_.size() && IsSpace(text_[i])) ++i;
  text_.erase(0, i);
  return *this;
}
String& String::TrimRight() {
  size_t n = text_.size();
  while (n > 0 && IsSpace(text_[n - 1])) --n;
  text_.resize(n);
  return *this;
}
// The right end goes first so that TrimLeft, which shifts the remaining units down, has fewer to
// move.
String& String::Trim() { return TrimRight().TrimLeft(); }
String& String::TrimLeft(std::u16string_view set) {
  const size_t i = text_.find_first_not_of(set);
  // npos means that no unit lies outside the set, so the whole text goes.
  text_.erase(0, i == std::u16string::npos ? text_.size() : i);
  return *this;
}
String& String::TrimRight(std::u16string_view set) {
  const size_t i = text_.find_last_not_of(set);
  text_.resize(i == std::u16string::npos ? 0 : i + 1);
  return *this;
}
String& String::Trim(std::u16string_view set) { return TrimRight(set).TrimLeft(set); }

String& String::MakeUpper() {
  // Each unit maps to exactly one unit, so the length never changes.
  for (auto& c : text_) c = PlinToUpper(c);
  return *this;
}
String& String::MakeLower() {
  for (auto& c : text_) c = PlinToLower(c);
  return *this;
}

std::string String::ToUtf8() const { return nimbrel::win::Utf16ToUtf8(View()); }

std::string String::ToAnsi() const {
  std::string out;
  out.reserve(text_.size());
  // Works per unit, so a character stored as a surrogate pair comes out as two question marks.
  for (char16_t c : text_) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

bool String::LoadStringW(HMODULE /*module*/, UINT id) {
  const auto text = nimbrel::plinthos::LoadStringResource(id);
  if (!text) {
    // The old text is dropped on failure, so callers never mistake it for the loaded string.
    text_.clear();
    return false;
  }
  text_.assign(*text);
  return true;
}

HRESULT String::Write(IStream* stream) const {
  if (!stream) return E_POINTER;
  const uint32_t n = static_cast<uint32_t>(text_.size());
  if (text_.size() > kMaxPersistedLength) return E_INVALIDARG;
  std::string bytes;
  // Length and units go into one buffer so that the stream gets a single Write call. "A" becomes
  // 01 00 00 00 41 00.
  bytes.reserve(4 + 2 * text_.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  for (char16_t c : text_) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  ULONG written = 0;
  const HRESULT hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (hr < 0) return hr;
  // A stream may report success yet take fewer bytes; that counts as a failure here.
  return written == bytes.size() ? S_OK : STG_E_WRITEFAULT;
}

namespace {
// Turns a successful but short read into STG_E_READFAULT, so callers need only test for a negative
// result.
HRESULT ReadExactly(IStream* stream, void* buffer, ULONG size) {
  ULONG got = 0;
  const HRESULT hr = stream->Read(buffer, size, &got);
  if (hr < 0) return hr;
  return got == size ? S_OK : STG_E_READFAULT;
}
}  // namespace

HRESULT String::Read(IStream* stream) {
  if (!stream) return E_POINTER;
  unsigned char header[4];
  HRESULT hr = ReadExactly(stream, header, 4);
  if (hr < 0) return hr;
  // The bytes are widened to uint32_t before shifting, since a top byte of 0x80 or more shifted by
  // 24 would not fit an int. Shifts also make the result independent of the host's byte order.
  const uint32_t n = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
  if (n > kMaxPersistedLength) return STG_E_INVALIDHEADER;
  // Read in chunks so that a length the stream cannot back is found out before
  // its storage is allocated.
  constexpr uint32_t kChunkUnits = 32768;
  std::u16string result;
  std::string bytes;
  uint32_t remaining = n;
  while (remaining > 0) {
    // A length of 70000 is read as 32768, 32768 and 4464 units.
    const uint32_t units = std::min(remaining, kChunkUnits);
    bytes.resize(size_t(units) * 2);
    hr = ReadExactly(stream, bytes.data(), units * 2);
    if (hr < 0) return hr;
    for (uint32_t i = 0; i < units; ++i)
      result.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    remaining -= units;
  }
  // text_ is replaced only after every chunk has arrived; on an earlier error return it keeps its
  // old value.
  text_ = std::move(result);
  return S_OK;
}

size_t String::Hash() const {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : text_) {
    // Mixes in a whole 16-bit unit per step, not single bytes. Case is not folded, which matches
    // the ordinal ==.
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

String operator+(const String& a, const String& b) {
  String r(a);
  // Passing the view, not a pointer, keeps units after an embedded NUL.
  r.Append(b.View());
  return r;
}
String operator+(const String& a, const char16_t* b) {
  String r(a);
  r.Append(b);
  return r;
}
String operator+(const char16_t* a, const String& b) {
  String r(a);
  r.Append(b.View());
  return r;
}
String operator+(const String& a, char16_t b) {
  String r(a);
  r.Append(b);
  return r;
}
String operator+(char16_t a, const String& b) {
  String r(std::u16string_view(&a, 1));
  r.Append(b.View());
  return r;
}
