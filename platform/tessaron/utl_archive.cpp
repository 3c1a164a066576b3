#include "platform/tessaron/utl_archive.h"

#include <cstdio>

namespace i3slib::utl {

void report_binding_failure(const char* expression, const char* signature) {
  // An inconsistency between a record binding and its archive: worth a
  // trace, never worth stopping a cook for.
  std::fprintf(stderr, "i3slib: assertion '%s' failed in %s\n", expression, signature);
}

void Archive_in::set_fatal(int32_t code, std::string location, std::string message) {
  if (m_fatal.code != 0) return;  // the first error is the one that counts
  m_fatal.code = code;
  m_fatal.location = std::move(location);
  m_fatal.message = std::move(message);
}

void Archive_in::report_error(int32_t code, const std::string& message) {
  std::string location = get_current_location();
  if ((m_tolerated & code) != 0) {
    m_errors.push_back(Json_parse_error{code, std::move(location), message});
    return;
  }
  set_fatal(code, std::move(location), message);
}

}  // namespace i3slib::utl
