/*
 * Builds point scene layers from features held in memory and checks the result by reading back
 * what the builder wrote. A VectorSource feeds psl::create_point_scene_layer, a RecordingWriter
 * keeps the entries as raw bytes by name, and Gunzip, Decode and Json turn those bytes back into
 * points, attribute buffers and documents. Object ids join the two ends, since neither the node a
 * point lands in nor its place there is known beforehand. Further tests cover unusual inputs, a
 * writer that fails, the callback-based store writer and the message texts.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <zlib.h>

#include <draco/compression/decode.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "platform/tessaron/psl_point_layer.h"

namespace {

using namespace i3slib;

// A package writer that keeps the entries it gets.
class RecordingWriter : public utl::Slpk_writer {
 public:
  RecordingWriter() : Slpk_writer(std::string()) {}
  bool append(const std::string& name, const char* bytes, int size, int, int) override {
    // The limit counts stored names, not calls: with failAfter = 1 the first append is kept and
    // later ones return false. A name given twice overwrites its own slot and does not move the
    // count. A negative value turns the limit off.
    if (failAfter >= 0 && static_cast<int>(entries.size()) >= failAfter) return false;
    // Copying by size rather than to a NUL keeps compressed data whole, and the caller may reuse
    // its buffer afterwards.
    entries[name] = std::string(bytes, static_cast<size_t>(size));
    return true;
  }
  bool finish() override { return finished = true; }
  void abandon() override { abandoned = true; }
  std::map<std::string, std::string> entries;
  int failAfter = -1;
  bool finished = false, abandoned = false;
};

// Inflates one gzip stream in rounds and returns the joined output. Cut or damaged input leaves
// the loop with a code other than Z_STREAM_END, which fails the test, though the part inflated so
// far is still returned. So does the empty string that operator[] yields for an entry nobody
// wrote.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer instead of its
  // own wrapper.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  std::string result;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Z_OK means progress with more to come. If the input runs out early, inflate can do nothing and
  // returns Z_BUF_ERROR, so the loop ends instead of spinning.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    // out is reused in every round, so only the filled part counts: its size less the space
    // inflate left over.
    result.append(out.data(), out.size() - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return result;
}

// Serves as input and as expectation: the tests compare decoded points and attribute values with
// these same fields.
struct Feature {
  double x, y, z;
  int64_t oid;
  int32_t count;
  double area;
  std::string name;
};

// Walks the features by reference, so the vector must outlive the iterator and stay unchanged
// meanwhile. Copying it would be costly for large grids and is not needed, as the source owns it
// for the whole build.
class VectorIter : public psl::Point_iter {
 public:
  explicit VectorIter(const std::vector<Feature>& f) : f_(f) {}
  // i_ starts at the largest size_t, so the first call wraps it to 0; next must therefore run
  // before any getter. On an empty vector 0 < 0 is false at once.
  bool next() override { return ++i_ < f_.size(); }
  psl::Point_xyz get_point() const override { return {f_[i_].x, f_[i_].y, f_[i_].z}; }
  int64_t get_oid() const override { return f_[i_].oid; }
  // The numbers are the ones VectorSource puts first in its attribute definitions. Another index
  // gives a default-made Variant.
  utl::Variant get_attribute(int index) const override {
    if (index == 1) return utl::Variant(f_[i_].count);
    if (index == 2) return utl::Variant(f_[i_].area);
    if (index == 3) return utl::Variant(f_[i_].name);
    return utl::Variant();
  }

 private:
  const std::vector<Feature>& f_;
  size_t i_ = static_cast<size_t>(-1);
};

// Offers a plain vector as a feature source. Tests fill features before the build, and every
// iterator it makes starts again at the first of them.
class VectorSource : public psl::Point_feature_source {
 public:
  std::vector<Feature> features;
  geo::SRDesc sr{4326, 4326, -1, -1, ""};
  // A fixed box, not computed from the features. Its z range is 0 to 1 while Grid makes z values
  // of 10 to 14, so the grid test also covers points outside the stated extent.
  psl::Extent_3d get_extent() const override { return {-180, 180, -90, 90, 0, 1}; }
  int64_t get_feature_count() const override { return static_cast<int64_t>(features.size()); }
  // The leading number returns as the argument of get_attribute and in entry names such as f_3.
  // Only the name attribute has a domain, whose coded value "L" must reappear in the layer
  // document.
  void get_attribute_definitions(std::vector<psl::Attribute_definition>* out) const override {
    out->clear();
    out->push_back({1, "count", "Count", 4, std::nullopt});
    out->push_back({2, "area", "Area", 11, std::nullopt});
    psl::Domain_desc domain{"names", "kinds of place", std::vector<psl::Domain_coded_value>{{"Lake", utl::Variant("L")}}};
    out->push_back({3, "name", "Name", 12, domain});
  }
  // Leaves its outputs untouched: in this source the features can be reached only through
  // create_iterator.
  void read_attribute_values(std::vector<int64_t>*, std::vector<psl::Point_xyz>*,
                             std::vector<std::vector<utl::Variant>>*, const std::vector<int>&) const override {}
  psl::Point_iter* create_iterator(const std::vector<std::string>&) const override { return new VectorIter(features); }
  geo::SRDesc get_spatial_reference() const override { return sr; }
};

class CountingTracker : public utl::Basic_tracker {
 public:
  void set_total(int64_t t) override { total = t; }
  void progress(int64_t done) override { last = done; }
  void set_status(int s) override { status = s; }
  int get_status() const override { return status; }
  // Polls are counted only when a limit is set, because && stops at a negative one. With a limit
  // of 2 the first two polls answer false and the third answers true (3 > 2). The counter is
  // mutable since this method is const.
  bool is_cancelled() const override { return cancelAfterPolls >= 0 && ++polls > cancelAfterPolls; }
  void log(utl::Log_level level, int code, int, const std::string*) override { logged.emplace_back(level, code); }
  int64_t total = 0, last = 0;
  int status = 0;
  int cancelAfterPolls = -1;
  mutable int polls = 0;
  std::vector<std::pair<utl::Log_level, int>> logged;
};

// Scatters n features over the map in a repeatable way. Multiplying by a prime and reducing modulo
// n visits each column once unless n is a multiple of that prime: for n = 10000 and i = 1, x is
// -170 + 340 * 7919 / 10000 = 99.246. Ids start at 1000, and names repeat after 37, which the
// statistics check relies on. The products are int, so i must not go beyond 20505.
std::vector<Feature> Grid(int n) {
  std::vector<Feature> f;
  for (int i = 0; i < n; ++i)
    f.push_back({-170.0 + 340.0 * ((i * 7919) % n) / n, -80.0 + 160.0 * ((i * 104729) % n) / n, 10.0 + i % 5,
                 1000 + i, i, i * 0.25, "p" + std::to_string(i % 37)});
  return f;
}

// Per decoded point (Draco may reorder them): its position, its feature
// index (the feature's place in the node's attribute buffers) and object id.
struct DecodedNode {
  // The three vectors run in parallel: element i of each belongs to decoded point i.
  std::vector<std::array<double, 3>> positions;
  std::vector<uint32_t> featureIndex;
  std::vector<int64_t> oids;
};

// Takes the plain Draco bytes, after any gunzip. A failed expectation does not end the calling
// test from here, so a node that is empty is returned and the caller's own checks go on from
// there.
DecodedNode Decode(const std::string& bytes) {
  draco::DecoderBuffer buffer;
  buffer.Init(bytes.data(), bytes.size());
  draco::Decoder decoder;
  auto result = decoder.DecodePointCloudFromBuffer(&buffer);
  EXPECT_TRUE(result.ok());
  DecodedNode node;
  if (!result.ok()) return node;
  std::unique_ptr<draco::PointCloud> pc = std::move(result).value();
  const draco::PointAttribute* pos = pc->GetNamedAttribute(draco::GeometryAttribute::POSITION);
  const draco::PointAttribute* fid = nullptr;
  double scale = 1.0;
  std::vector<int32_t> ids;
  for (int a = 0; a < pc->num_attributes(); ++a) {
    const draco::AttributeMetadata* meta = pc->GetAttributeMetadataByAttributeId(a);
    // Without metadata an attribute cannot state its role. The position attribute is found by its
    // Draco type instead, so it does not depend on this loop.
    if (meta == nullptr) continue;
    std::string role;
    meta->GetEntryString("i3s-attribute-type", &role);
    if (role == "feature-index") {
      fid = pc->attribute(a);
      // The object ids lie in metadata as one table per node; a point holds only an index into it.
      // Point to index to id is thus a lookup in two steps.
      meta->GetEntryIntArray("i3s-feature-ids", &ids);
    }
    // The one scale read here is applied to both x and y below, while z is taken as stored.
    if (role == "position") meta->GetEntryDouble("i3s-scale_x", &scale);
  }
  EXPECT_NE(pos, nullptr);
  EXPECT_NE(fid, nullptr);
  if (pos == nullptr || fid == nullptr) return node;
  for (draco::PointIndex i(0); i < pc->num_points(); ++i) {
    float xyz[3];
    pos->GetMappedValue(i, xyz);
    // Starts at zero because GetMappedValue copies only as many bytes as the stored type has; a
    // narrower index would leave the upper ones unset.
    uint32_t index = 0;
    fid->GetMappedValue(i, &index);
    node.positions.push_back({xyz[0] * scale, xyz[1] * scale, xyz[2]});
    node.featureIndex.push_back(index);
    EXPECT_LT(index, ids.size());
    // An index past the table becomes -1, an id that Grid does not hand out, so the caller's
    // lookup fails instead of this one reading out of bounds.
    node.oids.push_back(index < ids.size() ? ids[index] : -1);
  }
  return node;
}

rapidjson::Document Json(const std::string& gz) {
  rapidjson::Document d;
  const std::string text = Gunzip(gz);
  d.Parse(text.c_str(), text.size());
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

// Follows 10,000 points from the written nodes back to their features, then checks node pages,
// statistics and the layer document of the same build. Four nodes to a page make the nodes spill
// over several pages once there are more than four.
TEST(PointSceneLayer, EveryPointLandsInOneNodeWithItsAttributesAndStatistics) {
  VectorSource source;
  source.features = Grid(10000);
  auto writer = std::make_shared<RecordingWriter>();
  CountingTracker tracker;
  psl::Build_report report;
  // The factor 2.0 is the reason the z check further down expects twice the source value.
  ASSERT_TRUE(psl::create_point_scene_layer(R"({"name":"grid","nodePages":{"nodesPerPage":4}})", source, writer, 1,
                                            &tracker, 2.0, &report));
  EXPECT_FALSE(writer->finished);  // mode 1: the owner finishes
  // With a single node the checks on splitting and on parents would prove nothing.
  EXPECT_GT(report.node_count, 1);
  EXPECT_EQ(report.point_count, 10000);
  EXPECT_EQ(tracker.last, tracker.total);

  std::map<int64_t, const Feature*> byOid;
  for (const Feature& f : source.features) byOid[f.oid] = &f;
  // Shows that no point is doubled or lost: insert reports a repeated id, and at the end the size
  // must equal the number of features.
  std::set<int64_t> seen;
  for (int n = 0; n < report.node_count; ++n) {
    const std::string base = "nodes/" + std::to_string(n);
    // Asked with count first, because operator[] on a missing name would quietly add an empty
    // entry.
    ASSERT_TRUE(writer->entries.count(base + "/geometries/0.bin.gz")) << base;
    const DecodedNode node = Decode(Gunzip(writer->entries[base + "/geometries/0.bin.gz"]));
    ASSERT_LE(node.oids.size(), static_cast<size_t>(psl::k_node_capacity));
    const std::string counts = Gunzip(writer->entries[base + "/attributes/f_1/0.bin.gz"]);
    const std::string areas = Gunzip(writer->entries[base + "/attributes/f_2/0.bin.gz"]);
    const std::string names = Gunzip(writer->entries[base + "/attributes/f_3/0.bin.gz"]);
    uint32_t c = 0;
    std::memcpy(&c, counts.data(), 4);
    ASSERT_EQ(c, node.oids.size());
    // Eight bytes come before the doubles, though the count takes only four, so that the values
    // start at a multiple of 8. Three features make 8 + 24 = 32 bytes.
    ASSERT_EQ(areas.size(), 8 + 8 * node.oids.size());
    uint32_t nameCount = 0;
    std::memcpy(&nameCount, names.data(), 4);
    ASSERT_EQ(nameCount, node.oids.size());
    // The text of each feature, in attribute buffer order.
    std::vector<std::string> texts;
    // The texts follow an 8-byte head and one 4-byte length for each feature: with three features
    // they start at 8 + 12 = 20.
    size_t textAt = 8 + 4 * nameCount;
    for (uint32_t k = 0; k < nameCount; ++k) {
      uint32_t len = 0;
      std::memcpy(&len, names.data() + 8 + 4 * k, 4);
      // Reads up to the NUL, whereas the step to the following text uses len. The stored length
      // must therefore include the NUL, or the next text would start on it and read as empty.
      texts.emplace_back(names.data() + textAt);
      textAt += len;
    }
    for (size_t i = 0; i < node.oids.size(); ++i) {
      const uint32_t k = node.featureIndex[i];
      ASSERT_LT(k, nameCount);
      ASSERT_TRUE(byOid.count(node.oids[i]));
      EXPECT_TRUE(seen.insert(node.oids[i]).second) << "oid " << node.oids[i] << " twice";
      const Feature& f = *byOid[node.oids[i]];
      // Positions are 32-bit floats of x and y in metres (1 m steps at
      // 10,000 km) through Draco's float dequantisation: a few steps.
      EXPECT_NEAR(node.positions[i][0], f.x, 1e-4);
      EXPECT_NEAR(node.positions[i][1], f.y, 1e-4);
      // z shares the quantisation steps of the node's widest extent.
      EXPECT_NEAR(node.positions[i][2], f.z * 2.0, 0.1);
      int32_t count = 0;
      double area = 0;
      // For k = 2 the count lies at byte 4 + 8 = 12 and the area at 8 + 16 = 24. memcpy avoids
      // reading typed values through a char pointer.
      std::memcpy(&count, counts.data() + 4 + 4 * k, 4);
      std::memcpy(&area, areas.data() + 8 + 8 * k, 8);
      EXPECT_EQ(count, f.count);
      EXPECT_EQ(area, f.area);
      EXPECT_EQ(texts[k], f.name);
    }
  }
  EXPECT_EQ(seen.size(), source.features.size());

  // Node pages of four nodes name every node once, with matching parents.
  int listed = 0;
  // Stops at the first page number that is absent, so a gap in the pages shows up as too small a
  // total in listed.
  for (int p = 0; writer->entries.count("nodepages/" + std::to_string(p) + ".json.gz"); ++p) {
    rapidjson::Document page = Json(writer->entries["nodepages/" + std::to_string(p) + ".json.gz"]);
    ASSERT_LE(page["nodes"].Size(), 4u);
    for (const auto& node : page["nodes"].GetArray()) {
      // The index runs on across pages, which rules out gaps, repeats and a changed order.
      EXPECT_EQ(node["index"].GetInt(), listed++);
      if (node.HasMember("children")) {
        // A child comes after its parent in the numbering, so the links cannot form a cycle.
        for (const auto& c : node["children"].GetArray()) EXPECT_GT(c.GetInt(), node["index"].GetInt());
      }
    }
  }
  EXPECT_EQ(listed, report.node_count);

  rapidjson::Document stats = Json(writer->entries["statistics/f_2/0.json.gz"]);
  double sum = 0, mn = 1e300, mx = -1e300;
  // The areas are multiples of 0.25 and add up without rounding, here to 12,498,750, so the order
  // in which the builder adds them does not matter.
  for (const Feature& f : source.features) sum += f.area, mn = std::min(mn, f.area), mx = std::max(mx, f.area);
  EXPECT_EQ(stats["stats"]["count"].GetInt64(), 10000);
  EXPECT_DOUBLE_EQ(stats["stats"]["sum"].GetDouble(), sum);
  EXPECT_DOUBLE_EQ(stats["stats"]["min"].GetDouble(), mn);
  EXPECT_DOUBLE_EQ(stats["stats"]["max"].GetDouble(), mx);
  rapidjson::Document names = Json(writer->entries["statistics/f_3/0.json.gz"]);
  EXPECT_EQ(names["stats"]["mostFrequentValues"].Size(), 37u);

  rapidjson::Document layer = Json(writer->entries["3dSceneLayer.json.gz"]);
  EXPECT_STREQ(layer["layerType"].GetString(), "Point");
  EXPECT_EQ(layer["spatialReference"]["wkid"].GetInt(), 4326);
  EXPECT_EQ(layer["nodePages"]["nodesPerPage"].GetInt(), 4);
  // Position 2 is the third attribute defined by the source, the one numbered 3, hence the key f_3
  // and the domain one line below.
  EXPECT_STREQ(layer["attributeStorageInfo"][2]["key"].GetString(), "f_3");
  EXPECT_STREQ(layer["fields"][2]["domain"]["codedValues"][0]["code"].GetString(), "L");
  EXPECT_STREQ(layer["geometryDefinitions"][0]["geometryBuffers"][0]["compressedAttributes"]["encoding"].GetString(),
               "draco");
}

// Runs one build for each row with fresh objects, so no row sees another's entries or poll count.
// A cancelAfterPolls of -1 means no cancelling, and nodes is compared only where the build should
// succeed.
TEST(PointSceneLayer, OddInputs) {
  struct Case {
    const char* what;
    std::vector<Feature> features;
    const char* json;
    int cancelAfterPolls;
    bool ok;
    int nodes;
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"empty layer: a root without points", {}, "{}", -1, true, 0},
      {"NaN coordinates are passed over", {{nan, 1, 0, 1, 0, 0, ""}, {1, 2, 0, 2, 0, 0, "a"}}, "{}", -1, true, 1},
      {"NaN and infinite z become 0", {{1, 1, nan, 1, 0, 0, ""}, {2, 2, inf, 2, 0, 0, ""}}, "{}", -1, true, 1},
      {"description not JSON", Grid(10), "{not json", -1, false, 0},
      {"description not an object", Grid(10), "[1,2]", -1, false, 0},
      {"cancelled mid-build", Grid(5000), "{}", 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VectorSource source;
    source.features = c.features;
    auto writer = std::make_shared<RecordingWriter>();
    CountingTracker tracker;
    tracker.cancelAfterPolls = c.cancelAfterPolls;
    psl::Build_report report;
    EXPECT_EQ(psl::create_point_scene_layer(c.json, source, writer, 1, &tracker, 1.0, &report), c.ok);
    // The tracker, not the return value, tells a cancelled build from a failed one: its status
    // must have become 3.
    if (c.cancelAfterPolls >= 0) {
      EXPECT_EQ(tracker.status, 3);
    }
    if (!c.ok) continue;
    EXPECT_EQ(report.node_count, c.nodes);
    EXPECT_TRUE(writer->entries.count("3dSceneLayer.json.gz"));
    EXPECT_TRUE(writer->entries.count("nodepages/0.json.gz"));
    // The empty layer still has a layer document and a first node page, but it reports no nodes
    // and so has no geometry to decode.
    if (c.nodes > 0) {
      const DecodedNode node = Decode(Gunzip(writer->entries["nodes/0/geometries/0.bin.gz"]));
      // The rows that get here have source z values of 0, NaN or infinity, so exactly 0 is
      // expected for every point that was kept.
      for (const auto& p : node.positions) EXPECT_EQ(p[2], 0.0);
    }
  }
}

// The writer takes one entry and refuses the rest. The build must return false and also log the
// write failure at error level, so that the cause is not lost.
TEST(PointSceneLayer, FailedAppendFailsTheBuild) {
  VectorSource source;
  source.features = Grid(100);
  auto writer = std::make_shared<RecordingWriter>();
  writer->failAfter = 1;
  CountingTracker tracker;
  psl::Build_report report;
  EXPECT_FALSE(psl::create_point_scene_layer("{}", source, writer, 1, &tracker, 1.0, &report));
  bool logged = false;
  for (auto [level, code] : tracker.logged) logged |= level == utl::Log_level::Error && code == utl::k_msg_write_failed;
  EXPECT_TRUE(logged);
}

TEST(PointSceneLayer, StoreWriterHandsOutUncompressedDocumentsAndResources) {
  // Static, so the lambdas reach the maps without a capture and can be passed as plain function
  // pointers. They are emptied first because they outlive one run of the test.
  static std::map<std::string, std::string> texts, binaries;
  texts.clear();
  binaries.clear();
  auto text = [](void*, const char* path, const char* bytes, int n) {
    texts[path] = std::string(bytes, static_cast<size_t>(n));
    return 1;
  };
  auto binary = [](void*, const char* path, const char* bytes, int n) {
    binaries[path] = std::string(bytes, static_cast<size_t>(n));
    return 1;
  };
  VectorSource source;
  source.features = Grid(50);
  psl::Build_report report;
  // The null tracker is part of the test: a build must work without one.
  ASSERT_TRUE(psl::create_point_scene_layer("{}", source, psl::create_couch_store_writer(text, binary), 1, nullptr,
                                            1.0, &report));
  // Store names behind the two-part prefix the store writer drops.
  ASSERT_TRUE(texts.count("layers/0/nodes/3dscenelayerjson/default.json"));
  EXPECT_EQ(texts["layers/0/nodes/3dscenelayerjson/default.json"].front(), '{');
  EXPECT_TRUE(texts.count("layers/0/nodepage/0.json"));
  EXPECT_TRUE(texts.count("layers/0/statistics/f_1.json"));
  EXPECT_TRUE(texts.count("layers/0/nodes/0/default.json"));
  EXPECT_NE(texts["layers/0/nodes/0/features/0.json"].find("\"featureData\""), std::string::npos);
  ASSERT_TRUE(binaries.count("layers/0/nodes/0/geometries/0.bin"));
  // Decoded without Gunzip, which shows that the store receives the bare Draco bytes. All 50
  // points fit in the root node.
  EXPECT_EQ(Decode(binaries["layers/0/nodes/0/geometries/0.bin"]).oids.size(), 50u);
  EXPECT_TRUE(binaries.count("layers/0/nodes/0/attributes/f_3/0.bin"));

  // A callback that fails fails the build.
  auto refuse = [](void*, const char*, const char*, int) { return 0; };
  EXPECT_FALSE(psl::create_point_scene_layer("{}", source, psl::create_couch_store_writer(refuse, binary), 1, nullptr,
                                             1.0, &report));
}

TEST(PointSceneLayer, MessagesFillTheirInserts) {
  utl::Module_resource resource;
  const std::string args[] = {"12", "3"};
  EXPECT_EQ(resource.get_formatted_msg(utl::k_msg_points_read, utl::Log_level::Info, 2, args),
            u"12 points read, 3 features skipped.");
  // A code without a text still gives a readable message that holds its number.
  EXPECT_EQ(resource.get_formatted_msg(999, utl::Log_level::Info, 0, nullptr), u"Message 999.");
}

}  // namespace
