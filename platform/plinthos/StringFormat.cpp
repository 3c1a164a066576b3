// printf-style formatting with char16_t formats (rules in String.h). Numbers
// go through the C library's snprintf with a rebuilt narrow conversion, under
// the "C" locale of the calling thread, so that a process locale with a
// decimal comma never leaks into texts written to the registry or to files;
// text arguments are handled here so that UTF-16 is copied without narrowing.
#include <locale.h>

#include <cstdio>
#include <string>

#include "platform/plinthos/String.h"
#include "platform/windows/Utf.h"

namespace {

// The length modifier of a conversion, which decides the type taken from the argument list. Long32
// has no case of its own below and is read as a plain int or unsigned.
enum class Size { Default, Char, Short, Long32, Int64, SizeT, PtrDiff, IntMax, LongDouble };

void Pad(std::u16string& out, std::u16string_view text, int width, bool left) {
  // A width of -1, meaning none given, yields no fill, and text longer than the width is never
  // cut. "ab" with width 5 gets 3 spaces.
  const int fill = width > static_cast<int>(text.size()) ? width - static_cast<int>(text.size()) : 0;
  if (!left) out.append(static_cast<size_t>(fill), u' ');
  out.append(text);
  if (left) out.append(static_cast<size_t>(fill), u' ');
}

// Formats one narrow conversion spec with snprintf and appends it widened
// (the output of a numeric conversion is ASCII).
template <class T>
void AppendNarrow(std::u16string& out, const std::string& spec, T value) {
  // value must have the very type that spec names, since snprintf takes it as a variadic argument
  // and cannot check it.
  char small[128];
  const int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  // snprintf returns the full length without the terminator, so n equal to the buffer size already
  // means the output was cut. In that case a second pass formats into a string of n + 1 bytes.
  if (n < static_cast<int>(sizeof small)) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(small[i]));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(big[static_cast<size_t>(i)]));
}

