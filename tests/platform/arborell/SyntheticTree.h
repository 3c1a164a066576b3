/*
 * Builds a three-level tree inside a handler and returns what was put in, so a test can compare it
 * with what is written. BuildTree attaches the nodes, makes a prism for each leaf, packs it with
 * MeshBlock and hands the bytes to the handler, while AppendMesh gathers the same triangles into
 * the group above. LinkChildren runs once the children are attached, because it looks the nodes up
 * by id. Vertices are kept relative to their own node's centre, in degrees for x and y and metres
 * for z.
 */
#pragma once
// Small cooked trees for the writing tests, made through the handler's own
// node and node data calls: square prisms (two features each: the walls
// and the roof) as leaves, interior nodes holding their children's
// triangles, a root without triangles of its own.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/arborell/MLTHandler.h"

namespace nimbrel::test {

// Eight floats without padding, 32 bytes, which MeshBlock copies as they lie in memory; adding or
// moving a field changes the block format.
struct MeshVertex {
  float u, v, nx, ny, nz, x, y, z;
};

// Covers the next vertexCount vertices after those of the features before it, so the counts of a
// mesh must add up to its vertices and the order of both lists must match.
struct MeshFeature {
  uint32_t vertexCount;
  uint64_t id;
};

struct TreeMesh {
  std::vector<MeshVertex> vertices;
  std::vector<MeshFeature> features;
};

// The mesh block: V, vertices, F, feature ranges, A = 0.
inline std::vector<uint8_t> MeshBlock(const TreeMesh& m) {
  std::vector<uint8_t> b;
  auto put = [&](const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  };
  // A prism with 30 vertices and 2 features gives 4 + 960 + 4 + 32 + 4 = 1004 bytes.
  const uint32_t v = static_cast<uint32_t>(m.vertices.size());
  put(&v, 4);
  put(m.vertices.data(), v * sizeof(MeshVertex));
  const uint32_t f = static_cast<uint32_t>(m.features.size());
  put(&f, 4);
  for (const MeshFeature& r : m.features) {
    // Each range is written field by field as 16 bytes, since the struct may hold padding between
    // its 32-bit count and its 64-bit id.
    const uint32_t zero = 0;
    put(&r.vertexCount, 4);
    put(&zero, 4);
    put(&r.id, 8);
  }
  const uint32_t a = 0;
  put(&a, 4);
  return b;
}

// A texture block of raw pixels (kind 2).
inline std::vector<uint8_t> TextureBlock(int width, int height, int channels, uint8_t seed) {
  std::vector<uint8_t> b(20 + static_cast<size_t>(width) * height * channels);
  // The head is five 32-bit numbers, 20 bytes, and the last is the byte count of the pixels that
  // follow. In the pattern below a fourth channel is always 255, and the others wrap at 256: pixel
  // (1, 0), channel 1, seed 5 gives 7 + 50 + 5 = 62.
  const int32_t head[5] = {width, height, channels, 2, width * height * channels};
  std::memcpy(b.data(), head, 20);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        b[20 + (static_cast<size_t>(y) * width + x) * channels + c] =
            static_cast<uint8_t>(c == 3 ? 255 : (x * 7 + y * 3 + c * 50 + seed) & 0xFF);
  return b;
}

// A prism of side s (degrees) and height h (metres) centred on the node
// centre: the walls (8 triangles) are feature wallId, the roof (2) roofId.
inline TreeMesh Prism(double s, double h, uint64_t wallId, uint64_t roofId) {
  TreeMesh m;
  const float a = static_cast<float>(s / 2), z = static_cast<float>(h);
  const float cx[4] = {-a, a, a, -a}, cy[4] = {-a, -a, a, a};
  for (int i = 0; i < 4; ++i) {
    const int j = (i + 1) % 4;
    // The middle of a side, seen from the centre of the square, points straight out of that wall:
    // for i = 0 it is (0, -a), which scales to the normal (0, -1). A side s of zero would divide
    // zero by zero here.
    const float nx = (cx[i] + cx[j]) / 2, ny = (cy[i] + cy[j]) / 2;
    const float l = std::sqrt(nx * nx + ny * ny);
    auto add = [&](int k, float zz, float u, float v) {
      m.vertices.push_back(MeshVertex{u, v, nx / l, ny / l, 0, cx[k], cy[k], zz});
    };
    add(i, 0, 0, 1), add(j, 0, 1, 1), add(j, z, 1, 0);
    add(i, 0, 0, 1), add(j, z, 1, 0), add(i, z, 0, 0);
  }
  // Four walls of six vertices each; the feature is added before the roof's so that the ranges
  // follow the vertex order.
  m.features.push_back(MeshFeature{24, wallId});
  auto roof = [&](int k, float u, float v) { m.vertices.push_back(MeshVertex{u, v, 0, 0, 1, cx[k], cy[k], z}); };
  roof(0, 0, 1), roof(1, 1, 1), roof(2, 1, 0);
  roof(0, 0, 1), roof(2, 1, 0), roof(3, 0, 0);
  m.features.push_back(MeshFeature{6, roofId});
  return m;
}

// Appends child (relative to its centre) to parent (relative to its own).
inline void AppendMesh(TreeMesh* parent, const TreeMesh& child, const double offset[3]) {
  // Each vertex is a copy, so child stays as it was. parent and child must be different meshes,
  // because push_back could invalidate the iteration.
  for (MeshVertex v : child.vertices) {
    v.x = static_cast<float>(v.x + offset[0]);
    v.y = static_cast<float>(v.y + offset[1]);
    v.z = static_cast<float>(v.z + offset[2]);
    parent->vertices.push_back(v);
  }
  // The features need no shift, as they hold counts and not positions in the vertex list.
  parent->features.insert(parent->features.end(), child.features.begin(), child.features.end());
}

struct TreeShape {
  int groups = 2;          // interior nodes under the root
  int leavesPerGroup = 3;
  double lon = 8.5, lat = 47.3;
  double spacing = 0.02;   // degrees between leaves
  bool textured = true;
  int textureSize = 32;
  int nanLeaf = -1;        // this leaf (0-based) has only NaN vertices
};

// leaves includes the leaf with NaN vertices, leafTriangles does not. The default shape gives 9
// nodes, 6 leaves and 60 leaf triangles, and meshes[0] stays empty for the root.
struct BuiltTree {
  int64_t nodeCount = 0;
  int64_t leafTriangles = 0;
  std::vector<int64_t> leaves;
  std::vector<std::vector<MeshVertex>> meshes;  // by node id
};

inline void AttachNode(MLT::MLT_Handler& h, int64_t id, int64_t parent, int level, const double c[3]) {
  MLT::SphereNode n;
  n.NodeId() = id;
  n.ParentId() = parent;
  n.SetLevel(level);
  n.radius = 1.0f;
  n.center = WKSPointZ{c[0], c[1], c[2]};
  n.MaterialId() = 0;
  h.AttachLODNode(&n);
}

// Children form a chain: for {3, 4, 5} the parent points to 3, then 3 to 4, 4 to 5, and 5 ends it
// with -1. An empty list leaves the parent with -1 and a count of 0.
inline void LinkChildren(MLT::MLT_Handler& h, int64_t parent, const std::vector<int64_t>& children) {
  MLT::SphereNode* p = h.GetLODNode(parent);
  p->FirstChildId() = children.empty() ? -1 : children.front();
  p->childCount = static_cast<int32_t>(children.size());
  for (size_t i = 0; i < children.size(); ++i)
    h.GetLODNode(children[i])->NextSiblingId() = i + 1 < children.size() ? children[i + 1] : -1;
}

inline BuiltTree BuildTree(MLT::MLT_Handler& h, const TreeShape& shape) {
  BuiltTree out;
  MLT::MLT_MaterialRecord white;
  white.setting = 0;
  h.CaptureMaterial(white, true);
  const double root[3] = {shape.lon, shape.lat, 0};
  AttachNode(h, 0, -1, -1, root);
  std::vector<int64_t> groups;
  int64_t next = 1;
  std::vector<std::pair<int64_t, TreeMesh>> groupMeshes;
  // Group ids are taken before any leaf id. With the default shape the groups are 1 and 2, the
  // leaves 3 to 5 and 6 to 8.
  for (int g = 0; g < shape.groups; ++g) groups.push_back(next++);
  out.meshes.resize(static_cast<size_t>(1 + shape.groups * (1 + shape.leavesPerGroup)));
  int leafNumber = 0;
  for (int g = 0; g < shape.groups; ++g) {
    // Groups start where the leaves of the one before end: with three leaves 0.02 apart, the
    // second group sits 0.06 degrees east of the first.
    const double gc[3] = {shape.lon + g * shape.spacing * shape.leavesPerGroup, shape.lat, 0};
    AttachNode(h, groups[static_cast<size_t>(g)], 0, 0, gc);
    TreeMesh groupMesh;
    std::vector<int64_t> leaves;
    for (int l = 0; l < shape.leavesPerGroup; ++l, ++leafNumber) {
      const int64_t id = next++;
      // Odd leaves move one spacing north, so a group is not a straight row.
      const double lc[3] = {gc[0] + l * shape.spacing, gc[1] + (l % 2) * shape.spacing, 0};
      AttachNode(h, id, groups[static_cast<size_t>(g)], 1, lc);
      // Two feature ids per node id keep them unique across the tree: leaf 3 gets 1006 and 1007,
      // leaf 4 gets 1008 and 1009. The side is half the spacing, which leaves gaps between
      // neighbours.
      TreeMesh m = Prism(shape.spacing / 2, 10 + l, 1000 + 2 * id, 1001 + 2 * id);
      if (leafNumber == shape.nanLeaf)
        for (MeshVertex& v : m.vertices) v.x = v.y = v.z = std::numeric_limits<float>::quiet_NaN();
      else
        out.leafTriangles += static_cast<int64_t>(m.vertices.size() / 3);
      const std::vector<uint8_t> block = MeshBlock(m);
      h.SetLODNodeMeshData(id, static_cast<LONG>(block.size()), block.data());
      h.GetLODNode(id)->vertexCount = static_cast<int32_t>(m.vertices.size());
      if (shape.textured) {
        const std::vector<uint8_t> t = TextureBlock(shape.textureSize, shape.textureSize, 3, static_cast<uint8_t>(id));
        h.SetLODNodeTextureData(id, static_cast<LONG>(t.size()), t.data());
      }
      // Moves the leaf from its own centre to the group's; the second leaf of a group gets (0.02,
      // 0.02, 0). The NaN leaf is kept out so that it does not spoil the group's mesh.
      const double off[3] = {lc[0] - gc[0], lc[1] - gc[1], 0};
      if (leafNumber != shape.nanLeaf) AppendMesh(&groupMesh, m, off);
      out.meshes[static_cast<size_t>(id)] = m.vertices;
      leaves.push_back(id);
      out.leaves.push_back(id);
    }
    LinkChildren(h, groups[static_cast<size_t>(g)], leaves);
    const std::vector<uint8_t> block = MeshBlock(groupMesh);
    h.SetLODNodeMeshData(groups[static_cast<size_t>(g)], static_cast<LONG>(block.size()), block.data());
    if (shape.textured) {
      const std::vector<uint8_t> t = TextureBlock(shape.textureSize, shape.textureSize, 3, static_cast<uint8_t>(g));
      h.SetLODNodeTextureData(groups[static_cast<size_t>(g)], static_cast<LONG>(t.size()), t.data());
    }
    out.meshes[static_cast<size_t>(groups[static_cast<size_t>(g)])] = groupMesh.vertices;
  }
  LinkChildren(h, 0, groups);
  h.SetLevelThreshold(0, 300.0);
  // The count goes in only where the handler has a cooker context, and it includes the NaN leaf.
  if (MLT::MLT_CookerContext* c = h.GetCookerContext()) c->leafCount = static_cast<int32_t>(out.leaves.size());
  out.nodeCount = next;
  return out;
}

}  // namespace nimbrel::test
