// The recording of a feature scan into leaf nodes, and the handler's
// recording operations (ResetNodeCount starts it, PostRecord ends it).
#include "platform/arborell/LeafRecorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "display/IMultiLODTree.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/MultiPatchSkin.h"
#include "platform/objectmodel/SpatialReference.h"

namespace MLT {
namespace {

// Bounds the leaves one feature can spread over; parts that would need another one are counted as
// skipped.
constexpr int kMaxLeavesPerFeature = 1024;
// Also the largest side the texture code in WriteLeaf can hold, which gives width and height 12
// bits each.
constexpr int kMaxTextureSide = 4096;
constexpr double kMetresPerDegree = 111319.49079327357;
constexpr double kRadiansPerDegree = 0.017453292519943295;

using nimbrel::om::MultiPatchMaterial;
using nimbrel::om::MultiPatchPartSkin;
using nimbrel::om::MultiPatchSkin;

// Ring points are tested together before clipping, those of the other part types triangle by
// triangle.
bool Finite(const WKSPointZ& p) { return std::isfinite(p.X) && std::isfinite(p.Y) && std::isfinite(p.Z); }

// Width, height and channels from a PNG's header chunk.
bool PngHeader(const uint8_t* d, size_t n, int* w, int* h, int* c) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // 33 bytes are the 8-byte signature and the complete header chunk: length, type, 13 bytes of
  // data and checksum. All reads below stay inside them.
  if (n < 33 || std::memcmp(d, sig, 8) != 0 || std::memcmp(d + 12, "IHDR", 4) != 0) return false;
  auto be = [d](size_t o) { return (uint32_t{d[o]} << 24) | (uint32_t{d[o + 1]} << 16) | (uint32_t{d[o + 2]} << 8) | d[o + 3]; };
  const uint32_t width = be(16), height = be(20);
  const int colour = d[25];
  // A palette image (type 3) counts as three channels, since its entries are RGB colours. Types
  // the format does not define give 0 and are refused.
  const int channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 3 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
  if (width == 0 || height == 0 || width > 65535 || height > 65535 || channels == 0) return false;
  *w = static_cast<int>(width), *h = static_cast<int>(height), *c = channels;
  return true;
}

// Width, height and components from a JPEG's frame header.
bool JpegHeader(const uint8_t* d, size_t n, int* w, int* h, int* c) {
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  size_t i = 2;
  while (i + 4 <= n) {
    if (d[i] != 0xFF) return false;
    const uint8_t marker = d[i + 1];
    // Extra 0xFF bytes may pad the space before a marker, so step over one and look again.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    const size_t length = (size_t{d[i + 2]} << 8) | d[i + 3];
    if (length < 2) return false;
    // C4, C8 and CC lie in the range of the frame markers but are not frames, so their contents
    // must not be read as a size.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // The component count is at i + 9, which a segment length of at least 8 covers.
      if (i + 2 + length > n || length < 8) return false;
      const int height = (d[i + 5] << 8) | d[i + 6];
      const int width = (d[i + 7] << 8) | d[i + 8];
      const int components = d[i + 9];
      if (width < 1 || height < 1 || (components != 1 && components != 3)) return false;
      *w = width, *h = height, *c = components;
      return true;
    }
    // The length includes its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20.
    i += 2 + length;
  }
  return false;
}

// A 2 x 2 box reduction of packed pixels.
std::vector<uint8_t> Halve(const std::vector<uint8_t>& in, int w, int h, int c, int* ow, int* oh) {
  // An odd side loses its last row or column (5 becomes 2), and a side of 1 stays 1.
  const int nw = std::max(1, w / 2), nh = std::max(1, h / 2);
  std::vector<uint8_t> out(static_cast<size_t>(nw) * nh * c);
  for (int y = 0; y < nh; ++y) {
    for (int x = 0; x < nw; ++x) {
      for (int k = 0; k < c; ++k) {
        int sum = 0, count = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            // The clamp matters for a side of 1, where both samples read the same row or column.
            const int sx = std::min(w - 1, 2 * x + dx), sy = std::min(h - 1, 2 * y + dy);
            sum += in[(static_cast<size_t>(sy) * w + sx) * c + k];
            ++count;
          }
        }
        // Adding half the count rounds to nearest: samples 1, 2, 2 and 2 sum to 7, and (7 + 2) / 4
        // gives 2.
        out[(static_cast<size_t>(y) * nw + x) * c + k] = static_cast<uint8_t>((sum + count / 2) / count);
      }
    }
  }
  *ow = nw, *oh = nh;
  return out;
}

