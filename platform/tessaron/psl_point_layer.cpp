/*
 * Turns a source of point features into the compressed entries of a point scene layer and hands
 * them one by one to a package writer. create_point_scene_layer checks its arguments and lets a
 * Builder do the run: it reads points and values into memory, spreads the points over a quadtree,
 * then writes node resources, node pages, statistics and last the layer document. A point's place
 * in its node's list ties the parts together, since the geometry's feature index and the attribute
 * columns both follow it. Store_writer is a package writer that unpacks and renames entries and
 * passes them to callbacks.
 */
#include "platform/tessaron/psl_point_layer.h"

#include <draco/compression/encode.h>
#include <draco/point_cloud/point_cloud_builder.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_set>

#include "platform/tessaron/utl_utf8.h"
#include <unordered_map>

namespace i3slib {
namespace utl {

namespace {

// Returns null for a code without a text; get_formatted_msg then falls back to the bare number.
const char* MessageFormat(int code) {
  switch (code) {
    case k_msg_started: return "Building the point scene layer %1.";
    case k_msg_points_read: return "%1 points read, %2 features skipped.";
    case k_msg_done: return "The point scene layer has %1 nodes.";
    case k_msg_write_failed: return "Writing %1 failed.";
    case k_msg_cancelled: return "The build was cancelled.";
    case k_msg_bad_description: return "The layer description is not JSON.";
    case k_msg_no_reference: return "The layer has no spatial reference.";
    default: return nullptr;
  }
}

}  // namespace

// Fills the markers %1 to %9 in a single pass, so a percent sign inside an argument is not
// expanded again. With the arguments "120" and "3", k_msg_points_read becomes "120 points read, 3
// features skipped."
std::u16string Module_resource::get_formatted_msg(int code, Log_level, int count, const std::string* args) const {
  const char* format = MessageFormat(code);
  std::string text;
  if (format == nullptr) {
    text = "Message " + std::to_string(code) + ".";
  } else {
    for (const char* p = format; *p != 0; ++p) {
      // Reading p[1] stays inside the text, because the terminating zero is at worst the next
      // character. A marker is one digit long: "%10" would be argument 1 followed by a 0.
      if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
        const int k = p[1] - '1';
        // A marker without an argument is dropped from the text.
        if (k < count && args != nullptr) text += args[k];
        ++p;
      } else {
        text += *p;
      }
    }
  }
  return utf8_to_os(text);
}

void Basic_tracker::cancel() { cancelled_ = true; }
// Either source of cancellation stops the work: the flag set by cancel() or the answer of
// is_cancelled().
bool Basic_tracker::is_keep_going() const { return !cancelled_ && !is_cancelled(); }

}  // namespace utl

