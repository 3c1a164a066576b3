/*
 * Binds each record to JSON through a single serialize template that serves both directions, so
 * reading and writing share member names and defaults. to_json and from_json create the archive
 * and pass it the outermost record, and nested records are reached through their own serialize.
 * Members bound with nvp are mandatory, those bound with opt may be absent. The memberwise
 * operator== lets a whole nested record be compared with the default given to opt, so a new member
 * takes part in that comparison as soon as it is declared.
 */
#pragma once
// The records that describe a cooked scene layer (extent, fields, node pages,
// texture sets, geometry buffers, materials) after the I3S layer description,
// with their JSON binding. Each record's serialize lists its members in JSON
// order; optional members carry their defaults there. Default-constructed
// records hold the value a record takes where it is itself an absent optional
// member (which is not always the member defaults inside a present record:
// see Material_texture_desc and Pbr_metallic_roughness_desc).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tessaron/i3s_enums.h"
#include "platform/tessaron/utl_archive.h"
#include "platform/tessaron/utl_variant.h"
#include "platform/tessaron/utl_vec.h"

namespace i3slib::i3s {

// Every member is optional and -1 marks an id that is not given, so an empty JSON object and a
// default-constructed record mean the same.
struct Spatial_reference_desc {
  I3S_SERIALIZABLE(Spatial_reference_desc)
  int wkid = -1;
  int latestWkid = -1;
  int vcsWkid = -1;
  int latestVcsWkid = -1;
  std::string wkt;

  template <class Ar>
  void serialize(Ar& ar) {
    ar & utl::opt("wkid", wkid, -1);
    ar & utl::opt("latestWkid", latestWkid, -1);
    ar & utl::opt("vcsWkid", vcsWkid, -1);
    ar & utl::opt("latestVcsWkid", latestVcsWkid, -1);
    ar & utl::opt("wkt", wkt, std::string());
  }
  bool operator==(const Spatial_reference_desc&) const = default;
};

// The six bounds are mandatory and have no absent value: an extent nobody filled in is written as
// zeros, which cannot be told from a real extent of zero size at the origin.
struct Full_extent_desc {
  I3S_SERIALIZABLE(Full_extent_desc)
  Spatial_reference_desc spatialReference;
  double xmin = 0.0;
  double xmax = 0.0;
  double ymin = 0.0;
  double ymax = 0.0;
  double zmin = 0.0;
  double zmax = 0.0;

  template <class Ar>
  void serialize(Ar& ar) {
    ar & utl::opt("spatialReference", spatialReference, Spatial_reference_desc());
    ar & utl::nvp("xmin", xmin);
    ar & utl::nvp("xmax", xmax);
    ar & utl::nvp("ymin", ymin);
    ar & utl::nvp("ymax", ymax);
    ar & utl::nvp("zmin", zmin);
    ar & utl::nvp("zmax", zmax);
  }
  bool operator==(const Full_extent_desc&) const = default;
};

struct Domain_coded_value {
  I3S_SERIALIZABLE(Domain_coded_value)
  std::string name;
  // Held as a variant, so this record does not fix the code's type; the enclosing domain names a
  // field type separately.
  utl::Variant code;

  template <class Ar>
  void serialize(Ar& ar) {
    ar & utl::nvp("name", name);
    ar & utl::nvp("code", code);
  }
  bool operator==(const Domain_coded_value&) const = default;
};

// One record serves domains with a range and domains with coded values. A field without a domain
// holds this record in its default state, with type Not_set.
struct Domain_desc {
  I3S_SERIALIZABLE(Domain_desc)
  Domain_type type = Domain_type::Not_set;
  std::string name;
  std::string description;
  Velmar_field_type fieldType = Velmar_field_type::Not_set;
  utl::Vec2<double> range{0.0, 0.0};
  std::vector<Domain_coded_value> codedValues;