// Mixes in one byte at a time, so the result depends on their order; the multiplication wraps at
// 64 bits. Equal texture bytes give equal hashes, which is what lets RegionKey repeat a key for
// the same region.
uint64_t Fnv64(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// A ring's triangles by ear clipping in the plane its Newell normal is
// closest to; corners as indices into pts. A vertex in line with its
// neighbours is cut off as a triangle without area (the caller drops and
// counts it), so a ring of n points always gives n - 2 triangles.
void EarClip(const std::vector<WKSPointZ>& pts, std::vector<uint32_t>& out) {
  const size_t n = pts.size();
  double nx = 0, ny = 0, nz = 0;
  for (size_t i = 0; i < n; ++i) {
    const WKSPointZ& a = pts[i];
    const WKSPointZ& b = pts[(i + 1) % n];
    nx += (a.Y - b.Y) * (a.Z + b.Z);
    ny += (a.Z - b.Z) * (a.X + b.X);
    nz += (a.X - b.X) * (a.Y + b.Y);
  }
  int axis = 2;
  // Dropping the axis where the normal is largest gives the projection with the greatest area, so
  // a vertical wall does not collapse to a line.
  if (std::fabs(nx) >= std::fabs(ny) && std::fabs(nx) >= std::fabs(nz)) axis = 0;
  else if (std::fabs(ny) >= std::fabs(nz)) axis = 1;
  // A ring that runs clockwise in the chosen plane is mirrored in v, so a positive turn means a
  // convex corner below. The output still follows the ring's own order, and with it the side it
  // faces.
  const double sign = (axis == 0 ? nx : axis == 1 ? ny : nz) >= 0 ? 1.0 : -1.0;
  std::vector<double> u(n), v(n);
  for (size_t i = 0; i < n; ++i) {
    const WKSPointZ& p = pts[i];
    if (axis == 0) u[i] = p.Y, v[i] = p.Z;
    else if (axis == 1) u[i] = p.Z, v[i] = p.X;
    else u[i] = p.X, v[i] = p.Y;
    v[i] *= sign;  // counter-clockwise in (u, v)
  }
  std::vector<uint32_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  auto cross = [&](uint32_t a, uint32_t b, uint32_t c) {
    return (u[b] - u[a]) * (v[c] - v[a]) - (v[b] - v[a]) * (u[c] - u[a]);
  };
  // Very long rings are fanned: ear clipping is quadratic.
  const bool fan = n > 20000;
  size_t guard = 0;
  size_t i = 0;
  // guard counts corners refused in a row. After one full round without an ear the loop gives up,
  // which keeps it finite for rings that cross themselves.
  while (!fan && idx.size() > 3 && guard < idx.size()) {
    const size_t m = idx.size();
    const uint32_t a = idx[(i + m - 1) % m], b = idx[i % m], c = idx[(i + 1) % m];
    const double turn = cross(a, b, c);
    bool ear = false;
    if (turn == 0) {
      ear = true;  // in line: no area
    } else if (turn > 0) {
      ear = true;
      for (size_t k = 0; k < m && ear; ++k) {
        const uint32_t p = idx[k];
        if (p == a || p == b || p == c) continue;
        // A point on the edge counts as inside and blocks the ear.
        if (cross(a, b, p) >= 0 && cross(b, c, p) >= 0 && cross(c, a, p) >= 0) ear = false;
      }
    }
    if (ear) {
      // For a counter-clockwise square 0, 1, 2, 3 the first ear is (3, 0, 1). That leaves 1, 2, 3
      // for the fan at the end, so two triangles in all.
      out.push_back(a), out.push_back(b), out.push_back(c);
      idx.erase(idx.begin() + static_cast<std::ptrdiff_t>(i % m));
      guard = 0;
      if (i >= idx.size()) i = 0;
    } else {
      i = (i + 1) % m;
      ++guard;
    }
  }
  // What is left (a triangle, or a ring no ear could be found in) is fanned.
  for (size_t k = 1; k + 1 < idx.size(); ++k) out.push_back(idx[0]), out.push_back(idx[k]), out.push_back(idx[k + 1]);
}

// Guards the list of recording trees. SetRecording takes a recorder's own lock while holding this
// one, so code that holds a recorder's lock must not take this one.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}
// Pairs of plain pointers without references. An entry stays until its handler calls SetRecording
// again, so recording has to be ended before the tree or the handler goes away.
std::vector<std::pair<IMultiLODTree*, MLT_Handler*>>& Registry() {
  static std::vector<std::pair<IMultiLODTree*, MLT_Handler*>> list;
  return list;
}

}  // namespace