namespace psl {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Packs the whole input in one deflate call. The output is sized beforehand by deflateBound, so
// the call can finish at once, and any result but Z_STREAM_END counts as failure.
bool Gzip(const std::string& in, std::string* out) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of the
  // zlib ones.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&z, Z_FINISH);
  // Cuts the buffer from its upper bound to the bytes really written.
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

// One point in the units of the layer, with z already scaled. The oid is also the key to the
// point's attribute row in Builder::Run.
struct Point_rec {
  double x, y, z;
  int64_t oid;
};

// A quadtree node. Its index equals its position in the node vector, parent is -1 for the root,
// and children holds indexes rather than pointers, which would not survive growth of the vector.
// The points are those the node itself shows, not those of its descendants.
struct Node {
  int index = 0;
  int parent = -1;
  double xmin, ymin, xmax, ymax;
  std::vector<Point_rec> points;
  std::vector<int> children;
  int depth = 0;
};

// Splits the points over the quadtree described in the header.
void BuildTree(std::vector<Point_rec> all, double xmin, double ymin, double xmax, double ymax,
               std::vector<Node>* nodes) {
  // Points waiting to be placed, with the index of the node that receives them.
  struct Pending {
    int node;
    std::vector<Point_rec> points;
  };
  nodes->clear();
  nodes->push_back(Node{0, -1, xmin, ymin, xmax, ymax, {}, {}, 0});
  // The queue is walked by position and grows at its end, so the tree is built level by level: a
  // parent has a lower index than its children, and the children of one node are numbered
  // consecutively.
  std::vector<Pending> queue;
  queue.push_back({0, std::move(all)});
  for (size_t q = 0; q < queue.size(); ++q) {
    // Moved out first, because pushing children onto the queue below may reallocate it and would
    // leave a reference dangling.
    std::vector<Point_rec> points = std::move(queue[q].points);
    const int id = queue[q].node;
    // A copy for the same reason: adding children grows the node vector. It is cheap, since the
    // node has no points or children yet.
    Node node = (*nodes)[static_cast<size_t>(id)];
    const double w = node.xmax - node.xmin, h = node.ymax - node.ymin;
    // A node whose extent has shrunk to nothing keeps everything (points at
    // one place cannot be split further).
    const bool keepAll = points.size() <= static_cast<size_t>(k_node_capacity) || !(w > 1e-12 || h > 1e-12) ||
                         node.depth >= 40;
    // What lands in rest goes down to the children. A node that keeps everything leaves rest empty
    // and becomes a leaf; the depth limit of 40 ends the splitting of points that lie almost
    // together.
    std::vector<Point_rec> kept, rest;
    if (keepAll) {
      kept = std::move(points);
    } else {
      // Thins the points by a grid of 64 by 64 cells over the node: the first point met in a cell
      // stays here, until the node is full. This gives an even sample of the whole area, where
      // taking the first points in source order could show just one corner.
      constexpr int kGrid = 64;
      std::vector<char> taken(static_cast<size_t>(kGrid * kGrid), 0);
      std::vector<char> chosen(points.size(), 0);
      for (size_t i = 0; i < points.size() && kept.size() < static_cast<size_t>(k_node_capacity); ++i) {
        // In a node 128 wide, a point 5 from the left edge gets 5 / 128 * 64 = 2.5, so column 2. A
        // node without width puts all points in column 0 and avoids the division by zero.
        int cx = w > 0 ? static_cast<int>((points[i].x - node.xmin) / w * kGrid) : 0;
        int cy = h > 0 ? static_cast<int>((points[i].y - node.ymin) / h * kGrid) : 0;
        // A point exactly on the upper edge computes to 64 and belongs in the last cell, 63.
        cx = std::clamp(cx, 0, kGrid - 1);
        cy = std::clamp(cy, 0, kGrid - 1);
        char& t = taken[static_cast<size_t>(cy * kGrid + cx)];
        if (!t) {
          t = 1;
          chosen[i] = 1;
          kept.push_back(points[i]);
        }
      }
      // Second pass over the points the grid did not choose. Where the points crowd into few cells
      // the grid keeps few of them, so the node is filled up to half its capacity in source order
      // before the others move down.
      for (size_t i = 0; i < points.size(); ++i) {
        if (chosen[i]) continue;
        if (kept.size() < static_cast<size_t>(k_node_capacity) / 2) kept.push_back(points[i]);
        else rest.push_back(points[i]);
      }
    }
    (*nodes)[static_cast<size_t>(id)].points = std::move(kept);
    if (rest.empty()) continue;
    // Splits at the middle of the extent. Bit 0 of the quadrant number means the right half and
    // bit 1 the upper half; a point on a middle line goes right or up. With the middle at (50,
    // 50), (70, 20) falls in quadrant 1 and (50, 50) in quadrant 3.
    const double mx = node.xmin + w / 2, my = node.ymin + h / 2;
    std::vector<Point_rec> quads[4];
    for (const Point_rec& p : rest) quads[(p.x >= mx ? 1 : 0) + (p.y >= my ? 2 : 0)].push_back(p);
    for (int k = 0; k < 4; ++k) {
      // An empty quadrant gets no node, so a node without points can only be the root of an empty
      // layer.
      if (quads[k].empty()) continue;
      Node child;
      // The index is the size before the push below, which keeps index and position equal.
      child.index = static_cast<int>(nodes->size());
      child.parent = id;
      child.depth = node.depth + 1;
      // The bits of k must pick the same halves as the sorting above, or points would lie outside
      // their node.
      child.xmin = (k & 1) ? mx : node.xmin;
      child.xmax = (k & 1) ? node.xmax : mx;
      child.ymin = (k & 2) ? my : node.ymin;
      child.ymax = (k & 2) ? node.ymax : my;
      (*nodes)[static_cast<size_t>(id)].children.push_back(child.index);
      nodes->push_back(child);
      queue.push_back({child.index, std::move(quads[k])});
    }
  }
}

// Decides whether x and y are degrees. The latest code is preferred over the older one, and a
// positive code settles the matter alone; the text is looked at only when there is no code, by its
// opening keyword in either WKT style.
bool IsGeographic(const geo::SRDesc& sr) {
  const int code = sr.latestWkid > 0 ? sr.latestWkid : sr.wkid;
  if (code == 4326 || code == 4490 || code == 4269 || code == 4258) return true;
  if (code > 0) return false;
  return sr.wkt.rfind("GEOGCS", 0) == 0 || sr.wkt.rfind("GEOGCRS", 0) == 0;
}

// Applied to x and y alike, in EncodeNode for the positions and in WriteObb for the box sizes, so
// both agree on the size of a degree.
constexpr double kMetresPerDegree = 111319.49079327357;

// Encodes the points of one node as a Draco point cloud with two attributes: the position and a
// feature index. Returns false when Draco yields no cloud or fails to encode it.
bool EncodeNode(const Node& node, bool geographic, std::string* out) {
  const auto n = static_cast<int>(node.points.size());
  draco::PointCloudBuilder builder;
  builder.Start(static_cast<draco::PointIndex::ValueType>(n));
  const int pos = builder.AddAttribute(draco::GeometryAttribute::POSITION, 3, draco::DT_FLOAT32);
  const int fid = builder.AddAttribute(draco::GeometryAttribute::GENERIC, 1, draco::DT_UINT32);
  // Degrees are brought to metres so that x, y and z share one unit; the quantisation below uses a
  // single range for all three.
  const double sx = geographic ? kMetresPerDegree : 1.0;
  std::vector<int32_t> ids;
  ids.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Point_rec& p = node.points[static_cast<size_t>(i)];
    const float xyz[3] = {static_cast<float>(p.x * sx), static_cast<float>(p.y * sx), static_cast<float>(p.z)};
    // The feature index is the point's place in node.points. It leads to the object id at the same
    // place in ids and to the same row of each attribute buffer.
    const auto index = static_cast<uint32_t>(i);
    builder.SetAttributeValueForPoint(pos, draco::PointIndex(static_cast<uint32_t>(i)), xyz);
    builder.SetAttributeValueForPoint(fid, draco::PointIndex(static_cast<uint32_t>(i)), &index);
    ids.push_back(static_cast<int32_t>(p.oid));
  }
  // False turns off the merging of equal points. Merging would break the match between the encoded
  // points and the counts that the node page states.
  std::unique_ptr<draco::PointCloud> cloud = builder.Finalize(false);
  if (!cloud) return false;
  auto posMeta = std::make_unique<draco::AttributeMetadata>();
  posMeta->AddEntryString("i3s-attribute-type", "position");
  if (geographic) {
    // Readers multiply the decoded x and y by these to get degrees back.
    posMeta->AddEntryDouble("i3s-scale_x", 1.0 / sx);
    posMeta->AddEntryDouble("i3s-scale_y", 1.0 / sx);
  }
  cloud->AddAttributeMetadata(pos, std::move(posMeta));
  auto fidMeta = std::make_unique<draco::AttributeMetadata>();
  fidMeta->AddEntryString("i3s-attribute-type", "feature-index");
  // Entry i belongs to feature index i, so this list must keep the order of node.points.
  fidMeta->AddEntryIntArray("i3s-feature-ids", ids);
  cloud->AddAttributeMetadata(fid, std::move(fidMeta));
  draco::Encoder encoder;
  // Draco quantises x, y and z over one range (the node's largest extent):
  // enough bits for 5 cm steps, at most Draco's 30 (3.5 cm steps in a node
  // as wide as the globe).
  double range = 0;
  {
    // Measured in the scaled units, since these are what gets quantised.
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const Point_rec& p : node.points) {
      const double v[3] = {p.x * sx, p.y * sx, p.z};
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], v[k]), hi[k] = std::max(hi[k], v[k]);
    }
    for (int k = 0; k < 3; ++k) range = std::max(range, hi[k] - lo[k]);
  }
  // A range of 10000 gives 10000 / 0.05 = 200000 steps, log2 of that is 17.6, so 18 bits. Ranges
  // up to about 3277 get the minimum of 16. The floor of 1.0 keeps the logarithm defined for a
  // node with a single point, whose range is 0.
  const int bits = std::clamp(static_cast<int>(std::ceil(std::log2(std::max(range, 1.0) / 0.05))), 16, 30);
  encoder.SetAttributeQuantization(draco::GeometryAttribute::POSITION, bits);
  encoder.SetSpeedOptions(5, 5);
  // The kd-tree coder reorders the points (every attribute alike, so the
  // feature index still names each point's feature); its cost grows with
  // the bits, not with 2^bits as the sequential coder's does.
  encoder.SetEncodingMethod(draco::POINT_CLOUD_KD_TREE_ENCODING);
  draco::EncoderBuffer buffer;
  if (!encoder.EncodePointCloudToBuffer(*cloud, &buffer).ok()) return false;
  out->assign(buffer.data(), buffer.size());
  return true;
}

