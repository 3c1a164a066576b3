#pragma once
// The point layer builder's view of a feature layer: attribute definitions,
// extent, count, spatial reference, a forward cursor over the usable point
// features and reads by object id; a tracker that puts the builder's
// progress on the job's step progressor, its messages into the job's
// geoprocessing messages and polls the job's cancel tracker; and the
// conversion of object-model values into the builder's values.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Variant.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/plinthos/BString.h"
#include "platform/tessaron/psl_point_layer.h"

struct IGPMessages;

namespace i3slib {

// The object-model field type (IField::get_Type) as the builder's field
// type: 2, 4, 10, 11, 12, 13, 6 (11 for 64-bit object ids); -1 for the
// types left out (geometry and anything unknown).
int LibraryFieldType(LONG fieldType, bool oidIs64);

// A VARIANT as a builder value: integers and floats by their width (a
// 64-bit integer as the nearest double), dates as ISO text following the
// time information, text as UTF-8; anything else is the empty value.
utl::Variant ToLibraryVariant(const VARIANT& value, const BString& timeInfo);

// Whether a definition expression may be used as a where clause: balanced
// parentheses and quotes, and no statement separator outside quotes.
bool IsUsableWhereClause(const std::string& where);

class Point_feature_source_impl final : public psl::Point_feature_source {
 public:
  Point_feature_source_impl(IFeatureLayer* layer, const geo::SRDesc& description, const std::u16string& layerJson,
                            const std::vector<BString>& attributeNames, const BString& timeInfo);
  ~Point_feature_source_impl() override = default;

  psl::Extent_3d get_extent() const override;
  int64_t get_feature_count() const override;
  void get_attribute_definitions(std::vector<psl::Attribute_definition>* out) const override;
  void read_attribute_values(std::vector<int64_t>* ids, std::vector<psl::Point_xyz>* points,
                             std::vector<std::vector<utl::Variant>>* rows,
                             const std::vector<int>& fieldIndexes) const override;
  psl::Point_iter* create_iterator(const std::vector<std::string>& fieldNames) const override;
  geo::SRDesc get_spatial_reference() const override { return description_; }

  // The layer description's "definitionExpression" ("" when absent).
  const std::string& DefinitionExpression() const { return definitionExpression_; }

 private:
  std::vector<psl::Attribute_definition> definitions_;
  geo::SRDesc description_;
  nimbrel::om::Ref<IFeatureClass> featureClass_;
  std::string definitionExpression_;
  nimbrel::om::Ref<IFeatureLayer> layer_;
  BString timeInfo_;
  std::vector<BString> names_;
};

namespace detail {

class Point_iter_Vk final : public psl::Point_iter {
 public:
  explicit Point_iter_Vk(IFeatureCursor* cursor) : cursor_(cursor) {}
  bool next() override;
  psl::Point_xyz get_point() const override;
  int64_t get_oid() const override;
  utl::Variant get_attribute(int fieldIndex) const override;

 private:
  nimbrel::om::Ref<IFeatureCursor> cursor_;
  nimbrel::om::Ref<IFeature> current_;
  psl::Point_xyz point_;
};

}  // namespace detail

class Tracker_gp final : public utl::Basic_tracker {
 public:
  // Either may be null.
  Tracker_gp(IGPMessages* messages, ITrackCancel* trackCancel);
  ~Tracker_gp() override = default;

  void set_total(int64_t total) override;
  void progress(int64_t done) override;
  void set_status(int status) override { status_ = status; }
  int get_status() const override { return is_cancelled() ? 3 : status_.load(); }
  bool is_cancelled() const override;
  void log(utl::Log_level level, int code, int count, const std::string* args) override;

 private:
  IGPMessages* messages_;  // borrowed
  nimbrel::om::Ref<ITrackCancel> trackCancel_;
  nimbrel::om::Ref<IStepProgressor> stepProgressor_;
  utl::Module_resource resource_;
  mutable std::atomic<int> status_{0};
  mutable std::mutex mutex_;
  std::atomic<int> lastThousandths_{0};
  int64_t total_ = 0;
};

}  // namespace i3slib