locale_t ClassicLocale() {
  // Created once, on first use, and kept for the life of the process, so formatting calls do not
  // allocate a locale each time.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Switches the calling thread to the "C" locale for its lifetime.
class ClassicLocaleScope {
 public:
  // uselocale returns the thread's former locale, which is kept for the destructor. If the "C"
  // locale could not be created, previous_ stays null and neither end switches anything.
  ClassicLocaleScope() : previous_(ClassicLocale() ? uselocale(ClassicLocale()) : static_cast<locale_t>(nullptr)) {}
  ~ClassicLocaleScope() {
    if (previous_) uselocale(previous_);
  }
  // A copy would restore the former locale a second time, possibly while the first scope is still
  // in use.
  ClassicLocaleScope(const ClassicLocaleScope&) = delete;
  ClassicLocaleScope& operator=(const ClassicLocaleScope&) = delete;

 private:
  locale_t previous_;
};

// Copies plain text and handles one conversion at a time: flags, width, precision, length
// modifier, then the conversion letter. Arguments are taken in that order too, a '*' width first,
// then a '*' precision, then the value, so the order of the va_arg calls must not change. The
// caller starts and ends args.
void FormatInto(std::u16string& out, const char16_t* format, va_list args) {
  if (!format) return;
  ClassicLocaleScope classic;
  const char16_t* p = format;
  while (*p) {
    if (*p != u'%') {
      out.push_back(*p++);
      continue;
    }
    // Remembered so that an unfinished or unknown conversion can be copied out as written.
    const char16_t* specStart = p++;
    if (*p == u'%') {
      out.push_back(u'%');
      ++p;
      continue;
    }
    std::string flags;
    // Flags are passed on to snprintf for numbers; left repeats the '-' for Pad, which aligns
    // characters and strings. A leading '0' is taken here, so "%05d" has flag 0 and width 5.
    bool left = false;
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
      if (*p == u'-') left = true;
      flags.push_back(static_cast<char>(*p++));
    }
    int width = -1;
    if (*p == u'*') {
      width = va_arg(args, int);
      // A negative '*' width means left alignment: -8 acts as the flag '-' with width 8.
      if (width < 0) {
        left = true;
        flags.push_back('-');
        width = -width;
      }
      ++p;
    } else if (*p >= u'0' && *p <= u'9') {
      width = 0;
      while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    }
    int precision = -1;
    if (*p == u'.') {
      ++p;
      // A '.' without digits means precision 0. A negative value from '*' fails the later >= 0
      // tests and so counts as no precision.
      precision = 0;
      if (*p == u'*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
      }
    }
    Size size = Size::Default;
    bool wideText = false, narrowText = false;
    // Longer modifiers are tested before their prefixes: hh before h, ll before l, I64 and I32
    // before I. In the other order "%lld" would be read as l followed by an unknown second l.
    if (p[0] == u'h' && p[1] == u'h') {
      size = Size::Char;
      p += 2;
    } else if (*p == u'h') {
      size = Size::Short;
      // The conversion letter is not known yet, so both meanings of h are noted: a short for %hd,
      // 8-bit text for %hs.
      narrowText = true;
      ++p;
    } else if (p[0] == u'l' && p[1] == u'l') {
      size = Size::Int64;
      p += 2;
    } else if (*p == u'l') {
      size = Size::Long32;
      wideText = true;
      ++p;
    } else if (*p == u'w') {
      wideText = true;
      ++p;
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
      size = Size::Int64;
      p += 3;
    } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
      size = Size::Long32;
      p += 3;
    } else if (*p == u'I') {
      size = Size::SizeT;
      ++p;
    } else if (*p == u'z') {
      size = Size::SizeT;
      ++p;
    } else if (*p == u't') {
      size = Size::PtrDiff;
      ++p;
    } else if (*p == u'j') {
      size = Size::IntMax;
      ++p;
    } else if (*p == u'L') {
      size = Size::LongDouble;
      ++p;
    }
    const char16_t conv = *p;
    if (conv == 0) {  // a dangling spec is printed as written
      // p stands on the terminator, so the format "50%" ends with its '%' printed, and the break
      // leaves the loop before p can pass the end.
      out.append(specStart, p);
      break;
    }
    ++p;
    // Rebuilds the conversion for snprintf without its length modifier; each case adds the one
    // that fits the value it passes. "%-8I64d" becomes "%-8lld".
    std::string spec = "%" + flags;
    if (width >= 0) spec += std::to_string(width);
    if (precision >= 0) spec += "." + std::to_string(precision);

    switch (conv) {
      case u'd':
      case u'i': {
        long long v;
        switch (size) {
          // Small integers arrive promoted to int, so the cast brings back the narrow value: 300
          // under %hhd prints 44.
          case Size::Char: v = static_cast<signed char>(va_arg(args, int)); break;
          case Size::Short: v = static_cast<short>(va_arg(args, int)); break;
          case Size::Int64: v = va_arg(args, long long); break;
          case Size::SizeT:
          case Size::PtrDiff: v = static_cast<long long>(va_arg(args, ptrdiff_t)); break;
          case Size::IntMax: v = static_cast<long long>(va_arg(args, intmax_t)); break;
          default: v = va_arg(args, int); break;  // also %ld: Windows' long is 32 bits
        }
        AppendNarrow(out, spec + "lld", v);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        unsigned long long v;
        switch (size) {
          case Size::Char: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
          case Size::Short: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
          case Size::Int64: v = va_arg(args, unsigned long long); break;
          case Size::SizeT:
          case Size::PtrDiff: v = va_arg(args, size_t); break;
          case Size::IntMax: v = static_cast<unsigned long long>(va_arg(args, uintmax_t)); break;
          // Reading 32 bits as unsigned before widening fills the upper half with zeros, so -1
          // under %x prints ffffffff and not sixteen digits.
          default: v = va_arg(args, unsigned); break;
        }
        AppendNarrow(out, spec + "ll" + static_cast<char>(conv), v);
        break;
      }
      case u'e':
      case u'E':
      case u'f':
      case u'F':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
        // A float argument arrives as a double, so only L needs another type; the l in %lf changes
        // nothing.
        if (size == Size::LongDouble)
          AppendNarrow(out, spec + "L" + static_cast<char>(conv), va_arg(args, long double));
        else
          AppendNarrow(out, spec + static_cast<char>(conv), va_arg(args, double));
        break;
      case u'p':
        AppendNarrow(out, spec + "p", va_arg(args, void*));
        break;
      case u'c':
      case u'C': {
        const int v = va_arg(args, int);
        // %c in a wide format is a wide character; %hc (and %C) a narrow one.
        const bool narrow = (conv == u'c' && narrowText) || (conv == u'C' && !wideText);
        const char16_t c = narrow ? static_cast<char16_t>(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
        // The view has a fixed length of 1, so a NUL character is added to the output like any
        // other. Precision has no effect here.
        Pad(out, std::u16string_view(&c, 1), width, left);
        break;
      }
      case u's':
      case u'S': {
        const bool narrow = (conv == u's' && narrowText) || (conv == u'S' && !wideText);
        // Holds the converted text that the view below refers to, so it must live until Pad has
        // copied it.
        std::u16string converted;
        std::u16string_view text;
        if (narrow) {
          const char* s = va_arg(args, const char*);
          if (!s) {
            text = u"(null)";
          } else {
            std::string_view bytes(s);
            // For 8-bit text the precision counts UTF-8 bytes before conversion; for wide text it
            // counts UTF-16 units.
            if (precision >= 0 && static_cast<size_t>(precision) < bytes.size()) bytes = bytes.substr(0, static_cast<size_t>(precision));
            converted = nimbrel::win::Utf8ToUtf16(bytes);
            text = converted;
          }
        } else {
          const char16_t* s = va_arg(args, const char16_t*);
          text = s ? std::u16string_view(s) : std::u16string_view(u"(null)");
          if (precision >= 0 && static_cast<size_t>(precision) < text.size()) text = text.substr(0, static_cast<size_t>(precision));
        }
        Pad(out, text, width, left);
        break;
      }
      default:  // unknown conversion: copied as written
        // No value is taken from the arguments for it, so "%y" prints as "%y" and the next
        // conversion gets the next argument.
        out.append(specStart, p);
        break;
    }
  }
}

}  // namespace

int String::FormatV(const char16_t* format, va_list args) {
  // Formatting into a separate string lets the arguments point into this string's own text, as in
  // s.Format(u"[%s]", s.c_str()). A null format leaves the string empty.
  std::u16string out;
  FormatInto(out, format, args);
  text_ = std::move(out);
  return Length();
}

int String::AppendFormatV(const char16_t* format, va_list args) {
  // Writes straight behind the existing text, so a null format changes nothing. The result is the
  // total length, not the number of units added.
  FormatInto(text_, format, args);
  return Length();
}

int String::Format(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatV(format, args);
  va_end(args);
  return n;
}

int String::AppendFormat(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = AppendFormatV(format, args);
  va_end(args);
  return n;
}

String String::Formatted(const char16_t* format, ...) {
  String s;
  va_list args;
  va_start(args, format);
  s.FormatV(format, args);
  va_end(args);
  return s;
}
