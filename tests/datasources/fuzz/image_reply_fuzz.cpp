// libFuzzer target over the conversion of image service replies: the first
// bytes choose the data kind, pixel type, band count, block size and sample
// width; the rest is the reply. Whatever the reply, the conversion writes
// only inside the tile buffer (ASan watches) and refuses short replies.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "datasources/raster/ImageServerSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static std::unique_ptr<ImageServerSource> sources[2] = {
      std::make_unique<ImageServerSource>(false, false, nullptr, nullptr, nullptr, 0),
      std::make_unique<ImageServerSource>(false, false, nullptr, nullptr, nullptr, 1)};
  ImageServerSource& source = *sources[data[0] & 1];
  source.SetServiceLayout(data[1] % 14, 1 + data[2] % 4);
  source.SetSampleLayout((data[0] & 2) != 0, (data[0] & 4) ? 6.103515625e-5 : 1.0);
  const int n = 17;  // buffer side; blocks up to n x n
  const int w = 1 + data[3] % n, h = 1 + data[4] % n;
  const int columnOffset = data[5] % (n - w + 1), rowOffset = (data[5] / 17) % (n - h + 1);
  std::vector<uint8_t> buffer(static_cast<size_t>(n) * n * 4, 0x80);
  bool hasData = false;
  source.ConvertSamples(data + 6, size - 6, buffer.data(), w, h, n, columnOffset, rowOffset, &hasData);
  return 0;
}
