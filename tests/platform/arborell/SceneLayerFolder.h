/*
 * Turns a handful of fields into a complete layer on disk: set the fields, then call Write, which
 * produces the layer document, one node page and, for nodes 1 to 3, a geometry buffer and a PNG.
 * Box is the single source of a node's extent, so the bounding box in the page and the triangles
 * in the buffer agree. Vertex positions are relative to the box centre, which the page carries. A
 * test can overwrite single files after Write, and the next Write starts from an empty folder
 * again.
 */
#pragma once
// A small 3D object scene layer written file by file into a folder: the
// root (no mesh) over one square node of size x size degrees at (lon, lat),
// textured in one colour, whose two children (the west and the east half,
// each a flat square at the same height) carry colours of their own. Each
// node is one feature (id 100 + node). The parts can be spoiled on purpose.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/arborell/TextureFiles.h"

namespace nimbrel::test {

struct SceneLayerFolder {
  double lon = 10.0, lat = 20.0, size = 2.0, height = 1000.0;
  double parentThreshold = 60.0;
  // Indexed by node - 1, so Texture takes nodes 1 to 3 only; the root has no colour.
  uint8_t colours[3][3] = {{220, 30, 30}, {30, 200, 30}, {30, 30, 220}};  // node 1, 2, 3
  int textureEdge = 32;
  std::string layerType = "3DObject";
  int wkid = 4326;
  bool withNodePages = true;
  // Pasted into the page as raw JSON, so a test can name ancestors, duplicates or unknown nodes
  // here.
  std::string childrenOfNode1 = "[2,3]";

  static constexpr double kMetresPerDegree = 111319.49079327357;