// Attribute buffer layouts of the published format.
const char* ValueTypeName(int type) {
  switch (type) {
    case 2: return "Int16";
    case 4: return "Int32";
    case 6: return "Oid32";
    case 10: return "Float32";
    case 11: return "Float64";
    default: return "String";
  }
}

// These types are stored as text, dates and both kinds of identifier included. The answer shapes
// the buffer, the statistics and the storage description, which have to change together.
bool IsText(int type) { return type == 12 || type == 13 || type == 14 || type == 15; }

// Appends the bytes of v in the machine's own order. The width comes from the deduced type, so the
// type of the argument decides the layout.
template <class T>
void PutRaw(std::string* out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out->append(bytes, sizeof(T));
}

// Gives the text form of a value for the text columns and the frequency counts; an empty value
// becomes an empty text.
std::string ValueText(const utl::Variant& v) {
  if (v.get_type() == utl::Variant::Type::String) return v.get_string();
  if (v.is_empty()) return std::string();
  if (v.is_integer()) return std::to_string(v.get_int64());
  if (v.is_floating()) {
    char text[40];
    // Seventeen significant digits let a double be read back exactly, at the price of forms such
    // as 0.10000000000000001 for 0.1.
    std::snprintf(text, sizeof text, "%.17g", v.get_double());
    return text;
  }
  return v.get_bool() ? "true" : "false";
}

// Builds one attribute column of a node. It starts with the number of values; text columns
// continue with the total byte count, the length of each text and then the texts, numeric ones
// with the plain values. The storage description in Builder::Run tells readers this same layout.
std::string AttributeBuffer(int type, const std::vector<utl::Variant>& values) {
  std::string out;
  const auto count = static_cast<uint32_t>(values.size());
  PutRaw(&out, count);
  if (IsText(type)) {
    std::vector<std::string> texts;
    uint32_t total = 0;
    for (const utl::Variant& v : values) {
      texts.push_back(ValueText(v));
      // Lengths include the closing zero byte. For "ab" and an empty text the total is 3 + 1 = 4,
      // and the whole buffer takes 4 + 4 + 8 + 4 = 20 bytes.
      total += static_cast<uint32_t>(texts.back().size() + 1);
    }
    PutRaw(&out, total);
    for (const std::string& t : texts) PutRaw(&out, static_cast<uint32_t>(t.size() + 1));
    // Copies size() + 1 bytes, which takes the terminating zero along; c_str() guarantees that it
    // is there.
    for (const std::string& t : texts) out.append(t.c_str(), t.size() + 1);
    return out;
  }
  switch (type) {
    case 2:
      // A fixed-width column has no room for a null mark, so an empty value is written as the
      // lowest number of the type, and as NaN in the floating-point columns.
      for (const auto& v : values) PutRaw(&out, v.is_empty() ? std::numeric_limits<int16_t>::min() : v.get<int16_t>());
      break;
    case 4:
      for (const auto& v : values) PutRaw(&out, v.is_empty() ? std::numeric_limits<int32_t>::min() : v.get<int32_t>());
      break;
    case 6:
      for (const auto& v : values) PutRaw(&out, v.get<uint32_t>());
      break;
    case 10:
      for (const auto& v : values) PutRaw(&out, v.is_empty() ? std::nanf("") : v.get<float>());
      break;
    default:
      // The count takes 4 bytes, so 4 more bring the first value to offset 8.
      PutRaw(&out, uint32_t{0});  // Float64 values start 8-byte aligned
      for (const auto& v : values) PutRaw(&out, v.is_empty() ? std::nan("") : v.get<double>());
      break;
  }
  return out;
}

// Running totals of one field over the whole layer. The infinities are start values that the first
// number replaces; the number branch of StatisticsDocument reads them only when count is above 0.
struct Field_stats {
  int64_t count = 0;
  double sum = 0, sumsq = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::map<std::string, int64_t> frequencies;
};

void AddStat(int type, const utl::Variant& v, Field_stats* s) {
  // Empty values are left out, so count can be lower than the number of points.
  if (v.is_empty()) return;
  if (IsText(type)) {
    ++s->count;
    const std::string text = ValueText(v);
    // Limits the memory spent on fields with very many different texts: once 100000 are known, new
    // ones are no longer entered, while known ones go on counting. The total count covers them
    // all.
    if (s->frequencies.size() < 100000 || s->frequencies.count(text)) ++s->frequencies[text];
    return;
  }
  const double d = v.get_double();
  // One NaN or infinity would spoil the sums for good, and JSON has no number for it.
  if (!std::isfinite(d)) return;
  ++s->count;
  s->sum += d;
  s->sumsq += d * d;
  s->min = std::min(s->min, d);
  s->max = std::max(s->max, d);
}

