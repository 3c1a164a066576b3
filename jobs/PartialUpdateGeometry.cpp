/*
 * A node's plain geometry buffer is checked against its own counts, searched for an object id and
 * rewritten in place without one feature, while the rest is copied into an EditMesh.
 * ReadPlainGeometryLayout must pass before the search or the cut reads any array. An index found
 * by IsFeatureWithin holds only until the next cut, because later features then move down by one.
 * PrepDracoTriangles changes the mesh alone, not the buffer, and View lends out the mesh's arrays,
 * so it belongs after the preparation. The scale factors and withNormals must be set before
 * CutGeometry, which carries them over.
 */
#include "jobs/PartialUpdateGeometry.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace nimbrel::jobs {
namespace {

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

template <class T>
std::vector<T> CopyOut(const uint8_t* p, size_t count) {
  std::vector<T> out(count);
  // The guard keeps memcpy from being given the null pointer an empty vector may hold.
  if (count) std::memcpy(out.data(), p, count * sizeof(T));
  return out;
}

// The entries of per-vertex array a (per components per vertex) without
// vertices [cutBegin, cutEnd).
template <class T>
std::vector<T> WithoutVertices(const std::vector<T>& a, size_t components, size_t cutBegin, size_t cutEnd) {
  std::vector<T> out;
  // Needs cutBegin <= cutEnd <= the vertex count; otherwise the unsigned subtraction wraps.
  out.reserve(a.size() - (cutEnd - cutBegin) * components);
  out.insert(out.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(cutBegin * components));
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(cutEnd * components), a.end());
  return out;
}

// Returns the position behind the array so that calls can be chained. An empty array does not move
// it, which is how missing texture regions take up no space.
template <class T>
uint8_t* PutArray(uint8_t* p, const std::vector<T>& a) {
  if (!a.empty()) std::memcpy(p, a.data(), a.size() * sizeof(T));
  return p + a.size() * sizeof(T);
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

}  // namespace

// *layout is written only on success. For 6 vertices and 2 features the size must be 8 + 216 + 32
// = 256, or 304 with texture regions.
bool ReadPlainGeometryLayout(const uint8_t* buffer, size_t size, const int* vertexSizes, PlainGeometryLayout* layout,
                             std::string* why) {
  auto fail = [why](const char* text) {
    if (why) *why = text;
    return false;
  };
  if (buffer == nullptr || size < 8) return fail("the geometry buffer is shorter than its header");
  // The counts are widened to 64 bits so that the size formula cannot wrap, even for the largest
  // 32-bit counts in a damaged header.
  const uint64_t v = U32(buffer);
  const uint64_t f = U32(buffer + 4);
  // The four sizes of the arrays that are always present are compared here; the fifth matters only
  // once the size shows that regions exist.
  if (vertexSizes != nullptr) {
    for (int i = 0; i < 4; ++i)
      if (vertexSizes[i] != kPlainVertexSizes[i])
        return fail("the layer's vertex attribute sizes differ from the plain geometry layout");
  }
  const uint64_t plain = 8 + 36 * v + 16 * f;
  bool regions = false;
  if (size == plain) {
    regions = false;
  } else if (size == plain + 8 * v && v > 0) {
    regions = true;
    if (vertexSizes != nullptr && vertexSizes[4] != kPlainVertexSizes[4])
      return fail("the layer's texture region size differs from the plain geometry layout");
  } else {
    return fail("the geometry buffer's size does not match its vertex and feature counts");
  }
  if (v % 3 != 0) return fail("the vertex count is not a whole number of triangles");
  const size_t idsOffset = static_cast<size_t>(8 + (36 + (regions ? 8 : 0)) * v);
  const size_t rangesOffset = idsOffset + static_cast<size_t>(8 * f);
  const uint64_t faces = v / 3;
  // Starting at -1 lets the first range begin at face 0. Each later range must begin after the
  // last face of the one before, so ranges cannot overlap, though gaps between them are accepted.
  int64_t previousLast = -1;
  for (uint64_t g = 0; g < f; ++g) {
    const uint32_t first = U32(buffer + rangesOffset + 8 * g);
    const uint32_t last = U32(buffer + rangesOffset + 8 * g + 4);
    if (first > last || last >= faces || static_cast<int64_t>(first) <= previousLast)
      return fail("a face range lies outside the faces or out of feature order");
    previousLast = last;
  }
  if (layout) {
    layout->vertexCount = static_cast<uint32_t>(v);
    layout->featureCount = static_cast<uint32_t>(f);
    layout->regions = regions;
    layout->idsOffset = idsOffset;
    layout->rangesOffset = rangesOffset;
  }
  return true;
}

