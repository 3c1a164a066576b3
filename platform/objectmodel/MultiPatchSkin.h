#pragma once
// The skin of a multipatch (ours): how its parts are read as triangles, and
// the materials and texture coordinates they carry. A multipatch without a
// skin is a set of rings, each one face without material or texture.
//
// Part types: 0 ring (one planar face, closed or not), 1 triangles (every
// three points), 2 triangle strip, 3 triangle fan. A material has a colour
// (RGBA, red in the low byte) and optionally a texture: kind 2 raw pixels
// (width x height x channels bytes, rows from the top), 3 JPEG or 6 PNG
// bytes (width, height and channels as the file has them). A material with
// `regions` set tells the tree recording that each part of it maps its own
// rectangle of the texture (the texture is an atlas): each part becomes a
// texture region. Texture coordinates are two floats a point, v from the
// top of the image; a part without them maps nothing.
//
// The skin is shared, never changed once set: copies of the geometry (and
// its projections) keep the same one. It is not persisted.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com/ComTypes.h"

struct IGeometry;

namespace nimbrel::om {

struct MultiPatchMaterial {
  uint32_t rgba = 0xFFFFFFFFu;
  int32_t textureKind = 0;  // 0 none, 2 raw, 3 JPEG, 6 PNG
  int32_t width = 0, height = 0, channels = 0;
  std::vector<uint8_t> texture;
  bool regions = false;
};

struct MultiPatchPartSkin {
  int32_t type = 0;       // 0 ring, 1 triangles, 2 strip, 3 fan
  int32_t material = -1;  // index into the materials, -1 none
  std::vector<float> uv;  // two per point, or empty
};

struct MultiPatchSkin {
  std::vector<MultiPatchMaterial> materials;
  std::vector<MultiPatchPartSkin> parts;  // by part index; parts past the end are plain rings
};

// E_INVALIDARG for a geometry that is not one of our multipatches.
HRESULT SetMultiPatchSkin(IGeometry* multipatch, std::shared_ptr<const MultiPatchSkin> skin);
// Null when the geometry has none (or is not one of ours).
std::shared_ptr<const MultiPatchSkin> GetMultiPatchSkin(IGeometry* multipatch);

}  // namespace nimbrel::om
