/*
 * Writes the live nodes of a tree as a 3D scene layer: geometry, textures, features and attributes
 * of the nodes, then index documents, node pages and the layer document. WriteCookedTree numbers
 * the nodes and sorts out materials, lets several threads run WriteNode, and goes on alone once
 * they are joined, because the documents need the boxes, counts and flags those threads leave in
 * NodeInfo. The threads share one Export: its counter hands a node to a single thread, and its
 * failed flag stops the others before their next node. A cook that continues a stored cache also
 * merges its records into the stored pages and hangs its root under the stored one. ReadCookedNode
 * uses the same geometry reader but writes nothing.
 */
#include "platform/arborell/SceneExport.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display/IMultiLODTree.h"
#include "platform/arborell/I3sExporter.h"
#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/arborell/TextureBuffers.h"
#include "platform/arborell/TextureFiles.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/SourceTable.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/tessaron/utl_draco_mesh.h"
#include "platform/tessaron/utl_json_parse.h"
#include "platform/windows/Utf.h"

namespace MLT {
namespace {

// Turns half sizes in degrees into metres (BoxToObb) and back (BoxAround); east-west lengths are
// further scaled by the cosine of the latitude.
constexpr double kMetresPerDegree = 111319.49079327357;
constexpr double kPi = 3.14159265358979323846;
// Eight floats: u, v, the normal's x, y, z and the position's x, y, z, in the order BuildGeometry
// reads them.
constexpr uint32_t kMeshVertexBytes = 32;
constexpr int kJpegQuality = 90;

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Copies through memcpy, so p needs no alignment. The caller has to make sure that sizeof(T) bytes
// are there.
template <class T>
T ReadAt(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Put(std::vector<uint8_t>& b, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// A double the JSON documents can hold: NaN and infinities become -2e38.
double Finite(double v) { return std::isfinite(v) ? v : -2.0e38; }

// An axis-aligned box in the layer's reference (degrees and metres for a
// geographic layer).
struct Box {
  // Starts inside out, so the first point added becomes both corners.
  double lo[3] = {INFINITY, INFINITY, INFINITY};
  double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  // One axis is enough to test, since Add moves the three axes together. The negated comparison
  // also calls a box empty when a bound is NaN.
  bool Empty() const { return !(lo[0] <= hi[0]); }
  void Add(const double p[3]) {
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  }
  void Add(const Box& b) {
    // The corners of an empty box are infinite and would blow this box up to infinity.
    if (b.Empty()) return;
    Add(b.lo);
    Add(b.hi);
  }
};

// Half sizes run along the box's own axes. On a geographic layer they are metres while the centre
// stays in degrees, so the two must not be added directly; BoxAround does the conversion.
struct Obb {
  double center[3] = {0, 0, 0};
  double halfSize[3] = {0, 0, 0};
  double quaternion[4] = {0, 0, 0, 1};  // x, y, z, w
  double Radius() const {
    return std::sqrt(halfSize[0] * halfSize[0] + halfSize[1] * halfSize[1] + halfSize[2] * halfSize[2]);
  }
};

// The rotation of the east-north-up frame at a longitude and latitude into
// the earth-centred frame, as a quaternion (x, y, z, w).
void EnuQuaternion(double lonDeg, double latDeg, double q[4]) {
  const double lon = lonDeg * kPi / 180.0, lat = latDeg * kPi / 180.0;
  const double e[3] = {-std::sin(lon), std::cos(lon), 0};
  const double n[3] = {-std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat)};
  const double u[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
  // Columns e, n, u.
  const double m00 = e[0], m01 = n[0], m02 = u[0];
  const double m10 = e[1], m11 = n[1], m12 = u[1];
  const double m20 = e[2], m21 = n[2], m22 = u[2];
  const double trace = m00 + m11 + m22;
  // Each branch takes the root for a component that is large enough to divide by, which keeps s
  // away from zero. At longitude 0 and latitude 0 the columns are (0,1,0), (0,0,1) and (1,0,0),
  // the trace is 0 and the last branch gives s = 2 and the quaternion (0.5, 0.5, 0.5, 0.5).
  if (trace > 0) {
    const double s = std::sqrt(trace + 1.0) * 2;
    q[3] = 0.25 * s, q[0] = (m21 - m12) / s, q[1] = (m02 - m20) / s, q[2] = (m10 - m01) / s;
  } else if (m00 > m11 && m00 > m22) {
    const double s = std::sqrt(1.0 + m00 - m11 - m22) * 2;
    q[3] = (m21 - m12) / s, q[0] = 0.25 * s, q[1] = (m01 + m10) / s, q[2] = (m02 + m20) / s;
  } else if (m11 > m22) {
    const double s = std::sqrt(1.0 + m11 - m00 - m22) * 2;
    q[3] = (m02 - m20) / s, q[0] = (m01 + m10) / s, q[1] = 0.25 * s, q[2] = (m12 + m21) / s;
  } else {
    const double s = std::sqrt(1.0 + m22 - m00 - m11) * 2;
    q[3] = (m10 - m01) / s, q[0] = (m02 + m20) / s, q[1] = (m12 + m21) / s, q[2] = 0.25 * s;
  }
}

Obb BoxToObb(const Box& b, bool geographic) {
  Obb o;
  // An empty box returns here with zero half sizes, before the minimum thickness is applied.
  if (b.Empty()) return o;
  for (int k = 0; k < 3; ++k) o.center[k] = (b.lo[k] + b.hi[k]) / 2, o.halfSize[k] = (b.hi[k] - b.lo[k]) / 2;
  // A box 0.001 degrees wide and high at latitude 60 has half sizes of 0.0005 degrees: about 55.7
  // m to the north, and half of that, about 27.8 m, to the east.
  if (geographic) {
    o.halfSize[0] *= kMetresPerDegree * std::cos(o.center[1] * kPi / 180.0);
    o.halfSize[1] *= kMetresPerDegree;
    EnuQuaternion(o.center[0], o.center[1], o.quaternion);
  }
  // A flat box still has some thickness for the readers' culling.
  for (double& h : o.halfSize) h = std::max(h, 0.01);
  return o;
}

void KeyText(JsonWriter& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// The "type", "topology" pair of a triangle geometry's params.
void TriangleParams(JsonWriter& w) {
  KeyText(w, "type", "triangles");
  KeyText(w, "topology", "PerAttributeArray");
}

// key: [{"href": href}]
void HrefList(JsonWriter& w, const char* key, const std::vector<std::string>& hrefs) {
  w.Key(key);
  w.StartArray();
  for (const std::string& h : hrefs) {
    w.StartObject();
    KeyText(w, "href", h);
    w.EndObject();
  }
  w.EndArray();
}

void WriteObb(JsonWriter& w, const Obb& o) {
  w.StartObject();
  w.Key("center");
  w.StartArray();
  // The JSON writer refuses NaN and infinities and would leave a gap in the array, so numbers pass
  // through Finite first.
  for (double v : o.center) w.Double(Finite(v));
  w.EndArray();
  w.Key("halfSize");
  w.StartArray();
  for (double v : o.halfSize) w.Double(Finite(v));
  w.EndArray();
  w.Key("quaternion");
  w.StartArray();
  for (double v : o.quaternion) w.Double(Finite(v));
  w.EndArray();
  w.EndObject();
}

// Four numbers: the centre in layer coordinates and the radius of the sphere through the box's
// corners. Half sizes 3, 4 and 12 give a radius of 13.
void WriteMbs(JsonWriter& w, const Obb& o) {
  w.StartArray();
  for (double v : o.center) w.Double(Finite(v));
  w.Double(Finite(o.Radius()));
  w.EndArray();
}

std::string Utf8(const char16_t* s) { return s != nullptr ? nimbrel::win::Utf16ToUtf8(s) : std::string(); }

// ---- what is known of every node before its resources are written ----

struct NodeInfo : CookedNode {
  int64_t index = -1;    // written index
  int64_t parent = -1;   // written index of the parent, -1 for the root
  int64_t parentId = -1; // tree id of the parent
  // Filled by the writing.
  Box box;
  // Zero marks a node without a mesh: its documents then carry no geometry, texture or feature
  // links, and it does not count towards the extent.
  uint32_t vertexCount = 0;
  uint32_t featureCount = 0;
  bool wroteTexture = false;
  bool wrotePng = false;
  bool wroteDds = false;
  bool wroteKtx = false;
  bool wroteDraco = false;
  bool wroteFeatures = false;
  // Keys whose attribute write returned S_OK; the index document links to these and no others.
  std::vector<std::string> attributeKeys;
};

struct Field {
  std::u16string name;
  std::u16string key;
};

// The shared state of one export.
struct Export {
  MLT_Handler* handler = nullptr;
  MLT_DataReadWriterParams* params = nullptr;
  MLT_CookStatistics* stats = nullptr;
  bool geographic = true;
  // The vector is complete before the writer threads start and is not resized afterwards. A thread
  // changes just the elements it drew from next, so the elements need no lock.
  std::vector<NodeInfo> nodes;          // by written order
  // Holds live nodes. LiveNodes lists only children that are live too, which is why lookups of
  // child and parent ids can use at() without a check.
  std::map<int64_t, size_t> byId;       // tree id -> position in nodes
  std::vector<Field> fields;
  std::mutex encoderLock;               // the display's texture encoders
  // Position in nodes that the next free writer thread takes.
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};           // a write failed
  // Kept apart from failed because WriteCookedTree reports running out of memory ahead of other
  // failures.
  std::atomic<int> outOfMemory{0};
  std::atomic<int> cancelled{0};
  std::atomic<int64_t> triangles{0};
  // A cook continuing a stored cache: the index of the stored root its own
  // root hangs under (-1 for a fresh layer).
  int64_t storedRoot = -1;
};

// Copies the settings that the parameter object's constructor does not take; the store properties,
// source, field names and attribute keys are passed to the constructor in WriteCookedTree. A
// setting left out here would be missing from the writer threads.
void CopyParams(const MLT_DataReadWriterParams& from, MLT_DataReadWriterParams* to) {
  to->resourceFlags = from.resourceFlags;
  to->nodePathFlag = from.nodePathFlag;
  to->rawPathFlag = from.rawPathFlag;
  to->timeInfo = from.timeInfo;
  to->partialUpdate = from.partialUpdate;
  to->existingNodeCount = from.existingNodeCount;
  std::copy(std::begin(from.spatialReferenceText), std::end(from.spatialReferenceText), to->spatialReferenceText);
  std::copy(std::begin(from.layerName), std::end(from.layerName), to->layerName);
  std::copy(std::begin(from.layerUri), std::end(from.layerUri), to->layerUri);
  to->fieldList = from.fieldList;
  to->statisticsNames = from.statisticsNames;
  to->writerFlag = from.writerFlag;
  to->faceIndexFlag = from.faceIndexFlag;
  to->featureCount = from.featureCount;
  to->vertexRegionFlag = from.vertexRegionFlag;
  to->cookedNodeCount = from.cookedNodeCount;
}

// One writer thread's writer and parameters.
struct Slot {
  // Points to owned for a cloned writer. In the first slot it is the caller's own writer and owned
  // stays empty, so the slot does not delete it.
  MLT_DataReadWriter* writer = nullptr;
  MLT_DataReadWriterParams* params = nullptr;
  std::unique_ptr<MLT_DataReadWriter> owned;
  std::unique_ptr<MLT_DataReadWriterParams> ownedParams;

  // Has to precede the write it is meant for. It sets the three flags together, so the node path
  // flag of an attribute write does not linger into the next resource.
  void Select(uint16_t kind, uint8_t nodePath = 0, uint8_t rawPath = 0) {
    params->resourceFlags = kind;
    params->nodePathFlag = nodePath;
    params->rawPathFlag = rawPath;
  }
};

void Log(Export& ex, const char16_t* text, int64_t value) {
  String line(text);
  line.AppendFormat(u" (%lld)", static_cast<long long>(value));
  ex.handler->GetLogger()->Log(u"MLT::WriteCookedTree", line.c_str(), 2);
}

std::u16string IndexText(int64_t index) { return nimbrel::win::Utf8ToUtf16(std::to_string(index)); }

// A failure is logged and raises failed, which ends the cook; callers need the result just to
// record what was written. compressedVertices is given for Draco geometry alone: plain and Draco
// buffers share one kind, and the pointer is what sets the two calls apart.
bool WriteResource(Export& ex, Slot& slot, const std::u16string& node, uint16_t kind, const uint8_t* data, size_t size,
                   int* compressedVertices = nullptr) {
  slot.Select(kind);
  uint64_t written = 0;
  const HRESULT hr = slot.writer->WriteNodeResource(node.c_str(), data, size, compressedVertices, &written, false);
  if (hr < 0) {
    if (hr == E_OUTOFMEMORY) ex.outOfMemory.store(1);
    Log(ex, u"a resource write failed", static_cast<int64_t>(kind));
    ex.failed.store(1);
    return false;
  }
  return true;
}

bool WriteText(Export& ex, Slot& slot, const std::u16string& node, uint16_t kind, const std::string& text) {
  // Documents travel with their terminating zero (the writers stop at it).
  return WriteResource(ex, slot, node, kind, reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
}

// ---- node geometry ----

struct NodeData {
  std::vector<uint8_t> mesh, texture, regions, dds, pbr[3];
};

// The store copies under its own lock and reads blocks from its file
// without it, so the writer threads read their nodes at once.
void CopyBlock(Export& ex, int64_t id, int kind, std::vector<uint8_t>* out) {
  ex.handler->GetNodeDataStore()->Copy(id, kind, out);
}

NodeData ReadNodeData(Export& ex, int64_t id) {
  NodeData d;
  CopyBlock(ex, id, kMeshData, &d.mesh);
  CopyBlock(ex, id, kTextureData, &d.texture);
  CopyBlock(ex, id, kRegionsData, &d.regions);
  CopyBlock(ex, id, kTextureDataDDS, &d.dds);
  CopyBlock(ex, id, kNormalTexture, &d.pbr[0]);
  CopyBlock(ex, id, kMetallicRoughnessTexture, &d.pbr[1]);
  CopyBlock(ex, id, kEmissiveTexture, &d.pbr[2]);
  return d;
}

// Looks at the position only. Bad texture coordinates and normals do not cost a triangle; Clean
// replaces them with defaults.
bool FiniteVertex(const float* v) { return std::isfinite(v[5]) && std::isfinite(v[6]) && std::isfinite(v[7]); }

float Clean(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// The negated comparison sends NaN to 0 along with negative values. 0.5 becomes 32767.5, which
// lround takes to 32768.
uint16_t UnitToU16(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 65535;
  return static_cast<uint16_t>(std::lround(v * 65535.0f));
}

// The node's triangles in the layer layout: triangles with a vertex that is
// not a finite point are left out, and with them features that lose every
// triangle. box gets the absolute corners of what is kept.
NodeGeometry BuildGeometry(const CookedNode& info, const NodeData& d, bool withRegions, Box* box) {
  NodeGeometry g;
  const uint32_t size = static_cast<uint32_t>(d.mesh.size());
  if (size < 4) return g;
  const uint8_t* block = d.mesh.data();
  // The block is a 32-bit vertex count, the vertices at 32 bytes each, a 32-bit range count and
  // the feature ranges at 16 bytes each.
  const int32_t declared = ReadAt<int32_t>(block);
  uint64_t v = declared > 0 ? static_cast<uint64_t>(declared) : 0;
  // The count is held to what the block can contain and then to whole triangles. A count of 100 in
  // a block of 1604 bytes gives 1600 / 32 = 50 vertices, then 48.
  v = std::min<uint64_t>(v, (size - 4) / kMeshVertexBytes);
  v -= v % 3;
  const uint8_t* vertices = block + 4;
  // Feature ranges: vertex count and feature id per run of triangles.
  struct Range {
    uint64_t count;
    uint64_t id;
  };
  std::vector<Range> ranges;
  uint64_t at = 4 + v * kMeshVertexBytes;
  // The ranges start right behind the declared vertices. When the count had to be cut, that place
  // is not known to hold ranges, so they are left unread and the node becomes one feature.
  if (declared > 0 && static_cast<uint64_t>(declared) == v && at + 4 <= size) {
    const uint32_t f = ReadAt<uint32_t>(block + at);
    at += 4;
    // A range count larger than the remaining bytes allow is cut to the whole records that fit.
    const uint64_t fit = std::min<uint64_t>(f, (size - at) / 16);
    for (uint64_t i = 0; i < fit; ++i) {
      const uint8_t* r = block + at + i * 16;
      // The vertex count lies at byte 0 and the 64-bit feature id at byte 8; the four bytes
      // between them are not read.
      ranges.push_back(Range{ReadAt<uint32_t>(r), ReadAt<uint64_t>(r + 8)});
    }
  }
  // Regions: first vertex, vertex count, u min, u max, v min, v max.
  struct Region {
    uint32_t first, count;
    float u0, u1, v0, v1;
  };
  std::vector<Region> regions;
  // The regions block is a 32-bit count followed by records of 24 bytes, cut to the whole records
  // present in the same way as the ranges.
  if (withRegions && d.regions.size() >= 4) {
    const uint32_t n = ReadAt<uint32_t>(d.regions.data());
    const uint64_t fit = std::min<uint64_t>(n, (d.regions.size() - 4) / 24);
    for (uint64_t i = 0; i < fit; ++i) {
      const uint8_t* r = d.regions.data() + 4 + i * 24;
      regions.push_back(Region{ReadAt<uint32_t>(r), ReadAt<uint32_t>(r + 4), ReadAt<float>(r + 8),
                               ReadAt<float>(r + 12), ReadAt<float>(r + 16), ReadAt<float>(r + 20)});
    }
  }
  const bool hasRegions = withRegions && !regions.empty();
  // Without ranges the node is one feature: the leaf's own.
  if (ranges.empty()) ranges.push_back(Range{v, 0});

  // The range and region positions move forward only, in step with the triangles, so both tables
  // are expected in vertex order.
  size_t rangeAt = 0;
  uint64_t rangeLeft = ranges[0].count;
  size_t regionAt = 0;
  int64_t lastFeatureOut = -1;
  uint64_t lastFeatureId = 0;
  // With ranges of 6 vertices for id 7 and 3 vertices for id 9, triangles 0 and 1 get id 7 and
  // triangle 2 gets id 9. Triangles beyond the last range keep the last id.
  for (uint64_t t = 0; t < v / 3; ++t) {
    // The feature of this triangle: the range holding its first vertex.
    while (rangeLeft == 0 && rangeAt + 1 < ranges.size()) rangeLeft = ranges[++rangeAt].count;
    const uint64_t featureId = ranges[rangeAt].id;
    // A range whose count is not a multiple of three still takes the triangle that starts in it: a
    // count of 4 leaves 1 after the first triangle and 0 after the second.
    rangeLeft = rangeLeft >= 3 ? rangeLeft - 3 : 0;
    const float* p[3];
    bool finite = true;
    for (int k = 0; k < 3; ++k) {
      p[k] = reinterpret_cast<const float*>(vertices + (3 * t + k) * kMeshVertexBytes);
      float tmp[8];
      std::memcpy(tmp, p[k], sizeof tmp);
      finite = finite && FiniteVertex(tmp);
    }
    // The range position has already moved past this triangle, so leaving it out does not shift
    // the features of those that follow.
    if (!finite) continue;
    // Counted in the source block, left-out triangles included, because the region records count
    // that way too.
    const uint32_t firstVertex = static_cast<uint32_t>(3 * t);
    while (regionAt < regions.size() && firstVertex >= regions[regionAt].first + regions[regionAt].count) ++regionAt;
    // Null when the triangle lies in a gap between regions or past the last one; its vertices then
    // get the whole texture below.
    const Region* region =
        regionAt < regions.size() && firstVertex >= regions[regionAt].first ? &regions[regionAt] : nullptr;
    const uint32_t face = g.vertexCount / 3;
    // Compares with the previous kept triangle only, so an id that returns after another one opens
    // a new entry: 7, 9, 7 gives three features. Face ranges hold the first and the last face,
    // both inclusive; kept triangles with ids 7, 7, 9 give 0, 1 and 2, 2.
    if (lastFeatureOut < 0 || featureId != lastFeatureId) {
      g.featureIds.push_back(featureId);
      g.faceRanges.push_back(face);
      g.faceRanges.push_back(face);
      lastFeatureOut = static_cast<int64_t>(g.featureIds.size()) - 1;
      lastFeatureId = featureId;
    } else {
      g.faceRanges.back() = face;
    }
    for (int k = 0; k < 3; ++k) {
      float vtx[8];
      std::memcpy(vtx, p[k], sizeof vtx);
      g.uvs.push_back(Clean(vtx[0], 0.0f));
      g.uvs.push_back(Clean(vtx[1], 0.0f));
      g.normals.push_back(Clean(vtx[2], 0.0f));
      g.normals.push_back(Clean(vtx[3], 0.0f));
      g.normals.push_back(Clean(vtx[4], 1.0f));
      // The sum is taken in double, since the centre may be far too large for float to keep the
      // small offsets. The box therefore has layer coordinates while the stored positions stay
      // relative to the node centre.
      const double abs[3] = {info.center[0] + vtx[5], info.center[1] + vtx[6], info.center[2] + vtx[7]};
      box->Add(abs);
      g.positions.push_back(vtx[5]);
      g.positions.push_back(vtx[6]);
      g.positions.push_back(vtx[7]);
      // The source has no vertex colours, so vertices are opaque white and leave the material's
      // colour unchanged.
      for (int c = 0; c < 4; ++c) g.colors.push_back(255);
      if (hasRegions) {
        if (region != nullptr) {
          // The source record lists u min, u max, v min, v max; the layer wants the lower corner
          // first and then the upper one.
          g.regions.push_back(UnitToU16(region->u0));
          g.regions.push_back(UnitToU16(region->v0));
          g.regions.push_back(UnitToU16(region->u1));
          g.regions.push_back(UnitToU16(region->v1));
        } else {
          g.regions.insert(g.regions.end(), {0, 0, 65535, 65535});
        }
      }
      // Position of the feature in featureIds, not its id; the Draco encoder gets this list
      // together with the ids.
      g.featureIndex.push_back(static_cast<uint32_t>(lastFeatureOut));
      ++g.vertexCount;
    }
  }
  return g;
}

// Moves the positions from the node's centre to the box centre.
void Recenter(NodeGeometry* g, const double nodeCenter[3], const double boxCenter[3]) {
  // With a node centre of 10 and a box centre of 12, an offset of 3 becomes 1, and the point stays
  // at 13. The sum is taken in double before it is narrowed.
  const double d[3] = {nodeCenter[0] - boxCenter[0], nodeCenter[1] - boxCenter[1], nodeCenter[2] - boxCenter[2]};
  for (size_t i = 0; i < g->positions.size(); ++i)
    g->positions[i] = static_cast<float>(g->positions[i] + d[i % 3]);
}

// Uses malloc, so WriteNode has to give the buffer back with free and not with delete.
char* DracoAllocate(int size) { return static_cast<char*>(std::malloc(static_cast<size_t>(size))); }

// ---- documents ----

std::string FeatureDocument(const NodeGeometry& g, const Obb& obb) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.StartObject();
  w.Key("featureData");
  w.StartArray();
  for (size_t f = 0; f < g.featureIds.size(); ++f) {
    w.StartObject();
    w.Key("id");
    w.Uint64(g.featureIds[f]);
    // Features have no volume of their own here: each carries the sphere of the whole node.
    w.Key("mbs");
    WriteMbs(w, obb);
    w.Key("geometries");
    w.StartArray();
    w.StartObject();
    w.Key("id");
    w.Uint64(f);
    KeyText(w, "type", "ArrayBufferView");
    w.Key("params");
    w.StartObject();
    TriangleParams(w);
    w.Key("faceRange");
    w.StartArray();
    // First and last face of feature f, inclusive, taken from the pair at 2f.
    w.Uint(g.faceRanges[2 * f]);
    w.Uint(g.faceRanges[2 * f + 1]);
    w.EndArray();
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("geometryData");
  w.StartArray();
  w.StartObject();
  w.Key("id");
  w.Int(0);
  KeyText(w, "type", "ArrayBufferView");
  w.Key("params");
  w.StartObject();
  TriangleParams(w);
  w.Key("vertexCount");
  w.Uint(g.vertexCount);
  w.Key("featureCount");
  w.Uint(static_cast<unsigned>(g.featureIds.size()));
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return sb.GetString();
}

std::string SharedResource(int32_t material, bool textured) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.StartObject();
  w.Key("materialDefinitions");
  w.StartObject();
  // Named after the index in the layer's material definitions, because BuildMaterials has replaced
  // the tree's material number by then.
  const std::string name = "Mat" + std::to_string(material);
  w.Key(name.c_str());
  w.StartObject();
  w.Key("type");
  w.String("standard");
  w.Key("name");
  w.String("standard");
  w.Key("params");
  w.StartObject();
  w.Key("renderMode");
  w.String(textured ? "textured" : "solid");
  w.Key("vertexColors");
  w.Bool(true);
  w.Key("cullFace");
  w.String("none");
  w.EndObject();
  w.EndObject();
  w.EndObject();
  // The caller passes whether a texture was really written, so a node whose texture could not be
  // encoded is described as solid and names no image.
  if (textured) {
    w.Key("textureDefinitions");
    w.StartObject();
    w.Key("0");
    w.StartObject();
    w.Key("encoding");
    w.StartArray();
    w.String("image/jpeg");
    w.EndArray();
    w.Key("wrap");
    w.StartArray();
    w.String("none");
    w.EndArray();
    w.Key("atlas");
    w.Bool(false);
    w.Key("images");
    w.StartArray();
    w.StartObject();
    w.Key("id");
    w.String("0");
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
  return sb.GetString();
}

// Needs a filled box. WriteNode fills it for nodes with triangles; the others get theirs from
// FillEmptyBoxes, which therefore runs before the index documents and pages are made.
Obb NodeObb(const Export& ex, const NodeInfo& n) { return BoxToObb(n.box, ex.geographic); }

// In a cook that numbers from 130, the root has no parent in this export either, but it is known
// as "130", since "root" belongs to the stored layer.
std::string NodeIdText(const Export& ex, const NodeInfo& n) {
  // The root of a fresh layer is also known as "root" to readers of the
  // index documents.
  return n.parent < 0 && ex.handler->nodeNumberingStart == 0 ? std::string("root") : std::to_string(n.index);
}

// {"id", "href", "mbs"} of a neighbour in an index document.
void WriteNodeReference(JsonWriter& w, const Export& ex, const NodeInfo& other, const std::string& id) {
  w.StartObject();
  KeyText(w, "id", id);
  // Relative to the node's own folder: one step up and into the neighbour's folder.
  KeyText(w, "href", "../" + id);
  w.Key("mbs");
  WriteMbs(w, NodeObb(ex, other));
  w.EndObject();
}

std::string NodeIndexDocument(const Export& ex, const NodeInfo& n) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  const Obb obb = NodeObb(ex, n);
  w.StartObject();
  w.Key("id");
  w.String(NodeIdText(ex, n).c_str());
  w.Key("level");
  w.Int(n.level);
  w.Key("mbs");
  WriteMbs(w, obb);
  w.Key("obb");
  WriteObb(w, obb);
  w.Key("lodSelection");
  w.StartArray();
  w.StartObject();
  w.Key("metricType");
  w.String("maxScreenThreshold");
  w.Key("maxError");
  w.Double(Finite(n.lodThreshold));
  w.EndObject();
  w.EndArray();
  auto reference = [&](const NodeInfo& other, const std::string& id) { WriteNodeReference(w, ex, other, id); };
  if (n.parent >= 0) {
    // parent is a written index, while byId is keyed by tree id, hence the separate parentId.
    const NodeInfo& p = ex.nodes[ex.byId.at(n.parentId)];
    w.Key("parentNode");
    reference(p, NodeIdText(ex, p));
  } else if (ex.storedRoot >= 0) {
    // The new root of a continued cook hangs under the stored root. That node is not part of
    // ex.nodes, so the reference carries its id and link without a sphere.
    w.Key("parentNode");
    w.StartObject();
    KeyText(w, "id", "root");
    KeyText(w, "href", "../root");
    w.EndObject();
  }
  w.Key("children");
  w.StartArray();
  for (int64_t c : n.children) {
    const NodeInfo& ch = ex.nodes[ex.byId.at(c)];
    // A child has a parent by definition and so is not the one called "root"; its index serves as
    // the id.
    reference(ch, std::to_string(ch.index));
  }
  w.EndArray();
  // Nodes without triangles just group their children; no resources were written for them, so
  // there is nothing to link to.
  if (n.vertexCount > 0) {
    const std::string base = "../" + std::to_string(n.index);
    HrefList(w, "geometryData", {base + "/geometries/0"});
    // Linked only when the write succeeded, so that a reader does not ask for an absent texture.
    if (n.wroteTexture) HrefList(w, "textureData", {base + "/textures/0"});
    w.Key("sharedResource");
    w.StartObject();
    KeyText(w, "href", base + "/shared");
    w.EndObject();
    HrefList(w, "featureData", {base + "/features/0"});
    std::vector<std::string> attributes;
    for (const std::string& k : n.attributeKeys) attributes.push_back(base + "/attributes/" + k + "/0");
    if (!attributes.empty()) HrefList(w, "attributeData", attributes);
  }
  w.EndObject();
  return sb.GetString();
}

void NodePageEntry(JsonWriter& w, const Export& ex, const NodeInfo& n) {
  w.StartObject();
  w.Key("index");
  w.Int64(n.index);
  w.Key("lodThreshold");
  w.Double(Finite(n.lodThreshold));
  w.Key("obb");
  WriteObb(w, NodeObb(ex, n));
  // Left out for the root of a fresh layer alone. StoredRoot relies on this: a later cook that
  // continues the cache recognises the root by the absent member.
  if (n.parent >= 0 || ex.storedRoot >= 0) {
    w.Key("parentIndex");
    w.Int64(n.parent >= 0 ? n.parent : ex.storedRoot);
  }
  w.Key("children");
  w.StartArray();
  // Node pages refer to nodes by written index, so the tree ids are translated here.
  for (int64_t c : n.children) w.Int64(ex.nodes[ex.byId.at(c)].index);
  w.EndArray();
  if (n.vertexCount > 0) {
    w.Key("mesh");
    w.StartObject();
    w.Key("material");
    w.StartObject();
    w.Key("definition");
    // An index into the layer's materialDefinitions array, as set by BuildMaterials.
    w.Int(n.material);
    w.Key("resource");
    w.Int64(n.index);
    w.EndObject();
    w.Key("geometry");
    w.StartObject();
    w.Key("definition");
    // Definition 1 is the one with texture regions. WriteDefinitions adds it when some material
    // carries the region flag.
    w.Int(n.regions ? 1 : 0);
    w.Key("resource");
    w.Int64(n.index);
    w.Key("vertexCount");
    w.Uint(n.vertexCount);
    w.Key("featureCount");
    w.Uint(n.featureCount);
    w.EndObject();
    w.Key("attribute");
    w.StartObject();
    w.Key("resource");
    w.Int64(n.index);
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
}

// ---- per node ----

bool EncodeMainTexture(Export& ex, const TextureBlockView& view, std::vector<uint8_t>* out) {
  // Raw pixels pass through FitPixels with this limit and become a PNG when they have alpha, else
  // a JPEG. A texture that is already a JPEG or PNG file is copied without decoding, so the limit
  // does not reach it.
  const int maxEdge = ex.handler->maximumTextureSize;
  if (view.Raw()) {
    Pixels px;
    px.width = view.width, px.height = view.height, px.channels = view.channels;
    px.bytes.assign(view.bytes, view.bytes + static_cast<size_t>(view.width) * view.height * view.channels);
    FitPixels(&px, maxEdge);
    *out = HasAlpha(px) ? EncodePng(px) : EncodeJpeg(px, kJpegQuality);
    // An encoder that produced nothing counts as having no texture.
    return !out->empty();
  }
  // An encoded texture is written as it stands.
  if (view.Jpeg() || view.Png()) {
    out->assign(view.bytes, view.bytes + view.byteCount);
    return true;
  }
  return false;
}

// The display's encoders of a node texture (DDS, KTX); false without one.
bool EncodeVariant(Export& ex, int64_t id, const std::vector<uint8_t>& texture, const TextureBlockView& view, bool dds,
                   std::vector<uint8_t>* out) {
  IMultiLODTree* tree = ex.handler->GetTree();
  if (tree == nullptr || !view.Raw()) return false;
  const uint64_t pixels = static_cast<uint64_t>(view.width) * static_cast<uint64_t>(view.height);
  // A texture of 16384 by 16384 is exactly 2^28 pixels and still passes. At four bytes a pixel a
  // buffer then takes 1 GiB and a little more, which fits the 32-bit sizes below.
  if (pixels > (1ull << 28)) return false;
  // The work buffers belong to this call and are made before the lock is taken, so threads wait
  // for one another during the encoding but not during the allocation.
  std::vector<uint8_t> block(texture.size() + 4096), rgbaA(pixels * 4 + 4096), rgbaB(pixels * 4 + 4096),
      output(pixels * 4 + 4096);
  TextureEncodeBuffers buffers;
  buffers.block = {block.data(), static_cast<uint32_t>(block.size())};
  buffers.rgbaA = {rgbaA.data(), static_cast<uint32_t>(rgbaA.size())};
  buffers.rgbaB = {rgbaB.data(), static_cast<uint32_t>(rgbaB.size())};
  buffers.output = {output.data(), static_cast<uint32_t>(output.size())};
  TextureInput input;
  input.data = view.bytes;
  input.width = view.width;
  input.height = view.height;
  input.channels = view.channels;
  input.byteCount = view.byteCount;
  input.kind = view.kind;
  LONG size = 0;
  const uint8_t* data = nullptr;
  // One encode at a time across the writer threads. The lock lasts to the end of the function and
  // so covers the copy of the result too.
  std::lock_guard<std::mutex> hold(ex.encoderLock);
  const HRESULT hr = dds ? tree->CompressTextureToDDS(id, &size, &data, &buffers, &input)
                         : tree->CompressTextureETC2(id, &size, &data, &buffers, &input);
  // Success codes other than S_OK mean that no texture was made; the node then goes without this
  // variant and the cook does not fail.
  if (hr != S_OK || size <= 0 || data == nullptr) return false;
  // data belongs to the encoder or lies in the buffers above, so it is copied before the lock and
  // the buffers go.
  out->assign(data, data + size);
  return true;
}

void WriteAttributes(Export& ex, Slot& slot, NodeInfo& n, const NodeGeometry& g) {
  // Without fields, a source or features there is nothing to look up, and the node keeps an empty
  // key list.
  if (ex.fields.empty() || slot.params->source == nullptr || g.featureIds.empty()) return;
  IOIDList* ids = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_OIDList, nullptr, CLSCTX_INPROC_SERVER, IOIDList::kIID,
                                reinterpret_cast<void**>(&ids))) ||
      ids == nullptr)
    return;
  // Added in the order of the geometry's feature list, the order in which the node's features are
  // written.
  for (uint64_t id : g.featureIds) ids->Add(static_cast<LONGLONG>(id));
  const std::u16string node = IndexText(n.index);
  for (const Field& f : ex.fields) {
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    bool oid64 = false;
    BSTR name = SysAllocString(f.name.c_str());
    // Set again for each field, with the node path flag that attribute writes use and plain
    // resources leave at 0.
    slot.Select(kKindFeatures, 1);
    const HRESULT hr = slot.writer->WriteAttributes(slot.params->source, name, -1, ids, node.c_str(), f.key.c_str(),
                                                    nullptr, &buffer, &size, &oid64, true);
    SysFreeString(name);
    // A write hands out the writer's own staging buffer (reused by its next
    // call), not a block to free.
    if (hr < 0) {
      if (hr == E_OUTOFMEMORY) ex.outOfMemory.store(1);
      Log(ex, u"an attribute write failed", n.index);
      ex.failed.store(1);
    } else if (hr == S_OK) {
      // Other success codes are no error, but the index document gets no link for that field.
      n.attributeKeys.push_back(nimbrel::win::Utf16ToUtf8(f.key));
    }
  }
  ids->Release();
}

void WriteNode(Export& ex, Slot& slot, NodeInfo& n) {
  const NodeData d = ReadNodeData(ex, n.id);
  const std::u16string node = IndexText(n.index);
  NodeGeometry g = BuildGeometry(n, d, n.regions, &n.box);
  // The box stays empty and the counters stay zero here. FillEmptyBoxes later gives the node its
  // children's box.
  if (g.vertexCount == 0) return;  // no triangles: the node has no mesh
  const Obb obb = NodeObb(ex, n);
  // The order matters: BuildGeometry fills the box, the box gives the centre, and the positions
  // are then shifted to it. The documents publish that same centre, so geometry left relative to
  // the node's own centre would be drawn out of place.
  Recenter(&g, n.center, obb.center);
  n.vertexCount = g.vertexCount;
  n.featureCount = static_cast<uint32_t>(g.featureIds.size());
  ex.triangles.fetch_add(g.vertexCount / 3);

  // The same mesh is written twice, once plain and once as Draco, so both are built from the
  // recentred g.
  const std::vector<uint8_t> plain = PlainGeometryBuffer(g);
  WriteResource(ex, slot, node, kKindGeometry, plain.data(), plain.size());

  i3slib::utl::draco_i3s_mesh mesh;
  // The mesh borrows its arrays from g, which must stay alive and unchanged until the compression
  // is done.
  mesh.vertex_count = static_cast<int32_t>(g.vertexCount);
  mesh.feature_count = static_cast<int32_t>(g.featureIds.size());
  mesh.positions = g.positions.data();
  // Omitting normals touches the Draco form alone; the plain buffer has a fixed layout and still
  // holds them. WriteDefinitions leaves "normal" out of the compressed attributes under the same
  // condition.
  mesh.normals = ex.stats->normalsOmitted ? nullptr : g.normals.data();
  mesh.uvs = g.uvs.data();
  mesh.colors = g.colors.data();
  mesh.uv_regions = g.regions.empty() ? nullptr : g.regions.data();
  mesh.feature_ids = g.featureIds.data();
  mesh.feature_index = g.featureIndex.data();
  char* draco = nullptr;
  int dracoSize = 0;
  if (i3slib::utl::draco_compress_mesh(mesh, DracoAllocate, &draco, &dracoSize, i3slib::Has_fids::Yes_64, true)) {
    int compressedVertices = static_cast<int>(g.vertexCount);
    n.wroteDraco = WriteResource(ex, slot, node, kKindGeometry, reinterpret_cast<uint8_t*>(draco),
                                 static_cast<size_t>(dracoSize), &compressedVertices);
    // Freed whether or not the write succeeded.
    std::free(draco);
  } else {
    Log(ex, u"Draco compression failed", n.index);
    ex.failed.store(1);
  }

  TextureBlockView view;
  if (n.textured && ReadTextureBlock(d.texture.data(), static_cast<uint32_t>(d.texture.size()), &view)) {
    std::vector<uint8_t> file;
    if (EncodeMainTexture(ex, view, &file)) {
      n.wroteTexture = WriteResource(ex, slot, node, kKindTexture, file.data(), file.size());
      // Looks at the first bytes of the PNG signature, because EncodeMainTexture may give either
      // format. The layer document lists image/png when some node has this flag.
      n.wrotePng = file.size() >= 4 && file[0] == 0x89 && file[1] == 'P';
    }
    std::vector<uint8_t> dds;
    // A DDS block stored with the node is written as it is; the display's encoder is asked only
    // when there is none and the settings call for DDS.
    if (!d.dds.empty()) {
      dds = d.dds;
    } else if (ex.handler->writeDdsTextures || ex.handler->GetTextureCompressionType() == 5) {
      // Asked for, or the cook's texture type is the GPU-ready DDS one.
      EncodeVariant(ex, n.id, d.texture, view, true, &dds);
    }
    if (!dds.empty()) n.wroteDds = WriteResource(ex, slot, node, kKindDds, dds.data(), dds.size());
    std::vector<uint8_t> ktx;
    if (ex.handler->writeKtxTextures && EncodeVariant(ex, n.id, d.texture, view, false, &ktx))
      n.wroteKtx = WriteResource(ex, slot, node, kKindKtx, ktx.data(), ktx.size());
    // The PBR channels as their files.
    static const uint16_t kPbrKinds[3] = {kKindNormalTexture, kKindMetallicRoughnessTexture, kKindEmissiveTexture};
    for (int c = 0; c < 3; ++c) {
      TextureBlockView pv;
      std::vector<uint8_t> pf;
      if (ReadTextureBlock(d.pbr[c].data(), static_cast<uint32_t>(d.pbr[c].size()), &pv) &&
          EncodeMainTexture(ex, pv, &pf)) {
        // With its switch on, a channel held as raw pixels is encoded again as PNG, whatever
        // format EncodeMainTexture chose. A channel that is already a file keeps its format.
        if (ex.handler->pngSwitches[c] && pv.Raw()) {
          Pixels px;
          px.width = pv.width, px.height = pv.height, px.channels = pv.channels;
          px.bytes.assign(pv.bytes, pv.bytes + static_cast<size_t>(pv.width) * pv.height * pv.channels);
          FitPixels(&px, ex.handler->maximumTextureSize);
          pf = EncodePng(px);
        }
        if (!pf.empty()) WriteResource(ex, slot, node, kPbrKinds[c], pf.data(), pf.size());
      }
    }
  }
  // Comes after the texture because the document says whether the node has one.
  WriteText(ex, slot, node, kKindSharedResource, SharedResource(n.material, n.wroteTexture));
  n.wroteFeatures = WriteText(ex, slot, node, kKindFeatures, FeatureDocument(g, obb));
  WriteAttributes(ex, slot, n, g);
}

// Cancelling and failure are looked at between nodes, so a node that has been started is finished
// first. The calling thread and the extra threads run this same loop.
void RunWriter(Export& ex, Slot& slot) {
  MLT_CancelHolder* cancel = ex.handler->GetCancelHolder();
  while (true) {
    if (cancel->IsCancelled()) {
      ex.cancelled.store(1);
      return;
    }
    if (ex.failed.load() != 0) return;
    // fetch_add gives a position to one thread only. Past the end the counter keeps growing, which
    // does no harm: the thread just leaves.
    const size_t i = ex.next.fetch_add(1);
    if (i >= ex.nodes.size()) return;
    // An exception that left a thread's function would end the process, so running out of memory
    // is turned into flags that WriteCookedTree reads after the join.
    try {
      WriteNode(ex, slot, ex.nodes[i]);
    } catch (const std::bad_alloc&) {
      ex.outOfMemory.store(1);
      ex.failed.store(1);
      return;
    }
  }
}

// ---- the layer ----

void ReadFields(Export& ex) {
  // Names and keys belong together by position. The longer list is cut to the shorter one, and
  // pairs with a missing name or an empty key are passed over.
  IStringArray* names = ex.params->fieldNames;
  IStringArray* keys = ex.params->attributeKeys;
  if (names == nullptr || keys == nullptr) return;
  LONG n = 0, k = 0;
  names->get_Count(&n);
  keys->get_Count(&k);
  for (LONG i = 0; i < std::min(n, k); ++i) {
    BSTR name = nullptr, key = nullptr;
    names->get_Element(i, &name);
    keys->get_Element(i, &key);
    if (name != nullptr && key != nullptr && SysStringLen(key) > 0)
      ex.fields.push_back(Field{std::u16string(name, SysStringLen(name)), std::u16string(key, SysStringLen(key))});
    SysFreeString(name);
    SysFreeString(key);
  }
}

// The statistics material records: one per handler material and texture
// state, so that no node of an untextured record names a texture.
void BuildMaterials(Export& ex) {
  MLT_CookStatistics& s = *ex.stats;
  const std::vector<MLT_MaterialRecord>& records = ex.handler->GetMaterialTable()->records;
  std::map<std::tuple<int32_t, bool, bool>, int32_t> variants;
  for (NodeInfo& n : ex.nodes) {
    // A number outside the handler's table becomes -1, which gives the default white material
    // instead of a read past the end.
    const int32_t m = n.material >= 0 && static_cast<size_t>(n.material) < records.size() ? n.material : -1;
    // The texture and region states are part of the key: material 3 used by textured and by
    // untextured nodes gives two records.
    const auto key = std::make_tuple(m, n.textured, n.regions);
    auto it = variants.find(key);
    if (it == variants.end()) {
      CookMaterialRecord r;
      const uint32_t rgba = m >= 0 ? static_cast<uint32_t>(records[static_cast<size_t>(m)].setting) : 0;
      for (int c = 0; c < 4; ++c) {
        // The lowest byte is channel 0 and the fourth is alpha; a setting of 0 stands for opaque
        // white. Values from 0 to 255 are rounded to steps of 1/32: 255 gives 8287 / 255 = 32, and
        // 128 gives 4223 / 255 = 16.
        const uint32_t v = rgba == 0 ? 255 : (rgba >> (8 * c)) & 0xFF;
        r.bytes[static_cast<size_t>(c)] = static_cast<uint8_t>((v * 32 + 127) / 255);
      }
      r.bytes[4] = 0;   // metallic
      r.bytes[5] = 32;  // roughness: the default
      r.bytes[6] = 8;   // alpha cutoff 0.25
      r.bytes[7] = 32;
      r.bytes[8] = 32;
      uint16_t flags = 0;
      if (n.textured) flags |= kMaterialBaseColorTexture;
      if (n.regions) flags |= kMaterialRegions;
      // The test sees the rounded alpha: 251 becomes 31 and is transparent, while 252 becomes 32
      // and counts as opaque.
      if (r.bytes[3] < 32) flags |= kMaterialTransparent;
      r.SetFlags(flags);
      // The index is taken before the record is added, so it is the record's place in materials;
      // textureUsage grows in step with it.
      it = variants.emplace(key, static_cast<int32_t>(s.materials.size())).first;
      s.materials.push_back(r);
      s.textureUsage.push_back(n.textured ? 1 : 0);
    }
    // From here on material is an index into the statistics records and no longer the handler's
    // number, so this function must not run twice on the same nodes.
    n.material = it->second;
  }
  s.activeMaterialCount = static_cast<int32_t>(s.materials.size());
  s.activeMaterials.clear();
  for (int32_t i = 0; i < s.activeMaterialCount; ++i) s.activeMaterials.push_back(i);
}

// Whether some material of the layer draws from a texture atlas: then the
// nodes of those materials carry texture regions in their plain geometry.
bool LayerHasRegions(const MLT_CookStatistics& s) {
  for (const CookMaterialRecord& r : s.materials)
    if ((r.Flags() & s.regionMask) != 0) return true;
  return false;
}

// The layer's definitions from the statistics, as the cook job derives them.
void WriteDefinitions(JsonWriter& w, const Export& ex, bool anyDds, bool anyKtx) {
  const MLT_CookStatistics& s = *ex.stats;
  const bool regions = LayerHasRegions(s);
  bool textures = false;
  for (const CookMaterialRecord& r : s.materials) textures = textures || (r.Flags() & kMaterialBaseColorTexture) != 0;
  w.Key("textureSetDefinitions");
  w.StartArray();
  if (textures) {
    // Set 0 is plain and set 1 is the atlas. Materials refer to sets by position, so the plain one
    // is written even when atlas materials are the only textured ones.
    for (int set = 0; set < (regions ? 2 : 1); ++set) {
      w.StartObject();
      w.Key("formats");
      w.StartArray();
      w.StartObject();
      w.Key("name");
      w.String("0");
      w.Key("format");
      w.String("jpg");
      w.EndObject();
      if (anyDds) {
        w.StartObject();
        w.Key("name");
        w.String("0_0_1");
        w.Key("format");
        w.String("dds");
        w.EndObject();
      }
      if (anyKtx) {
        w.StartObject();
        w.Key("name");
        w.String("0_0_2");
        w.Key("format");
        w.String("ktx-etc2");
        w.EndObject();
      }
      w.EndArray();
      if (set == 1) {
        w.Key("atlas");
        w.Bool(true);
      }
      w.EndObject();
    }
  }
  w.EndArray();
  // Exactly one of the two bits names the culled side. With both or neither set the material is
  // written as double sided.
  const bool both = (s.rootStatus & kRootCullBack) != 0 && (s.rootStatus & kRootCullFront) != 0;
  const bool neither = (s.rootStatus & (kRootCullBack | kRootCullFront)) == 0;
  w.Key("materialDefinitions");
  w.StartArray();
  for (const CookMaterialRecord& r : s.materials) {
    w.StartObject();
    const uint16_t f = r.Flags();
    if ((f & s.transparentMask) != 0) {
      w.Key("alphaMode");
      w.String("blend");
    }
    if (both || neither) {
      w.Key("doubleSided");
      w.Bool(true);
    } else {
      w.Key("cullFace");
      w.String((s.rootStatus & kRootCullBack) != 0 ? "back" : "front");
    }
    w.Key("pbrMetallicRoughness");
    w.StartObject();
    // 32 stands for 1.0, so four values of 32 equal the format's default colour and the factor is
    // left out. A value of 16 is written as 0.5.
    bool white = true;
    for (int c = 0; c < 4; ++c) white = white && r.bytes[static_cast<size_t>(c)] == 32;
    if (!white) {
      w.Key("baseColorFactor");
      w.StartArray();
      for (int c = 0; c < 4; ++c) w.Double(r.bytes[static_cast<size_t>(c)] / 32.0);
      w.EndArray();
    }
    if ((f & kMaterialBaseColorTexture) != 0) {
      w.Key("baseColorTexture");
      w.StartObject();
      w.Key("textureSetDefinitionId");
      // The same flag that adds the second texture set selects it here, so the index has a set
      // behind it.
      w.Int((f & s.regionMask) != 0 ? 1 : 0);
      w.EndObject();
    }
    w.Key("metallicFactor");
    w.Double(r.bytes[4] / 32.0);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  auto attribute = [&](const char* name, const char* type, int component, bool perFeature) {
    w.Key(name);
    w.StartObject();
    w.Key("type");
    w.String(type);
    w.Key("component");
    w.Int(component);
    if (perFeature) {
      w.Key("binding");
      w.String("per-feature");
    }
    w.EndObject();
  };
  w.Key("geometryDefinitions");
  w.StartArray();
  // Definition 0 has no regions and definition 1 has them; node page entries choose between the
  // two by index.
  for (int def = 0; def < (regions ? 2 : 1); ++def) {
    w.StartObject();
    w.Key("topology");
    w.String("triangle");
    w.Key("geometryBuffers");
    w.StartArray();
    w.StartObject();
    w.Key("offset");
    // Skips the two 32-bit counts that PlainGeometryBuffer puts at the front.
    w.Int(8);
    // The order of these calls is the byte order of the plain buffer. A change here needs the same
    // change in PlainGeometryBuffer and in the default schema of SceneLayerDocument.
    attribute("position", "Float32", 3, false);
    attribute("normal", "Float32", 3, false);
    attribute("uv0", "Float32", 2, false);
    attribute("color", "UInt8", 4, false);
    if (def == 1) attribute("uvRegion", "UInt16", 4, false);
    attribute("featureId", "UInt64", 1, true);
    attribute("faceRange", "UInt32", 2, true);
    w.EndObject();
    // The second buffer describes the Draco form, which carries names in place of offsets. The
    // list has to match what WriteNode hands to the encoder.
    w.StartObject();
    w.Key("compressedAttributes");
    w.StartObject();
    w.Key("encoding");
    w.String("draco");
    w.Key("attributes");
    w.StartArray();
    w.String("position");
    if (!s.normalsOmitted) w.String("normal");
    w.String("uv0");
    w.String("color");
    w.String("feature-index");
    if (def == 1) w.String("uv-region");
    w.EndArray();
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

// Members of the cook job's scene layer object that the document takes
// over (everything but what the writing itself decides).
bool OwnMember(const std::string& name) {
  // These members are written by SceneLayerDocument itself. Taking them from the job's description
  // as well would put the same key into the object twice.
  static const char* kOwn[] = {"layerType", "nodePages", "materialDefinitions", "textureSetDefinitions",
                               "geometryDefinitions", "fullExtent", "store"};
  for (const char* o : kOwn)
    if (name == o) return true;
  return false;
}

std::string SceneLayerDocument(const Export& ex, bool anyDds, bool anyKtx, bool anyPng) {
  MLT_Handler* h = ex.handler;
  const MLT_CookStatistics& s = *ex.stats;
  // The job's description, when it gave one under the tree's name.
  rapidjson::Document given;
  IUnknown* object = nullptr;
  if (h->GetSceneLayerJSON(h->GetTreeName().c_str(), &object) == S_OK && object != nullptr) {
    IJSONObject* json = nullptr;
    if (SUCCEEDED(object->QueryInterface(IJSONObject::kIID, reinterpret_cast<void**>(&json))) && json != nullptr) {
      BSTR text = nullptr;
      if (SUCCEEDED(json->ToString(&text)) && text != nullptr) {
        const std::string utf8 = nimbrel::win::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)));
        // A description that cannot be parsed, nests too deeply or is no object is replaced by an
        // empty one, and the layer gets the defaults below.
        if (!i3slib::utl::parse_json_document(utf8, given, 64).ok() || !given.IsObject()) given.SetObject();
      }
      SysFreeString(text);
      json->Release();
    }
    object->Release();
  }
  // The tree's name comes first, then the layer name of the parameters, then a fixed word, so the
  // layer has a name in either case.
  const std::string name = h->GetTreeName().IsEmpty()
                               ? (ex.params->layerName[0] != 0 ? Utf8(ex.params->layerName) : std::string("layer"))
                               : Utf8(h->GetTreeName().c_str());
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.StartObject();
  // Defaults are written only where the job gave no member of that name. The job's members are
  // copied in at the end, so a key appears once. given is a JSON null when there was no
  // description, hence the first test.
  auto has = [&](const char* member) { return given.IsObject() && given.HasMember(member); };
  if (!has("id")) {
    w.Key("id");
    w.Int(0);
  }
  if (!has("name")) {
    w.Key("name");
    w.String(name.c_str());
  }
  if (!has("href")) {
    w.Key("href");
    w.String("./layers/0");
  }
  w.Key("layerType");
  w.String("3DObject");
  if (!has("spatialReference")) {
    w.Key("spatialReference");
    w.StartObject();
    // A positive code is enough to name the reference; otherwise its full text is written.
    if (h->outputCoordinateSystem > 0) {
      w.Key("wkid");
      w.Int(h->outputCoordinateSystem);
      w.Key("latestWkid");
      w.Int(h->outputCoordinateSystem);
    } else {
      w.Key("wkt");
      w.String(Utf8(h->GetOutputWKT().c_str()).c_str());
    }
    w.EndObject();
  }
  if (!has("heightModelInfo")) {
    w.Key("heightModelInfo");
    w.StartObject();
    w.Key("heightModel");
    w.String("gravity_related_height");
    w.Key("vertCRS");
    w.String("EGM96_Geoid");
    w.Key("heightUnit");
    w.String("meter");
    w.EndObject();
  }
  if (!has("capabilities")) {
    w.Key("capabilities");
    w.StartArray();
    w.String("View");
    w.String("Query");
    w.EndArray();
  }
  // The lower corner is in elements 0 to 2 and the upper one in 3 to 5. The store's extent is flat
  // and therefore takes 0, 1, 3 and 4.
  const double* e = s.extentBox;
  w.Key("store");
  w.StartObject();
  w.Key("profile");
  w.String("meshpyramids");
  w.Key("version");
  w.String("1.8");
  w.Key("resourcePattern");
  w.StartArray();
  for (const char* p : {"3dNodeIndexDocument", "SharedResource", "Geometry", "Attributes"}) w.String(p);
  w.EndArray();
  w.Key("rootNode");
  // A continuing cook hangs its nodes under the stored root, which stays the layer's root.
  w.String(h->nodeNumberingStart == 0 || ex.storedRoot >= 0 ? "./nodes/root"
                                                            : ("./nodes/" + std::to_string(h->nodeNumberingStart)).c_str());
  w.Key("extent");
  w.StartArray();
  w.Double(Finite(e[0]));
  w.Double(Finite(e[1]));
  w.Double(Finite(e[3]));
  w.Double(Finite(e[4]));
  w.EndArray();
  const std::string crs = "http://www.opengis.net/def/crs/EPSG/0/" + std::to_string(std::max<LONG>(h->outputCoordinateSystem, 0));
  w.Key("indexCRS");
  w.String(crs.c_str());
  w.Key("vertexCRS");
  w.String(crs.c_str());
  w.Key("normalReferenceFrame");
  w.String(ex.geographic ? "east-north-up" : "vertex-reference-frame");
  w.Key("attributeEncoding");
  w.String("application/octet-stream; version=1.6");
  w.Key("textureEncoding");
  w.StartArray();
  w.String("image/jpeg");
  if (anyPng) w.String("image/png");
  if (anyDds) w.String("image/vnd-ms.dds");
  if (anyKtx) w.String("image/ktx");
  w.EndArray();
  w.Key("lodType");
  w.String("MeshPyramid");
  w.Key("lodModel");
  w.String("node-switching");
  w.Key("defaultGeometrySchema");
  // Describes the plain buffer again for readers that use no geometry definitions: two counts, the
  // vertex attributes in order, then the feature attributes.
  w.StartObject();
  w.Key("geometryType");
  w.String("triangles");
  w.Key("header");
  w.StartArray();
  for (const char* p : {"vertexCount", "featureCount"}) {
    w.StartObject();
    w.Key("property");
    w.String(p);
    w.Key("type");
    w.String("UInt32");
    w.EndObject();
  }
  w.EndArray();
  w.Key("topology");
  w.String("PerAttributeArray");
  // Readers that take a plain geometry's layout from this schema alone must
  // find the regions of atlas nodes declared, or they read the feature ids
  // from the region bytes. A node without regions leaves too few bytes after
  // its colours for them (every feature has a triangle: 8 bytes a vertex
  // outweigh 16 a feature), so such readers pass the region over there.
  const bool regions = LayerHasRegions(*ex.stats);
  w.Key("ordering");
  w.StartArray();
  for (const char* p : {"position", "normal", "uv0", "color"}) w.String(p);
  if (regions) w.String("region");
  w.EndArray();
  auto schema = [&](const char* key, const char* type, int n) {
    w.Key(key);
    w.StartObject();
    w.Key("valueType");
    w.String(type);
    w.Key("valuesPerElement");
    w.Int(n);
    w.EndObject();
  };
  w.Key("vertexAttributes");
  w.StartObject();
  schema("position", "Float32", 3);
  schema("normal", "Float32", 3);
  schema("uv0", "Float32", 2);
  schema("color", "UInt8", 4);
  if (regions) schema("region", "UInt16", 4);
  w.EndObject();
  w.Key("featureAttributeOrder");
  w.StartArray();
  // Ids come before face ranges, as PlainGeometryBuffer writes them behind the vertex data.
  w.String("id");
  w.String("faceRange");
  w.EndArray();
  w.Key("featureAttributes");
  w.StartObject();
  schema("id", "UInt64", 1);
  schema("faceRange", "UInt32", 2);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.Key("nodePages");
  w.StartObject();
  w.Key("nodesPerPage");
  // Readers find a node's page by dividing its index by this number: with 64 a page, node 130 is
  // on page 2. WriteCookedTree splits the pages with the same value.
  w.Int(s.nodesPerPage);
  w.Key("lodSelectionMetricType");
  w.String("maxScreenThreshold");
  w.EndObject();
  WriteDefinitions(w, ex, anyDds, anyKtx);
  w.Key("fullExtent");
  w.StartObject();
  const char* names[6] = {"xmin", "ymin", "zmin", "xmax", "ymax", "zmax"};
  for (int k = 0; k < 6; ++k) {
    w.Key(names[k]);
    w.Double(Finite(e[k]));
  }
  w.EndObject();
  if (given.IsObject()) {
    // Copies what the job gave beyond this document's own members, nested values included.
    for (auto it = given.MemberBegin(); it != given.MemberEnd(); ++it) {
      const std::string key(it->name.GetString(), it->name.GetStringLength());
      if (OwnMember(key)) continue;
      w.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
      it->value.Accept(w);
    }
  }
  w.EndObject();
  return sb.GetString();
}

// ---- a cook continuing a stored cache ----

// Stored documents are outside input: their nesting is bounded.
constexpr int kMaxStoredDepth = 64;

// The writer fills a JSON object, whose text is then parsed a second time into a form that can be
// edited here. False covers a missing file as well as one that is no JSON object.
bool ReadStoredJson(Slot& slot, const std::u16string& path, rapidjson::Document* doc) {
  IJSONObject* json = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID,
                                reinterpret_cast<void**>(&json))) ||
      json == nullptr)
    return false;
  bool ok = false;
  if (SUCCEEDED(slot.writer->GetJSONFromFile(String(path), json))) {
    BSTR text = nullptr;
    if (SUCCEEDED(json->ToString(&text)) && text != nullptr) {
      const std::string utf8 = nimbrel::win::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)));
      ok = i3slib::utl::parse_json_document(utf8, *doc, kMaxStoredDepth).ok() && doc->IsObject();
    }
    SysFreeString(text);
  }
  json->Release();
  return ok;
}

