#pragma once
// The archives of the scene layer library: records describe themselves once,
// in a template member
//
//     template <class Ar> void serialize(Ar& ar) {
//       ar & utl::nvp("name", name);                       // mandatory member
//       ar & utl::opt("alias", alias, std::string());      // optional, default
//       ar & utl::nvp("type", utl::enum_str(type));        // enumeration text
//       ar & utl::opt("codedValues", utl::seq(values));    // optional sequence
//     }
//
// and the same code writes them (Archive_out) and reads them (Archive_in).
//
// Writing. Members are emitted in the order of the serialize calls. An
// optional member whose value equals its default is left out unless the
// archive was created with the Write_defaults option. Values: integers,
// floating point, bool and UTF-8 strings as JSON scalars; enumerations as the
// text that to_string() gives (found by argument-dependent lookup beside the
// enumeration); records (types with serialize) as objects; std::vector and
// Sequence as arrays; std::array (Vec2/Vec3/Vec4) as arrays of their numbers;
// Unparsed_field as the raw JSON text it holds.
//
// Reading. Members are looked up by name, so their order in the text is free
// and unknown members are passed over. Every read step first checks the error
// state and does nothing once a fatal error is set: the first fatal error ends
// the reading of the document. Reported kinds (Json_error codes):
//   - a missing mandatory member: Missing_member, message = the member name;
//   - a value of the wrong JSON type (including null, except for floating
//     point destinations, where null reads as NaN, and for Variant and raw
//     destinations, which take any value): Wrong_type;
//   - a number that does not fit its destination: Out_of_range;
//   - malformed JSON (at construction): Syntax, location "offset N";
//   - nesting deeper than Archive_in::k_max_depth: Too_deep;
//   - an enumeration text from_string() does not know: Unknown_enum, message =
//     the text; a fixed-length array given too many elements:
//     Too_many_elements, message = the array length.
// An optional member that is absent takes its default; a null optional
// member is present (and then read as null, see above). A kind in the
// archive's tolerated set is appended to get_errors() and reading goes on;
// any other kind becomes the fatal error (code, location, message). By
// default no kind is tolerated.
//
// Unbalanced or mismatched begin/end calls are an inconsistency of the
// caller: the archive sets its second error indicator (has_internal_error)
// and the end call returns false; the bindings report that through
// report_binding_failure and go on.
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/tessaron/utl_variant.h"

namespace i3slib::utl {

// Error kinds, as bits so that a set of tolerated kinds is one word.
namespace Json_error {
constexpr int32_t Syntax = 1;
constexpr int32_t Missing_member = 2;
constexpr int32_t Wrong_type = 4;
constexpr int32_t Unknown_enum = 8;
constexpr int32_t Out_of_range = 16;
constexpr int32_t Too_deep = 32;
constexpr int32_t Too_many_elements = 128;
}  // namespace Json_error

struct Json_parse_error {
  int32_t code = 0;
  std::string location;
  std::string message;
};

// Raw JSON text held in a record and written without quoting.
struct Unparsed_field {
  std::string raw;
  bool operator==(const Unparsed_field&) const = default;
};

// Reports an end call that failed (an inconsistency between a binding and
// its archive) and returns: it never aborts.
void report_binding_failure(const char* expression, const char* signature);

class Archive_out {
 public:
  static constexpr bool is_input = false;
  enum Option : uint32_t { Write_defaults = 1u };

  explicit Archive_out(uint32_t options) : m_options(options) {}
  virtual ~Archive_out() = default;
  Archive_out(const Archive_out&) = delete;
  Archive_out& operator=(const Archive_out&) = delete;

  uint32_t get_options() const { return m_options; }
  bool writes_defaults() const { return (m_options & Write_defaults) != 0; }

  // The type name names the record for the archive; the JSON writer does not
  // put it into the text.
  virtual void begin_obj(const char* type_name) = 0;
  virtual void end_obj(const char* type_name) = 0;
  // false: the member is skipped (nothing more is written for it, not even
  // its end).
  virtual bool begin_field(const char* name) = 0;
  virtual bool end_field(const char* name) = 0;
  virtual void begin_array(size_t count) = 0;
  // Before every element but the first.
  virtual void next_array_elem() = 0;
  virtual void end_array() = 0;
  virtual void put(const Variant& value) = 0;
  virtual void put_raw(const std::string& json) = 0;
  // false once any call was out of place.
  virtual bool is_ok() const = 0;

