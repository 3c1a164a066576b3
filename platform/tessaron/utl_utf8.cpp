/*
 * Two forwarders that keep the platform converter's header out of the library's own header.
 */
#include "platform/tessaron/utl_utf8.h"

#include "platform/windows/Utf.h"

namespace i3slib::utl {

std::string os_to_utf8(const std::u16string& text) { return nimbrel::win::Utf16ToUtf8(text); }
std::u16string utf8_to_os(const std::string& text) { return nimbrel::win::Utf8ToUtf16(text); }

}  // namespace i3slib::utl
