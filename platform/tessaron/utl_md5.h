#pragma once
// MD5 (RFC 1321) of a byte string: the key of the package's name index.
#include <array>
#include <cstdint>
#include <string_view>

namespace i3slib::utl {

std::array<uint8_t, 16> md5(std::string_view bytes);

}  // namespace i3slib::utl