  template <class Ar>
  void serialize(Ar& ar) {
    ar & utl::nvp("type", utl::enum_str(type));
    ar & utl::nvp("name", name);
    ar & utl::opt("description", description, std::string());
    ar & utl::opt("fieldType", utl::enum_str(fieldType), Velmar_field_type::Not_set);
    // The pair 0, 0 doubles as the absent value, so a domain whose range really is 0 to 0 looks
    // the same as one without a range.
    ar & utl::opt("range", range, utl::Vec2<double>{0.0, 0.0});
    ar & utl::opt("codedValues", utl::seq(codedValues));
  }
  bool operator==(const Domain_desc&) const = default;
};

struct Field_desc {
  I3S_SERIALIZABLE(Field_desc)
  std::string name;
  Velmar_field_type type = Velmar_field_type::Not_set;
  std::string alias;
  Domain_desc domain;

  template <class Ar>
  void serialize(Ar& ar) {
    ar & utl::nvp("name", name);
    ar & utl::nvp("type", utl::enum_str(type));
    ar & utl::opt("alias", alias, std::string());
    // The domain is compared as a whole: changing any one of its members, even just the
    // description, makes it count as present.
    ar & utl::opt("domain", domain, Domain_desc());
  }
  bool operator==(const Field_desc&) const = default;
};

struct Node_pages_desc {
  I3S_SERIALIZABLE(Node_pages_desc)
  unsigned int nodesPerPage = 1;
  unsigned int rootIndex = 0;
  Lod_metric_type lodSelectionMetricType = Lod_metric_type::Max_screen_threshold_sq;

  // JSON order differs from the declared order.
  template <class Ar>
  void serialize(Ar& ar) {
    // This member and the metric type are mandatory, so they are written even at their initial
    // values; only rootIndex may be left out, which means root 0.
    ar & utl::nvp("nodesPerPage", nodesPerPage);
    ar & utl::nvp("lodSelectionMetricType", utl::enum_str(lodSelectionMetricType));
    ar & utl::opt("rootIndex", rootIndex, 0u);
  }
  bool operator==(const Node_pages_desc&) const = default;
};

struct Texture_format_desc {
  I3S_SERIALIZABLE(Texture_format_desc)
  std::string name;
  Image_format format = Image_format::Jpg;

  // The legacy "index" is not kept: an index given without a name yields the
  // format's compatibility name. It is written only with the defaults (as -1).
  template <class Ar>
  void serialize(Ar& ar) {
    // A local, because reading needs the index only to decide on a name and writing has no other
    // value for it than -1.
    int index = -1;
    // The two directions differ here, and if constexpr instantiates just the branch that fits the
    // archive, so has_error is needed only on input archives and writes_defaults only on output
    // ones.
    if constexpr (utl::is_input_archive<Ar>) {
      ar & utl::opt("index", index, -1);
      ar & utl::opt("name", name, std::string());
      ar & utl::nvp("format", utl::enum_str(format));
      // Must follow the format, from which the name is derived, and is skipped after an error
      // because the format may then not have been read. Index 0 without a name gets the
      // compatibility name, index 0 with a name keeps the given one, and no index with no name
      // leaves the name empty.
      if (!ar.has_error() && index != -1 && name.empty()) name = to_compatibility_tex_name(format);
    } else {
      if (ar.writes_defaults()) ar & utl::nvp("index", index);
      ar & utl::opt("name", name, std::string());
      ar & utl::nvp("format", utl::enum_str(format));
    }
  }
  bool operator==(const Texture_format_desc&) const = default;
};

struct Texture_definition_desc {
  I3S_SERIALIZABLE(Texture_definition_desc)
  std::vector<Texture_format_desc> formats;
  bool atlas = false;

  template <class Ar>
  void serialize(Ar& ar) {
    ar & utl::nvp("formats", utl::seq(formats));
    ar & utl::opt("atlas", atlas, false);
  }
  bool operator==(const Texture_definition_desc&) const = default;
};

// In its default state (Not_set, 1, Per_vertex) this record means that a geometry buffer lacks the
// attribute. Once it is present, type and component are mandatory, and only the binding may be
// omitted.
struct VB_attribute_desc {
  I3S_SERIALIZABLE(VB_attribute_desc)
  Type type = Type::Not_set;
  int component = 1;
  VB_Binding binding = VB_Binding::Per_vertex;

