#pragma once
// Textured multipatches in feature class tables (our convention). A feature
// class of multipatches (polyhedral surfaces or TINs) may keep each
// feature's skin in two BLOB columns beside its shape:
//   `texture`     the feature's texture image, JPEG (1 or 3 components) or
//                 PNG bytes;
//   `texture_uv`  its texture coordinates: little-endian 32-bit floats, u
//                 then v (v from the top of the image) for every point of
//                 every face ring, in the order the shape stores them
//                 (closing points included), 8 bytes a point.
// Such a feature reads as a multipatch whose faces are rings of one white
// material carrying that texture. Either column null or empty, a coordinate
// list whose length is not 8 bytes for each point or that holds a value
// that is not finite, or a texture that does not decode whole: the feature
// reads untextured (its faces plain rings), nothing else changes. The two
// columns are the shape's skin, not attributes: the class's field list
// leaves them out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/objectmodel/MultiPatchSkin.h"

namespace nimbrel::om {

inline constexpr const char* kMultiPatchTextureColumn = "texture";
inline constexpr const char* kMultiPatchUvColumn = "texture_uv";

// The skin of a multipatch whose parts have these point counts, from the two
// columns' bytes; null when the feature reads untextured (see above).
std::shared_ptr<const MultiPatchSkin> SkinFromColumns(const uint8_t* texture, size_t textureSize, const uint8_t* uv,
                                                      size_t uvSize, const std::vector<size_t>& partPoints);

}  // namespace nimbrel::om
