// libFuzzer target over the image service description: an accepted one is
// complete and sane.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/objectmodel/ImageService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbrel::om::ImageServiceInfo info;
  if (!nimbrel::om::ParseImageServiceDescription(std::string_view(reinterpret_cast<const char*>(data), size), &info))
    return 0;
  if (info.pixelType < 0 || info.pixelType > 10 || info.bandCount < 1 || info.bandCount > 64) std::abort();
  if (!(info.extent[2] > info.extent[0]) || !(info.extent[3] > info.extent[1]) || !(info.cellX > 0) ||
      !(info.cellY > 0) || info.wkt.empty())
    std::abort();
  return 0;
}
