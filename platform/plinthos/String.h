#pragma once
// String: the base library's general wide string. UTF-16 (char16_t), counted,
// so it may hold embedded NULs; c_str() is always NUL-terminated.
//
// Construction rules:
//   - char16_t text (pointer, pointer + count, u16string_view): copied as is;
//   - const char* / std::string_view: UTF-8 (the 8-bit code page of this
//     platform is UTF-8); String::FromLatin1 reads one byte per character;
//   - a null pointer makes an empty string.
//
// Comparisons: ==, != and < are ordinal (by UTF-16 unit). The "NoCase" forms
// fold each unit to lower case first (as _wcsicmp does), with the simple
// one-to-one Unicode mappings of Latin (Basic, Latin-1, Extended-A/-B,
// Extended Additional), Greek, Cyrillic, Armenian and fullwidth Latin; other
// scripts compare ordinally.
//
// Positions and lengths are counts of UTF-16 units; Find* answer -1 when the
// text is absent.
//
// Format / AppendFormat are printf-style with a char16_t format:
//   %d %i %u %x %X %o %e %E %f %F %g %G %a %A %c %p %% with flags (- + space # 0),
//   width and precision (also '*'), length modifiers h hh l ll L z j t I32 I64.
//   %s, %ls and %ws take a const char16_t* (as the wide printf of Windows);
//   %hs and %S take a const char* (UTF-8). %c and %lc take a char16_t (passed
//   as int); %hc takes a char. %ld/%li/%lu/%lx read a 32-bit value, because the
//   callers' "long" is Windows' 32-bit LONG; use %lld or %I64d for 64 bits.
//   A null string argument prints "(null)". %n is not supported.
//
// Persistence (Write/Read on an IStream), little-endian:
//   u32 N   the length in UTF-16 units
//   N x u16 the units, UTF-16LE, no terminator
// An empty string is the four bytes 00 00 00 00. Read refuses N above
// kMaxPersistedLength with STG_E_INVALIDHEADER and fails with STG_E_READFAULT
// when the stream ends early; storage is grown as data arrives, so an absurd
// length in a short stream never allocates more than the stream holds.
#include <compare>
#include <concepts>
#include <type_traits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/com/ComTypes.h"
#include "platform/windows/WinTypes.h"

// Simple one-to-one case mappings of one UTF-16 unit (see above).
char16_t PlinToUpper(char16_t c);
char16_t PlinToLower(char16_t c);

class String {
 public:
  static constexpr uint32_t kMaxPersistedLength = 0x10000000u;  // 256 Mi units

  String() = default;
  String(const char16_t* text);                       // NOLINT: implicit by design
  // count units (may hold NULs); a negative count or a null text gives "".
  template <std::integral N>
  String(const char16_t* text, N count) : String(text, Count(count), CountTag{}) {}
  String(std::u16string_view text);                   // NOLINT
  String(const std::u16string& text);                 // NOLINT
  String(std::u16string&& text) noexcept;             // NOLINT
  String(int count, char16_t fill);                   // count copies of fill
  explicit String(const char* utf8);                  // UTF-8
  explicit String(std::string_view utf8);             // UTF-8
  String(const String&) = default;
  String(String&&) noexcept = default;
  String& operator=(const String&) = default;
  String& operator=(String&&) noexcept = default;
  String& operator=(const char16_t* text);
  String& operator=(std::u16string_view text);
  String& operator=(const std::u16string& text) { return *this = std::u16string_view(text); }
  ~String() = default;

  static String FromUtf8(std::string_view utf8);
  static String FromUtf8(const char* utf8);
  static String FromLatin1(std::string_view bytes);
  static String FromLatin1(const char* bytes);

