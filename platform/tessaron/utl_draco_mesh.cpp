/*
 * Builds a Draco mesh in memory from plain vertex arrays and encodes it into a block from the
 * caller's allocator. draco_compress_mesh checks the input, makes the faces and passes the arrays
 * that are present through AddAttribute, which copies the values and attaches the role metadata.
 * The encoder then runs over the finished mesh. The allocator is called after encoding has
 * succeeded, so a false return leaves the caller no block to free.
 */
#include "platform/tessaron/utl_draco_mesh.h"

#include <draco/compression/encode.h>
#include <draco/mesh/mesh.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace i3slib::utl {
namespace {

// Returns the new attribute's id, or a negative value when the mesh refuses it. Metadata passed in
// gains the role entry and then belongs to the mesh.
template <class T>
int AddAttribute(draco::Mesh* mesh, draco::GeometryAttribute::Type type, draco::DataType dataType, int components,
                 bool normalized, const T* values, int count, const char* role,
                 std::unique_ptr<draco::AttributeMetadata> metadata = nullptr) {
  draco::GeometryAttribute ga;
  ga.Init(type, nullptr, static_cast<uint8_t>(components), dataType, normalized,
          static_cast<int64_t>(sizeof(T) * components), 0);
  // The true asks for an identity mapping: point i uses value i, so count must equal the mesh's
  // point count.
  const int id = mesh->AddAttribute(ga, true, static_cast<uint32_t>(count));
  if (id < 0) return id;
  draco::PointAttribute* pa = mesh->attribute(id);
  for (int i = 0; i < count; ++i)
    pa->SetAttributeValue(draco::AttributeValueIndex(i), values + static_cast<size_t>(i) * components);
  if (!metadata) metadata = std::make_unique<draco::AttributeMetadata>();
  metadata->AddEntryString("i3s-attribute-type", role);
  mesh->AddAttributeMetadata(id, std::move(metadata));
  return id;
}

}  // namespace

bool draco_compress_mesh(const draco_i3s_mesh& m, draco_allocator allocate, char** out, int* size, Has_fids fids,
                         bool fast) {
  if (out == nullptr || size == nullptr || allocate == nullptr) return false;
  *out = nullptr;
  *size = 0;
  // Triangles are unindexed, so the vertex count must be a positive multiple of three. The
  // unsigned casts of feature_count below rely on it not being negative.
  if (m.vertex_count <= 0 || m.vertex_count % 3 != 0 || m.positions == nullptr || m.feature_count < 0) return false;
  const int n = m.vertex_count;
  draco::Mesh mesh;
  mesh.set_num_points(static_cast<uint32_t>(n));
  for (int t = 0; t < n / 3; ++t) {
    draco::Mesh::Face face = {draco::PointIndex(3 * t), draco::PointIndex(3 * t + 1), draco::PointIndex(3 * t + 2)};
    mesh.AddFace(face);
  }
  // The positions come scaled; readers multiply the decoded x and y by the
  // recorded factors, which reverse that scale.
  std::unique_ptr<draco::AttributeMetadata> scale;
  // A zero factor has no reciprocal, so then neither is recorded. If just one differs from 1, both
  // are written: factors 4 and 1 give 0.25 and 1.
  if ((m.scale_x != 1.0 || m.scale_y != 1.0) && m.scale_x != 0.0 && m.scale_y != 0.0) {
    scale = std::make_unique<draco::AttributeMetadata>();
    scale->AddEntryDouble("i3s-scale_x", 1.0 / m.scale_x);
    scale->AddEntryDouble("i3s-scale_y", 1.0 / m.scale_y);
  }
  const int pos = AddAttribute(&mesh, draco::GeometryAttribute::POSITION, draco::DT_FLOAT32, 3, false, m.positions,
                               n, "position", std::move(scale));
  int nor = -1, uv = -1;
  if (m.normals) nor = AddAttribute(&mesh, draco::GeometryAttribute::NORMAL, draco::DT_FLOAT32, 3, false, m.normals, n, "normal");
  if (m.uvs) uv = AddAttribute(&mesh, draco::GeometryAttribute::TEX_COORD, draco::DT_FLOAT32, 2, false, m.uvs, n, "uv0");
  if (m.colors) AddAttribute(&mesh, draco::GeometryAttribute::COLOR, draco::DT_UINT8, 4, true, m.colors, n, "color");
  if (m.uv_regions)
    AddAttribute(&mesh, draco::GeometryAttribute::GENERIC, draco::DT_UINT16, 4, false, m.uv_regions, n, "uv-region");
  if (fids != Has_fids::No && m.feature_index != nullptr) {
    // Each index must point into the id list written below; with feature_count 0 this rejects the
    // mesh.
    for (int i = 0; i < n; ++i)
      if (m.feature_index[i] >= static_cast<uint32_t>(m.feature_count)) return false;
    std::vector<int32_t> low(static_cast<size_t>(m.feature_count));
    std::vector<int32_t> both;
    bool wide = false;
    for (int f = 0; f < m.feature_count; ++f) {
      // Without an id array, a feature's position in the list serves as its id.
      const uint64_t id = m.feature_ids != nullptr ? m.feature_ids[f] : static_cast<uint64_t>(f);
      low[static_cast<size_t>(f)] = static_cast<int32_t>(static_cast<uint32_t>(id));
      both.push_back(static_cast<int32_t>(static_cast<uint32_t>(id)));
      both.push_back(static_cast<int32_t>(static_cast<uint32_t>(id >> 32)));
      // The test starts at bit 31 because the 32-bit list is signed: 2147483648 would read back
      // negative from it. An id of 5000000000 goes into both as low 705032704, high 1.
      if ((id >> 31) != 0) wide = true;
    }
    auto metadata = std::make_unique<draco::AttributeMetadata>();
    metadata->AddEntryIntArray("i3s-feature-ids", low);
    if (fids == Has_fids::Yes_64 && wide) metadata->AddEntryIntArray("i3s-feature-ids-64", both);
    if (AddAttribute(&mesh, draco::GeometryAttribute::GENERIC, draco::DT_UINT32, 1, false, m.feature_index, n,
                     "feature-index", std::move(metadata)) < 0)
      return false;
  }

  draco::Encoder encoder;
  // Bits are set per attribute type and apply to float data; colours, regions and feature indices
  // are integers and stay exact.
  encoder.SetAttributeQuantization(draco::GeometryAttribute::POSITION, std::clamp(m.position_bits, 1, 30));
  if (uv >= 0) encoder.SetAttributeQuantization(draco::GeometryAttribute::TEX_COORD, std::clamp(m.uv_bits, 1, 30));
  if (nor >= 0) encoder.SetAttributeQuantization(draco::GeometryAttribute::NORMAL, std::clamp(m.normal_bits, 1, 30));
  encoder.SetSpeedOptions(fast ? 7 : 3, fast ? 7 : 3);
  (void)pos;
  draco::EncoderBuffer buffer;
  if (!encoder.EncodeMeshToBuffer(mesh, &buffer).ok()) return false;
  if (buffer.size() > static_cast<size_t>(INT32_MAX)) return false;
  char* block = allocate(static_cast<int>(buffer.size()));
  if (block == nullptr) return false;
  std::memcpy(block, buffer.data(), buffer.size());
  *out = block;
  *size = static_cast<int>(buffer.size());
  return true;
}

}  // namespace i3slib::utl
