// libFuzzer target over a node's plain geometry buffer: an id, a feature
// index and a buffer from the fuzz bytes go through IsFeatureWithin,
// CutGeometry and the Draco preparation. None may crash; a cut leaves a
// buffer that checks out again and is never longer than before.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jobs/PartialUpdateGeometry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  uint64_t id;
  int32_t index;
  std::memcpy(&id, data, 8);
  std::memcpy(&index, data + 8, 4);
  std::vector<uint8_t> buffer(data + 12, data + size);
  std::vector<int> hits;
  nimbrel::jobs::IsFeatureWithin(id, buffer.data(), buffer.size(), nimbrel::jobs::kPlainVertexSizes, &hits);
  for (int h : hits)
    if (h < 0) std::abort();
  nimbrel::jobs::EditMesh mesh;
  mesh.scaleX = mesh.scaleY = (id & 1) ? 111319.49079327357 : 1.0;
  const size_t cut = nimbrel::jobs::CutGeometry(buffer.data(), buffer.size(), index, &mesh);
  if (cut > buffer.size()) std::abort();
  if (cut > 0) {
    if (!nimbrel::jobs::ReadPlainGeometryLayout(buffer.data(), cut, nullptr, nullptr, nullptr)) std::abort();
    if (mesh.featureIndex.size() != static_cast<size_t>(mesh.vertexCount)) std::abort();
    for (uint32_t f : mesh.featureIndex)
      if (f >= static_cast<uint32_t>(mesh.featureCount)) std::abort();
    nimbrel::jobs::PrepDracoTriangles(&mesh);
    if (mesh.positions.size() != 3 * static_cast<size_t>(mesh.vertexCount)) std::abort();
  }
  return 0;
}