 private:
  uint32_t m_options;
};

class Archive_in {
 public:
  static constexpr bool is_input = true;
  static constexpr int k_max_depth = 256;

  explicit Archive_in(uint32_t options) : m_options(options) {}
  virtual ~Archive_in() = default;
  Archive_in(const Archive_in&) = delete;
  Archive_in& operator=(const Archive_in&) = delete;

  uint32_t get_options() const { return m_options; }

  virtual void begin_obj(const char* type_name) = 0;
  virtual void end_obj(const char* type_name) = 0;
  // Reports Missing_member and returns false when absent.
  virtual bool begin_mandatory_field(const char* name) = 0;
  // false when absent; nothing is reported.
  virtual bool begin_optional_field(const char* name) = 0;
  virtual bool end_field(const char* name) = 0;
  // The element count; the first element (if any) is current afterwards.
  virtual size_t begin_array() = 0;
  // Moves to the next element; false when there is none.
  virtual bool next_array_elem() = 0;
  virtual void end_array() = 0;
  // value's type on entry is the type expected (Variant::Type::Empty: any);
  // on success value holds the value in that type.
  virtual void get(Variant& value) = 0;
  // The current value as JSON text (null gives the empty text).
  virtual void get_raw(std::string& json) = 0;
  // Where reading stands, as a JSON pointer ("/materialDefinitions/0/alphaMode").
  virtual std::string get_current_location() const = 0;

  // Error state.
  int32_t get_fatal_error() const { return m_fatal.code; }
  const Json_parse_error& get_fatal_error_details() const { return m_fatal; }
  bool has_internal_error() const { return m_internal_error; }
  bool has_error() const { return m_fatal.code != 0 || m_internal_error; }
  // Tolerated kinds are collected instead of ending the reading.
  void set_tolerated_errors(int32_t kinds) { m_tolerated = kinds; }
  int32_t get_tolerated_errors() const { return m_tolerated; }
  const std::vector<Json_parse_error>& get_errors() const { return m_errors; }

  // Reports a read error at the current location (see the header comment).
  void report_error(int32_t code, const std::string& message);

 protected:
  void set_internal_error() { m_internal_error = true; }
  void set_fatal(int32_t code, std::string location, std::string message);