// Writes the statistics of one field: the count and the most frequent values for text fields, the
// usual figures for numeric ones, and a bare count of 0 for a numeric field without values.
std::string StatisticsDocument(int type, const Field_stats& s) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.StartObject();
  w.Key("stats");
  w.StartObject();
  if (IsText(type)) {
    w.Key("count");
    w.Int64(s.count);
    std::vector<std::pair<std::string, int64_t>> top(s.frequencies.begin(), s.frequencies.end());
    // The map delivers the texts in byte order and a stable sort keeps that order among equal
    // counts, so the same data gives the same document. The cut to 256 must come after the sort.
    std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (top.size() > 256) top.resize(256);
    w.Key("mostFrequentValues");
    w.StartArray();
    for (const auto& [value, count] : top) {
      w.StartObject();
      w.Key("value");
      w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
      w.Key("count");
      w.Int64(count);
      w.EndObject();
    }
    w.EndArray();
  } else if (s.count > 0) {
    const double avg = s.sum / static_cast<double>(s.count);
    // The variance is the mean of the squares minus the square of the mean. For 1, 2 and 3 that is
    // 14 / 3 - 4 = 0.67. Rounding can push it slightly below zero when the values are nearly
    // equal, and the square root would then be NaN.
    const double var = std::max(0.0, s.sumsq / static_cast<double>(s.count) - avg * avg);
    w.Key("min");
    w.Double(s.min);
    w.Key("max");
    w.Double(s.max);
    w.Key("count");
    w.Int64(s.count);
    w.Key("sum");
    w.Double(s.sum);
    w.Key("avg");
    w.Double(avg);
    w.Key("stddev");
    w.Double(std::sqrt(var));
    w.Key("variance");
    w.Double(var);
  } else {
    w.Key("count");
    w.Int64(0);
  }
  w.EndObject();
  w.EndObject();
  return sb.GetString();
}

const char* FieldTypeText(int type) {
  switch (type) {
    case 2: return "velmarFieldTypeSmallInteger";
    case 4: return "velmarFieldTypeInteger";
    case 6: return "velmarFieldTypeOID";
    case 10: return "velmarFieldTypeSingle";
    case 11: return "velmarFieldTypeDouble";
    case 13: return "velmarFieldTypeDate";
    case 14: return "velmarFieldTypeGlobalID";
    case 15: return "velmarFieldTypeGUID";
    default: return "velmarFieldTypeString";
  }
}

// Copies well-formed UTF-8 sequences and puts the replacement character U+FFFD for each byte that
// does not start one.
void WriteString(JsonWriter& w, const std::string& s) {
  // Texts from the source may carry bytes that are not UTF-8; the writer
  // would otherwise stop the document there.
  std::string clean;
  clean.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length of the sequence; 0 marks a byte that cannot
    // lead, such as a stray continuation byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text fails here, before its missing bytes would be
    // read.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      clean.append(s, i, n);
      i += n;
    } else {
      clean += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a good character right after a bad byte is still found.
      ++i;
    }
  }
  w.String(clean.c_str(), static_cast<rapidjson::SizeType>(clean.size()));
}

// Keeps the kind of the value in JSON, so a numeric code stays a number. Signed integers are
// tested before integers in general, which leaves the unsigned ones for Uint64. A NaN or infinity
// becomes null.
void WriteVariant(JsonWriter& w, const utl::Variant& v) {
  if (v.get_type() == utl::Variant::Type::String) WriteString(w, v.get_string());
  else if (v.is_empty()) w.Null();
  else if (v.is_floating()) std::isfinite(v.get_double()) ? w.Double(v.get_double()) : w.Null();
  else if (v.is_signed_integer()) w.Int64(v.get_int64());
  else if (v.is_integer()) w.Uint64(v.get_uint64());
  else w.Bool(v.get_bool());
}

// Writes only the codes that are set; a value of 0 or less counts as not set.
void WriteSpatialReference(JsonWriter& w, const geo::SRDesc& sr) {
  w.StartObject();
  if (sr.wkid > 0) {
    w.Key("wkid");
    w.Int(sr.wkid);
  }
  if (sr.latestWkid > 0) {
    w.Key("latestWkid");
    w.Int(sr.latestWkid);
  }
  if (sr.vcsWkid > 0) {
    w.Key("vcsWkid");
    w.Int(sr.vcsWkid);
  }
  if (sr.latestVcsWkid > 0) {
    w.Key("latestVcsWkid");
    w.Int(sr.latestVcsWkid);
  }
  if (!sr.wkt.empty()) {
    w.Key("wkt");
    WriteString(w, sr.wkt);
  }
  w.EndObject();
}

// Writes the box around the node's own points, which is often tighter than its quadtree cell. The
// centre stays in the units of the layer, while the half sizes are in metres for a geographic
// layer.
void WriteObb(JsonWriter& w, const Node& node, bool geographic) {
  // Starting from inverted infinities lets the first point set both ends of each range.
  double zmin = std::numeric_limits<double>::infinity(), zmax = -zmin;
  double xmin = zmin, xmax = zmax, ymin = zmin, ymax = zmax;
  for (const Point_rec& p : node.points) {
    zmin = std::min(zmin, p.z), zmax = std::max(zmax, p.z);
    xmin = std::min(xmin, p.x), xmax = std::max(xmax, p.x);
    ymin = std::min(ymin, p.y), ymax = std::max(ymax, p.y);
  }
  // Without points the ranges are still infinite, so the node's extent at height 0 stands in.
  if (node.points.empty()) xmin = node.xmin, xmax = node.xmax, ymin = node.ymin, ymax = node.ymax, zmin = zmax = 0;
  const double scale = geographic ? kMetresPerDegree : 1.0;
  w.Key("obb");
  w.StartObject();
  w.Key("center");
  w.StartArray();
  w.Double((xmin + xmax) / 2);
  w.Double((ymin + ymax) / 2);
  w.Double((zmin + zmax) / 2);
  w.EndArray();
  w.Key("halfSize");
  w.StartArray();
  // A width of 0.001 degrees gives 0.0005 * 111319.49 = 55.7 metres. The floor of 0.5 keeps the
  // box of a single point from having no volume.
  w.Double(std::max(0.5, (xmax - xmin) / 2 * scale));
  w.Double(std::max(0.5, (ymax - ymin) / 2 * scale));
  w.Double(std::max(0.5, (zmax - zmin) / 2));
  w.EndArray();
  w.Key("quaternion");
  w.StartArray();
  w.Double(0.0);
  w.Double(0.0);
  w.Double(0.0);
  // The quaternion is the identity: the box lies along the axes.
  w.Double(1.0);
  w.EndArray();
  w.EndObject();
}

