/*
 * Turns archive calls into compact JSON text and JSON text back into values. The writer sends
 * characters to the stream as each call arrives and keeps a stack of frames that decides whether a
 * value, a member or an array element may come next; a call out of order clears m_ok. The reader
 * parses the whole text up front, then pushes frames that point into the parsed document, and the
 * top frame tells which value the next read applies to. Begin and end calls must nest in both
 * directions, with a field around each member's value. Once has_error() is true, the reader's
 * begin, end and get calls leave the stack and the destination alone.
 */
#include "platform/tessaron/utl_json_archive.h"

#include "platform/tessaron/utl_json_parse.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace i3slib::utl {

// ============================================================ writer

Archive_out_json::Archive_out_json(std::ostream& out, uint32_t options) : Archive_out(options), m_out(out) {}
Archive_out_json::~Archive_out_json() = default;

// The gate for everything that starts a value. The root may be written once, and a member or array
// slot takes one value. Directly inside an Object frame a value is refused, because begin_field
// has to come first.
bool Archive_out_json::begin_value() {
  if (m_stack.empty()) {
    if (m_root_written) {
      m_ok = false;
      return false;
    }
    return true;
  }
  Frame& top = m_stack.back();
  if ((top.kind == Frame::Member || top.kind == Frame::Array) && !top.filled) return true;
  m_ok = false;
  return false;
}

// Marks the slot around the finished value as filled. Containers pop their own frame before
// calling this, otherwise the mark would land on the container instead of its parent. With no
// frame left the root is complete, and the stream is flushed.
void Archive_out_json::end_value() {
  if (m_stack.empty()) {
    m_root_written = true;
    m_out.flush();
    return;
  }
  m_stack.back().filled = true;
}

void Archive_out_json::begin_obj(const char*) {
  if (!begin_value()) return;
  m_out.put('{');
  m_stack.push_back(Frame{Frame::Object, {}, 0, false});
}

void Archive_out_json::end_obj(const char*) {
  if (m_stack.empty() || m_stack.back().kind != Frame::Object) {
    m_ok = false;
    return;
  }
  m_out.put('}');
  m_stack.pop_back();
  end_value();
}

// count is tested before it is raised, so the first member gets no comma and later ones do. Names
// are not compared with earlier members: a repeated name is written twice.
bool Archive_out_json::begin_field(const char* name) {
  if (m_stack.empty() || m_stack.back().kind != Frame::Object || name == nullptr) {
    m_ok = false;
    return false;
  }
  Frame& obj = m_stack.back();
  if (obj.count++ > 0) m_out.put(',');
  write_string(name);
  m_out.put(':');
  m_stack.push_back(Frame{Frame::Member, name, 0, false});
  return true;
}

// The name has to match the one given to begin_field, which catches fields closed in the wrong
// order. A field without a value gets null, and the call then returns false.
bool Archive_out_json::end_field(const char* name) {
  if (m_stack.empty() || m_stack.back().kind != Frame::Member || name == nullptr || m_stack.back().name != name) {
    m_ok = false;
    return false;
  }
  const bool filled = m_stack.back().filled;
  if (!filled) m_out << "null";  // keep the text well-formed
  m_stack.pop_back();
  if (!filled) m_ok = false;
  return filled;
}

// The element count is not used; the length follows from the calls. The new frame starts with an
// unfilled slot, so the first element is written without next_array_elem.
void Archive_out_json::begin_array(size_t) {
  if (!begin_value()) return;
  m_out.put('[');
  m_stack.push_back(Frame{Frame::Array, {}, 0, false});
}

// Goes between elements, not before the first or after the last: begin_array, put 1,
// next_array_elem, put 2, end_array gives [1,2]. Requiring a filled slot prevents two commas in a
// row.
void Archive_out_json::next_array_elem() {
  if (m_stack.empty() || m_stack.back().kind != Frame::Array || !m_stack.back().filled) {
    m_ok = false;
    return;
  }
  m_out.put(',');
  m_stack.back().filled = false;
  ++m_stack.back().count;
}

void Archive_out_json::end_array() {
  if (m_stack.empty() || m_stack.back().kind != Frame::Array) {
    m_ok = false;
    return;
  }
  // count holds the number of commas, not of elements. An empty array gets here with count 0 and
  // an unfilled slot, which is valid and gives [].
  Frame& a = m_stack.back();
  // An element slot opened by next_array_elem and never filled would leave
  // a dangling comma.
  if (a.count > 0 && !a.filled) {
    m_out << "null";
    m_ok = false;
  }
  m_out.put(']');
  m_stack.pop_back();
  end_value();
}