// The stored page p, read the way the store keeps it; it must hold a
// "nodes" array.
bool ReadStoredPage(Slot& slot, int64_t page, rapidjson::Document* doc) {
  slot.Select(kKindNodePage);
  if (!ReadStoredJson(slot, u"nodepage\\" + IndexText(page) + u".json.gz", doc)) return false;
  const auto nodes = doc->FindMember("nodes");
  return nodes != doc->MemberEnd() && nodes->value.IsArray();
}

int64_t RecordIndex(const rapidjson::Value& record) {
  // Gives -1 for a record without a usable index; callers take a negative number as no record.
  if (!record.IsObject()) return -1;
  const auto i = record.FindMember("index");
  return i != record.MemberEnd() && i->value.IsInt64() ? i->value.GetInt64() : -1;
}

// The stored root: the record of page 0 without a parent.
int64_t StoredRoot(const rapidjson::Document& page0) {
  // Expects the "nodes" array that ReadStoredPage has already checked for. A stored page written
  // by NodePageEntry has one record without a parent.
  for (const rapidjson::Value& r : page0["nodes"].GetArray())
    if (r.IsObject() && !r.HasMember("parentIndex") && RecordIndex(r) >= 0) return RecordIndex(r);
  return -1;
}

// The "children" array of a stored object, made when it has none.
rapidjson::Value& ChildrenOf(rapidjson::Value& object, rapidjson::Document::AllocatorType& a) {
  auto c = object.FindMember("children");
  if (c == object.MemberEnd()) {
    object.AddMember("children", rapidjson::Value(rapidjson::kArrayType), a);
    // Adding a member may move the object's members in memory, so the place is looked up again.
    c = object.FindMember("children");
  }
  // A value of another type is replaced by an empty array. The returned reference holds until the
  // object gains a further member.
  if (!c->value.IsArray()) c->value.SetArray();
  return c->value;
}

