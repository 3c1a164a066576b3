/*
 * Builds a multipatch skin from the raw bytes of an image and a coordinate list. Every check comes
 * before the skin is made, so the result is either complete or null.
 */
#include "platform/objectmodel/MultiPatchFields.h"

#include <cmath>
#include <cstring>

#include "platform/objectmodel/ImageCodec.h"

namespace nimbrel::om {

std::shared_ptr<const MultiPatchSkin> SkinFromColumns(const uint8_t* texture, size_t textureSize, const uint8_t* uv,
                                                      size_t uvSize, const std::vector<size_t>& partPoints) {
  if (texture == nullptr || textureSize == 0 || uv == nullptr || uvSize == 0) return nullptr;
  size_t points = 0;
  for (size_t n : partPoints) points += n;
  // Dividing avoids the overflow that 8 * points could have. The remainder matters too: 5 points
  // need 40 bytes, and 44 / 8 is also 5.
  if (points == 0 || uvSize / 8 != points || uvSize % 8 != 0) return nullptr;
  std::vector<float> coordinates(points * 2);
  for (size_t i = 0; i < coordinates.size(); ++i) {
    const uint8_t* b = uv + 4 * i;
    // Assembled byte by byte, so neither the buffer's alignment nor the machine's byte order
    // matters.
    const uint32_t bits = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) return nullptr;
    coordinates[i] = value;
  }
  int kind = 0, width = 0, height = 0, channels = 0;
  if (!ProbeImage(texture, textureSize, &kind, &width, &height, &channels)) return nullptr;
  auto skin = std::make_shared<MultiPatchSkin>();
  MultiPatchMaterial material;
  material.textureKind = kind;
  material.width = width, material.height = height, material.channels = channels;
  material.texture.assign(texture, texture + textureSize);
  skin->materials.push_back(std::move(material));
  size_t at = 0;
  for (size_t n : partPoints) {
    MultiPatchPartSkin part;
    part.material = 0;
    // Parts take consecutive slices: with 4 and 5 points, floats 0 to 7 and 8 to 17.
    part.uv.assign(coordinates.begin() + static_cast<std::ptrdiff_t>(2 * at),
                   coordinates.begin() + static_cast<std::ptrdiff_t>(2 * (at + n)));
    at += n;
    skin->parts.push_back(std::move(part));
  }
  return skin;
}

}  // namespace nimbrel::om