namespace {

// F stays float for float values, because the shortest text depends on the type: 0.1f gives 0.1,
// while the same value widened to double would give 0.10000000149011612.
template <class F>
void write_floating(std::ostream& out, F value) {
  if (!std::isfinite(value)) {
    out << "null";
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  if (ec != std::errc()) {
    out << "null";
    return;
  }
  out.write(buffer, end - buffer);
  // std::to_chars writes 1.0 as "1", which would read back as an integer, so ".0" is added. A text
  // such as "1e+20" already has its mark and stays as it is.
  bool has_mark = false;
  for (char* p = buffer; p != end; ++p)
    if (*p == '.' || *p == 'e' || *p == 'E') has_mark = true;
  if (!has_mark) out << ".0";
}

// The error code can be ignored: the longest 64-bit integer, sign included, takes 20 characters
// and the buffer has 32.
template <class I>
void write_integer(std::ostream& out, I value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  (void)ec;
  out.write(buffer, end - buffer);
}

}  // namespace

void Archive_out_json::write_string(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  m_out.put('"');
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass
  // the test for control characters below; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': m_out << "\\\""; break;
      case '\\': m_out << "\\\\"; break;
      case '\b': m_out << "\\b"; break;
      case '\f': m_out << "\\f"; break;
      case '\n': m_out << "\\n"; break;
      case '\r': m_out << "\\r"; break;
      case '\t': m_out << "\\t"; break;
      default:
        if (c < 0x20) {
          m_out << "\\u00";
          m_out.put(kHex[c >> 4]);
          m_out.put(kHex[c & 15]);
        } else {
          m_out.put(static_cast<char>(c));
        }
    }
  }
  m_out.put('"');
}

void Archive_out_json::put(const Variant& value) {
  if (!begin_value()) return;
  using T = Variant::Type;
  // Float and Double stay separate cases so that each is written with the digits its own precision
  // needs. A type without a case here, an empty Variant included, is written as null.
  switch (value.get_type()) {
    case T::Int8:
    case T::Int16:
    case T::Int32:
    case T::Int64: write_integer(m_out, value.get_int64()); break;
    case T::Uint8:
    case T::Uint16:
    case T::Uint32:
    case T::Uint64: write_integer(m_out, value.get_uint64()); break;
    case T::Float: write_floating(m_out, value.get_float()); break;
    case T::Double: write_floating(m_out, value.get_double()); break;
    case T::Bool: m_out << (value.get_bool() ? "true" : "false"); break;
    case T::String: write_string(value.get_string()); break;
    default: m_out << "null"; break;
  }
  end_value();
}

namespace {

// true when text is exactly one JSON value (white space around it allowed).
bool is_single_json_value(const std::string& text) {
  // Parses into a throwaway document under the reader's nesting limit. The depth is counted from
  // the root of this text, not from the place where it will be inserted.
  rapidjson::Document doc;
  return parse_json_document(text, doc, Archive_in::k_max_depth).ok();
}

}  // namespace

void Archive_out_json::put_raw(const std::string& json) {
  if (!begin_value()) return;
  // Tested before the parse, because an empty text is not a JSON value; here it stands for null
  // and leaves m_ok as it is.
  if (json.empty()) {
    m_out << "null";
  } else if (is_single_json_value(json)) {
    m_out << json;
  } else {
    write_string(json);
    m_ok = false;
  }
  end_value();
}

// ============================================================ reader

namespace {

using Value = rapidjson::Value;

}  // namespace

// The parsed document and the path of open containers from its root to the current position. The
// frames hold pointers into doc, so doc must not change while they exist.
struct Archive_in_json_dom::Impl {
  struct Frame {
    enum Kind { Root, Object, Member, Array } kind;
    const Value* value;  // the object, the member's value, or the array
    std::string name;    // member name
    rapidjson::SizeType index = 0;
  };
  rapidjson::Document doc;
  std::vector<Frame> stack;

  // The value that the next read applies to; null past the end of an array.
  const Value* current() const {
    // The stack is empty only when parsing failed, since no end call pops the Root frame.
    if (stack.empty()) return nullptr;
    const Frame& f = stack.back();
    // An array frame yields the element at index. The other kinds yield their own value, so a read
    // inside an object with no field open sees the whole object.
    if (f.kind == Frame::Array) return f.index < f.value->Size() ? &(*f.value)[f.index] : nullptr;
    return f.value;
  }
};