  // ---- access
  int Length() const { return static_cast<int>(text_.size()); }
  int GetLength() const { return Length(); }
  size_t size() const { return text_.size(); }
  bool IsEmpty() const { return text_.empty(); }
  void Clear() { text_.clear(); }
  void Empty() { text_.clear(); }
  const char16_t* c_str() const { return text_.c_str(); }
  const char16_t* GetString() const { return text_.c_str(); }
  operator const char16_t*() const { return text_.c_str(); }  // NOLINT
  operator std::u16string_view() const { return text_; }     // NOLINT: keeps embedded NULs
  std::u16string_view View() const { return text_; }
  const std::u16string& Str() const { return text_; }
  char16_t operator[](int index) const { return text_[static_cast<size_t>(index)]; }
  char16_t& operator[](int index) { return text_[static_cast<size_t>(index)]; }
  char16_t GetAt(int index) const { return text_[static_cast<size_t>(index)]; }
  void SetAt(int index, char16_t c) { text_[static_cast<size_t>(index)] = c; }
  // A writable buffer of at least minLength units (plus the terminator);
  // ReleaseBuffer(-1) takes the length up to the first NUL.
  char16_t* GetBuffer(int minLength);
  void ReleaseBuffer(int newLength = -1);
  void Reserve(int units) { text_.reserve(static_cast<size_t>(units < 0 ? 0 : units)); }
  void Resize(int units, char16_t fill = 0) { text_.resize(static_cast<size_t>(units < 0 ? 0 : units), fill); }

  // ---- building
  String& Append(const char16_t* text);
  template <std::integral N>
  String& Append(const char16_t* text, N count) {
    if (text) text_.append(text, Count(count));
    return *this;
  }
  String& Append(std::u16string_view text);
  String& Append(const String& text) { return Append(text.View()); }
  String& Append(char16_t c);
  String& operator+=(const char16_t* text) { return Append(text); }
  String& operator+=(std::u16string_view text) { return Append(text); }
  String& operator+=(const std::u16string& text) { return Append(std::u16string_view(text)); }
  String& operator+=(const String& text) { return Append(text.View()); }
  String& operator+=(char16_t c) { return Append(c); }
  void Insert(int position, std::u16string_view text);
  void Insert(int position, char16_t c);
  // Removes count units from position (clamped); returns the new length.
  int Delete(int position, int count = 1);

  // ---- comparison
  int Compare(std::u16string_view other) const;        // <0, 0, >0 (ordinal)
  int CompareNoCase(std::u16string_view other) const;  // <0, 0, >0
  bool Equals(std::u16string_view other) const { return View() == other; }
  bool EqualsNoCase(std::u16string_view other) const;
  bool StartsWith(std::u16string_view prefix) const;
  bool StartsWithNoCase(std::u16string_view prefix) const;
  bool EndsWith(std::u16string_view suffix) const;
  bool EndsWithNoCase(std::u16string_view suffix) const;

  // ---- searching (-1 when absent; a start outside the text finds nothing)
  int Find(char16_t c, int start = 0) const;
  int Find(std::u16string_view text, int start = 0) const;
  int Find(const char16_t* text, int start = 0) const { return Find(std::u16string_view(text ? text : u""), start); }
  int Find(const String& text, int start = 0) const { return Find(text.View(), start); }
  int FindNoCase(std::u16string_view text, int start = 0) const;
  int FindNoCase(const char16_t* text, int start = 0) const { return FindNoCase(std::u16string_view(text ? text : u""), start); }
  int FindNoCase(const String& text, int start = 0) const { return FindNoCase(text.View(), start); }
  int ReverseFind(char16_t c) const;
  int ReverseFind(std::u16string_view text) const;
  int ReverseFind(const char16_t* text) const { return ReverseFind(std::u16string_view(text ? text : u"")); }
  int ReverseFind(const String& text) const { return ReverseFind(text.View()); }
  // First position of any unit of the set, or -1.
  int FindOneOf(std::u16string_view set, int start = 0) const;
  bool Contains(std::u16string_view text) const { return Find(text) >= 0; }
  bool ContainsNoCase(std::u16string_view text) const { return FindNoCase(text) >= 0; }