  template <class Ar>
  void serialize(Ar& ar) {
    ar & utl::nvp("type", utl::enum_str(type));
    ar & utl::nvp("component", component);
    ar & utl::opt("binding", utl::enum_str(binding), VB_Binding::Per_vertex);
  }
  bool operator==(const VB_attribute_desc&) const = default;
};

struct Compressed_attrb_desc {
  I3S_SERIALIZABLE(Compressed_attrb_desc)
  Compressed_geometry_format encoding = Compressed_geometry_format::Not_compressed;
  std::vector<Compressed_mesh_attribute> attributes;

  template <class Ar>
  void serialize(Ar& ar) {
    // Unlike the other single enums here, this one is passed without enum_str, so its JSON form
    // depends on how the archive handles the type itself.
    ar & utl::nvp("encoding", encoding);
    ar & utl::nvp("attributes", utl::seq(attributes));
  }
  bool operator==(const Compressed_attrb_desc&) const = default;
};

// Each attribute slot is present when it differs from a default VB_attribute_desc. A buffer with
// only position filled in therefore has one present attribute, and the other seven slots still
// equal the absent value.
struct Geometry_buffer_desc {
  I3S_SERIALIZABLE(Geometry_buffer_desc)
  int offset = 0;
  VB_attribute_desc position;
  VB_attribute_desc normal;
  VB_attribute_desc uv0;
  VB_attribute_desc uv1;
  VB_attribute_desc color;
  VB_attribute_desc uvRegion;
  VB_attribute_desc featureId;
  VB_attribute_desc faceRange;
  Compressed_attrb_desc compressedAttributes;

  template <class Ar>
  void serialize(Ar& ar) {
    // The shared absent value for all eight slots; it must stay default-constructed, or untouched
    // slots would no longer equal it.
    const VB_attribute_desc none;
    ar & utl::opt("offset", offset, 0);
    ar & utl::opt("position", position, none);
    ar & utl::opt("normal", normal, none);
    ar & utl::opt("uv0", uv0, none);
    ar & utl::opt("uv1", uv1, none);
    ar & utl::opt("color", color, none);
    ar & utl::opt("uvRegion", uvRegion, none);
    ar & utl::opt("featureId", featureId, none);
    ar & utl::opt("faceRange", faceRange, none);
    ar & utl::opt("compressedAttributes", compressedAttributes, Compressed_attrb_desc());
  }
  bool operator==(const Geometry_buffer_desc&) const = default;
};

struct Geometry_definition_desc {
  I3S_SERIALIZABLE(Geometry_definition_desc)
  Mesh_topology topology = Mesh_topology::Triangle;
  std::vector<Geometry_buffer_desc> geometryBuffers;

  template <class Ar>
  void serialize(Ar& ar) {
    // Triangle is both the initial value and the absent value; the two have to change together, or
    // a new record and one read without a topology would differ.
    ar & utl::opt("topology", utl::enum_str(topology), Mesh_topology::Triangle);
    ar & utl::nvp("geometryBuffers", utl::seq(geometryBuffers));
  }
  bool operator==(const Geometry_definition_desc&) const = default;
};

// Default: the absent texture (-1, -1, 1.0); a present texture without
// "texCoord" reads texCoord 0.
struct Material_texture_desc {
  I3S_SERIALIZABLE(Material_texture_desc)
  int textureSetDefinitionId = -1;
  int texCoord = -1;
  float factor = 1.0f;

  template <class Ar>
  void serialize(Ar& ar) {
    ar & utl::nvp("textureSetDefinitionId", textureSetDefinitionId);
    // The default 0 differs from the initial -1 on purpose of the absent state. Code that builds a
    // texture reference must set texCoord itself: with only textureSetDefinitionId set to 3, the
    // record still holds -1, not 0.
    ar & utl::opt("texCoord", texCoord, 0);
    ar & utl::opt("factor", factor, 1.0f);
  }
  bool operator==(const Material_texture_desc&) const = default;
};

// Default: the absent record, whose metallicFactor is 0.0; inside a present
// record an absent "metallicFactor" reads 1.0.
struct Pbr_metallic_roughness_desc {
  I3S_SERIALIZABLE(Pbr_metallic_roughness_desc)
  utl::Vec4<float> baseColorFactor{1.0f, 1.0f, 1.0f, 1.0f};
  Material_texture_desc baseColorTexture;
  float metallicFactor = 0.0f;
  float roughnessFactor = 1.0f;
  Material_texture_desc metallicRoughnessTexture;

