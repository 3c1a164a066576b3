#pragma once
// Parsing JSON text into a RapidJSON document, the one way every JSON reader
// of the project does it: numbers are converted with std::from_chars (exact
// and locale-free, and clear of RapidJSON 1.1's full-precision path, which
// misbehaves on some inputs), nesting is bounded so that nothing recursive
// can be driven arbitrarily deep, UTF-8 is validated, and the text must be
// exactly one JSON value with only white space around it.
#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace i3slib::utl {

struct Json_parse_result {
  enum class Status { Ok, Syntax, Too_deep, Trailing };
  Status status = Status::Ok;
  size_t offset = 0;      // where the text stopped being JSON
  std::string message;    // RapidJSON's text for Syntax
  bool ok() const { return status == Status::Ok; }
};

// Parses utf8 into doc (replacing its content). max_depth bounds the nesting
// of objects and arrays.
Json_parse_result parse_json_document(std::string_view utf8, rapidjson::Document& doc, int max_depth);

}  // namespace i3slib::utl
