#pragma once
// Writing a cooked tree as an I3S 3D object scene layer through the writer
// the cook job attached: every live node gets its node page entry, node
// index document, plain and Draco geometry, textures, feature document and
// attribute buffers; then the node pages, the field statistics, the scene
// layer document and the layer information follow. Nodes are numbered from
// the handler's numbering start in tree id order (the root first).
//
// Several writer threads share the nodes, each with its own clone of the
// writer and its own copy of the writer parameters (a writer is used by one
// thread at a time, and the parameters carry the resource selection of the
// call in progress).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/arborell/CookStatistics.h"
#include "platform/arborell/TextureFiles.h"

namespace MLT {

class MLT_Handler;
class MLT_DataReadWriter;
struct MLT_DataReadWriterParams;

// Resource kind bits the writer is given before each write.
enum : uint16_t {
  kKindGeometry = 0x0001,
  kKindTexture = 0x0002,
  kKindFeatures = 0x0009,
  kKindSharedResource = 0x000A,
  kKindNodeIndex = 0x000C,
  kKindLayerDocument = 0x0015,
  kKindLayerInfo = 0x0018,
  kKindDds = 0x0020,
  kKindKtx = 0x0100,
  kKindNodePage = 0x0208,
  kKindGivenPath = 0x0400,
  kKindNormalTexture = 0x0802,
  kKindMetallicRoughnessTexture = 0x1002,
  kKindEmissiveTexture = 0x2002,
};

// One node's geometry in the layer's vertex layout (positions relative to
// the node's box centre), with its features.
struct NodeGeometry {
  uint32_t vertexCount = 0;
  std::vector<float> positions;   // 3 per vertex
  std::vector<float> normals;     // 3 per vertex
  std::vector<float> uvs;         // 2 per vertex
  std::vector<uint8_t> colors;    // 4 per vertex
  std::vector<uint16_t> regions;  // 4 per vertex, or empty
  std::vector<uint64_t> featureIds;
  std::vector<uint32_t> faceRanges;     // first and last face per feature
  std::vector<uint32_t> featureIndex;   // per vertex
};

// The plain geometry buffer: vertex count and feature count (uint32 each),
// then positions, normals, uv0, colours, (uv regions,) feature ids (uint64)
// and face ranges (uint32 x 2): 8 + 36 V (+ 8 V) + 16 F bytes.
std::vector<uint8_t> PlainGeometryBuffer(const NodeGeometry& g);

// A live node of the tree the handler holds: retired nodes are left out,
// children are the live ones (tree ids) in their link order.
struct CookedNode {
  int64_t id = -1;      // tree id
  int level = 0;        // 0 the root
  int32_t material = 0; // statistics material record
  double center[3] = {0, 0, 0};
  double radius = 0;    // the node's sphere (globe radii in a geographic scene)
  bool textured = false;
  bool regions = false;
  std::vector<int64_t> children;
  double lodThreshold = 0;  // the level's threshold; 0 for leaves (never refined)
};
// The cook's output is in longitudes, latitudes (degrees) and heights.
bool GeographicScene(const MLT_Handler* handler);
// The live nodes in id order, the root first (empty without a root).
std::vector<CookedNode> LiveNodes(MLT_Handler* handler);
// A node's triangles as they are written (positions relative to its centre)
// and, for a textured node, its main texture's pixels within the maximum
// texture size (empty when it does not decode). Callers keep the tree from
// changing meanwhile.
NodeGeometry ReadCookedNode(MLT_Handler* handler, const CookedNode& node, Pixels* texture);

// Writes the tree the handler holds through writer with params; stats gets
// what the cook job reads afterwards. The cook status: 0 all written, 1
// cancelled, 2 out of memory, 3 a write failed.
int WriteCookedTree(MLT_Handler* handler, MLT_DataReadWriter* writer, MLT_DataReadWriterParams* params,
                    MLT_CookStatistics* stats);

// JSON text with every character a string may not hold escaped (UTF-8 in,
// UTF-8 out; invalid UTF-8 bytes become U+FFFD).
std::string JsonQuote(const std::string& utf8);

}  // namespace MLT
