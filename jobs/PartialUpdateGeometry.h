#pragma once
// The plain geometry buffer of a scene layer node and the edits a partial
// update makes to it: finding the features that carry an object id, cutting
// a feature's faces out, and preparing the remaining triangles for Draco.
//
// Plain geometry buffer (little-endian; V vertices, F features; face t is the
// triangle of vertices 3t, 3t + 1, 3t + 2):
//   u32 V, u32 F; positions 3 x f32 per vertex; normals 3 x f32; texture
//   coordinates 2 x f32; colours 4 x u8; texture regions 4 x u16 (only when
//   the size leaves room for them); F u64 feature ids; F pairs of u32 face
//   ranges (first and last face, inclusive), features in face order.
// Size: 8 + 36 V (+ 8 V with texture regions) + 16 F.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tessaron/utl_draco_mesh.h"

namespace nimbrel::jobs {

// Per-vertex byte sizes of the plain buffer: positions, normals, texture
// coordinates, colours, texture regions.
inline constexpr int kPlainVertexSizes[5] = {12, 12, 8, 4, 8};

// Where the parts of a checked plain buffer lie.
struct PlainGeometryLayout {
  uint32_t vertexCount = 0;
  uint32_t featureCount = 0;
  bool regions = false;
  size_t idsOffset = 0;
  size_t rangesOffset = 0;
};

// Checks a stored buffer before anything reads through its counts: the size
// must be exactly that of its header counts, V a multiple of 3, and the face
// ranges in feature order, each within the faces and first <= last.
// vertexSizes: the layer's five per-vertex sizes (null for the plain ones);
// sizes other than those of the plain layout refuse the buffer, since the
// cut rewrites it in that layout. *why says what was wrong.
bool ReadPlainGeometryLayout(const uint8_t* buffer, size_t size, const int* vertexSizes, PlainGeometryLayout* layout,
                             std::string* why);

// The indices (ascending) of the buffer's features whose stored 64-bit id is
// id. False when there is none or the buffer does not check out.
bool IsFeatureWithin(uint64_t id, const uint8_t* buffer, size_t size, const int* vertexSizes,
                     std::vector<int>* indices);

// The mesh handed to the Draco compressor after a cut: copies of the
// remaining per-vertex data, the remaining feature ids and, per vertex, the
// index of its feature.
struct EditMesh {
  int32_t vertexCount = 0;
  int32_t featureCount = 0;
  std::vector<float> positions;
  std::vector<float> normals;
  std::vector<float> uvs;
  std::vector<uint8_t> colors;
  std::vector<uint16_t> regions;  // empty without texture regions
  std::vector<uint64_t> featureIds;
  std::vector<uint32_t> featureIndex;
  double scaleX = 1.0;
  double scaleY = 1.0;
  bool withNormals = true;  // false when the layer's compressed geometry has none

  // The compressor's record over these arrays (valid while the mesh lives).
  i3slib::utl::draco_i3s_mesh View() const;
};

// Cuts feature f's faces out of the buffer in place and fills mesh with what
// remains. Returns the new size: 8 when f was the only feature (the header
// becomes (0, 0)), 0 when the buffer does not check out or f is not one of
// its features (nothing is changed then).
size_t CutGeometry(uint8_t* buffer, size_t size, int64_t featureIndex, EditMesh* mesh);

// Scales x and y by the mesh's factors, makes short normals unit length,
// replaces NaN texture coordinates by 1.0 and drops the triangles of zero
// area (the feature ids stay).
void PrepDracoTriangles(EditMesh* mesh);

// Splits a change list at blanks into 64-bit ids; false when a token is not
// a decimal number (the list is then refused whole).
bool ParseIdList(const std::u16string& text, std::vector<uint64_t>* ids);

}  // namespace nimbrel::jobs