// Adds child to the "children" of the record (once).
void AddChild(rapidjson::Value& record, int64_t child, rapidjson::Document::AllocatorType& a) {
  rapidjson::Value& children = ChildrenOf(record, a);
  // A cook repeated over the same cache would otherwise list the child twice.
  for (const rapidjson::Value& v : children.GetArray())
    if (v.IsInt64() && v.GetInt64() == child) return;
  children.PushBack(rapidjson::Value(child), a);
}

// An {"center", "halfSize", "quaternion"} object with finite numbers.
bool ReadStoredObb(const rapidjson::Value& v, Obb* o) {
  // Accepts an array of exactly n finite numbers. The output may be partly filled when a later
  // value fails, so the caller uses it on success only.
  auto numbers = [&v](const char* key, double* out, rapidjson::SizeType n) {
    const auto m = v.FindMember(key);
    if (m == v.MemberEnd() || !m->value.IsArray() || m->value.Size() != n) return false;
    for (rapidjson::SizeType i = 0; i < n; ++i) {
      if (!m->value[i].IsNumber() || !std::isfinite(m->value[i].GetDouble())) return false;
      out[i] = m->value[i].GetDouble();
    }
    return true;
  };
  // The type is tested first because members may be looked up on an object only.
  return v.IsObject() && numbers("center", o->center, 3) && numbers("halfSize", o->halfSize, 3) &&
         numbers("quaternion", o->quaternion, 4);
}

