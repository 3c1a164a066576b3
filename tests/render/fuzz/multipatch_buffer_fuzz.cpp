// The walk over a multipatch shape buffer, as hosts' geometries hand it
// in: the first 8 bytes are the part and point counts, the rest the
// buffer. Whatever the walk accepts is read in full.
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/graphics/GlobeTransforms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int32_t counts[2];
  std::memcpy(counts, data, 8);
  // An exact-size copy, so that a read past the buffer is caught.
  std::vector<uint8_t> buffer(data + 8, data + size);
  MultiPatchLayout layout;
  if (!WalkMultiPatchBuffer(buffer.data(), buffer.size(), counts[0], counts[1], &layout)) return 0;
  if (layout.end > buffer.size()) __builtin_trap();
  const size_t n = static_cast<size_t>(counts[1]);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    double v[3];
    std::memcpy(v, buffer.data() + layout.points + 16 * i, 16);
    std::memcpy(v + 2, buffer.data() + layout.z + 8 * i, 8);
    sum += v[0] + v[1] + v[2];
    if (layout.normalCount != 0) {
      float f[3];
      std::memcpy(f, buffer.data() + layout.normals + 12 * i, 12);
      sum += f[0];
    }
  }
  volatile double keep = sum;
  (void)keep;
  return 0;
}