// The triangles of one feature that share a skin and a material, gathered over its parts and
// written as one tree node by WriteLeaf.
struct LeafRecorder::Leaf {
  int64_t nodeId = -1;
  const MultiPatchSkin* skinKey = nullptr;
  int material = -1;
  std::shared_ptr<const MultiPatchSkin> skin;  // keeps the texture bytes alive
  // White and opaque unless the skin has a material for the part.
  uint32_t rgba = 0xFFFFFFFFu;
  bool textured = false, regions = false;
  int width = 0, height = 0, channels = 0, kind = 0;
  const uint8_t* texture = nullptr;
  size_t textureSize = 0;
  std::vector<uint8_t> ownTexture;  // a halved texture
  // In order: u, v, the normal's x, y, z, then the position's x, y, z relative to the feature's
  // centre. Triangles do not share vertices, so every three entries form one.
  std::vector<float> vertices;      // 8 floats a vertex
  // Run in parallel, one entry per region: 24 bytes in the first and 112 in the second.
  std::vector<uint8_t> regionRecords, keyRecords;
  int32_t regionCount = 0;
};

// The feature being recorded, from the attaching of its node until FinishPending. The skip counts
// are kept here so they can be logged per feature before they join the totals.
struct LeafRecorder::Pending {
  int64_t nodeId = 0;
  WKSPointZ centre{0, 0, 0};
  uint64_t featureId = 0;
  std::vector<std::unique_ptr<Leaf>> leaves;
  int64_t skippedParts = 0, skippedTriangles = 0, skippedTextures = 0, skippedMaterials = 0;
};

LeafRecorder::LeafRecorder(MLT_Handler* handler) : h_(handler) {}
LeafRecorder::~LeafRecorder() = default;

// Drops a feature still open without writing it; SetRecording therefore finishes it first.
void LeafRecorder::Start() {
  std::lock_guard<std::mutex> hold(lock_);
  pending_.reset();
  stats_ = RecordingStatistics{};
}

RecordingStatistics LeafRecorder::Statistics() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stats_;
}

void LeafRecorder::ReleaseBuffers() {
  std::lock_guard<std::mutex> hold(lock_);
  pending_.reset();
}

// Each new node closes the feature before it and opens its own. The lock is taken only after
// FinishPending, which locks the same non-recursive mutex itself.
void LeafRecorder::NodeAttached(int64_t id) {
  if (attaching_) return;  // a further leaf the recorder attached itself
  FinishPending();
  // Without a node nothing is pending, and Record then ignores the feature's geometry.
  const SphereNode* n = h_->GetLODNode(id);
  if (n == nullptr) return;
  std::lock_guard<std::mutex> hold(lock_);
  pending_ = std::make_unique<Pending>();
  pending_->nodeId = id;
  // Kept as a copy, because vertices are stored relative to this point while the feature is
  // recorded.
  pending_->centre = n->center;
  pending_->featureId = n->id;
  ++stats_.features;
  h_->recordPending_.store(true, std::memory_order_release);
}