 private:
  uint32_t m_options;
  int32_t m_tolerated = 0;
  Json_parse_error m_fatal;
  bool m_internal_error = false;
  std::vector<Json_parse_error> m_errors;
};

template <class Ar>
inline constexpr bool is_input_archive = std::is_base_of_v<Archive_in, Ar>;

// ---------------------------------------------------------------- members

template <class T>
struct Nvp {
  const char* name;
  T& value;
};
template <class T>
struct Nvp_opt {
  const char* name;
  T& value;
  T def;
};
template <class T>
struct Enum_str {
  T& value;
};
template <class C>
struct Sequence {
  C& items;
  bool operator==(const Sequence& o) const { return items == o.items; }
};

template <class T>
Nvp<T> nvp(const char* name, T& value) {
  return {name, value};
}
template <class T, class D>
Nvp_opt<T> opt(const char* name, T& value, const D& def) {
  return {name, value, T(def)};
}
template <class T>
Nvp_opt<T> opt(const char* name, T& value) {
  return {name, value, T()};
}
template <class E>
Enum_str<E> enum_str(E& value) {
  return {value};
}
template <class C>
Sequence<C> seq(C& items) {
  return {items};
}

// Enumerations handled through Enum_str, defaults for optional enumeration
// members. Enum_str wraps a reference, so an optional enumeration member
// compares and assigns through the referenced field.
template <class E>
struct Nvp_opt<Enum_str<E>> {
  const char* name;
  Enum_str<E> value;
  E def;
};
template <class E, class D>
Nvp_opt<Enum_str<E>> opt(const char* name, Enum_str<E>&& value, const D& def) {
  return {name, value, E(def)};
}
template <class C>
struct Nvp_opt<Sequence<C>> {
  const char* name;
  Sequence<C> value;
};
template <class C>
Nvp_opt<Sequence<C>> opt(const char* name, Sequence<C>&& value) {
  return {name, value};
}
// Wrappers are temporaries of the member expression; the member refers to
// them only while the expression runs.
template <class T>
Nvp<Enum_str<T>> nvp(const char* name, Enum_str<T>&& value) {
  return {name, value};
}
template <class C>
Nvp<Sequence<C>> nvp(const char* name, Sequence<C>&& value) {
  return {name, value};
}

// Records: any type with a serialize member template. The type name is
// given with I3S_SERIALIZABLE inside the record.
#define I3S_SERIALIZABLE(Name) \
  static constexpr const char* serialization_type_name() { return #Name; }

template <class T>
concept Serializable_record = requires(T& t, Archive_out& ao, Archive_in& ai) {
  t.serialize(ao);
  t.serialize(ai);
};

template <class T>
constexpr const char* type_name_of() {
  if constexpr (requires { T::serialization_type_name(); }) return T::serialization_type_name();
  else return "";
}

namespace detail {

template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

template <class T>
struct is_enum_str : std::false_type {};
template <class E>
struct is_enum_str<Enum_str<E>> : std::true_type {};
template <class T>
struct is_sequence : std::false_type {};
template <class C>
struct is_sequence<Sequence<C>> : std::true_type {};

}  // namespace detail

// ---------------------------------------------------------------- writing

template <class T>
Archive_out& operator&(Archive_out& ar, const T& value);

namespace detail {

template <class E>
void write_enum(Archive_out& ar, const E& value) {
  ar.put(Variant(std::string(to_string(value))));
}

template <class T>
void write_value(Archive_out& ar, const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    ar.put(Variant(value));
  } else if constexpr (std::is_same_v<T, Variant>) {
    ar.put(value);
  } else if constexpr (std::is_same_v<T, Unparsed_field>) {
    ar.put_raw(value.raw);
  } else if constexpr (std::is_enum_v<T>) {
    write_enum(ar, value);
  } else if constexpr (is_enum_str<std::remove_cv_t<T>>::value) {
    write_enum(ar, value.value);
  } else if constexpr (is_sequence<std::remove_cv_t<T>>::value) {
    write_value(ar, value.items);
  } else if constexpr (is_std_vector<T>::value || is_std_array<T>::value) {
    ar.begin_array(value.size());
    bool first = true;
    for (const auto& item : value) {
      if (!first) ar.next_array_elem();
      first = false;
      ar & item;
    }
    ar.end_array();
  } else if constexpr (Serializable_record<T>) {
    ar.begin_obj(type_name_of<T>());
    const_cast<T&>(value).serialize(ar);
    ar.end_obj(type_name_of<T>());
  } else {
    static_assert(sizeof(T) == 0, "type has no archive binding");
  }
}

template <class T>
bool equals_default(const T& value, const T& def) {
  return value == def;
}

template <class T>
void write_member(Archive_out& ar, const char* name, const T& value) {
  if (!ar.begin_field(name)) return;
  ar & value;
  if (!ar.end_field(name)) report_binding_failure("is_ok", "Archive_out& operator&(Archive_out&, const Nvp<T>&)");
}

}  // namespace detail

template <class T>
Archive_out& operator&(Archive_out& ar, const T& value) {
  detail::write_value(ar, value);
  return ar;
}
template <class T>
Archive_out& operator&(Archive_out& ar, const Nvp<T>& m) {
  detail::write_member(ar, m.name, m.value);
  return ar;
}
template <class T>
Archive_out& operator&(Archive_out& ar, const Nvp_opt<T>& m) {
  if (!ar.writes_defaults() && detail::equals_default<T>(m.value, m.def)) return ar;
  detail::write_member(ar, m.name, m.value);
  return ar;
}
template <class E>
Archive_out& operator&(Archive_out& ar, const Nvp_opt<Enum_str<E>>& m) {
  if (!ar.writes_defaults() && m.value.value == m.def) return ar;
  detail::write_member(ar, m.name, m.value);
  return ar;
}
template <class C>
Archive_out& operator&(Archive_out& ar, const Nvp_opt<Sequence<C>>& m) {
  if (!ar.writes_defaults() && m.value.items.empty()) return ar;
  detail::write_member(ar, m.name, m.value);
  return ar;
}

// ---------------------------------------------------------------- reading

template <class T>
Archive_in& operator&(Archive_in& ar, T& value);

namespace detail {

template <class E>
void read_enum(Archive_in& ar, E& value) {
  if (ar.has_error()) return;
  Variant text = Variant::of_type(Variant::Type::String);
  ar.get(text);
  if (ar.has_error()) return;
  if (!from_string(text.get_string(), &value)) ar.report_error(Json_error::Unknown_enum, text.get_string());
}

template <class T>
void read_vector(Archive_in& ar, T& items) {
  items.clear();
  const size_t n = ar.begin_array();
  if (n > 0 && !ar.has_error()) {
    items.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0 && !ar.next_array_elem()) break;
      ar & items[i];
      if (ar.has_error()) break;
    }
  }
  ar.end_array();
}