// The layer-coordinate box around a centre with half sizes h along the
// axes (metres east, north and up on a geographic layer).
Box BoxAround(const double center[3], double h0, double h1, double h2, bool geographic) {
  double h[3] = {std::fabs(h0), std::fabs(h1), std::fabs(h2)};
  if (geographic) {
    // The reverse of BoxToObb: at latitude 60 a degree to the east is about 55660 m, so 55.66 m
    // become 0.001 degrees. Close to a pole that length goes to zero, and the box takes 180
    // degrees to either side instead of dividing by it.
    const double east = kMetresPerDegree * std::cos(center[1] * kPi / 180.0);
    h[0] = east > 1e-6 ? h[0] / east : 180.0;
    h[1] /= kMetresPerDegree;
  }
  Box b;
  for (int k = 0; k < 3; ++k) b.lo[k] = center[k] - h[k], b.hi[k] = center[k] + h[k];
  return b;
}

// The layer-coordinate box a stored volume covers. A box turned the way this
// writer turns it (east-north-up at its centre on a geographic layer, not at
// all otherwise) spans its half sizes along those axes; one turned any other
// way is covered by its sphere.
Box StoredObbBox(const Obb& o, bool geographic) {
  double frame[4] = {0, 0, 0, 1};
  if (geographic) EnuQuaternion(o.center[0], o.center[1], frame);
  bool same = true, opposite = true;  // q and -q are the same turn
  for (int k = 0; k < 4; ++k) {
    // Both signs are followed at once, and one of them has to fit in all four components. The
    // tolerance allows for digits lost when the numbers were stored as text.
    same = same && std::fabs(o.quaternion[k] - frame[k]) < 1e-9;
    opposite = opposite && std::fabs(o.quaternion[k] + frame[k]) < 1e-9;
  }
  if (same || opposite) return BoxAround(o.center, o.halfSize[0], o.halfSize[1], o.halfSize[2], geographic);
  // Half sizes 3, 4 and 12 give 13 in each direction: larger than the true box, but certain to
  // contain it however it is turned.
  const double r = o.Radius();
  return BoxAround(o.center, r, r, r, geographic);
}

