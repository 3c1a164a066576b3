#pragma once
// Draco compression of one scene layer node mesh, with the attribute
// metadata I3S readers look for: every attribute names its role in
// "i3s-attribute-type" ("position", "normal", "uv0", "color", "uv-region",
// "feature-index"), and the feature-index attribute carries the node's
// feature ids in "i3s-feature-ids" (int32 values; ids beyond 32 bits in
// "i3s-feature-ids-64" as well, as low and high halves).
#include <cstdint>

namespace i3slib {

// What the feature-index attribute holds: nothing, the ids as 32-bit
// values, or 64-bit ids.
enum class Has_fids : int { No = 0, Yes_32 = 1, Yes_64 = 2 };

namespace utl {

// One node mesh: vertices 3t..3t+2 form triangle t; every pointer except
// positions may be null (the attribute is then left out).
struct draco_i3s_mesh {
  int32_t vertex_count = 0;
  int32_t feature_count = 0;
  const float* positions = nullptr;        // 3 per vertex
  const float* normals = nullptr;          // 3 per vertex
  const float* uvs = nullptr;              // 2 per vertex
  const uint8_t* colors = nullptr;         // 4 per vertex
  const uint16_t* uv_regions = nullptr;    // 4 per vertex
  const uint64_t* feature_ids = nullptr;   // feature_count of them
  const uint32_t* feature_index = nullptr; // per vertex: its feature's index
  // Quantisation bits of positions, texture coordinates and normals.
  int32_t position_bits = 20;
  int32_t uv_bits = 20;
  int32_t normal_bits = 20;
  // Factors x and y were multiplied by (geographic layers: metres per
  // degree); other than 1 their reciprocals are recorded as "i3s-scale_x"/
  // "i3s-scale_y", the factors readers multiply the decoded x and y by.
  double scale_x = 1.0;
  double scale_y = 1.0;
};

// Gives a new block of size bytes (null when there is none).
using draco_allocator = char* (*)(int size);

// Compresses mesh; on success *out is a block from allocate holding *size
// bytes. fast trades compression for speed. False (nothing allocated) on a
// bad mesh or a failed encoding.
bool draco_compress_mesh(const draco_i3s_mesh& mesh, draco_allocator allocate, char** out, int* size,
                         Has_fids fids, bool fast);

}  // namespace utl
}  // namespace i3slib