Archive_in_json_dom::Archive_in_json_dom(const std::string& utf8_text, uint32_t options)
    : Archive_in(options), m_impl(std::make_unique<Impl>()) {
  const Json_parse_result parsed = parse_json_document(utf8_text, m_impl->doc, k_max_depth);
  if (!parsed.ok()) {
    const std::string location = "offset " + std::to_string(parsed.offset);
    // Too much nesting keeps its own error kind; the other failures, text after the root value
    // included, are reported as Syntax.
    if (parsed.status == Json_parse_result::Status::Too_deep)
      set_fatal(Json_error::Too_deep, location, "nesting deeper than " + std::to_string(k_max_depth));
    else
      set_fatal(Json_error::Syntax, location, parsed.message);
    return;
  }
  m_impl->stack.push_back(Impl::Frame{Impl::Frame::Root, &m_impl->doc, {}, 0});
}

// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
Archive_in_json_dom::~Archive_in_json_dom() = default;

void Archive_in_json_dom::begin_obj(const char*) {
  if (has_error()) return;
  const Value* v = m_impl->current();
  if (v == nullptr || !v->IsObject()) {
    report_error(Json_error::Wrong_type, "object expected");
    return;
  }
  m_impl->stack.push_back(Impl::Frame{Impl::Frame::Object, v, {}, 0});
}

void Archive_in_json_dom::end_obj(const char*) {
  if (has_error()) return;
  if (m_impl->stack.empty() || m_impl->stack.back().kind != Impl::Frame::Object) {
    set_internal_error();
    return;
  }
  m_impl->stack.pop_back();
}

// Looks the member up by name, so the order of members in the text does not matter and members
// nobody asks for raise no error. A false result pushes no frame: end_field must then not be
// called, or it would meet the Object frame and set an internal error.
bool Archive_in_json_dom::begin_field(const char* name, bool mandatory) {
  if (has_error()) return false;
  if (name == nullptr || m_impl->stack.empty() || m_impl->stack.back().kind != Impl::Frame::Object) {
    set_internal_error();
    return false;
  }
  const Value& obj = *m_impl->stack.back().value;
  auto it = obj.FindMember(rapidjson::StringRef(name));
  if (it == obj.MemberEnd()) {
    if (mandatory) report_error(Json_error::Missing_member, name);
    return false;
  }
  m_impl->stack.push_back(Impl::Frame{Impl::Frame::Member, &it->value, name, 0});
  return true;
}

bool Archive_in_json_dom::begin_mandatory_field(const char* name) { return begin_field(name, true); }
bool Archive_in_json_dom::begin_optional_field(const char* name) { return begin_field(name, false); }

bool Archive_in_json_dom::end_field(const char* name) {
  // After an error nothing balances any more, and nothing is read either.
  if (has_error()) return true;
  auto& stack = m_impl->stack;
  if (stack.empty() || stack.back().kind != Impl::Frame::Member || name == nullptr || stack.back().name != name) {
    set_internal_error();
    return false;
  }
  stack.pop_back();
  return true;
}

// Returns 0 for an empty array as well as on an error. The empty array still pushes a frame and
// needs its end_array; a value of the wrong type pushes none.
size_t Archive_in_json_dom::begin_array() {
  if (has_error()) return 0;
  const Value* v = m_impl->current();
  if (v == nullptr || !v->IsArray()) {
    report_error(Json_error::Wrong_type, "array expected");
    return 0;
  }
  m_impl->stack.push_back(Impl::Frame{Impl::Frame::Array, v, {}, 0});
  return v->Size();
}

// The first element is current right after begin_array, so this steps to the second. With three
// elements the calls return true, true, false; index then stands at 3 and current() gives null.
bool Archive_in_json_dom::next_array_elem() {
  if (has_error()) return false;
  auto& stack = m_impl->stack;
  if (stack.empty() || stack.back().kind != Impl::Frame::Array) {
    set_internal_error();
    return false;
  }
  Impl::Frame& f = stack.back();
  if (f.index >= f.value->Size()) return false;
  ++f.index;
  return f.index < f.value->Size();
}

void Archive_in_json_dom::end_array() {
  if (has_error()) return;
  auto& stack = m_impl->stack;
  if (stack.empty() || stack.back().kind != Impl::Frame::Array) {
    set_internal_error();
    return;
  }
  stack.pop_back();
}

