#pragma once
// JSON archives of the scene layer library (see utl_archive.h for the
// binding rules and the error kinds).
//
// Archive_out_json writes compact JSON (no spaces, no line breaks) to a
// stream as the calls arrive. Numbers: integers in decimal; float and double
// in their shortest text that reads back to the same value, always with a
// '.' or an exponent so that they read back as floating point ("1.0"); NaN
// and infinities, which JSON cannot hold, as null. Strings are escaped as
// JSON requires ('"', '\\' and control characters); their bytes are expected
// to be UTF-8. put_raw inserts the text as it stands when it is exactly one
// JSON value (surrounding white space allowed); any other text would change
// the structure of the document, so it is written as a JSON string instead
// and the archive is marked not ok. An empty raw text is written as null.
//
// Archive_in_json_dom parses the whole UTF-8 text into a document first
// (RapidJSON, iterative parser: deep nesting cannot overflow the stack;
// numbers converted exactly with std::from_chars, a number too large for a
// double is a syntax error; invalid UTF-8 is a syntax error; nesting deeper than
// k_max_depth is Too_deep). A text that does not parse leaves the archive in
// its error state from construction on.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/tessaron/utl_archive.h"

namespace i3slib::utl {

class Archive_out_json final : public Archive_out {
 public:
  Archive_out_json(std::ostream& out, uint32_t options);
  ~Archive_out_json() override;

  void begin_obj(const char* type_name) override;
  void end_obj(const char* type_name) override;
  bool begin_field(const char* name) override;
  bool end_field(const char* name) override;
  void begin_array(size_t count) override;
  void next_array_elem() override;
  void end_array() override;
  void put(const Variant& value) override;
  void put_raw(const std::string& json) override;
  bool is_ok() const override { return m_ok; }

 private:
  struct Frame {
    enum Kind { Object, Member, Array } kind;
    std::string name;     // member name
    size_t count = 0;     // members or elements written
    bool filled = false;  // the member's value, or the current array slot, is written
  };
  // Checks that a value may start here; false (and not ok) otherwise.
  bool begin_value();
  void end_value();
  void write_string(const std::string& text);

  std::ostream& m_out;
  std::vector<Frame> m_stack;
  bool m_root_written = false;
  bool m_ok = true;
};

class Archive_in_json_dom final : public Archive_in {
 public:
  Archive_in_json_dom(const std::string& utf8_text, uint32_t options);
  ~Archive_in_json_dom() override;

  void begin_obj(const char* type_name) override;
  void end_obj(const char* type_name) override;
  bool begin_mandatory_field(const char* name) override;
  bool begin_optional_field(const char* name) override;
  bool end_field(const char* name) override;
  size_t begin_array() override;
  bool next_array_elem() override;
  void end_array() override;
  void get(Variant& value) override;
  void get_raw(std::string& json) override;
  std::string get_current_location() const override;

 private:
  struct Impl;
  bool begin_field(const char* name, bool mandatory);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace i3slib::utl
