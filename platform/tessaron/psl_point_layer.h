#pragma once
// Point scene layers: the abstract feature source, point iterator and
// progress tracker a caller implements, and the builder that writes an I3S
// point scene layer (version 1.7, node pages, the point profile) from them
// into a package writer.
//
// What the builder writes (entry names as the package writer receives them):
//   3dSceneLayer.json.gz          the layer document (layerType "Point")
//   nodepages/P.json.gz           node pages of nodesPerPage nodes
//   nodes/N/geometries/0.bin.gz   Draco point cloud of node N: a "position"
//                                 attribute (x, y, z; degrees of x and y in
//                                 metres, i3s-scale_x / i3s-scale_y the
//                                 factors back to degrees) and a "feature-index" attribute
//                                 whose metadata "i3s-feature-ids" holds the
//                                 node's object ids (the points may come in
//                                 another order than the features: the
//                                 feature index is each point's place in the
//                                 node's attribute buffers)
//   nodes/N/3dNodeIndexDocument.json.gz  node index document (id, level,
//                                 parent, children)
//   nodes/N/features/0.json.gz    feature document: {"featureData":[{"id":oid}]}
//   nodes/N/attributes/f_K/0.bin.gz  attribute buffer of field index K
//   statistics/f_K/0.json.gz      statistics of field index K
//
// The tree: a quadtree over the x/y extent. Every point is stored in
// exactly one node. A node of at most k_node_capacity points keeps them all;
// a larger one keeps the first point of each cell of a 64 x 64 grid over its
// extent (so that a coarse node shows an even thinning of what lies below),
// topped up in arrival order to half the capacity, and hands the rest to its
// four quadrant children. The root is node 0; nodes are numbered breadth
// first.
//
// The layer description (UTF-8 JSON) may give "name", "id", "nodePages"
// ({"nodesPerPage": n}, 64 when absent) and "attributeStorageInfo"; the
// attribute keys are "f_<field index>". Written with finalization mode 1:
// the writer is finished by its owner, not by the builder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tessaron/utl_slpk_writer.h"
#include "platform/tessaron/utl_variant.h"

namespace i3slib {

namespace utl {

enum class Log_level : int { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// The builder's message texts: formats with "%1" ... "%9" inserts.
class Module_resource {
 public:
  virtual ~Module_resource() = default;
  // The text of code with its inserts (UTF-16); "Message %d." for an
  // unknown code.
  std::u16string get_formatted_msg(int code, Log_level level, int count, const std::string* args) const;
};

// Message codes of the builder.
enum Point_layer_msg : int {
  k_msg_started = 1,           // "Building the point scene layer %1."
  k_msg_points_read = 2,       // "%1 points read, %2 features skipped."
  k_msg_done = 3,              // "The point scene layer has %1 nodes."
  k_msg_write_failed = 4,      // "Writing %1 failed."
  k_msg_cancelled = 5,         // "The build was cancelled."
  k_msg_bad_description = 6,   // "The layer description is not JSON."
  k_msg_no_reference = 7,      // "The layer has no spatial reference."
};

// Progress, status and messages of a long operation.
class Basic_tracker {
 public:
  virtual ~Basic_tracker() = default;
  virtual void set_total(int64_t total) = 0;
  virtual void progress(int64_t done) = 0;
  virtual void set_status(int status) = 0;
  virtual int get_status() const = 0;
  virtual void cancel();
  virtual bool is_cancelled() const = 0;
  virtual bool is_keep_going() const;
  virtual void log(Log_level level, int code, int count, const std::string* args) = 0;

 protected:
  bool cancelled_ = false;
};

}  // namespace utl

namespace geo {

// A spatial reference description: the four codes (-1 when absent) and the
// WKT.
struct SRDesc {
  int wkid = -1;
  int latestWkid = -1;
  int vcsWkid = -1;
  int latestVcsWkid = -1;
  std::string wkt;
};

}  // namespace geo

namespace psl {

struct Domain_coded_value {
  std::string name;
  utl::Variant code;
};

struct Domain_desc {
  std::string name;
  std::string description;
  std::optional<std::vector<Domain_coded_value>> coded_values;
};

// Field types are the values of i3s::Type (2 Int16, 4 Int32, 6 Oid32,
// 10 Float32, 11 Float64, 12 text, 13 date, 14 global id, 15 GUID).
struct Attribute_definition {
  int32_t index = -1;
  std::string name;
  std::string alias;
  int32_t type = 16;
  std::optional<Domain_desc> domain;
};

struct Point_xyz {
  double x = 0, y = 0, z = 0;
};

class Point_iter {
 public:
  virtual ~Point_iter() = default;
  virtual bool next() = 0;
  virtual Point_xyz get_point() const = 0;
  virtual int64_t get_oid() const = 0;
  virtual utl::Variant get_attribute(int field_index) const = 0;
};

struct Extent_3d {
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0, zmin = 0, zmax = 0;
};

class Point_feature_source {
 public:
  virtual ~Point_feature_source() = default;
  virtual Extent_3d get_extent() const = 0;
  virtual int64_t get_feature_count() const = 0;
  virtual void get_attribute_definitions(std::vector<Attribute_definition>* out) const = 0;
  virtual void read_attribute_values(std::vector<int64_t>* ids, std::vector<Point_xyz>* points,
                                     std::vector<std::vector<utl::Variant>>* rows,
                                     const std::vector<int>& field_indexes) const = 0;
  // The caller deletes the iterator.
  virtual Point_iter* create_iterator(const std::vector<std::string>& field_names) const = 0;
  virtual geo::SRDesc get_spatial_reference() const = 0;
};

struct Build_report {
  int32_t node_count = 0;  // 0 for a layer without points (its root holds none)
  int64_t point_count = 0;
  int64_t skipped_count = 0;
};

inline constexpr int k_node_capacity = 4096;

// Builds the layer; false on a bad description, a failed write or a
// cancellation (tracker status 3). The z of every point is multiplied by
// vertical_scale; a non-finite z is written as 0. mode 1 leaves finishing
// the writer to its owner.
bool create_point_scene_layer(const std::string& layer_json, const Point_feature_source& source,
                              const std::shared_ptr<utl::Slpk_writer>& writer, int mode,
                              utl::Basic_tracker* tracker, double vertical_scale, Build_report* report);

// A writer that hands every JSON document (names ending in ".json" or
// ".json.gz", given uncompressed) to on_text and every other entry
// (uncompressed) to on_binary, as (context, name, bytes, count); a callback
// answers 1 for success. finish() and abandon() write nothing. Names are the
// document store's, behind a two-part prefix "layers/0/" that the store
// writer drops: the layer document is "nodes/3dscenelayerjson/default.json",
// node pages "nodepage/P.json", node index documents
// "nodes/N/default.json", statistics "statistics/f_K.json"; node
// geometries, attributes and features keep their package names.
using Store_callback = int (*)(void* context, const char* path, const char* bytes, int count);
std::shared_ptr<utl::Slpk_writer> create_couch_store_writer(Store_callback on_text, Store_callback on_binary,
                                                            void* context = nullptr);

}  // namespace psl
}  // namespace i3slib