// Finds the leaf for a skin and material or creates it, and returns null when no further leaf can
// be had. The lock must be held and a feature pending. The first leaf takes the feature's own
// node; each later one attaches a new node.
LeafRecorder::Leaf* LeafRecorder::LeafFor(const MultiPatchSkin* skin, int material) {
  Pending& p = *pending_;
  for (auto& l : p.leaves) {
    if (l->skinKey == skin && l->material == material) return l.get();
  }
  if (static_cast<int>(p.leaves.size()) >= kMaxLeavesPerFeature) return nullptr;
  auto leaf = std::make_unique<Leaf>();
  leaf->skinKey = skin;
  leaf->material = material;
  if (skin != nullptr && material >= 0 && static_cast<size_t>(material) < skin->materials.size()) {
    const MultiPatchMaterial& m = skin->materials[static_cast<size_t>(material)];
    leaf->rgba = m.rgba;
    const uint8_t* d = m.texture.data();
    const size_t n = m.texture.size();
    int w = 0, hgt = 0, c = 0;
    bool ok = false;
    // For compressed kinds the size is read from the bytes themselves; for raw pixels (kind 2) the
    // stated size must match the byte count exactly. A texture that fails is counted, and the leaf
    // then goes on with its colour alone.
    if (m.textureKind == 3) ok = JpegHeader(d, n, &w, &hgt, &c);
    else if (m.textureKind == 6) ok = PngHeader(d, n, &w, &hgt, &c);
    else if (m.textureKind == 2) {
      w = m.width, hgt = m.height, c = m.channels;
      ok = w >= 1 && hgt >= 1 && c >= 1 && c <= 4 && static_cast<uint64_t>(w) * hgt * c == n;
    }
    if (m.textureKind != 0 && !ok) ++p.skippedTextures;
    if (ok) {
      leaf->kind = m.textureKind;
      leaf->texture = d;
      leaf->textureSize = n;
      // An oversized texture is stored as raw pixels, halved until both sides fit: 10000 x 5000
      // becomes 5000 x 2500, then 2500 x 1250. Compressed bytes are decoded first; if that fails,
      // the leaf stays untextured.
      if (w > kMaxTextureSide || hgt > kMaxTextureSide) {
        std::vector<uint8_t> pixels;
        int dw = w, dh = hgt, dc = c;
        if (m.textureKind == 2) {
          pixels = m.texture;
        } else if (!h_->UncompressPBRTexture(d, static_cast<LONG>(std::min<size_t>(n, INT32_MAX)), &pixels,
                                             uint64_t{1} << 30, &dw, &dh, &dc)) {
          ok = false;
          ++p.skippedTextures;
        }
        while (ok && (dw > kMaxTextureSide || dh > kMaxTextureSide)) pixels = Halve(pixels, dw, dh, dc, &dw, &dh);
        if (ok) {
          leaf->ownTexture = std::move(pixels);
          leaf->texture = leaf->ownTexture.data();
          leaf->textureSize = leaf->ownTexture.size();
          leaf->kind = 2;
          w = dw, hgt = dh, c = dc;
        }
      }
      if (ok) {
        leaf->textured = true;
        leaf->regions = m.regions;
        leaf->width = w, leaf->height = hgt, leaf->channels = c;
      }
    }
  }
  if (p.leaves.empty()) {
    leaf->nodeId = p.nodeId;
  } else {
    // A further material: a further leaf, counted as the display counts one.
    SphereNode* own = h_->GetLODNode(p.nodeId);
    IMultiLODTree* tree = h_->GetTree();
    if (own == nullptr || tree == nullptr) return nullptr;
    int64_t count = 0;
    // The returned count becomes the id of the new node, so zero or less cannot be used.
    if (FAILED(tree->CountLeafNode(own->radius, &count)) || count <= 0) return nullptr;
    SphereNodeNamed copy;
    copy.CopyValues(*own);
    if (auto* named = dynamic_cast<SphereNodeNamed*>(own)) copy.name = named->name;
    copy.NodeId() = count;
    // Attaching a node can lead back into NodeAttached while Record still holds the lock. The flag
    // makes that call return at once; otherwise it would lock the mutex again and close the
    // feature in progress.
    attaching_ = true;
    const HRESULT hr = h_->AttachLODNode(&copy);
    attaching_ = false;
    if (FAILED(hr)) return nullptr;
    leaf->nodeId = count;
  }
  p.leaves.push_back(std::move(leaf));
  return p.leaves.back().get();
}

