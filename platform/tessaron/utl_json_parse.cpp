#include "platform/tessaron/utl_json_parse.h"

#include <charconv>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace i3slib::utl {
namespace {

// Forwards the parser's events to the document; numbers arrive as text
// (kParseNumbersAsStringsFlag) and are converted here.
struct Depth_limited_handler {
  rapidjson::Document& doc;
  int max_depth;
  int depth = 0;
  bool too_deep = false;

  bool Null() { return doc.Null(); }
  bool Bool(bool b) { return doc.Bool(b); }
  bool Int(int i) { return doc.Int(i); }
  bool Uint(unsigned u) { return doc.Uint(u); }
  bool Int64(int64_t i) { return doc.Int64(i); }
  bool Uint64(uint64_t u) { return doc.Uint64(u); }
  bool Double(double d) { return doc.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* end = s + n;
    bool integral = true;
    for (const char* p = s; p != end; ++p)
      if (*p == '.' || *p == 'e' || *p == 'E') integral = false;
    if (integral) {
      if (*s == '-') {
        int64_t i;
        auto r = std::from_chars(s, end, i);
        if (r.ec == std::errc() && r.ptr == end) return doc.Int64(i);
      } else {
        uint64_t u;
        auto r = std::from_chars(s, end, u);
        if (r.ec == std::errc() && r.ptr == end) return doc.Uint64(u);
      }
    }
    double d = 0.0;
    auto r = std::from_chars(s, end, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small to hold is zero (with its sign); too large is an error.
      const char* e = s;
      while (e != end && *e != 'e' && *e != 'E') ++e;
      if (e == end || e + 1 == end || e[1] != '-') return false;
      d = *s == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != end) {
      return false;
    }
    return doc.Double(d);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc.Key(s, n, copy); }
  bool StartObject() { return enter() && doc.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth;
    return doc.EndObject(n);
  }
  bool StartArray() { return enter() && doc.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth;
    return doc.EndArray(n);
  }
  bool enter() {
    if (++depth > max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  }
};

constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

}  // namespace

Json_parse_result parse_json_document(std::string_view utf8, rapidjson::Document& doc, int max_depth) {
  Json_parse_result out;
  rapidjson::Reader reader;
  rapidjson::ParseResult result;
  bool too_deep = false;
  // The text is given with its length: an embedded zero byte ends the
  // document early and is caught below as trailing content.
  rapidjson::MemoryStream memory(utf8.data(), utf8.size());
  auto generator = [&](rapidjson::Document& d) {
    Depth_limited_handler handler{d, max_depth};
    result = reader.Parse<kParseFlags>(memory, handler);
    too_deep = handler.too_deep;
    return !result.IsError();
  };
  doc.Populate(generator);
  if (result.IsError()) {
    out.status = too_deep ? Json_parse_result::Status::Too_deep : Json_parse_result::Status::Syntax;
    out.offset = result.Offset();
    out.message = rapidjson::GetParseError_En(result.Code());
    return out;
  }
  // The parser stops after the first value; anything but white space after
  // it makes the text no JSON document.
  for (size_t i = memory.Tell(); i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.status = Json_parse_result::Status::Trailing;
      out.offset = i;
      out.message = "The document root must not be followed by other values.";
      return out;
    }
  }
  return out;
}

}  // namespace i3slib::utl
