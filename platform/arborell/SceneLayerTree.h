#pragma once
// A cooked tree read back from its scene layer (an I3S 3D object layer in a
// scene layer package or a folder) for drawing: the node pages are read when
// it opens; each node's plain geometry and main texture are read, checked
// and turned into globe coordinates when a frame first needs the node.
// The tree a cook left in its handler is drawn the same way, its nodes read
// from the handler's node data.
//
// Drawing (Draw) picks the nodes by their lod threshold against the view in
// force (the OpenGL projection and modelview, whose modelview takes globe
// coordinates: the unit sphere, x towards 0 E 0 N, z towards the north
// pole): a node whose bounding sphere covers more pixels than its threshold
// is replaced by its children once they are loaded; until then it stands in
// for them. A frame loads at most a few nodes and then asks for another.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arborell/SceneExport.h"
#include "platform/plinthos/String.h"

namespace MLT {

class MLT_Handler;

// What one Draw call did.
struct SceneDrawCounts {
  int32_t rendered = 0;
  int64_t renderedBytes = 0;
  int32_t perLevel[32] = {};
  bool drewSomething = false;
  bool wantsAnotherFrame = false;
};

// A ray's hit on a drawn node: the node's index in the layer, the feature
// id, the distance along the ray (in ray direction lengths) and the point
// in globe coordinates.
struct SceneHit {
  int64_t node = -1;
  uint64_t feature = 0;
  double distance = 0.0;
  double point[3] = {0, 0, 0};
};

class SceneLayerTree {
 public:
  // Opens a scene layer package (a file) or folder; null with the reason in
  // *why when it is no readable 3D object layer with node pages in a
  // geographic reference.
  static std::unique_ptr<SceneLayerTree> Open(const String& path, std::string* why);
  // The tree the handler holds after a cook (a geographic scene with a
  // root); null with the reason otherwise. The handler must keep the tree
  // unchanged while this draws it.
  static std::unique_ptr<SceneLayerTree> FromCookedTree(MLT_Handler* handler, std::string* why);
  ~SceneLayerTree();
  SceneLayerTree(const SceneLayerTree&) = delete;
  SceneLayerTree& operator=(const SceneLayerTree&) = delete;

  const String& Path() const { return path_; }
  int64_t NodeCount() const;
  // Nodes whose content is in memory.
  int32_t LoadedNodes() const { return loaded_; }

  // The GL context of the frame is current. radius: the globe's radius in
  // metres; loadBudget: nodes that may be loaded in this call; handler
  // decodes the textures (its maximum texture size applies); selecting: a
  // pick pass (each feature's triangles under its own name, no textures);
  // lit: lighting with the nodes' normals (those in force in the context).
  SceneDrawCounts Draw(MLT_Handler* handler, double radius, int loadBudget, bool selecting, int culling,
                       bool lit = false);
  bool FromCook() const { return source_ != nullptr; }
  // The nearest hit of the ray (globe coordinates) on the nodes the last
  // Draw drew.
  bool Pick(const double origin[3], const double direction[3], SceneHit* hit) const;
  // GL textures are deleted in the next Draw (or by the caller's context
  // through DeleteTextures).
  void DeleteTextures();

 private:
  struct Node;
  struct Content;
  struct Layout;
  SceneLayerTree() = default;
  bool ReadResource(const std::string& name, std::vector<uint8_t>* bytes) const;
  bool ReadDocument(const std::string& name, std::string* text) const;
  bool ReadNodePages(std::string* why);
  bool Load(MLT_Handler* handler, Node& node, double radius);
  bool LoadCooked(Node& node, double radius);
  void Fill(const Node& node, const NodeGeometry& g, const double center[3], double radius, Content* c) const;
  void SetTexture(MLT_Handler* handler, Pixels pixels, Content* c) const;
  void LinkFromRoot();
  bool Visit(int64_t index, std::vector<int64_t>* list, int* budget, MLT_Handler* handler, double radius,
             bool* pending);

  String path_;
  std::string folder_;  // a folder layer: its path with a trailing '/'
  void* zip_ = nullptr; // a package: its open archive
  MLT_Handler* source_ = nullptr;   // a cooked tree: the handler holding it
  std::vector<CookedNode> cooked_;  // a cooked tree: its nodes by index
  std::vector<Node> nodes_;
  std::vector<std::unique_ptr<Content>> contents_;
  std::vector<int64_t> drawn_;  // the nodes the last Draw drew
  std::vector<uint32_t> staleTextures_;
  int32_t loaded_ = 0;
  std::vector<Layout> layouts_;       // the plain buffer of each geometry definition
  std::vector<uint8_t> textured_;     // per material definition: has a base colour texture
  bool squaredMetric_ = false;        // lod thresholds are areas in pixels
  // The view of the current Draw.
  double clip_[16] = {};
  double pixelsPerRadian_ = 1.0;
  double modelView_[16] = {};
  double eye_[3] = {0, 0, 0};
};

}  // namespace MLT
