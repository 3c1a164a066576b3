// The walk over a multipatch shape buffer: where its arrays lie, and
// whether its counts fit the points and the buffer.
#include <cstring>

#include "render/graphics/GlobeTransforms.h"

namespace {

template <class T>
T Read(const uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

}  // namespace

bool WalkMultiPatchBuffer(const uint8_t* buffer, size_t bytes, int32_t partCount, int32_t pointCount,
                          MultiPatchLayout* layout) {
  if (buffer == nullptr || layout == nullptr || partCount < 1 || pointCount < 1) return false;
  const size_t P = size_t(partCount), N = size_t(pointCount);
  // Every step checks that the next field lies inside the buffer before
  // it is read; sizes stay far below overflow (counts are 31-bit).
  size_t at = 8 * P;
  if (at > bytes) return false;
  for (size_t k = 0; k < P; ++k) {
    const int32_t start = Read<int32_t>(buffer + 8 * k);
    if (start < 0 || start >= pointCount) return false;
  }
  layout->points = at;
  at += 16 * N + 16;  // points, then the z range
  layout->z = at;
  at += 8 * N;
  if (at + 4 > bytes) return false;
  const int32_t m = Read<int32_t>(buffer + at);
  at += 4;
  if (m != 0) {
    if (m != pointCount) return false;
    at += 16 + 8 * N;
  }
  if (at + 4 > bytes) return false;
  const int32_t ids = Read<int32_t>(buffer + at);
  at += 4;
  if (ids < 0 || ids > pointCount) return false;
  at += 4 * size_t(ids);
  if (at + 4 > bytes) return false;
  const int32_t normals = Read<int32_t>(buffer + at);
  at += 4;
  if (normals != 0 && normals != pointCount) return false;
  layout->normals = at;
  layout->normalCount = normals;
  at += 12 * size_t(normals);
  if (at > bytes) return false;
  layout->end = at;
  return true;
}