// The scan does not stop at the first hit, since several features may carry the same id. The list
// is cleared first, so it is empty whenever the result is false.
bool IsFeatureWithin(uint64_t id, const uint8_t* buffer, size_t size, const int* vertexSizes,
                     std::vector<int>* indices) {
  if (indices) indices->clear();
  PlainGeometryLayout layout;
  if (!ReadPlainGeometryLayout(buffer, size, vertexSizes, &layout, nullptr)) return false;
  bool found = false;
  for (uint32_t g = 0; g < layout.featureCount; ++g) {
    uint64_t stored;
    // The ids need not be aligned: with 3 vertices and no regions they begin at byte 116, which is
    // not a multiple of 8, so the value is copied out.
    std::memcpy(&stored, buffer + layout.idsOffset + 8 * static_cast<size_t>(g), 8);
    if (stored != id) continue;
    found = true;
    if (indices) indices->push_back(static_cast<int>(g));
  }
  return found;
}

// The record holds pointers, not copies: resizing an array of the mesh afterwards can leave them
// dangling. An empty array is passed as null, and withNormals set to false withholds normals even
// when the array is filled.
i3slib::utl::draco_i3s_mesh EditMesh::View() const {
  i3slib::utl::draco_i3s_mesh m;
  m.vertex_count = vertexCount;
  m.feature_count = featureCount;
  m.positions = positions.empty() ? nullptr : positions.data();
  m.normals = withNormals && !normals.empty() ? normals.data() : nullptr;
  m.uvs = uvs.empty() ? nullptr : uvs.data();
  m.colors = colors.empty() ? nullptr : colors.data();
  m.uv_regions = regions.empty() ? nullptr : regions.data();
  m.feature_ids = featureIds.empty() ? nullptr : featureIds.data();
  m.feature_index = featureIndex.empty() ? nullptr : featureIndex.data();
  m.position_bits = 20;
  m.uv_bits = 20;
  m.normal_bits = 20;
  m.scale_x = scaleX;
  m.scale_y = scaleY;
  return m;
}