  void WriteText(const std::filesystem::path& file, const std::string& text) const {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  void WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) const {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  static std::string Number(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
  }
  // West, south, east, north of a node.
  void Box(int node, double out[4]) const {
    // With the defaults w is 9 and s is 19: node 1 spans 9 to 11 degrees east, node 2 spans 9 to
    // 10 and node 3 spans 10 to 11.
    const double w = lon - size / 2, s = lat - size / 2;
    out[0] = node == 3 ? lon : w;
    out[1] = s;
    out[2] = node == 2 ? lon : w + size;
    out[3] = s + size;
  }
  std::string Obb(int node) const {
    double b[4];
    Box(node, b);
    const double cx = (b[0] + b[2]) / 2, cy = (b[1] + b[3]) / 2;
    // The centre is in degrees but the half sizes are in metres, so the longitude side shrinks
    // with the cosine of the latitude: node 1 at 20 north gets about 104606 by 111319.
    const double hx = (b[2] - b[0]) / 2 * kMetresPerDegree * std::cos(cy * M_PI / 180), hy = (b[3] - b[1]) / 2 * kMetresPerDegree;
    return "{\"center\":[" + Number(cx) + "," + Number(cy) + "," + Number(height) + "],\"halfSize\":[" + Number(hx) + "," +
           Number(hy) + ",1],\"quaternion\":[0,0,0,1]}";
  }
  // The plain geometry buffer of a node: two triangles, one feature.
  std::vector<uint8_t> Geometry(int node) const {
    double b[4];
    Box(node, b);
    const double cx = (b[0] + b[2]) / 2, cy = (b[1] + b[3]) / 2;
    const double corners[6][2] = {{b[0], b[1]}, {b[2], b[1]}, {b[2], b[3]}, {b[0], b[1]}, {b[2], b[3]}, {b[0], b[3]}};
    const float uv[6][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 0}};
    const uint32_t V = 6, F = 1;
    // 8 bytes of counts, 36 per vertex (position 12, normal 12, uv 8, colour 4) and 16 for the
    // feature make 240. Each attribute is one whole array, in the order Write lists under
    // geometryBuffers, so change both together.
    std::vector<uint8_t> g(8 + V * 36 + F * 16);
    uint8_t* at = g.data();
    std::memcpy(at, &V, 4), std::memcpy(at + 4, &F, 4);
    at += 8;
    for (const auto& c : corners) {
      // Offsets from the centre stay small, so a float keeps more of their precision than it would
      // of absolute degrees.
      const float p[3] = {static_cast<float>(c[0] - cx), static_cast<float>(c[1] - cy), 0.0f};
      std::memcpy(at, p, 12), at += 12;
    }
    for (uint32_t v = 0; v < V; ++v) {
      const float n[3] = {0, 0, 1};
      std::memcpy(at, n, 12), at += 12;
    }
    for (const auto& t : uv) std::memcpy(at, t, 8), at += 8;
    for (uint32_t v = 0; v < V; ++v) {
      const uint8_t white[4] = {255, 255, 255, 255};
      std::memcpy(at, white, 4), at += 4;
    }
    const uint64_t id = 100 + static_cast<uint64_t>(node);
    std::memcpy(at, &id, 8), at += 8;
    // The first and the last triangle of the feature, both included.
    const uint32_t range[2] = {0, 1};
    std::memcpy(at, range, 8);
    return g;
  }
  std::vector<uint8_t> Texture(int node) const {
    MLT::Pixels px;
    px.width = px.height = textureEdge;
    px.channels = 3;
    for (int i = 0; i < textureEdge * textureEdge; ++i)
      px.bytes.insert(px.bytes.end(), colours[node - 1], colours[node - 1] + 3);
    return MLT::EncodePng(px);
  }
  // The resource numbers equal the node number because Write names the folders under nodes the
  // same way.
  std::string Entry(int node, const std::string& children, double threshold, int parent) const {
    return "{\"index\":" + std::to_string(node) + ",\"lodThreshold\":" + Number(threshold) + ",\"obb\":" + Obb(node) +
           ",\"parentIndex\":" + std::to_string(parent) + ",\"children\":" + children +
           ",\"mesh\":{\"material\":{\"definition\":0,\"resource\":" + std::to_string(node) +
           "},\"geometry\":{\"definition\":0,\"resource\":" + std::to_string(node) +
           ",\"vertexCount\":6,\"featureCount\":1}}}";
  }
  void Write(const std::filesystem::path& folder) const {
    std::filesystem::remove_all(folder);
    std::string layer = "{\"layerType\":\"" + layerType + "\",\"spatialReference\":{\"wkid\":" + std::to_string(wkid) +
                        "},\"materialDefinitions\":[{\"pbrMetallicRoughness\":{\"baseColorTexture\":"
                        "{\"textureSetDefinitionId\":0}}}],\"geometryDefinitions\":[{\"geometryBuffers\":[{\"offset\":8,"
                        "\"position\":{},\"normal\":{},\"uv0\":{},\"color\":{},\"featureId\":{},\"faceRange\":{}}]}]";
    // Leaving this out drops only the declaration; the page file below is written all the same.
    if (withNodePages) layer += ",\"nodePages\":{\"nodesPerPage\":64,\"lodSelectionMetricType\":\"maxScreenThreshold\"}";
    WriteText(folder / "3dSceneLayer.json", layer + "}");
    // The root borrows the box of node 1 and has no mesh entry, so the loop below starts at 1.
    const std::string root = "{\"index\":0,\"lodThreshold\":256,\"obb\":" + Obb(1) + ",\"children\":[1]}";
    WriteText(folder / "nodepages" / "0.json", "{\"nodes\":[" + root + "," + Entry(1, childrenOfNode1, parentThreshold, 0) +
                                                   "," + Entry(2, "[]", 0, 1) + "," + Entry(3, "[]", 0, 1) + "]}");
    for (int node = 1; node <= 3; ++node) {
      const std::filesystem::path n = folder / "nodes" / std::to_string(node);
      WriteBytes(n / "geometries" / "0.bin", Geometry(node));
      WriteBytes(n / "textures" / "0.png", Texture(node));
    }
  }
};

}  // namespace nimbrel::test
