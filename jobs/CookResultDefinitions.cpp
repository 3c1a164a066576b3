// The definitions of a cooked multipatch layer's result (see the header).
#include "jobs/CookResultDefinitions.h"

#include <algorithm>
#include <cmath>

#include "platform/arborell/CookStatistics.h"

namespace nimbrel::jobs {

namespace {

using i3slib::i3s::Geometry_buffer_desc;
using i3slib::i3s::Geometry_definition_desc;
using i3slib::i3s::Image_format;
using i3slib::i3s::Material_desc;
using i3slib::i3s::Material_texture_desc;
using i3slib::i3s::Texture_definition_desc;
using i3slib::i3s::Texture_format_desc;
using i3slib::i3s::Type;
using i3slib::i3s::VB_attribute_desc;
using i3slib::i3s::VB_Binding;
using Attribute = i3slib::i3s::Compressed_mesh_attribute;

// Stands in the full extent for a NaN coordinate, which JSON has no number for.
constexpr double kNoValue = -2e38;

// Format codes of the tree library's texture formats.
Image_format FormatOf(int code) {
  // Code 1 has no case of its own: the callers that pass it for JPEG rely on the default, as would
  // an unknown code.
  switch (code) {
    case 2: return Image_format::Png;
    case 4: return Image_format::Dds;
    case 8: return Image_format::Ktx_etc2;
    case 0x80: return Image_format::Ktx2;
    default: return Image_format::Jpg;
  }
}

Texture_format_desc Format(const char* name, int code) {
  Texture_format_desc f;
  f.name = name;
  f.format = FormatOf(code);
  return f;
}

// A texture factor in 1/32 units; small positive factors are raised to 0.1
// so that a channel that is meant to show does.
float Factor(uint8_t byte) {
  // Byte 2 gives 0.0625 and is raised to 0.1, byte 4 gives 0.125 and stays. Byte 0 stays 0, so a
  // channel can still be switched off.
  const float f = static_cast<float>(byte) / 32.0f;
  return f > 0.0f && f < 0.1f ? 0.1f : f;
}

Material_texture_desc TextureRef(int32_t set, float factor = 1.0f) {
  Material_texture_desc t;
  t.textureSetDefinitionId = set;
  // The geometry layouts below declare uv0 and leave uv1 unset, so 0 is the one coordinate set a
  // texture can refer to.
  t.texCoord = 0;
  t.factor = factor;
  return t;
}

VB_attribute_desc Vb(Type type, int component, VB_Binding binding = VB_Binding::Per_vertex) {
  VB_attribute_desc a;
  a.type = type;
  a.component = component;
  a.binding = binding;
  return a;
}

// A channel's set: its KTX2 name when the KTX2 switch is on, else its
// PNG/JPEG name; with both DDS and KTX2 in the encodings a second format.
Texture_definition_desc ChannelSet(const char* ktx2Name, const char* plainName, bool ktx2, bool png, bool dual,
                                   bool normalChannel) {
  Texture_definition_desc set;
  // The first format follows the channel's own KTX2 switch, whatever the store's encodings say;
  // png matters only while that switch is off.
  if (ktx2) set.formats.push_back(Format(ktx2Name, 0x80));
  else set.formats.push_back(Format(plainName, png ? 2 : 1));
  if (dual) {
    // The normal channel's second format is the counterpart of its first: "5" as KTX2 is joined by
    // "2" as PNG, and "2" by "5" as KTX2.
    if (normalChannel) set.formats.push_back(ktx2 ? Format(plainName, 2) : Format(ktx2Name, 0x80));
    else set.formats.push_back(Format(plainName, 1));
  }
  return set;
}

// Translates one material record. The texture set indices are read from the statistics, so the
// texture sets must have been made before this runs.
Material_desc MaterialOf(const MLT::CookMaterialRecord& r, const MLT::MLT_CookStatistics& s) {
  Material_desc m;
  m.alphaMode = i3slib::i3s::Alpha_mode::Opaque;
  // Starting values for a record that sets nothing else; the cutoff is replaced only in the mask
  // case below.
  m.alphaCutoff = 0.25f;
  m.pbrMetallicRoughness.roughnessFactor = 1.0f;
  const uint8_t faces = static_cast<uint8_t>(s.rootStatus & 0xFF);
  const bool back = (faces & MLT::kRootCullBack) != 0, front = (faces & MLT::kRootCullFront) != 0;
  // Culling both sides would leave nothing to draw, so both bits set counts like none set: the
  // material is double sided. Only a single bit selects a culled face.
  if (back == front) m.doubleSided = true;
  else m.cullFace = back ? i3slib::i3s::Face_culling_mode::Back : i3slib::i3s::Face_culling_mode::Front;

  const uint16_t flags = r.Flags();
  // The first mask that matches wins, in the order opaque, mask, blend. A record with both opaque
  // and blend bits is therefore opaque.
  if ((flags & s.opaqueMask) != 0) {
    m.alphaMode = i3slib::i3s::Alpha_mode::Opaque;
  } else if ((flags & s.maskMask) != 0) {
    m.alphaMode = i3slib::i3s::Alpha_mode::Mask;
    // In 1/32 units like the other factors: byte 16 gives a cutoff of 0.5.
    m.alphaCutoff = static_cast<float>(r.bytes[6]) / 32.0f;
  } else if ((flags & s.blendMask) != 0) {
    m.alphaMode = i3slib::i3s::Alpha_mode::Blend;
  } else {
    // None of the three explicit modes applies, so transparency alone decides between blend and
    // opaque.
    m.alphaMode = (flags & s.transparentMask) != 0 ? i3slib::i3s::Alpha_mode::Blend : i3slib::i3s::Alpha_mode::Opaque;
  }

  auto& pbr = m.pbrMetallicRoughness;
  // The base colour reference is left out only when both switches are on; one alone keeps it.
  // Records with a region bit refer to the atlas set, the others to the plain one.
  if ((flags & MLT::kMaterialBaseColorTexture) != 0 &&
      !(s.baseColorTextureSwitches[0] != 0 && s.baseColorTextureSwitches[1] != 0))
    pbr.baseColorTexture = TextureRef((flags & s.regionMask) != 0 ? s.atlasBaseSetIndex : s.baseSetIndex);
  pbr.metallicFactor = static_cast<float>(r.bytes[4]) / 32.0f;
  // Byte 32 means 1.0, which was set above.
  if (r.bytes[5] != 32) pbr.roughnessFactor = static_cast<float>(r.bytes[5]) / 32.0f;
  // Four bytes of 32 mean a factor of 1 in each channel; the description's own default is then
  // left alone. Otherwise all four are written, so 16, 32, 32, 32 gives 0.5, 1, 1, 1.
  if (!(r.bytes[0] == 32 && r.bytes[1] == 32 && r.bytes[2] == 32 && r.bytes[3] == 32))
    for (int c = 0; c < 4; ++c) pbr.baseColorFactor[c] = static_cast<float>(r.bytes[static_cast<size_t>(c)]) / 32.0f;
  // Metallic-roughness and occlusion share one texture set and one strength byte (7), so either
  // flag asks for this reference. The index check keeps a set that was never made from being
  // referred to.
  if ((flags & (MLT::kMaterialMetallicRoughnessTexture | MLT::kMaterialOcclusionTexture)) != 0 &&
      s.metallicRoughnessSetIndex >= 0)
    pbr.metallicRoughnessTexture = TextureRef(s.metallicRoughnessSetIndex, Factor(r.bytes[7]));
  if ((flags & MLT::kMaterialNormalTexture) != 0) m.normalTexture = TextureRef(s.normalSetIndex, Factor(r.bytes[8]));
  if ((flags & MLT::kMaterialOcclusionTexture) != 0)
    m.occlusionTexture = TextureRef(s.metallicRoughnessSetIndex, Factor(r.bytes[7]));
  if ((flags & MLT::kMaterialEmissiveTexture) != 0) {
    m.emissiveTexture = TextureRef(s.emissiveSetIndex);
    // The texture's colours are multiplied by this factor, so 1 passes them through unchanged.
    m.emissiveFactor = {1.0f, 1.0f, 1.0f};
  }
  return m;
}

// Describes the same mesh in two buffers, first uncompressed and then Draco. Attributes a buffer
// does not carry are declared Not_set with one component.
Geometry_definition_desc GeometryDefinition(bool normalsOmitted, bool regions) {
  Geometry_definition_desc d;
  d.topology = i3slib::i3s::Mesh_topology::Triangle;
  Geometry_buffer_desc plain;
  // The uncompressed attributes start at byte 8 of their buffer, the Draco data at byte 0.
  plain.offset = 8;
  plain.position = Vb(Type::Float32, 3);
  plain.normal = Vb(Type::Float32, 3);
  plain.uv0 = Vb(Type::Float32, 2);
  plain.uv1 = Vb(Type::Not_set, 1);
  plain.color = Vb(Type::UInt8, 4);
  plain.uvRegion = regions ? Vb(Type::UInt16, 4) : Vb(Type::Not_set, 1);
  // One id and one face range (two numbers) per feature, unlike the attributes above, which repeat
  // for each vertex.
  plain.featureId = Vb(Type::UInt64, 1, VB_Binding::Per_feature);
  plain.faceRange = Vb(Type::UInt32, 2, VB_Binding::Per_feature);
  plain.compressedAttributes.encoding = i3slib::i3s::Compressed_geometry_format::Not_compressed;
  Geometry_buffer_desc draco;
  draco.offset = 0;
  // The separate attributes of the Draco buffer are all unset, because its contents are named in
  // the compressed attribute list instead.
  for (VB_attribute_desc* a : {&draco.position, &draco.normal, &draco.uv0, &draco.uv1, &draco.color, &draco.uvRegion,
                               &draco.featureId, &draco.faceRange})
    *a = Vb(Type::Not_set, 1);
  draco.compressedAttributes.encoding = i3slib::i3s::Compressed_geometry_format::Draco;
  auto& list = draco.compressedAttributes.attributes;
  list.push_back(Attribute::Position);
  // normalsOmitted affects the Draco list only; the uncompressed layout declares normals in either
  // case.
  if (!normalsOmitted) list.push_back(Attribute::Normal);
  list.push_back(Attribute::Uv0);
  list.push_back(Attribute::Color);
  list.push_back(Attribute::Feature_index);
  if (regions) list.push_back(Attribute::Uv_region);
  d.geometryBuffers = {plain, draco};
  return d;
}

}  // namespace

i3slib::i3s::LayerCookResult NewObjectCookResult() {
  i3slib::i3s::LayerCookResult r;
  r.id = -1;
  r.layerType = static_cast<i3slib::i3s::Layer_type>(7);
  r.nodeCount = -1;
  // Page size and metric are starting values: BuildCookDefinitions replaces both.
  r.nodePages.nodesPerPage = 1;
  r.nodePages.lodSelectionMetricType = i3slib::i3s::Lod_metric_type::Max_screen_threshold_sq;
  return r;
}

// Steps run in a fixed order: the texture sets fill in the set indices that the materials then
// refer to. Each out pointer other than result may be null by itself; a null result leaves
// everything untouched, the statistics included.
void BuildCookDefinitions(MLT::MLT_CookStatistics& s, const std::vector<std::string>* textureEncoding,
                          i3slib::i3s::LayerCookResult* result, int32_t* rootStatus, int32_t* activeCount,
                          int32_t* activeList) {
  if (result == nullptr) return;
  // 1-2. Node pages, root status and the active materials (bounded).
  result->nodePages.nodesPerPage = static_cast<unsigned>(std::max(s.nodesPerPage, 0));
  result->nodePages.lodSelectionMetricType = i3slib::i3s::Lod_metric_type::Max_screen_threshold;
  if (rootStatus != nullptr) *rootStatus = static_cast<int32_t>(s.rootStatus);
  // The count is cut to the number of materials, to kMaxActiveMaterials and to the entries
  // present; a negative one becomes 0. A count of 300 with 400 materials and 400 entries gives
  // 256, so neither list is overrun.
  int64_t count = std::min<int64_t>(std::max(s.activeMaterialCount, 0), static_cast<int64_t>(s.materials.size()));
  count = std::min<int64_t>({count, kMaxActiveMaterials, static_cast<int64_t>(s.activeMaterials.size())});
  if (activeCount != nullptr) *activeCount = static_cast<int32_t>(count);
  if (activeList != nullptr)
    for (int64_t i = 0; i < count; ++i) activeList[i] = s.activeMaterials[static_cast<size_t>(i)];

  bool regions = false;
  // One material with a region bit is enough to add the atlas texture set and the second geometry
  // layout.
  for (const MLT::CookMaterialRecord& r : s.materials) regions = regions || (r.Flags() & s.regionMask) != 0;
  const bool textured = std::any_of(s.textureUsage.begin(), s.textureUsage.end(), [](uint8_t u) { return u != 0; });

  // 3. Texture sets.
  auto& sets = result->textureSetDefinitions;
  if ((s.statusFlags & MLT::kStatusTextureSets) != 0 && textureEncoding != nullptr) {
    bool dds = false, ktx2 = false;
    // Set 0 is the plain set, set 1 the atlas, made only with regions. The number is also stored
    // as the set's index, so it matches the position only if the result's list was empty on entry.
    for (int set = 0; set < (regions ? 2 : 1); ++set) {
      Texture_definition_desc d;
      d.atlas = set == 1;
      for (const std::string& e : *textureEncoding) {
        if (e.find("jpeg") != std::string::npos) {
          // Without a used texture no JPEG format is declared and the base indices stay as they
          // were.
          if (!textured) continue;
          d.formats.push_back(Format("0", 1));
          (set == 0 ? s.baseSetIndex : s.atlasBaseSetIndex) = set;
        } else if (e.find("dds") != std::string::npos) {
          d.formats.push_back(Format("0_0_1", 4));
          dds = true;
        } else if (e.find("ktx2") != std::string::npos) {
          // Tested before "ktx", which is also found inside "ktx2".
          d.formats.push_back(Format("1", 0x80));
          ktx2 = true;
        } else if (e.find("ktx") != std::string::npos) {
          d.formats.push_back(Format("0_0_2", 8));
        }
      }
      sets.push_back(std::move(d));
    }
    const bool dual = dds && ktx2;
    // Channel sets are made on the first material that needs them; the index, negative until then,
    // keeps later materials from adding another. Each index is taken from the list's size before
    // the push, so it is the new set's position.
    for (const MLT::CookMaterialRecord& r : s.materials) {
      const uint16_t flags = r.Flags();
      // Reached when the encodings named no JPEG although textures are used: the base set is then
      // added here.
      if (textured && s.baseSetIndex < 0) {
        Texture_definition_desc d;
        d.formats.push_back(Format("0", 1));
        s.baseSetIndex = static_cast<int32_t>(sets.size());
        sets.push_back(std::move(d));
      }
      if ((flags & MLT::kMaterialNormalTexture) != 0 && s.normalSetIndex < 0) {
        s.normalSetIndex = static_cast<int32_t>(sets.size());
        sets.push_back(ChannelSet("5", "2", s.ktx2Switches[0] != 0, s.pngSwitches[0] != 0, dual, true));
      }
      if ((flags & MLT::kMaterialOcclusionTexture) != 0 && s.metallicRoughnessSetIndex < 0) {
        s.metallicRoughnessSetIndex = static_cast<int32_t>(sets.size());
        sets.push_back(ChannelSet("6", "3", s.ktx2Switches[1] != 0, s.pngSwitches[1] != 0, dual, false));
      }
      if ((flags & MLT::kMaterialEmissiveTexture) != 0 && s.emissiveSetIndex < 0) {
        s.emissiveSetIndex = static_cast<int32_t>(sets.size());
        sets.push_back(ChannelSet("7", "4", s.ktx2Switches[2] != 0, s.pngSwitches[2] != 0, dual, false));
      }
    }
  }

  // 4. Materials.
  if (!s.materials.empty()) {
    // Both tables run parallel to the materials; entries already there are kept and added ones
    // start at 0.
    s.materialDefinitionIds.resize(s.materials.size(), 0);
    s.materialTextureSets.resize(s.materials.size(), 0);
    result->materialDefinitions.reserve(result->materialDefinitions.size() + s.materials.size());
    // One definition per record in record order, so a material's number is its position here plus
    // the count of definitions already in the result.
    for (const MLT::CookMaterialRecord& r : s.materials) result->materialDefinitions.push_back(MaterialOf(r, s));
  }

  // 5. Geometry layouts.
  if (s.geometryCount > 0) {
    // The plain layout comes first and the one with regions second, so adding regions does not
    // move the plain layout's index.
    result->geometryDefinitions.push_back(GeometryDefinition(s.normalsOmitted != 0, false));
    if (regions) result->geometryDefinitions.push_back(GeometryDefinition(s.normalsOmitted != 0, true));
  }

  // 6. Full extent.
  if (std::isnan(s.extentBox[0])) std::copy(std::begin(s.alternateExtentBox), std::end(s.alternateExtentBox), s.extentBox);
  auto value = [](double v) { return std::isnan(v) ? kNoValue : v; };
  auto& e = result->fullExtent;
  // The box holds the three minima first (x, y, z), then the three maxima, hence the step of 3.
  // Each coordinate is checked for NaN by itself.
  e.xmin = value(s.extentBox[0]);
  e.xmax = value(s.extentBox[3]);
  e.ymin = value(s.extentBox[1]);
  e.ymax = value(s.extentBox[4]);
  e.zmin = value(s.extentBox[2]);
  e.zmax = value(s.extentBox[5]);
}

}  // namespace nimbrel::jobs