  template <class Ar>
  void serialize(Ar& ar) {
    const Material_texture_desc no_texture;
    ar & utl::opt("baseColorFactor", baseColorFactor, utl::Vec4<float>{1.0f, 1.0f, 1.0f, 1.0f});
    ar & utl::opt("baseColorTexture", baseColorTexture, no_texture);
    // An absent pbrMetallicRoughness gives 0.0, while an empty object in its place gives 1.0.
    // Likewise a record built in code with only baseColorFactor changed holds 0.0, which is not
    // the default here and so counts as a given value.
    ar & utl::opt("metallicFactor", metallicFactor, 1.0f);
    ar & utl::opt("roughnessFactor", roughnessFactor, 1.0f);
    ar & utl::opt("metallicRoughnessTexture", metallicRoughnessTexture, no_texture);
  }
  bool operator==(const Pbr_metallic_roughness_desc&) const = default;
};

// The initial values match the defaults in serialize one by one, so a new material equals one read
// from an empty object. A change to one side, such as the 0.25 cutoff, needs the same change on
// the other.
struct Material_desc {
  I3S_SERIALIZABLE(Material_desc)
  Alpha_mode alphaMode = Alpha_mode::Opaque;
  float alphaCutoff = 0.25f;
  bool doubleSided = false;
  Face_culling_mode cullFace = Face_culling_mode::None;
  Material_texture_desc normalTexture;
  Material_texture_desc occlusionTexture;
  Material_texture_desc emissiveTexture;
  utl::Vec3<float> emissiveFactor{0.0f, 0.0f, 0.0f};
  Pbr_metallic_roughness_desc pbrMetallicRoughness;

  template <class Ar>
  void serialize(Ar& ar) {
    const Material_texture_desc no_texture;
    ar & utl::opt("alphaMode", utl::enum_str(alphaMode), Alpha_mode::Opaque);
    ar & utl::opt("alphaCutoff", alphaCutoff, 0.25f);
    ar & utl::opt("doubleSided", doubleSided, false);
    ar & utl::opt("cullFace", utl::enum_str(cullFace), Face_culling_mode::None);
    ar & utl::opt("normalTexture", normalTexture, no_texture);
    ar & utl::opt("occlusionTexture", occlusionTexture, no_texture);
    ar & utl::opt("emissiveTexture", emissiveTexture, no_texture);
    ar & utl::opt("emissiveFactor", emissiveFactor, utl::Vec3<float>{0.0f, 0.0f, 0.0f});
    // Left at its initial state the whole record equals this default, including its metallicFactor
    // of 0.0; aligning that initial value with the 1.0 used inside the record would change what a
    // material without this member means.
    ar & utl::opt("pbrMetallicRoughness", pbrMetallicRoughness, Pbr_metallic_roughness_desc());
  }
  bool operator==(const Material_desc&) const = default;
};

// Writes a record as a JSON document (compact text) and reads one back; the
// reader returns false when the archive ends in its error state.
template <class T>
std::string to_json(const T& record, uint32_t options = 0);
// record must not be null, whereas error may be.
template <class T>
bool from_json(const std::string& utf8_text, T* record, utl::Json_parse_error* error = nullptr);

}  // namespace i3slib::i3s

#include "platform/tessaron/utl_json_archive.h"
#include <sstream>

namespace i3slib::i3s {

template <class T>
std::string to_json(const T& record, uint32_t options) {
  std::ostringstream out;
  {
    // The inner block destroys the archive before the stream is read, so text it might hold back
    // until then is included in the result.
    utl::Archive_out_json ar(out, options);
    ar & record;
  }
  return out.str();
}

template <class T>
bool from_json(const std::string& utf8_text, T* record, utl::Json_parse_error* error) {
  utl::Archive_in_json_dom ar(utf8_text, 0);
  // Text that does not parse leaves record untouched. An error met later, while members are being
  // bound, can leave it partly filled, so its contents count only when the result is true.
  if (!ar.has_error()) ar & *record;
  // Filled on success as well, so the return value and not this record tells whether reading
  // worked.
  if (error != nullptr) *error = ar.get_fatal_error_details();
  return !ar.has_error();
}

}  // namespace i3slib::i3s
