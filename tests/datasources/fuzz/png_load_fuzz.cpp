// libFuzzer target over the PNG load of the map service source: any bytes
// through the in-memory data access into PngIO. A load either fails with no
// image or gives an image whose pixels can all be read.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "datasources/raster/InMemoryIODataAccess.h"
#include "platform/emissar/PngIO.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > UINT32_MAX) return 0;
  std::vector<uint8_t> copy(data, data + size);
  nimbrel::rendalia::PlinBitmap bitmap;
  nimbrel::emissar::PngIO png(0, 128);
  png.SetDrawingSurfaceRef(&bitmap);
  png.PreserveAlphaOnLoad(true);
  InMemoryIODataAccess access(copy.data(), static_cast<uint32_t>(copy.size()));
  if (png.Load(&access) != 0) {
    if (bitmap.IsValid()) std::abort();
    return 0;
  }
  uint32_t sum = 0;
  for (int y = 0; y < bitmap.Height(); ++y)
    for (int x = 0; x < bitmap.Width(); ++x) sum += bitmap.Row(y)[x];
  return sum == 0xDEADBEEF ? 0 : 0;
}
