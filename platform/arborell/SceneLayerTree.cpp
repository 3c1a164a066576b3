/*
 * Draws and ray-picks a level-of-detail triangle tree on a globe of radius 1, read from an I3S
 * layer (folder or zip package) or taken from the live nodes a handler holds. Both ways in fill
 * one flat node table that LinkFromRoot trims to a proper tree from node 0. Each frame, Draw
 * derives the eye, clip matrix and pixel scale from the GL state, and Visit walks down from the
 * root, loading contents within a budget and listing the nodes to show. Vertices are kept as float
 * offsets from a per-node anchor. The list stays in drawn_ after the frame, so Pick tests what the
 * last Draw selected.
 */
#include "platform/arborell/SceneLayerTree.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>

#include "platform/arborell/MLTHandler.h"
#include "platform/arborell/TextureFiles.h"
#include "platform/opengl/GL.h"
#include "platform/tessaron/utl_json_parse.h"
#include "platform/windows/Utf.h"

namespace MLT {
namespace {

constexpr double kPi = 3.14159265358979323846;
// No resource of a layer is read beyond this (a packed one included).
constexpr size_t kMaxResourceBytes = size_t(512) << 20;
// Caps node numbers, and so the node table, at 4,194,304 entries whatever a page claims.
constexpr int64_t kMaxNodes = 4 << 20;
// Levels run from 0 to 63, which also bounds how deep Visit recurses.
constexpr int kMaxDepth = 64;

// Inflates through a 64 KiB chunk and succeeds only when the stream's end is reached. Truncated
// input stops inflate with an error, and out may then hold a partial result.
bool Gunzip(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  z_stream z{};
  // 15 is the largest window and the added 16 makes zlib accept a gzip header only.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  out->clear();
  uint8_t chunk[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // The last chunk is rarely full, so only the bytes inflate produced are appended.
    out->insert(out->end(), chunk, chunk + (sizeof chunk - z.avail_out));
    // This also overrides Z_STREAM_END, so output over the limit fails even when the stream has
    // just finished. The overshoot is at most one chunk.
    if (out->size() > kMaxResourceBytes) rc = Z_MEM_ERROR;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// The length test comes first because s.size() - n would wrap for a shorter string.
bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The point of a longitude, latitude (degrees) and height (metres) in globe
// coordinates of a globe of the radius (metres).
void GeoToGlobe(double lon, double lat, double height, double radius, double out[3]) {
  // Heights become a scale on the unit sphere: with a radius of 6,378,137 m, a height of 6,378.137
  // m gives 1.001. Longitude 90, latitude 0, height 0 gives (0, 1, 0).
  const double s = (radius + height) / radius;
  const double la = lat * kPi / 180.0, lo = lon * kPi / 180.0;
  out[0] = std::cos(la) * std::cos(lo) * s;
  out[1] = std::cos(la) * std::sin(lo) * s;
  out[2] = std::sin(la) * s;
}

// Column-major 4 x 4 product a x b.
void Multiply(const double a[16], const double b[16], double out[16]) {
  // out is written while a and b are still being read, so it must be a separate array.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      double v = 0;
      for (int k = 0; k < 4; ++k) v += a[k * 4 + r] * b[c * 4 + k];
      out[c * 4 + r] = v;
    }
}

// The point the modelview takes to the eye (the camera in globe coordinates).
bool EyeOf(const double m[16], double eye[3]) {
  // m = [A t; 0 1]: eye = -A^-1 t.
  const double a = m[0], b = m[4], c = m[8], d = m[1], e = m[5], f = m[9], g = m[2], h = m[6], i = m[10];
  // The letters name the upper 3 x 3 part row by row, while m itself is stored by columns; the
  // determinant is expanded along the first row.
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  // Written as a negated comparison so that a NaN determinant is refused along with a singular
  // matrix.
  if (!(std::fabs(det) > 1e-300)) return false;
  // The inverse by cofactors, stored row by row, which is why the product below steps through it
  // by r * 3.
  const double inv[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                         (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                         (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
  const double t[3] = {m[12], m[13], m[14]};
  for (int r = 0; r < 3; ++r) eye[r] = -(inv[r * 3] * t[0] + inv[r * 3 + 1] * t[1] + inv[r * 3 + 2] * t[2]);
  return true;
}

bool Finite3(const double v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Gives null for a missing member and for a value that is not an object, so lookups need no type
// check first. The pointer leads into the document and lives only as long as it does.
const rapidjson::Value* Member(const rapidjson::Value& v, const char* name) {
  if (!v.IsObject()) return nullptr;
  auto it = v.FindMember(name);
  return it == v.MemberEnd() ? nullptr : &it->value;
}
double Number(const rapidjson::Value* v, double fallback) { return v && v->IsNumber() ? v->GetDouble() : fallback; }
// Goes through double, so 3.7 becomes 3. The 9e15 limit lies just below 2^53, where doubles still
// hold every integer exactly; larger values give the fallback.
int64_t Integer(const rapidjson::Value* v, int64_t fallback) {
  if (v == nullptr || !v->IsNumber()) return fallback;
  const double d = v->GetDouble();
  return std::isfinite(d) && std::fabs(d) < 9e15 ? static_cast<int64_t>(d) : fallback;
}
// Needs at least three numbers, all finite; further elements are ignored.
bool Triple(const rapidjson::Value* v, double out[3]) {
  if (v == nullptr || !v->IsArray() || v->Size() < 3) return false;
  for (rapidjson::SizeType k = 0; k < 3; ++k) {
    if (!(*v)[k].IsNumber()) return false;
    out[k] = (*v)[k].GetDouble();
  }
  return Finite3(out);
}

}  // namespace

// The plain geometry buffer of a geometry definition: which of the I3S
// attributes it holds (always in this order after the 8-byte header).
struct SceneLayerTree::Layout {
  // Positions have no flag because every buffer has them. These defaults also serve a node whose
  // definition number is out of range.
  bool normal = true, uv0 = true, color = true, uvRegion = false, featureId = false, faceRange = false;
};

// Parent and children are indices into nodes_. In a layer these are the numbers from the node
// pages, in a cooked tree the positions in cooked_.
struct SceneLayerTree::Node {
  int64_t parent = -1;
  std::vector<int64_t> children;
  // Compared with the node's projected size in Visit: pixels across, or an area in square pixels
  // when squaredMetric_ is set.
  double lodThreshold = 0.0;
  double obbCenter[3] = {0, 0, 0};  // degrees, degrees, metres
  // Zero when the box could not be read, which turns off the view test for the node.
  double radiusMetres = 0.0;
  bool hasMesh = false;
  int geometryDefinition = 0;
  int materialDefinition = 0;
  // The number in the "nodes/<number>/" path, which may differ from the node's index.
  int64_t resource = -1;
  int level = 0;
  // Set by LinkFromRoot. A node that is never reached keeps its slot, but no child list leads to
  // it.
  bool reached = false;
  int32_t content = -1;  // index into contents_ once loaded
  int64_t cooked = -1;   // a cooked tree: the node's index in cooked_
  // Stays set, so a bad node costs one attempt rather than one per frame, and it does not hold
  // back its siblings.
  bool failed = false;   // its content cannot be read: drawn as nothing
};

// Geometry stays in memory after upload because Draw passes it as client arrays and Pick reads the
// triangles. Vertices are not indexed: every three form a triangle.
struct SceneLayerTree::Content {
  double anchor[3] = {0, 0, 0};  // globe coordinates the vertices are relative to
  double radius = 0.0;           // globe units
  std::vector<float> xyz;
  std::vector<float> normals;  // unit, in globe coordinates
  std::vector<float> uv;
  std::vector<uint8_t> rgba;
  std::vector<uint64_t> featureIds;
  std::vector<uint32_t> faceRanges;  // first and last triangle per feature
  Pixels pixels;                     // until uploaded
  // 0 until the first drawing pass that is not a selection pass.
  GLuint texture = 0;
  bool alpha = false;
  int64_t bytes = 0;
};

SceneLayerTree::~SceneLayerTree() {
  DeleteTextures();
  if (zip_ != nullptr) zip_close(static_cast<zip_t*>(zip_));
}

// Counts table slots, so numbers the pages skipped and nodes cut off from the root are included.
int64_t SceneLayerTree::NodeCount() const { return static_cast<int64_t>(nodes_.size()); }

// Collects the contents' texture names and deletes them in one call. That call needs a current GL
// context and is left out without one; the list is emptied either way.
void SceneLayerTree::DeleteTextures() {
  for (auto& c : contents_) {
    if (c && c->texture != 0) staleTextures_.push_back(c->texture), c->texture = 0;
  }
  if (!staleTextures_.empty() && wglGetCurrentContext() != nullptr)
    glDeleteTextures(static_cast<GLsizei>(staleTextures_.size()), staleTextures_.data());
  staleTextures_.clear();
}

// Works the same for a package and a folder. A candidate that is missing, too large or cut short
// counts as not found, and the next name is tried.
bool SceneLayerTree::ReadResource(const std::string& name, std::vector<uint8_t>* bytes) const {
  // The name as it stands, then gzipped.
  for (const std::string& candidate : {name, name + ".gz"}) {
    std::vector<uint8_t> raw;
    bool found = false;
    if (zip_ != nullptr) {
      auto* z = static_cast<zip_t*>(zip_);
      // Gives a negative index when the name is not in the package; without flags the match is
      // exact, case included.
      const zip_int64_t index = zip_name_locate(z, candidate.c_str(), 0);
      zip_stat_t st;
      // libzip marks which fields of the stat it filled in, so the size is used only when flagged,
      // and it is checked against the limit before memory is allocated for it.
      if (index >= 0 && zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
          st.size <= kMaxResourceBytes) {
        if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0)) {
          raw.resize(static_cast<size_t>(st.size));
          found = zip_fread(f, raw.data(), st.size) == static_cast<zip_int64_t>(st.size);
          zip_fclose(f);
        }
      }
    } else {
      std::ifstream in(folder_ + candidate, std::ios::binary);
      if (in) {
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        in.seekg(0);
        // tellg gives -1 on failure, so the sign is checked before the cast to unsigned.
        if (size >= 0 && static_cast<uint64_t>(size) <= kMaxResourceBytes) {
          raw.resize(static_cast<size_t>(size));
          found = static_cast<bool>(in.read(reinterpret_cast<char*>(raw.data()), size));
        }
      }
    }
    if (!found) continue;
    // The candidate's name decides whether to unpack, so a resource asked for by a name that
    // already ends in .gz is unpacked too.
    if (EndsWith(candidate, ".gz")) return Gunzip(raw, bytes);
    *bytes = std::move(raw);
    return true;
  }
  return false;
}

bool SceneLayerTree::ReadDocument(const std::string& name, std::string* text) const {
  std::vector<uint8_t> bytes;
  if (!ReadResource(name, &bytes)) return false;
  text->assign(bytes.begin(), bytes.end());
  return true;
}

// Storage is opened first, then the layer document is checked, and the node pages are read last.
// Each failure returns null with a reason in why, and the half-built tree closes its package as it
// is destroyed.
std::unique_ptr<SceneLayerTree> SceneLayerTree::Open(const String& path, std::string* why) {
  std::unique_ptr<SceneLayerTree> t(new SceneLayerTree());
  t->path_ = path;
  const std::string p = nimbrel::win::Utf16ToUtf8(path.View());
  std::ifstream probe(p, std::ios::binary);
  char magic[2] = {0, 0};
  // Zip files start with the letters PK. Any other path, a missing one included, is taken as a
  // folder and fails later if it has no layer document.
  const bool file = probe && probe.read(magic, 2) && magic[0] == 'P' && magic[1] == 'K';
  if (file) {
    int error = 0;
    t->zip_ = zip_open(p.c_str(), ZIP_RDONLY, &error);
    if (t->zip_ == nullptr) {
      *why = "not a readable package";
      return nullptr;
    }
  } else {
    t->folder_ = p;
    // Resource names are appended directly, so the folder has to end in a separator: "data/layer"
    // becomes "data/layer/".
    if (t->folder_.empty() || t->folder_.back() != '/') t->folder_ += '/';
  }
  std::string text;
  if (!t->ReadDocument("3dSceneLayer.json", &text)) {
    *why = "no scene layer document";
    return nullptr;
  }
  rapidjson::Document d;
  if (!i3slib::utl::parse_json_document(text, d, 64).ok() || !d.IsObject()) {
    *why = "the scene layer document is not JSON";
    return nullptr;
  }
  const rapidjson::Value* type = Member(d, "layerType");
  if (type == nullptr || !type->IsString() || std::strcmp(type->GetString(), "3DObject") != 0) {
    *why = "not a 3D object layer";
    return nullptr;
  }
  // Vertices are offsets in degrees and metres: geographic layers only.
  const int64_t wkid = Integer(Member(Member(d, "spatialReference") ? *Member(d, "spatialReference") : d, "wkid"), 4326);
  if (wkid != 4326 && wkid != 4490 && wkid != 4979 && wkid != 4269 && wkid != 4258) {
    *why = "not in a geographic reference";
    return nullptr;
  }
  const rapidjson::Value* pages = Member(d, "nodePages");
  if (pages == nullptr) {
    *why = "no node pages";
    return nullptr;
  }
  const rapidjson::Value* metric = Member(*pages, "lodSelectionMetricType");
  // With this metric thresholds are areas, so Visit turns its pixel size into an area before
  // comparing.
  t->squaredMetric_ = metric && metric->IsString() && std::strcmp(metric->GetString(), "maxScreenThresholdSQ") == 0;
  if (const rapidjson::Value* defs = Member(d, "geometryDefinitions"); defs && defs->IsArray()) {
    // One layout is added per definition, even one without buffers, so that the positions match
    // the definition numbers the nodes use.
    for (const auto& def : defs->GetArray()) {
      Layout l;
      const rapidjson::Value* buffers = Member(def, "geometryBuffers");
      if (buffers && buffers->IsArray() && buffers->Size() > 0) {
        // Only the first buffer matters, since Load reads geometries/0.bin.
        const rapidjson::Value& b = (*buffers)[0];
        l.normal = Member(b, "normal") != nullptr;
        l.uv0 = Member(b, "uv0") != nullptr;
        l.color = Member(b, "color") != nullptr;
        l.uvRegion = Member(b, "uvRegion") != nullptr;
        l.featureId = Member(b, "featureId") != nullptr;
        l.faceRange = Member(b, "faceRange") != nullptr;
      }
      t->layouts_.push_back(l);
    }
  }
  // A layer without definitions is taken to hold everything but uv regions: 8 + 36 V + 16 F bytes.
  if (t->layouts_.empty()) t->layouts_.push_back(Layout{true, true, true, false, true, true});
  if (const rapidjson::Value* mats = Member(d, "materialDefinitions"); mats && mats->IsArray()) {
    for (const auto& m : mats->GetArray()) {
      const rapidjson::Value* pbr = Member(m, "pbrMetallicRoughness");
      // Every material gets a flag, so the index equals the material definition number. For a
      // material flagged 0, Load looks for no texture files.
      t->textured_.push_back(pbr != nullptr && Member(*pbr, "baseColorTexture") != nullptr ? 1 : 0);
    }
  }
  if (!t->ReadNodePages(why)) return nullptr;
  return t;
}

// Reads pages 0, 1, 2 and so on until one is missing or has no nodes. A page that is not JSON
// fails the whole layer, as does a layer without any node.
bool SceneLayerTree::ReadNodePages(std::string* why) {
  // Indices run at most a little ahead of the entries read: the node table
  // grows with the pages, not with the numbers in them.
  size_t seen = 0;
  for (int64_t page = 0;; ++page) {
    std::string text;
    if (!ReadDocument("nodepages/" + std::to_string(page) + ".json", &text)) break;
    rapidjson::Document d;
    if (!i3slib::utl::parse_json_document(text, d, 64).ok()) {
      *why = "node page " + std::to_string(page) + " is not JSON";
      return false;
    }
    const rapidjson::Value* list = Member(d, "nodes");
    if (list == nullptr || !list->IsArray() || list->Size() == 0) break;
    // With 64 entries per page, page 0 accepts indices below 128 and page 1 those below 192. One
    // entry with a huge index therefore cannot blow up the table.
    const size_t bound = seen + list->Size() + 64;
    seen += list->Size();
    for (const auto& e : list->GetArray()) {
      // An entry without an index gets -1 here and is skipped below.
      const int64_t index = Integer(Member(e, "index"), -1);
      if (index < 0 || index >= kMaxNodes || static_cast<uint64_t>(index) >= bound) continue;
      // The table may move when it grows, so the reference to the entry is taken only afterwards.
      if (static_cast<int64_t>(nodes_.size()) <= index) nodes_.resize(static_cast<size_t>(index) + 1);
      Node& n = nodes_[static_cast<size_t>(index)];
      n.parent = Integer(Member(e, "parentIndex"), -1);
      n.lodThreshold = Number(Member(e, "lodThreshold"), 0.0);
      if (!std::isfinite(n.lodThreshold)) n.lodThreshold = 0.0;
      if (const rapidjson::Value* obb = Member(e, "obb")) {
        double half[3] = {0, 0, 0};
        // Half the box diagonal, so half sizes of 30, 40 and 0 m give 50 m. That sphere encloses
        // the box however it is turned, so its orientation is not read.
        if (Triple(Member(*obb, "center"), n.obbCenter) && Triple(Member(*obb, "halfSize"), half))
          n.radiusMetres = std::sqrt(half[0] * half[0] + half[1] * half[1] + half[2] * half[2]);
      }
      // If an index occurs twice, the later entry's children replace the earlier ones instead of
      // adding to them.
      n.children.clear();
      if (const rapidjson::Value* c = Member(e, "children"); c && c->IsArray()) {
        for (const auto& v : c->GetArray()) {
          const int64_t child = Integer(&v, -1);
          // A child may sit on a page not read yet, so its existence is checked only in
          // LinkFromRoot.
          if (child >= 0 && child < kMaxNodes) n.children.push_back(child);
        }
      }
      if (const rapidjson::Value* mesh = Member(e, "mesh")) {
        const rapidjson::Value* geometry = Member(*mesh, "geometry");
        const rapidjson::Value* material = Member(*mesh, "material");
        n.hasMesh = geometry != nullptr;
        n.geometryDefinition = static_cast<int>(Integer(geometry ? Member(*geometry, "definition") : nullptr, 0));
        // Falls back to the node's own index when the geometry names no resource.
        n.resource = Integer(geometry ? Member(*geometry, "resource") : nullptr, index);
        // -1 stands for no material, which Load treats as untextured.
        n.materialDefinition = static_cast<int>(Integer(material ? Member(*material, "definition") : nullptr, -1));
      }
    }
  }
  if (nodes_.empty()) {
    *why = "no nodes";
    return false;
  }
  // Needs the full table, so it runs after the last page.
  LinkFromRoot();
  return true;
}

void SceneLayerTree::LinkFromRoot() {
  // One tree from node 0: every node once, children that point back or
  // outside dropped, levels by depth.
  std::vector<int64_t> queue{0};
  // Marked before the walk so that a child link back to the root is dropped.
  nodes_[0].reached = true;
  // Breadth first, by index because the queue grows inside the loop. References into nodes_ stay
  // valid, as the table does not change size here.
  for (size_t at = 0; at < queue.size(); ++at) {
    Node& n = nodes_[static_cast<size_t>(queue[at])];
    std::vector<int64_t> kept;
    for (int64_t c : n.children) {
      // The first parent to reach a node keeps it, so when two list the same child, the one
      // earlier in the walk wins. This makes cycles impossible, and Visit can recurse without
      // keeping track of where it has been. Child numbers must already be non-negative.
      if (c >= static_cast<int64_t>(nodes_.size()) || nodes_[static_cast<size_t>(c)].reached || n.level + 1 >= kMaxDepth)
        continue;
      nodes_[static_cast<size_t>(c)].reached = true;
      nodes_[static_cast<size_t>(c)].level = n.level + 1;
      kept.push_back(c);
      queue.push_back(c);
    }
    n.children = std::move(kept);
  }
}

// Reads one node's buffer and texture and appends a Content. On false nothing has been appended
// and Visit marks the node failed; a missing or undecodable texture is no failure.
bool SceneLayerTree::Load(MLT_Handler* handler, Node& node, double radius) {
  if (source_ != nullptr) return LoadCooked(node, radius);
  const std::string base = "nodes/" + std::to_string(node.resource) + "/";
  std::vector<uint8_t> b;
  const Layout layout =
      node.geometryDefinition >= 0 && node.geometryDefinition < static_cast<int>(layouts_.size())
          ? layouts_[static_cast<size_t>(node.geometryDefinition)]
          : Layout{};
  // The buffer must at least hold the two counts of its header.
  if (node.resource < 0 || !ReadResource(base + "geometries/0.bin", &b) || b.size() < 8) return false;
  uint32_t vertices = 0, features = 0;
  std::memcpy(&vertices, b.data(), 4);
  std::memcpy(&features, b.data() + 4, 4);
  // Widened to 64 bits so that the size below cannot overflow, whatever counts the file gives.
  const uint64_t V = vertices, F = features;
  // For V = 3 and F = 1 with everything but uv regions: 8 + 36 + 36 + 24 + 12 + 8 + 8 = 132 bytes.
  const uint64_t need = 8 + V * 12 + (layout.normal ? V * 12 : 0) + (layout.uv0 ? V * 8 : 0) +
                        (layout.color ? V * 4 : 0) + (layout.uvRegion ? V * 8 : 0) + (layout.featureId ? F * 8 : 0) +
                        (layout.faceRange ? F * 8 : 0);
  // Only whole triangles are accepted. A longer buffer is fine, and its tail is ignored.
  if (V % 3 != 0 || need > b.size()) return false;
  NodeGeometry g;
  g.vertexCount = vertices;
  const uint8_t* at = b.data() + 8;
  // Copies one attribute and moves on. An absent one neither moves the position nor fills its
  // vector, so the calls must keep the buffer's order, and Fill can tell absence from the size.
  auto take = [&at](auto* out, size_t count, bool present) {
    if (!present) return;
    out->resize(count);
    std::memcpy(out->data(), at, count * sizeof((*out)[0]));
    at += count * sizeof((*out)[0]);
  };
  take(&g.positions, V * 3, true);
  take(&g.normals, V * 3, layout.normal);
  take(&g.uvs, V * 2, layout.uv0);
  take(&g.colors, V * 4, layout.color);
  take(&g.regions, V * 4, layout.uvRegion);
  take(&g.featureIds, F, layout.featureId);
  take(&g.faceRanges, F * 2, layout.faceRange);
  auto c = std::make_unique<Content>();
  // Positions: offsets from the box centre in degrees and metres.
  Fill(node, g, node.obbCenter, radius, c.get());
  const bool textured = node.materialDefinition >= 0 &&
                        node.materialDefinition < static_cast<int>(textured_.size()) &&
                        textured_[static_cast<size_t>(node.materialDefinition)] != 0;
  if (textured && !c->uv.empty()) {
    std::vector<uint8_t> file;
    // The first name that can be read wins, and ReadResource tries each gzipped as well.
    for (const char* name : {"textures/0.jpg", "textures/0.png", "textures/0_0.jpg", "textures/0_0.png", "textures/0"}) {
      if (ReadResource(base + name, &file)) break;
      // A failed unpacking may leave partial bytes behind, which must not pass for a texture.
      file.clear();
    }
    Pixels px;
    if (!file.empty() && file.size() < 0x7FFFFFFF &&
        handler->UncompressPBRTexture(file.data(), static_cast<LONG>(file.size()), &px.bytes,
                                      uint64_t(8192) * 8192 * 4, &px.width, &px.height, &px.channels))
      SetTexture(handler, std::move(px), c.get());
  }
  // The index is taken before the push, so it is the place the content is about to get.
  node.content = static_cast<int32_t>(contents_.size());
  contents_.push_back(std::move(c));
  ++loaded_;
  return true;
}

// The counterpart of Load for a handler's tree: geometry and pixels come from ReadCookedNode when
// the node is first needed, not when the tree is opened. A node without vertices counts as failed.
bool SceneLayerTree::LoadCooked(Node& node, double radius) {
  if (node.cooked < 0 || node.cooked >= static_cast<int64_t>(cooked_.size())) return false;
  const CookedNode& n = cooked_[static_cast<size_t>(node.cooked)];
  Pixels px;
  const NodeGeometry g = ReadCookedNode(source_, n, &px);
  if (g.vertexCount == 0) return false;
  auto c = std::make_unique<Content>();
  Fill(node, g, n.center, radius, c.get());
  if (!px.bytes.empty() && !c->uv.empty()) SetTexture(source_, std::move(px), c.get());
  node.content = static_cast<int32_t>(contents_.size());
  contents_.push_back(std::move(c));
  ++loaded_;
  return true;
}

// The node's vertices (offsets in degrees and metres from centre) in globe
// coordinates relative to the node's anchor; normals, given east-north-up
// at each vertex, turned into the globe frame; texture coordinates wrapped
// into their atlas regions.
void SceneLayerTree::Fill(const Node& node, const NodeGeometry& g, const double center[3], double radius,
                          Content* c) const {
  const size_t V = g.positions.size() / 3;
  // A float near 1 moves in steps of about 1.2e-7, roughly 0.76 m on a globe of 6,378,137 m.
  // Offsets from an anchor held in doubles are small enough to keep fine detail.
  GeoToGlobe(node.obbCenter[0], node.obbCenter[1], node.obbCenter[2], radius, c->anchor);
  c->radius = node.radiusMetres / radius;
  // Attributes are taken over only when their size fits the vertex count, so an absent or
  // mismatched one stays empty.
  if (g.uvs.size() == V * 2) c->uv = g.uvs;
  if (g.colors.size() == V * 4) c->rgba = g.colors;
  if (g.regions.size() == V * 4 && !c->uv.empty()) {
    for (size_t v = 0; v < V; ++v) {
      for (int k = 0; k < 2; ++k) {
        float& u = c->uv[v * 2 + k];
        // A region holds the lower u and v, then the upper u and v, as fractions of 65535. With
        // 13107 and 39321 (0.2 and 0.6), a coordinate of 2.25 keeps its fraction 0.25 and becomes
        // 0.2 + 0.25 * 0.4 = 0.3.
        const float lo = g.regions[v * 4 + k] / 65535.0f, hi = g.regions[v * 4 + k + 2] / 65535.0f;
        const float f = std::isfinite(u) ? u - std::floor(u) : 0.0f;
        u = lo + f * (hi - lo);
      }
    }
  }
  // Draw and Pick read two face numbers for each feature id, so ids are kept only when the ranges
  // match them.
  if (g.faceRanges.size() == g.featureIds.size() * 2) c->featureIds = g.featureIds, c->faceRanges = g.faceRanges;
  const bool normals = g.normals.size() == V * 3;
  c->xyz.resize(V * 3);
  if (normals) c->normals.resize(V * 3);
  for (size_t v = 0; v < V; ++v) {
    const double lon = center[0] + g.positions[v * 3], lat = center[1] + g.positions[v * 3 + 1];
    double p[3];
    GeoToGlobe(lon, lat, center[2] + g.positions[v * 3 + 2], radius, p);
    for (int k = 0; k < 3; ++k) {
      const double d = p[k] - c->anchor[k];
      // A vertex that is not finite collapses onto the anchor.
      c->xyz[v * 3 + k] = std::isfinite(d) ? static_cast<float>(d) : 0.0f;
    }
    if (!normals) continue;
    // East (-sin lo, cos lo, 0), north (-sin la cos lo, -sin la sin lo,
    // cos la) and up (cos la cos lo, cos la sin lo, sin la).
    const double la = lat * kPi / 180.0, lo = lon * kPi / 180.0;
    const double sla = std::sin(la), cla = std::cos(la), slo = std::sin(lo), clo = std::cos(lo);
    const double e = g.normals[v * 3], n = g.normals[v * 3 + 1], u = g.normals[v * 3 + 2];
    // The sum of the three axes weighted by the normal's parts. At longitude 0 and latitude 0, the
    // upward normal (0, 0, 1) becomes (1, 0, 0).
    double w[3] = {-slo * e - sla * clo * n + cla * clo * u, clo * e - sla * slo * n + cla * slo * u, cla * n + sla * u};
    const double len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    // A zero or non-finite normal is replaced by the local up direction.
    if (!(len > 0) || !std::isfinite(len)) w[0] = cla * clo, w[1] = cla * slo, w[2] = sla;
    else w[0] /= len, w[1] /= len, w[2] /= len;
    for (int k = 0; k < 3; ++k) c->normals[v * 3 + k] = static_cast<float>(w[k]);
  }
  // Per vertex 12 bytes of position, 8 of uv and 4 of colour, plus 12 of normal; uv and colour are
  // counted even when absent.
  c->bytes = static_cast<int64_t>(V) * (normals ? 36 : 24);
}

// Has to follow Fill, which sets the byte count that this adds to. Fitting comes first so that the
// alpha test and the count see the final pixels.
void SceneLayerTree::SetTexture(MLT_Handler* handler, Pixels pixels, Content* c) const {
  c->pixels = std::move(pixels);
  FitPixels(&c->pixels, std::clamp(handler->maximumTextureSize, 1, 16384));
  c->alpha = HasAlpha(c->pixels);
  c->bytes += static_cast<int64_t>(c->pixels.width) * c->pixels.height * c->pixels.channels;
}

// Sets up the node table only and keeps a plain pointer to the handler, which must outlive this
// tree because contents are read through it later.
std::unique_ptr<SceneLayerTree> SceneLayerTree::FromCookedTree(MLT_Handler* handler, std::string* why) {
  std::unique_ptr<SceneLayerTree> t(new SceneLayerTree());
  if (!GeographicScene(handler)) {
    *why = "not in a geographic reference";
    return nullptr;
  }
  t->cooked_ = LiveNodes(handler);
  // LinkFromRoot starts at table index 0, so the root must come first.
  if (t->cooked_.empty() || t->cooked_.front().id != 0) {
    *why = "no root";
    return nullptr;
  }
  t->source_ = handler;
  t->path_ = handler->GetTreeName();
  // Tree ids can have gaps where nodes were retired, while the table has none: ids 0, 3 and 7
  // become indices 0, 1 and 2.
  std::map<int64_t, int64_t> index;
  for (size_t i = 0; i < t->cooked_.size(); ++i) index[t->cooked_[i].id] = static_cast<int64_t>(i);
  t->nodes_.resize(t->cooked_.size());
  for (size_t i = 0; i < t->cooked_.size(); ++i) {
    const CookedNode& c = t->cooked_[i];
    Node& n = t->nodes_[i];
    n.cooked = static_cast<int64_t>(i);
    for (int k = 0; k < 3; ++k) n.obbCenter[k] = c.center[k];
    // Cooked radii are in globe radii, and Visit divides by the radius again.
    n.radiusMetres = c.radius * handler->globeRadius;
    n.lodThreshold = c.lodThreshold;
    // The stored size is enough to tell, so no mesh is read here.
    n.hasMesh = handler->GetNodeDataStore()->Size(c.id, kMeshData) > 0;
    for (int64_t child : c.children) {
      auto it = index.find(child);
      if (it != index.end()) n.children.push_back(it->second), t->nodes_[static_cast<size_t>(it->second)].parent = static_cast<int64_t>(i);
    }
  }
  t->LinkFromRoot();
  return t;
}

// Appends what should be drawn of a subtree to list. True means nothing more is needed for it,
// false that something is still to be loaded and an ancestor should stand in if it can. The budget
// is shared by the whole walk.
bool SceneLayerTree::Visit(int64_t index, std::vector<int64_t>* list, int* budget, MLT_Handler* handler,
                           double radius, bool* pending) {
  Node& n = nodes_[static_cast<size_t>(index)];
  double c[3] = {0, 0, 0};
  const double r = n.radiusMetres / radius;
  GeoToGlobe(n.obbCenter[0], n.obbCenter[1], n.obbCenter[2], radius, c);
  // Outside the view: nothing of it is needed.
  if (r > 0) {
    for (int plane = 0; plane < 6; ++plane) {
      const int row = plane / 2;
      const double s = (plane % 2) ? -1.0 : 1.0;
      double e[4];
      // Adds or subtracts the clip matrix's x, y or z row and its w row, giving the six view
      // planes in globe coordinates, with the inside positive.
      for (int k = 0; k < 4; ++k) e[k] = clip_[k * 4 + 3] + s * clip_[k * 4 + row];
      const double len = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
      // The planes are not normalized, hence the division by len. A node wholly outside counts as
      // complete, so hidden children do not keep their parent on screen.
      if (len > 0 && (e[0] * c[0] + e[1] * c[1] + e[2] * c[2] + e[3]) / len < -r) return true;
    }
  }
  const double dx = c[0] - eye_[0], dy = c[1] - eye_[1], dz = c[2] - eye_[2];
  const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  // With the eye inside the sphere the size is infinite, so a node with children is refined.
  // Otherwise, r = 0.001 at distance 0.1 and 1000 pixels per radian gives 20 pixels.
  double size = distance <= r ? std::numeric_limits<double>::infinity() : 2.0 * r / distance * pixelsPerRadian_;
  // The area of a circle of that diameter: 20 pixels become about 314 square pixels.
  if (squaredMetric_) size = kPi * size * size / 4.0;
  // A node without a mesh has nothing to show itself, so its children are used at any size.
  const bool refine = !n.children.empty() && (!n.hasMesh || size > n.lodThreshold);
  // Makes the node's content available, spending one unit of budget per attempt whether or not it
  // succeeds. With the budget used up it sets pending and gives false.
  auto ready = [&]() {
    if (n.content >= 0 || n.failed) return true;
    if (*budget <= 0) return *pending = true, false;
    --*budget;
    if (!Load(handler, n, radius)) n.failed = true;
    return true;
  };
  if (refine) {
    std::vector<int64_t> below;
    bool all = true;
    // Visit stands before && so that each child is visited even after one was incomplete;
    // otherwise its siblings would not start loading.
    for (int64_t child : n.children) all = Visit(child, &below, budget, handler, radius, pending) && all;
    if (all || !n.hasMesh) {
      list->insert(list->end(), below.begin(), below.end());
      return all;
    }
    // The children are not all there yet: the node stands in for them.
    if (n.content >= 0 || n.failed) {
      // A failed node adds nothing, yet still counts as standing in. The children's remaining
      // loads have set pending, so another frame is asked for anyway.
      if (n.content >= 0) list->push_back(index);
      return true;
    }
    // With no content of its own, the node passes up whatever children are ready, and false lets
    // an ancestor replace them.
    list->insert(list->end(), below.begin(), below.end());
    return false;
  }
  if (!n.hasMesh) return true;
  if (!ready()) return false;
  if (n.content >= 0) list->push_back(index);
  return true;
}

// Needs a current GL context whose modelview takes globe coordinates to the eye. Selects and loads
// first, then draws, so all loading of a frame precedes its draw calls.
SceneDrawCounts SceneLayerTree::Draw(MLT_Handler* handler, double radius, int loadBudget, bool selecting,
                                     int culling, bool lit) {
  SceneDrawCounts counts;
  if (!staleTextures_.empty()) {
    glDeleteTextures(static_cast<GLsizei>(staleTextures_.size()), staleTextures_.data());
    staleTextures_.clear();
  }
  if (!(radius > 0) || nodes_.empty()) return counts;
  double projection[16];
  GLint viewport[4] = {0, 0, 1, 1};
  glGetDoublev(GL_MODELVIEW_MATRIX, modelView_);
  glGetDoublev(GL_PROJECTION_MATRIX, projection);
  glGetIntegerv(GL_VIEWPORT, viewport);
  Multiply(projection, modelView_, clip_);
  // For a perspective projection element 5 is the cotangent of half the vertical field of view. At
  // 90 degrees and 1000 pixels of height this gives 500 pixels per radian.
  pixelsPerRadian_ = projection[5] * std::max(viewport[3], 1) / 2.0;
  if (!EyeOf(modelView_, eye_)) return counts;
  drawn_.clear();
  int budget = loadBudget;
  bool pending = false;
  const bool complete = Visit(0, &drawn_, &budget, handler, radius, &pending);
  // A caller that redraws while this is set lets the tree fill in over several frames, loadBudget
  // nodes at a time.
  counts.wantsAnotherFrame = pending || !complete;

  // The state changed below is put back at the end. Matrices are not covered by this, so the
  // texture matrix gets its own push and pop.
  glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_TEXTURE_BIT | GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT | GL_LIGHTING_BIT |
               GL_POLYGON_BIT);
  glPushClientAttrib(GL_CLIENT_VERTEX_ARRAY_BIT);
  glMatrixMode(GL_TEXTURE);
  glPushMatrix();
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(GL_TRUE);
  const bool lighting = lit && !selecting;
  if (lighting) {
    // Vertex colours (texture-modulated) are the material; the context's
    // lights stay as they are.
    glEnable(GL_LIGHTING);
    // Normals are unit length in globe coordinates, but the modelview may scale them.
    glEnable(GL_NORMALIZE);
    glEnable(GL_COLOR_MATERIAL);
    glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  } else {
    glDisable(GL_LIGHTING);
  }
  if (culling == 1 || culling == 2) {
    glEnable(GL_CULL_FACE);
    glCullFace(culling == 1 ? GL_BACK : GL_FRONT);
  } else {
    glDisable(GL_CULL_FACE);
  }
  glEnableClientState(GL_VERTEX_ARRAY);
  for (int64_t index : drawn_) {
    const Node& n = nodes_[static_cast<size_t>(index)];
    // Visit lists only nodes with content, so the index is valid here.
    Content& c = *contents_[static_cast<size_t>(n.content)];
    const GLsizei vertices = static_cast<GLsizei>(c.xyz.size() / 3);
    if (vertices == 0) continue;
    glPushMatrix();
    // The anchor goes into the matrix as doubles, which lets the vertex array hold only small
    // offsets.
    glTranslated(c.anchor[0], c.anchor[1], c.anchor[2]);
    glVertexPointer(3, GL_FLOAT, 0, c.xyz.data());
    if (selecting) {
      // One name per feature (its id's low 32 bits) over its triangles.
      glDisableClientState(GL_COLOR_ARRAY);
      glDisableClientState(GL_TEXTURE_COORD_ARRAY);
      // Without feature ids the node is drawn under whatever name the caller has loaded.
      if (c.featureIds.empty()) {
        glDrawArrays(GL_TRIANGLES, 0, vertices);
      }
      for (size_t f = 0; f < c.featureIds.size(); ++f) {
        const uint64_t first = c.faceRanges[f * 2], last = c.faceRanges[f * 2 + 1];
        // Ranges include both ends and are checked in 64 bits, so last + 1 cannot wrap. Faces 2 to
        // 4 start at vertex 6 and cover 9 vertices.
        if (first > last || (last + 1) * 3 > static_cast<uint64_t>(vertices)) continue;
        // Replaces the top of the name stack, so the caller must have pushed a name before.
        glLoadName(static_cast<GLuint>(c.featureIds[f] & 0xFFFFFFFFu));
        glDrawArrays(GL_TRIANGLES, static_cast<GLint>(first * 3), static_cast<GLsizei>((last - first + 1) * 3));
      }
    } else {
      // Uploading waits until the node is first drawn, since loading itself makes no GL calls.
      if (!c.pixels.bytes.empty() && c.texture == 0) {
        const GLenum format = c.pixels.channels == 4 ? GL_RGBA
                              : c.pixels.channels == 3 ? GL_RGB
                              : c.pixels.channels == 2 ? GL_LUMINANCE_ALPHA
                                                       : GL_LUMINANCE;
        glGenTextures(1, &c.texture);
        glBindTexture(GL_TEXTURE_2D, c.texture);
        // Rows are packed tightly: an RGB row 3 pixels wide has 9 bytes, where the default
        // alignment would expect 12.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // No mipmaps are uploaded, and with the default minifying filter the texture would be
        // incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), c.pixels.width, c.pixels.height, 0, format,
                     GL_UNSIGNED_BYTE, c.pixels.bytes.data());
        // GL has its own copy now; width, height and channels stay.
        c.pixels.bytes.clear();
        c.pixels.bytes.shrink_to_fit();
      }
      if (c.rgba.size() == static_cast<size_t>(vertices) * 4) {
        glEnableClientState(GL_COLOR_ARRAY);
        glColorPointer(4, GL_UNSIGNED_BYTE, 0, c.rgba.data());
      } else {
        // Array state carries over from the node before, so each missing attribute is switched off
        // explicitly and given a constant.
        glDisableClientState(GL_COLOR_ARRAY);
        glColor4f(1, 1, 1, 1);
      }
      if (c.texture != 0 && c.uv.size() == static_cast<size_t>(vertices) * 2) {
        glEnable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, c.texture);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glTexCoordPointer(2, GL_FLOAT, 0, c.uv.data());
      } else {
        glDisable(GL_TEXTURE_2D);
        glDisableClientState(GL_TEXTURE_COORD_ARRAY);
      }
      if (lighting && c.normals.size() == static_cast<size_t>(vertices) * 3) {
        glEnableClientState(GL_NORMAL_ARRAY);
        glNormalPointer(GL_FLOAT, 0, c.normals.data());
      } else {
        glDisableClientState(GL_NORMAL_ARRAY);
        // The anchor points away from the globe's centre, so it serves as an up normal for the
        // whole node; GL_NORMALIZE brings it to unit length when lighting is on.
        glNormal3d(c.anchor[0], c.anchor[1], c.anchor[2]);
      }
      if (c.alpha) {
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      } else {
        glDisable(GL_BLEND);
      }
      glDrawArrays(GL_TRIANGLES, 0, vertices);
    }
    glPopMatrix();
    ++counts.rendered;
    counts.renderedBytes += c.bytes;
    // Levels from 31 on share the last slot.
    ++counts.perLevel[std::min(n.level, 31)];
    counts.drewSomething = true;
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glMatrixMode(GL_TEXTURE);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopClientAttrib();
  glPopAttrib();
  return counts;
}

// Tests the ray against each triangle of the nodes last drawn and keeps the nearest hit, in globe
// coordinates. hit is written only when something is found, and distance is in multiples of
// direction's length.
bool SceneLayerTree::Pick(const double origin[3], const double direction[3], SceneHit* hit) const {
  bool found = false;
  double best = std::numeric_limits<double>::infinity();
  for (int64_t index : drawn_) {
    const Node& n = nodes_[static_cast<size_t>(index)];
    if (n.content < 0) continue;
    const Content& c = *contents_[static_cast<size_t>(n.content)];
    // Moving the origin to the node's anchor lets the float offsets be used as they are.
    const double o[3] = {origin[0] - c.anchor[0], origin[1] - c.anchor[1], origin[2] - c.anchor[2]};
    const size_t triangles = c.xyz.size() / 9;
    for (size_t t = 0; t < triangles; ++t) {
      const float* p = &c.xyz[t * 9];
      const double e1[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]};
      const double e2[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]};
      const double q[3] = {direction[1] * e2[2] - direction[2] * e2[1], direction[2] * e2[0] - direction[0] * e2[2],
                           direction[0] * e2[1] - direction[1] * e2[0]};
      // Near zero when the ray runs parallel to the triangle or the triangle has no area. The sign
      // is not tested, so both sides can be hit.
      const double det = e1[0] * q[0] + e1[1] * q[1] + e1[2] * q[2];
      if (std::fabs(det) < 1e-30) continue;
      const double s[3] = {o[0] - p[0], o[1] - p[1], o[2] - p[2]};
      // u, and v below, are the weights of the second and third corner; the point is inside when
      // neither is negative and their sum is at most 1.
      const double u = (s[0] * q[0] + s[1] * q[1] + s[2] * q[2]) / det;
      if (u < 0 || u > 1) continue;
      const double r[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
      const double v = (direction[0] * r[0] + direction[1] * r[1] + direction[2] * r[2]) / det;
      if (v < 0 || u + v > 1) continue;
      const double d = (e2[0] * r[0] + e2[1] * r[1] + e2[2] * r[2]) / det;
      // Drops hits behind the origin and NaN distances; of two equal distances the first found
      // stays.
      if (!(d >= 0) || d >= best) continue;
      best = d;
      found = true;
      hit->node = index;
      hit->distance = d;
      for (int k = 0; k < 3; ++k) hit->point[k] = origin[k] + direction[k] * d;
      // Cleared for each nearer hit, as the previous one may have left its feature here. 0 remains
      // when no range holds the triangle.
      hit->feature = 0;
      for (size_t f = 0; f < c.featureIds.size(); ++f) {
        // t is the triangle's number within the node, the same count the face ranges use, with
        // both ends included.
        if (t >= c.faceRanges[f * 2] && t <= c.faceRanges[f * 2 + 1]) {
          hit->feature = c.featureIds[f];
          break;
        }
      }
    }
  }
  return found;
}

}  // namespace MLT
