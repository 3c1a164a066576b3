#pragma once
// Fixed-length vectors of the layer description (ranges, colours, factors).
// The archives write them as JSON arrays of their numbers and read at most N
// numbers back (see utl_archive.h).
#include <array>

namespace i3slib::utl {

template <class T>
using Vec2 = std::array<T, 2>;
template <class T>
using Vec3 = std::array<T, 3>;
template <class T>
using Vec4 = std::array<T, 4>;

}  // namespace i3slib::utl
