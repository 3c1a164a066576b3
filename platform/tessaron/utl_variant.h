#pragma once
// i3slib::utl::Variant: one scalar or text value of the scene layer library,
// a 16-bit type tag beside the value. It carries JSON scalars through the
// archives and attribute values from feature sources into the layer builder.
#include <cstdint>
#include <string>
#include <type_traits>

namespace i3slib::utl {

class Variant {
 public:
  // Tag numbers are part of the library's interface: callers build variants
  // by tag (feature sources convert their values with these numbers).
  enum class Type : uint16_t {
    Int8 = 0,
    Uint8 = 1,
    Int16 = 2,
    Uint16 = 3,
    Int32 = 4,
    Uint32 = 5,
    Int64 = 6,
    Uint64 = 7,
    Float = 8,
    Double = 9,
    Bool = 10,
    String = 11,  // UTF-8 text
    Reserved12 = 12,
    Empty = 13,   // no value (JSON null)
  };

  Variant() = default;
  Variant(int8_t v) : m_type(Type::Int8), m_int(v) {}
  Variant(uint8_t v) : m_type(Type::Uint8), m_uint(v) {}
  Variant(int16_t v) : m_type(Type::Int16), m_int(v) {}
  Variant(uint16_t v) : m_type(Type::Uint16), m_uint(v) {}
  Variant(int32_t v) : m_type(Type::Int32), m_int(v) {}
  Variant(uint32_t v) : m_type(Type::Uint32), m_uint(v) {}
  Variant(int64_t v) : m_type(Type::Int64), m_int(v) {}
  Variant(uint64_t v) : m_type(Type::Uint64), m_uint(v) {}
  Variant(float v) : m_type(Type::Float), m_float(v) {}
  Variant(double v) : m_type(Type::Double), m_double(v) {}
  Variant(bool v) : m_type(Type::Bool), m_bool(v) {}
  Variant(std::string v) : m_type(Type::String), m_string(std::move(v)) {}
  Variant(const char* v) : m_type(Type::String), m_string(v ? v : "") {}

  // A value of the given type holding zero (or the empty text); readers use
  // it to say which type they expect.
  static Variant of_type(Type t);

  Type get_type() const { return m_type; }
  bool is_empty() const { return m_type == Type::Empty; }
  bool is_integer() const { return m_type <= Type::Uint64; }
  bool is_signed_integer() const;
  bool is_floating() const { return m_type == Type::Float || m_type == Type::Double; }
  bool is_number() const { return is_integer() || is_floating(); }

  // Typed access; the value converted with C++ rules from whatever number the
  // variant holds (0 for text and empty values). get_string is empty unless
  // the variant holds text.
  int64_t get_int64() const;
  uint64_t get_uint64() const;
  double get_double() const;
  float get_float() const;
  bool get_bool() const { return m_type == Type::Bool ? m_bool : get_int64() != 0; }
  const std::string& get_string() const { return m_string; }

  template <class T>
  T get() const {
    if constexpr (std::is_same_v<T, bool>) return get_bool();
    else if constexpr (std::is_same_v<T, float>) return get_float();
    else if constexpr (std::is_same_v<T, double>) return get_double();
    else if constexpr (std::is_same_v<T, std::string>) return get_string();
    else if constexpr (std::is_signed_v<T>) return static_cast<T>(get_int64());
    else return static_cast<T>(get_uint64());
  }

  // The tag that a C++ value type maps to.
  template <class T>
  static constexpr Type type_of() {
    if constexpr (std::is_same_v<T, bool>) return Type::Bool;
    else if constexpr (std::is_same_v<T, float>) return Type::Float;
    else if constexpr (std::is_same_v<T, double>) return Type::Double;
    else if constexpr (std::is_same_v<T, std::string>) return Type::String;
    else if constexpr (sizeof(T) == 1) return std::is_signed_v<T> ? Type::Int8 : Type::Uint8;
    else if constexpr (sizeof(T) == 2) return std::is_signed_v<T> ? Type::Int16 : Type::Uint16;
    else if constexpr (sizeof(T) == 4) return std::is_signed_v<T> ? Type::Int32 : Type::Uint32;
    else return std::is_signed_v<T> ? Type::Int64 : Type::Uint64;
  }

  // Equality: two empty values; two booleans; two texts byte for byte; two
  // numbers by value whatever their tags (Int32 7 equals Double 7.0), exact
  // for integers, IEEE for floating point (NaN equals nothing).
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  Type m_type = Type::Empty;
  union {
    int64_t m_int = 0;
    uint64_t m_uint;
    float m_float;
    double m_double;
    bool m_bool;
  };
  std::string m_string;
};

}  // namespace i3slib::utl