// Adds one geometry to the pending feature: brings it into the output reference, splits each part
// into triangles and appends them to the leaf of the part's material. Nothing reaches the tree's
// mesh data until FinishPending. True means the geometry was dealt with, even when it was skipped
// and only counted.
bool LeafRecorder::Record(IUnknown* object) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!pending_) return true;  // no leaf for this feature: nothing to keep
  Pending& p = *pending_;
  IGeometry* geometry = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IGeometry::kIID, reinterpret_cast<void**>(&geometry))) ||
      geometry == nullptr) {
    ++stats_.skippedGeometries;
    return true;
  }
  // Read from the geometry as it was passed in, before a projected clone takes its place.
  std::shared_ptr<const MultiPatchSkin> skin = nimbrel::om::GetMultiPatchSkin(geometry);
  // Into the scan's output reference.
  IGeometry* source = geometry;
  IGeometry* projected = nullptr;
  ISpatialReference* in = nullptr;
  ISpatialReference* out = nullptr;
  if (h_->inReference_ != nullptr) h_->inReference_->QueryInterface(ISpatialReference::kIID, reinterpret_cast<void**>(&in));
  if (h_->outReference_ != nullptr)
    h_->outReference_->QueryInterface(ISpatialReference::kIID, reinterpret_cast<void**>(&out));
  if (in != nullptr && out != nullptr) {
    IClone* a = nullptr;
    IClone* b = nullptr;
    VARIANT_BOOL same = VARIANT_FALSE;
    in->QueryInterface(IClone::kIID, reinterpret_cast<void**>(&a));
    out->QueryInterface(IClone::kIID, reinterpret_cast<void**>(&b));
    // If the references cannot be compared by value, only the very same object counts as equal.
    if (a == nullptr || b == nullptr || FAILED(a->IsEqual(b, &same))) same = in == out ? VARIANT_TRUE : VARIANT_FALSE;
    if (a != nullptr) a->Release();
    if (b != nullptr) b->Release();
    IClone* original = nullptr;
    // The projection works on a clone, since the shape belongs to the caller and is still drawn
    // afterwards.
    if (!same && SUCCEEDED(geometry->QueryInterface(IClone::kIID, reinterpret_cast<void**>(&original))) &&
        original != nullptr) {
      IClone* copy = nullptr;
      if (SUCCEEDED(original->Clone(&copy)) && copy != nullptr) {
        copy->QueryInterface(IGeometry::kIID, reinterpret_cast<void**>(&projected));
        copy->Release();
      }
      original->Release();
      if (projected != nullptr) {
        ISpatialReference* own = nullptr;
        projected->get_SpatialReference(&own);
        // A shape without a reference is taken to be in the scan's input reference, so that there
        // is something to project from.
        if (own == nullptr) projected->putref_SpatialReference(in);
        else own->Release();
        projected->Project(out);
        source = projected;
      }
    }
  }
  if (in != nullptr) in->Release();
  if (out != nullptr) out->Release();
  std::vector<std::vector<WKSPointZ>> parts;
  const bool ours = SUCCEEDED(nimbrel::om::GetGeometryParts(source, parts));
  if (projected != nullptr) projected->Release();
  // The parts are copies by now, so both the clone and the queried interface can go.
  geometry->Release();
  if (!ours) {
    ++stats_.skippedGeometries;
    return true;
  }

  // The offset is applied before the factor: z 10 with offset 5 and factor 2 becomes 30.
  const double zOffset = h_->GetZOffset(), zFactor = h_->GetZFactor();
  const LONG code = h_->outputCoordinateSystem;
  const bool geographic = (code == 4326 || code == 4490 || code == 42047) && !h_->unitSphere;
  // Degrees and metres cannot be mixed in a cross product, so edges are scaled to metres for the
  // normals. A degree of longitude shrinks with the cosine of the latitude: at 60 degrees it is
  // half as long. Stored positions keep their degrees.
  const double mx = geographic ? kMetresPerDegree * std::cos(p.centre.Y * kRadiansPerDegree) : 1.0;
  const double my = geographic ? kMetresPerDegree : 1.0;
  std::vector<WKSPointZ> pts;
  std::vector<float> uv;
  std::vector<uint32_t> corners;
  for (size_t i = 0; i < parts.size(); ++i) {
    const MultiPatchPartSkin* ps = skin != nullptr && i < skin->parts.size() ? &skin->parts[i] : nullptr;
    const int type = ps != nullptr ? ps->type : 0;
    const int material = ps != nullptr ? ps->material : -1;
    // Coordinates are used only if there is a pair for every point; a short list counts as none,
    // and the part gets 0, 0 throughout.
    const bool haveUv = ps != nullptr && ps->uv.size() >= 2 * parts[i].size();
    pts.clear();
    uv.clear();
    for (size_t k = 0; k < parts[i].size(); ++k) {
      WKSPointZ q = parts[i][k];
      if (std::isnan(q.Z)) q.Z = 0.0;  // a part without z lies at 0
      q.Z = (q.Z + zOffset) * zFactor;
      // Repeated points are dropped from rings alone. In the other types a point's position
      // decides which triangle it belongs to, so removing one would shift all that follow.
      if (type == 0 && !pts.empty() && q.X == pts.back().X && q.Y == pts.back().Y && q.Z == pts.back().Z) continue;
      pts.push_back(q);
      uv.push_back(haveUv ? ps->uv[2 * k] : 0.0f);
      uv.push_back(haveUv ? ps->uv[2 * k + 1] : 0.0f);
    }
    if (type == 0) {
      // A closed ring repeats its first point at the end, and EarClip expects it once. The texture
      // coordinates are shortened along with the points to keep both lists in step.
      while (pts.size() > 1 && pts.front().X == pts.back().X && pts.front().Y == pts.back().Y &&
             pts.front().Z == pts.back().Z) {
        pts.pop_back();
        uv.resize(uv.size() - 2);
      }
    }
    if (pts.size() < 3) {
      ++p.skippedParts;
      continue;
    }
    corners.clear();
    if (type == 0) {
      // One bad point would spoil the ring's normal and its turns, so the whole ring is skipped; a
      // ring of n points counts as n - 2 triangles.
      if (!std::all_of(pts.begin(), pts.end(), Finite)) {
        ++p.skippedParts;
        p.skippedTriangles += static_cast<int64_t>(pts.size()) - 2;
        continue;
      }
      EarClip(pts, corners);
    } else if (type == 1) {
      // Points left over after the last full group of three are ignored.
      for (uint32_t k = 0; k + 2 < pts.size(); k += 3) corners.insert(corners.end(), {k, k + 1, k + 2});
    } else if (type == 2) {
      // Every second triangle of a strip runs the other way round, so its first two corners are
      // swapped. Four points give (0, 1, 2) and (2, 1, 3), which face the same side.
      for (uint32_t k = 0; k + 2 < pts.size(); ++k) {
        if (k % 2 == 0) corners.insert(corners.end(), {k, k + 1, k + 2});
        else corners.insert(corners.end(), {k + 1, k, k + 2});
      }
    } else if (type == 3) {
      for (uint32_t k = 1; k + 1 < pts.size(); ++k) corners.insert(corners.end(), {0u, k, k + 1});
    } else {
      ++p.skippedParts;
      continue;
    }
    // Asked for only once the part has passed its checks, so a rejected part does not use up the
    // feature's own node or attach another.
    Leaf* leaf = LeafFor(skin.get(), material);
    if (leaf == nullptr) {
      ++p.skippedMaterials;
      p.skippedTriangles += static_cast<int64_t>(corners.size() / 3);
      continue;
    }
    // Remembers where this part starts in the leaf, since earlier parts of the same material may
    // already be there.
    const size_t first = leaf->vertices.size() / 8;
    float umin = 1e30f, umax = -1e30f, vmin = 1e30f, vmax = -1e30f;
    for (size_t t = 0; t + 2 < corners.size(); t += 3) {
      const WKSPointZ& a = pts[corners[t]];
      const WKSPointZ& b = pts[corners[t + 1]];
      const WKSPointZ& c = pts[corners[t + 2]];
      if (!Finite(a) || !Finite(b) || !Finite(c)) {
        ++p.skippedTriangles;
        continue;
      }
      const double e1[3] = {(b.X - a.X) * mx, (b.Y - a.Y) * my, b.Z - a.Z};
      const double e2[3] = {(c.X - a.X) * mx, (c.Y - a.Y) * my, c.Z - a.Z};
      double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
      const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      // Written as a negation so that NaN is caught along with zero; such a triangle has no
      // direction to divide by.
      if (!(len > 0) || !std::isfinite(len)) {
        ++p.skippedTriangles;
        continue;
      }
      for (double& x : n) x /= len;
      for (int k = 0; k < 3; ++k) {
        // All three corners get the triangle's normal, so faces are shaded flat. Subtracting the
        // centre in double keeps the differences small enough for float precision.
        const uint32_t ci = corners[t + static_cast<size_t>(k)];
        const WKSPointZ& q = pts[ci];
        const float cu = uv[2 * ci], cv = uv[2 * ci + 1];
        const float vertex[8] = {cu,
                                 cv,
                                 static_cast<float>(n[0]),
                                 static_cast<float>(n[1]),
                                 static_cast<float>(n[2]),
                                 static_cast<float>(q.X - p.centre.X),
                                 static_cast<float>(q.Y - p.centre.Y),
                                 static_cast<float>(q.Z - p.centre.Z)};
        leaf->vertices.insert(leaf->vertices.end(), vertex, vertex + 8);
        umin = std::min(umin, cu), umax = std::max(umax, cu), vmin = std::min(vmin, cv), vmax = std::max(vmax, cv);
      }
    }
    const size_t added = leaf->vertices.size() / 8 - first;
    if (added == 0) {
      ++p.skippedParts;
      continue;
    }
    if (leaf->textured && leaf->regions) {
      // The part's own rectangle of the texture; its coordinates become
      // relative to it.
      const float rect[4] = {std::clamp(umin, 0.0f, 1.0f), std::clamp(umax, 0.0f, 1.0f), std::clamp(vmin, 0.0f, 1.0f),
                             std::clamp(vmax, 0.0f, 1.0f)};
      // With u running from 0.25 to 0.75, a vertex at 0.5 becomes (0.5 - 0.25) / 0.5 = 0.5. A
      // rectangle without width or height would divide by zero, so its coordinates are set to 0.
      const float du = rect[1] - rect[0], dv = rect[3] - rect[2];
      for (size_t k = first; k < first + added; ++k) {
        float* vtx = &leaf->vertices[k * 8];
        vtx[0] = du > 0 ? (vtx[0] - rect[0]) / du : 0.0f;
        vtx[1] = dv > 0 ? (vtx[1] - rect[2]) / dv : 0.0f;
      }
      // First vertex and vertex count, followed by the rectangle as minimum u, maximum u, minimum
      // v, maximum v.
      const int32_t head[2] = {static_cast<int32_t>(first), static_cast<int32_t>(added)};
      const size_t at = leaf->regionRecords.size();
      leaf->regionRecords.resize(at + 24);
      std::memcpy(leaf->regionRecords.data() + at, head, 8);
      std::memcpy(leaf->regionRecords.data() + at + 8, rect, 16);
      const size_t kat = leaf->keyRecords.size();
      leaf->keyRecords.resize(kat + 112, 0);
      RegionKey(leaf->texture, leaf->textureSize, rect, leaf->keyRecords.data() + kat);
      ++leaf->regionCount;
    }
  }
  return true;
}

