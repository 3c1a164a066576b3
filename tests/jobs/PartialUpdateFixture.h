/*
 * Builds node buffers byte by byte, so that tests can compare a cut buffer with known content. A
 * geometry buffer is a header of two counts, then one whole array after another for the vertices,
 * then the feature ids and their face ranges. Attribute buffers start with the number of values,
 * which has to agree with the number of features for the two to belong together. Values are copied
 * in the machine's own byte order.
 */
#pragma once
// Small node geometry buffers for the partial update tests.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nimbrel::jobs::testing {

// faces must be at least 1, because the stored range includes its last face and cannot express an
// empty one.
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
  // 36 bytes a vertex are position 12, normal 12, texture 8 and colour 4; 16 a feature are id and
  // range. Features of 1 and 2 faces give 9 vertices and 8 + 324 + 32 = 364 bytes.
  std::vector<uint8_t> b(8 + 36 * v + (regions ? 8 * v : 0) + 16 * f);
  std::memcpy(b.data(), &v, 4);
  std::memcpy(b.data() + 4, &f, 4);
  uint8_t* p = b.data() + 8;
  for (uint32_t i = 0; i < v; ++i) {
    // Triangle t has its corners at (t, 0), (t + 1, 0) and (t, 1), so vertex 4 lies at x = 2.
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
    // Both ends count: 1 and 2 faces give {0, 0} and {1, 2}.
    const uint32_t range[2] = {first, first + features[g].faces - 1};
    std::memcpy(ranges + 8 * g, range, 8);
    first += features[g].faces;
  }
  return b;
}

// An attribute buffer of fixed-size values (8-byte types padded after the
// count) and one of texts.
template <class T>
inline std::vector<uint8_t> Fixed(const std::vector<T>& values) {
  std::vector<uint8_t> b(4 + (sizeof(T) == 8 ? 4 : 0) + sizeof(T) * values.size(), 0);
  const uint32_t n = static_cast<uint32_t>(values.size());
  std::memcpy(b.data(), &n, 4);
  // An empty vector may have a null data(), which memcpy must not be given.
  if (!values.empty()) std::memcpy(b.data() + (sizeof(T) == 8 ? 8 : 4), values.data(), sizeof(T) * values.size());
  return b;
}

// Lengths come before all texts, without terminators: "ab" and "c" take 8 + 8 + 3 = 19 bytes.
inline std::vector<uint8_t> Strings(const std::vector<std::string>& values) {
  std::vector<uint8_t> b(8 + 4 * values.size());
  uint32_t n = static_cast<uint32_t>(values.size()), total = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t len = static_cast<uint32_t>(values[i].size());
    std::memcpy(b.data() + 8 + 4 * i, &len, 4);
    total += len;
  }
  std::memcpy(b.data(), &n, 4);
  std::memcpy(b.data() + 4, &total, 4);
  for (const std::string& s : values) b.insert(b.end(), s.begin(), s.end());
  return b;
}

}  // namespace nimbrel::jobs::testing