// Grows the "obb" (and "mbs", where the object has one) of a stored record
// or index document to cover box too: readers cull a subtree by its root's
// volume, so the appended nodes would otherwise never be drawn. A stored
// volume that cannot be read gives way to the box alone.
void GrowStoredVolume(rapidjson::Value& object, const Box& box, bool geographic,
                      rapidjson::Document::AllocatorType& a) {
  if (!object.IsObject() || box.Empty()) return;
  // Growth happens in layer coordinates, where two boxes can simply be joined, and the result is
  // turned back into a volume at the end.
  Box all = box;
  Obb stored;
  const auto obb = object.FindMember("obb");
  const auto mbs = object.FindMember("mbs");
  const bool hasMbs = mbs != object.MemberEnd();  // the iterators go stale once a member is added
  // The box is preferred because it is tighter; the sphere serves only when the box is absent or
  // unreadable.
  if (obb != object.MemberEnd() && ReadStoredObb(obb->value, &stored)) {
    all.Add(StoredObbBox(stored, geographic));
  } else if (hasMbs && mbs->value.IsArray() && mbs->value.Size() == 4) {
    double sphere[4];
    bool ok = true;
    for (rapidjson::SizeType k = 0; k < 4 && ok; ++k) {
      ok = mbs->value[k].IsNumber() && std::isfinite(mbs->value[k].GetDouble());
      if (ok) sphere[k] = mbs->value[k].GetDouble();
    }
    // A single bad number makes the whole sphere unusable, since its centre and radius mean
    // nothing apart.
    if (ok) all.Add(BoxAround(sphere, sphere[3], sphere[3], sphere[3], geographic));
  }
  const Obb grown = BoxToObb(all, geographic);
  // Writes the value with the same functions as fresh documents, parses it and copies it into the
  // object's own allocator. The temporary document ends with this call, so a plain reference to it
  // would dangle.
  auto put = [&](const char* key, auto write) {
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    write(w);
    rapidjson::Document value;
    value.Parse(sb.GetString());
    const auto m = object.FindMember(key);
    if (m != object.MemberEnd()) m->value.CopyFrom(value, a);
    else object.AddMember(rapidjson::Value(key, a), rapidjson::Value(value, a), a);
  };
  put("obb", [&](JsonWriter& w) { WriteObb(w, grown); });
  if (hasMbs) put("mbs", [&](JsonWriter& w) { WriteMbs(w, grown); });
}

