/*
 * Reads a variant by its tag: each getter picks the union member that the tag says was written,
 * signed integers being held widened in m_int and unsigned ones in m_uint. Equality goes through
 * the same getters once both sides are known to be numbers.
 */
#include "platform/tessaron/utl_variant.h"

namespace i3slib::utl {

Variant Variant::of_type(Type t) {
  Variant v;
  v.m_type = t;
  // Serves the integer tags; the switch then makes the float, double or bool member the active
  // one.
  v.m_int = 0;
  switch (t) {
    case Type::Float: v.m_float = 0.0f; break;
    case Type::Double: v.m_double = 0.0; break;
    case Type::Bool: v.m_bool = false; break;
    default: break;
  }
  return v;
}

bool Variant::is_signed_integer() const {
  return m_type == Type::Int8 || m_type == Type::Int16 || m_type == Type::Int32 || m_type == Type::Int64;
}

int64_t Variant::get_int64() const {
  if (is_signed_integer()) return m_int;
  if (is_integer()) return static_cast<int64_t>(m_uint);
  // Drops the fraction (-2.7 gives -2); the cast is defined only while the result fits int64_t.
  if (m_type == Type::Float) return static_cast<int64_t>(m_float);
  if (m_type == Type::Double) return static_cast<int64_t>(m_double);
  if (m_type == Type::Bool) return m_bool ? 1 : 0;
  return 0;
}

uint64_t Variant::get_uint64() const {
  // A negative value wraps modulo 2^64: Int8 -1 gives 18446744073709551615.
  if (is_signed_integer()) return static_cast<uint64_t>(m_int);
  if (is_integer()) return m_uint;
  if (m_type == Type::Float) return static_cast<uint64_t>(m_float);
  if (m_type == Type::Double) return static_cast<uint64_t>(m_double);
  if (m_type == Type::Bool) return m_bool ? 1 : 0;
  return 0;
}

double Variant::get_double() const {
  if (m_type == Type::Double) return m_double;
  if (m_type == Type::Float) return m_float;
  if (is_signed_integer()) return static_cast<double>(m_int);
  if (is_integer()) return static_cast<double>(m_uint);
  if (m_type == Type::Bool) return m_bool ? 1.0 : 0.0;
  return 0.0;
}

float Variant::get_float() const {
  if (m_type == Type::Float) return m_float;
  return static_cast<float>(get_double());
}

bool operator==(const Variant& a, const Variant& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_floating() || b.is_floating()) return a.get_double() == b.get_double();
    // Without the sign test, Int32 -1 and Uint64 18446744073709551615 would compare equal through
    // get_uint64.
    const bool an = a.is_signed_integer() && a.m_int < 0;
    const bool bn = b.is_signed_integer() && b.m_int < 0;
    if (an != bn) return false;
    return a.get_uint64() == b.get_uint64();
  }
  if (a.m_type != b.m_type) return false;
  switch (a.m_type) {
    case Variant::Type::Bool: return a.m_bool == b.m_bool;
    case Variant::Type::String: return a.m_string == b.m_string;
    default: return true;  // empty (and the reserved tag)
  }
}

}  // namespace i3slib::utl