  // ---- replacing; each returns the number of replacements or removals
  int Replace(std::u16string_view from, std::u16string_view to);  // all occurrences
  int Replace(char16_t from, char16_t to);
  int ReplaceFirst(std::u16string_view from, std::u16string_view to);
  int ReplaceNoCase(std::u16string_view from, std::u16string_view to);
  int Remove(char16_t c);                                         // every occurrence
  int RemoveFirst(std::u16string_view text);                      // 1 or 0

  // ---- pieces (clamped to the text)
  String Left(int count) const;
  String Right(int count) const;
  String Mid(int start) const;
  String Mid(int start, int count) const;
  String Substring(int start, int count = -1) const { return count < 0 ? Mid(start) : Mid(start, count); }

  // ---- trimming: white space is ' ', \t, \n, \v, \f, \r (and U+00A0, U+3000)
  String& Trim();
  String& TrimLeft();
  String& TrimRight();
  String& Trim(std::u16string_view set);
  String& TrimLeft(std::u16string_view set);
  String& TrimRight(std::u16string_view set);
  String& MakeUpper();
  String& MakeLower();
  String ToUpper() const { String s(*this); s.MakeUpper(); return s; }
  String ToLower() const { String s(*this); s.MakeLower(); return s; }

  // ---- formatting (see the header comment); return the new length
  int Format(const char16_t* format, ...);
  int AppendFormat(const char16_t* format, ...);
  int FormatV(const char16_t* format, va_list args);
  int AppendFormatV(const char16_t* format, va_list args);
  static String Formatted(const char16_t* format, ...);

  // ---- conversions
  std::string ToUtf8() const;
  // One byte per unit: Latin-1 characters as themselves, every other unit '?'.
  std::string ToAnsi() const;

  // ---- resources: the string of that id from the resource table (the module
  // handle names the resource module; every module serves the same table).
  // False and an empty string when the id has no string.
  bool LoadStringW(HMODULE module, UINT id);
  bool LoadStringW(UINT id) { return LoadStringW(nullptr, id); }
#ifndef LoadString
  bool LoadString(HMODULE module, UINT id) { return LoadStringW(module, id); }
  bool LoadString(UINT id) { return LoadStringW(nullptr, id); }
#endif

  // ---- persistence (layout in the header comment)
  HRESULT Write(IStream* stream) const;
  HRESULT Read(IStream* stream);

  // Hash of the units (FNV-1a), for unordered containers.
  size_t Hash() const;

 private:
  struct CountTag {};
  String(const char16_t* text, size_t count, CountTag);
  template <std::integral N>
  static size_t Count(N count) {
    if constexpr (std::is_signed_v<N>) {
      if (count < 0) return 0;
    }
    return static_cast<size_t>(count);
  }

  std::u16string text_;
};

// Ordinal comparisons; the overloads for char16_t pointers keep comparisons with
// literals from being taken as pointer comparisons.
inline bool operator==(const String& a, const String& b) { return a.View() == b.View(); }
inline bool operator==(const String& a, const char16_t* b) { return a.View() == std::u16string_view(b ? b : u""); }
inline bool operator==(const String& a, std::u16string_view b) { return a.View() == b; }
inline std::strong_ordering operator<=>(const String& a, const String& b) { return a.View() <=> b.View(); }
inline std::strong_ordering operator<=>(const String& a, const char16_t* b) { return a.View() <=> std::u16string_view(b ? b : u""); }
inline std::strong_ordering operator<=>(const String& a, std::u16string_view b) { return a.View() <=> b; }

String operator+(const String& a, const String& b);
String operator+(const String& a, const char16_t* b);
String operator+(const char16_t* a, const String& b);
String operator+(const String& a, char16_t b);
String operator+(char16_t a, const String& b);

// Ordering without case, for maps keyed by names.
struct StringLessNoCase {
  bool operator()(const String& a, const String& b) const { return a.CompareNoCase(b.View()) < 0; }
};

template <>
struct std::hash<String> {
  size_t operator()(const String& s) const noexcept { return s.Hash(); }
};
