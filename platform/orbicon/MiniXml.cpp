/*
 * Turns an XML text into a tree of elements and escapes strings for writing into one. Parse runs a
 * Parser over the text once: Document handles what surrounds the root and ParseElement descends
 * recursively, both moving one shared read position forward. The first failure stores its reason,
 * and null then passes up through each level, so a caller gets a whole tree or none. Attribute
 * values and character data go through Unescape, the counterpart of Escape, while CDATA is copied
 * raw.
 */
#include "platform/orbicon/MiniXml.h"

#include <cstring>

namespace orbicon::xml {

// Looks at direct children only and answers the first match in document order, or null. The
// element keeps ownership of the result.
const Element* Element::Child(const std::string& childName) const {
  for (const auto& c : children)
    if (c->name == childName) return c.get();
  return nullptr;
}

// Null means the attribute is absent; one written as a="" gives a pointer to an empty string.
const std::string* Element::Attribute(const std::string& key) const {
  auto it = attributes.find(key);
  return it == attributes.end() ? nullptr : &it->second;
}

// Works in one pass over the input, so the ampersands it inserts are not escaped again: a<b
// becomes a&lt;b. Both quote characters are replaced, which lets the result stand in an attribute
// quoted either way.
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Good for one document: the position is never rewound, and the text is held by reference, so it
// must outlive the parser.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  std::unique_ptr<Element> Document(std::string* error) {
    // U+0000 is no XML character, raw or as a reference: a text holding it
    // could not be kept whole by anything that stores C strings.
    if (s_.find('\0') != std::string::npos) return Fail(error, "NUL character");
    // The result can be ignored: an unterminated comment or prolog leaves the position on its '<',
    // where ParseElement then finds no name. After the root, the same leftover fails the
    // end-of-text test.
    SkipMisc();
    if (!At("<") || At("</")) return Fail(error, "no root element");
    auto root = ParseElement(0);
    if (!root) return Fail(error, error_);
    SkipMisc();
    if (pos_ != s_.size()) return Fail(error, "text after the root element");
    return root;
  }

 private:
  std::unique_ptr<Element> Fail(std::string* error, const std::string& why) {
    if (error) *error = why.empty() ? "malformed" : why;
    return nullptr;
  }
  // Near the end of the text compare sees a shorter piece, which is unequal, so no length check is
  // needed as long as pos_ does not pass the end.
  bool At(const char* lit) const { return s_.compare(pos_, std::strlen(lit), lit) == 0; }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || (static_cast<unsigned char>(c) >= 0x80);
  }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  // Prolog, comments and white space between elements.
  bool SkipMisc() {
    for (;;) {
      SkipSpace();
      if (At("<?")) {
        const size_t end = s_.find("?>", pos_);
        if (end == std::string::npos) return false;
        pos_ = end + 2;
      } else if (At("<!--")) {
        // The search starts after the four opening characters, so the dashes of "<!-->" cannot
        // also close the comment.
        const size_t end = s_.find("-->", pos_ + 4);
        if (end == std::string::npos) return false;
        pos_ = end + 3;
      } else {
        return true;
      }
    }
  }
  bool Name(std::string& out) {
    const size_t start = pos_;
    while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
    out = s_.substr(start, pos_ - start);
    return !out.empty();
  }
  // Decodes the five named entities and numeric references to UTF-8; anything else after '&' fails
  // the parse.
  bool Unescape(const std::string& raw, std::string& out) {
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        // Only attribute values can get here with a '<', since character data is cut before the
        // next one.
        if (raw[i] == '<') return false;
        out += raw[i];
        continue;
      }
      const size_t semi = raw.find(';', i);
      // Leaves room for nine characters between '&' and ';', enough for #x10FFFF and #1114111.
      if (semi == std::string::npos || semi - i > 10) return false;
      const std::string ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "amp") out += '&';
      else if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (ent.size() > 1 && ent[0] == '#') {
        unsigned long code = 0;
        const bool hex = ent[1] == 'x';
        const std::string digits = ent.substr(hex ? 2 : 1);
        if (digits.empty()) return false;
        for (char d : digits) {
          int v = -1;
          if (d >= '0' && d <= '9') v = d - '0';
          else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
          else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
          if (v < 0) return false;
          code = code * (hex ? 16 : 10) + unsigned(v);
          // Checked after each digit, so the next multiplication starts from a small value and
          // cannot overflow.
          if (code > 0x10FFFF) return false;
        }
        if (code == 0) return false;
        if (code < 0x80) out += char(code);
        else if (code < 0x800) {
          // For example, &#xE9; gives the bytes C3 A9: E9 >> 6 is 3, and its low six bits are 29.
          out += char(0xC0 | (code >> 6));
          out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          out += char(0xE0 | (code >> 12));
          out += char(0x80 | ((code >> 6) & 0x3F));
          out += char(0x80 | (code & 0x3F));
        } else {
          out += char(0xF0 | (code >> 18));
          out += char(0x80 | ((code >> 12) & 0x3F));
          out += char(0x80 | ((code >> 6) & 0x3F));
          out += char(0x80 | (code & 0x3F));
        }
      } else {
        return false;
      }
      // Resumes after the semicolon without rereading the output, so &amp;lt; yields the text &lt;
      // and not '<'.
      i = semi;
    }
    return true;
  }
  // Expects the position on '<' and leaves it just past the element. The root has depth 0, so 65
  // nested levels pass; the limit bounds the recursion and its stack use.
  std::unique_ptr<Element> ParseElement(int depth) {
    if (depth > 64) return Error("nesting too deep");
    ++pos_;  // '<'
    auto el = std::make_unique<Element>();
    if (!Name(el->name)) return Error("bad element name");
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unterminated start tag");
      if (At("/>")) {
        pos_ += 2;
        return el;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      std::string key;
      if (!Name(key)) return Error("bad attribute name");
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '=') return Error("attribute without value");
      ++pos_;
      SkipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return Error("unquoted attribute");
      const char q = s_[pos_++];
      // Only the quote that opened the value ends it, so the other kind may appear inside.
      const size_t end = s_.find(q, pos_);
      if (end == std::string::npos) return Error("unterminated attribute");
      std::string value;
      if (!Unescape(s_.substr(pos_, end - pos_), value)) return Error("bad attribute text");
      if (el->attributes.count(key)) return Error("duplicate attribute");
      el->attributes[key] = value;
      pos_ = end + 1;
    }
    // Content.
    for (;;) {
      if (pos_ >= s_.size()) return Error("unclosed element " + el->name);
      if (At("</")) {
        pos_ += 2;
        std::string closing;
        if (!Name(closing) || closing != el->name) return Error("mismatched end tag");
        SkipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '>') return Error("bad end tag");
        ++pos_;
        return el;
      }
      if (At("<!--")) {
        const size_t end = s_.find("-->", pos_ + 4);
        if (end == std::string::npos) return Error("unterminated comment");
        pos_ = end + 3;
        continue;
      }
      if (At("<![CDATA[")) {
        const size_t end = s_.find("]]>", pos_ + 9);
        if (end == std::string::npos) return Error("unterminated CDATA");
        // Text from all runs and CDATA sections is joined, so a<b/>c gives the text "ac" and its
        // place relative to the child is lost.
        el->text += s_.substr(pos_ + 9, end - pos_ - 9);
        pos_ = end + 3;
        continue;
      }
      // Must follow the comment and CDATA tests, which also begin with "<!".
      if (At("<?") || At("<!")) return Error("unexpected markup");
      if (s_[pos_] == '<') {
        auto child = ParseElement(depth + 1);
        // The child has already recorded the reason.
        if (!child) return nullptr;
        el->children.push_back(std::move(child));
        continue;
      }
      const size_t next = s_.find('<', pos_);
      // With no further '<' the rest is taken as text, and the next round reports the element as
      // unclosed.
      const size_t end = next == std::string::npos ? s_.size() : next;
      std::string text;
      if (!Unescape(s_.substr(pos_, end - pos_), text)) return Error("bad character data");
      el->text += text;
      pos_ = end;
    }
  }
  std::unique_ptr<Element> Error(const std::string& why) {
    if (error_.empty()) error_ = why;
    return nullptr;
  }

  const std::string& s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::unique_ptr<Element> Parse(const std::string& text, std::string* error) {
  Parser p(text);
  return p.Document(error);
}

}  // namespace orbicon::xml