// Fixed length N: fewer elements keep the remaining positions, more elements
// are all skipped and reported as Too_many_elements with N as message.
template <class T, size_t N>
void read_fixed(Archive_in& ar, std::array<T, N>& items) {
  const size_t n = ar.begin_array();
  if (ar.has_error()) return;
  if (n > N) {
    while (ar.next_array_elem()) {
    }
    ar.end_array();  // the error is located at the array itself
    ar.report_error(Json_error::Too_many_elements, std::to_string(N));
    return;
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (i > 0 && !ar.next_array_elem()) break;
      ar & items[i];
      if (ar.has_error()) break;
    }
  }
  ar.end_array();
}

template <class T>
void read_value(Archive_in& ar, T& value) {
  if (ar.has_error()) return;
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    Variant v = Variant::of_type(Variant::type_of<T>());
    ar.get(v);
    if (!ar.has_error()) value = v.template get<T>();
  } else if constexpr (std::is_same_v<T, Variant>) {
    Variant v;
    ar.get(v);
    if (!ar.has_error()) value = std::move(v);
  } else if constexpr (std::is_same_v<T, Unparsed_field>) {
    ar.get_raw(value.raw);
  } else if constexpr (std::is_enum_v<T>) {
    read_enum(ar, value);
  } else if constexpr (is_enum_str<std::remove_cv_t<T>>::value) {
    read_enum(ar, value.value);
  } else if constexpr (is_sequence<std::remove_cv_t<T>>::value) {
    read_value(ar, value.items);
  } else if constexpr (is_std_vector<T>::value) {
    read_vector(ar, value);
  } else if constexpr (is_std_array<T>::value) {
    read_fixed(ar, value);
  } else if constexpr (Serializable_record<T>) {
    ar.begin_obj(type_name_of<T>());
    if (!ar.has_error()) value.serialize(ar);
    ar.end_obj(type_name_of<T>());
  } else {
    static_assert(sizeof(T) == 0, "type has no archive binding");
  }
}

template <class T>
void read_present_member(Archive_in& ar, const char* name, T&& value) {
  ar & value;
  if (!ar.end_field(name)) report_binding_failure("is_ok", "Archive_in& operator&(Archive_in&, const Nvp<T>&)");
}

}  // namespace detail

template <class T>
Archive_in& operator&(Archive_in& ar, T& value) {
  detail::read_value(ar, value);
  return ar;
}
template <class T>
Archive_in& operator&(Archive_in& ar, const Nvp<T>& m) {
  if (ar.has_error()) return ar;
  if (ar.begin_mandatory_field(m.name)) detail::read_present_member(ar, m.name, m.value);
  return ar;
}
template <class T>
Archive_in& operator&(Archive_in& ar, const Nvp_opt<T>& m) {
  if (ar.has_error()) return ar;
  if (ar.begin_optional_field(m.name)) detail::read_present_member(ar, m.name, m.value);
  else m.value = m.def;
  return ar;
}
template <class E>
Archive_in& operator&(Archive_in& ar, const Nvp_opt<Enum_str<E>>& m) {
  if (ar.has_error()) return ar;
  if (ar.begin_optional_field(m.name)) detail::read_present_member(ar, m.name, m.value);
  else m.value.value = m.def;
  return ar;
}
template <class C>
Archive_in& operator&(Archive_in& ar, const Nvp_opt<Sequence<C>>& m) {
  if (ar.has_error()) return ar;
  if (ar.begin_optional_field(m.name)) detail::read_present_member(ar, m.name, m.value);
  else m.value.items.clear();
  return ar;
}

}  // namespace i3slib::utl