// The stored page with the new records put at their index (a stored record
// of the same index gives way) and, on the stored root's page, the new root
// among the stored root's children and inside its volume; records stay in
// index order.
std::string MergedPage(rapidjson::Document& stored, const std::string& fresh, const Export& ex) {
  const int64_t storedRoot = ex.storedRoot, newRoot = ex.nodes.front().index;
  rapidjson::Document::AllocatorType& a = stored.GetAllocator();
  rapidjson::Document add;
  add.Parse(fresh.c_str(), fresh.size());
  // The map sorts by index and holds one record for an index. Stored records go in first, so a
  // fresh record of the same index replaces the older one. Stored nodes 0 to 129 with fresh nodes
  // from 130 give page 2 records 128, 129, 130 and so on.
  std::map<int64_t, rapidjson::Value> byIndex;
  for (rapidjson::Value& r : stored["nodes"].GetArray()) {
    const int64_t i = RecordIndex(r);
    if (i >= 0) byIndex[i] = rapidjson::Value(r, a);
  }
  // The caller passes an empty object when the page needs the link to the new root and nothing
  // else.
  if (add.IsObject() && add.HasMember("nodes") && add["nodes"].IsArray())
    for (rapidjson::Value& r : add["nodes"].GetArray()) {
      const int64_t i = RecordIndex(r);
      if (i >= 0) byIndex[i] = rapidjson::Value(r, a);
    }
  const auto root = byIndex.find(storedRoot);
  // On other pages the stored root is not found, and the records are merged without a link.
  if (root != byIndex.end()) {
    AddChild(root->second, newRoot, a);
    GrowStoredVolume(root->second, ex.nodes.front().box, ex.geographic, a);
  }
  rapidjson::Value nodes(rapidjson::kArrayType);
  for (auto& [index, record] : byIndex) nodes.PushBack(record, a);
  stored["nodes"] = nodes;
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  stored.Accept(w);
  return sb.GetString();
}

