#pragma once
// Enumerations of the I3S layer description with their JSON texts (the I3S
// standard's texts). Numbering is the library's and part of its interface:
// callers keep numeric defaults (for example Type value 16, Not_set), so
// existing enumerators never move; new ones go before the Not_set entry only
// where none exists yet, otherwise at the end.
//
// to_string gives the text (empty for a value outside the enumeration);
// from_string returns false and leaves the value alone for a text it does not
// know (texts compare exactly, with case).
#include <cstdint>
#include <string>

#include "platform/tessaron/utl_archive.h"

namespace i3slib::i3s {

enum class Layer_type : int32_t { Mesh_3d = 0, Mesh_IM = 1, Point = 2, Point_cloud = 3, Building = 4 };

// Attribute field types of a layer ("type" of a field, "fieldType" of a domain).
enum class Velmar_field_type : int32_t {
  Date = 0, Single = 1, Double = 2, Guid = 3, Global_id = 4, Integer = 5, Oid = 6,
  Small_integer = 7, String = 8, Xml = 9, Not_set = 10
};

enum class Domain_type : int32_t { Coded_value = 0, Range = 1, Not_set = 2 };

enum class Lod_metric_type : int32_t {
  Max_screen_threshold = 0, Max_screen_threshold_sq = 1, Screen_space_relative = 2,
  Distance_range_from_default_camera = 3, Effective_density = 4, Not_set = 5
};

enum class Image_format : int32_t { Jpg = 0, Png = 1, Dds = 2, Ktx_etc2 = 3, Ktx2 = 4, Not_set = 5 };

enum class Mesh_topology : int32_t { Triangle = 0, Line = 1, Point = 2 };

// Value types of vertex attributes and attribute buffers.
enum class Type : int32_t {
  Int8 = 0, UInt8 = 1, Int16 = 2, UInt16 = 3, Int32 = 4, UInt32 = 5, Oid32 = 6, Oid64 = 7,
  Int64 = 8, UInt64 = 9, Float32 = 10, Float64 = 11, String_utf8 = 12, Date = 13,
  Global_id = 14, Guid = 15, Not_set = 16
};

enum class VB_Binding : int32_t { Per_vertex = 0, Per_uv_region = 1, Per_feature = 2 };

enum class Alpha_mode : int32_t { Opaque = 0, Mask = 1, Blend = 2 };

enum class Face_culling_mode : int32_t { None = 0, Front = 1, Back = 2 };

enum class Compressed_geometry_format : int32_t { Not_compressed = 0, Draco = 1 };

enum class Compressed_mesh_attribute : int32_t {
  Position = 0, Normal = 1, Uv0 = 2, Color = 3, Uv_region = 4, Feature_index = 5
};

#define I3S_DECLARE_ENUM_TEXT(E)  \
  std::string to_string(E value); \
  bool from_string(const std::string& text, E* value);
I3S_DECLARE_ENUM_TEXT(Layer_type)
I3S_DECLARE_ENUM_TEXT(Velmar_field_type)
I3S_DECLARE_ENUM_TEXT(Domain_type)
I3S_DECLARE_ENUM_TEXT(Lod_metric_type)
I3S_DECLARE_ENUM_TEXT(Image_format)
I3S_DECLARE_ENUM_TEXT(Mesh_topology)
I3S_DECLARE_ENUM_TEXT(Type)
I3S_DECLARE_ENUM_TEXT(VB_Binding)
I3S_DECLARE_ENUM_TEXT(Alpha_mode)
I3S_DECLARE_ENUM_TEXT(Face_culling_mode)
I3S_DECLARE_ENUM_TEXT(Compressed_geometry_format)
I3S_DECLARE_ENUM_TEXT(Compressed_mesh_attribute)
#undef I3S_DECLARE_ENUM_TEXT

// The legacy texture name of a format, for texture sets written before the
// formats carried names: "0" for JPEG and PNG, "0_0_1" for DDS, "0_0_2" for
// KTX with ETC2, "1" for KTX2; empty otherwise.
std::string to_compatibility_tex_name(Image_format format);

// The two compressed-geometry enumerations bind to the archives directly.
utl::Archive_out& operator&(utl::Archive_out& ar, const Compressed_geometry_format& value);
utl::Archive_in& operator&(utl::Archive_in& ar, Compressed_geometry_format& value);
utl::Archive_out& operator&(utl::Archive_out& ar, const Compressed_mesh_attribute& value);
utl::Archive_in& operator&(utl::Archive_in& ar, Compressed_mesh_attribute& value);

}  // namespace i3slib::i3s
