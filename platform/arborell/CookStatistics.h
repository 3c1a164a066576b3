#pragma once
// What a cook leaves for the cook job once the tree is written: the values
// the job turns into the layer's texture set, material and geometry
// definitions, its node page description and full extent, and the counts it
// reports. Filled by the writing at the end of a cook (MLT_Handler::
// FinishBuildingMLT) and read after the cooking flag is clear.
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace MLT {

// One cooker material as the definitions read it (14 bytes): base colour
// red, green, blue, alpha, metallic, roughness, alpha cutoff, the
// metallic-roughness (and occlusion) texture factor and the normal texture
// factor in units of 1/32 (32 is 1.0), three bytes not used, then the
// 16-bit flags (little-endian).
struct CookMaterialRecord {
  std::array<uint8_t, 14> bytes{};

  uint16_t Flags() const { return static_cast<uint16_t>(bytes[12] | (bytes[13] << 8)); }
  void SetFlags(uint16_t flags) {
    bytes[12] = static_cast<uint8_t>(flags & 0xFF);
    bytes[13] = static_cast<uint8_t>(flags >> 8);
  }
};

// Material record flags: the texture channels, then the library's own
// alpha and atlas bits that the five masks below select.
enum : uint16_t {
  kMaterialBaseColorTexture = 0x01,
  kMaterialMetallicRoughnessTexture = 0x02,
  kMaterialNormalTexture = 0x04,
  kMaterialOcclusionTexture = 0x08,
  kMaterialEmissiveTexture = 0x10,
  kMaterialRegions = 0x100,      // the material's nodes carry texture regions
  kMaterialTransparent = 0x200,  // its colour has alpha below 1
};

// Status flag bits.
enum : uint8_t {
  kStatusTextureSets = 0x02,  // texture set definitions are to be built
};

// Root status face bits: both or neither mean two-sided faces.
enum : uint16_t {
  kRootCullBack = 0x40,
  kRootCullFront = 0x80,
};

struct MLT_CookStatistics {
  int32_t nodesPerPage = 64;
  std::vector<CookMaterialRecord> materials;
  int16_t rootStatus = kRootCullBack | kRootCullFront;
  uint8_t statusFlags = 0;
  int32_t activeMaterialCount = 0;
  std::vector<int32_t> activeMaterials;
  std::vector<uint8_t> textureUsage;  // per material: 1 when a node of it has a texture
  // Texture set index per channel, -1 until the definitions give one.
  int32_t baseSetIndex = -1;
  int32_t atlasBaseSetIndex = -1;
  int32_t normalSetIndex = -1;
  int32_t metallicRoughnessSetIndex = -1;
  int32_t emissiveSetIndex = -1;
  uint8_t normalsOmitted = 0;  // the Draco geometry carries no normals
  uint8_t baseColorTextureSwitches[2] = {0, 0};
  // Masks the definitions test a material's flags against.
  uint16_t opaqueMask = 0;
  uint16_t maskMask = 0;
  uint16_t blendMask = 0;
  uint16_t transparentMask = kMaterialTransparent;
  uint16_t regionMask = kMaterialRegions;
  // Per channel: normal, metallic-roughness, emissive.
  uint8_t pngSwitches[3] = {0, 0, 0};
  uint8_t ktx2Switches[3] = {0, 0, 0};
  // Minimum x, y, z, maximum x, y, z in the layer's reference; NaN until a
  // node was written (the alternate box is the tree's own bounds).
  double extentBox[6] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  double alternateExtentBox[6] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
  int32_t geometryCount = 0;  // nodes written with geometry
  // Two per-material tables the definitions resize to the material count.
  std::vector<int32_t> materialDefinitionIds;
  std::vector<int32_t> materialTextureSets;

  // Counts of the written layer.
  int64_t nodeCount = 0;      // nodes written (numbered from the start)
  int64_t featureCount = 0;   // feature entries of all nodes
  int64_t triangleCount = 0;  // triangles of all nodes
  int64_t textureCount = 0;   // main textures written
  int64_t ddsCount = 0;
  int64_t ktxCount = 0;
  int64_t dracoCount = 0;
  int64_t failedWrites = 0;
  uint8_t hasRegions = 0;
};

}  // namespace MLT
