#pragma once
// UTF-8 conversions of the scene layer library. The library takes UTF-8; the
// system's text is UTF-16 ("os" text on the original platform). Both
// directions go through the platform's one converter (platform/windows/Utf.h),
// which never fails: malformed input becomes U+FFFD.
#include <cstdint>
#include <string>


namespace i3slib::utl {

std::string os_to_utf8(const std::u16string& text);
std::u16string utf8_to_os(const std::string& text);

}  // namespace i3slib::utl