// Bytes 0 to 7 hold the texture's hash, 8 to 15 the four rectangle edges as 16-bit steps, and the
// rest stay zero. An edge at 0.5 is stored as 32768. The same rectangle of the same texture bytes
// gives the same key.
void LeafRecorder::RegionKey(const uint8_t* texture, size_t size, const float rect[4], uint8_t key[112]) {
  std::memset(key, 0, 112);
  const uint64_t h = Fnv64(texture, size) | 1;  // never an empty key
  std::memcpy(key, &h, 8);
  for (int i = 0; i < 4; ++i) {
    const uint16_t q = static_cast<uint16_t>(std::lround(std::clamp(rect[i], 0.0f, 1.0f) * 65535.0f));
    std::memcpy(key + 8 + 2 * i, &q, 2);
  }
}

// Turns a gathered leaf into its node's material, mesh, texture and region data. A leaf without
// vertices, or whose node is gone, is left out and not counted. FinishPending calls it with the
// lock held.
void LeafRecorder::WriteLeaf(Leaf& leaf) {
  const uint32_t v = static_cast<uint32_t>(leaf.vertices.size() / 8);
  SphereNode* node = h_->GetLODNode(leaf.nodeId);
  if (node == nullptr || v == 0) return;
  const bool regions = leaf.textured && leaf.regionCount > 0;
  std::vector<uint8_t> mesh;
  mesh.reserve(4 + size_t{v} * 32 + 48 + (regions ? 8 + leaf.regionRecords.size() + leaf.keyRecords.size() : 0));
  auto put = [&mesh](const void* q, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(q);
    mesh.insert(mesh.end(), b, b + n);
  };
  const uint32_t one = 1, zero = 0;
  // The block is the vertex count, the vertices, then 32 bytes that tie the whole range to one
  // feature id and one colour. A single triangle without regions takes 4 + 96 + 32 = 132 bytes.
  put(&v, 4);
  put(leaf.vertices.data(), size_t{v} * 32);
  put(&one, 4);
  put(&v, 4);
  put(&zero, 4);
  put(&node->id, 8);
  put(&one, 4);
  put(&v, 4);
  put(&leaf.rgba, 4);
  if (regions) {
    // The region count stands before each of the two lists.
    put(&leaf.regionCount, 4);
    put(leaf.regionRecords.data(), leaf.regionRecords.size());
    put(&leaf.regionCount, 4);
    put(leaf.keyRecords.data(), leaf.keyRecords.size());
  }
  const uint16_t flags = leaf.textured ? 1 : 0;
  node->MaterialId() = h_->CaptureMaterial(MLT_MaterialRecord{0.0, static_cast<int32_t>(leaf.rgba), flags}, false);
  node->materialFlags = flags;
  node->vertexCount = static_cast<int32_t>(v);
  node->contentFlags = static_cast<uint8_t>((leaf.textured ? 2 : 0) | (regions ? 4 : 0));
  h_->SetLODNodeMeshData(leaf.nodeId, static_cast<LONG>(mesh.size()), mesh.data());
  if (leaf.textured) {
    // Sides are stored less one so that 4096 fits into 12 bits: 3 channels at 256 x 256 give (3 *
    // 4096 + 255) * 4096 + 255 = 51376383.
    node->textureCode =
        static_cast<uint32_t>((leaf.channels * 4096 + leaf.width - 1) * 4096 + leaf.height - 1);
    // Five 32-bit values, 20 bytes, come before the texture bytes.
    std::vector<uint8_t> block(20 + leaf.textureSize);
    const int32_t head[5] = {leaf.width, leaf.height, leaf.channels, leaf.kind, static_cast<int32_t>(leaf.textureSize)};
    std::memcpy(block.data(), head, 20);
    if (leaf.textureSize > 0) std::memcpy(block.data() + 20, leaf.texture, leaf.textureSize);
    h_->SetLODNodeTextureData(leaf.nodeId, static_cast<LONG>(block.size()), block.data());
  }
  // The records and keys are also stored on their own, each list again led by its count.
  if (regions) {
    std::vector<uint8_t> r(4 + leaf.regionRecords.size());
    std::memcpy(r.data(), &leaf.regionCount, 4);
    std::memcpy(r.data() + 4, leaf.regionRecords.data(), leaf.regionRecords.size());
    h_->SetLODNodeRegionsData(leaf.nodeId, static_cast<LONG>(r.size()), r.data());
    std::vector<uint8_t> k(4 + leaf.keyRecords.size());
    std::memcpy(k.data(), &leaf.regionCount, 4);
    std::memcpy(k.data() + 4, leaf.keyRecords.data(), leaf.keyRecords.size());
    h_->SetLODNodeRegionIDsData(leaf.nodeId, static_cast<LONG>(k.size()), k.data());
  }
  // Comes last because it works from the finished mesh block.
  h_->CalculateOBB(leaf.nodeId, mesh.data(), static_cast<uint32_t>(mesh.size()));
  ++stats_.leaves;
  stats_.triangles += v / 3;
}