namespace {

const char* json_type_name(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return "boolean";
    case rapidjson::kObjectType: return "object";
    case rapidjson::kArrayType: return "array";
    case rapidjson::kStringType: return "string";
    default: return "number";
  }
}

// The JSON number as an exact integer, when it is one.
bool as_signed(const Value& v, int64_t* out) {
  // Covers numbers held as integers. The double branch below also accepts whole values written
  // with a point or exponent, so 1e3 reads as 1000 while 1.5 is refused.
  if (v.IsInt64()) {
    *out = v.GetInt64();
    return true;
  }
  if (v.IsDouble()) {
    const double d = v.GetDouble();
    // The lower bound, -2^63, belongs to int64_t and is included; 2^63 is one past the largest
    // value, hence the strict comparison. The test has to precede the cast, which is undefined
    // outside the range.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      *out = static_cast<int64_t>(d);
      return true;
    }
  }
  return false;
}
bool as_unsigned(const Value& v, uint64_t* out) {
  if (v.IsUint64()) {
    *out = v.GetUint64();
    return true;
  }
  if (v.IsDouble()) {
    const double d = v.GetDouble();
    // The same pattern with 2^64 as the excluded upper bound. Negative zero passes and gives 0.
    if (std::trunc(d) == d && d >= 0.0 && d < 18446744073709551616.0) {
      *out = static_cast<uint64_t>(d);
      return true;
    }
  }
  return false;
}

}  // namespace

