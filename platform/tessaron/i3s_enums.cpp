/*
 * Converts the I3S enumerations to their JSON texts and back through one text table per
 * enumeration, and binds two of them to the archives. An enumerator's number is its index in the
 * table, so text_of is a bounds-checked lookup and value_of a linear search. A macro stamps out
 * the public to_string and from_string pair for each table. Changing the order of a table
 * therefore changes both directions at once.
 */
#include "platform/tessaron/i3s_enums.h"

#include <iterator>

namespace i3slib::i3s {

namespace {

// N is deduced from the table, so the range check follows the table's length without a separate
// count.
template <class E, size_t N>
std::string text_of(const char* const (&texts)[N], E value) {
  // Widened to a signed 64-bit number so that a negative value fails the test instead of wrapping
  // to a large index.
  const auto i = static_cast<int64_t>(value);
  return (i >= 0 && i < static_cast<int64_t>(N)) ? texts[i] : "";
}

template <class E, size_t N>
bool value_of(const char* const (&texts)[N], const std::string& text, E* value) {
  for (size_t i = 0; i < N; ++i) {
    // Compares a std::string with a C string, so the contents are compared and not the pointers.
    // The index of the match becomes the value: "range" in kDomainType is found at 1, which is
    // Domain_type::Range.
    if (text == texts[i]) {
      *value = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

// Texts in enumerator order.
const char* const kLayerType[] = {"3DObject", "IntegratedMesh", "Point", "PointCloud", "Building"};
const char* const kFieldType[] = {"velmarFieldTypeDate",     "velmarFieldTypeSingle",       "velmarFieldTypeDouble",
                                  "velmarFieldTypeGUID",     "velmarFieldTypeGlobalID",     "velmarFieldTypeInteger",
                                  "velmarFieldTypeOID",      "velmarFieldTypeSmallInteger", "velmarFieldTypeString",
                                  "velmarFieldTypeXML",      "notSet"};
const char* const kDomainType[] = {"codedValue", "range", "notSet"};
const char* const kLodMetric[] = {"maxScreenThreshold", "maxScreenThresholdSQ", "screenSpaceRelative",
                                  "distanceRangeFromDefaultCamera", "effectiveDensity", "notSet"};
const char* const kImageFormat[] = {"jpg", "png", "dds", "ktx-etc2", "ktx2", "notSet"};
const char* const kTopology[] = {"triangle", "line", "point"};
// Seventeen texts for the values 0 to 16; "notSet" must stay at index 16 to match Type::Not_set.
const char* const kType[] = {"Int8",    "UInt8",   "Int16",   "UInt16", "Int32", "UInt32",
                             "Oid32",   "Oid64",   "Int64",   "UInt64", "Float32", "Float64",
                             "String",  "Date",    "GlobalID", "GUID",  "notSet"};
const char* const kBinding[] = {"per-vertex", "per-uv-region", "per-feature"};
// This table has no "notSet" entry, so from_string refuses that text here.
const char* const kAlphaMode[] = {"opaque", "mask", "blend"};
const char* const kCullFace[] = {"none", "front", "back"};
const char* const kCompressedFormat[] = {"none", "draco"};
const char* const kCompressedAttribute[] = {"position", "normal", "uv0", "color", "uv-region", "feature-index"};

}  // namespace

// Each use defines two overloads told apart by the enumeration type; a table paired with the wrong
// enumeration would still compile.
#define I3S_DEFINE_ENUM_TEXT(E, table)                                                              \
  std::string to_string(E value) { return text_of(table, value); }                                  \
  bool from_string(const std::string& text, E* value) { return value_of(table, text, value); }
I3S_DEFINE_ENUM_TEXT(Layer_type, kLayerType)
I3S_DEFINE_ENUM_TEXT(Velmar_field_type, kFieldType)
I3S_DEFINE_ENUM_TEXT(Domain_type, kDomainType)
I3S_DEFINE_ENUM_TEXT(Lod_metric_type, kLodMetric)
I3S_DEFINE_ENUM_TEXT(Image_format, kImageFormat)
I3S_DEFINE_ENUM_TEXT(Mesh_topology, kTopology)
I3S_DEFINE_ENUM_TEXT(Type, kType)
I3S_DEFINE_ENUM_TEXT(VB_Binding, kBinding)
I3S_DEFINE_ENUM_TEXT(Alpha_mode, kAlphaMode)
I3S_DEFINE_ENUM_TEXT(Face_culling_mode, kCullFace)
I3S_DEFINE_ENUM_TEXT(Compressed_geometry_format, kCompressedFormat)
I3S_DEFINE_ENUM_TEXT(Compressed_mesh_attribute, kCompressedAttribute)
#undef I3S_DEFINE_ENUM_TEXT

std::string to_compatibility_tex_name(Image_format format) {
  switch (format) {
    case Image_format::Jpg:
    // JPEG and PNG share one name, so the name alone does not lead back to the format.
    case Image_format::Png: return "0";
    case Image_format::Dds: return "0_0_1";
    case Image_format::Ktx_etc2: return "0_0_2";
    case Image_format::Ktx2: return "1";
    default: return "";
  }
}

// The four operators return the archive so that calls can be chained.
utl::Archive_out& operator&(utl::Archive_out& ar, const Compressed_geometry_format& value) {
  utl::detail::write_enum(ar, value);
  return ar;
}
utl::Archive_in& operator&(utl::Archive_in& ar, Compressed_geometry_format& value) {
  utl::detail::read_enum(ar, value);
  return ar;
}
utl::Archive_out& operator&(utl::Archive_out& ar, const Compressed_mesh_attribute& value) {
  utl::detail::write_enum(ar, value);
  return ar;
}
utl::Archive_in& operator&(utl::Archive_in& ar, Compressed_mesh_attribute& value) {
  utl::detail::read_enum(ar, value);
  return ar;
}

}  // namespace i3slib::i3s