// The stored root's index document gets the new root among its children
// and inside its volume; a store that keeps no index documents is left as
// it is.
void LinkStoredRootDocument(Export& ex, Slot& slot, const NodeInfo& newRoot) {
  rapidjson::Document doc;
  slot.Select(kKindNodeIndex);
  // ReadStoredJson reads the document under the kind selected just before; when there is none, the
  // store keeps its links in the node pages alone.
  if (!ReadStoredJson(slot, u"nodes\\root\\3dNodeIndexDocument.json.gz", &doc)) return;
  rapidjson::Document::AllocatorType& a = doc.GetAllocator();
  const std::string id = std::to_string(newRoot.index);
  GrowStoredVolume(doc, newRoot.box, ex.geographic, a);
  rapidjson::Value& children = ChildrenOf(doc, a);
  // The new root is already linked, so nothing is written.
  for (const rapidjson::Value& v : children.GetArray())
    if (v.IsObject() && v.HasMember("id") && v["id"].IsString() && id == v["id"].GetString()) return;
  rapidjson::StringBuffer rb;
  JsonWriter rw(rb);
  // Uses the same reference form as fresh index documents, then parses it so that it can be copied
  // into the stored document.
  WriteNodeReference(rw, ex, newRoot, id);
  rapidjson::Document ref;
  ref.Parse(rb.GetString());
  children.PushBack(rapidjson::Value(ref, a), a);
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  doc.Accept(w);
  WriteText(ex, slot, u"root", kKindNodeIndex, sb.GetString());
}

void WriteStatisticsOfFields(Export& ex, Slot& slot) {
  // A field that fails does not stop the remaining ones, but it raises failed, and the layer
  // document is then not written.
  for (const StringQuad& f : ex.params->fieldList) {
    IJSONObject* json = nullptr;
    const HRESULT hr = slot.writer->WriteStatistics(ex.params->source, nullptr, f.a.c_str(), -1, f.d.c_str(),
                                                    &ex.params->statisticsNames, &json, true);
    if (json != nullptr) json->Release();
    if (hr < 0) ex.failed.store(1);
  }
}

void FillExtents(Export& ex) {
  MLT_CookStatistics& s = *ex.stats;
  Box all;
  // Nodes without triangles are left out: their box may be a mere point at the centre or a repeat
  // of their children's.
  for (const NodeInfo& n : ex.nodes)
    if (n.vertexCount > 0) all.Add(n.box);
  if (!all.Empty()) {
    for (int k = 0; k < 3; ++k) s.extentBox[k] = all.lo[k], s.extentBox[3 + k] = all.hi[k];
  }
  if (MLT_CookerContext* c = ex.handler->GetCookerContext()) {
    // The context's bounds are taken only when they are in order; a lower bound above the upper
    // one means nothing was gathered.
    if (c->boundsMin[0] <= c->boundsMax[0])
      for (int k = 0; k < 3; ++k) s.alternateExtentBox[k] = c->boundsMin[k], s.alternateExtentBox[3 + k] = c->boundsMax[k];
  }
}

// Boxes of nodes without triangles of their own: their children's.
void FillEmptyBoxes(Export& ex) {
  // Runs backwards, so children with higher numbers have their box before their parent asks for
  // it. Nodes with triangles keep the box of their own mesh.
  for (size_t i = ex.nodes.size(); i-- > 0;) {
    NodeInfo& n = ex.nodes[i];
    if (!n.box.Empty()) continue;
    for (int64_t c : n.children) n.box.Add(ex.nodes[ex.byId.at(c)].box);
  }
  // Children may come after their parents in id order but not always:
  // one more pass catches parents of later-numbered parents.
  for (size_t i = ex.nodes.size(); i-- > 0;) {
    NodeInfo& n = ex.nodes[i];
    // Boxes filled in the first pass are visited again. Adding the same child twice changes
    // nothing, and one that was empty then may have a box by now.
    if (n.vertexCount > 0) continue;
    for (int64_t c : n.children) n.box.Add(ex.nodes[ex.byId.at(c)].box);
  }
  for (NodeInfo& n : ex.nodes) {
    if (!n.box.Empty()) continue;
    // A node with nothing below it becomes a point at its centre, and BoxToObb gives that a small
    // thickness, so the documents get a usable volume.
    n.box.Add(n.center);
  }
}

}  // namespace

std::vector<uint8_t> PlainGeometryBuffer(const NodeGeometry& g) {
  const size_t v = g.vertexCount, f = g.featureIds.size();
  const bool regions = !g.regions.empty();
  std::vector<uint8_t> b;
  // A vertex takes 12 + 12 + 8 + 4 = 36 bytes, or 44 with a region, and a feature 8 + 8 = 16.
  // Three vertices and one feature without regions make 8 + 108 + 16 = 132 bytes.
  b.reserve(8 + v * (regions ? 44 : 36) + f * 16);
  Put<uint32_t>(b, static_cast<uint32_t>(v));
  Put<uint32_t>(b, static_cast<uint32_t>(f));
  // Copies without a length check of its own: the vertex arrays must hold vertexCount entries and
  // faceRanges two per feature, as BuildGeometry leaves them.
  auto raw = [&](const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  };
  raw(g.positions.data(), v * 12);
  raw(g.normals.data(), v * 12);
  raw(g.uvs.data(), v * 8);
  raw(g.colors.data(), v * 4);
  if (regions) raw(g.regions.data(), v * 8);
  raw(g.featureIds.data(), f * 8);
  raw(g.faceRanges.data(), f * 8);
  return b;
}

// Gives the text with its surrounding quotes and with quotes, backslashes and control characters
// escaped, ready to be placed in a JSON document.
std::string JsonQuote(const std::string& utf8) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.String(utf8.c_str(), static_cast<rapidjson::SizeType>(utf8.size()));
  return sb.GetString();
}

bool GeographicScene(const MLT_Handler* h) {
  // Decides whether coordinates are taken as degrees, which changes the half sizes, the box
  // rotation and the reference frame named in the layer document.
  const LONG w = h->outputCoordinateSystem;
  return (w == 4326 || w == 4490 || w == 42047) && !h->unitSphere;
}

std::vector<CookedNode> LiveNodes(MLT_Handler* handler) {
  std::vector<CookedNode> nodes;
  std::map<int64_t, size_t> byId;
  const int64_t count = handler->SkipNodes(0);
  for (int64_t id = 0; id < count; ++id) {
    const SphereNode* node = handler->GetLODNode(id);
    // Retired nodes carry their id negated.
    if (node == nullptr || node->NodeId() != id) continue;
    CookedNode n;
    n.id = id;
    // One more than the tree's level and not below 0: level -1 gives 0 and level 3 gives 4.
    n.level = std::max(0, node->Level() + 1);
    n.material = node->identifier;
    n.center[0] = node->center.X, n.center[1] = node->center.Y, n.center[2] = node->center.Z;
    n.radius = node->radius;
    // Asks for sizes only, so no texture is brought into memory while the nodes are listed.
    n.textured = handler->GetNodeDataStore()->Size(id, kTextureData) > 0;
    // Four bytes are just the region count, so a block has to be longer than that to hold a
    // region.
    n.regions = n.textured && handler->GetNodeDataStore()->Size(id, kRegionsData) > 4;
    byId[id] = nodes.size();
    nodes.push_back(std::move(n));
  }
  // Without node 0 the children are not gathered; WriteCookedTree turns such a list down.
  if (nodes.empty() || nodes.front().id != 0) return nodes;
  for (CookedNode& n : nodes) {
    const SphereNode* node = handler->GetLODNode(n.id);
    // Follows the sibling chain until an id of 0 or less; 0 is the root and cannot be a child. The
    // guard ends the walk after as many steps as there are ids, should the chain run in a circle.
    for (int64_t c = node->FirstChildId(), guard = 0; c > 0 && guard < count; ++guard) {
      const SphereNode* child = handler->GetLODNode(c);
      if (child == nullptr) break;
      // A child that is not live is left out, but the walk goes on through it to its siblings.
      if (byId.count(c) != 0) n.children.push_back(c);
      c = child->NextSiblingId();
    }
    // Thresholds: the level's own; leaves never refine.
    const double t = handler->GetLevelThreshold(std::min(31, std::max(0, static_cast<int>(node->Level()))));
    // A threshold that is not finite or not positive is replaced by 256. The test for leaves uses
    // the gathered children, so a node whose children are all retired counts as a leaf.
    n.lodThreshold = n.children.empty() ? 0.0 : (std::isfinite(t) && t > 0 ? t : 256.0);
  }
  return nodes;
}

NodeGeometry ReadCookedNode(MLT_Handler* handler, const CookedNode& node, Pixels* texture) {
  // Reading a node needs the handler alone, so the rest of the Export keeps its defaults.
  Export ex;
  ex.handler = handler;
  const NodeData d = ReadNodeData(ex, node.id);
  Box box;
  // Positions stay relative to the node's centre here; the shift to the box centre belongs to the
  // writing in WriteNode.
  NodeGeometry g = BuildGeometry(node, d, node.regions, &box);
  TextureBlockView view;
  if (texture != nullptr && node.textured && g.vertexCount > 0 &&
      ReadTextureBlock(d.texture.data(), static_cast<uint32_t>(d.texture.size()), &view)) {
    Pixels px;
    if (view.Raw()) {
      px.width = view.width, px.height = view.height, px.channels = view.channels;
      px.bytes.assign(view.bytes, view.bytes + static_cast<size_t>(view.width) * view.height * view.channels);
    } else if ((view.Jpeg() || view.Png()) && view.byteCount < 0x7FFFFFFFu) {
      // The size test above keeps the cast to LONG from overflowing. The limit passed on is 8192 *
      // 8192 * 4 = 268435456 bytes of pixels.
      handler->UncompressPBRTexture(view.bytes, static_cast<LONG>(view.byteCount), &px.bytes,
                                    uint64_t(8192) * 8192 * 4, &px.width, &px.height, &px.channels);
    }
    // When nothing could be decoded, the caller's texture is left as it was.
    if (!px.bytes.empty()) {
      FitPixels(&px, std::clamp(handler->maximumTextureSize, 1, 16384));
      *texture = std::move(px);
    }
  }
  return g;
}