size_t CutGeometry(uint8_t* buffer, size_t size, int64_t featureIndex, EditMesh* mesh) {
  PlainGeometryLayout layout;
  if (!ReadPlainGeometryLayout(buffer, size, nullptr, &layout, nullptr)) return 0;
  const size_t v = layout.vertexCount;
  const size_t f = layout.featureCount;
  if (f < 1 || featureIndex < 0 || static_cast<uint64_t>(featureIndex) >= f) return 0;
  EditMesh cut;
  // The mesh is replaced as a whole at the end, so its settings are carried into the new one
  // first.
  cut.scaleX = mesh ? mesh->scaleX : 1.0;
  cut.scaleY = mesh ? mesh->scaleY : 1.0;
  cut.withNormals = mesh ? mesh->withNormals : true;
  if (f == 1) {
    // The node's only feature: the node is left empty.
    PutU32(buffer, 0);
    PutU32(buffer + 4, 0);
    if (mesh) *mesh = std::move(cut);
    return 8;
  }
  const size_t x = static_cast<size_t>(featureIndex);
  const uint8_t* p = buffer + 8;
  // All arrays are copied out before the first write, because the shortened arrays are written
  // over the bytes of the old ones. The factors 12, 24, 32 and 36 are running sums of the
  // per-vertex sizes.
  std::vector<float> positions = CopyOut<float>(p, 3 * v);
  std::vector<float> normals = CopyOut<float>(p + 12 * v, 3 * v);
  std::vector<float> uvs = CopyOut<float>(p + 24 * v, 2 * v);
  std::vector<uint8_t> colors = CopyOut<uint8_t>(p + 32 * v, 4 * v);
  std::vector<uint16_t> regions;
  if (layout.regions) regions = CopyOut<uint16_t>(p + 36 * v, 4 * v);
  std::vector<uint64_t> ids = CopyOut<uint64_t>(buffer + layout.idsOffset, f);
  std::vector<uint32_t> ranges = CopyOut<uint32_t>(buffer + layout.rangesOffset, 2 * f);

  const size_t first = ranges[2 * x];
  const size_t last = ranges[2 * x + 1];
  const uint32_t k = static_cast<uint32_t>(last - first + 1);
  // Faces behind the cut move down by the k faces removed. Cutting feature 1 from ranges (0, 1),
  // (2, 4), (5, 6) gives k = 3 and turns the last range into (2, 3).
  for (size_t g = x + 1; g < f; ++g) {
    ranges[2 * g] -= k;
    ranges[2 * g + 1] -= k;
  }
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(x));
  ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(2 * x), ranges.begin() + static_cast<std::ptrdiff_t>(2 * x + 2));
  // Three vertices make a face: in that example vertices 6 to 14 go, and 21 vertices become 12.
  const size_t cutBegin = 3 * first, cutEnd = 3 * (last + 1);
  cut.positions = WithoutVertices(positions, 3, cutBegin, cutEnd);
  cut.normals = WithoutVertices(normals, 3, cutBegin, cutEnd);
  cut.uvs = WithoutVertices(uvs, 2, cutBegin, cutEnd);
  cut.colors = WithoutVertices(colors, 4, cutBegin, cutEnd);
  if (layout.regions) cut.regions = WithoutVertices(regions, 4, cutBegin, cutEnd);
  const size_t v2 = v - 3 * k;
  const size_t f2 = f - 1;
  cut.vertexCount = static_cast<int32_t>(v2);
  cut.featureCount = static_cast<int32_t>(f2);
  cut.featureIds = ids;
  // Continuing the example, the vertices of faces 0 and 1 get index 0 and those of faces 2 and 3
  // get index 1. The ranges used are the ones already shifted.
  cut.featureIndex.assign(v2, 0);
  for (size_t g = 0; g < f2; ++g)
    for (size_t face = ranges[2 * g]; face <= ranges[2 * g + 1]; ++face)
      for (size_t c = 0; c < 3; ++c) cut.featureIndex[3 * face + c] = static_cast<uint32_t>(g);

  // Header, arrays, ids and ranges are written in the order the layout check expects, so the
  // shortened buffer passes that check and can be cut again.
  PutU32(buffer, static_cast<uint32_t>(v2));
  PutU32(buffer + 4, static_cast<uint32_t>(f2));
  uint8_t* out = buffer + 8;
  out = PutArray(out, cut.positions);
  out = PutArray(out, cut.normals);
  out = PutArray(out, cut.uvs);
  out = PutArray(out, cut.colors);
  out = PutArray(out, cut.regions);
  out = PutArray(out, ids);
  out = PutArray(out, ranges);
  const size_t newSize = static_cast<size_t>(out - buffer);
  if (mesh) *mesh = std::move(cut);
  return newSize;
}