// Writes the open feature's leaves and closes it; false when none was open, so calling it again
// does no harm.
bool LeafRecorder::FinishPending() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!pending_) return false;
  std::unique_ptr<Pending> p = std::move(pending_);
  // Cleared before the leaves are written, so the handler calls made by WriteLeaf already find
  // nothing pending.
  h_->recordPending_.store(false, std::memory_order_release);
  bool ownUsed = false;
  for (auto& leaf : p->leaves) {
    if (leaf->nodeId == p->nodeId && !leaf->vertices.empty()) ownUsed = true;
    WriteLeaf(*leaf);
  }
  if (!ownUsed) {
    // No usable triangle: the feature keeps no leaf.
    if (SphereNode* n = h_->GetLODNode(p->nodeId)) {
      // The node is not removed but marked by a negative id and emptied. Further leaves of the
      // same feature that have triangles are still written.
      n->NodeId() = -p->nodeId;
      n->radius = 0.0f;
      n->vertexCount = 0;
    }
    ++stats_.retiredNodes;
  }
  stats_.skippedParts += p->skippedParts;
  stats_.skippedTriangles += p->skippedTriangles;
  stats_.skippedTextures += p->skippedTextures;
  stats_.skippedMaterials += p->skippedMaterials;
  // One line per feature, and only when something was left out.
  if (p->skippedParts + p->skippedTriangles + p->skippedTextures + p->skippedMaterials > 0) {
    String line;
    line.Format(u"feature %lld: skipped %lld parts, %lld triangles, %lld textures, %lld materials",
                static_cast<long long>(p->featureId), static_cast<long long>(p->skippedParts),
                static_cast<long long>(p->skippedTriangles), static_cast<long long>(p->skippedTextures),
                static_cast<long long>(p->skippedMaterials));
    h_->GetLogger()->Log(u"MLT::MLT_Handler.DrawMultiPatch", line.c_str(), 1);
  }
  return true;
}