// Runs one build. It holds references to the source and the writer and a plain pointer to the
// tracker, so all of them must outlive it; the tracker may be null.
class Builder {
 public:
  Builder(const Point_feature_source& source, utl::Slpk_writer& writer, utl::Basic_tracker* tracker)
      : source_(source), writer_(writer), tracker_(tracker) {}

  // Besides answering, it sets the tracker's status and logs the warning, so a caller should
  // return as soon as it gets true.
  bool Cancelled() {
    if (tracker_ != nullptr && tracker_->is_cancelled()) {
      tracker_->set_status(3);
      Log(utl::Log_level::Warning, utl::k_msg_cancelled, {});
      return true;
    }
    return false;
  }

  void Log(utl::Log_level level, int code, std::vector<std::string> args) {
    if (tracker_ != nullptr) tracker_->log(level, code, static_cast<int>(args.size()), args.data());
  }

  // Packs one entry and appends it under a name that ends in .gz. A failure is logged here with
  // the entry's name, so callers simply return false.
  bool Put(const std::string& name, const std::string& bytes) {
    std::string packed;
    if (!Gzip(bytes, &packed) || !writer_.append(name, packed.data(), static_cast<int>(packed.size()), 1, 1)) {
      Log(utl::Log_level::Error, utl::k_msg_write_failed, {name});
      return false;
    }
    return true;
  }