int WriteCookedTree(MLT_Handler* handler, MLT_DataReadWriter* writer, MLT_DataReadWriterParams* params,
                    MLT_CookStatistics* stats) {
  if (handler == nullptr || writer == nullptr || params == nullptr || stats == nullptr) return kCookFailed;
  Export ex;
  ex.handler = handler;
  ex.params = params;
  ex.stats = stats;
  ex.geographic = GeographicScene(handler);
  stats->nodesPerPage = handler->nodesPerPage > 0 ? handler->nodesPerPage : 64;
  for (int c = 0; c < 3; ++c) stats->pngSwitches[c] = handler->pngSwitches[c], stats->ktx2Switches[c] = 0;

  try {
    for (CookedNode& c : LiveNodes(handler)) {
      NodeInfo n;
      static_cast<CookedNode&>(n) = std::move(c);
      // The position is noted before the node is added, so it is the place the node is about to
      // take.
      ex.byId[n.id] = ex.nodes.size();
      ex.nodes.push_back(std::move(n));
    }
    if (ex.nodes.empty() || ex.nodes.front().id != 0) {
      Log(ex, u"the tree has no root", static_cast<int64_t>(ex.nodes.size()));
      return kCookFailed;
    }
    // Numbers follow the order of the live nodes, so retired ids leave no gaps. With a start of
    // 130, three live nodes become 130, 131 and 132.
    for (size_t i = 0; i < ex.nodes.size(); ++i) ex.nodes[i].index = handler->nodeNumberingStart + static_cast<int64_t>(i);
    for (NodeInfo& n : ex.nodes)
      for (int64_t c : n.children) {
        // Needs the numbering above to be complete, because the child stores its parent's written
        // index.
        NodeInfo& child = ex.nodes[ex.byId.at(c)];
        child.parent = n.index;
        child.parentId = n.id;
      }
    ReadFields(ex);
    BuildMaterials(ex);
  } catch (const std::bad_alloc&) {
    return kCookOutOfMemory;
  }

  // Writer threads, each with its own clone and parameters; the first uses
  // the job's writer itself.
  const int wanted = std::max(1, std::min<int>(handler->writerThreads, static_cast<int>(ex.nodes.size())));
  std::vector<Slot> slots(static_cast<size_t>(wanted));
  slots[0].writer = writer;
  slots[0].ownedParams = std::make_unique<MLT_DataReadWriterParams>(params->storeProperties, params->source,
                                                                    params->fieldNames, params->attributeKeys);
  int made = 1;
  for (int i = 1; i < wanted; ++i) {
    MLT_DataReadWriter* clone = nullptr;
    // A failed clone is no error: the cook goes on with the writers it has, and at the least with
    // the job's own.
    if (writer->Clone(&clone) < 0 || clone == nullptr) break;
    slots[static_cast<size_t>(i)].owned.reset(clone);
    slots[static_cast<size_t>(i)].writer = clone;
    slots[static_cast<size_t>(i)].ownedParams = std::make_unique<MLT_DataReadWriterParams>(
        params->storeProperties, params->source, params->fieldNames, params->attributeKeys);
    ++made;
  }
  // Drops the slots that were left without a writer. It comes before the pointers to the
  // parameters are handed out below.
  slots.resize(static_cast<size_t>(made));
  for (Slot& s : slots) {
    CopyParams(*params, s.ownedParams.get());
    s.params = s.ownedParams.get();
    s.writer->SetParams(s.params);
  }
  // A cook that continues a stored cache adds to its node pages and hangs
  // under its root: without the stored root page nothing is written (a
  // page written without its stored records would lose them).
  const int64_t start = handler->nodeNumberingStart;
  rapidjson::Document storedRootPage;
  if (start > 0) {
    if (!ReadStoredPage(slots[0], 0, &storedRootPage) || (ex.storedRoot = StoredRoot(storedRootPage)) < 0) {
      Log(ex, u"the stored node pages could not be read", start);
      // The writer was switched to the first slot's parameters, which end with this function, so
      // it gets the job's back before the early return as well.
      writer->SetParams(params);
      return kCookFailed;
    }
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < slots.size(); ++i) {
    try {
      // Captures i by value, since the loop changes it while the thread is starting.
      threads.emplace_back([&ex, &slots, i] { RunWriter(ex, slots[i]); });
    } catch (const std::system_error&) {
      // With fewer threads than planned the remaining ones simply take more nodes from the shared
      // counter.
      break;
    }
  }
  RunWriter(ex, slots[0]);
  // The node results are read without a lock from here on, which is sound only after the last
  // writer thread has ended.
  for (std::thread& t : threads) t.join();
  Slot& main = slots[0];

  int status = kCookCompleted;
  // Running out of memory outranks other failures, and a failure outranks cancelling, since
  // several flags may be set at once.
  if (ex.outOfMemory.load() != 0) status = kCookOutOfMemory;
  else if (ex.failed.load() != 0) status = kCookFailed;
  else if (ex.cancelled.load() != 0 || handler->GetCancelHolder()->IsCancelled()) status = kCookCancelled;

  bool anyDds = false, anyKtx = false, anyPng = false;
  if (status == kCookCompleted) {
    // Must come before the index documents and pages, which write a volume for nodes without
    // triangles too.
    FillEmptyBoxes(ex);
    FillExtents(ex);
    for (const NodeInfo& n : ex.nodes) {
      stats->featureCount += n.featureCount;
      if (n.vertexCount > 0) ++stats->geometryCount;
      if (n.wroteTexture) ++stats->textureCount;
      if (n.wroteDds) ++stats->ddsCount;
      if (n.wroteKtx) ++stats->ktxCount;
      if (n.wroteDraco) ++stats->dracoCount;
      if (n.regions) stats->hasRegions = 1;
    }
    // A variant is declared only when every textured node has it.
    anyDds = stats->ddsCount > 0 && stats->ddsCount == stats->textureCount;
    anyKtx = stats->ktxCount > 0 && stats->ktxCount == stats->textureCount;
    if (stats->textureCount > 0) stats->statusFlags |= kStatusTextureSets;
    stats->triangleCount = ex.triangles.load();

    // Node index documents and node pages.
    for (const NodeInfo& n : ex.nodes) {
      if (handler->GetCancelHolder()->IsCancelled()) {
        status = kCookCancelled;
        // Leaving with the cancelled status skips the node pages and the layer document.
        break;
      }
      if (!WriteText(ex, main, nimbrel::win::Utf8ToUtf16(NodeIdText(ex, n)), kKindNodeIndex, NodeIndexDocument(ex, n)))
        break;
    }
  }
  if (status == kCookCompleted && ex.failed.load() == 0) {
    const int64_t perPage = stats->nodesPerPage;
    if (ex.storedRoot >= 0) LinkStoredRootDocument(ex, main, ex.nodes.front());
    // The stored root's page takes the link to the new root even when no
    // new record lands on it.
    const int64_t rootPage = ex.storedRoot >= 0 ? ex.storedRoot / perPage : -1;
    // With a start of 130 and 64 nodes a page, the first new record lands on page 2 while the
    // stored root is on page 0. The loop below would not touch page 0, so it is written here with
    // the link alone.
    if (rootPage >= 0 && rootPage < ex.nodes.front().index / perPage) {
      const std::string json = MergedPage(storedRootPage, "{}", ex);
      const std::u16string text = nimbrel::win::Utf8ToUtf16(json);
      BSTR page = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      main.Select(kKindNodePage);
      if (!main.writer->WriteNodePage("nodepages\\" + std::to_string(rootPage) + ".json.gz", page)) {
        Log(ex, u"a node page write failed", rootPage);
        ex.failed.store(1);
      }
      SysFreeString(page);
    }
    size_t i = 0;
    // Nodes are in index order, so the nodes of a page lie side by side and the inner loop moves i
    // to the next page. Indexes 130 to 200 at 64 a page give page 2 with 130 to 191 and page 3
    // with 192 to 200.
    while (i < ex.nodes.size() && ex.failed.load() == 0) {
      const int64_t page = ex.nodes[i].index / perPage;
      rapidjson::StringBuffer sb;
      JsonWriter w(sb);
      w.StartObject();
      w.Key("nodes");
      w.StartArray();
      for (; i < ex.nodes.size() && ex.nodes[i].index / perPage == page; ++i) NodePageEntry(w, ex, ex.nodes[i]);
      w.EndArray();
      w.EndObject();
      std::string json = sb.GetString();
      // A page the stored cache already has keeps its records.
      if (ex.storedRoot >= 0 && page * perPage < start) {
        // With a start of 130, page 2 begins at 128 and so already holds 128 and 129, whereas page
        // 3 begins at 192 and is entirely new.
        rapidjson::Document stored;
        if (page == rootPage) {
          // Page 0 was read before the threads started, so a copy of it is used in place of a
          // second read.
          stored.CopyFrom(storedRootPage, stored.GetAllocator());
        } else if (!ReadStoredPage(main, page, &stored)) {
          Log(ex, u"a stored node page could not be read", page);
          ex.failed.store(1);
          break;
        }
        json = MergedPage(stored, json, ex);
      }
      const std::u16string text = nimbrel::win::Utf8ToUtf16(json);
      BSTR pageText = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      main.Select(kKindNodePage);
      const bool ok = main.writer->WriteNodePage("nodepages\\" + std::to_string(page) + ".json.gz", pageText);
      SysFreeString(pageText);
      if (!ok) {
        Log(ex, u"a node page write failed", page);
        ex.failed.store(1);
      }
    }
    if (ex.failed.load() == 0 && handler->writeFieldStatistics) WriteStatisticsOfFields(ex, main);
    if (ex.failed.load() == 0) {
      for (const NodeInfo& n : ex.nodes) anyPng = anyPng || n.wrotePng;
      // Written after the node pages, so a failed page leaves no new layer document that describes
      // it.
      const std::string doc = SceneLayerDocument(ex, anyDds, anyKtx, anyPng);
      WriteResource(ex, main, u"", kKindLayerDocument, reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    }
    if (ex.failed.load() == 0) {
      stats->nodeCount = static_cast<int64_t>(ex.nodes.size());
      params->cookedNodeCount = static_cast<int32_t>(std::min<int64_t>(stats->nodeCount, INT32_MAX));
      params->vertexRegionFlag = stats->hasRegions;
      double* counters = nullptr;
      main.writer->GetByteCounters(&counters);
      IJSONObject* info = nullptr;
      // The layer information counts the stored nodes too.
      const int32_t existing = params->existingNodeCount;
      // Changed for the one call below and put back right after it, as params belongs to the
      // caller.
      if (ex.storedRoot >= 0) params->existingNodeCount = static_cast<int32_t>(std::min<int64_t>(start, INT32_MAX));
      const bool made = i3sExporter::GenerateI3SLayerInfo(params->storeProperties, params, counters, &info);
      params->existingNodeCount = existing;
      if (made && info != nullptr) {
        BSTR text = nullptr;
        if (SUCCEEDED(info->ToString(&text)) && text != nullptr) {
          const std::string utf8 = nimbrel::win::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)));
          main.Select(kKindLayerInfo);
          uint64_t written = 0;
          // The layer information is optional for the stores that keep none.
          if (main.writer->WriteNodeResource(u"0", reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), nullptr,
                                             &written, false) < 0)
            ex.failed.store(1);
        }
        SysFreeString(text);
        info->Release();
      }
    }
  }
  // Failures in the documents and pages come after the first status was set, so the flags are
  // looked at once more. A cancelled status stays unless one of them is raised.
  if (ex.outOfMemory.load() != 0) status = kCookOutOfMemory;
  else if (ex.failed.load() != 0) status = kCookFailed;
  // The job's writer goes back to the job's own parameters.
  writer->SetParams(params);
  return status;
}

}  // namespace MLT