// ---- the handler's recording ----

void MLT_Handler::SetRecording(bool on) {
  if (recorder_ == nullptr) recorder_ = std::make_unique<LeafRecorder>(this);
  // Whatever the last feature gathered is written before recording starts or stops.
  recorder_->FinishPending();
  std::lock_guard<std::mutex> hold(RegistryLock());
  auto& list = Registry();
  // Removing this handler's old entry first keeps it to one entry, even when recording is switched
  // on twice.
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& e) { return e.second == this; }), list.end());
  if (on) {
    // Only a start resets the statistics, so they can still be read after recording has ended.
    recorder_->Start();
    list.emplace_back(tree_, this);
  }
  // Set last, so a thread that sees recording on also finds the recorder in place.
  recording_.store(on, std::memory_order_release);
}

// Null for a tree that is not registered, or whose handler has not switched its flag on yet.
MLT_Handler* MLT_Handler::RecordingHandlerOf(IMultiLODTree* tree) {
  std::lock_guard<std::mutex> hold(RegistryLock());
  for (const auto& e : Registry()) {
    if (e.first == tree && e.second->IsRecording()) return e.second;
  }
  return nullptr;
}

void MLT_Handler::FinishPendingLeavesNow() {
  if (recorder_ != nullptr) recorder_->FinishPending();
}

RecordingStatistics MLT_Handler::GetRecordingStatistics() const {
  return recorder_ != nullptr ? recorder_->Statistics() : RecordingStatistics{};
}

// False means the geometry was not taken because nothing is being recorded. The other two
// arguments play no part.
bool MLT_Handler::DrawMultiPatch(IUnknown* geometry, IMultiLODTree*, bool) {
  if (!IsRecording() || recorder_ == nullptr) return false;
  ++recordingDepth_;
  const bool taken = recorder_->Record(geometry);
  if (recordingDepth_ > 0) --recordingDepth_;
  return taken;
}

void MLT_Handler::FinishPrevNodeOutput(int32_t) {
  if (recorder_ != nullptr) recorder_->FinishPending();
}

// Ending the recording writes the last feature even when keep is false; that case then only drops
// the gathering buffers and does not undo leaves already written.
void MLT_Handler::PostRecord(bool keep) {
  postRecorded_ = keep ? 2 : 1;
  if (IsRecording()) SetRecording(false);
  if (!keep && recorder_ != nullptr) recorder_->ReleaseBuffers();
}

}  // namespace MLT
