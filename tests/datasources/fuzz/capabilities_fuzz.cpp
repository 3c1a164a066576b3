// libFuzzer target over WMS capabilities: an accepted document names at
// least one map, and every box kept is inside the world and not inverted.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/objectmodel/WmsCapabilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::om::WmsCapabilities caps;
  if (!nimbrel::om::ParseWmsCapabilities(std::string_view(reinterpret_cast<const char*>(data), size), &caps)) return 0;
  if (caps.layers.empty()) std::abort();
  for (const auto& l : caps.layers) {
    if (l.name.empty()) std::abort();
    if (l.hasBox && (l.west < -180 || l.east > 180 || l.south < -90 || l.north > 90 || !(l.east > l.west) ||
                     !(l.north > l.south)))
      std::abort();
  }
  return 0;
}