// Scaling comes first, so zero area is judged on the scaled positions. A second call would scale
// the mesh again. Nothing happens when the positions are fewer than the vertex count needs.
void PrepDracoTriangles(EditMesh* mesh) {
  if (mesh == nullptr) return;
  const size_t v = static_cast<size_t>(mesh->vertexCount > 0 ? mesh->vertexCount : 0);
  if (mesh->positions.size() < 3 * v) return;
  if (mesh->scaleX != 1.0) {
    const float sx = static_cast<float>(mesh->scaleX);
    const float sy = static_cast<float>(mesh->scaleY);
    for (size_t i = 0; i < v; ++i) {
      mesh->positions[3 * i] *= sx;
      mesh->positions[3 * i + 1] *= sy;
    }
  }
  const bool normals = mesh->withNormals && mesh->normals.size() >= 3 * v;
  const bool uvs = mesh->uvs.size() >= 2 * v;
  std::vector<bool> drop(v, false);
  bool anyDropped = false;
  for (size_t i = 0; i < v; ++i) {
    // A normal of (0, 0, 0.5) becomes (0, 0, 1); one longer than 1 is left alone.
    if (normals) {
      float* n = &mesh->normals[3 * i];
      const double len = std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
      // A zero normal has no direction to keep; it stays as it is.
      if (len < 0.999 && len > 0.0)
        for (int c = 0; c < 3; ++c) n[c] = static_cast<float>(n[c] / len);
    }
    if (uvs)
      for (int c = 0; c < 2; ++c)
        if (std::isnan(mesh->uvs[2 * i + c])) mesh->uvs[2 * i + c] = 1.0f;
    // The third corner completes a triangle. The length of the cross product is twice its area and
    // is 0 when corners coincide or lie on one line; thin triangles with any computed area stay.
    if (i % 3 == 2) {
      const float* p0 = &mesh->positions[3 * (i - 2)];
      const float* p1 = &mesh->positions[3 * (i - 1)];
      const float* p2 = &mesh->positions[3 * i];
      const double a[3] = {double(p1[0]) - p0[0], double(p1[1]) - p0[1], double(p1[2]) - p0[2]};
      const double b[3] = {double(p2[0]) - p0[0], double(p2[1]) - p0[1], double(p2[2]) - p0[2]};
      const double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
      if (std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) == 0.0) {
        drop[i - 2] = drop[i - 1] = drop[i] = true;
        anyDropped = true;
      }
    }
  }
  if (!anyDropped) return;
  // Works in place: the write position w never passes the read position i, so no value is
  // overwritten before it is read. An array too short for the old vertex count, such as absent
  // regions, is left as it is.
  auto compact = [&](auto& a, size_t components) {
    if (a.size() < components * v) return;
    size_t w = 0;
    for (size_t i = 0; i < v; ++i) {
      if (drop[i]) continue;
      for (size_t c = 0; c < components; ++c) a[w * components + c] = a[i * components + c];
      ++w;
    }
    a.resize(w * components);
  };
  compact(mesh->positions, 3);
  compact(mesh->normals, 3);
  compact(mesh->uvs, 2);
  compact(mesh->colors, 4);
  // The indices keep their values, since the feature ids they refer to are not thinned out even
  // when a feature loses all its triangles.
  compact(mesh->featureIndex, 1);
  compact(mesh->regions, 4);
  size_t kept = 0;
  for (size_t i = 0; i < v; ++i) kept += drop[i] ? 0 : 1;
  mesh->vertexCount = static_cast<int32_t>(kept);
}

// "12  7" gives 12 and 7; empty or blank text gives an empty list and true. Duplicates and order
// are kept, and *ids changes only on success.
bool ParseIdList(const std::u16string& text, std::vector<uint64_t>* ids) {
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (IsBlank(text[i])) {
      ++i;
      continue;
    }
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && !IsBlank(text[i]); ++i, ++digits) {
      const char16_t c = text[i];
      if (c < u'0' || c > u'9') return false;
      const uint64_t d = static_cast<uint64_t>(c - u'0');
      // Tested before multiplying, because the product itself could wrap. The largest accepted
      // value is 18446744073709551615; the same digits ending in 6 are refused.
      if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
      value = value * 10 + d;
    }
    if (digits == 0) return false;
    out.push_back(value);
  }
  if (ids) *ids = std::move(out);
  return true;
}

}  // namespace nimbrel::jobs