  // Does the whole build in a fixed order: description, points, tree, node resources, node pages,
  // statistics, layer document. It returns false at the first failure or cancellation, and the
  // report is filled only at the end.
  bool Run(const std::string& layer_json, double vertical_scale, Build_report* report) {
    rapidjson::Document doc;
    doc.Parse(layer_json.c_str(), layer_json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
      Log(utl::Log_level::Error, utl::k_msg_bad_description, {});
      return false;
    }
    // The description is optional in its parts: a member that is absent or of the wrong type
    // leaves the default in place. The page size is taken only when positive and is capped at
    // 100000.
    std::string name = "points";
    if (doc.HasMember("name") && doc["name"].IsString()) name = doc["name"].GetString();
    int layerId = 0;
    if (doc.HasMember("id") && doc["id"].IsInt()) layerId = doc["id"].GetInt();
    int nodesPerPage = 64;
    if (doc.HasMember("nodePages") && doc["nodePages"].IsObject() && doc["nodePages"].HasMember("nodesPerPage") &&
        doc["nodePages"]["nodesPerPage"].IsInt() && doc["nodePages"]["nodesPerPage"].GetInt() > 0)
      nodesPerPage = std::min(doc["nodePages"]["nodesPerPage"].GetInt(), 100000);
    Log(utl::Log_level::Info, utl::k_msg_started, {name});

    const geo::SRDesc sr = source_.get_spatial_reference();
    const bool geographic = IsGeographic(sr);
    std::vector<Attribute_definition> defs;
    source_.get_attribute_definitions(&defs);
    std::vector<std::string> names;
    for (const auto& d : defs) names.push_back(d.name);

    // Progress is counted in features. Reading moves it through the first half and writing the
    // nodes through the second: with 1000 features and 4 nodes, finishing node 1 reports 500 + 2 *
    // 500 / 4 = 750. The total is at least 1, even for an empty source.
    const int64_t total = source_.get_feature_count();
    if (tracker_ != nullptr) tracker_->set_total(total > 0 ? total : 1);

    // Read every usable point with its attribute values.
    std::unique_ptr<Point_iter> it(source_.create_iterator(names));
    std::vector<Point_rec> points;
    // Attribute rows are kept by object id, apart from the points, so the tree can move points
    // about without dragging their values along.
    std::unordered_map<int64_t, std::vector<utl::Variant>> values;
    std::vector<Field_stats> stats(defs.size());
    int64_t seen = 0;
    if (it) {
      while (it->next()) {
        Point_xyz p = it->get_point();
        const double z = std::isfinite(p.z) ? p.z * vertical_scale : 0.0;
        const int64_t oid = it->get_oid();
        // Skips points without a usable place and object ids already read, so the first feature
        // with an id wins. The test must come before values[oid] below, which creates the entry.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || values.count(oid)) continue;
        // Tests z again because the scaling can overflow a finite height to infinity.
        points.push_back({p.x, p.y, std::isfinite(z) ? z : 0.0, oid});
        std::vector<utl::Variant>& row = values[oid];
        row.reserve(defs.size());
        for (size_t f = 0; f < defs.size(); ++f) {
          // The row follows the order of defs, while the source is asked by the field's own index;
          // the two numbers need not be equal.
          row.push_back(it->get_attribute(defs[f].index));
          AddStat(defs[f].type, row.back(), &stats[f]);
        }
        // True at every 1024th point read, which keeps the cost of progress and cancellation
        // checks low.
        if ((++seen & 1023) == 0) {
          if (tracker_ != nullptr) tracker_->progress(seen / 2);
          if (Cancelled()) return false;
        }
      }
    }
    if (Cancelled()) return false;
    // Counts what the source announced but the loop did not keep, duplicates included. It is held
    // at 0 for a source that delivers more than it announced.
    const int64_t skipped = std::max<int64_t>(0, total - static_cast<int64_t>(points.size()));
    Log(utl::Log_level::Info, utl::k_msg_points_read, {std::to_string(points.size()), std::to_string(skipped)});

    // The stated extent is only the start: it is widened to take in each point, since the root
    // must cover all of them for the quadtree split to be meaningful.
    Extent_3d ext = source_.get_extent();
    double xmin = ext.xmin, xmax = ext.xmax, ymin = ext.ymin, ymax = ext.ymax;
    for (const Point_rec& p : points) {
      xmin = std::min(xmin, p.x), xmax = std::max(xmax, p.x);
      ymin = std::min(ymin, p.y), ymax = std::max(ymax, p.y);
    }
    double zmin = 0, zmax = 0;
    if (!points.empty()) {
      zmin = zmax = points[0].z;
      for (const Point_rec& p : points) zmin = std::min(zmin, p.z), zmax = std::max(zmax, p.z);
    }
    // Bounds that are still not finite give way to the unit square, because they go into the JSON
    // documents, which cannot hold such numbers.
    if (!std::isfinite(xmin) || !std::isfinite(xmax) || !std::isfinite(ymin) || !std::isfinite(ymax))
      xmin = ymin = 0, xmax = ymax = 1;

    std::vector<Node> nodes;
    // Taken before the move below, after which the vector's size says nothing.
    const size_t pointCount = points.size();
    BuildTree(std::move(points), xmin, ymin, xmax, ymax, &nodes);

    // Node resources.
    for (const Node& node : nodes) {
      if (Cancelled()) return false;
      // The root of an empty layer has no resources; its page entry leaves out the mesh for the
      // same reason.
      if (node.points.empty()) continue;
      std::string geometry;
      if (!EncodeNode(node, geographic, &geometry)) {
        Log(utl::Log_level::Error, utl::k_msg_write_failed, {"geometry"});
        return false;
      }
      const std::string base = "nodes/" + std::to_string(node.index);
      if (!Put(base + "/geometries/0.bin.gz", geometry)) return false;
      for (size_t f = 0; f < defs.size(); ++f) {
        std::vector<utl::Variant> column;
        column.reserve(node.points.size());
        // Collected in the order of node.points, so row i of the column belongs to feature index i
        // of the geometry. The row exists for each point, because both were stored together while
        // reading.
        for (const Point_rec& p : node.points) column.push_back(values[p.oid][f]);
        if (!Put(base + "/attributes/f_" + std::to_string(defs[f].index) + "/0.bin.gz",
                 AttributeBuffer(defs[f].type, column)))
          return false;
      }
      // The node's index document and feature document (object ids), which
      // document stores look nodes up by.
      {
        rapidjson::StringBuffer sb;
        JsonWriter w(sb);
        w.StartObject();
        w.Key("id");
        w.String(std::to_string(node.index).c_str());
        w.Key("level");
        w.Int(node.depth);
        w.Key("featureCount");
        w.Int(static_cast<int>(node.points.size()));
        // The root has no parent and omits the member.
        if (node.parent >= 0) {
          w.Key("parentNode");
          w.StartObject();
          w.Key("id");
          w.String(std::to_string(node.parent).c_str());
          w.EndObject();
        }
        w.Key("children");
        w.StartArray();
        for (int c : node.children) {
          w.StartObject();
          w.Key("id");
          w.String(std::to_string(c).c_str());
          w.EndObject();
        }
        w.EndArray();
        w.EndObject();
        if (!Put(base + "/3dNodeIndexDocument.json.gz", sb.GetString())) return false;
      }
      {
        rapidjson::StringBuffer sb;
        JsonWriter w(sb);
        w.StartObject();
        w.Key("featureData");
        w.StartArray();
        for (const Point_rec& p : node.points) {
          w.StartObject();
          w.Key("id");
          w.Int64(p.oid);
          w.EndObject();
        }
        w.EndArray();
        w.EndObject();
        if (!Put(base + "/features/0.json.gz", sb.GetString())) return false;
      }
      if (tracker_ != nullptr)
        tracker_->progress(total / 2 + static_cast<int64_t>(node.index + 1) * (total - total / 2) /
                                           static_cast<int64_t>(nodes.size()));
    }

    // Node pages.
    for (size_t first = 0; first < nodes.size(); first += static_cast<size_t>(nodesPerPage)) {
      // A page holds the next nodesPerPage nodes and the last one what remains: 150 nodes at 64
      // per page give pages 0, 1 and 2 with 64, 64 and 22. Node i is thus entry i % 64 of page i /
      // 64, which relies on index and position being equal.
      rapidjson::StringBuffer sb;
      JsonWriter w(sb);
      w.StartObject();
      w.Key("nodes");
      w.StartArray();
      for (size_t i = first; i < std::min(nodes.size(), first + static_cast<size_t>(nodesPerPage)); ++i) {
        const Node& node = nodes[i];
        w.StartObject();
        w.Key("index");
        w.Int(node.index);
        if (node.parent >= 0) {
          w.Key("parentIndex");
          w.Int(node.parent);
        }
        // Screen size (pixels squared) at which the node gives way to its children.
        w.Key("lodThreshold");
        // A leaf has nothing to give way to and gets 0. Otherwise the threshold grows with the
        // number of points: 1000 points give 3.0e7.
        w.Double(node.children.empty() ? 0.0 : 3.0e4 * static_cast<double>(node.points.size()));
        WriteObb(w, node, geographic);
        if (!node.children.empty()) {
          w.Key("children");
          w.StartArray();
          for (int c : node.children) w.Int(c);
          w.EndArray();
        }
        // The resource numbers are the node's index, which is also its folder under "nodes/". Both
        // counts are equal because each point is a feature of its own.
        if (!node.points.empty()) {
          w.Key("mesh");
          w.StartObject();
          w.Key("geometry");
          w.StartObject();
          w.Key("definition");
          w.Int(0);
          w.Key("resource");
          w.Int(node.index);
          w.Key("vertexCount");
          w.Int(static_cast<int>(node.points.size()));
          w.Key("featureCount");
          w.Int(static_cast<int>(node.points.size()));
          w.EndObject();
          w.Key("attribute");
          w.StartObject();
          w.Key("resource");
          w.Int(node.index);
          w.EndObject();
          w.EndObject();
        }
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
      if (!Put("nodepages/" + std::to_string(first / static_cast<size_t>(nodesPerPage)) + ".json.gz",
               sb.GetString()))
        return false;
    }

    // The statistics cover all points read, not those of a single node.
    for (size_t f = 0; f < defs.size(); ++f)
      if (!Put("statistics/f_" + std::to_string(defs[f].index) + "/0.json.gz",
               StatisticsDocument(defs[f].type, stats[f])))
        return false;

    // The layer document.
    rapidjson::StringBuffer sb;
    // The layer document goes last, so it is written only after all the resources it describes
    // have been accepted by the writer.
    JsonWriter w(sb);
    w.StartObject();
    w.Key("id");
    w.Int(layerId);
    w.Key("version");
    w.String("{00000000-0000-0000-0000-000000000000}");
    w.Key("name");
    WriteString(w, name);
    w.Key("href");
    w.String("./layers/0");
    w.Key("layerType");
    w.String("Point");
    w.Key("capabilities");
    w.StartArray();
    w.String("View");
    w.String("Query");
    w.EndArray();
    w.Key("spatialReference");
    WriteSpatialReference(w, sr);
    w.Key("store");
    w.StartObject();
    w.Key("id");
    w.String("{00000000-0000-0000-0000-000000000000}");
    w.Key("profile");
    w.String("points");
    w.Key("version");
    w.String("1.7");
    w.Key("resourcePattern");
    w.StartArray();
    w.String("3dNodeIndexDocument");
    w.String("Attributes");
    w.String("Geometry");
    w.EndArray();
    w.Key("rootNode");
    w.String("./nodes/root");
    w.Key("extent");
    // This array runs xmin, ymin, xmax, ymax; the fullExtent object below names its members and
    // also carries the heights.
    w.StartArray();
    w.Double(xmin);
    w.Double(ymin);
    w.Double(xmax);
    w.Double(ymax);
    w.EndArray();
    w.Key("normalReferenceFrame");
    w.String("vertex-reference-frame");
    w.Key("lodType");
    w.String("AutoThinning");
    w.Key("lodModel");
    w.String("node-switching");
    w.Key("defaultGeometrySchema");
    w.StartObject();
    w.Key("geometryType");
    w.String("points");
    w.Key("header");
    w.StartArray();
    w.StartObject();
    w.Key("property");
    w.String("vertexCount");
    w.Key("type");
    w.String("UInt32");
    w.EndObject();
    w.EndArray();
    w.Key("topology");
    w.String("PerAttributeArray");
    w.Key("ordering");
    w.StartArray();
    w.String("position");
    w.String("fid");
    w.EndArray();
    w.Key("vertexAttributes");
    w.StartObject();
    w.Key("position");
    w.StartObject();
    w.Key("valueType");
    w.String("Float64");
    w.Key("valuesPerElement");
    w.Int(3);
    w.EndObject();
    w.EndObject();
    w.Key("featureAttributeOrder");
    w.StartArray();
    w.String("id");
    w.EndArray();
    w.Key("featureAttributes");
    w.StartObject();
    w.Key("id");
    w.StartObject();
    w.Key("valueType");
    w.String("UInt64");
    w.Key("valuesPerElement");
    w.Int(1);
    w.EndObject();
    w.EndObject();
    w.EndObject();
    w.EndObject();
    w.Key("fullExtent");
    w.StartObject();
    w.Key("xmin");
    w.Double(xmin);
    w.Key("xmax");
    w.Double(xmax);
    w.Key("ymin");
    w.Double(ymin);
    w.Key("ymax");
    w.Double(ymax);
    w.Key("zmin");
    w.Double(zmin);
    w.Key("zmax");
    w.Double(zmax);
    w.EndObject();
    w.Key("fields");
    w.StartArray();
    for (const auto& d : defs) {
      w.StartObject();
      w.Key("name");
      WriteString(w, d.name);
      w.Key("type");
      w.String(FieldTypeText(d.type));
      w.Key("alias");
      // A field without an alias shows its name.
      WriteString(w, d.alias.empty() ? d.name : d.alias);
      // Each domain is written as a coded-value domain; one without a list of values gets an empty
      // array.
      if (d.domain) {
        w.Key("domain");
        w.StartObject();
        w.Key("type");
        w.String("codedValue");
        w.Key("name");
        WriteString(w, d.domain->name);
        w.Key("description");
        WriteString(w, d.domain->description);
        w.Key("codedValues");
        w.StartArray();
        if (d.domain->coded_values)
          for (const auto& cv : *d.domain->coded_values) {
            w.StartObject();
            w.Key("name");
            WriteString(w, cv.name);
            w.Key("code");
            WriteVariant(w, cv.code);
            w.EndObject();
          }
        w.EndArray();
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
    w.Key("attributeStorageInfo");
    w.StartArray();
    // Describes to readers the bytes that AttributeBuffer wrote: the count first, and for text
    // fields the total byte count and the array of lengths before the values. The key is the
    // folder name used under each node's "attributes/", so the two must be built alike.
    for (const auto& d : defs) {
      const std::string key = "f_" + std::to_string(d.index);
      w.StartObject();
      w.Key("key");
      w.String(key.c_str());
      w.Key("name");
      WriteString(w, d.name);
      w.Key("header");
      w.StartArray();
      w.StartObject();
      w.Key("property");
      w.String("count");
      w.Key("valueType");
      w.String("UInt32");
      w.EndObject();
      if (IsText(d.type)) {
        w.StartObject();
        w.Key("property");
        w.String("attributeValuesByteCount");
        w.Key("valueType");
        w.String("UInt32");
        w.EndObject();
      }
      w.EndArray();
      w.Key("ordering");
      w.StartArray();
      if (IsText(d.type)) w.String("attributeByteCounts");
      // The name given here must be the one used as the member key below, which repeats the same
      // test.
      w.String(d.type == 6 ? "objectIds" : "attributeValues");
      w.EndArray();
      if (IsText(d.type)) {
        w.Key("attributeByteCounts");
        w.StartObject();
        w.Key("valueType");
        w.String("UInt32");
        w.Key("valuesPerElement");
        w.Int(1);
        w.EndObject();
      }
      w.Key(d.type == 6 ? "objectIds" : "attributeValues");
      w.StartObject();
      w.Key("valueType");
      w.String(ValueTypeName(d.type));
      w.Key("valuesPerElement");
      w.Int(1);
      if (IsText(d.type)) {
        w.Key("encoding");
        w.String("UTF-8");
      }
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
    w.Key("statisticsInfo");
    w.StartArray();
    for (const auto& d : defs) {
      const std::string key = "f_" + std::to_string(d.index);
      w.StartObject();
      w.Key("key");
      w.String(key.c_str());
      w.Key("name");
      WriteString(w, d.name);
      w.Key("href");
      // The href leaves out the ".json.gz" of the entry: "./statistics/f_3/0" stands for
      // "statistics/f_3/0.json.gz".
      w.String(("./statistics/" + key + "/0").c_str());
      w.EndObject();
    }
    w.EndArray();
    w.Key("nodePages");
    w.StartObject();
    w.Key("nodesPerPage");
    // Must be the number the pages were cut by, since readers find a node's page by dividing by
    // it.
    w.Int(nodesPerPage);
    w.Key("lodSelectionMetricType");
    // The metric is an area in square pixels, in keeping with the lodThreshold of the node pages.
    w.String("maxScreenThresholdSQ");
    w.EndObject();
    w.Key("geometryDefinitions");
    // A single definition, the one that each mesh refers to as definition 0. Its attributes carry
    // the names that EncodeNode sets in the Draco metadata.
    w.StartArray();
    w.StartObject();
    w.Key("topology");
    w.String("PerAttributeArray");
    w.Key("geometryBuffers");
    w.StartArray();
    w.StartObject();
    w.Key("compressedAttributes");
    w.StartObject();
    w.Key("encoding");
    w.String("draco");
    w.Key("attributes");
    w.StartArray();
    w.String("position");
    w.String("feature-index");
    w.EndArray();
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    if (!Put("3dSceneLayer.json.gz", sb.GetString())) return false;

    if (tracker_ != nullptr) tracker_->progress(total > 0 ? total : 1);
    // Nodes that hold points: an empty layer has its root alone and counts 0.
    report->node_count = pointCount == 0 ? 0 : static_cast<int32_t>(nodes.size());
    // Only now are the counts set, so a failed run leaves the report as the caller passed it in.
    report->point_count = static_cast<int64_t>(pointCount);
    report->skipped_count = skipped;
    Log(utl::Log_level::Info, utl::k_msg_done, {std::to_string(report->node_count)});
    return true;
  }

 private:
  const Point_feature_source& source_;
  utl::Slpk_writer& writer_;
  utl::Basic_tracker* tracker_;
};

// A package writer that keeps no package: each entry is unpacked, renamed and handed to a callback
// at once, JSON to one and everything else to the other.
class Store_writer final : public utl::Slpk_writer {
 public:
  Store_writer(Store_callback text, Store_callback binary, void* context)
      : Slpk_writer(std::string()), text_(text), binary_(binary), context_(context) {}

  bool append(const std::string& name, const char* bytes, int size, int, int) override {
    // An empty entry may come with a null pointer; a null pointer with a size is refused.
    if (size < 0 || (bytes == nullptr && size > 0)) return false;
    std::string payload(bytes != nullptr ? bytes : "", static_cast<size_t>(size));
    std::string entry = name;
    const bool gz = entry.size() > 3 && entry.compare(entry.size() - 3, 3, ".gz") == 0;
    if (gz) {
      // The ending is cut off first, because the JSON test and the renaming below look at the name
      // without it.
      entry.resize(entry.size() - 3);
      // Input and output may be the same string, since Gunzip collects its result apart and
      // assigns it only after success.
      if (!Gunzip(payload, &payload)) return false;
    }
    const bool json = entry.size() > 5 && entry.compare(entry.size() - 5, 5, ".json") == 0;
    entry = Store_name(entry);
    Store_callback cb = json ? text_ : binary_;
    // An entry whose callback was not given fails, and that stops the build.
    if (cb == nullptr) return false;
    // Only a return of exactly 1 counts as success.
    return cb(context_, entry.c_str(), payload.data(), static_cast<int>(payload.size())) == 1;
  }
  // There is nothing to close, as each entry has already been passed on. For the same reason
  // abandon takes nothing back.
  bool finish() override { return true; }
  void abandon() override {}

  // The store's name of a package entry (see create_couch_store_writer).
  static std::string Store_name(const std::string& entry) {
    auto starts = [&](const char* p) { return entry.rfind(p, 0) == 0; };
    auto ends = [&](const char* p) {
      const size_t n = std::strlen(p);
      return entry.size() >= n && entry.compare(entry.size() - n, n, p) == 0;
    };
    std::string rest = entry;
    // Examples without the "layers/0/" prefix: "nodepages/2.json" becomes "nodepage/2.json",
    // "statistics/f_3/0.json" becomes "statistics/f_3.json", and
    // "nodes/5/3dNodeIndexDocument.json" becomes "nodes/5/default.json". Other names, such as the
    // geometries, stay as they are. The numbers 10, 7 and 25 are the lengths of the parts cut off.
    if (entry == "3dSceneLayer.json") rest = "nodes/3dscenelayerjson/default.json";
    else if (starts("nodepages/")) rest = "nodepage/" + entry.substr(10);
    else if (starts("statistics/") && ends("/0.json")) rest = entry.substr(0, entry.size() - 7) + ".json";
    else if (starts("nodes/") && ends("/3dNodeIndexDocument.json"))
      rest = entry.substr(0, entry.size() - 25) + "/default.json";
    return "layers/0/" + rest;
  }

 private:
  static bool Gunzip(const std::string& in, std::string* out) {
    z_stream z{};
    // Accepts the gzip format that Gzip writes; data without a gzip header is an error.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
    std::string result;
    char chunk[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    // Unpacks in pieces of 64 KB, as the final size is not known. Input that ends too early makes
    // inflate return something other than Z_OK, which ends the loop and then fails the test for
    // Z_STREAM_END.
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      rc = inflate(&z, Z_NO_FLUSH);
      // Adds just the part of the chunk that this call filled.
      result.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return false;
    *out = std::move(result);
    return true;
  }
  Store_callback text_, binary_;
  // Passed back to the callbacks untouched and not owned here.
  void* context_;
};

}  // namespace

bool create_point_scene_layer(const std::string& layer_json, const Point_feature_source& source,
                              const std::shared_ptr<utl::Slpk_writer>& writer, int mode,
                              utl::Basic_tracker* tracker, double vertical_scale, Build_report* report) {
  // Checked before anything is touched: on these failures the report is not reset and the writer
  // is neither finished nor abandoned.
  if (!writer || report == nullptr || !std::isfinite(vertical_scale)) return false;
  *report = Build_report();
  Builder builder(source, *writer, tracker);
  // After a failed run the report holds its default values. When the package is finished here, the
  // result is that of finish, so it can be false although the report is filled.
  const bool ok = builder.Run(layer_json, vertical_scale, report);
  // Mode 1 leaves the package to its owner; any other mode finishes it here.
  if (mode != 1) return ok ? writer->finish() : (writer->abandon(), false);
  return ok;
}

std::shared_ptr<utl::Slpk_writer> create_couch_store_writer(Store_callback on_text, Store_callback on_binary,
                                                            void* context) {
  // The callbacks and the context must stay valid as long as the writer is in use.
  return std::make_shared<Store_writer>(on_text, on_binary, context);
}

}  // namespace psl
}  // namespace i3slib