// The type that value holds on entry selects the conversion, so callers must set it beforehand.
// When an error is reported, value keeps its old content.
void Archive_in_json_dom::get(Variant& value) {
  if (has_error()) return;
  const Value* v = m_impl->current();
  if (v == nullptr) {
    set_internal_error();
    return;
  }
  using T = Variant::Type;
  const T expected = value.get_type();
  auto wrong = [&](const char* what) {
    report_error(Json_error::Wrong_type, std::string(what) + " expected, " + json_type_name(*v) + " found");
  };
  switch (expected) {
    case T::Empty:
    case T::Reserved12:
      // Without an expected type the JSON value decides. Integers are tried from narrow to wide,
      // because 5 would pass all four tests: 5 gives int32_t, 3000000000 gives uint32_t and
      // -3000000000 gives int64_t.
      if (v->IsNull()) value = Variant();
      else if (v->IsBool()) value = Variant(v->GetBool());
      else if (v->IsString()) value = Variant(std::string(v->GetString(), v->GetStringLength()));
      else if (v->IsInt()) value = Variant(static_cast<int32_t>(v->GetInt()));
      else if (v->IsUint()) value = Variant(static_cast<uint32_t>(v->GetUint()));
      else if (v->IsInt64()) value = Variant(static_cast<int64_t>(v->GetInt64()));
      else if (v->IsUint64()) value = Variant(static_cast<uint64_t>(v->GetUint64()));
      else if (v->IsDouble()) value = Variant(v->GetDouble());
      else wrong("scalar");
      return;
    case T::Bool:
      if (v->IsBool()) value = Variant(v->GetBool());
      else wrong("boolean");
      return;
    case T::String:
      if (v->IsString()) value = Variant(std::string(v->GetString(), v->GetStringLength()));
      else wrong("string");
      return;
    case T::Float:
    case T::Double: {
      double d;
      // The counterpart of the writer, which stores NaN and infinities as null; an infinity
      // therefore comes back as NaN.
      if (v->IsNull()) d = std::numeric_limits<double>::quiet_NaN();
      else if (v->IsNumber()) d = v->GetDouble();
      else return wrong("number");
      // Doubles below the midpoint between FLT_MAX and the next power of two
      // still round to FLT_MAX; beyond it a float has no finite value.
      static const double kFloatLimit = (2.0 - std::ldexp(1.0, -24)) * std::ldexp(1.0, 127);
      if (expected == T::Double) {
        value = Variant(d);
      } else if (std::isfinite(d) && std::fabs(d) >= kFloatLimit) {
        report_error(Json_error::Out_of_range, std::to_string(d));
      } else if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
        // Needed for the largest float itself: its shortest text, 3.4028235e+38, is slightly above
        // FLT_MAX when read as a double. It is brought back to FLT_MAX here, while 3.5e38 was
        // already refused above.
        value = Variant(d < 0 ? -FLT_MAX : FLT_MAX);
      } else {
        value = Variant(static_cast<float>(d));
      }
      return;
    }
    default: break;
  }
  // Integer destinations.
  if (!v->IsNumber()) return wrong("integer");
  const bool is_signed_dest =
      expected == T::Int8 || expected == T::Int16 || expected == T::Int32 || expected == T::Int64;
  // For unsigned destinations lo stays 0. hi is unsigned so that it can hold the uint64_t maximum.
  int64_t lo = 0;
  uint64_t hi = 0;
  switch (expected) {
    case T::Int8: lo = INT8_MIN; hi = INT8_MAX; break;
    case T::Uint8: hi = UINT8_MAX; break;
    case T::Int16: lo = INT16_MIN; hi = INT16_MAX; break;
    case T::Uint16: hi = UINT16_MAX; break;
    case T::Int32: lo = INT32_MIN; hi = INT32_MAX; break;
    case T::Uint32: hi = UINT32_MAX; break;
    case T::Int64: lo = INT64_MIN; hi = INT64_MAX; break;
    default: hi = UINT64_MAX; break;
  }
  int64_t s;
  uint64_t u;
  // Negative numbers are settled here, so the rest can compare without a sign. -200 for Int8 and
  // -1 for Uint8 are both out of range, not of the wrong type.
  if (as_signed(*v, &s) && s < 0) {
    if (!is_signed_dest || s < lo) return report_error(Json_error::Out_of_range, std::to_string(s));
    Variant r = Variant::of_type(expected);
    switch (expected) {
      case T::Int8: r = Variant(static_cast<int8_t>(s)); break;
      case T::Int16: r = Variant(static_cast<int16_t>(s)); break;
      case T::Int32: r = Variant(static_cast<int32_t>(s)); break;
      default: r = Variant(s); break;
    }
    value = r;
    return;
  }
  if (!as_unsigned(*v, &u)) {
    // Tells the two reasons for failure apart: 1e30 is whole but too large, so it is out of range,
    // while 2.5 is not an integer at all. Integer texts beyond 64 bits arrive as doubles and take
    // the same path.
    if (v->IsDouble() && std::trunc(v->GetDouble()) == v->GetDouble())
      return report_error(Json_error::Out_of_range, std::to_string(v->GetDouble()));
    return wrong("integer");
  }
  // Only the upper bound is left to check, since u cannot be negative: 200 passes for Uint8 but
  // not for Int8, whose hi is 127.
  if (u > hi) return report_error(Json_error::Out_of_range, std::to_string(u));
  switch (expected) {
    case T::Int8: value = Variant(static_cast<int8_t>(u)); break;
    case T::Uint8: value = Variant(static_cast<uint8_t>(u)); break;
    case T::Int16: value = Variant(static_cast<int16_t>(u)); break;
    case T::Uint16: value = Variant(static_cast<uint16_t>(u)); break;
    case T::Int32: value = Variant(static_cast<int32_t>(u)); break;
    case T::Uint32: value = Variant(static_cast<uint32_t>(u)); break;
    case T::Int64: value = Variant(static_cast<int64_t>(u)); break;
    default: value = Variant(u); break;
  }
}

// Writes the parsed value out again instead of copying the source text, so white space is dropped
// and a number may be spelled differently. null gives an empty string, which put_raw turns back
// into null.
void Archive_in_json_dom::get_raw(std::string& json) {
  if (has_error()) return;
  const Value* v = m_impl->current();
  if (v == nullptr) {
    set_internal_error();
    return;
  }
  if (v->IsNull()) {
    json.clear();
    return;
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v->Accept(writer);
  json.assign(buffer.GetString(), buffer.GetSize());
}

// Builds a JSON Pointer such as /layers/2/name. Only Member and Array frames add a token, so at
// the root the path is empty. Since '/' separates tokens and '~' starts an escape, a member called
// a/b~c appears as /a~1b~0c.
std::string Archive_in_json_dom::get_current_location() const {
  std::string path;
  auto append = [&path](const std::string& token) {
    path.push_back('/');
    for (char c : token) {
      if (c == '~') path += "~0";
      else if (c == '/') path += "~1";
      else path.push_back(c);
    }
  };
  for (const Impl::Frame& f : m_impl->stack) {
    if (f.kind == Impl::Frame::Member) append(f.name);
    else if (f.kind == Impl::Frame::Array) append(std::to_string(f.index));
  }
  return path;
}

}  // namespace i3slib::utl
