// libFuzzer target: any bytes through the JSON reader into the cook result
// (which reaches every descriptor record), with and without tolerated error
// kinds; what reads without error is written back and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "i3s/LayerCookResult.h"
#include "platform/tessaron/utl_json_archive.h"

namespace i3s = i3slib::i3s;
namespace utl = i3slib::utl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (int32_t tolerated : {0, -1}) {
    utl::Archive_in_json_dom ar(text, 0);
    ar.set_tolerated_errors(tolerated);
    i3s::LayerCookResult result;
    ar & result;
    (void)ar.get_current_location();
    if (!ar.has_error()) {
      const std::string written = i3s::to_json(result);
      i3s::LayerCookResult again;
      utl::Json_parse_error error;
      if (!i3s::from_json(written, &again, &error)) __builtin_trap();  // our own output must read back
      if (i3s::to_json(again) != written) __builtin_trap();            // and write the same text again
    }
  }
  // Raw reading of whatever value the text holds.
  utl::Archive_in_json_dom raw(text, 0);
  std::string json;
  raw.get_raw(json);
  return 0;
}
