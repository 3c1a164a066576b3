#pragma once
// Small node geometry buffers for the partial update tests.
#include <cstdint>
#include <cstring>
#include <vector>

namespace nimbrel::jobs::testing {

struct Feature {
  uint64_t id;
  uint32_t faces;
};

// Vertex i of the buffer carries i as its first texture coordinate, so a cut
// shows which vertices stayed; triangles are never degenerate.
inline std::vector<uint8_t> PlainBuffer(const std::vector<Feature>& features, bool regions) {
  uint32_t faces = 0;
  for (const Feature& f : features) faces += f.faces;
  const uint32_t v = 3 * faces, f = static_cast<uint32_t>(features.size());
  std::vector<uint8_t> b(8 + 36 * v + (regions ? 8 * v : 0) + 16 * f);
  std::memcpy(b.data(), &v, 4);
  std::memcpy(b.data() + 4, &f, 4);
  uint8_t* p = b.data() + 8;
  for (uint32_t i = 0; i < v; ++i) {
    const float t = static_cast<float>(i / 3), c = static_cast<float>(i % 3);
    const float xyz[3] = {t + (c == 1 ? 1.0f : 0.0f), c == 2 ? 1.0f : 0.0f, 0.5f};
    std::memcpy(p + 12 * i, xyz, 12);
    const float n[3] = {0, 0, 1};
    std::memcpy(p + 12 * v + 12 * i, n, 12);
    const float uv[2] = {static_cast<float>(i), 0.25f};
    std::memcpy(p + 24 * v + 8 * i, uv, 8);
    const uint8_t rgba[4] = {static_cast<uint8_t>(i), 2, 3, 255};
    std::memcpy(p + 32 * v + 4 * i, rgba, 4);
    if (regions) {
      const uint16_t r[4] = {static_cast<uint16_t>(i), 0, 100, 100};
      std::memcpy(p + 36 * v + 8 * i, r, 8);
    }
  }
  uint8_t* ids = p + (36 + (regions ? 8 : 0)) * v;
  uint8_t* ranges = ids + 8 * f;
  uint32_t first = 0;
  for (uint32_t g = 0; g < f; ++g) {
    std::memcpy(ids + 8 * g, &features[g].id, 8);
    const uint32_t range[2] = {first, first + features[g].faces - 1};
    std::memcpy(ranges + 8 * g, range, 8);
    first += features[g].faces;
  }
  return b;
}

}  // namespace nimbrel::jobs::testing
